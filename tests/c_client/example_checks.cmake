# What the example checks share: running an example in WORK and the size of a PNG it wrote.
function(run_example)  # arguments of the example; sets output in the caller
  execute_process(COMMAND ${EXAMPLE} ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the example failed (${status}): ${errors}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(check_png name width height)
  set(png ${WORK}/${name})
  if(NOT EXISTS ${png})
    message(FATAL_ERROR "no ${png}")
  endif()
  # The IHDR chunk: width and height, big-endian, at bytes 16 to 23.
  file(READ ${png} header OFFSET 16 LIMIT 8 HEX)
  string(SUBSTRING "${header}" 0 8 width_hex)
  string(SUBSTRING "${header}" 8 8 height_hex)
  math(EXPR w "0x${width_hex}")
  math(EXPR h "0x${height_hex}")
  if(NOT w EQUAL width OR NOT h EQUAL height)
    message(FATAL_ERROR "${name} is ${w} x ${h}, not ${width} x ${height}")
  endif()
endfunction()
