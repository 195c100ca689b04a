// The legacy tracker on the synthesised video with three faces and an occluding card: through
// the FLD capturer's "qel_tracker" (ULD, mesh fitter, time mode on a test clock of 40 ms per
// frame) and through the front in offline mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <map>
#include <set>

#include "capturer/capturer_tree.h"
#include "capturer/fld_configs.h"
#include "capturer/legacy_video.h"
#include "detector/uld/uld_adapter.h"
#include "fitter/cnn_fitter.h"
#include "image/image_builders.h"
#include "tracker/legacy/head_tracker.h"
#include "tracker/legacy/landmarks_front.h"
#include "tracker/legacy/legacy_testing.h"

namespace {

using namespace capturer_test;

const std::string kRelativeModels = "share/vultex/models/";
const std::string kQelTracker =
    kFrontal + "detector_type: qel_tracker\nmin_size: 40\nmax_size: 1000\nmin_neighbors: 3\n"
               "detector_sub_type: uld\nuld_part1_filepath: share/vultex/models/uld_part1.bin\n"
               "uld_part2_filepath: share/vultex/models/uld_part2.bin\nuld_part3_filepath: share/vultex/models/uld_part3.bin\n"
               "uld1_id: uld-part1\nuld2_id: uld-part2\nuld3_id: uld-part3\nscore_threshold: 0.7\n"
               "coarse_score_threshold: 0.7\nmask_score_threshold: 0.7\nnms_iou_threshold: 0.3\nnum_threads: 1\n"
               "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n"
               "max_occlusion_time_wait: 0.4\nmax_detection_period: 12\n";

struct Face {
    std::int32_t id;
    cv::RotatedRect rect;
};
using Run = std::function<std::vector<Face>(const cv::Mat& frame)>;

// The face whose true centre is nearest, within one face height; -1 for none.
int faceOf(const LegacyVideo& video, const cv::RotatedRect& r, int k) {
    int best = -1;
    double nearest = 1e9;
    for (int i = 0; i < LegacyVideo::kFaces; ++i) {
        const cv::RotatedRect t = video.truth(i, k);
        const double d = cv::norm(t.center - r.center);
        if (d < nearest && d < t.size.height) nearest = d, best = i;
    }
    return best;
}

// Plays the video through `run` and checks ids, rectangles, the card and the leaving face.
void checkVideo(const LegacyVideo& video, int cardFrames, const Run& run) {
    struct Report {
        int frame;
        Face face;
    };
    std::map<int, std::vector<Report>> reports;  // per true face
    std::map<std::int32_t, int> firstFrameOfId;
    std::map<std::int32_t, std::vector<int>> framesOfId;
    const int gone = video.portraitGone();
    int strays = 0;
    for (int k = 0; k < vultex_test::SyntheticVideo::kFrames; ++k) {
        for (const Face& f : run(video.frame(k))) {
            framesOfId[f.id].push_back(k);
            const int i = faceOf(video, f.rect, k);
            if (i < 0) {
                ++strays;
                continue;
            }
            firstFrameOfId.emplace(f.id, k);
            // Once its centre has left, the detector still finds what is left of the portrait
            // at the edge, and its detections keep or remake a head there: not checked.
            if (i == 0 && k >= gone) continue;
            reports[i].push_back({k, f});
        }
    }
    EXPECT_EQ(strays, 0);
    for (int i = 0; i < LegacyVideo::kFaces; ++i) {
        SCOPED_TRACE("face " + std::to_string(i));
        const std::vector<Report>& seen = reports[i];
        ASSERT_FALSE(seen.empty());
        std::set<std::int32_t> ids;
        for (const Report& r : seen) ids.insert(r.face.id);
        // Each id's first rectangle carried by the true motion.
        std::map<std::int32_t, Report> first;
        int close = 0;
        for (const Report& r : seen) {
            const Report& f = first.emplace(r.face.id, r).first->second;
            if (vultex_test::rotatedIou(r.face.rect, video.carry(i, f.face.rect, f.frame, r.frame)) >= 0.6) ++close;
        }
        EXPECT_GE(close, 0.95 * static_cast<double>(seen.size()));
        if (i != LegacyVideo::kOrl) {
            EXPECT_EQ(ids.size(), 1u);
            continue;
        }
        std::set<std::int32_t> before, after;
        for (const Report& r : seen) {
            EXPECT_FALSE(video.covered(r.frame)) << r.frame;
            (r.frame < LegacyVideo::kCardStart ? before : after).insert(r.face.id);
        }
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(after.size(), 1u);
        if (cardFrames <= 8) {
            EXPECT_EQ(*after.begin(), *before.begin());
        } else {
            // A new id, larger than every id given before it.
            const std::int32_t renewed = *after.begin();
            for (const auto& [id, first] : firstFrameOfId)
                if (first < firstFrameOfId[renewed]) {
                    EXPECT_LT(id, renewed);
                }
        }
    }
    // The portrait's id is never given to another face.
    const std::int32_t portraitId = reports[0].front().face.id;
    for (int i = 1; i < LegacyVideo::kFaces; ++i)
        for (const Report& r : reports[i]) EXPECT_NE(r.face.id, portraitId);
    // The leaving portrait is occluded or gone within 3 frames of its centre leaving, and its id
    // never returns: its frames are one run that ends before then.
    const std::vector<int>& frames = framesOfId[portraitId];
    EXPECT_LT(frames.back(), gone + 3);
    for (std::size_t n = 1; n < frames.size(); ++n)
        EXPECT_EQ(frames[n], frames[n - 1] + 1) << "returns on " << frames[n];
}

class LegacyTrackerVideo : public testing::Test {
protected:
    // Each detection merged on the frame after its launch, as on a machine fast enough to
    // detect within a frame: the checks of ids and of the leaving face do not depend on the load.
    void SetUp() override {
        libkoratracker::legacy_testing::useClock({[this] { return frames.load() * 40; }, 1000.0});
        libkoratracker::legacy_testing::awaitEachDetection(true);
    }
    void TearDown() override {
        libkoratracker::legacy_testing::useClock({});
        libkoratracker::legacy_testing::awaitEachDetection(false);
    }

    std::atomic<std::int64_t> frames{0};
};

TEST_F(LegacyTrackerVideo, CapturerKeepsIdsThroughAShortCover) {
    const LegacyVideo video(VULTEX_SHARED_DIR, 8);
    ASSERT_TRUE(video.loaded());
    CapturerTree tree;
    const auto capturer = tree.create("t.yml", kQelTracker);
    const auto capture = [&](const cv::Mat& frame) {
        ++frames;
        Samples samples;
        capturer->capture(murn::vultex::RawImageArgs{frame.data, frame.cols, frame.rows, 2, false, 0, 0, -1, -1},
                          &samples, collectSamples);
        std::vector<Face> faces;
        for (const auto& s : samples) faces.push_back({s->id(), s->rrect()});
        return faces;
    };
    checkVideo(video, 8, capture);

    // After a reset the ids go on upward.
    std::int32_t largest = -1;
    for (int k = 0; k < 3; ++k)
        for (const Face& f : capture(video.frame(k))) largest = std::max(largest, f.id);
    capturer->resetHistory();
    std::vector<Face> found;
    for (int k = 0; k < 40 && found.empty(); ++k) found = capture(video.frame(k));
    ASSERT_FALSE(found.empty());
    for (const Face& f : found) EXPECT_GT(f.id, largest);
}

TEST_F(LegacyTrackerVideo, OfflineFrontGivesANewIdAfterALongCover) {
    const LegacyVideo video(VULTEX_SHARED_DIR, 16);
    ASSERT_TRUE(video.loaded());
    const std::string models = VULTEX_BINARY_DIR "/share/vultex/models/";
    libkoratracker::TrackerParams params;
    params.trackingMethod = 3;
    params.offlineWork = true;
    params.maxOcclusionCountWait = 10;
    params.minDetectionPeriod = 0.4f;  // every 10 frames of the test clock
    params.minHeadSize = 30;
    params.detectionParams.min_size = {40, 40};
    params.faceDetector = cv::makePtr<qel::UldAdapter>(models + "uld_part1.bin", models + "uld_part2.bin",
                                                       models + "uld_part3.bin", "uld-part1", "uld-part2", "uld-part3",
                                                       qel::cnn::RuntimeSettings(), 0, 0.7f, 0.3f, 0.7f, 0.7f, 40.0f);
    qel::FaceTrackerAndSeparateLandmarksDetection front(
        cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_MESH, models + "fitter_mesh.bin", false, false),
        params, cv::Size(), 0);
    const libkoratracker::HeadTracker& heads = front.faceTracker().headTracker();
    checkVideo(video, 16, [&](const cv::Mat& frame) {
        ++frames;
        const auto image = imaget::fromMat(frame.clone(), false, false);
        const auto tracked = front.track(image);
        // A detection launched on this frame is merged on the next one.
        while (!heads.detectionIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<libkoratracker::FittedPoints> points;
        std::vector<Face> faces;
        for (const qel::FaceWithLandmarks& f : front.fitLandmarks(image, {}, tracked, 0, points))
            faces.push_back({f.id, f.rrect});
        front.setFittedPoints(points, 0);
        return faces;
    });
}

// The true faces of the first frame, once.
class TruthDetector : public qel::detector::FaceDetector {
public:
    explicit TruthDetector(const LegacyVideo& video) : video_(video) {}
    std::vector<qel::detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>&,
                                                    const qel::detector::DetectionParams&, const cv::Mat&) override {
        std::vector<qel::detector::DetectedFace> faces;
        for (int i = 0; i < LegacyVideo::kFaces; ++i) faces.emplace_back(video_.truth(i, 1).boundingRect());
        return faces;
    }

private:
    const LegacyVideo& video_;
};

TEST_F(LegacyTrackerVideo, EveryTrackingMethodFollowsTheFaces) {
    const LegacyVideo video(VULTEX_SHARED_DIR, 0);
    ASSERT_TRUE(video.loaded());
    std::vector<cv::Mat> frames;
    for (int k = 0; k < vultex_test::SyntheticVideo::kFrames; ++k) frames.push_back(video.frame(k));
    for (const int method : {0, 1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        libkoratracker::TrackerParams params;
        params.trackingMethod = method;
        params.noDetectionThread = true;  // detection only while no head is tracked: on frame 1
        params.lostCheckMethod = 2;
        params.useMotionMask = false;
        params.faceDetector = cv::makePtr<TruthDetector>(video);
        libkoratracker::HeadTracker tracker(params, 0);
        int counted = 0, close = 0;
        for (int k = 0; k < video.portraitGone(); ++k) {
            tracker.update(imaget::fromMat(frames[k], false, false));
            std::vector<cv::RotatedRect> rects;
            std::vector<std::int32_t> ids;
            tracker.getHeads(&rects, &ids, nullptr, nullptr);
            if (k < 1) continue;
            for (int i = 0; i < LegacyVideo::kFaces; ++i) {
                ++counted;
                const cv::RotatedRect t = video.truth(i, k);
                for (size_t n = 0; n < ids.size(); ++n)
                    if (ids[n] == i + 1 && cv::norm(rects[n].center - t.center) <= 0.1 * t.size.height) ++close;
            }
        }
        EXPECT_GE(close, 0.9 * counted);
    }
}

}  // namespace
