// The FDA tracker from createFDATracker (ULD detector; the mesh fitter, and the FDA fitter on the
// set's FDA file) on a real video: Debian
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

// The main face reported on every marked frame, with one id across the first cut-free stretch,
// by a tracker of the configuration `tracker` with `values` for the three keys below.
void expectMainFaceFollowed(const std::string& tracker_keys, const double (&values)[3]) {
    VULTEX_OPENCV_EXAMPLE_OR_SKIP(path, "Megamind.avi");
    cv::VideoCapture video(path);
    ASSERT_TRUE(video.isOpened());
    capturer_test::CapturerTree tree;
    cv::FileStorage storage(capturer_test::yaml(tracker_keys), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const char* keys[] = {"max_detection_period", "fda_good_threshold", "fda_continue_tracking_threshold"};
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

}  // namespace

TEST(FdaTrackerMegamindVideo, TheMainFaceIsReportedOnEveryMarkedFrame) {
    // The mesh fitter scores these drawn faces lower than photographs: 0.3 counts as good here.
    expectMainFaceFollowed(capturer_test::kUldMeshTracker, {10, 0.3, 0.2});
}

TEST(FdaTrackerMegamindVideo, TheFdaFileFollowsTheMainFace) {
    std::string keys = capturer_test::kUldMeshTracker;
    const std::string mesh = "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n";
    keys.replace(keys.find(mesh), mesh.size(), "fitter_type: fda\nfda_file: share/vultex/models/fitter_fda.bin\n");
    // The FDA file's face score is 1 / (1 + exp(-0.2 (s - 25))) of the mesh network's raw score
    // s: 0.12 and 0.05 are s = 15 and s = 10.
    expectMainFaceFollowed(keys, {10, 0.12, 0.05});
}
