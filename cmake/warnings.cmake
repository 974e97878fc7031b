function(kelvane_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
        -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
        -Wformat=2 -Wimplicit-fallthrough -Werror)
endfunction()
