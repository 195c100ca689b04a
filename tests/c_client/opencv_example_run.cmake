# What the example checks on opencv-doc's sample files (VULTEX_OPENCV_EXAMPLES) share.

# require_opencv_example(needed): sets `example_file` to the sample file `needed`; without it the
# calling script ends with a "skipped: " line, or fails when the run requires the fetched test data.
macro(require_opencv_example needed)
  set(example_file $ENV{VULTEX_OPENCV_EXAMPLES}/${needed})
  if(NOT EXISTS ${example_file})
    if("$ENV{VULTEX_REQUIRE_TEST_DATA}" STREQUAL "1")
      message(FATAL_ERROR "no ${needed} (VULTEX_OPENCV_EXAMPLES), and the run requires the fetched test data")
    endif()
    message("skipped: no ${needed} (scripts/fetch_test_data.sh)")
    return()
  endif()
endmacro()

# run_on_opencv_examples(needed argument): `${EXAMPLE} ${PREFIX} <argument>` in an emptied ${WORK},
# its standard output in `output`, once the sample file `needed` is there; a failed run fails.
macro(run_on_opencv_examples needed argument)
  require_opencv_example(${needed})
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  execute_process(COMMAND ${EXAMPLE} ${PREFIX} ${argument} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the example failed (${status}): ${errors}\n${output}")
  endif()
endmacro()
