/*
 * Numbers each newly built settings record and decides when two records may share loaded networks.
 */
#include "config/runtime_settings.h"

#include <atomic>

namespace qel::cnn {
namespace {
std::atomic<std::int32_t> instance_counter{0};
}

// Relaxed order is enough: the atomic add alone keeps the numbers distinct, and no other data is
// published through the counter.
RuntimeSettings::RuntimeSettings() : instance_number(instance_counter.fetch_add(1, std::memory_order_relaxed)) {}

// Not transitive: with A and C multithreaded and B not, A == B and B == C can hold while A != C.
bool operator==(const RuntimeSettings& a, const RuntimeSettings& b) {
    const bool may_share =
        a.instance_number == b.instance_number || a.no_advanced_multithreading || b.no_advanced_multithreading;
    return may_share && a.extra_option == b.extra_option && a.full_memory == b.full_memory &&
           a.aux_switch_1 == b.aux_switch_1 && a.use_cuda == b.use_cuda && a.aux_switch_2 == b.aux_switch_2 &&
           a.gpu_index == b.gpu_index && a.num_threads == b.num_threads && a.tflite_option == b.tflite_option &&
           a.aux_text == b.aux_text && a.aux_switch_3 == b.aux_switch_3 && a.path_to_lib_dir == b.path_to_lib_dir &&
           a.execution_mode == b.execution_mode && a.inter_op_num_threads == b.inter_op_num_threads;
}

bool operator!=(const RuntimeSettings& a, const RuntimeSettings& b) { return !(a == b); }

}  // namespace qel::cnn
