/*
 * Runs one shared detector from two threads on a drawn scene and requires the same faces from
 * both, then from a third, sequential run. The detector file is needed only while the share is
 * built; the image and parameters are read by both threads, and each thread writes to its own
 * result slot.
 */
#include <gtest/gtest.h>
#include "support/temp_path.h"

#include <cstdio>
#include <string>
#include <thread>

#include "detector/lbf/lbf_detector_loader.h"
#include "detector/lbf/lbf_scene.h"
#include "image/image_builders.h"

namespace qel::detector {
namespace {

bool sameFaces(const std::vector<DetectedFace>& a, const std::vector<DetectedFace>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].rect != b[i].rect || a[i].left_eye != b[i].left_eye || a[i].right_eye != b[i].right_eye ||
            a[i].score != b[i].score || a[i].up != b[i].up)
            return false;
    return true;
}

TEST(LbfDetectionThreaded, TwoThreadsOnOneDetectorGetTheSameFaces) {
    const std::string path = test_support::uniqueTempPath("lbf_detection_threads.bin");
    vultex_test::lbf::writeFile(path, lbf_scene::DetectorFile().bytes());
    const LbfDetectorShare share(path);
    // The file is gone before the first `get()`, so the detector must already have been read by
    // then.
    std::remove(path.c_str());

    cv::Mat scene = lbf_scene::blankScene();
    lbf_scene::drawFace(scene, {60, 80}, 90, 0);
    lbf_scene::drawFace(scene, {330, 150}, 150, 20);
    const auto image = imaget::fromMat(scene, false, false);
    DetectionParams params;
    params.scale_factor = 1.1f;
    params.with_angles = true;

    std::vector<DetectedFace> results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] { results[t] = share.get()->detect(image, params, cv::Mat()); });
    for (std::thread& thread : threads) thread.join();
    // Two empty results would also compare equal, hence the check on the count.
    EXPECT_EQ(results[0].size(), 2u);
    EXPECT_TRUE(sameFaces(results[0], results[1]));
    EXPECT_TRUE(sameFaces(results[0], share.get()->detect(image, params, cv::Mat())));
}

}  // namespace
}  // namespace qel::detector
