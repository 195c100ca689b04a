// Two RF adapters sharing one detector, run from two threads at once, give the results they
// give one after the other.
#include "detector/mask_rcnn/rf_detector.h"
#include "stage_models.h"

#include <gtest/gtest.h>

#include <thread>

using namespace mask_rcnn_test;

namespace {

TEST(RFDetectorThreaded, SharedDetectorGivesTheSequentialResults) {
    TestKeys keys;
    const std::string path = writeModel(keys, squareFinderModel());
    qel::cnn::RuntimeSettings settings;
    settings.no_advanced_multithreading = true;
    // Both adapters get the same path, key name and settings. They are declared after keys, so
    // they are destroyed before the key table and its folder go.
    qel::RFDetector first(path, kKeyName, settings, 0, 1000, 0.5f);
    qel::RFDetector second(path, kKeyName, settings, 0, 1000, 0.5f);

    std::vector<std::shared_ptr<imaget::ImageT>> pictures;
    // The last square, i = 5, starts at (195, 95) and ends at (275, 175), still inside the 320 x
    // 200 picture.
    for (int i = 0; i < 6; ++i) pictures.push_back(squarePicture({320, 200}, {20 + 35 * i, 10 + 17 * i, 80, 80}));
    auto runAll = [&](qel::RFDetector& detector, bool reversed) {
        std::vector<std::vector<cv::Rect>> results(pictures.size());
        for (std::size_t k = 0; k < pictures.size(); ++k) {
            // In reverse, k = 0 takes picture 5. Storing under i keeps both orders comparable with
            // expected.
            const std::size_t i = reversed ? pictures.size() - 1 - k : k;
            static_cast<qel::QelFaceDetector&>(detector).detect(pictures[i], results[i], false);
        }
        return results;
    };
    const auto expected = runAll(first, false);
    // Exactly one box per picture is required, because otherwise empty results would compare equal
    // below.
    for (const auto& rects : expected) ASSERT_EQ(rects.size(), 1u);

    std::vector<std::vector<cv::Rect>> a, b;
    std::thread one([&] { a = runAll(first, false); });
    std::thread two([&] { b = runAll(second, true); });
    // Each thread writes only its own vector, and both are joined before either is read.
    one.join();
    two.join();
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
}

}  // namespace
