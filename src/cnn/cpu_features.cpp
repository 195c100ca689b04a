#include "cnn/cpu_features.h"

namespace qel::cnn {

bool hasAvx2Fma() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}

}  // namespace qel::cnn
