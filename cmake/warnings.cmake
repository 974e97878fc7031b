# Warnings as errors only when asked (the developer presets and CI ask): a packager's compiler and
# flags may warn where ours do not, and should still build.
option(KELVANE_WERROR "Treat compiler warnings as errors" OFF)

function(kelvane_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
        -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
        -Wformat=2 -Wimplicit-fallthrough $<$<BOOL:${KELVANE_WERROR}>:-Werror>)
endfunction()
