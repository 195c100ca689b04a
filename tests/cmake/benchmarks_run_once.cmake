# Runs every benchmark of one benchmark executable once, so that a benchmark broken in a fresh
# build (one that stops with an error, or skips itself with one) fails.
#   cmake -DBENCH=<executable> -DWORK=<folder> -P benchmarks_run_once.cmake
# The benchmarks listed by --benchmark_list_tests must each report a run without error. The
# shortest time asked makes each run one iteration; the test sets VULTEX_BENCHMARK_ONCE, by which
# the benchmarks with an iteration count, a time or repetitions of their own, or long work, take
# their smallest (tests/support/benchmark_once.h).
cmake_minimum_required(VERSION 3.19)  # string(JSON)

execute_process(COMMAND ${BENCH} --benchmark_list_tests OUTPUT_VARIABLE listed ERROR_VARIABLE listed_errors
                RESULT_VARIABLE listed_status)
if(NOT listed_status EQUAL 0)
  message(FATAL_ERROR "${BENCH} --benchmark_list_tests failed (${listed_status}):\n${listed_errors}")
endif()
string(STRIP "${listed}" listed)
string(REPLACE "\n" ";" expected "${listed}")

file(MAKE_DIRECTORY ${WORK})
get_filename_component(name ${BENCH} NAME)
set(report ${WORK}/${name}.json)
file(REMOVE ${report})
execute_process(COMMAND ${BENCH} --benchmark_min_time=0.000000001 --benchmark_out=${report}
                        --benchmark_out_format=json
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS ${report})
  message(FATAL_ERROR "${name} failed (${status}):\n${output}\n${errors}")
endif()

file(READ ${report} json)
# Counters that are no finite number are written as the C library prints them, which JSON lacks.
string(REGEX REPLACE ": -?(NaN|nan|Infinity|inf)," ": null," json "${json}")
string(JSON count LENGTH "${json}" benchmarks)
set(ran "")
set(failures "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON run_name GET "${json}" benchmarks ${i} run_name)
    list(APPEND ran "${run_name}")
    string(JSON failed ERROR_VARIABLE no_error GET "${json}" benchmarks ${i} error_occurred)
    if(failed)
      string(JSON why GET "${json}" benchmarks ${i} error_message)
      string(APPEND failures "  ${run_name}: ${why}\n")
    endif()
  endforeach()
endif()
foreach(benchmark IN LISTS expected)
  if(NOT benchmark IN_LIST ran)
    string(APPEND failures "  ${benchmark}: listed, not run\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${name}: benchmarks that did not run cleanly:\n${failures}")
endif()
list(LENGTH expected listed_count)
message(STATUS "${name}: ${listed_count} benchmarks ran once")
