# Finishes the Debian packages that cpack made, as Debian's own packaging tools would: run by cpack
# (CPACK_POST_BUILD_SCRIPTS) before it copies the packages out of its working folder. For each
# package it
#  - strips each ELF file as dh_strip does and moves its debugging information into a package of
#    its own, NAME-dbgsym, found through the file's build id (/usr/lib/debug/.build-id), written
#    beside the other packages: CPack's own debug packages list their files by build-tree paths,
#    have no documentation folder and are not .deb files;
#  - drops the maintainer scripts that CPack adds to call ldconfig for a shared object under
#    /usr/lib: the loader's cache takes only lib*.so* names, so for the module they do nothing;
#  - writes its md5sums and Installed-Size anew.
cmake_minimum_required(VERSION 3.25)

function(kelvane_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
        ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "${command} failed (${status}): ${errors}")
    endif()
    set(kelvane_output "${output}" PARENT_SCOPE)
endfunction()

# The control file's value of field in text.
function(kelvane_control_field text field out_variable)
    string(REGEX MATCH "(^|\n)${field}: ([^\n]*)" match "${text}")
    set(${out_variable} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# Writes DEBIAN/md5sums for the files under root and sets its control file's Installed-Size as
# dpkg-gencontrol counts it (each file's KiB rounded up, 1 for each folder and link).
function(kelvane_seal root)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
    set(sums "")
    set(size 0)
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^DEBIAN(/|$)")
            continue()
        endif()
        if(IS_SYMLINK ${root}/${entry} OR IS_DIRECTORY ${root}/${entry})
            math(EXPR size "${size} + 1")
        else()
            file(SIZE ${root}/${entry} bytes)
            math(EXPR size "${size} + (${bytes} + 1023) / 1024")
            file(MD5 ${root}/${entry} sum)
            string(APPEND sums "${sum}  ${entry}\n")
        endif()
    endforeach()
    file(WRITE ${root}/DEBIAN/md5sums "${sums}")
    file(READ ${root}/DEBIAN/control control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]*" "\nInstalled-Size: ${size}" control
        "${control}")
    file(WRITE ${root}/DEBIAN/control "${control}")
    file(CHMOD ${root}/DEBIAN/md5sums ${root}/DEBIAN/control
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

function(kelvane_build_package root package_file)
    kelvane_seal(${root})
    kelvane_run(dpkg-deb --root-owner-group --build ${root} ${package_file})
endfunction()

# The maintainer scripts CPack writes to call ldconfig, and nothing else.
set(ldconfig_script
    "^#!/bin/sh\n\nset -e\n\nif \\[ \"\\$1\" = \"(configure|remove)\" \\]; then\n\tldconfig\nfi\n?$")

set(work ${CPACK_TOPLEVEL_DIRECTORY}/finished)
file(MAKE_DIRECTORY ${work})
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package_file MATCHES "\\.deb$")
        message(FATAL_ERROR "Not a Debian package: ${package_file}")
    endif()
    get_filename_component(stem ${package_file} NAME_WLE)
    set(root ${work}/${stem})
    set(debug_root ${work}/${stem}-dbgsym)
    file(REMOVE_RECURSE ${root} ${debug_root})
    kelvane_run(dpkg-deb --raw-extract ${package_file} ${root})
    file(READ ${root}/DEBIAN/control control)
    kelvane_control_field("${control}" Package package)
    kelvane_control_field("${control}" Version version)
    kelvane_control_field("${control}" Architecture architecture)
    kelvane_control_field("${control}" Maintainer maintainer)
    kelvane_control_field("${control}" Source source)

    foreach(script postinst postrm)
        if(EXISTS ${root}/DEBIAN/${script})
            file(READ ${root}/DEBIAN/${script} text)
            if(text MATCHES "${ldconfig_script}")
                file(REMOVE ${root}/DEBIAN/${script})
            endif()
        endif()
    endforeach()

    set(build_ids "")
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
    foreach(file IN LISTS files)
        set(path ${root}/${file})
        if(file MATCHES "^DEBIAN/" OR IS_SYMLINK ${path})
            continue()
        endif()
        file(READ ${path} magic LIMIT 4 HEX)
        if(NOT magic STREQUAL "7f454c46")
            continue()
        endif()
        kelvane_run(${CPACK_KELVANE_READELF} --notes ${path})
        if(NOT kelvane_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
            message(FATAL_ERROR "${file} in ${package} has no build id")
        endif()
        list(APPEND build_ids ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
        set(debug_file usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
        get_filename_component(debug_folder ${debug_root}/${debug_file} DIRECTORY)
        file(MAKE_DIRECTORY ${debug_folder})
        kelvane_run(${CPACK_KELVANE_OBJCOPY} --only-keep-debug --compress-debug-sections
            ${path} ${debug_root}/${debug_file})
        file(CHMOD ${debug_root}/${debug_file}
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        # As dh_strip: shared objects keep only the symbols that their users need.
        set(strip_options --remove-section=.comment --remove-section=.note)
        if(file MATCHES "\\.so(\\.[0-9.]+)?$")
            list(APPEND strip_options --strip-unneeded)
        endif()
        kelvane_run(${CPACK_KELVANE_STRIP} ${strip_options} ${path})
        kelvane_run(${CPACK_KELVANE_OBJCOPY} --add-gnu-debuglink=${debug_root}/${debug_file}
            ${path})
    endforeach()
    kelvane_build_package(${root} ${package_file})

    if(build_ids)
        list(JOIN build_ids " " build_ids)
        file(MAKE_DIRECTORY ${debug_root}/DEBIAN ${debug_root}/usr/share/doc)
        file(CREATE_LINK ${package} ${debug_root}/usr/share/doc/${package}-dbgsym SYMBOLIC)
        file(WRITE ${debug_root}/DEBIAN/control "\
Package: ${package}-dbgsym
Source: ${source}
Version: ${version}
Auto-Built-Package: debug-symbols
Architecture: ${architecture}
Maintainer: ${maintainer}
Installed-Size: 0
Depends: ${package} (= ${version})
Section: debug
Priority: optional
Description: debug symbols for ${package}
Build-Ids: ${build_ids}
")
        kelvane_build_package(${debug_root}
            ${CPACK_PACKAGE_DIRECTORY}/${package}-dbgsym_${version}_${architecture}.deb)
    endif()
endforeach()
