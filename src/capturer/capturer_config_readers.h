#pragma once
// Readers of a capturer configuration shared by the detector and fitter builders: the value
// checks with their common wording, required text keys, the cascade parameters and the
// parameter packs of the network detectors. Texts come from the file only; numbers see the
// caller's overrides.
#include <cstdint>
#include <string>

#include "config/runtime_settings.h"

namespace cv {
class FileStorage;
}

namespace murn::vultex {
class ConfigWithOverrides;
}

namespace murn::vultex::util {

// Fails with "Assertion '<expression>' failed (error creating Capturer: wrong value for
// `<key>`. It must be<requirement> ), error code: <code>." unless `ok`.
void requireValue(bool ok, const char* expression, const std::string& key, const std::string& requirement,
                  std::uint32_t code);

// The key's text; empty text fails with code 0x1d22dfd6 ("<key> not specified").
std::string readRequiredKey(const ConfigWithOverrides& config, const std::string& key);

struct CascadeParams {
    std::int32_t min_size = 0;
    std::int32_t min_neighbors = 0;
    std::int32_t max_size = 0;
};
CascadeParams readCascadeParams(const ConfigWithOverrides& config);

// The keys every network detector reads.
struct DetectorParams {
    float min_size = 0;
    float max_size = 0;
    float score_threshold = 0;
};
// Fills `settings` from the same configuration.
DetectorParams readDetectorParams(const ConfigWithOverrides& config, qel::cnn::RuntimeSettings& settings);

struct RefaParams {
    DetectorParams base;
    float coarse_score_threshold = 0;
    std::string filepath;  // relative to the installation root
    std::string key_id;
    float nms_iou_threshold = 0;
    double memory_limit = 0;
};
RefaParams readRefaParams(const ConfigWithOverrides& config, qel::cnn::RuntimeSettings& settings);

struct RfdParams {
    DetectorParams base;
    std::string filepath;  // relative to the installation root
};
RfdParams readRfdParams(const ConfigWithOverrides& config, qel::cnn::RuntimeSettings& settings);

struct UldParams {
    DetectorParams base;
    std::string filepath1, filepath2, filepath3;  // root included
    std::string key_id1, key_id2, key_id3;
    float coarse_score_threshold = 0;
    float nms_iou_threshold = 0;
    float mask_score_threshold = 0;
    bool use_old_type_nms = false;
};
UldParams readUldParams(const ConfigWithOverrides& config, const std::string& root, qel::cnn::RuntimeSettings& settings);

struct BlfParams {
    DetectorParams base;
    std::string filepath;  // relative to the installation root
    std::string key_id;
    double coarse_score_threshold = 0;
    double nms_iou_threshold = 0;
};
// With `blf_auto` set, every value comes from the file that `blf_front_config` or
// `blf_back_config` names (by `min_face_size` against half of `resolution_width`), with the
// caller's overrides applied over it.
BlfParams readBlfParams(const ConfigWithOverrides& config, const std::string& root, qel::cnn::RuntimeSettings& settings);

}  // namespace murn::vultex::util
