// Age, gender and emotions of tracked faces by the video worker's estimator threads on the made
// clips (tests/support/made_clip.h: the main clip and the liveness clip, one after the other on
// each of two streams), one age-gender and one emotions thread, the installed estimator files
// named by the installed worker file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "image/image_builders.h"
#include "support/deadline.h"
#include "support/fetched_data.h"
#include "support/made_clip.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/track_entries.h"
#include "video_worker/worker_tree.h"

namespace estimators_video_test {

using video_worker_test::TrackEntries;
using video_worker_test::TrackEntry;

std::shared_ptr<imaget::ImageT> frameImage(const cv::Mat& bgr) { return imaget::fromMat(bgr.clone(), false, false); }

// What a stream was given at one step of the run: frame k of a clip, or a blank frame (no clip)
// of the size of the clip before it.
struct Fed {
    const vultex_test::MadeClip* clip = nullptr;
    int k = -1;
    int step = 0;
};

// Blank frames between two clips of a stream: every track of the first has ended before the
// second, whose frames have another size, begins.
constexpr int kGap = 45;

// The first `frames` of each clip in turn, each followed by the gap.
std::vector<Fed> schedule(const std::vector<std::pair<const vultex_test::MadeClip*, int>>& clips) {
    std::vector<Fed> fed;
    for (const auto& [clip, frames] : clips) {
        for (int k = 0; k < frames + kGap; ++k) {
            fed.push_back({clip, k < frames ? k : -1, static_cast<int>(fed.size())});
        }
    }
    return fed;
}

// A track whose first good sample shows the portrait (the main clip's first shot) or T1 (the
// liveness clip's first and last shots).
struct Checked {
    std::int32_t stream = 0, track = 0;
    const char* face = "";
    int shot = 0, first_good = 0;  // first_good: the step of its first good sample
    bool toggled = false;          // began on stream 1 after its age and gender were switched off
};

TEST(EstimatorsVideo, PortraitAndLiveFaceTracksGetAgeGenderAndEmotionsAndKindFourStopsAgeGenderOfItsStreamOnly) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const video_worker_test::WorkerTree tree(true);
    const std::filesystem::path models = tree.path() / "share/vultex/models";
    if (!std::filesystem::exists(models / "emotion_analyser.bin")) {
        GTEST_SKIP() << "the build made no emotion file (fetched graph)";
    }
    // The emotions configuration is installed with the emotion file only.
    std::filesystem::copy_file(VULTEX_SOURCE_DIR "/conf/emotions_estimator.xml", tree.confPath("emotions_estimator.xml"),
                               std::filesystem::copy_options::overwrite_existing);
    const vultex_test::MadeClip main_clip(VULTEX_SHARED_DIR, demo);
    const vultex_test::MadeClip liveness = vultex_test::MadeClip::liveness(VULTEX_SHARED_DIR);
    // Stream 0 shows the main clip's portrait and group photo shots, then the liveness clip;
    // stream 1 the other way round, its age and gender switched off (kind 4) before its main clip.
    const int main_frames = main_clip.shotStart(2);
    const std::vector<Fed> fed[2] = {schedule({{&main_clip, main_frames}, {&liveness, liveness.frames()}}),
                                     schedule({{&liveness, liveness.frames()}, {&main_clip, main_frames}})};
    ASSERT_EQ(fed[0].size(), fed[1].size());
    const int toggle_at = liveness.frames() + kGap;
    TrackEntries estimates;
    auto a = estimates.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
    a.streams_count = 2;
    a.age_gender_threads_count = 1;
    a.emotions_threads_count = 1;
    const char* keys[] = {"need_stable_results"};
    const double values[] = {1};
    a.overridden_count = 1;
    a.overridden_keys = keys;
    a.overridden_values = values;
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    estimates.attach(*worker);
    // Both streams at the clips' rate; what each frame id of a stream showed.
    const cv::Mat blanks[2] = {cv::Mat(main_clip.height(), main_clip.width(), CV_8UC3, cv::Scalar(0, 0, 0)),
                               cv::Mat(liveness.height(), liveness.width(), CV_8UC3, cv::Scalar(0, 0, 0))};
    const auto blank = [&](const vultex_test::MadeClip* clip) { return blanks[clip == &main_clip ? 0 : 1]; };
    std::map<std::int32_t, Fed> shown[2];
    // Whether the events of the stream's frames up to `frame` come within a minute: the conveyor
    // may be behind the frames' rate (the event of a frame comes once two later frames are added).
    const auto reported = [&](std::int32_t s, std::int32_t frame) {
        return vultex_test::holdsWithin(std::chrono::minutes(1), [&] { return estimates.lastFrame(s) >= frame; });
    };
    const auto at = [](std::size_t k) {
        return std::chrono::microseconds(static_cast<std::int64_t>(k) * 1000000 / vultex_test::MadeClip::kFps);
    };
    auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < fed[0].size(); ++k) {
        std::this_thread::sleep_until(start + at(k));
        if (static_cast<int>(k) == toggle_at) {
            // The switch acts on what the estimator threads choose next: it comes once stream 1's
            // frames so far, which end its tracks of the liveness clip, have been reported.
            ASSERT_TRUE(reported(1, shown[1].rbegin()->first - 2)) << "stream 1's events stopped";
            worker->toggleProcessing(1, 4);
            start = std::chrono::steady_clock::now() - at(k);
        }
        for (std::int32_t s = 0; s < 2; ++s) {
            const Fed& f = fed[s][k];
            const cv::Mat image = f.k >= 0 ? f.clip->frame(f.k) : blank(f.clip);
            shown[s][worker->addVideoFrame(frameImage(image), s, ~std::uint64_t(0))] = f;
        }
    }
    for (std::int32_t s = 0; s < 2; ++s) {
        ASSERT_TRUE(reported(s, shown[s].rbegin()->first - 2)) << "stream " << s << "'s events stopped";
    }
    EXPECT_NO_THROW(worker->checkExceptions());
    worker.reset();

    std::vector<Checked> checked;
    std::map<std::int32_t, std::vector<TrackEntry>> entries[2];  // by track, in frame order
    int age_gender_after_toggle[2] = {0, 0};                // entries of tracks begun after the switch
    for (std::int32_t s = 0; s < 2; ++s) {
        for (const TrackEntry& e : estimates.of(s)) {
            entries[s][e.track_id].push_back(e);
            // Every emotions result, of whatever face.
            if (e.emotions_set) {
                EXPECT_EQ(e.emotions_count, 4) << "stream " << s << " track " << e.track_id;
                EXPECT_NEAR(e.confidence_sum, 1.0, 1e-6) << "stream " << s << " track " << e.track_id;
            }
        }
        for (const auto& [track, list] : entries[s]) {
            const Fed& begun = shown[s].at(list.front().frame_id);
            if (begun.step >= toggle_at) {
                for (const TrackEntry& e : list) age_gender_after_toggle[s] += e.age_gender_set;
            }
            const auto good = std::find_if(list.begin(), list.end(), [](const TrackEntry& e) { return !e.weak; });
            if (good == list.end()) continue;
            const Fed& f = shown[s].at(good->frame_id);
            if (f.k < 0) continue;
            const int shot = f.clip->shot(f.k);
            const bool portrait = f.clip == &main_clip && shot == 0;
            const bool t1 = f.clip == &liveness && (shot == 0 || shot == 3);
            if (portrait || t1) {
                checked.push_back({s, track, portrait ? "portrait" : "T1", shot, f.step,
                                   s == 1 && begun.step >= toggle_at});
            }
        }
    }
    // The portrait and both T1 shots give tracks on both streams; after the switch stream 1 still
    // has portrait tracks that would be estimated.
    for (std::int32_t s = 0; s < 2; ++s) {
        for (const auto& wanted : {std::pair<std::string, int>{"portrait", 0}, {"T1", 0}, {"T1", 3}}) {
            EXPECT_TRUE(std::any_of(checked.begin(), checked.end(), [&](const Checked& c) {
                return c.stream == s && c.face == wanted.first && c.shot == wanted.second;
            })) << "stream " << s << ": no track of " << wanted.first << " in shot " << wanted.second;
        }
    }
    EXPECT_TRUE(std::any_of(checked.begin(), checked.end(), [](const Checked& c) { return c.toggled; }))
        << "stream 1 has no portrait track after its age and gender were switched off";

    for (const Checked& c : checked) {
        SCOPED_TRACE(std::string("stream ") + std::to_string(c.stream) + " track " + std::to_string(c.track) + " (" +
                     c.face + ", shot " + std::to_string(c.shot) + ")");
        int age_gender_at = -1, emotions_at = -1;
        float age_min = 1e9f, age_max = -1e9f;
        std::set<std::int32_t> genders;
        std::map<std::int32_t, std::pair<float, float>> top_emotions;  // lowest and highest confidence
        for (const TrackEntry& e : entries[c.stream].at(c.track)) {
            const int step = shown[c.stream].at(e.frame_id).step;
            if (e.age_gender_set) {
                if (age_gender_at < 0) age_gender_at = step;
                genders.insert(e.gender);
                age_min = std::min(age_min, e.age_years);
                age_max = std::max(age_max, e.age_years);
                EXPECT_EQ(e.gender, 0) << "frame " << e.frame_id;
                EXPECT_GE(e.age_years, 15.0f) << "frame " << e.frame_id;
                EXPECT_LE(e.age_years, 35.0f) << "frame " << e.frame_id;
            }
            if (e.emotions_set) {
                if (emotions_at < 0) emotions_at = step;
                auto& range = top_emotions.try_emplace(e.top_emotion, e.top_confidence, e.top_confidence).first->second;
                range.first = std::min(range.first, e.top_confidence);
                range.second = std::max(range.second, e.top_confidence);
            }
        }
        EXPECT_TRUE(emotions_at >= 0 && emotions_at <= c.first_good + 30) << "no emotions within 30 frames";
        if (c.toggled) {
            EXPECT_LT(age_gender_at, 0) << "age and gender after they were switched off";
        } else {
            EXPECT_TRUE(age_gender_at >= 0 && age_gender_at <= c.first_good + 30)
                << "no age and gender within 30 frames";
        }
        std::printf("stream %d track %d %s shot %d: first good at step %d, age and gender after %d, emotions after "
                    "%d frames; genders",
                    c.stream, c.track, c.face, c.shot, c.first_good,
                    age_gender_at < 0 ? -1 : age_gender_at - c.first_good,
                    emotions_at < 0 ? -1 : emotions_at - c.first_good);
        for (const std::int32_t g : genders) std::printf(" %d", g);
        std::printf(", age %.2f to %.2f; top emotions", genders.empty() ? 0.0 : age_min,
                    genders.empty() ? 0.0 : age_max);
        for (const auto& [id, range] : top_emotions) std::printf(" %d at %.3f to %.3f", id, range.first, range.second);
        std::printf("\n");
    }
    // Kind 4 on stream 1: none of its later tracks got age and gender, while stream 0's did.
    EXPECT_EQ(age_gender_after_toggle[1], 0);
    EXPECT_GT(age_gender_after_toggle[0], 0);
}

}  // namespace estimators_video_test
