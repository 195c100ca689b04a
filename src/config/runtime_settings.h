#pragma once
// Runtime options of the networks of one component: thread counts, CUDA device, ONNX Runtime
// library choice and execution mode. A plain value copied into every network a component loads.
// Each default construction takes a distinct instance number (atomically, from any thread);
// copies keep it. Equality decides whether two components may share loaded networks.
#include <cstdint>
#include <string>

namespace qel::cnn {

struct RuntimeSettings {
    RuntimeSettings();

    std::string extra_option;
    bool full_memory = true;
    std::int32_t num_threads = 1;
    bool aux_switch_1 = false;
    bool use_cuda = false;
    bool aux_switch_2 = false;
    bool use_legacy = false;
    std::int32_t gpu_index = 0;
    std::int32_t arena_extend_strategy = 0;
    std::int32_t cudnn_conv_algo_search = 0;
    std::int32_t do_copy_in_default_stream = 1;
    std::uint64_t gpu_mem_limit = 2147483648ull;
    bool tflite_option = true;
    bool aux_switch_3 = false;
    std::string aux_text = "gl";
    std::string path_to_lib_dir;
    std::int32_t execution_mode = 0;  // 0 sequential, 1 parallel with inter_op_num_threads
    std::int32_t inter_op_num_threads = 1;
    std::int32_t instance_number;
    bool no_advanced_multithreading = false;
};

// Equal when the instance numbers match or either record has advanced multithreading off, and
// every option that shapes a loaded network matches (use_legacy and the CUDA provider options
// take no part).
bool operator==(const RuntimeSettings& a, const RuntimeSettings& b);
bool operator!=(const RuntimeSettings& a, const RuntimeSettings& b);

}  // namespace qel::cnn
