# The module tests load the built deliverable itself.
target_compile_definitions(tests_module PRIVATE
    KELVANE_MODULE_PATH="$<TARGET_FILE:${KELVANE_MODULE_NAME}>"
    KELVANE_MODULE_FILE="$<TARGET_FILE_NAME:${KELVANE_MODULE_NAME}>")
add_dependencies(tests_module ${KELVANE_MODULE_NAME})
# The host program test runs the zeva host on the simulated build.
target_compile_definitions(tests_module PRIVATE KELVANE_ZEVA_PATH="$<TARGET_FILE:zeva>"
    KELVANE_VERSION="${PROJECT_VERSION}")
# It reads zeva's JSON, and its PNG pictures with stb (header-only: only stb's headers are in its
# folder, so the cross build may take them from the build machine too).
kelvane_use_json(tests_module)
find_path(KELVANE_STB_FOLDER stb_image.h PATHS /usr/include/stb
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
target_include_directories(tests_module SYSTEM PRIVATE ${KELVANE_STB_FOLDER})
add_dependencies(tests_module zeva ${KELVANE_MODULE_NAME}_sim)
target_compile_definitions(tests_module PRIVATE
    KELVANE_SIMULATED_MODULE_PATH="$<TARGET_FILE:${KELVANE_MODULE_NAME}_sim>")
if(WIN32)
    # The version resource test, which reads the client add-in's too.
    target_link_libraries(tests_module PRIVATE version)
    target_compile_definitions(tests_module PRIVATE
        KELVANE_ADDIN_PATH="$<TARGET_FILE:klvanvc-client>")
    add_dependencies(tests_module klvanvc-client)
endif()

# zeva.h compiles as strict C.
add_library(zeva_c_host_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/c_host.c)
target_include_directories(zeva_c_host_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(zeva_c_host_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(zeva_c_host_check PRIVATE -Wall -Wextra -Wpedantic -Werror)
add_dependencies(tests_module zeva_c_host_check)

# A host written in C that loads the module file and fails the C allocations of its calling
# thread one at a time; the export tests run it once for each allocation. Its pad is on a
# simulated remote-desktop client: xrdp's channel server (Linux) or the stand-in Citrix library
# (Windows), served by the test.
add_executable(allocation_host ${CMAKE_CURRENT_LIST_DIR}/c_host/allocation_host.c
    ${CMAKE_CURRENT_LIST_DIR}/c_host/allocation_host_${KELVANE_PLATFORM}.c)
target_include_directories(allocation_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(allocation_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF)
target_compile_options(allocation_host PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wsign-conversion -Wformat=2 $<$<BOOL:${KELVANE_WERROR}>:-Werror>)
target_link_libraries(allocation_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
target_link_libraries(tests_module PRIVATE remote_transport_doubles)
target_compile_definitions(tests_module PRIVATE
    KELVANE_ALLOCATION_HOST="$<TARGET_FILE:allocation_host>")
add_dependencies(tests_module allocation_host)
if(WIN32)
    target_compile_definitions(tests_module PRIVATE
        KELVANE_CITRIX_LIBRARY="$<TARGET_FILE:fake_wfapi_full>")
    add_dependencies(tests_module fake_wfapi_full)
endif()
