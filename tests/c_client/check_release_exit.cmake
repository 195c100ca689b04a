# Runs the exit client's SCENARIO RUNS times, each a process of its own: a run that crashes (a
# signal, often at exit, or a hang past 300 s) or fails a check fails the test. Prints the count of
# each.
# cmake -DCLIENT=... -DLIBRARY=... -DPREFIX=... -DPHOTO=... -DESTIMATORS=0|1 -DSCENARIO=... -DRUNS=n -P this file
set(crashed 0)
set(failed 0)
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${CLIENT} ${LIBRARY} ${PREFIX} ${PHOTO} ${ESTIMATORS} ${SCENARIO} TIMEOUT 300
                  RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status MATCHES "^[0-9]+$")
    math(EXPR crashed "${crashed} + 1")
    message("run ${run}: ${status}\n${errors}")
  elseif(NOT status EQUAL 0)
    math(EXPR failed "${failed} + 1")
    message("run ${run}: exit ${status}\n${output}${errors}")
  endif()
endforeach()
message("${SCENARIO}: ${RUNS} runs, ${crashed} crashed, ${failed} failed a check")
if(crashed GREATER 0 OR failed GREATER 0)
  message(FATAL_ERROR "the exit client did not pass every run of ${SCENARIO}")
endif()
