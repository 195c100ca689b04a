/*
 * Answers processor questions from function-local statics: the first call of each function runs
 * its query, concurrent first callers wait for it, and later calls read the stored value.
 */
#include "cnn/cpu_features.h"

#include <unistd.h>

namespace qel::cnn {

bool hasAvx2Fma() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}

bool hasAvx512() {
    static const bool supported = hasAvx2Fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return supported;
}

std::size_t secondLevelCacheBytes() {
    static const std::size_t bytes = [] {
        const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
        // sysconf returns 0 or -1 for an unknown size, which must not reach the unsigned cast.
        return l2 > 0 ? static_cast<std::size_t>(l2) : std::size_t{512} << 10;
    }();
    return bytes;
}

}  // namespace qel::cnn
