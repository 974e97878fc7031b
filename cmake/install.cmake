# What `cmake --install` puts where, and the packages made of it (cpack: Debian packages on
# Linux). The module goes where the loader looks by default (on Debian the multiarch folder), since
# hosts load it by file name; the loader's cache skips names without the lib prefix, so nothing
# relies on ldconfig.
#
# Each installed file belongs to one component, and each component is a Debian package of its own,
# split as Debian splits a library and its tools, so that each system takes only what it uses:
#   rules   the udev rule that gives the user at the seat access to the pads, which both the
#           module and the client-side peer need (a thin client reaches its pads through it too)
#   module  the module
#   dev     zeva.h, the pkg-config file and the CMake package, for hosts built against the header
#   tools   zeva, zeva-virtual-pad, the simulated module and their manual pages
#   client  the client-side peer (the FreeRDP add-in and klvanvc-peer), all that a thin client needs
# (the components are named in the install rules of peer/ and tools/ too).
include(CMakePackageConfigHelpers)

set(KELVANE_PACKAGE_NAME kelvane-access-module)

install(TARGETS ${KELVANE_MODULE_NAME}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT module)
if(KELVANE_SIMULATED)
    install(TARGETS ${KELVANE_MODULE_NAME}_sim
        LIBRARY DESTINATION ${KELVANE_PRIVATE_LIBDIR} COMPONENT tools
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
install(FILES include/zeva.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

if(NOT WIN32)
    # udev reads rules from /usr/lib/udev/rules.d and /lib/udev/rules.d only, whatever the libdir.
    install(FILES contrib/60-kelvane-pads.rules DESTINATION lib/udev/rules.d COMPONENT rules)

    # For hosts that build against the header: pkg-config and a CMake package, both naming the
    # module's installed file, which hosts load rather than link.
    set(KELVANE_MODULE_FILE_NAME
        ${KELVANE_MODULE_NAME}${CMAKE_SHARED_LIBRARY_SUFFIX})
    set(KELVANE_MODULE_INSTALL_PATH ${CMAKE_INSTALL_LIBDIR}/${KELVANE_MODULE_FILE_NAME})
    configure_file(cmake/kelvane-access-module.pc.in ${KELVANE_PACKAGE_NAME}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${KELVANE_PACKAGE_NAME}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

    set(config_folder ${CMAKE_INSTALL_LIBDIR}/cmake/KelvaneAccessModule)
    configure_package_config_file(cmake/KelvaneAccessModuleConfig.cmake.in
        KelvaneAccessModuleConfig.cmake
        INSTALL_DESTINATION ${config_folder}
        PATH_VARS CMAKE_INSTALL_INCLUDEDIR KELVANE_MODULE_INSTALL_PATH)
    write_basic_package_version_file(KelvaneAccessModuleConfigVersion.cmake
        COMPATIBILITY SameMajorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/KelvaneAccessModuleConfig.cmake
        ${PROJECT_BINARY_DIR}/KelvaneAccessModuleConfigVersion.cmake
        DESTINATION ${config_folder} COMPONENT dev)
endif()

# The packages: each component's Debian name and what it holds.
set(kelvane_components rules module dev client)
if(KELVANE_TOOLS OR KELVANE_SIMULATED)
    list(APPEND kelvane_components tools)
endif()
set(kelvane_package_rules kelvane-pads-udev)
set(kelvane_package_module ${KELVANE_PACKAGE_NAME})
set(kelvane_package_dev ${KELVANE_PACKAGE_NAME}-dev)
set(kelvane_package_tools kelvane-tools)
set(kelvane_package_client kelvane-client-peer)

if(NOT WIN32)
    # Every package carries the copyright file and the changelog in its own documentation folder.
    kelvane_gzipped(${PROJECT_SOURCE_DIR}/contrib/debian/changelog changelog_gz)
    foreach(component IN LISTS kelvane_components)
        set(doc_folder ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kelvane_package_${component}})
        install(FILES contrib/debian/copyright ${changelog_gz}
            DESTINATION ${doc_folder} COMPONENT ${component})
        # What lintian would say that does not apply to this package, and why.
        set(overrides ${PROJECT_SOURCE_DIR}/contrib/debian/${component}.lintian-overrides)
        if(EXISTS ${overrides})
            install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
                RENAME ${kelvane_package_${component}} COMPONENT ${component})
        endif()
    endforeach()
endif()

set(CPACK_PACKAGE_NAME ${KELVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelvane module maintainers <maintainers@kelvane.invalid>")
if(NOT WIN32)
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL ${kelvane_components})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    # Each package's description starts with its own synopsis: CPack would put any summary but
    # its default one in front of every package's description.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
    # Dependencies as each package's binaries need them (libcrypto from libssl3, libudev1,
    # libpng, the C++ run-time), and on the packages of this build as listed here.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    # All from one source, as Debian sees packages built together.
    set(CPACK_DEBIAN_PACKAGE_SOURCE ${KELVANE_PACKAGE_NAME})
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # Stripped, as distributions ship binaries, with their debugging symbols in a -dbgsym package
    # each, and otherwise finished as Debian's tools do (cmake/debian_packages.cmake).
    set(CPACK_STRIP_FILES OFF)
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_packages.cmake)
    set(CPACK_KELVANE_OBJCOPY ${CMAKE_OBJCOPY})
    set(CPACK_KELVANE_STRIP ${CMAKE_STRIP})
    set(CPACK_KELVANE_READELF ${CMAKE_READELF})
    foreach(component IN LISTS kelvane_components)
        string(TOUPPER ${component} upper)
        set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${kelvane_package_${component}})
    endforeach()

    set(CPACK_DEBIAN_RULES_PACKAGE_SECTION misc)
    set(CPACK_DEBIAN_RULES_PACKAGE_ARCHITECTURE all)
    set(CPACK_DEBIAN_RULES_DESCRIPTION "udev rule for signature pads of vendor 7a3e
Gives the user logged in at the seat read and write access to the hidraw nodes
of signature pads of USB vendor id 7a3e, for the signature-pad access module
and its client-side peer.")
    # The rule takes effect for pads already plugged in (and its access goes with it).
    set(CPACK_DEBIAN_RULES_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/contrib/debian/postinst ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)

    set(CPACK_DEBIAN_MODULE_PACKAGE_SECTION libs)
    set(CPACK_COMPONENT_MODULE_DEPENDS rules)
    set(CPACK_DEBIAN_MODULE_DESCRIPTION "signature-pad access module for host applications
The module that signature-capture hosts load, by the file name
vantoro_kelvane_tavelio_access_module64.so, to use USB HID signature pads
attached to this machine or to the client of a remote-desktop session
(through xrdp's channel server or a Citrix channel).")
    set(CPACK_DEBIAN_MODULE_PACKAGE_SUGGESTS ${kelvane_package_tools})

    set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
    set(CPACK_COMPONENT_DEV_DEPENDS module)
    set(CPACK_DEBIAN_DEV_DESCRIPTION "signature-pad access module: development files
The interface header zeva.h of the signature-pad access module, with a
pkg-config file (kelvane-access-module) and a CMake package
(KelvaneAccessModule) that give hosts built against it the header's folder and
the installed module's path, which hosts load at run time.")

    set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
    set(CPACK_COMPONENT_TOOLS_DEPENDS module)
    set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line host and virtual pad for the signature-pad module
The zeva command lists signature pads through the signature-pad access module,
shows their information, captures a signature into a PNG or SVG picture and
shows pictures on a pad's display. The module's simulated form, with one
built-in pad that signs by itself, lets it try all of that without a pad.
zeva-virtual-pad plugs in a pad made through /dev/uhid, served by simulated
firmware, that any host using the module finds as a real pad.")

    set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
    set(CPACK_COMPONENT_CLIENT_DEPENDS rules)
    set(CPACK_DEBIAN_CLIENT_PACKAGE_ENHANCES "freerdp2-x11, remmina-plugin-rdp")
    set(CPACK_DEBIAN_CLIENT_DESCRIPTION "client-side peer of the signature-pad access module
Gives the signature pads plugged into a Linux remote-desktop client to the
signature-pad access module in the session: a FreeRDP 2 channel add-in
(static virtual channel klvanvc, for xfreerdp and Remmina) and klvanvc-peer,
the same peer over standard input and output or a Unix socket. This is all a
thin client needs; the module itself runs on the server.")
endif()
include(CPack)
