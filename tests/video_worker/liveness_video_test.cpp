// The video worker's 2D liveness check of a match before it is reported, on the made liveness
// clip (T1 live, F1 and F2 attacks, then T1 again) with the three faces enrolled as persons 1
// (F1), 2 (F2) and 3 (T1), the installed "method6" and 2D liveness files.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "capturer/capturer_factory.h"
#include "image/image_builders.h"
#include "image/raw_image_format.h"
#include "recognizer/recognizer_factory.h"
#include "recognizer/recognizer_internals.h"
#include "support/made_clip.h"
#include "video_worker/identification_events.h"
#include "video_worker/worker_faults.h"
#include "video_worker/worker_tree.h"

namespace liveness_video_test {

using murn::vultex::libkoravideoworker::LibkoraVideoWorker;

// The standard log stream's text while it lives; threads write to it one at a time.
class CapturedLog : public std::stringbuf {
public:
    CapturedLog() : old_(std::clog.rdbuf(this)) {}
    ~CapturedLog() override { std::clog.rdbuf(old_); }
    std::string text() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return str();
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return std::stringbuf::overflow(c);
    }

private:
    std::recursive_mutex mutex_;  // xsputn may call overflow
    std::streambuf* old_;
};

struct Database {
    std::vector<std::unique_ptr<murn::vultex::Template>> templates;
    std::vector<const murn::vultex::Template*> pointers;
    std::vector<std::uint64_t> elements, persons;
    std::vector<float> thresholds;
};

// F1, F2 and T1 as persons 1 to 3: the face the installed capturer finds in each photo.
Database enrolled(const video_worker_test::WorkerTree& tree) {
    Database d;
    auto capturer = murn::vultex::createCapturer(tree.confPath("common_capturer_uld_mesh.xml").c_str(), 0, nullptr,
                                                 nullptr);
    auto recognizer = murn::vultex::createRecognizer(tree.confPath("method6_recognizer.xml").c_str(), 0, nullptr,
                                                     nullptr, murn::vultex::recognizerFlags(true, true, false));
    double threshold = 0, far = 0, frr = 0, score = 0;
    void* e = nullptr;
    recognizer->getROCCurvePointByFAR(1e-3, &threshold, &far, &frr, &score, &e);
    EXPECT_EQ(e, nullptr);
    std::uint64_t person = 1;
    for (const char* name : {"liveness_image_F1.jpg", "liveness_image_F2.jpg", "liveness_image_T1.jpg"}) {
        const cv::Mat photo = cv::imread(std::string(VULTEX_SHARED_DIR "/data/photos/") + name);
        std::vector<void*> found;
        const murn::vultex::RawImageArgs raw{photo.data, photo.cols, photo.rows, irawimage::FORMAT_BGR, false, 0, 0, 0, 0};
        capturer->capture(raw, &found, [](void* o, void** s, std::uint64_t n) {
            static_cast<std::vector<void*>*>(o)->assign(s, s + n);
        });
        EXPECT_EQ(found.size(), 1u) << name;
        for (std::size_t i = 0; i < found.size(); ++i) {
            std::unique_ptr<murn::vultex::RawSample> sample(
                dynamic_cast<murn::vultex::RawSample*>(static_cast<murn::vultex::apiObject*>(found[i])));
            if (i > 0) continue;
            d.templates.push_back(murn::vultex::RecognizerInternals::processing(*recognizer, *sample));
            d.pointers.push_back(d.templates.back().get());
            d.elements.push_back(person * 100);
            d.persons.push_back(person);
            d.thresholds.push_back(static_cast<float>(threshold));
        }
        ++person;
    }
    return d;
}

struct Outcome {
    std::map<int, std::set<std::uint64_t>> named_per_shot;  // persons of the match events of each shot
    std::map<std::int32_t, int> checks_per_track;           // the "liveness2d check" dumps per track
    std::map<std::int32_t, std::set<std::uint64_t>> matched_per_track;  // persons of its "new match" dumps
    std::map<int, int> passed_per_shot, failed_per_shot;    // the checks by the shot of their sample
};

Outcome play(bool liveness) {
    const video_worker_test::WorkerTree tree(true);
    const Database db = enrolled(tree);
    const vultex_test::MadeClip clip = vultex_test::MadeClip::liveness(VULTEX_SHARED_DIR);
    video_worker_test::IdEvents events;
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
    a.processing_threads_count = 1;
    a.matching_threads_count = 1;
    const char* keys[] = {"enable_liveness_2d", "debug_log_enabled"};
    const double values[] = {liveness ? 1.0 : 0.0, 1.0};
    a.overridden_count = 2;
    a.overridden_keys = keys;
    a.overridden_values = values;
    CapturedLog log;
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    events.attach(*worker);
    worker->setDatabase(0, static_cast<std::int32_t>(db.pointers.size()), db.elements.data(), db.persons.data(),
                        db.pointers.data(), db.thresholds.data());
    const cv::Mat blank(clip.height(), clip.width(), CV_8UC3, cv::Scalar(0, 0, 0));
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < clip.frames() + 45; ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000LL / vultex_test::MadeClip::kFps));
        worker->addVideoFrame(imaget::fromMat((k < clip.frames() ? clip.frame(k) : blank).clone(), false, false), 0,
                              ~std::uint64_t(0));
    }
    // The worker may run seconds behind the frames' rate.
    EXPECT_TRUE(events.settle(*worker, 0, clip.frames(), blank, vultex_test::MadeClip::kFps)) << "the events stopped";
    EXPECT_EQ(video_worker_test::nextFault(*worker).message, "no error");
    worker.reset();
    Outcome run;
    for (const auto& m : events.matches) {
        run.named_per_shot[clip.shot(std::min(m.frame_id, clip.frames() - 1))].insert(m.person_ids.at(0));
    }
    const std::string text = log.text();
    const std::regex check(R"(liveness2d check[^\]]*?frame_id +: (\d+)\n track_id +: (\d+)\n passed +: (\d))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), check); it != std::sregex_iterator(); ++it) {
        ++run.checks_per_track[std::stoi((*it)[2])];
        const int shot = clip.shot(std::min(std::stoi((*it)[1]), clip.frames() - 1));
        ++((*it)[3] == "1" ? run.passed_per_shot : run.failed_per_shot)[shot];
    }
    const std::regex match(R"(new match [^\]]*?track_id +: (\d+)\n quality +: [^\n]*\n person_id +: (\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), match); it != std::sregex_iterator(); ++it) {
        run.matched_per_track[std::stoi((*it)[1])].insert(std::stoull((*it)[2]));
    }
    return run;
}

TEST(LivenessVideo, TwoDimensionalLivenessLetsOnlyTheLiveFaceBeReportedCheckingEachPersonOncePerTrack) {
    // Shots: 0 T1, 1 F1, 2 F2, 3 T1; persons: 1 F1, 2 F2, 3 T1.
    const std::uint64_t person_of_shot[] = {3, 1, 2, 3};
    Outcome on = play(true);
    for (int shot = 0; shot < 4; ++shot) {
        SCOPED_TRACE("with 2D liveness, shot " + std::to_string(shot));
        if (person_of_shot[shot] == 3) {
            EXPECT_EQ(on.named_per_shot[shot], std::set<std::uint64_t>{3});
            EXPECT_GE(on.passed_per_shot[shot], 1);
            EXPECT_EQ(on.failed_per_shot[shot], 0);
        } else {
            // The attack's track matched its person and the check refused it.
            EXPECT_TRUE(on.named_per_shot[shot].empty());
            EXPECT_GE(on.failed_per_shot[shot], 1);
            EXPECT_EQ(on.passed_per_shot[shot], 0);
        }
    }
    // At most one check of each person a track matched.
    for (const auto& [track, checks] : on.checks_per_track) {
        EXPECT_LE(checks, static_cast<int>(on.matched_per_track[track].size())) << "track " << track;
    }

    Outcome off = play(false);
    for (int shot = 0; shot < 4; ++shot) {
        EXPECT_EQ(off.named_per_shot[shot].count(person_of_shot[shot]), 1u) << "without 2D liveness, shot " << shot;
    }
    EXPECT_TRUE(off.checks_per_track.empty());
}

}  // namespace liveness_video_test
