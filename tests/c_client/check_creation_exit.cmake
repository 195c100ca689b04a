# Times one creation of a video worker with the creation exit client, then runs it RUNS times (at
# least 2), each a process of its own whose main thread (EXITER main, the default) or another
# thread (EXITER other) exits after a delay spread evenly from 0 to that time while another thread
# makes the worker. A run that crashes (a signal, or a hang past 60 s) or ends
# with another status than 0 fails the test. Prints the count of each.
# cmake -DCLIENT=... -DLIBRARY=... -DPREFIX=... -DESTIMATORS=0|1 -DRUNS=n [-DEXITER=main|other] -P this file
if(NOT EXITER)
  set(EXITER main)
endif()
execute_process(COMMAND ${CLIENT} ${LIBRARY} ${PREFIX} ${ESTIMATORS} time TIMEOUT 300
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT output MATCHES "creation: ([0-9]+) ms")
  message(FATAL_ERROR "timing the creation: ${status}\n${output}${errors}")
endif()
set(creation_ms ${CMAKE_MATCH_1})
set(crashed 0)
set(failed 0)
math(EXPR last "${RUNS} - 1")
foreach(run RANGE 0 ${last})
  math(EXPR delay "${creation_ms} * ${run} / ${last}")
  execute_process(COMMAND ${CLIENT} ${LIBRARY} ${PREFIX} ${ESTIMATORS} exit ${delay} worker ${EXITER} TIMEOUT 60
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status MATCHES "^[0-9]+$")
    math(EXPR crashed "${crashed} + 1")
    message("exit after ${delay} ms: ${status}\n${errors}")
  elseif(NOT status EQUAL 0)
    math(EXPR failed "${failed} + 1")
    message("exit after ${delay} ms: status ${status}\n${output}${errors}")
  endif()
endforeach()
message("worker, a creation of ${creation_ms} ms: ${RUNS} exits on the ${EXITER} thread, ${crashed} crashed, "
        "${failed} ended otherwise than with 0")
if(crashed GREATER 0 OR failed GREATER 0)
  message(FATAL_ERROR "an exit during a creation did not end cleanly")
endif()
