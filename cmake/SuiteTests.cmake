# CTest tests from GoogleTest suites: each test runs a few suites of one executable in one
# process with the filter "<suite>.*:<suite>.*...". A process per test case costs a start of
# the whole test executable each time (relocations, static set-up, the sanitizers' start and
# leak scan: about 1.5 s under AddressSanitizer on a slow machine), which took most of the
# sanitizer builds' test time. The suites are listed after each build, as
# gtest_discover_tests lists the test cases.
#
# VULTEX_TEST_BATCH suites share a process. With 1 (the default) every suite is a test named
# after it (ctest -R takes suite names). With more, suites are batched in the order the
# executable lists them: a batch of suites named *Threaded* is the test
# "<executable>/Threaded/<n>", any other "<executable>/<n>"; long suites (names ending in
# Video, Long or Photos) always run alone, named after the suite, so ctest -R/-E select them
# by name in every build: the cases of the video suites and of the soak (VideoWorkerSoakLong)
# each run as a test of their own, "<suite>.<case>", started before the others (ListSuites.cmake).
#
# The ThreadSanitizer build runs each threaded suite as a test of its own, named after it: a
# batch of them would take about a minute under it, too long for one test on a two-core
# machine, and a process per test case spent nearly a fifth of the stage's processor time
# starting processes.
set(VULTEX_TEST_BATCH 1 CACHE STRING "GoogleTest suites run by one CTest test (one process)")
if(VULTEX_SANITIZE STREQUAL "thread")
  set(_vultex_threaded_suites ON)
else()
  set(_vultex_threaded_suites OFF)
endif()
set(_vultex_suite_script ${CMAKE_CURRENT_LIST_DIR}/ListSuites.cmake)

# A threaded BLAS (OpenBLAS, where the machine has it, serves OpenCV's matrix products) runs the
# products on threads of its own, uninstrumented: ThreadSanitizer sees neither their work nor
# their synchronisation and reports races on the matrices they hand back. Under it every test
# runs the BLAS on the calling thread (OpenBLAS's threads build and OpenMP-threaded ones), so its
# work is checked like any other and the races left are real.
set(_vultex_suite_environment "")
if(VULTEX_SANITIZE STREQUAL "thread")
  set(_vultex_suite_environment OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1)
endif()

# vultex_add_suite_tests(target [ENVIRONMENT var=value ...])
function(vultex_add_suite_tests target)
  cmake_parse_arguments(S "" "" "ENVIRONMENT" ${ARGN})
  list(APPEND S_ENVIRONMENT ${_vultex_suite_environment})
  # A list crosses the custom command's line with its separators kept.
  string(REPLACE ";" "$<SEMICOLON>" environment "${S_ENVIRONMENT}")
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  # The executable's own list of its test cases, for the check of the tests the docs cite.
  set(cases ${CMAKE_BINARY_DIR}/test_cases/${target}.txt)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "EXECUTABLE=$<TARGET_FILE:${target}>" -D "NAME=${target}"
            -D "BATCH=${VULTEX_TEST_BATCH}" -D "SUITES=${_vultex_threaded_suites}" -D "OUTPUT=${listing}"
            -D "CASES=${cases}" -D "ENVIRONMENT=${environment}" -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
            -P ${_vultex_suite_script}
    BYPRODUCTS ${listing} ${cases}
    VERBATIM)
  # CTest reads the listing when it exists (before the first build it does not).
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake
       "if(EXISTS \"${listing}\")\n  include(\"${listing}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
endfunction()
