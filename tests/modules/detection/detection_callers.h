#pragma once
// A caller's Context for the detection blocks' tests: the image (copied) and an earlier
// "objects" that a run must replace.
#include <string>

#include <opencv2/core.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "support/block_models.h"

namespace detection_test {

inline qel::data::context::v2::Context callerWith(const cv::Mat& image) {
    using qel::data::context::v2::Context;
    Context caller;
    qel::data::cvMatToBsm(caller["image"], image, true);
    caller["objects"] = Context::createArray({Context(std::string("earlier"))});
    return caller;
}

// `config` completed with the model file of `network` (plain network bytes), enciphered under a
// test key given in the configuration, and the build tree's ONNX runtime.
inline qel::data::context::v2::Context blockConfig(const std::string& network,
                                                   qel::data::context::v2::Context config) {
    const std::string key = "detection-block-test-key";
    config["model_path"] = test_support::writeModelFile(test_support::enciphered(network, key));
    config["key_len"] = static_cast<long long>(key.size());
    config["key_data"] = key;
    config["ONNXRuntime"]["library_path"] = std::string(VULTEX_BINARY_DIR);
    return config;
}

}  // namespace detection_test
