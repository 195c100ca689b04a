// Host of the test executables' precompiled header (cmake/Areas.cmake); its tests are none.
