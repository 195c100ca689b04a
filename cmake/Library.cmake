vultex_finish_areas()

# libvultex.so: every area linked whole; the version script exports only the C interface. Its
# statics are never destroyed (cmake/Flags.cmake), so once loaded it stays loaded: a dlclose that
# unloaded it would leave them behind, and its threads may still run.
get_property(linked_areas GLOBAL PROPERTY VULTEX_LINKED_AREAS)
get_property(external_deps GLOBAL PROPERTY VULTEX_EXTERNAL_DEPS)
list(REMOVE_DUPLICATES external_deps)
set(area_objects "")
foreach(area ${linked_areas})
  list(APPEND area_objects $<TARGET_OBJECTS:${area}_objects>)
endforeach()
add_library(vultex SHARED ${area_objects})
target_link_libraries(vultex PRIVATE ${external_deps} Threads::Threads)
target_link_options(vultex PRIVATE
  "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map" "LINKER:--no-undefined" "LINKER:-z,nodelete")
set_target_properties(vultex PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exports.map)
install(TARGETS vultex LIBRARY DESTINATION lib)

# What a caller's build finds the installed library by: pkg-config's vultex.pc and CMake's
# find_package(vultex), both relative to the installation root.
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/vultex.pc.in ${CMAKE_BINARY_DIR}/package/vultex.pc @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/vultexConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/vultex.pc DESTINATION lib/pkgconfig)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/package/vultexConfig.cmake
              ${CMAKE_BINARY_DIR}/package/vultexConfigVersion.cmake DESTINATION lib/cmake/vultex)
