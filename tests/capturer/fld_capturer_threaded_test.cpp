// FLD capturers of the installed default file on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "detector/uld/uld_detector.h"
#include "support/engine_error.h"
#include "utils/algorithms_cache.h"

namespace {

using namespace capturer_test;
using vultex_test::errorOf;

const char* const kDefault = "common_capturer_uld_mesh.xml";

struct Summary {
    std::vector<cv::Rect> boxes;
    std::vector<std::vector<float>> landmarks;
    bool operator==(const Summary& other) const { return boxes == other.boxes && landmarks == other.landmarks; }
};

Summary summary(const Samples& samples) {
    Summary s;
    for (const auto& sample : samples) {
        s.boxes.push_back(sample->getRectangle());
        s.landmarks.push_back(sample->getLandmarks());
    }
    return s;
}

class FLDCapturerThreaded : public ::testing::Test {
protected:
    void SetUp() override { tree.copyInstalledConf(); }
    CapturerTree tree;
    const std::vector<std::uint8_t> portrait = photoFile("portrait.jpg");
};

TEST_F(FLDCapturerThreaded, OneCapturerServesOneCaptureAtATime) {
    const auto capturer = tree.open(kDefault);
    const Summary expected = summary(captureEncoded(*capturer, portrait));
    ASSERT_EQ(expected.boxes.size(), 1u);
    for (int round = 0; round < 2; ++round) {
        std::atomic<int> ready{0}, successes{0}, refusals{0}, other_errors{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                ++ready;
                while (ready < 8) std::this_thread::yield();
                Samples samples;
                const auto error = errorOf([&] { samples = captureEncoded(*capturer, portrait); });
                if (!error.raised && summary(samples) == expected) ++successes;
                else if (error.raised && error.code == 0xb0d7dc14u) ++refusals;
                else ++other_errors;
            });
        // These wait for a running capture instead of being refused.
        threads.emplace_back([&] { capturer->setParameter("min_size", 0.05); });
        threads.emplace_back([&] { capturer->resetHistory(); });
        for (auto& thread : threads) thread.join();
        EXPECT_GE(successes, 1);
        EXPECT_EQ(successes + refusals, 8);
        EXPECT_EQ(other_errors, 0);
    }
}

// The ThreadSanitizer build runs each threaded suite as one test: the whole-capture cases below
// are suites of their own, as together the four cases took 35-45 s on two cores there (the two
// thread counts together up to 27 s on two busy cores).
using FLDCapturerEnginesThreaded = FLDCapturerThreaded;
using FLDCapturerThreeThreadsThreaded = FLDCapturerThreaded;
using FLDCapturerFourThreadsThreaded = FLDCapturerThreaded;

// Two capturers of the half-size portrait on threads of their own (with four of the whole one the
// suite took 25 s of processor time under the thread sanitizer).
TEST_F(FLDCapturerEnginesThreaded, CapturersOfOneFileShareTheirEngines) {
    cv::Mat half;
    cv::resize(cv::imdecode(portrait, cv::IMREAD_COLOR), half, {}, 0.5, 0.5, cv::INTER_AREA);
    const Summary expected = summary(captureBgr(*tree.open(kDefault), half));
    ASSERT_EQ(expected.boxes.size(), 1u);
    constexpr int kCapturers = 2;
    std::vector<std::unique_ptr<murn::vultex::Capturer>> capturers;
    for (int i = 0; i < kCapturers; ++i) capturers.push_back(tree.open(kDefault));
    EXPECT_EQ(qel::detector::UldEngineHandle::loadedCount(), 3u);  // one engine per network file
    std::vector<Summary> results(kCapturers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCapturers; ++i)
        threads.emplace_back([&, i] { results[i] = summary(captureBgr(*capturers[i], half)); });
    for (auto& thread : threads) thread.join();
    for (const Summary& result : results) EXPECT_TRUE(result == expected);
}

// The detector's thread count also prepares the networks' input in bands and fits the faces
// side by side: the samples are those of one thread, bit for bit. The middle rows of the group
// photo's left half, three faces or more (with the whole photo each suite took 14 s of processor
// time under the thread sanitizer, past 35 s on two busy cores running three tests).
void expectTheSamplesOfOneThread(CapturerTree& tree, double threads) {
    const cv::Mat photo = cv::imdecode(photoFile("group_photo.jpg"), cv::IMREAD_COLOR);
    const cv::Mat band = photo(cv::Rect(0, photo.rows / 4, photo.cols / 2, photo.rows / 2)).clone();
    const Summary expected = summary(captureBgr(*tree.open(kDefault, {"num_threads"}, {1}), band));
    EXPECT_GE(expected.boxes.size(), 3u);
    const Summary threaded = summary(captureBgr(*tree.open(kDefault, {"num_threads"}, {threads}), band));
    EXPECT_TRUE(threaded == expected) << threads << " threads";
}

TEST_F(FLDCapturerThreeThreadsThreaded, GiveTheSamplesOfOneThread) { expectTheSamplesOfOneThread(tree, 3); }

TEST_F(FLDCapturerFourThreadsThreaded, GiveTheSamplesOfOneThread) { expectTheSamplesOfOneThread(tree, 4); }

// A suite of its own as well: with it FLDCapturerThreaded took up to 25 s on two busy cores.
using FLDCapturerCacheThreaded = FLDCapturerThreaded;

TEST_F(FLDCapturerCacheThreaded, CreationAndReleaseWhileTheCacheSwitchToggles) {
    std::atomic<bool> done{false};
    std::thread toggling([&] {
        for (bool keep = true; !done; keep = !keep) {
            if (keep) qel::utils::keepAlgorithmsCache();
            else qel::utils::clearAlgorithmsCache();
            std::this_thread::yield();
        }
    });
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                tree.open(kDefault).reset();
                ++created;
            }
        });
    for (auto& thread : threads) thread.join();
    done = true;
    toggling.join();
    EXPECT_EQ(created, 12);
    qel::utils::clearAlgorithmsCache();
    EXPECT_EQ(qel::detector::UldEngineHandle::loadedCount(), 0u);
}

}  // namespace
