# The Remote Desktop Connection add-in against a stand-in of the client's side of the channel API
# (this folder is built for Windows only): the stand-in, which loads the add-in from the path its
# regsvr32 registration names, the add-in's unit tests and the test of its file.
add_library(rdc_client_stand_in STATIC ${CMAKE_CURRENT_LIST_DIR}/stand_in/rdc_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stand_in/registered_addin.cpp)
target_include_directories(rdc_client_stand_in PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(rdc_client_stand_in PUBLIC advapi32 Threads::Threads)
kelvane_warnings(rdc_client_stand_in)

target_link_libraries(tests_rdc_addin PRIVATE rdc_client_stand_in)
target_compile_definitions(tests_rdc_addin PRIVATE
    KELVANE_ADDIN_PATH="$<TARGET_FILE:klvanvc-client>"
    KELVANE_SIMULATED_ADDIN_PATH="$<TARGET_FILE:klvanvc-client-simulated>")
add_dependencies(tests_rdc_addin klvanvc-client klvanvc-client-simulated)

# The end-to-end scenario (tools/windows-client-scenario.sh): a server's programs in a folder of
# their own, zeva.exe and the module with the stand-ins of wtsapi32.dll (its channel a named pipe)
# and setupapi.dll (no pads of its own); and the client, rdc-client-stand-in.exe, which serves
# that pipe with the add-in loaded from its registration.
set(rdc_server_folder ${CMAKE_CURRENT_BINARY_DIR}/rdc_server)
add_library(fake_setupapi SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_setupapi/fake_setupapi.cpp)
set_target_properties(fake_setupapi PROPERTIES PREFIX "" OUTPUT_NAME setupapi
    RUNTIME_OUTPUT_DIRECTORY ${rdc_server_folder})
target_link_options(fake_setupapi PRIVATE -Wl,--kill-at)
kelvane_warnings(fake_setupapi)
add_custom_target(rdc_server ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zeva>
        $<TARGET_FILE:${KELVANE_MODULE_NAME}> $<TARGET_FILE:fake_wtsapi32> ${rdc_server_folder}
    DEPENDS zeva ${KELVANE_MODULE_NAME} fake_wtsapi32 fake_setupapi
    COMMENT "The scenario's server programs in ${rdc_server_folder}")

add_executable(rdc-client-stand-in ${CMAKE_CURRENT_LIST_DIR}/client_main.cpp)
target_link_libraries(rdc-client-stand-in PRIVATE rdc_client_stand_in)
set_target_properties(rdc-client-stand-in PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
kelvane_warnings(rdc-client-stand-in)
add_dependencies(rdc-client-stand-in klvanvc-client klvanvc-client-simulated rdc_server)

# The whole path with the add-in's simulated pad, in the test command; the same with a pad through
# Wine's HID stack runs in the virtual machine (tools/windows-on-kernel.sh).
add_test(NAME WindowsClientScenario.SimulatedPadEndToEnd
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/windows-client-scenario.sh ${PROJECT_BINARY_DIR}
        simulated)
set_tests_properties(WindowsClientScenario.SimulatedPadEndToEnd PROPERTIES
    TIMEOUT 300 LABELS "rdc_addin;scenario")

# The installer of each width installed and removed again, with the registry checked each time
# (tools/windows-msi.sh runs it on the installers it makes from the release builds).
add_executable(rdc-installer-check ${CMAKE_CURRENT_LIST_DIR}/installer_check_main.cpp)
target_link_libraries(rdc-installer-check PRIVATE rdc_client_stand_in msi shell32 ole32)
set_target_properties(rdc-installer-check PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
kelvane_warnings(rdc-installer-check)

# The round trip through the add-in beside the peer's core over a stream, for the figures; the
# test only sees that it runs and ends well (its status is exit-code.exe's, as Windows gives it).
add_executable(rdc-round-trips ${CMAKE_CURRENT_LIST_DIR}/round_trips_main.cpp)
target_link_libraries(rdc-round-trips PRIVATE rdc_client_stand_in kelvane_sim)
target_compile_definitions(rdc-round-trips PRIVATE
    KELVANE_SIMULATED_ADDIN_PATH="$<TARGET_FILE:klvanvc-client-simulated>")
set_target_properties(rdc-round-trips PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
kelvane_warnings(rdc-round-trips)
add_dependencies(rdc-round-trips klvanvc-client-simulated)
add_test(NAME RdcRoundTrips.RunsAndEndsWell
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/wine-run.sh $<TARGET_FILE:exit-code>
        $<TARGET_FILE:rdc-round-trips> 20 2)
set_tests_properties(RdcRoundTrips.RunsAndEndsWell PROPERTIES
    TIMEOUT 120 LABELS "rdc_addin;bench" PASS_REGULAR_EXPRESSION "exit-code 0")
