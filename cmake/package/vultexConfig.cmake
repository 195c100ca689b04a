# The installed libvultex.so for CMake: find_package(vultex) gives the target vultex::vultex (the
# library and include/vultex/vultex.h) and vultex_ROOT, the installation root that holds
# conf/vultex and share/.
get_filename_component(vultex_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET vultex::vultex)
  add_library(vultex::vultex SHARED IMPORTED)
  set_target_properties(vultex::vultex PROPERTIES
    IMPORTED_LOCATION "${vultex_ROOT}/lib/libvultex.so"
    INTERFACE_INCLUDE_DIRECTORIES "${vultex_ROOT}/include")
endif()
