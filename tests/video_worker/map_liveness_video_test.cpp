// The video worker's depth and infrared liveness: T1's face drawn where the made depth scenes
// (tests/support/depth_scenes.h) put the face, each colour frame followed 5 ms later by the
// scene's depth map (320 x 240 at scale 2) or infrared render, one stream per scene.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api_base/struct_storage.h"
#include "capturer/capturer_factory.h"
#include "image/image_builders.h"
#include "image/raw_image_format.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "raw_sample/raw_sample.h"
#include "support/depth_scenes.h"
#include "support/engine_error.h"
#include "utils/similarity_transform.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/infrared_tree.h"
#include "video_worker/track_entries.h"
#include "video_worker/worker_tree.h"

namespace map_liveness_video_test {

using depth_scenes::Surface;
using murn::vultex::libkoravideoworker::DepthMapArgument;
using murn::vultex::libkoravideoworker::IRFrameArgument;
using murn::vultex::libkoravideoworker::LibkoraVideoWorker;
using video_worker_test::TrackEntries;

const cv::Size kFrame(640, 480), kMap(320, 240);
constexpr std::uint64_t kFramePeriod = 33333, kMapDelay = 5000;

// T1's face with its eyes on the scene's eyes, in a 640 x 480 frame.
cv::Mat sceneFrame(const video_worker_test::WorkerTree& tree) {
    const cv::Mat photo = cv::imread(VULTEX_SHARED_DIR "/data/photos/liveness_image_T1.jpg");
    auto capturer = murn::vultex::createCapturer(tree.confPath("common_capturer_uld_mesh.xml").c_str(), 0, nullptr,
                                                 nullptr);
    std::vector<void*> found;
    const murn::vultex::RawImageArgs raw{photo.data, photo.cols, photo.rows, irawimage::FORMAT_BGR, false, 0, 0, 0, 0};
    capturer->capture(raw, &found, [](void* o, void** s, std::uint64_t n) {
        static_cast<std::vector<void*>*>(o)->assign(s, s + n);
    });
    EXPECT_EQ(found.size(), 1u);
    cv::Point2d a, b;
    for (std::size_t i = 0; i < found.size(); ++i) {
        std::unique_ptr<murn::vultex::RawSample> sample(
            dynamic_cast<murn::vultex::RawSample*>(static_cast<murn::vultex::apiObject*>(found[i])));
        if (i > 0) continue;
        const auto points = sample->keypointsInOriginalImage();
        a = points.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
        b = points.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
    }
    if (a.x > b.x) std::swap(a, b);
    const auto [left, right] = depth_scenes::eyes(kFrame);
    const cv::Mat m = qel::utils::similarityTransformByTwoPoints({a.x, a.y}, {b.x, b.y}, {left.x, left.y},
                                                                 {right.x, right.y});
    cv::Mat frame;
    cv::warpAffine(photo, frame, m, kFrame, cv::INTER_AREA, cv::BORDER_REPLICATE);
    return frame;
}

// One stream per surface, each colour frame followed 5 ms later by its map; `add_map` adds the
// surface's map of frame k to stream s. A second of blank frames ends the tracks. The workers keep
// every frame (need_stable_results), so that a loaded machine judges as many.
template <class AddMap>
void playScenes(LibkoraVideoWorker& worker, TrackEntries& events, const cv::Mat& frame, int frames,
                const AddMap& add_map) {
    const cv::Mat blank(kFrame, CV_8UC3, cv::Scalar(0, 0, 0));
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < frames + 30; ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(k * kFramePeriod));
        for (std::int32_t s = 0; s < worker.getStreamsCount(); ++s) {
            worker.addVideoFrame(imaget::fromMat((k < frames ? frame : blank).clone(), false, false), s,
                                 k * kFramePeriod);
            add_map(s, k * kFramePeriod + kMapDelay);
        }
    }
    // Every frame is tracked: wait until the last one's event (two frames behind) arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto done = [&] {
        for (std::int32_t s = 0; s < worker.getStreamsCount(); ++s) {
            if (events.lastFrame(s) < frames + 30 - 4) return false;
        }
        return true;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NO_THROW(worker.checkExceptions());
}

// Per track: entries, those judged (verdict not 3), judged with verdict 1, and not weak.
struct TrackCounts {
    int entries = 0, judged = 0, live = 0, strong = 0, strong_unjudged = 0;
};
std::map<std::int32_t, TrackCounts> countsOf(const std::vector<video_worker_test::TrackEntry>& entries, bool depth) {
    std::map<std::int32_t, TrackCounts> counts;
    for (const auto& e : entries) {
        TrackCounts& c = counts[e.track_id];
        const std::int32_t verdict = depth ? e.depth : e.infrared;
        ++c.entries;
        c.judged += verdict != 3;
        c.live += verdict == 1;
        c.strong += !e.weak;
        c.strong_unjudged += !e.weak && verdict != 1;
        // The other map's verdict is never computed.
        EXPECT_EQ(depth ? e.infrared : e.depth, 3);
    }
    return counts;
}

TEST(MapLivenessVideo, DepthReliefTracksAreLiveAndPlaneTracksWeak) {
    const video_worker_test::WorkerTree tree;
    const cv::Mat frame = sceneFrame(tree);
    const Surface surfaces[] = {Surface::kFaceRelief, Surface::kPlane};
    std::vector<cv::Mat> maps;
    for (const Surface surface : surfaces) maps.push_back(depth_scenes::depthMap(surface, kMap));
    TrackEntries events;
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
    a.streams_count = 2;
    const char* keys[] = {"depth_data_flag", "timestamp_distance_threshold_in_microsecs",
                          "max_frames_number_to_synch_depth", "need_stable_results"};
    const double values[] = {1, 10000, 10, 1};
    a.overridden_count = 4;
    a.overridden_keys = keys;
    a.overridden_values = values;
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    events.attach(*worker);
    playScenes(*worker, events, frame, 60, [&](std::int32_t s, std::uint64_t t) {
        const cv::Mat& map = maps[static_cast<std::size_t>(s)];
        DepthMapArgument d;
        d.depth_map_rows = map.rows;
        d.depth_map_cols = map.cols;
        d.depth_map_2_image_scale_x = d.depth_map_2_image_scale_y = 2;
        d.horizontal_fov = static_cast<float>(depth_scenes::kHorizontalFov);
        d.vertical_fov = static_cast<float>(depth_scenes::kVerticalFov);
        d.depth_unit_in_millimeters = 1;
        d.depth_data = map.ptr<std::uint16_t>();
        d.depth_data_stride_in_bytes = static_cast<std::int32_t>(map.step[0]);
        worker->addDepthFrame(d, s, t);
    });
    worker.reset();
    for (std::int32_t s = 0; s < 2; ++s) {
        const auto counts = countsOf(events.of(s), true);
        ASSERT_FALSE(counts.empty()) << depth_scenes::name(surfaces[s]);
        int judged = 0;
        for (const auto& [track, c] : counts) {
            std::printf("%s, track %d: %d entries, %d judged, %d live, %d not weak\n", depth_scenes::name(surfaces[s]),
                        track, c.entries, c.judged, c.live, c.strong);
            judged += c.judged;
            // Only a live verdict lets an entry be strong.
            EXPECT_EQ(c.strong_unjudged, 0);
            if (s == 0) {
                EXPECT_EQ(c.live, c.judged);
                EXPECT_GE(c.strong, c.judged * 8 / 10);
            } else {
                EXPECT_EQ(c.live, 0);
                EXPECT_EQ(c.strong, 0);
            }
        }
        EXPECT_GE(judged, 40) << depth_scenes::name(surfaces[s]);
    }
}

// Infrared renders (640 x 480, the colour frame's pixels) through the tests' network, the
// installed FDA fitter: the relief's packed render declared with a stride of the columns
// (stream 0) and of twice the columns (stream 1) is read the same; the plane (stream 2) is never
// live.
TEST(MapLivenessVideo, InfraredVerdictsWhateverTheDeclaredStride) {
    const video_worker_test::InfraredTree tree;
    const cv::Mat frame = sceneFrame(tree);
    const cv::Mat renders[] = {depth_scenes::lambertian(Surface::kFaceRelief, kFrame),
                               depth_scenes::lambertian(Surface::kPlane, kFrame)};
    TrackEntries events;
    auto a = events.arguments(tree.workerFile(), tree.confPath("method6_recognizer.xml"));
    a.streams_count = 3;
    const char* keys[] = {"ir_data_flag", "timestamp_distance_threshold_in_microsecs", "max_frames_number_to_synch_ir",
                          "need_stable_results"};
    const double values[] = {1, 10000, 10, 1};
    a.overridden_count = 4;
    a.overridden_keys = keys;
    a.overridden_values = values;
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    events.attach(*worker);
    playScenes(*worker, events, frame, 60, [&](std::int32_t s, std::uint64_t t) {
        const cv::Mat& render = renders[s == 2 ? 1 : 0];
        IRFrameArgument f;
        f.ir_frame_rows = render.rows;
        f.ir_frame_cols = render.cols;
        f.ir_frame_2_image_scale_x = f.ir_frame_2_image_scale_y = 1;
        f.ir_frame_data = render.data;
        f.ir_data_stride_in_bytes = s == 1 ? 2 * render.cols : render.cols;
        worker->addIRFrame(f, s, t);
    });
    worker.reset();
    std::map<std::int32_t, int> verdicts[3];
    for (std::int32_t s = 0; s < 3; ++s) {
        int judged = 0;
        for (const auto& [track, c] : countsOf(events.of(s), false)) {
            EXPECT_EQ(c.strong_unjudged, 0);
            judged += c.judged;
        }
        for (const auto& e : events.of(s)) ++verdicts[s][e.infrared];
        std::printf("stream %d:", s);
        for (const auto& [v, n] : verdicts[s]) std::printf(" verdict %d x %d", v, n);
        std::printf("\n");
        EXPECT_GE(judged, 40) << "stream " << s;
    }
    std::set<std::int32_t> relief[2];
    for (int s = 0; s < 2; ++s)
        for (const auto& [v, n] : verdicts[s])
            if (v != 3) relief[s].insert(v);
    EXPECT_EQ(relief[0], relief[1]);
    EXPECT_EQ(verdicts[2].count(1), 0u);
}

}  // namespace map_liveness_video_test
