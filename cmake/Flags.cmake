# Floating point stays exact: no fast-math, no contraction; fused multiply-adds
# only where the code writes them. Baseline x86-64; AVX2/FMA paths are chosen at run time.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
# GCC hands its assembly to the assembler through a pipe instead of a temporary file: writing and
# reading that file back took 7-15% of a compile's processor time (clang assembles in-process).
add_compile_options(-pipe)
# Programs and the library link with LLVM's linker (scripts/setup.sh installs it) where the
# machine has it: a test executable links in a fifth of the processor time the default linker takes.
find_program(VULTEX_LLD ld.lld)
if(VULTEX_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Clang, like GCC, frees through the sized deallocation functions (as C++14 has it), so that a
# program replacing them replaces them for every library it loads.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>)
endif()

# Nothing of the library's own (the areas' objects and the ONNX runtime library) with static
# storage duration is destroyed at exit: the exit runs those destructors while threads of the
# library may still run, which then read freed objects. Such an object is built once and never
# destroyed (utils/never_destroyed.h); clang, whose AddressSanitizer build CI runs, refuses a new
# one. Tests, tools, benchmarks and third-party code are left alone.
set(VULTEX_LIBRARY_COMPILE_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VULTEX_LIBRARY_COMPILE_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:-Werror=exit-time-destructors>)
endif()

if(VULTEX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VULTEX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VULTEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VULTEX_SANITIZE must be empty, address or thread")
endif()
# Clang links its sanitizer runtimes statically into executables only: every binary takes the
# shared runtime instead (found through the run path), so shared libraries link with every symbol
# defined and C programs that load them get the C++ parts. libFuzzer builds make no shared
# library and keep the static runtime, which libFuzzer's start needs.
if(NOT VULTEX_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT VULTEX_LIBFUZZER)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir OUTPUT_VARIABLE sanitizer_runtime_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_link_options(-shared-libsan "LINKER:-rpath,${sanitizer_runtime_dir}")
endif()

# Tests spend their time in the library's code, so their own sources are compiled for build
# speed, without optimisation (the library keeps the build type's flags): a unity batch of tests
# compiles in about half the time it takes at -O1, and the test programs run a few seconds longer
# where the tests' own reference loops do the work. Under the sanitizers a report in test code
# names its function; line tables are kept for the library. Under AddressSanitizer the tests' own
# sources are checked for bad memory but not for undefined behaviour, which the library's are:
# its checks took a third of a test batch's compile time.
set(VULTEX_TEST_COMPILE_OPTIONS -O0)
if(NOT VULTEX_SANITIZE STREQUAL "")
  list(APPEND VULTEX_TEST_COMPILE_OPTIONS -g0)
endif()
if(VULTEX_SANITIZE STREQUAL "address")
  list(APPEND VULTEX_TEST_COMPILE_OPTIONS -fno-sanitize=undefined)
endif()

# libFuzzer builds: every object carries libFuzzer's coverage instrumentation; the fuzz targets
# link its runtime (tests/fuzz).
if(VULTEX_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VULTEX_LIBFUZZER needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  set(VULTEX_BUILD_FUZZERS ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
