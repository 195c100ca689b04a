// The installed human pose block on body boxes far larger than the photo: its input is made from
// the photo's pixels alone, so the boxes take neither the memory nor the time of their size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"
#include "block_factory/block_factory.h"
#include "support/address_limit.h"

namespace pose_box_memory_photos_test {

using qel::data::context::v2::Context;

const char* const kPoseFile = VULTEX_BINARY_DIR "/share/processing_block/human_pose_estimator/heavy/1.enc";

// The child's run: each box through the block within 10 s.
TEST(PoseBoxMemoryPhotos, DISABLED_BoxesFarBeyondThePhoto) {
    Context config;
    config["unit_type"] = std::string("HUMAN_POSE_ESTIMATOR");
    config["modification"] = std::string("heavy");
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    // Forty photo widths and heights around the portrait; a group photo body given in pixels
    // where fractions belong.
    const struct {
        const char* photo;
        double box[4];
    } cases[] = {{"portrait.jpg", {-20, -20, 20, 20}}, {"group_photo.jpg", {152, 98, 230, 248}}};
    for (const auto& c : cases) {
        const cv::Mat bgr = detector_test::photo(c.photo);
        ASSERT_FALSE(bgr.empty()) << c.photo;
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        Context ctx;
        qel::data::cvMatToBsm(ctx["image"], rgb, true);
        Context body;
        body["id"] = 0ll;
        body["class"] = std::string("body");
        for (const double v : c.box) body["bbox"].push_back(v);
        ctx["objects"].push_back(std::move(body));
        const auto start = std::chrono::steady_clock::now();
        block.process(ctx);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("pose block, box [%g, %g, %g, %g] on %s: %.3f s\n", c.box[0], c.box[1], c.box[2], c.box[3],
                    c.photo, seconds);
        EXPECT_LT(seconds, 10.0) << c.photo;
        EXPECT_EQ(ctx.at("objects")[0].at("keypoints").size(), 17u) << c.photo;
    }
}

TEST(PoseBoxMemoryPhotos, BoxesFarBeyondThePhotoWithin3GiB) {
    if (!std::filesystem::exists(kPoseFile)) GTEST_SKIP() << "no pose block file: @mediapipe/pose was not fetched";
    EXPECT_EQ(vultex_test::runTestUnderAddressLimit("PoseBoxMemoryPhotos.DISABLED_BoxesFarBeyondThePhoto",
                                                    rlim_t{3} << 30, 120),
              0);
}

}  // namespace pose_box_memory_photos_test
