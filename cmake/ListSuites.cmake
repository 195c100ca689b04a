# Writes OUTPUT: the CTest tests of the suites that EXECUTABLE lists, BATCH suites a test, or
# with SUITES each threaded suite alone (run by vultex_add_suite_tests after each build;
# cmake/SuiteTests.cmake says how they are batched and named); and CASES: the list as the
# executable gives it.
execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${errors}")
endif()
file(WRITE ${CASES} "${listed}")
if(NOT BATCH GREATER 0)
  message(FATAL_ERROR "VULTEX_TEST_BATCH must be a positive count, not '${BATCH}'")
endif()

set(content "")
# COST orders a first run (later ones take the measured times): long suites start first, so
# that none of them is left running alone at the end. PATTERNS are GoogleTest filter patterns.
#
# The video suites play clips at the clips' rate, and the soak feeds its streams for a fixed
# time: their time is the same however many cores they get, while the suites bound by processor
# time take longer the more of it others take. So their cases run as tests of their own and
# start before the other long suites: the soak's two first, side by side, as each keeps every
# core it can get busy (beside a suite bound by processor time it takes most of the cores for
# its whole time), then the video cases, which the suites bound by processor time fill around.
function(_add_test name patterns cost)
  list(JOIN patterns ":" filter)
  string(APPEND content "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
                        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
                        " ENVIRONMENT [==[${ENVIRONMENT}]==] COST ${cost})\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

# Open batches by kind ("Threaded" or "Other") and how many of each were written.
set(open_Threaded "")
set(open_Other "")
set(count_Threaded 0)
set(count_Other 0)
macro(_flush kind)
  if(open_${kind})
    if(BATCH EQUAL 1)
      _add_test("${open_${kind}}" "${open_${kind}}.*" 0)
    else()
      math(EXPR count_${kind} "${count_${kind}} + 1")
      set(patterns ${open_${kind}})
      list(TRANSFORM patterns APPEND ".*")
      if("${kind}" STREQUAL "Threaded")
        _add_test("${NAME}/Threaded/${count_${kind}}" "${patterns}" 0)
      else()
        _add_test("${NAME}/${count_${kind}}" "${patterns}" 0)
      endif()
    endif()
    set(open_${kind} "")
  endif()
endmacro()

string(REPLACE ";" "\\;" listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")
set(suite "")
set(each_case OFF)
foreach(line IN LISTS lines)
  # The cases of the video suites and of the soak are tests of their own, named and filtered
  # "<suite>.<case>" (cases are indented: "  Case/0  # GetParam() ...").
  if(each_case AND line MATCHES "^  [^ #]")
    string(REGEX REPLACE "^  ([^ #]+).*" "\\1" case "${line}")
    if(NOT case MATCHES "^DISABLED_")
      _add_test("${suite}.${case}" "${suite}.${case}" ${case_cost})
    endif()
    continue()
  endif()
  # Suites start in the first column and end with a dot ("Prefix/Suite/0.  # TypeParam ...").
  if(NOT line MATCHES "^([^ #][^ ]*)\\.( |$)")
    continue()
  endif()
  set(suite ${CMAKE_MATCH_1})
  set(each_case OFF)
  if(suite MATCHES "^DISABLED_")
    continue()
  endif()
  if(suite MATCHES "SoakLong$")
    set(case_cost 300)
  elseif(suite MATCHES "Video$")
    set(case_cost 200)
  elseif(suite MATCHES "(Long|Photos)$")
    _add_test("${suite}" "${suite}.*" 100)
    continue()
  elseif(SUITES AND suite MATCHES "Threaded")
    _add_test("${suite}" "${suite}.*" 0)
    continue()
  else()
    set(case_cost "")
  endif()
  if(NOT case_cost STREQUAL "")
    set(each_case ON)
    continue()
  endif()
  if(suite MATCHES "Threaded")
    set(kind Threaded)
  else()
    set(kind Other)
  endif()
  list(APPEND open_${kind} ${suite})
  list(LENGTH open_${kind} size)
  if(size GREATER_EQUAL BATCH)
    _flush(${kind})
  endif()
endforeach()
_flush(Threaded)
_flush(Other)
file(WRITE ${OUTPUT} "${content}")
