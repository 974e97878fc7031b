# A VERSIONINFO resource for a Windows file that ships (a DLL or program of the zip or an
# installer): file and product version from the project's, a description, the file's original name
# and the product's name, so that Windows and installers can tell what the file is. Elsewhere it
# does nothing.
function(kelvane_version_resource target description)
    if(NOT WIN32)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(KELVANE_RC_FILE_TYPE VFT_APP)
        set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
    else()
        set(KELVANE_RC_FILE_TYPE VFT_DLL)
        set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
    endif()
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    set(KELVANE_RC_NAME ${name})
    set(KELVANE_RC_FILE_NAME ${name}${suffix})
    set(KELVANE_RC_DESCRIPTION "${description}")
    set(KELVANE_RC_VERSION
        "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()
