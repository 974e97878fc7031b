# Stand-ins for a WFAPI-compatible library, each in a folder of its own under the same file name,
# so that the loader's search path alone decides which one the module gets.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(fake_wfapi_name wfapi64)
else()
    set(fake_wfapi_name wfapi)
endif()
# The test processes find the stand-in through the loader's search path, set as they start: Wine
# takes additions to PATH from WINEPATH.
if(WIN32)
    set(fake_wfapi_channel fake_wfapi_channel_win32.cpp)
    set(library_search WINEPATH=Z:)
else()
    set(fake_wfapi_channel fake_wfapi_channel_linux.cpp)
    set(library_search LD_LIBRARY_PATH=)
endif()

set(fake_wfapi_variants full without_active_protocol without_channel_query)
foreach(variant ${fake_wfapi_variants})
    set(target fake_wfapi_${variant})
    add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_wfapi/fake_wfapi.cpp
        ${CMAKE_CURRENT_LIST_DIR}/fake_wfapi/${fake_wfapi_channel})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${fake_wfapi_name}
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_wfapi/${variant}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_wfapi/${variant})
    if(WIN32)
        # The library's file name and undecorated stdcall names, as Windows DLLs have them.
        set_target_properties(${target} PROPERTIES PREFIX "")
        target_link_libraries(${target} PRIVATE ws2_32)
        target_link_options(${target} PRIVATE -Wl,--kill-at -static)
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE Threads::Threads)
    kelvane_warnings(${target})
endforeach()
target_compile_definitions(fake_wfapi_without_active_protocol PRIVATE FAKE_WFAPI_WITHOUT_ACTIVE_PROTOCOL)
target_compile_definitions(fake_wfapi_without_channel_query PRIVATE FAKE_WFAPI_WITHOUT_CHANNEL_QUERY)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_wfapi/none)

# Test doubles shared by the programs of this folder.
file(GLOB remote_transport_doubles CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/doubles/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/doubles/${KELVANE_PLATFORM}/*.cpp)
add_library(remote_transport_doubles STATIC ${remote_transport_doubles})
target_include_directories(remote_transport_doubles PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(remote_transport_doubles PUBLIC kelvane_test_support ${CMAKE_DL_LIBS})
kelvane_warnings(remote_transport_doubles)

target_link_libraries(tests_remote_transports PRIVATE remote_transport_doubles)

# The Citrix transport with the complete stand-in, found by name through the library search path
# (set as each test process starts, as dlopen reads it then).
add_executable(tests_citrix_transport ${CMAKE_CURRENT_LIST_DIR}/citrix/citrix_transport_test.cpp)
if(NOT WIN32)
    # How the Linux backend's reader waits in the library and is stopped.
    target_sources(tests_citrix_transport PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/citrix/citrix_reader_linux_test.cpp)
endif()
target_link_libraries(tests_citrix_transport PRIVATE remote_transport_doubles GTest::gtest_main)
kelvane_warnings(tests_citrix_transport)
add_dependencies(tests_citrix_transport fake_wfapi_full)
gtest_discover_tests(tests_citrix_transport
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 LABELS remote_transports
    ENVIRONMENT "${library_search}${CMAKE_CURRENT_BINARY_DIR}/fake_wfapi/full")

# The Linux reader's stop beside host threads, for the ThreadSanitizer run.
if(NOT WIN32)
    add_executable(tests_citrix_concurrency
        ${CMAKE_CURRENT_LIST_DIR}/citrix/citrix_stop_linux_concurrency_test.cpp)
    target_link_libraries(tests_citrix_concurrency PRIVATE remote_transport_doubles GTest::gtest_main)
    kelvane_warnings(tests_citrix_concurrency)
    add_dependencies(tests_citrix_concurrency fake_wfapi_full)
    gtest_discover_tests(tests_citrix_concurrency
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT 120 LABELS concurrency
        ENVIRONMENT "${library_search}${CMAKE_CURRENT_BINARY_DIR}/fake_wfapi/full")
endif()

# Libraries that lack entry points, or none at all: one process each, the library chosen by the
# loader's search path as the process starts.
add_executable(tests_citrix_library_variants ${CMAKE_CURRENT_LIST_DIR}/variants/citrix_library_variants.cpp)
target_link_libraries(tests_citrix_library_variants PRIVATE remote_transport_doubles GTest::gtest_main)
kelvane_warnings(tests_citrix_library_variants)
add_dependencies(tests_citrix_library_variants fake_wfapi_without_active_protocol
    fake_wfapi_without_channel_query)
foreach(case
        "without_active_protocol:CitrixLibrary.WithoutActiveProtocolFailsWithEntryPointsText"
        "without_channel_query:CitrixLibrary.WithoutChannelQueryStillConnects"
        "none:CitrixLibrary.AbsentLeavesTransportDisabledWithoutMonitor")
    string(REPLACE ":" ";" parts "${case}")
    list(GET parts 0 folder)
    list(GET parts 1 filter)
    add_test(NAME ${filter} COMMAND tests_citrix_library_variants --gtest_filter=${filter})
    set_tests_properties(${filter} PROPERTIES TIMEOUT 60 LABELS remote_transports
        ENVIRONMENT "${library_search}${CMAKE_CURRENT_BINARY_DIR}/fake_wfapi/${folder}")
endforeach()

# The session monitor's start refused by the system, in a program of its own whose pthread_create
# can refuse.
if(NOT WIN32)
    add_executable(tests_monitor_start ${CMAKE_CURRENT_LIST_DIR}/monitor_start/monitor_start_test.cpp)
    target_link_libraries(tests_monitor_start PRIVATE remote_transport_doubles GTest::gtest_main
        ${CMAKE_DL_LIBS})
    # The run-time's own threads (std::thread in libstdc++) start through this pthread_create too.
    target_link_options(tests_monitor_start PRIVATE -Wl,--export-dynamic-symbol=pthread_create)
    kelvane_warnings(tests_monitor_start)
    gtest_discover_tests(tests_monitor_start
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT 120 LABELS remote_transports)
endif()
