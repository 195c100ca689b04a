# Floating point stays exact: no fast-math, no contraction; fused multiply-adds
# only where the code writes them. Baseline x86-64; AVX2/FMA paths are chosen at run time.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)

if(VULTEX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VULTEX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VULTEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VULTEX_SANITIZE must be empty, address or thread")
endif()

# Tests spend their time in the library's code, so their own sources are compiled for build
# speed (the library keeps the build type's flags).
if(VULTEX_SANITIZE STREQUAL "")
  set(VULTEX_TEST_OPTIMIZATION -O1)
else()
  set(VULTEX_TEST_OPTIMIZATION -O0)
endif()

# Fuzz builds: every object carries libFuzzer's coverage instrumentation; the targets link
# its runtime (tests/fuzz).
if(VULTEX_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VULTEX_BUILD_FUZZERS needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
