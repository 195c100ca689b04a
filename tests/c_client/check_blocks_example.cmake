# Runs the blocks example on the group photo and the portrait: a line for each face with its age,
# gender and emotion (the group photo's eight faces, the portrait's one), a PNG of each photo's
# size, and the verification of the two photos' largest faces, different people, whose
# false-accept rate lies above one in a thousand and whose score, the object interface's for that
# rate, stays below 0.5 (a rate of 1e-4).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/example_checks.cmake)

run_example(${PREFIX} ${GROUP_PHOTO} ${PHOTO})
# Face lines counted under each photo's heading.
string(REPLACE "\n" ";" lines "${output}")
set(photo "")
set(group_photo_faces 0)
set(portrait_faces 0)
foreach(line IN LISTS lines)
  if(line MATCHES "(group_photo|portrait)\\.jpg:$")
    set(photo ${CMAKE_MATCH_1})
  elseif(line MATCHES "^face [0-9]+: box [0-9]+ [0-9]+ [0-9]+ [0-9]+ confidence [0-9.]+ age [0-9]+ gender (MALE|FEMALE) emotion [A-Z]+ [0-9.]+$")
    math(EXPR ${photo}_faces "${${photo}_faces} + 1")
  endif()
endforeach()
if(NOT group_photo_faces EQUAL 8 OR NOT portrait_faces EQUAL 1)
  message(FATAL_ERROR "${group_photo_faces} faces in the group photo, ${portrait_faces} in the portrait:\n${output}")
endif()
if(NOT output MATCHES "verification: distance [0-9.]+ far ([0-9.e+-]+) score ([0-9.]+)\n$")
  message(FATAL_ERROR "no verification line:\n${output}")
endif()
if(CMAKE_MATCH_1 LESS_EQUAL 0.001 OR CMAKE_MATCH_2 GREATER_EQUAL 0.5)
  message(FATAL_ERROR "two people accepted as one at far ${CMAKE_MATCH_1}, score ${CMAKE_MATCH_2}:\n${output}")
endif()
check_png(group_photo_blocks.png 600 400)
check_png(portrait_blocks.png 681 445)
