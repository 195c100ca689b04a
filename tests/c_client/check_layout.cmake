# The installation tree: the library, the configuration folder, shared data and headers.
foreach(path lib/libvultex.so conf/vultex share/vultex include/vultex/vultex.h)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "installation tree lacks ${path}")
  endif()
endforeach()
