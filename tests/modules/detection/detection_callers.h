#pragma once
// A caller's Context for the detection blocks' tests: the image (copied) and an earlier
// "objects" that a run must replace; the detectors' configurations over writer-made networks
// of set outputs, defined beside each detector's tests.
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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

// The faces that `block` (a block of the factory) finds on a colour (BGR) or gray image, in
// pixels; the block sees RGB.
template <class Block>
std::vector<cv::Rect> facesOn(Block& block, const cv::Mat& image) {
    using qel::data::context::v2::Context;
    cv::Mat rgb;
    cv::cvtColor(image, rgb, image.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
    Context caller = callerWith(rgb);
    block.process(caller);
    std::vector<cv::Rect> faces;
    for (const Context& face : caller.at("objects")) {
        const Context& b = face.at("bbox");
        const double x1 = b[0].get<double>() * rgb.cols, y1 = b[1].get<double>() * rgb.rows;
        const double x2 = b[2].get<double>() * rgb.cols, y2 = b[3].get<double>() * rgb.rows;
        faces.emplace_back(cv::Point(cvRound(x1), cvRound(y1)), cv::Point(cvRound(x2), cvRound(y2)));
    }
    return faces;
}

}  // namespace detection_test

namespace face_detection_test {
// An "ssyv" configuration whose model gives the rows [centre x, centre y, width, height, score,
// class] on a 64 x 48 input.
qel::data::context::v2::Context configOver(const std::vector<std::vector<float>>& rows,
                                           qel::data::context::v2::Context config = {});
}  // namespace face_detection_test

namespace blf_detection_test {
// A "blf_back" configuration whose model finds a face apart from the others for each logit
// above the threshold.
qel::data::context::v2::Context configWithLogits(const std::vector<float>& logits);
}  // namespace blf_detection_test

namespace uld_test {
// A "uld" configuration of one part that finds nothing.
qel::data::context::v2::Context configWithoutFaces();
}  // namespace uld_test
