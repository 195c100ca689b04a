# An area is one static library made of the sources under its folders, less the
# sub-folders that are areas of their own. Its tests are the sources under the
# mirrored folders of tests/ (one executable, test_<area>), its benchmarks those
# under benchmarks/ (bench_<area>).
set_property(GLOBAL PROPERTY VULTEX_AREAS "")

function(vultex_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VULTEX_AREAS ${name})
  set_property(GLOBAL PROPERTY VULTEX_AREA_${name}_DIRS ${A_UNPARSED_ARGUMENTS})
  set_property(GLOBAL PROPERTY VULTEX_AREA_${name}_DEPS ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY VULTEX_AREA_ROOTS ${A_UNPARSED_ARGUMENTS})
endfunction()

# Sources under `tree`/`dir` for each dir, less nested area roots.
function(_vultex_collect out tree pattern)
  get_property(roots GLOBAL PROPERTY VULTEX_AREA_ROOTS)
  set(files "")
  foreach(dir ${ARGN})
    string(REGEX REPLACE "^src" "${tree}" tdir "${dir}")
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${tdir}/${pattern}")
    foreach(other ${roots})
      string(REGEX REPLACE "^src" "${tree}" tother "${other}")
      string(FIND "${tother}/" "${tdir}/" pos)
      if(pos EQUAL 0 AND NOT tother STREQUAL tdir)
        list(FILTER found EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${tother}/")
      endif()
    endforeach()
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The sanitizer builds compile only the test sources holding a suite that they run: none whose
# suites are all long (names ending in Video, Long or Photos run in the Release build only),
# and under ThreadSanitizer only those with threaded suites. Support sources (no test) stay.
function(_vultex_keep_sanitizer_tests var)
  if(VULTEX_SANITIZE STREQUAL "")
    return()
  endif()
  set(kept "")
  foreach(file ${${var}})
    file(STRINGS ${file} tests REGEX "^TEST(_F|_P)?\\(")
    set(keep TRUE)
    if(tests)
      set(keep FALSE)
      foreach(test ${tests})
        string(REGEX REPLACE "^TEST(_F|_P)?\\( *([A-Za-z0-9_]+).*" "\\2" suite "${test}")
        if(NOT suite MATCHES "(Video|Long|Photos)$"
           AND (NOT VULTEX_SANITIZE STREQUAL "thread" OR suite MATCHES "Threaded"))
          set(keep TRUE)
        endif()
      endforeach()
    endif()
    if(keep)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# The vector kernels' unrolled intrinsics are compiled with optimisation in the sanitizer
# builds too: at -O1 they run several times slower, and the tests that run whole networks spend
# most of their time in them. Under ThreadSanitizer they are not instrumented either (as the
# system libraries are not): they are arithmetic over the ranges their callers give them, with no
# shared state and no synchronisation of their own, and checking every vector load made the
# threaded network tests run for minutes on two cores. The threads that share a layer are still
# checked where they take and hand over the ranges, and the threaded tests compare results
# across thread counts. They carry no line tables (a report in one still names its function):
# for the largest of them, clang spent a fifth of the compile under AddressSanitizer on the line
# tables of its inlined, unrolled tiles.
function(_vultex_optimise_vector_kernels)
  if(NOT VULTEX_SANITIZE STREQUAL "")
    foreach(file ${ARGN})
      if(file MATCHES "_avx(2|512)\\.cpp$")
        set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS "-O2;-g0")
        if(VULTEX_SANITIZE STREQUAL "thread")
          set_property(SOURCE ${file} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=thread)
        endif()
      endif()
    endforeach()
  endif()
endfunction()

# Programs of one kind share one precompiled header, built once by a host executable compiled
# like them (tests/support/pch_host.cpp) and linked to what they link.
function(_vultex_shared_precompiled_header target host)
  cmake_parse_arguments(P "" "" "OPTIONS;LIBRARIES;HEADERS" ${ARGN})
  if(NOT TARGET ${host})
    add_executable(${host} ${CMAKE_SOURCE_DIR}/tests/support/pch_host.cpp)
    target_compile_options(${host} PRIVATE ${P_OPTIONS})
    target_link_libraries(${host} PRIVATE ${P_LIBRARIES})
    target_precompile_headers(${host} PRIVATE ${P_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  add_dependencies(${target} ${host})
endfunction()

# Every test source includes GoogleTest and most include OpenCV.
function(_vultex_test_precompiled_headers target)
  _vultex_shared_precompiled_header(${target} vultex_test_pch OPTIONS ${VULTEX_TEST_COMPILE_OPTIONS}
    LIBRARIES GTest::gtest GTest::gtest_main opencv_core opencv_imgproc
    HEADERS <gtest/gtest.h> <opencv2/core.hpp> <opencv2/imgproc.hpp>
            <algorithm> <cmath> <cstdint> <cstring> <functional> <memory> <string> <vector>)
endfunction()

# Every benchmark includes Google Benchmark and most include OpenCV. Their header keeps the build
# type's optimisation, as the benchmarks do: the peers they compile from tests/support are
# measured against the library. A benchmark compiled with OpenMP cannot use it (GCC takes a
# precompiled header only where the predefined macros match) and parses its headers itself.
function(_vultex_bench_precompiled_headers target)
  _vultex_shared_precompiled_header(${target} vultex_bench_pch
    LIBRARIES benchmark::benchmark benchmark::benchmark_main opencv_core opencv_imgproc
    HEADERS <benchmark/benchmark.h> <opencv2/core.hpp> <opencv2/imgproc.hpp>
            <algorithm> <cmath> <cstdint> <cstring> <functional> <memory> <string> <vector>)
endfunction()

# Clang has no `#pragma GCC target`: its vector kernel files get the instruction sets on the
# command line (they still run only where the processor has them, chosen at run time), and it
# is told not to warn of the GCC pragmas and GCC-only warning names those files carry.
function(_vultex_clang_vector_kernels)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(file ${ARGN})
      if(file MATCHES "_avx2\\.cpp$")
        set_property(SOURCE ${file} APPEND PROPERTY COMPILE_OPTIONS -mavx2 -mfma)
      elseif(file MATCHES "_avx512\\.cpp$")
        set_property(SOURCE ${file} APPEND PROPERTY COMPILE_OPTIONS -mavx512f -mavx512bw -mavx512dq -mavx512vl -mavx2 -mfma)
      endif()
      if(file MATCHES "_avx(2|512)\\.cpp$")
        set_property(SOURCE ${file} APPEND PROPERTY COMPILE_OPTIONS -Wno-unknown-pragmas -Wno-unknown-warning-option)
      endif()
    endforeach()
  endif()
endfunction()

# Unity builds: a target's sources are compiled in batches, each one translation unit, so the
# headers they share are parsed once per batch. Files of one target therefore share one scope:
# names at file scope (anonymous namespaces included) must differ between them, and a new
# collision fails the build at once. A file is compiled on its own when it could change its
# neighbours: the vector kernels (named *_avx2.cpp, *_avx512.cpp: instruction sets and per-file
# options), files with `#pragma GCC` target, optimize or push_options, or a diagnostic setting
# outside a diagnostic push, files with per-file compile options, and files that `#define` a
# macro they do not `#undef`.
#
# Batches of 24 sources (VULTEX_UNITY_SOURCES_PER_BATCH) make most targets one batch: the areas'
# libraries compile in about 15% less processor time than in batches of 8, the test programs of
# two and three batches of 8 in about a fifth less (the templates they share, GoogleTest's among
# them, are instantiated and compiled once), and a two-core machine still has enough batches to
# keep both cores busy.
function(vultex_unity_build)
  if(VULTEX_UNITY_BUILD)
    foreach(target ${ARGN})
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${VULTEX_UNITY_SOURCES_PER_BATCH})
      set_property(GLOBAL APPEND PROPERTY VULTEX_UNITY_TARGETS ${target})
    endforeach()
  endif()
endfunction()

function(_vultex_compiled_alone out file)
  get_property(known GLOBAL PROPERTY VULTEX_ALONE_${file} SET)
  if(NOT known)
    set(alone OFF)
    if(file MATCHES "_avx(2|512)\\.cpp$")
      set(alone ON)
    else()
      file(STRINGS ${file} directives REGEX "^[ \t]*#[ \t]*(pragma[ \t]+GCC|define|undef)[ \t]")
      set(defined "")
      set(undefined "")
      set(diagnostics OFF)
      set(pushed OFF)
      foreach(line IN LISTS directives)
        if(line MATCHES "^[ \t]*#[ \t]*pragma[ \t]+GCC[ \t]+(target|optimize|push_options)")
          set(alone ON)
        elseif(line MATCHES "^[ \t]*#[ \t]*pragma[ \t]+GCC[ \t]+diagnostic[ \t]+push")
          set(pushed ON)
        elseif(line MATCHES "^[ \t]*#[ \t]*pragma[ \t]+GCC[ \t]+diagnostic[ \t]+(ignored|warning|error)")
          set(diagnostics ON)
        elseif(line MATCHES "^[ \t]*#[ \t]*define[ \t]+([A-Za-z0-9_]+)")
          list(APPEND defined ${CMAKE_MATCH_1})
        elseif(line MATCHES "^[ \t]*#[ \t]*undef[ \t]+([A-Za-z0-9_]+)")
          list(APPEND undefined ${CMAKE_MATCH_1})
        endif()
      endforeach()
      if(defined)
        list(REMOVE_ITEM defined ${undefined})
      endif()
      if(defined OR (diagnostics AND NOT pushed))
        set(alone ON)
      endif()
    endif()
    set_property(GLOBAL PROPERTY VULTEX_ALONE_${file} ${alone})
  endif()
  get_property(alone GLOBAL PROPERTY VULTEX_ALONE_${file})
  set(${out} ${alone} PARENT_SCOPE)
endfunction()

# Marks the files of every unity target that are compiled on their own (called once all
# targets have their sources).
function(vultex_finish_unity_builds)
  get_property(targets GLOBAL PROPERTY VULTEX_UNITY_TARGETS)
  set(count 0)
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(file ${sources})
      if(file MATCHES "\\$<" OR NOT file MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      get_filename_component(path ${file} ABSOLUTE BASE_DIR ${source_dir})
      get_source_file_property(options ${path} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      get_source_file_property(flags ${path} TARGET_DIRECTORY ${target} COMPILE_FLAGS)
      _vultex_compiled_alone(alone ${path})
      if(alone OR options OR flags)
        set_property(SOURCE ${path} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
        set_property(GLOBAL APPEND PROPERTY VULTEX_UNITY_ALONE ${path})
      endif()
    endforeach()
  endforeach()
  get_property(alone GLOBAL PROPERTY VULTEX_UNITY_ALONE)
  list(REMOVE_DUPLICATES alone)
  list(LENGTH alone count)
  message(STATUS "Unity build: ${count} sources compiled on their own")
endfunction()

# Areas are layered: an area includes only its own headers and those of the areas below it, the
# areas it builds on (its DEPS, and theirs). The C layer (`api`, and `components` over it) sits on
# top: no other area may link it. What every public object needs (the object base, the error
# frame, caller streams, the callback record) lives below the engine, in `api_base`. A header
# folder that is no area (the ONNX runtime, a library of its own whose C interface the engine
# includes) names the areas its sources stand on with vultex_header_folder, and its users list
# it among their DEPS. Its sources are checked against those areas; its users get its headers
# only, not what its sources stand on.
set(VULTEX_C_LAYER_AREAS api components)

function(vultex_header_folder name dir)
  cmake_parse_arguments(H "" "" "DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VULTEX_HEADER_FOLDERS ${name})
  set_property(GLOBAL PROPERTY VULTEX_AREA_${name}_DIRS ${dir})
  set_property(GLOBAL PROPERTY VULTEX_AREA_${name}_DEPS ${H_DEPS})
endfunction()

# The areas `name` builds on, itself included. A header folder's own DEPS count for its sources
# only: its users reach its headers, not the areas below them.
function(_vultex_area_closure out name)
  get_property(areas GLOBAL PROPERTY VULTEX_AREAS)
  get_property(folders GLOBAL PROPERTY VULTEX_HEADER_FOLDERS)
  set(closure ${name})
  set(pending ${name})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST folders AND NOT current STREQUAL name)
      continue()
    endif()
    get_property(deps GLOBAL PROPERTY VULTEX_AREA_${current}_DEPS)
    foreach(dep ${deps})
      if((dep IN_LIST areas OR dep IN_LIST folders) AND NOT dep IN_LIST closure)
        list(APPEND closure ${dep})
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# The area or header folder whose folders hold `path` (relative to the source tree), the one of
# the longest folder; empty when none does.
function(_vultex_owner out path)
  get_property(areas GLOBAL PROPERTY VULTEX_AREAS)
  get_property(folders GLOBAL PROPERTY VULTEX_HEADER_FOLDERS)
  set(owner "")
  set(longest 0)
  foreach(name ${areas} ${folders})
    get_property(dirs GLOBAL PROPERTY VULTEX_AREA_${name}_DIRS)
    foreach(dir ${dirs})
      string(FIND "${path}" "${dir}/" at)
      string(LENGTH "${dir}" length)
      if(at EQUAL 0 AND length GREATER longest)
        set(owner ${name})
        set(longest ${length})
      endif()
    endforeach()
  endforeach()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

# What one source file's includes do against the layers: a header of the tree included in a
# form other than "area/..." from src/ (in angle brackets, or by a path from the file's own
# folder), or a header of an area that is not in `below`. One message an offence.
function(_vultex_include_offences out file below)
  set(offences "")
  get_filename_component(here ${file} DIRECTORY)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+).*" "\\2" header "${line}")
    string(REGEX MATCH "[<\"]" form "${line}")
    if(form STREQUAL "\"" AND EXISTS "${here}/${header}")
      get_filename_component(resolved "${here}/${header}" ABSOLUTE)
    elseif(EXISTS "${CMAKE_SOURCE_DIR}/src/${header}")
      get_filename_component(resolved "${CMAKE_SOURCE_DIR}/src/${header}" ABSOLUTE)
    else()
      continue()
    endif()
    file(RELATIVE_PATH path "${CMAKE_SOURCE_DIR}/src" "${resolved}")
    if(path MATCHES "^\\.\\./")
      continue()  # not a header of the tree
    endif()
    if(NOT form STREQUAL "\"" OR NOT header STREQUAL path)
      set(written "<${header}>")
      if(form STREQUAL "\"")
        set(written "\"${header}\"")
      endif()
      list(APPEND offences "includes ${written}: write the tree's headers as \"${path}\"")
    endif()
    _vultex_owner(owner "src/${path}")
    if(owner AND NOT owner IN_LIST below)
      list(APPEND offences "includes \"${path}\" of area ${owner}, which is not below it")
    endif()
  endforeach()
  set(${out} "${offences}" PARENT_SCOPE)
endfunction()

function(_vultex_check_layers name deps dirs)
  if(NOT name IN_LIST VULTEX_C_LAYER_AREAS)
    foreach(layer ${VULTEX_C_LAYER_AREAS})
      if(layer IN_LIST deps)
        message(FATAL_ERROR "area ${name} links the C layer area ${layer}")
      endif()
    endforeach()
  endif()
  _vultex_area_closure(below ${name})
  _vultex_collect(sources src "*.[ch]*" ${dirs})
  foreach(file ${sources})
    _vultex_include_offences(offences ${file} "${below}")
    file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${file})
    foreach(offence ${offences})
      message(SEND_ERROR "${shown} (area ${name}) ${offence}")
    endforeach()
  endforeach()
endfunction()

function(vultex_finish_areas)
  get_property(areas GLOBAL PROPERTY VULTEX_AREAS)
  get_property(header_folders GLOBAL PROPERTY VULTEX_HEADER_FOLDERS)
  foreach(name ${header_folders})
    get_property(dirs GLOBAL PROPERTY VULTEX_AREA_${name}_DIRS)
    get_property(deps GLOBAL PROPERTY VULTEX_AREA_${name}_DEPS)
    _vultex_check_layers(${name} "${deps}" "${dirs}")
  endforeach()
  foreach(name ${areas})
    get_property(dirs GLOBAL PROPERTY VULTEX_AREA_${name}_DIRS)
    get_property(deps GLOBAL PROPERTY VULTEX_AREA_${name}_DEPS)
    _vultex_check_layers(${name} "${deps}" "${dirs}")
    list(REMOVE_ITEM deps ${header_folders})  # a header folder has nothing to link
    _vultex_collect(srcs src "*.cpp" ${dirs})
    if(srcs)
      # The objects serve both the area's static library (tests, other areas) and libvultex.so.
      add_library(${name}_objects OBJECT ${srcs})
      vultex_unity_build(${name}_objects)
      _vultex_optimise_vector_kernels(${srcs})
      _vultex_clang_vector_kernels(${srcs})
      target_include_directories(${name}_objects PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
      target_link_libraries(${name}_objects PUBLIC ${deps} Threads::Threads)
      target_compile_options(${name}_objects PRIVATE ${VULTEX_LIBRARY_COMPILE_OPTIONS})
      add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
      target_link_libraries(${name} PUBLIC ${name}_objects)
      set_property(GLOBAL APPEND PROPERTY VULTEX_LINKED_AREAS ${name})
    else()
      add_library(${name} INTERFACE)
      target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
      target_link_libraries(${name} INTERFACE ${deps} Threads::Threads)
    endif()
    foreach(dep ${deps})
      if(NOT dep IN_LIST areas)
        set_property(GLOBAL APPEND PROPERTY VULTEX_EXTERNAL_DEPS ${dep})
      endif()
    endforeach()

    if(VULTEX_BUILD_TESTS)
      _vultex_collect(tests tests "*.cpp" ${dirs})
      _vultex_keep_sanitizer_tests(tests)
      if(tests)
        add_executable(test_${name} ${tests})
        target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        target_compile_options(test_${name} PRIVATE ${VULTEX_TEST_COMPILE_OPTIONS})
        target_link_libraries(test_${name} PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
        _vultex_test_precompiled_headers(test_${name})
        target_compile_definitions(test_${name} PRIVATE VULTEX_SHARED_DIR="${VULTEX_SHARED_DIR}"
                                   VULTEX_BINARY_DIR="${CMAKE_BINARY_DIR}" VULTEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
        vultex_add_suite_tests(test_${name} ENVIRONMENT "VULTEX_SHARED_DIR=${VULTEX_SHARED_DIR}")
        set_property(GLOBAL APPEND PROPERTY VULTEX_TEST_TARGETS test_${name})
        vultex_unity_build(test_${name})
      endif()
    endif()

    if(VULTEX_BUILD_BENCHMARKS)
      _vultex_collect(benches benchmarks "*.cpp" ${dirs})
      if(benches)
        add_executable(bench_${name} ${benches})
        target_link_libraries(bench_${name} PRIVATE ${name} benchmark::benchmark benchmark::benchmark_main)
        # Peers written for the tests (tests/support) serve the benchmarks too.
        target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        target_compile_definitions(bench_${name} PRIVATE VULTEX_SHARED_DIR="${VULTEX_SHARED_DIR}"
                                   VULTEX_BINARY_DIR="${CMAKE_BINARY_DIR}" VULTEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
        _vultex_bench_precompiled_headers(bench_${name})
        vultex_unity_build(bench_${name})
        vultex_add_benchmarks_run_once(bench_${name})
      endif()
    endif()
  endforeach()
endfunction()

# A test that runs every benchmark of `target` once (tests/cmake/benchmarks_run_once.cmake): a
# benchmark that a fresh build breaks fails CI. VULTEX_BENCHMARK_ONCE gives each its smallest
# work (tests/support/benchmark_once.h). Some benchmarks read the installed tree. OpenMP's threads
# (the FAISS peer's) sleep while they wait rather than spin: beside the other tests on a busy
# machine, spinning threads took the cores the threads they waited for needed.
function(vultex_add_benchmarks_run_once target)
  if(NOT VULTEX_BUILD_TESTS)
    return()
  endif()
  set(work ${CMAKE_BINARY_DIR}/benchmarks_run_once)
  add_test(NAME BenchmarksRunOnce.${target}
           COMMAND ${CMAKE_COMMAND} -DBENCH=$<TARGET_FILE:${target}> -DWORK=${work}
                   -P ${CMAKE_SOURCE_DIR}/tests/cmake/benchmarks_run_once.cmake
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(BenchmarksRunOnce.${target} PROPERTIES FIXTURES_REQUIRED installed TIMEOUT 600
                       ENVIRONMENT "VULTEX_SHARED_DIR=${VULTEX_SHARED_DIR};VULTEX_BENCHMARK_ONCE=1;OMP_WAIT_POLICY=PASSIVE")
endfunction()

# `unit_tests`: every test executable, without the library, tools and benchmarks.
function(vultex_unit_tests_target)
  get_property(targets GLOBAL PROPERTY VULTEX_TEST_TARGETS)
  add_custom_target(unit_tests DEPENDS ${targets})
endfunction()

# Test support sources shared by several areas' tests (under tests/support/), compiled into
# the test executable of each named area that has one. SCHEMAS: generated headers they need.
function(vultex_test_support source)
  cmake_parse_arguments(S "" "" "AREAS;SCHEMAS" ${ARGN})
  foreach(area ${S_AREAS})
    if(TARGET test_${area})
      target_sources(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/${source})
      foreach(schema ${S_SCHEMAS})
        add_dependencies(test_${area} ${schema})
      endforeach()
    endif()
  endforeach()
endfunction()
