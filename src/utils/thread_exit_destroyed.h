#pragma once
// Declares thread_local objects that have a destructor, as
// VULTEX_THREAD_EXIT_DESTROYED(thread_local std::vector<float> buffer;). A thread's own are
// destroyed when that thread ends or calls exit, and no other thread reads them: not the
// destruction at exit that utils/never_destroyed.h keeps the library's statics from. Clang's
// -Wexit-time-destructors (cmake/Flags.cmake) warns of them too; it is quieted for the declarations
// given here only.
#if defined(__clang__)
#define VULTEX_THREAD_EXIT_DESTROYED(...)                                                                       \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wexit-time-destructors\"") __VA_ARGS__ \
        _Pragma("clang diagnostic pop")
#else
#define VULTEX_THREAD_EXIT_DESTROYED(...) __VA_ARGS__
#endif
