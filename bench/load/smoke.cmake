# Runs kelvane_load_bench --quick and checks that its JSON is whole and holds every part:
# cmake -DPROGRAM=... -DOUTPUT=... -P smoke.cmake. Only the form is checked, never a figure.
execute_process(COMMAND ${PROGRAM} --quick --json ${OUTPUT}
    RESULT_VARIABLE status TIMEOUT 110)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "kelvane_load_bench --quick ended with ${status}")
endif()
file(READ ${OUTPUT} json)
string(JSON failures LENGTH "${json}" failures)
string(JSON summaries LENGTH "${json}" load summary)
if(NOT failures EQUAL 0 OR summaries EQUAL 0)
    message(FATAL_ERROR "failures: ${failures}, load summaries: ${summaries}")
endif()
foreach(path "roundtrip;bare.median_ns" "roundtrip;module.median_ns" "roundtrip;peer.median_ns"
        "idle;idle-local;switches" "idle;idle-xrdp;switches" "idle;idle-citrix;switches"
        "wan;local;ZEVA_CreateSession;median_ms" "wan;delay_20_ms;ZEVA_CreateSession;round_trips")
    string(JSON value GET "${json}" ${path})
endforeach()
message(STATUS "kelvane_load_bench --quick: well formed")
