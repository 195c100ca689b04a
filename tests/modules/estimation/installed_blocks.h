#pragma once
// Blocks of the build tree's installation, as the block factory makes them for a caller, and the
// faces they find and fit on a photo.
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>

#include "block_factory/block_factory.h"
#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"

namespace estimation_test {

inline murn::vultex::zqu::ProcessingBlock installedBlock(const char* unit, const char* modification, long long version,
                                                         qel::data::context::v2::Context config = {}) {
    detector_test::useInstalledKeyTable();
    config["unit_type"] = std::string(unit);
    config["modification"] = std::string(modification);
    config["version"] = version;
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

// A BGR photo as the Context's RGB "image", with the faces "uld" finds at precision level 3.
inline qel::data::context::v2::Context detectedFaces(const cv::Mat& bgr) {
    using qel::data::context::v2::Context;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], rgb, true);
    installedBlock("FACE_DETECTOR", "uld", 1, Context::createObject({{"precision_level", Context(3ll)}})).process(ctx);
    return ctx;
}

// The same faces fitted by "mesh".
inline qel::data::context::v2::Context fittedFaces(const cv::Mat& bgr) {
    qel::data::context::v2::Context ctx = detectedFaces(bgr);
    installedBlock("FACE_FITTER", "mesh", 1).process(ctx);
    return ctx;
}

}  // namespace estimation_test
