// The FDA tracker from createFDATracker (mesh fitter, ULD detector, the build tree's model set)
// on the synthesised video, with optical flow and with colour votes.
#include <gtest/gtest.h>

#include <map>

#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "capturer/fda_tracker_config.h"
#include "capturer/fda_tracker_factory.h"
#include "config/config_with_overrides.h"
#include "image/image_builders.h"
#include "support/synthetic_video.h"
#include "tracker/fda/fda_tracker.h"

using qel::fdatracker::FaceState;
using qel::fdatracker::FDATracker;
using vultex_test::SyntheticVideo;

namespace {

using capturer_test::kUldMeshTracker;

bool inside(const cv::RotatedRect& r) {
    const cv::Rect box = r.boundingRect();
    return box.x >= 0 && box.y >= 0 && box.br().x <= 640 && box.br().y <= 480;
}

// The sprite whose true face centre is nearest to the record's, within half a face.
int spriteOf(const SyntheticVideo& video, const FaceState& face) {
    int best = -1;
    double nearest = 1e9;
    for (int i = 0; i < SyntheticVideo::kSprites; ++i) {
        const cv::RotatedRect t = video.truth(i, face.frame_id);
        const double d = cv::norm(t.center - face.rect.center);
        if (d < nearest && d < 0.5 * t.size.height) nearest = d, best = i;
    }
    return best;
}

}  // namespace

namespace {

// Every face keeps its id and follows its true motion (IoU 0.7 against the true box carried
// from its first good record) while wholly inside the frame; the portrait's track ends within
// 8 frames of its leaving.
void expectTracksFollowTheVideo(const SyntheticVideo& video, const std::vector<cv::Mat>& frames,
                                const std::string& config_text) {
    capturer_test::CapturerTree tree;
    const int gone = video.portraitGone();
    cv::FileStorage storage(capturer_test::yaml(config_text), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const murn::vultex::ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    const cv::Ptr<FDATracker> tracker = qel::fdatracker::createFDATracker(config, tree.path().string() + "/", false);

    struct First {
        int id, frame;
        cv::RotatedRect rect;
    };
    std::map<int, First> first;  // per sprite, its first good record
    int judged = 0, unmatched = 0, lastPortraitFrame = -1;
    for (int k = 0; k < SyntheticVideo::kFrames; ++k) {
        qel::fdatracker::Frame frame{imaget::fromMat(frames[k], false, true), k * 33000LL, k};
        for (const FaceState& face : tracker->processFrame(frame)) {
            if (first.count(0) && face.id == first.at(0).id)
                lastPortraitFrame = std::max(lastPortraitFrame, face.frame_id);
            if (!face.good && !face.was_good) continue;
            const int sprite = spriteOf(video, face);
            if (sprite < 0) {
                if (inside(video.truth(0, face.frame_id)) && inside(video.truth(1, face.frame_id))) ++unmatched;
                continue;
            }
            if (!first.count(sprite)) {
                if (face.good) first[sprite] = {face.id, face.frame_id, face.rect};
                continue;
            }
            const First& f = first.at(sprite);
            // Judged while the true face box lies wholly inside the frame.
            if (face.frame_id <= f.frame || !inside(video.truth(sprite, face.frame_id))) continue;
            ++judged;
            EXPECT_EQ(face.id, f.id) << "sprite " << sprite << ", frame " << face.frame_id;
            EXPECT_GE(vultex_test::rotatedIou(face.rect, video.carry(sprite, f.rect, f.frame, face.frame_id)), 0.7)
                << "sprite " << sprite << ", frame " << face.frame_id;
        }
        if (first.count(0) && k >= gone + 8) {
            for (const FaceState& f : tracker->faces) EXPECT_NE(f.id, first.at(0).id) << "frame " << k;
        }
    }
    ASSERT_EQ(first.size(), 2u);
    EXPECT_LT(first.at(0).frame, 20);
    EXPECT_LT(first.at(1).frame, 20);
    EXPECT_GT(judged, 150);
    EXPECT_LE(lastPortraitFrame, gone + 8);
    EXPECT_EQ(unmatched, 0);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::vector<cv::Mat> framesOf(const SyntheticVideo& video) {
    std::vector<cv::Mat> frames;
    for (int k = 0; k < SyntheticVideo::kFrames; ++k) frames.push_back(video.frame(k));
    return frames;
}

}  // namespace

TEST(FdaTrackerVideo, FacesKeepTheirIdsAndFollowTheirTrueMotion) {
    const SyntheticVideo video(VULTEX_SHARED_DIR);
    ASSERT_TRUE(video.loaded());
    const std::vector<cv::Mat> frames = framesOf(video);
    for (int legacy : {0, 1}) {
        SCOPED_TRACE(legacy ? "colour votes" : "optical flow");
        expectTracksFollowTheVideo(video, frames, kUldMeshTracker + "use_legacy_tracker: " + std::to_string(legacy) + "\n");
    }
}

// The detection block "uld" as the detector ("pb_fd") with the mesh fitter, and the FDA fitter
// block ("pb_ff"), judged as FDA-layout fitters are, by their face visibility: the landed FDA
// fitter needs the same thresholds (0.7 to be good, 0.2 to go on) to meet these criteria.
TEST(FdaTrackerVideo, BlockDetectorAndBlockFitterFollowTheFaces) {
    const SyntheticVideo video(VULTEX_SHARED_DIR);
    ASSERT_TRUE(video.loaded());
    const std::vector<cv::Mat> frames = framesOf(video);
    {
        SCOPED_TRACE("pb_fd");
        expectTracksFollowTheVideo(
            video, frames,
            replaced(kUldMeshTracker, "detector_sub_type: uld\n", "detector_sub_type: pb_fd\nmodification: uld\n"));
    }
    {
        SCOPED_TRACE("pb_ff");
        const std::string fda_thresholds = "fda_good_threshold: 0.7\nfda_continue_tracking_threshold: 0.2\n";
        expectTracksFollowTheVideo(
            video, frames,
            replaced(replaced(kUldMeshTracker, "fda_good_threshold: 0.9\nfda_continue_tracking_threshold: 0.4\n",
                              fda_thresholds),
                     "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n", "fitter_type: pb_ff\n"));
    }
}
