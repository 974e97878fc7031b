# What `cmake --install` puts where, and the packages made of it (cpack: a Debian package on
# Linux). The module goes where the loader looks by default (on Debian the multiarch folder), since
# hosts load it by file name; the loader's cache skips names without the lib prefix, so nothing
# relies on ldconfig.
include(CMakePackageConfigHelpers)

set(KELVANE_PACKAGE_NAME kelvane-access-module)

install(TARGETS ${KELVANE_MODULE_NAME}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(KELVANE_SIMULATED)
    install(TARGETS ${KELVANE_MODULE_NAME}_sim
        LIBRARY DESTINATION ${KELVANE_PRIVATE_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES include/zeva.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(NOT WIN32)
    # udev reads rules from /usr/lib/udev/rules.d and /lib/udev/rules.d only, whatever the libdir.
    install(FILES contrib/60-kelvane-pads.rules DESTINATION lib/udev/rules.d)

    # For hosts that build against the header: pkg-config and a CMake package, both naming the
    # module's installed file, which hosts load rather than link.
    set(KELVANE_MODULE_FILE_NAME
        ${KELVANE_MODULE_NAME}${CMAKE_SHARED_LIBRARY_SUFFIX})
    set(KELVANE_MODULE_INSTALL_PATH ${CMAKE_INSTALL_LIBDIR}/${KELVANE_MODULE_FILE_NAME})
    configure_file(cmake/kelvane-access-module.pc.in ${KELVANE_PACKAGE_NAME}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${KELVANE_PACKAGE_NAME}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

    set(config_folder ${CMAKE_INSTALL_LIBDIR}/cmake/KelvaneAccessModule)
    configure_package_config_file(cmake/KelvaneAccessModuleConfig.cmake.in
        KelvaneAccessModuleConfig.cmake
        INSTALL_DESTINATION ${config_folder}
        PATH_VARS CMAKE_INSTALL_INCLUDEDIR KELVANE_MODULE_INSTALL_PATH)
    write_basic_package_version_file(KelvaneAccessModuleConfigVersion.cmake
        COMPATIBILITY SameMajorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/KelvaneAccessModuleConfig.cmake
        ${PROJECT_BINARY_DIR}/KelvaneAccessModuleConfigVersion.cmake
        DESTINATION ${config_folder})
endif()

set(CPACK_PACKAGE_NAME ${KELVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "Kelvane module maintainers <maintainers@kelvane.invalid>")
# Stripped, as distributions ship binaries (their debugging symbols go to a package of their own).
set(CPACK_STRIP_FILES ON)
if(NOT WIN32)
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "The module that signature-capture hosts load (by the file name
vantoro_kelvane_tavelio_access_module64.so) to use USB HID signature pads attached
to this machine or to the client of a remote-desktop session, with the zeva
command-line host, a virtual pad for testing hosts without hardware, the peer that
gives a FreeRDP client's pads to a remote session, a udev rule that gives the seat's
user access to the pads, and pkg-config and CMake files for hosts built against zeva.h.")
    # Dependencies as the binaries need them (libcrypto from libssl3, libudev1, the C++ run-time).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The client-side peer's add-in is for FreeRDP, which loads it.
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "freerdp2-x11")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/contrib/debian/postinst ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
