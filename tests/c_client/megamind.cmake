# use_megamind(): sets `video` to Megamind.avi of the fetched opencv-doc examples; without it the
# calling script ends, skipped (failed where the run requires the fetched test data).
macro(use_megamind)
  set(video $ENV{VULTEX_OPENCV_EXAMPLES}/Megamind.avi)
  if(NOT EXISTS ${video})
    if("$ENV{VULTEX_REQUIRE_TEST_DATA}" STREQUAL "1")
      message(FATAL_ERROR "no Megamind.avi (VULTEX_OPENCV_EXAMPLES), and the run requires the fetched test data")
    endif()
    message("skipped: no Megamind.avi (scripts/fetch_test_data.sh)")
    return()
  endif()
endmacro()
