// Host of the test and benchmark executables' precompiled headers (cmake/Areas.cmake); it holds
// no tests or benchmarks.
