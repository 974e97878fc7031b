# The Windows backends' own tests (this folder is built for Windows only): the image decoder reads
# the BMP fixtures; the pinning test loads a probe module from the program's folder.
target_compile_definitions(tests_platform_win32 PRIVATE
    KELVANE_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")

add_library(pin_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/pin_probe/pin_probe.cpp)
set_target_properties(pin_probe PROPERTIES PREFIX "")
target_link_libraries(pin_probe PRIVATE kelvane_core)
kelvane_warnings(pin_probe)
add_dependencies(tests_platform_win32 pin_probe)

# The RDP backend against a stand-in wtsapi32.dll beside its program, in a folder of their own.
# Wine takes its builtin DLL unless told otherwise (tools/wine-run.sh); Windows would take the one
# beside the program, as wtsapi32 is not a known DLL.
set(wts_stand_in_folder ${CMAKE_CURRENT_BINARY_DIR}/platform_win32_wts)
add_library(fake_wtsapi32 SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_wtsapi32/fake_wtsapi32.cpp)
set_target_properties(fake_wtsapi32 PROPERTIES PREFIX "" OUTPUT_NAME wtsapi32
    RUNTIME_OUTPUT_DIRECTORY ${wts_stand_in_folder})
# The undecorated stdcall names that the system's DLL exports.
target_link_options(fake_wtsapi32 PRIVATE -Wl,--kill-at)
kelvane_warnings(fake_wtsapi32)

add_executable(tests_platform_win32_wts ${CMAKE_CURRENT_LIST_DIR}/wts/wts_channel_stand_in_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wts/rdp_on_stand_in_channel_test.cpp)
target_include_directories(tests_platform_win32_wts PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tests_platform_win32_wts PRIVATE remote_transport_doubles GTest::gtest_main)
set_target_properties(tests_platform_win32_wts PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${wts_stand_in_folder})
kelvane_warnings(tests_platform_win32_wts)
add_dependencies(tests_platform_win32_wts fake_wtsapi32)
gtest_discover_tests(tests_platform_win32_wts
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 LABELS platform_win32
    ENVIRONMENT KELVANE_WINE_NATIVE_DLLS=wtsapi32)
