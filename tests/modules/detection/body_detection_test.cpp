#include "modules/detection/body_detection_module.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "data/context/v2/ndarray.h"
#include "modules/detection/detection_callers.h"
#include "support/block_models.h"

namespace body_detection_test {

using qel::data::context::v2::Context;
using detection_test::callerWith;
using Rows = std::vector<std::vector<float>>;

// A body block over a 64 x 64 network whose [1, N, 6] output is `rows`, whatever the image.
std::unique_ptr<qel::modules::BodyDetectionModule> blockOver(const Rows& rows, Context config = Context()) {
    std::vector<float> values;
    for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    const std::string network =
        test_support::onnxConstantNetwork({1, 3, 64, 64}, {1, static_cast<std::int64_t>(rows.size()), 6}, values);
    return std::make_unique<qel::modules::BodyDetectionModule>(detection_test::blockConfig(network, std::move(config)),
                                                               nullptr);
}

// A 200 x 100 image on the 64 x 64 model: scale 3.125, y offset 50. A box of corners (x1, y1,
// x2, y2) maps to ((x1 * 3.125) / 200, (y1 * 3.125 - 50) / 100, ...), clamped to [0, 1].
TEST(BodyDetectionModule, BodiesMappedBackAndClamped) {
    const Rows rows = {{32, 32, 16, 16, 0.9f, 0.1f}, {4, 4, 8, 8, 0.8f, 0.2f}, {50, 50, 4, 4, 0.3f, 0.3f}};
    const std::vector<std::vector<double>> expected = {{0.375, 0.25, 0.625, 0.75}, {0, 0, 0.125, 0}};
    for (const bool need_bgr : {false, true}) {
        Context config;
        config["need_bgr"] = need_bgr;
        auto block = blockOver(rows, config);
        Context caller = callerWith(cv::Mat(100, 200, CV_8UC3, cv::Scalar(51, 102, 153)));
        block->process(caller);
        ASSERT_EQ(caller.at("objects").size(), expected.size());
        long long id = 0;
        for (const Context& object : caller.at("objects")) {
            EXPECT_EQ(object.at("class").get<std::string>(), "body");
            EXPECT_EQ(object.at("id").get<long long>(), id);
            for (std::size_t k = 0; k < 4; ++k)
                EXPECT_NEAR(object.at("bbox")[k].get<double>(), expected[std::size_t(id)][k], 1e-6) << id << " " << k;
            ++id;
        }
        // "need_bgr" is not read: the model input keeps the image's channel order.
        Context item = callerWith(cv::Mat(64, 64, CV_8UC3, cv::Scalar(51, 102, 153))), request;
        block->preprocessSingle(item, request);
        const cv::Mat& blob = request.at("img_blob").get<const cv::Mat&>();
        for (int p = 0; p < 3; ++p) {
            const int at[4] = {0, p, 32, 32};
            EXPECT_NEAR(blob.at<float>(at), 0.2f * float(p + 1), 1e-6) << need_bgr;
        }
    }
    Context raw;
    raw["raw_output"] = true;
    Context caller = callerWith(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0)));
    blockOver(rows, raw)->process(caller);
    EXPECT_EQ(caller.at("body_boxes").get<const Rows&>(), rows);
    EXPECT_EQ(caller.at("objects").size(), 1u);  // left as it was
}

}  // namespace body_detection_test
