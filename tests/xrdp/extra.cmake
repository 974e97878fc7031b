# The RDP transport over a stand-in for xrdp's channel server, with the doubles of the channel
# transports.
target_link_libraries(tests_xrdp PRIVATE remote_transport_doubles)
target_link_libraries(tests_xrdp_concurrency PRIVATE remote_transport_doubles)

# A host that stays up across a client's leaving and return, for tools/xrdp-scenario.sh.
add_executable(xrdp_scenario_host ${CMAKE_CURRENT_LIST_DIR}/scenario_host.cpp)
target_link_libraries(xrdp_scenario_host PRIVATE zeva_module_loader Threads::Threads)
set_target_properties(xrdp_scenario_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
kelvane_warnings(xrdp_scenario_host)
