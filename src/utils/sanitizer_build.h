#pragma once
// Which sanitizer instruments this build: QEL_ADDRESS_SANITIZER and QEL_THREAD_SANITIZER are
// defined as 1 when AddressSanitizer or ThreadSanitizer does. GCC predefines a macro for each;
// clang answers through __has_feature instead.
#if defined(__SANITIZE_ADDRESS__)
#define QEL_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QEL_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(QEL_ADDRESS_SANITIZER)
#define QEL_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer) && !defined(QEL_THREAD_SANITIZER)
#define QEL_THREAD_SANITIZER 1
#endif
#endif
