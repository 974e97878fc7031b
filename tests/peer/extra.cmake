# What ships of the peer holds no simulation code: no sim:: symbol in klvanvc-peer or the client
# add-in (FreeRDP's on Linux, Remote Desktop Connection's on Windows). The add-in's test build,
# which has the simulated pad, shows that the look finds them.
set(shipped_peer "")
foreach(target klvanvc-peer klvanvc-client)
    if(TARGET ${target})
        list(APPEND shipped_peer $<TARGET_FILE:${target}>)
    endif()
endforeach()
if(shipped_peer AND CMAKE_NM)
    set(simulated_peer "")
    if(TARGET klvanvc-client-simulated)
        set(simulated_peer $<TARGET_FILE:klvanvc-client-simulated>)
    endif()
    add_test(NAME ShippedPeer.HoldsNoSimulationCode
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} "-DSHIPPED=${shipped_peer}"
            "-DSIMULATED=${simulated_peer}" -P ${CMAKE_CURRENT_LIST_DIR}/no_simulation.cmake)
    set_tests_properties(ShippedPeer.HoldsNoSimulationCode PROPERTIES TIMEOUT 60 LABELS peer)
endif()
