// The FDA tracker from createFDATracker (mesh fitter, ULD detector) on a real video: Debian
// opencv-doc's Megamind.avi (270 frames of 720 x 528, cuts at 98, 154 and 200; frame 0 black).
#include <gtest/gtest.h>

#include <map>

#include <opencv2/videoio.hpp>

#include "capturer/capturer_tree.h"
#include "capturer/fda_tracker_config.h"
#include "capturer/fda_tracker_factory.h"
#include "config/config_with_overrides.h"
#include "image/image_builders.h"
#include "support/opencv_examples.h"
#include "tracker/fda/fda_tracker.h"

using qel::fdatracker::FaceState;

namespace {

// The main face, hand-marked on these frames.
const std::map<int, cv::Rect> kMainFace{{20, {275, 195, 135, 155}},
                                        {60, {215, 190, 145, 160}},
                                        {120, {375, 125, 180, 230}},
                                        {180, {235, 130, 180, 210}},
                                        {240, {250, 40, 265, 360}}};

}  // namespace

TEST(FdaTrackerMegamindVideo, TheMainFaceIsReportedOnEveryMarkedFrame) {
    VULTEX_OPENCV_EXAMPLE_OR_SKIP(path, "Megamind.avi");
    cv::VideoCapture video(path);
    ASSERT_TRUE(video.isOpened());
    capturer_test::CapturerTree tree;
    cv::FileStorage storage(capturer_test::yaml(capturer_test::kUldMeshTracker),
                            cv::FileStorage::READ | cv::FileStorage::MEMORY);
    // The mesh fitter scores these drawn faces lower than photographs: 0.3 counts as good here.
    const char* keys[] = {"max_detection_period", "fda_good_threshold", "fda_continue_tracking_threshold"};
    const double values[] = {10, 0.3, 0.2};
    const murn::vultex::ConfigWithOverrides config(&storage, 3, keys, values);
    const cv::Ptr<qel::fdatracker::FDATracker> tracker =
        qel::fdatracker::createFDATracker(config, tree.path().string() + "/", false);

    std::map<int, std::vector<FaceState>> reported;  // by frame
    cv::Mat bgr;
    for (int k = 0; video.read(bgr); ++k) {
        qel::fdatracker::Frame frame{imaget::fromMat(bgr.clone(), false, true), k * 41708LL, k};
        for (const FaceState& face : tracker->processFrame(frame))
            if (face.good || face.was_good) reported[face.frame_id].push_back(face);
    }
    std::map<int, int> mainId;
    for (const auto& [k, box] : kMainFace) {
        for (const FaceState& face : reported[k])
            if (box.contains(cv::Point(face.rect.center))) mainId[k] = face.id;
        EXPECT_TRUE(mainId.count(k)) << "frame " << k;
    }
    EXPECT_EQ(mainId[20], mainId[60]);
}
