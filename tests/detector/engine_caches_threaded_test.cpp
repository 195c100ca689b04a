// The detector engine caches under threads: adapters of equal keys built, used and destroyed
// on several threads while others keep and clear the caches; adapters sharing one engine
// detecting at once; RetinaFace adapters, which never share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "detector/blf/blf_adapter.h"
#include "detector/blf_test_model.h"
#include "detector/real_models.h"
#include "detector/retinaface/retinaface_adapter.h"
#include "detector/retinaface_test_model.h"
#include "detector/test_model_keys.h"
#include "utils/algorithms_cache.h"

namespace qel {
namespace {

using namespace detector_test;

// Each call returns a new object, yet keys built from it are equal because of this flag. Without
// it, only copies of one settings object would lead to the same engine.
cnn::RuntimeSettings sharingSettings() {
    cnn::RuntimeSettings settings;
    settings.no_advanced_multithreading = true;
    return settings;
}

// Runs `work` and fails when it does not finish within a minute.
void inBoundedTime(const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // get rethrows what work threw, so an exception on the other thread fails the test and is not
    // lost with the future.
    done.get();
}

TEST(DetectorCachesThreaded, AdaptersComeAndGoWhileCachesAreKeptAndCleared) {
    useTestKeyTable();
    BlfFile blf;
    // A model with one anchor and one score can give at most one face, which is why the threads
    // below expect exactly one record.
    blf.anchors = {{0.5f, 0.5f, 1, 1}};
    const auto row = blfRow(blf.anchors[0], 0.5f, 0.5f, 0.4f, 0.4f,
                            {.375f, .375f, .625f, .375f, .5f, .5f, .5f, .625f, .25f, .4375f, .75f, .4375f});
    blf.regressions.assign(row.begin(), row.end());
    blf.scores = {2.f};
    const TempFile blf_file(blfFileBytes(blf, "blf-front"), "blf");
    const TempFile retinaface_file(retinafaceFileBytes(RetinafaceFile()), "retinaface");
    const auto image = imageOf(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(50)));
    const detector::EngineKey key{blf_file.path, "blf-front", sharingSettings()};

    inBoundedTime([&] {
        // lasting and probe hold the shared engine for the whole run, so no clear can free it, and
        // each thread must meet the very engine that probe has.
        const BlfAdapter lasting(blf_file.path, "blf-front", sharingSettings(), .5f, .3f, 0);
        const detector::BlfEngineHandle probe(key);
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 3; ++t)
            users.emplace_back([&] {
                for (int i = 0; i < 40; ++i) {
                    BlfAdapter adapter(blf_file.path, "blf-front", sharingSettings(), .5f, .3f, 0);
                    std::vector<DetectedRect> records;
                    adapter.detect(image, records, false);
                    // The temporary handle asks the cache anew on each turn. A mismatch is only
                    // counted here, because a fatal assertion would leave just the thread's
                    // lambda, and the total is checked after the threads have joined.
                    if (records.size() != 1 || detector::BlfEngineHandle(key).engine() != probe.engine()) ++wrong;
                    // Built and destroyed without detecting: its engine is not shared, so each
                    // turn adds and removes a cache entry while the other threads and the toggler
                    // are at work.
                    RetinafaceAdapter own(retinaface_file.path, "refa-a", sharingSettings(), 32, 1000, .5f, .4f, .5f, 0);
                }
            });
        std::thread toggler([&] {
            for (int i = 0; !stop; ++i) {
                if (i % 2)
                    utils::keepAlgorithmsCache();
                else
                    utils::clearAlgorithmsCache();
                std::this_thread::yield();
            }
        });
        for (auto& user : users) user.join();
        // The toggler stops only after the users have joined, so the caches are kept and cleared
        // during all of their work.
        stop = true;
        toggler.join();
        EXPECT_EQ(wrong.load(), 0);  // one engine while adapters of the key live
    });
    // lasting and probe ended with the lambda, so no handle is left. Engines that were still being
    // kept must go now, in both caches.
    utils::clearAlgorithmsCache();
    EXPECT_EQ(detector::BlfEngineHandle::loadedCount(), 0u);
    EXPECT_EQ(detector::RetinafaceEngineHandle::loadedCount(), 0u);
}

TEST(DetectorCachesThreaded, AdaptersSharingAnEngineDetectAtOnce) {
    useInstalledKeyTable();
    const auto portrait = imageOf(photo("portrait.jpg"));
    // Stays alive to the end of the test, so the adapters built on the threads find its engine
    // already loaded.
    BlfAdapter reference(modelPath("blf_front.bin"), "blf-front", sharingSettings(), .5f, .3f, .5f);
    std::vector<DetectedRect> expected;
    reference.detect(portrait, expected, false);
    ASSERT_EQ(expected.size(), 1u);

    inBoundedTime([&] {
        std::atomic<int> different{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                BlfAdapter adapter(modelPath("blf_front.bin"), "blf-front", sharingSettings(), .5f, .3f, .5f);
                for (int i = 0; i < 10; ++i) {
                    std::vector<DetectedRect> records;
                    adapter.detect(portrait, records, false);
                    // Rectangle and score must match exactly, with no tolerance, so that a
                    // detection disturbed by the other thread shows up even as a small change in
                    // the score.
                    if (records.size() != 1 || records[0].rect != expected[0].rect || records[0].score != expected[0].score)
                        ++different;
                }
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(different.load(), 0);
    });
    // Only reference is alive here, so an engine of its own left behind by a thread's adapter
    // would raise the count above one.
    EXPECT_EQ(detector::BlfEngineHandle::loadedCount(), 1u);
}

}  // namespace
}  // namespace qel
