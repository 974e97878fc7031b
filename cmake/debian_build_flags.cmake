# Debian's build flags, as a Debian package is built with them: dpkg-buildflags with every
# hardening feature on (Debian 12's defaults leave out immediate binding), so that the installed
# files have fortified libc calls, stack protection, full RELRO and immediate binding. Off by
# default; the package preset turns it on. A packager's own DEB_BUILD_MAINT_OPTIONS and
# DEB_*FLAGS_APPEND settings in the environment still apply.
option(KELVANE_DEBIAN_BUILD_FLAGS "Build with Debian's build flags (dpkg-buildflags, hardening=+all)"
    OFF)

if(KELVANE_DEBIAN_BUILD_FLAGS)
    find_program(KELVANE_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
    set(maint_options "hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}")
    # The flags map the source folder to "." in debugging information: run from there.
    foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${maint_options}"
                ${KELVANE_DPKG_BUILDFLAGS} --get ${kind}
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
            COMMAND_ERROR_IS_FATAL ANY)
        separate_arguments(debian_${kind} UNIX_COMMAND "${flags}")
    endforeach()
    list(JOIN debian_CPPFLAGS " " shown_cppflags)
    list(JOIN debian_CXXFLAGS " " shown_cxxflags)
    list(JOIN debian_LDFLAGS " " shown_ldflags)
    message(STATUS "Debian build flags: ${shown_cppflags} ${shown_cxxflags} ${shown_ldflags}")
    add_compile_options(${debian_CPPFLAGS}
        "$<$<COMPILE_LANGUAGE:C>:${debian_CFLAGS}>"
        "$<$<COMPILE_LANGUAGE:CXX>:${debian_CXXFLAGS}>")
    add_link_options(${debian_LDFLAGS})
endif()
