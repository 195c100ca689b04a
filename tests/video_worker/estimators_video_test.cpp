// Age, gender and emotions of tracked faces by the video worker's estimator threads on the made
// clip (tests/support/made_clip.h), two streams, one age-gender and one emotions thread, the
// installed estimator files named by the installed worker file.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "api_base/struct_storage.h"
#include "image/image_builders.h"
#include "raw_sample/raw_sample.h"
#include "support/fetched_data.h"
#include "support/made_clip.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_tree.h"

namespace estimators_video_test {

using murn::vultex::libkoravideoworker::LibkoraVideoWorker;

// One tracking-event entry's estimates.
struct Entry {
    std::int32_t frame_id = -1, track_id = -1;
    bool weak = true, age_gender_set = false, emotions_set = false;
    std::int32_t gender = -1, emotions_count = 0;
    float age_years = 0;
    double confidence_sum = 0;
};

class Estimates {
public:
    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        auto& e = *static_cast<Estimates*>(this_vw);
        const auto& r = *static_cast<const murn::vultex::StructStorage*>(data);
        const auto n = r.get_int64(2);
        auto** samples = static_cast<murn::vultex::RawSample**>(r.get_pointer(3));
        const auto* weak = static_cast<const std::int32_t*>(r.get_pointer(4));
        const auto* ag_set = static_cast<const std::int32_t*>(r.get_pointer(28));
        const auto* gender = static_cast<const std::int32_t*>(r.get_pointer(29));
        const auto* years = static_cast<const float*>(r.get_pointer(31));
        const auto* em_set = static_cast<const std::int32_t*>(r.get_pointer(32));
        const auto* em_count = static_cast<const std::int32_t*>(r.get_pointer(33));
        const auto* confidences = static_cast<const float*>(r.get_pointer(34));
        std::lock_guard<std::mutex> lock(e.mutex_);
        std::int64_t c = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            Entry x;
            x.frame_id = static_cast<std::int32_t>(r.get_int64(1));
            x.track_id = samples[i]->id();
            x.weak = weak[i] != 0;
            x.age_gender_set = ag_set[i] != 0;
            x.gender = gender[i];
            x.age_years = years[i];
            x.emotions_set = em_set[i] != 0;
            x.emotions_count = em_count[i];
            for (std::int32_t j = 0; j < em_count[i]; ++j) x.confidence_sum += confidences[c++];
            e.entries_[static_cast<std::int32_t>(r.get_int64(0))].push_back(x);
            delete samples[i];
        }
    }
    static void lost(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                     void* const*) {
        const auto& r = *static_cast<const murn::vultex::StructStorage*>(data);
        delete static_cast<murn::vultex::RawSample*>(r.get_pointer(3));
    }
    static void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {}
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}

    std::vector<Entry> of(std::int32_t stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_[stream];
    }

private:
    std::mutex mutex_;
    std::map<std::int32_t, std::vector<Entry>> entries_;
};

std::shared_ptr<imaget::ImageT> frameImage(const cv::Mat& bgr) { return imaget::fromMat(bgr.clone(), false, false); }

TEST(EstimatorsVideo, PortraitTracksGetAgeGenderAndEmotionsAndKindFourStopsAgeGenderOfItsStreamOnly) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const video_worker_test::WorkerTree tree(true);
    const std::filesystem::path models = tree.path() / "share/vultex/models";
    if (!std::filesystem::exists(models / "emotion_analyser.bin")) {
        GTEST_SKIP() << "the build made no emotion file (fetched graph)";
    }
    // The emotions configuration is installed with the emotion file only.
    std::filesystem::copy_file(VULTEX_SOURCE_DIR "/conf/emotions_estimator.xml", tree.confPath("emotions_estimator.xml"),
                               std::filesystem::copy_options::overwrite_existing);
    const vultex_test::MadeClip clip(VULTEX_SHARED_DIR, demo);
    Estimates estimates;
    std::vector<std::string> files;
    auto a = video_worker_test::fileArguments(files, tree.confPath("video_worker_uld_mesh.xml"),
                                              tree.confPath("method6_recognizer.xml"));
    a.tracking = Estimates::tracking;
    a.template_created = Estimates::unused;
    a.match_found = Estimates::unusedMatch;
    a.tracking_lost = Estimates::lost;
    a.streams_count = 2;
    a.age_gender_threads_count = 1;
    a.emotions_threads_count = 1;
    const char* keys[] = {"need_stable_results"};
    const double values[] = {1};
    a.overridden_count = 1;
    a.overridden_keys = keys;
    a.overridden_values = values;
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    worker->setThisVW(&estimates);
    worker->addCallback(murn::vultex::VideoWorker::TRACKING, murn::vultex::VideoWorker::PLAIN, nullptr, nullptr);
    worker->addCallback(murn::vultex::VideoWorker::TRACKING_LOST, murn::vultex::VideoWorker::U, nullptr, nullptr);
    worker->toggleProcessing(1, 4);
    // Both streams at the clip's rate, then blank frames.
    const cv::Mat blank(clip.height(), clip.width(), CV_8UC3, cv::Scalar(0, 0, 0));
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < clip.frames() + 30; ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000LL / vultex_test::MadeClip::kFps));
        for (std::int32_t s = 0; s < 2; ++s) {
            worker->addVideoFrame(frameImage(k < clip.frames() ? clip.frame(k) : blank), s, ~std::uint64_t(0));
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (std::int32_t s = 0; s < 2; ++s) worker->addVideoFrame(frameImage(blank), s, ~std::uint64_t(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NO_THROW(worker->checkExceptions());
    worker.reset();

    const int portrait_end = clip.shotStart(1);
    for (std::int32_t s = 0; s < 2; ++s) {
        const std::vector<Entry> entries = estimates.of(s);
        // The portrait's tracks: those seen in its shot.
        std::map<std::int32_t, std::int32_t> first_good;
        for (const Entry& e : entries) {
            if (e.frame_id < portrait_end && !e.weak && !first_good.count(e.track_id)) first_good[e.track_id] = e.frame_id;
        }
        ASSERT_FALSE(first_good.empty()) << "stream " << s;
        int age_gender_entries = 0;
        for (const auto& [track, good] : first_good) {
            bool age_gender = false, emotions = false;
            for (const Entry& e : entries) {
                if (e.track_id != track) continue;
                if (e.frame_id <= good + 30) {
                    age_gender = age_gender || e.age_gender_set;
                    emotions = emotions || e.emotions_set;
                }
                if (e.age_gender_set) {
                    ++age_gender_entries;
                    EXPECT_EQ(e.gender, 0) << "stream " << s << " track " << track << " frame " << e.frame_id;
                    EXPECT_GE(e.age_years, 15.0f) << "stream " << s << " track " << track;
                    EXPECT_LE(e.age_years, 35.0f) << "stream " << s << " track " << track;
                }
                if (e.emotions_set) {
                    EXPECT_EQ(e.emotions_count, 4);
                    EXPECT_NEAR(e.confidence_sum, 1.0, 1e-6);
                }
            }
            EXPECT_TRUE(emotions) << "stream " << s << " track " << track << ": no emotions within 30 frames";
            if (s == 0) {
                EXPECT_TRUE(age_gender) << "track " << track << ": no age and gender within 30 frames";
            }
        }
        // Stream 1's age and gender were switched off (kind 4): no entry of any of its tracks has one.
        if (s == 1) {
            for (const Entry& e : entries) EXPECT_FALSE(e.age_gender_set) << "stream 1 track " << e.track_id;
        } else {
            EXPECT_GT(age_gender_entries, 0);
        }
        std::printf("stream %d: %zu portrait tracks, %d entries with age and gender\n", s, first_good.size(),
                    age_gender_entries);
    }
}

}  // namespace estimators_video_test
