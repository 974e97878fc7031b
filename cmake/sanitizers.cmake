if(KELVANE_SANITIZE)
    set(_flags -fsanitize=${KELVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_compile_options(${_flags})
    add_link_options(${_flags})
endif()
if(KELVANE_FUZZ)
    # Coverage of the module's own code guides the fuzzers, not only the targets' files.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
