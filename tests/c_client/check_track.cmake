# Runs the video example on Megamind.avi (270 frames; frame 0 black, cuts at 98, 154 and 200):
# one line per frame, faces on most of them, and the annotated copy.
include(${CMAKE_CURRENT_LIST_DIR}/opencv_example_run.cmake)
run_on_opencv_examples(Megamind.avi $ENV{VULTEX_OPENCV_EXAMPLES}/Megamind.avi)
string(REGEX MATCHALL "frame [0-9]+: [1-9][0-9]* faces; #[0-9]+ -?[0-9]+,-?[0-9]+ [0-9]+x[0-9]+" with_faces "${output}")
list(LENGTH with_faces count)
if(count LESS 200)
  message(FATAL_ERROR "faces on ${count} of 270 frames:\n${output}")
endif()
if(NOT output MATCHES "\nwrote Megamind_tracks.avi \\(270 frames\\)\n$" OR NOT EXISTS ${WORK}/Megamind_tracks.avi)
  message(FATAL_ERROR "no closing line or no video:\n${output}")
endif()
