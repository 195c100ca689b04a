# The layer check (cmake/Areas.cmake) on a tree of two areas, `low` and `high` above it: an include
# of high's header from low is refused in every form, and so is a header of the tree written in
# angle brackets or by a path from the including file's folder; "area/..." of an area below passes.
# A header folder `runtime` whose sources stand on `low` is checked like an area, and `high`, which
# uses it, reaches its headers but not `low` through it.
# Run with -DAREAS=<cmake/Areas.cmake> -DWORK=<an empty folder> -P.
cmake_minimum_required(VERSION 3.25)
include(${AREAS})
set(CMAKE_SOURCE_DIR ${WORK})
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/low/low.h "")
file(WRITE ${WORK}/src/high/high.h "")
vultex_area(low src/low)
vultex_area(high src/high DEPS low)
file(WRITE ${WORK}/src/runtime/api.h "")
file(WRITE ${WORK}/src/top/top.h "")
vultex_header_folder(runtime src/runtime DEPS low)
vultex_area(top src/top DEPS runtime)

set(failures 0)
function(expect_offences area line count)
  file(WRITE ${WORK}/src/${area}/case.cpp "${line}\nint f();\n")
  _vultex_area_closure(below ${area})
  _vultex_include_offences(offences ${WORK}/src/${area}/case.cpp "${below}")
  list(LENGTH offences found)
  if(NOT found EQUAL count)
    message(SEND_ERROR "${area}: ${line}: ${found} offences, not ${count}: ${offences}")
  endif()
endfunction()

expect_offences(low "#include \"high/high.h\"" 1)
expect_offences(low "#include <high/high.h>" 2)
expect_offences(low "  #  include \"../high/high.h\"" 2)
expect_offences(low "#include \"low.h\"" 1)
expect_offences(low "#include <low/low.h>" 1)
expect_offences(low "#include \"low/low.h\"" 0)
expect_offences(low "#include <vector>" 0)
expect_offences(high "#include \"low/low.h\"" 0)
expect_offences(high "#include \"../low/low.h\"" 1)
expect_offences(runtime "#include \"low/low.h\"" 0)
expect_offences(runtime "#include \"high/high.h\"" 1)
expect_offences(top "#include \"runtime/api.h\"" 0)
expect_offences(top "#include \"low/low.h\"" 1)
