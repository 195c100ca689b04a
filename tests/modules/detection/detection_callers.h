#pragma once
// A caller's Context for the detection blocks' tests: the image (copied) and an earlier
// "objects" that a run must replace.
#include <string>

#include <opencv2/core.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"

namespace detection_test {

inline qel::data::context::v2::Context callerWith(const cv::Mat& image) {
    using qel::data::context::v2::Context;
    Context caller;
    qel::data::cvMatToBsm(caller["image"], image, true);
    caller["objects"] = Context::createArray({Context(std::string("earlier"))});
    return caller;
}

}  // namespace detection_test
