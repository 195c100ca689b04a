// The installed object detector's square input, resampled from the image alone: the same
// detections as from the padded square made whole, and an image of 40000 x 1 pixels (whose
// square would take 4.8 GB) within a limited address space.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"
#include "block_factory/block_factory.h"
#include "support/address_limit.h"
#include "support/fetched_data.h"

namespace object_detection_letterbox_photos_test {

using qel::data::context::v2::Context;

murn::vultex::zqu::ProcessingBlock objectDetector() {
    detector_test::useInstalledKeyTable();
    Context config;
    config["unit_type"] = std::string("OBJECT_DETECTOR");
    config["modification"] = std::string("ssyv");
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

struct Found {
    std::string name;
    double score;
    cv::Rect2d box;  // pixels of the photo
};

// The detections on `rgb`, their boxes moved by `shift` pixels.
std::vector<Found> detections(murn::vultex::zqu::ProcessingBlock& block, const cv::Mat& rgb, cv::Point2d shift) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], rgb, true);
    block.process(ctx);
    std::vector<Found> found;
    if (!ctx.contains("objects")) return found;
    for (const Context& object : ctx.at("objects")) {
        const Context& b = object.at("bbox");
        const cv::Point2d a(b[0].get<double>() * rgb.cols, b[1].get<double>() * rgb.rows);
        const cv::Point2d z(b[2].get<double>() * rgb.cols, b[3].get<double>() * rgb.rows);
        found.push_back({object.at("class").get<std::string>(), object.at("score").get<double>(),
                         cv::Rect2d(a - shift, z - shift)});
    }
    return found;
}

// On the demo photos and the shared photos (none of them square), the detections equal those
// of the photo padded to its square by hand, which the block scales as it scaled every image
// before: the same objects, boxes (the square's kept within the photo) within one model pixel,
// scores within 0.02.
TEST(ObjectDetectionLetterboxPhotos, SameDetectionsAsThePaddedSquare) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    auto block = objectDetector();
    std::vector<std::string> files;
    for (const char* name : {"sample1.jpg", "sample2.jpg", "sample3.jpg", "sample4.jpg", "sample5.jpg", "sample6.jpg"})
        files.push_back(std::string(demo) + "/" + name);
    for (const char* name : {"group_photo.jpg", "portrait.jpg", "liveness_image_T1.jpg"})
        files.push_back(detector_test::sharedPath(std::string("data/photos/") + name));
    std::size_t compared = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const cv::Mat bgr = cv::imread(file, cv::IMREAD_COLOR);
        ASSERT_FALSE(bgr.empty());
        cv::Mat rgb, square;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        const int a = std::max(rgb.cols, rgb.rows), top = (a - rgb.rows) / 2, left = (a - rgb.cols) / 2;
        cv::copyMakeBorder(rgb, square, top, a - rgb.rows - top, left, a - rgb.cols - left, cv::BORDER_CONSTANT,
                           cv::Scalar(127, 0, 0));
        const std::vector<Found> resampled = detections(block, rgb, {0, 0});
        const std::vector<Found> padded = detections(block, square, cv::Point2d(left, top));
        ASSERT_EQ(resampled.size(), padded.size());
        const double model_pixel = double(a) / 320;
        for (Found expected : padded) {
            expected.box &= cv::Rect2d(0, 0, rgb.cols, rgb.rows);
            const auto same = std::find_if(resampled.begin(), resampled.end(), [&](const Found& f) {
                return f.name == expected.name && std::abs(f.box.x - expected.box.x) <= model_pixel + 1e-6 &&
                       std::abs(f.box.y - expected.box.y) <= model_pixel + 1e-6 &&
                       std::abs(f.box.br().x - expected.box.br().x) <= model_pixel + 1e-6 &&
                       std::abs(f.box.br().y - expected.box.br().y) <= model_pixel + 1e-6;
            });
            ASSERT_NE(same, resampled.end()) << expected.name << " " << expected.box;
            EXPECT_NEAR(same->score, expected.score, 0.02) << expected.name << " " << expected.box;
        }
        compared += padded.size();
    }
    std::printf("object detector: %zu detections the same as from the padded squares\n", compared);
    EXPECT_GE(compared, 20u);
}

// The child's run: the image through the block within 10 s.
TEST(ObjectDetectionLetterboxPhotos, DISABLED_LongThinImage) {
    auto block = objectDetector();
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], cv::Mat(1, 40000, CV_8UC3, cv::Scalar(90, 120, 150)), true);
    const auto start = std::chrono::steady_clock::now();
    block.process(ctx);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("object detector on 40000 x 1 pixels: %.3f s, %zu objects\n", seconds,
                ctx.contains("objects") ? ctx.at("objects").size() : std::size_t{0});
    EXPECT_LT(seconds, 10.0);
}

TEST(ObjectDetectionLetterboxPhotos, LongThinImageWithin3GiB) {
    EXPECT_EQ(vultex_test::runTestUnderAddressLimit("ObjectDetectionLetterboxPhotos.DISABLED_LongThinImage",
                                                    rlim_t{3} << 30, 120),
              0);
}

}  // namespace object_detection_letterbox_photos_test
