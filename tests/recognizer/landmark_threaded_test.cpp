// Landmark-aligned recognizers on several threads: two members on one FDA file, two recognizers
// of each, every recognizer used by four threads in turn while the others run, give the
// one-thread templates; the FDA model and each network are read once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fitter/cnn_fitter_model.h"
#include "recognizer/cnn_loader.h"
#include "recognizer/method_params.h"
#include "keypoint_parts_support.h"

using namespace murn::vultex;
using namespace eye_parts_test;
using namespace keypoint_parts_test;
using test_support::Bytes;

TEST(LandmarkExtractionThreaded, TwoRecognizersOfTwoMembersEachUsedByFourThreadsGiveTheOneThreadTemplates) {
    fdaKey();
    const CapturedSamples captured;
    const std::vector<RawSample> samples{captured.orl(3, 4), captured.orl(17, 9)};
    PartSet set;
    const std::vector<std::string> paths{
        keyPointSet(set, *findMethod("method10v30"), eyeNetwork(48, 2, {3, 112, 112}), 48),
        keyPointSet(set, *findMethod("method9v30mask"), eyeNetwork(48, 4, {3, 65, 112}), 48)};

    std::vector<std::vector<Bytes>> expected;
    for (const std::string& path : paths) {
        const auto r = create(path, kProcessingFlag);
        expected.emplace_back();
        for (const RawSample& s : samples) expected.back().push_back(templateBytes(*r, s));
        EXPECT_EQ(std::set<Bytes>(expected.back().begin(), expected.back().end()).size(), samples.size());
    }
    const std::uint64_t loads = util::CNNLoader::loadCount(), fitters = qel::fitter::cnnFitterModelReads();
    std::vector<std::unique_ptr<Recognizer>> recognizers;
    for (const std::string& path : paths)
        for (int copy = 0; copy < 2; ++copy) recognizers.push_back(create(path, kProcessingFlag));
    EXPECT_EQ(util::CNNLoader::loadCount() - loads, 6u);           // parts 1 to 3 of each member
    EXPECT_EQ(qel::fitter::cnnFitterModelReads() - fitters, 1u);  // one FDA model for both

    // Four threads per recognizer, taking turns on it (a recognizer refuses a second extraction
    // while one runs); the four recognizers extract at the same time.
    constexpr std::size_t kThreadsEach = 4;
    const std::size_t count = recognizers.size() * kThreadsEach;
    std::vector<std::mutex> turns(recognizers.size());
    std::vector<std::vector<Bytes>> made(count);
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < count) std::this_thread::yield();
            // Each thread starts at another sample.
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const std::lock_guard<std::mutex> turn(turns[t / kThreadsEach]);
                made[t].push_back(templateBytes(*recognizers[t / kThreadsEach], samples[(t + i) % samples.size()]));
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < count; ++t) {
        const std::vector<Bytes>& own = expected[t / kThreadsEach / 2];
        ASSERT_EQ(made[t].size(), samples.size());
        for (std::size_t i = 0; i < made[t].size(); ++i)
            EXPECT_EQ(made[t][i], own[(t + i) % samples.size()]) << "thread " << t << " template " << i;
    }
}
