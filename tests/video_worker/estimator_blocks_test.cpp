// The estimator blocks through their seam: a fake estimator whose result is derived from its
// sample (the sample's frame id as the age in years, or as the first confidence), faces of two
// streams as the bookkeeping leaves them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "video_worker/estimator_blocks.h"
#include "video_worker/worker_samples.h"

namespace {

using namespace murn::vultex;
using namespace murn::vultex::libkoravideoworker;

class Lists : public FaceLists {
public:
    explicit Lists(int streams) : faces_(static_cast<std::size_t>(streams)), mutexes_(static_cast<std::size_t>(streams)) {}
    std::int32_t streamsCount() const override { return static_cast<std::int32_t>(faces_.size()); }
    boost::mutex& facesMutex(std::int32_t s) override { return mutexes_.at(static_cast<std::size_t>(s)); }
    const std::vector<cv::Ptr<TrackedFace>>& faces(std::int32_t s) override { return faces_.at(static_cast<std::size_t>(s)); }
    bool estimatesEnabled(std::int32_t s, EstimateKind kind) const override {
        return kind != EstimateKind::kAgeGender || s != age_gender_off;
    }

    // A face of stream `s` with a best sample and a good sample of version `v` (quality v).
    cv::Ptr<TrackedFace> add(std::int32_t s, std::int32_t track_id, std::int32_t v) {
        auto face = cv::makePtr<TrackedFace>();
        face->track_id = track_id;
        improve(*face, v);
        faces_.at(static_cast<std::size_t>(s)).push_back(face);
        return face;
    }
    // The bookkeeping's new best and good sample, version `v`.
    static void improve(TrackedFace& face, std::int32_t v) {
        RawSample sample = video_worker_test::sampleWithId(face.track_id);
        sample.setFrameId(v);
        face.best_quality_init = true;
        face.best_quality = static_cast<float>(v);
        face.best_quality_sample = sample;
        face.last_good_sample_set = true;
        face.last_good_sample = sample;
        ++face.good_samples_count;
    }

    std::int32_t age_gender_off = -1;

private:
    std::vector<std::vector<cv::Ptr<TrackedFace>>> faces_;
    std::vector<boost::mutex> mutexes_;
};

AgeGenderEstimator::AgeGender ageOf(const RawSample& sample) {
    return {AgeGenderEstimator::AGE_18_TO_37, static_cast<float>(sample.frameId()), AgeGenderEstimator::GENDER_FEMALE};
}

EmotionsEstimator::Emotions emotionsOf(const RawSample& sample) {
    EmotionsEstimator::Emotions e{};
    e.count = 1;
    e.confidence[0] = static_cast<float>(sample.frameId());
    return e;
}

TEST(EstimatorBlocks, AgeAndGenderOfTheBestSampleWhenTheEstimateStartedAgainOnlyWhenItImproves) {
    Lists lists(1);
    const auto face = lists.add(0, 4, 10);
    EstimatorBlock<AgeGenderFields> block(1);
    // The bookkeeping takes a better best sample while the estimate runs.
    auto estimate = [&](const RawSample& s) {
        boost::lock_guard<boost::mutex> lock(lists.facesMutex(0));
        if (face->best_quality < 12) Lists::improve(*face, 12);
        return ageOf(s);
    };
    ASSERT_TRUE(block.cycle(lists, estimate, 100));
    EXPECT_TRUE(face->age_gender_set);
    EXPECT_FALSE(face->age_gender_in_progress);
    EXPECT_EQ(face->age_gender.age_years, 10.0f);
    EXPECT_EQ(face->age_gender_quality, 10.0f);
    EXPECT_EQ(face->age_gender_ticks, 100);
    ASSERT_TRUE(block.cycle(lists, estimate, 200));
    EXPECT_EQ(face->age_gender.age_years, 12.0f);
    // Nothing better: the face is not estimated again; a face without a best sample never is.
    lists.add(0, 5, 0)->best_quality_init = false;
    EXPECT_FALSE(block.cycle(lists, estimate, 300));
    EXPECT_EQ(face->age_gender_ticks, 200);
}

TEST(EstimatorBlocks, EmotionsOfTheLastGoodSampleAgainWithEachNewGoodSample) {
    Lists lists(1);
    const auto face = lists.add(0, 4, 10);
    EstimatorBlock<EmotionsFields> block(1);
    ASSERT_TRUE(block.cycle(lists, emotionsOf, 1));
    EXPECT_TRUE(face->emotions_set);
    EXPECT_EQ(face->emotions.confidence[0], 10.0f);
    EXPECT_EQ(face->emotions_good_samples_count, 1);
    EXPECT_FALSE(block.cycle(lists, emotionsOf, 2));
    // A new good sample of no better quality.
    RawSample same = face->last_good_sample;
    same.setFrameId(11);
    face->last_good_sample = same;
    ++face->good_samples_count;
    ASSERT_TRUE(block.cycle(lists, emotionsOf, 3));
    EXPECT_EQ(face->emotions.confidence[0], 11.0f);
    EXPECT_EQ(face->emotions_good_samples_count, 2);
    EXPECT_FALSE(face->emotions_in_progress);
}

TEST(EstimatorBlocks, StreamsTakenInTurnAndAStreamSwitchedOffCountsAsVisited) {
    Lists lists(2);
    for (int t = 0; t < 3; ++t) {
        lists.add(0, t, 10 + t);
        lists.add(1, 100 + t, 20 + t);
    }
    EstimatorBlock<AgeGenderFields> block(2);
    std::vector<float> order;
    auto estimate = [&](const RawSample& s) {
        order.push_back(static_cast<float>(s.frameId()));
        return ageOf(s);
    };
    for (int c = 0; c < 4; ++c) ASSERT_TRUE(block.cycle(lists, estimate, 10 * (c + 1)));
    EXPECT_EQ(order, (std::vector<float>{10, 20, 11, 21}));
    // Stream 1 off: skipped, yet counted as visited.
    lists.age_gender_off = 1;
    order.clear();
    ASSERT_TRUE(block.cycle(lists, estimate, 50));  // stream 0, visited less recently
    EXPECT_FALSE(block.cycle(lists, estimate, 60));  // stream 1 skipped, stream 0 has no eligible face
    EXPECT_EQ(order, (std::vector<float>{12}));
    EXPECT_FALSE(lists.faces(1)[2]->age_gender_set);
    lists.age_gender_off = -1;
    ASSERT_TRUE(block.cycle(lists, estimate, 70));
    EXPECT_EQ(order.back(), 22.0f);
}

TEST(EstimatorBlocks, AFailedEstimateIsTriedAgainOnlyWithABetterBestSampleAndKeepsTheResultBefore) {
    Lists lists(1);
    const auto face = lists.add(0, 4, 10);
    EstimatorBlock<AgeGenderFields> block(1);
    ASSERT_TRUE(block.cycle(lists, ageOf, 1));
    Lists::improve(*face, 11);
    bool fail = true;
    auto estimate = [&](const RawSample& s) {
        if (fail) throw std::runtime_error("injected");
        return ageOf(s);
    };
    EXPECT_THROW(block.cycle(lists, estimate, 2), std::runtime_error);
    EXPECT_FALSE(face->age_gender_in_progress);
    EXPECT_TRUE(face->age_gender_set);
    EXPECT_EQ(face->age_gender.age_years, 10.0f);
    fail = false;
    EXPECT_FALSE(block.cycle(lists, estimate, 3));
    Lists::improve(*face, 12);
    ASSERT_TRUE(block.cycle(lists, estimate, 4));
    EXPECT_EQ(face->age_gender.age_years, 12.0f);
    EXPECT_EQ(face->age_gender_quality, 12.0f);
}

// Two threads of a block while the bookkeeping keeps improving the faces: every face ends with
// the estimate of its last best sample, and no two estimates ran at once.
TEST(EstimatorBlocksThreaded, TwoThreadsAndTheBookkeeping) {
    Lists lists(2);
    for (int t = 0; t < 4; ++t) {
        lists.add(0, t, 0);
        lists.add(1, 10 + t, 0);
    }
    EstimatorBlock<AgeGenderFields> block(2);
    std::atomic<int> running{0}, overlaps{0};
    auto estimate = [&](const RawSample& s) {
        if (++running > 1) ++overlaps;
        std::this_thread::yield();
        --running;
        return ageOf(s);
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            std::int64_t now = 0;
            while (!stop) block.cycle(lists, estimate, ++now);
        });
    }
    for (int v = 1; v <= 50; ++v) {
        for (int s = 0; s < 2; ++s) {
            boost::lock_guard<boost::mutex> lock(lists.facesMutex(s));
            for (const auto& f : lists.faces(s)) Lists::improve(*f, v);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (int wait = 0; wait < 2000; ++wait) {
        bool done = true;
        for (int s = 0; s < 2; ++s) {
            boost::lock_guard<boost::mutex> lock(lists.facesMutex(s));
            for (const auto& f : lists.faces(s)) done = done && f->age_gender_set && f->age_gender.age_years == 50.0f;
        }
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    for (int s = 0; s < 2; ++s) {
        for (const auto& f : lists.faces(s)) {
            EXPECT_EQ(f->age_gender.age_years, 50.0f);
            EXPECT_EQ(f->age_gender_quality, 50.0f);
        }
    }
}

}  // namespace
