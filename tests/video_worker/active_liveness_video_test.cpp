// Active liveness per track in the video worker, on the synthesised turning-face video (three
// blinks at frames 40, 60 and 80: tests/support/turning_face_video.h) as one stream, the
// installed active_liveness.xml with a custom order of one blink check; and the smile check's
// need for an emotions thread per stream.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "image/image_builders.h"
#include "support/engine_error.h"
#include "support/turning_face_video.h"
#include "video_worker/track_entries.h"

namespace active_liveness_video_test {

using murn::vultex::ActiveLivenessEstimator;
using murn::vultex::LivenessChecks;
using vultex_test::TurningFaceVideo;

// Feeds the clip at its own pace, waits for the events, then walks the first track's entries in
// order: first frame, running steps, pass. The templates are checked last, against the frame at
// which the sequence passed.
TEST(ActiveLivenessWorkerVideo, BlinkSequencePassesOnTheBlinksAndOnlyThenGivesTemplates) {
    const TurningFaceVideo video(VULTEX_SHARED_DIR);
    ASSERT_TRUE(video.loaded());
    const video_worker_test::WorkerTree tree(true);
    video_worker_test::TrackEntries events;
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
    a.processing_threads_count = 1;
    a.matching_threads_count = 1;
    // T1 does not face the camera squarely: the worker's mesh fitter gives its face a yaw of about
    // 19 and a roll of 14 to 22 degrees on the still frames, beyond the installed 10 degrees of a
    // straight face that a check waits for.
    const char* keys[] = {"enable_active_liveness", "active_liveness.check_blink", "active_liveness.face_align_angle",
                          "need_stable_results"};
    // Values pair with the keys by index, and overridden_count must match both arrays. The 30
    // widens the allowed face angle enough for the yaw and roll described above.
    // need_stable_results keeps a slow run from dropping frames or tracking events, which would
    // leave holes in the blinks.
    const double values[] = {1, -1, 30, 1};
    a.overridden_count = 4;
    a.overridden_keys = keys;
    a.overridden_values = values;
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    events.attach(*worker);
    // A black frame holds no face; the 30 of them after the clip let the track end while the
    // worker is still running.
    const cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    const int frames = TurningFaceVideo::kFrames + 30;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < frames; ++k) {
        // Each frame is due at a time counted from the start, so delays do not add up: frame 40 is
        // due 1,333,333 microseconds in.
        std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000LL / 30));
        worker->addVideoFrame(imaget::fromMat(k < TurningFaceVideo::kFrames ? video.frame(k) : blank, false, false), 0,
                              ~std::uint64_t(0));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Stops a few frames short of the last one; the deadline turns a stalled worker into failed
    // checks instead of a hang.
    while (events.lastFrame(0) < frames - 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NO_THROW(worker->checkExceptions());
    // The blank frames ended the track: its estimator went with it.
    EXPECT_EQ(worker->activeLivenessEstimatorsCount(0), 0u);
    // The worker goes before its events are read, so the entries and templates below are a
    // finished record.
    worker.reset();

    const auto entries = events.of(0);
    ASSERT_FALSE(entries.empty());
    const std::int32_t track = entries.front().track_id;
    // -1 means not passed yet. If the sequence never passes, it also fails the lower bound on
    // passed_at below.
    int passed_at = -1, running = 0, last_running_frame = -1;
    float last_progress = 0, highest = 0;
    for (const auto& e : entries) {
        if (e.track_id != track) continue;
        std::printf("frame %d: check %d verdict %d progress %.3f (yaw %.1f pitch %.1f roll %.1f)\n", e.frame_id,
                    e.check, e.verdict, e.progress, e.yaw, e.pitch, e.roll);
        if (e.frame_id == entries.front().frame_id) {
            EXPECT_EQ(e.verdict, 5) << "the track's first frame takes no step";
            continue;
        }
        // A pass is final: every later entry of the track must still report it, including those
        // after the third blink.
        if (passed_at >= 0) {
            EXPECT_EQ(e.verdict, ActiveLivenessEstimator::SEQUENCE_PASSED) << "frame " << e.frame_id;
            continue;
        }
        if (e.verdict == ActiveLivenessEstimator::SEQUENCE_PASSED) {
            passed_at = e.frame_id;
            continue;
        }
        // Other verdicts before the pass are let through without a check. Running steps must all
        // be the blink check, the only one ordered, and their progress may stay level but not
        // fall.
        if (e.verdict == ActiveLivenessEstimator::STEP_RUNNING) {
            EXPECT_EQ(e.check, LivenessChecks::BLINK) << "frame " << e.frame_id;
            EXPECT_GE(e.progress, last_progress) << "frame " << e.frame_id;
            last_progress = e.progress;
            highest = std::max(highest, e.progress);
            ++running;
            last_running_frame = e.frame_id;
        }
    }
    std::printf("passed at frame %d after %d running steps (last at %d, progress up to %.2f)\n", passed_at, running,
                last_running_frame, highest);
    EXPECT_GE(running, 10);
    // Progress stuck at zero would satisfy the never-falling check above, so some of it must be
    // positive.
    EXPECT_GT(highest, 0.f);
    // The pass must fall within the third blink, which starts at frame 80: two blinks are not
    // enough, and the third must be recognised before it is over.
    EXPECT_GE(passed_at, TurningFaceVideo::kBlinkStarts[2]);
    EXPECT_LT(passed_at, TurningFaceVideo::kBlinkStarts[2] + TurningFaceVideo::kBlinkFrames);
    // Templates only from the passing frame on.
    const auto templates = events.templates();
    // Stops the test here if the track has no templates, since at() below would throw for a
    // missing track.
    ASSERT_TRUE(templates.count(track));
    for (const std::int32_t frame : templates.at(track)) EXPECT_GE(frame, passed_at);
}

// Creates a worker for two streams twice from the same arguments, changing only the number of
// emotions threads: one is refused with the full error text, two are accepted.
TEST(ActiveLivenessWorkerVideo, SmileCheckNeedsAnEmotionsThreadPerStream) {
    const video_worker_test::WorkerTree tree(true);
    if (!std::filesystem::exists(tree.path() / "share/vultex/models/emotion_analyser.bin")) {
        GTEST_SKIP() << "the build made no emotion file (fetched graph)";
    }
    std::filesystem::copy_file(VULTEX_SOURCE_DIR "/conf/emotions_estimator.xml", tree.confPath("emotions_estimator.xml"),
                               std::filesystem::copy_options::overwrite_existing);
    video_worker_test::TrackEntries events;
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
    a.streams_count = 2;
    a.emotions_threads_count = 1;
    const char* keys[] = {"enable_active_liveness", "active_liveness.check_smile"};
    const double values[] = {1, -1};
    a.overridden_count = 2;
    a.overridden_keys = keys;
    // The arguments keep plain pointers to these local arrays, which must therefore live until the
    // second creation below.
    a.overridden_values = values;
    EXPECT_EQ(vultex_test::errorOf([&] { murn::vultex::libkoravideoworker::createVideoWorker(a); }),
              (vultex_test::EngineError{
                  0x8694f231,
                  "Assertion '!(_emotions_threads_count < _streams_count && "
                  "estimator->is_check_enabled(LivenessChecks::SMILE))' failed (For active liveness with the SMILE "
                  "check, an emotion estimation is required. Enable them when creating VideoWorker (via "
                  "`emotions_estimation_threads_count`)or disable this check ), error code: 0x8694f231."}));
    // Two threads for two streams is the smallest count that passes: 2 < 2 is false, so the
    // assertion holds with the smile check still enabled.
    a.emotions_threads_count = 2;
    EXPECT_NO_THROW(murn::vultex::libkoravideoworker::createVideoWorker(a));
}

}  // namespace active_liveness_video_test
