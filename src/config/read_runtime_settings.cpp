/*
 * Fills a RuntimeSettings key by key. The two thread counts keep the record's defaults when their
 * keys are missing; the other numeric keys read a missing one as 0.
 */
#include "config/read_runtime_settings.h"

#include "config/config_with_overrides.h"
#include "utils/rassert/error.h"

namespace murn::vultex::util {

qel::cnn::RuntimeSettings readRuntimeSettings(const ConfigWithOverrides& config) {
    qel::cnn::RuntimeSettings settings;

    if (!config.isEmpty("num_threads")) {
        const std::int32_t num_threads = config.getInt("num_threads");
        // The value is already truncated: 0.5 reads as 0 and fails.
        QEL_ASSERT_EXPLAINED(num_threads > 0, 0x4e38771c, "num_threads must be a greater than 0", "");
        settings.num_threads = num_threads;
    }
    // A missing key therefore turns advanced multithreading off, although a default-built record
    // has it on.
    settings.no_advanced_multithreading = config.getInt("use_advanced_multithreading") == 0;
    settings.use_legacy = config.getInt("use_legacy") != 0;
    settings.use_cuda = config.getInt("use_cuda") != 0;
    if (settings.use_cuda) settings.gpu_index = config.getInt("gpu_index");
    settings.path_to_lib_dir = config.getString("path_to_lib_dir");
    settings.execution_mode = config.getInt("execution_mode") != 0 ? 1 : 0;
    if (!config.isEmpty("inter_op_num_threads")) settings.inter_op_num_threads = config.getInt("inter_op_num_threads");
    return settings;
}

qel::cnn::RuntimeSettings readRuntimeSettings(cv::FileStorage& storage) {
    // The settings hold copies, so nothing refers to the temporary view after the call.
    return readRuntimeSettings(ConfigWithOverrides(&storage, 0, nullptr, nullptr));
}

}  // namespace murn::vultex::util
