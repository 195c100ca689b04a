// setDatabase from two threads at once, refused calls among them: the matching thread is left
// running over one of the databases, and a tracked face is then matched in it.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/template_chunk.h"
#include "video_worker/identification_events.h"
#include "video_worker/worker_samples.h"
#include "video_worker/worker_tree.h"

namespace {

using namespace murn::vultex;
using namespace murn::vultex::libkoravideoworker;

// A finished tracking state of one good face (track 1) on frame `frame_id`.
cv::Ptr<TrackingState> goodFace(std::int32_t frame_id) {
    cv::Ptr<TrackingState> state = TrackingStateFDATracker::create(0, frame_id);
    // Sample id 1 on every call makes successive frames continue one track instead of starting new
    // ones.
    RawSample sample = video_worker_test::sampleWithId(1);
    sample.setFrameId(frame_id);
    state->frame.frame_id = frame_id;
    state->frame.image = sample.image();
    state->frame.frame_tick = cv::getTickCount();
    state->last_frames.push_back(state->frame);
    // One face, so each per-track vector below holds exactly one element, and index 0 means the
    // same face in all of them.
    state->track_res_size = 1;
    state->track_res_track_id = {1};
    state->track_res_frame_delay = {0};
    state->track_occluded = {false};
    state->track_sample = {sample};
    state->track_detector_confirmed = {0};
    state->track_good_angles = {0};
    state->track_quality = {1.f};
    state->track_good_light_and_blur = {0};
    state->track_good_face_size = {0};
    state->track_remove_by_face_size = {false};
    // No tracker fills this state, so the flags that go with the vectors above are raised by hand.
    state->track_res_set = state->track_occluded_set = state->track_sample_set = true;
    state->track_detector_confirmed_set = state->track_good_angles_set = state->track_quality_set = true;
    state->track_good_light_and_blur_set = state->track_sizes_set = true;
    return state;
}

TEST(SetDatabaseThreaded, TwoThreadsCallingItLeaveMatchingWorking) {
    const video_worker_test::WorkerTree tree;
    video_worker_test::IdEvents events;
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
    a.processing_threads_count = 1;
    a.matching_threads_count = 1;
    // With one match enough for the callback, the three frames pushed at the end can report a
    // match.
    std::vector<const char*> keys{"consecutive_match_count_for_match_found_callback"};
    std::vector<double> values{1};
    a.overridden_count = 1;
    a.overridden_keys = keys.data();
    a.overridden_values = values.data();
    auto worker = createVideoWorker(a);
    events.attach(*worker);

    // Five random templates per database, every threshold far above any distance.
    const MethodParams& method = *findMethod("method6");
    // Declared before the templates, so it is destroyed after them.
    TemplateChunkAllocator allocator(method);
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    std::vector<std::unique_ptr<BufferedTemplate>> templates;
    for (int i = 0; i < 10; ++i) {
        // One buffer holds both feature sets: the first feature_size values, then the small
        // features, which is why the second pointer starts at that offset.
        std::vector<float> f(method.feature_size + method.small_feature_size);
        for (float& v : f) v = normal(random);
        templates.push_back(std::make_unique<BufferedTemplate>(method, f.data(), f.data() + method.feature_size, allocator));
    }
    // Template i gets id i + 1: storm(0) sets ids 1 to 5 and storm(5) ids 6 to 10, so the two
    // databases share no id.
    auto storm = [&](int first) {
        std::vector<std::uint64_t> ids;
        std::vector<const Template*> t;
        for (int i = first; i < first + 5; ++i) ids.push_back(static_cast<std::uint64_t>(i + 1)), t.push_back(templates[i].get());
        const std::vector<float> thresholds(5, 1e9f);
        std::vector<const Template*> with_null = t;
        with_null[2] = nullptr;
        for (int k = 0; k < 100; ++k) {
            // Calls 9, 19 and so on to 99 carry the null template and must throw. The last call of
            // each thread is thus a refused one, and the database left in place has to come from
            // an earlier accepted call.
            if (k % 10 == 9) {
                EXPECT_THROW(worker->setDatabase(0, 5, ids.data(), ids.data(), with_null.data(), thresholds.data()),
                             qel::utils::rassert::Error);
            } else {
                worker->setDatabase(0, 5, ids.data(), ids.data(), t.data(), thresholds.data());
            }
        }
    };
    std::thread one(storm, 0), two(storm, 5);
    one.join();
    two.join();

    for (std::int32_t f = 0; f < 3; ++f) worker->onFrameTracked(goodFace(f), 0);
    // Waits at most 500 times 20 ms, about ten seconds, and stops at the first match.
    for (int k = 0; k < 500; ++k) {
        {
            // The lock ends with this block, so callbacks can store matches during the sleep.
            std::lock_guard<std::mutex> lock(events.mutex);
            if (!events.matches.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NO_THROW(worker->checkExceptions());
    // The worker ends before the matches are read without the lock, and while the templates it was
    // given still exist.
    worker.reset();
    ASSERT_FALSE(events.matches.empty());
    const std::uint64_t person = events.matches[0].person_ids.at(0);
    // Either thread may have set the last database, so an id from either range is right.
    EXPECT_TRUE(person >= 1 && person <= 10) << person;
}

}  // namespace
