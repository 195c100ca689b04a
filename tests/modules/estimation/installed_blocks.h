#pragma once
// The photo checks' blocks as the factory makes them from the build tree's installation, and the
// faces "uld" finds in a photo.
#include <string>

#include <opencv2/imgproc.hpp>

#include "block_factory/block_factory.h"
#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"

namespace estimation_photos {

using qel::data::context::v2::Context;
using murn::vultex::zqu::ProcessingBlock;

inline ProcessingBlock installedBlock(const char* unit, const char* modification, long long version,
                                      Context config = {}) {
    detector_test::useInstalledKeyTable();
    config["unit_type"] = std::string(unit);
    config["modification"] = std::string(modification);
    config["version"] = version;
    return ProcessingBlock(config, VULTEX_BINARY_DIR);
}

// A BGR photo as the Context's RGB "image", with the faces "uld" finds at precision level 3.
inline Context detectedFaces(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], rgb, true);
    installedBlock("FACE_DETECTOR", "uld", 1, Context::createObject({{"precision_level", Context(3ll)}})).process(ctx);
    return ctx;
}

}  // namespace estimation_photos
