# A file compressed at build time as Debian ships manual pages and changelogs (gzip -9n: no name
# or time stamp inside, so the same source gives the same bytes); sets out_variable to the path of
# the compressed copy in the build tree, for install().
function(kelvane_gzipped source out_variable)
    find_program(KELVANE_GZIP gzip REQUIRED)
    get_filename_component(name ${source} NAME)
    set(copy ${PROJECT_BINARY_DIR}/gzipped/${name})
    add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
        COMMAND ${KELVANE_GZIP} -9nf ${copy}
        DEPENDS ${source}
        COMMENT "Compressing ${name}" VERBATIM)
    string(MAKE_C_IDENTIFIER "gzipped_${name}" target)
    add_custom_target(${target} ALL DEPENDS ${copy}.gz)
    set(${out_variable} ${copy}.gz PARENT_SCOPE)
endfunction()
