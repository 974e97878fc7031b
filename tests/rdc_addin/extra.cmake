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
