# The peer's core is a library of its own (peer/), built on Linux.
if(TARGET tests_peer)
    target_link_libraries(tests_peer PRIVATE klvanvc_peer_core)
endif()
