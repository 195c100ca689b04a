# Builds a caller's program against the installed tree the two ways the README gives and runs
# each: the README's pkg-config line (cc, with PKG_CONFIG_PATH at PREFIX/lib/pkgconfig) and a CMake
# project of its own with find_package(vultex). Each prints the version and a Context's number.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
function(check_run program)
  execute_process(COMMAND ${program} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "3.25.00 answer 42\n")
    message(FATAL_ERROR "${program} (${status}): ${out}${err}")
  endif()
endfunction()

execute_process(COMMAND sh -c "cc ${SOURCE}/linked_client.c $(PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig pkg-config --cflags --libs vultex) -o linked_client"
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the pkg-config line did not build the program: ${err}")
endif()
check_run(${WORK}/linked_client)

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake -DCMAKE_PREFIX_PATH=${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(status EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/cmake RESULT_VARIABLE status OUTPUT_VARIABLE err
                  ERROR_VARIABLE err)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "find_package(vultex) did not build the program: ${err}")
endif()
check_run(${WORK}/cmake/linked_client)
