# What the two mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR,
# KELVANE_MINGW_TRIPLE and KELVANE_MINGW_ARCH first and then includes this file.
#
# find_package(GTest) gives GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
# The C and C++ runtimes and winpthread are linked statically: a built DLL or program needs no
# DLL beside it but those of Windows. KELVANE_CACHE (a cache variable, else the environment
# variable, else /var/cache/kelvane) names the cache.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KELVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVANE_MINGW_TRIPLE}-windres)

if(NOT KELVANE_CACHE)
    if(DEFINED ENV{KELVANE_CACHE})
        set(KELVANE_CACHE "$ENV{KELVANE_CACHE}")
    else()
        set(KELVANE_CACHE /var/cache/kelvane)
    endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVANE_CACHE)

# Libraries and headers come from the target's own trees only, programs (code generators) from the
# build machine.
set(_kelvane_target ${KELVANE_CACHE}/${KELVANE_MINGW_ARCH})
set(CMAKE_FIND_ROOT_PATH /usr/${KELVANE_MINGW_TRIPLE} ${_kelvane_target}/googletest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees the target's .pc files only (gtest, gmock), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${_kelvane_target}/googletest/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Test programs run under Wine through tools/wine-run.sh; gtest_discover_tests lists their tests
# when ctest starts rather than after each link, so that a build never starts Wine.
get_filename_component(_kelvane_wine_run "${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_kelvane_wine_run};--cache=${KELVANE_CACHE}")
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
