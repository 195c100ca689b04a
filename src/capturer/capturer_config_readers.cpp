/*
 * Reads capturer and detector settings out of a configuration into parameter structs and refuses
 * values out of range, with a separate error code for each check. readDetectorParams does the
 * common part, sizes, score threshold and runtime settings, and the refa, rfd, uld and blf readers
 * call it first and then add their own keys. Checks run in a fixed order and the first failure
 * ends the reading, so that order decides which error a configuration with several mistakes gives.
 * readBlfParams may first switch to another configuration file.
 */
#include "capturer/capturer_config_readers.h"

#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

#include "config/read_runtime_settings.h"
#include "config/config_with_overrides.h"
#include "config/factory_config.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace murn::vultex::util {
namespace {

const qel::utils::NeverDestroyed<const std::string> kCreating("error creating Capturer: ");

// The caller evaluates the condition; `expression` is only its text for the error, so the two have
// to be kept in step by hand. Unlike requireValue, the message names the key but not the allowed
// range.
void requireParameter(bool ok, const char* expression, const std::string& key, std::uint32_t code) {
    if (!ok)
        qel::utils::rassert::failExplained(expression, *kCreating + "wrong parameter in config -  " + key, "", code);
}

}  // namespace

void requireValue(bool ok, const char* expression, const std::string& key, const std::string& requirement,
                  std::uint32_t code) {
    if (!ok)
        qel::utils::rassert::failExplained(
            expression, *kCreating + "wrong value for `" + key + "`. It must be" + requirement, "", code);
}

// For a key that can't be left empty. The reported expression is put together from the key, so
// "method" gives "!method.empty()".
std::string readRequiredKey(const ConfigWithOverrides& config, const std::string& key) {
    std::string value = config.getString(key);
    if (value.empty()) {
        const std::string expression = "!" + key + ".empty()";
        qel::utils::rassert::failExplained(expression.c_str(), *kCreating + key + " not specified", "", 0x1d22dfd6);
    }
    return value;
}

// By the time max_size is compared, min_size is known to be positive, so a max_size that passes is
// positive as well. Equal sizes are refused: 40 and 40 fail with 0x86ad08c7.
CascadeParams readCascadeParams(const ConfigWithOverrides& config) {
    CascadeParams params;
    params.min_size = config.getInt("min_size");
    params.max_size = config.getInt("max_size");
    params.min_neighbors = config.getInt("min_neighbors");
    requireValue(params.min_neighbors > 0, "min_neighbors > 0", "min_neighbors", "greater than 0", 0x102c0055);
    requireValue(params.min_size > 0, "min_size > 0", "min_size", "greater than 0", 0x602d46c1);
    requireValue(params.max_size > params.min_size, "max_size > min_size", "max_size", "greater than `min_size`",
                 0x86ad08c7);
    return params;
}

// `settings` is an output and is written only after the checks here have passed. In the readers
// built on this one it is already filled when their own checks run, so a failure there leaves it
// changed.
DetectorParams readDetectorParams(const ConfigWithOverrides& config, qel::cnn::RuntimeSettings& settings) {
    DetectorParams params;
    params.min_size = static_cast<float>(config.getDouble("min_size"));
    params.max_size = static_cast<float>(config.getDouble("max_size"));
    params.score_threshold = static_cast<float>(config.getDouble("score_threshold"));
    // A size that is not a number is refused always; both sizes are checked when both are
    // given (a size written as text reads as 1e300 and fails).
    const bool both_sizes = !config.isEmpty("min_size") && !config.isEmpty("max_size");
    // With min_size 0 and no max_size this passes; with min_size 0 and max_size 200 it fails.
    requireValue(std::isfinite(params.min_size) && (params.min_size > 0 || !both_sizes), "min_size > 0", "min_size",
                 "greater than 0", 0x9bc911e8);
    if (both_sizes) {
        // An infinite max_size would pass the comparison, so it needs the separate finiteness
        // test.
        requireValue(params.max_size > params.min_size && std::isfinite(params.max_size), "max_size > min_size",
                     "max_size", "greater than min_size", 0x33e7d0f1);
    }
    // Zero is allowed. A threshold that is not a number fails, because comparing it gives false.
    requireValue(params.score_threshold >= 0, "score_threshold >= 0", "score_threshold", "at least 0", 0x6af90580);
    settings = readRuntimeSettings(config);
    return params;
}

RefaParams readRefaParams(const ConfigWithOverrides& config, qel::cnn::RuntimeSettings& settings) {
    RefaParams params;
    params.base = readDetectorParams(config, settings);
    params.coarse_score_threshold = static_cast<float>(config.getDouble("coarse_score_threshold"));
    // Kept as written in the configuration; this reader gets no root to put in front of it.
    params.filepath = config.getString("refa_filepath");
    params.key_id = config.getString("refa_id");
    params.nms_iou_threshold = static_cast<float>(config.getDouble("nms_iou_threshold"));
    // Written as "> 0", the test also refuses a value that is not a number. Both thresholds must
    // be strictly positive, while the base score threshold may be 0.
    requireParameter(params.nms_iou_threshold > 0, "nms_iou_threshold > 0", "nms_iou_threshold", 0x2becbc26);
    requireParameter(params.coarse_score_threshold > 0, "coarse_score_threshold > 0", "coarse_score_threshold",
                     0x5861c757);
    params.memory_limit = config.getDouble("memory_limit");
    return params;
}

// Adds just the model file to the common values, so the only range checks are those of
// readDetectorParams.
RfdParams readRfdParams(const ConfigWithOverrides& config, qel::cnn::RuntimeSettings& settings) {
    RfdParams params;
    params.base = readDetectorParams(config, settings);
    params.filepath = config.getString("rfd_detector_file");
    return params;
}

UldParams readUldParams(const ConfigWithOverrides& config, const std::string& root, qel::cnn::RuntimeSettings& settings) {
    UldParams params;
    params.base = readDetectorParams(config, settings);
    // Plain concatenation with no separator added: root "/sdk/" and "a.bin" give "/sdk/a.bin",
    // while "/sdk" would give "/sdka.bin". Either the root must end with a slash or the setting
    // must begin with one.
    params.filepath1 = root + config.getString("uld_part1_filepath");
    params.filepath2 = root + config.getString("uld_part2_filepath");
    params.filepath3 = root + config.getString("uld_part3_filepath");
    params.key_id1 = config.getString("uld1_id");
    params.key_id2 = config.getString("uld2_id");
    params.key_id3 = config.getString("uld3_id");
    params.coarse_score_threshold = static_cast<float>(config.getDouble("coarse_score_threshold"));
    params.nms_iou_threshold = static_cast<float>(config.getDouble("nms_iou_threshold"));
    params.mask_score_threshold = static_cast<float>(config.getDouble("mask_score_threshold"));
    // Only the value 1 turns this on; 2 or -1 count as off.
    params.use_old_type_nms = config.getInt("use_old_type_nms") == 1;
    requireParameter(params.nms_iou_threshold > 0, "nms_iou_threshold > 0", "nms_iou_threshold", 0x6a5e143f);
    requireParameter(params.coarse_score_threshold > 0, "coarse_score_threshold > 0", "coarse_score_threshold",
                     0x6eefba80);
    requireParameter(params.mask_score_threshold > 0, "mask_score_threshold > 0", "mask_score_threshold", 0x96ef80ba);
    return params;
}

namespace {

// Reads the blf values from whichever configuration readBlfParams settled on. Its checks need
// score_threshold > coarse_score_threshold > 0, which is stricter than the common reader, where a
// score threshold of 0 passes.
BlfParams readBlfValues(const ConfigWithOverrides& config, qel::cnn::RuntimeSettings& settings) {
    BlfParams params;
    params.base = readDetectorParams(config, settings);
    params.filepath = config.getString("blf_detector_file");
    params.key_id = config.getString("blf_id");
    params.coarse_score_threshold = config.getDouble("coarse_score_threshold");
    params.nms_iou_threshold = config.getDouble("nms_iou_threshold");
    // The negated form matters: a value that is not a number makes the comparison false and is
    // refused, whereas "<= 0" would let it through.
    if (!(params.coarse_score_threshold > 0))
        qel::utils::rassert::failExplained(
            "results.get<double>(\"coarse_score_threshold\") > 0",
            *kCreating + "wrong value for `coarse_score_threshold`. It must begreater than 0", "", 0xcb6725d1);
    // Equal thresholds are refused: 0.5 with 0.5 fails, 0.6 with 0.4 passes.
    if (!(params.base.score_threshold > params.coarse_score_threshold))
        qel::utils::rassert::failExplained(
            "results.get<double>(\"score_threshold\") > results.get<double>(\"coarse_score_threshold\")",
            *kCreating + "wrong value for `score_threshold`. It must begreater than coarse_score_threshold", "",
            0xd04ba25f);
    if (!(params.nms_iou_threshold > 0))
        qel::utils::rassert::failExplained("results.get<double>(\"nms_iou_threshold\") > 0",
                                           *kCreating + "wrong value for `nms_iou_threshold`. It must begreater than 0",
                                           "", 0x6bffe83d);
    return params;
}

}  // namespace

// With blf_auto at 0 the values come from `config` itself. Otherwise `config` only supplies the
// choice of file and the overrides, and the values, runtime settings included, are read from the
// chosen file. That file's own blf_auto is not looked at, so the switch happens at most once.
BlfParams readBlfParams(const ConfigWithOverrides& config, const std::string& root, qel::cnn::RuntimeSettings& settings) {
    if (config.getInt("blf_auto") == 0) return readBlfValues(config, settings);
    const std::int32_t min_face_size = config.getInt("min_face_size");
    const std::int32_t resolution_width = config.getInt("resolution_width");
    // The front file is taken when the smallest face is wider than half the image. At width 640
    // half is 320: a min_face_size of 400 picks front, while 320 or 200 picks back.
    const std::string name = config.getString(static_cast<float>(resolution_width) * 0.5f < static_cast<float>(min_face_size)
                                                  ? "blf_front_config"
                                                  : "blf_back_config");
    // Has to live until the reading below is done, since `chosen` is given a bare pointer to its
    // storage.
    const OpenedConfig file = openConfigFile(root + name);
    if (!file.storage->isOpened())
        qel::utils::rassert::failExplained("file_storage.isOpened()", "Cannot open blf config '" + name + "'. " + file.reason,
                                           "", 0x6f7885e2);
    ConfigWithOverrides chosen(file.storage.get(), 0, nullptr, nullptr);
    const ConfigOverrides overrides = config.getOverrides("");
    // The overrides belong to `config`, and the chosen file knows nothing of them; without this
    // loop they would be lost once blf_auto is on. They are added in their original order.
    for (std::int32_t i = 0; i < overrides.count(); ++i) chosen.addOverride(overrides.keys[i], overrides.values[i]);
    return readBlfValues(chosen, settings);
}

}  // namespace murn::vultex::util
