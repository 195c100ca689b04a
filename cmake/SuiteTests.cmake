# One CTest test per GoogleTest suite: each suite runs in its own process with the filter
# "<suite>.*". A process per test case costs a start of the whole test executable each time
# (relocations, static set-up, the sanitizers' start and leak scan), which took most of the
# sanitizer builds' test time. The suites are listed after each build, as
# gtest_discover_tests lists the test cases.
set(_vultex_suite_script ${CMAKE_CURRENT_LIST_DIR}/ListSuites.cmake)

# vultex_add_suite_tests(target [ENVIRONMENT var=value ...])
function(vultex_add_suite_tests target)
  cmake_parse_arguments(S "" "" "ENVIRONMENT" ${ARGN})
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "EXECUTABLE=$<TARGET_FILE:${target}>" -D "OUTPUT=${listing}"
            -D "ENVIRONMENT=${S_ENVIRONMENT}" -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
            -P ${_vultex_suite_script}
    BYPRODUCTS ${listing}
    VERBATIM)
  # CTest reads the listing when it exists (before the first build it does not).
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake
       "if(EXISTS \"${listing}\")\n  include(\"${listing}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
endfunction()
