# Runs the video worker example on Megamind.avi (270 frames), once with the tracking callback and
# once polling: tracking lines with faces, and a lost line for every track seen, the tracks still
# on screen at the end included. The example prints the same on every run: with the callback, its
# output is the one the README shows, every part between two "..." lines in order.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
include(${CMAKE_CURRENT_LIST_DIR}/opencv_example_run.cmake)
require_opencv_example(Megamind.avi)
set(video ${example_file})

function(check_run least_with_faces)  # the example's options follow
  execute_process(COMMAND ${EXAMPLE} ${PREFIX} ${ARGN} ${video} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the example (${ARGN}) failed (${status}): ${errors}\n${output}")
  endif()
  set(output ${output} PARENT_SCOPE)
  string(REGEX MATCHALL "stream 0 frame [0-9]+:( #[0-9]+w?)+" with_faces "${output}")
  list(LENGTH with_faces count)
  if(count LESS least_with_faces)
    message(FATAL_ERROR "(${ARGN}) faces on ${count} frames, fewer than ${least_with_faces}:\n${output}")
  endif()
  string(REGEX MATCHALL "#[0-9]+" seen "${with_faces}")
  list(REMOVE_DUPLICATES seen)
  string(REGEX MATCHALL "track #[0-9]+ lost" lost_lines "${output}")
  string(REGEX MATCHALL "#[0-9]+" lost "${lost_lines}")
  foreach(track IN LISTS seen)
    if(NOT track IN_LIST lost)
      message(FATAL_ERROR "(${ARGN}) track ${track} seen, never reported lost:\n${output}")
    endif()
  endforeach()
  list(LENGTH seen tracks)
  message("(${ARGN}) faces on ${count} frames, ${tracks} tracks, each reported lost")
endfunction()

# Sets `after` to what follows the first `needle` in `text`; fails with `failure` without one.
function(text_after text needle failure)
  string(FIND "${text}" "${needle}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${failure}")
  endif()
  string(LENGTH "${needle}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${text}" ${at} -1 rest)
  set(after "${rest}" PARENT_SCOPE)
endfunction()

# The README's output of the run with the callback, its parts in order.
function(check_readme_output output)
  file(READ ${README} readme)
  text_after("${readme}" "$ build/main/video_worker_example install $VULTEX_OPENCV_EXAMPLES/Megamind.avi\n"
             "the README shows no run of the example on Megamind.avi")
  string(FIND "${after}" "```" end)
  string(SUBSTRING "${after}" 0 ${end} shown)
  string(REPLACE "...\n" ";" parts "${shown}")
  set(after "${output}")
  foreach(part IN LISTS parts)
    text_after("${after}" "${part}" "the README's lines\n${part}are not printed (in this order):\n${output}")
  endforeach()
endfunction()

check_run(100)
check_readme_output("${output}")
check_run(20 --poll)
