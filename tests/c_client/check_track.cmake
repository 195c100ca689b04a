# Runs the video example on Megamind.avi (270 frames; frame 0 black, cuts at 98, 154 and 200):
# one line per frame, faces on most of them, and the annotated copy.
include(${CMAKE_CURRENT_LIST_DIR}/megamind.cmake)
use_megamind()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${EXAMPLE} ${PREFIX} ${video} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example failed (${status}): ${errors}")
endif()
string(REGEX MATCHALL "frame [0-9]+: [1-9][0-9]* faces; #[0-9]+ -?[0-9]+,-?[0-9]+ [0-9]+x[0-9]+" with_faces "${output}")
list(LENGTH with_faces count)
if(count LESS 200)
  message(FATAL_ERROR "faces on ${count} of 270 frames:\n${output}")
endif()
if(NOT output MATCHES "\nwrote Megamind_tracks.avi \\(270 frames\\)\n$" OR NOT EXISTS ${WORK}/Megamind_tracks.avi)
  message(FATAL_ERROR "no closing line or no video:\n${output}")
endif()
