// Six-crop and key-point recognizers on several threads: two of each method share their
// networks (loaded once) and give the one-thread templates.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "recognizer/cnn_loader.h"
#include "recognizer/method_params.h"
#include "keypoint_parts_support.h"

using namespace murn::vultex;
using namespace eye_parts_test;
using namespace keypoint_parts_test;
using test_support::Bytes;
using test_support::RecordingStream;

TEST(SixCropAndKeyPointThreaded, TwoRecognizersOfEachMethodGiveTheOneThreadTemplates) {
    fdaKey();
    MeshSamples meshes;
    const std::vector<RawSample> samples{meshes.portrait(), meshes.orl(3, 4)};
    PartSet set;
    const MethodParams& six = *findMethod("method7");
    std::vector<std::string> parts;
    for (int i = 0; i < 5; ++i) parts.push_back(set.part("method7", i, "c" + std::to_string(i) + ".bin", eyeNetwork(8, 1 + i)));
    parts.push_back(set.part("method7", 5, "h.bin", headNetwork(static_cast<int>(six.feature_size), {48, 1, 1})));
    const std::string six_path = set.config("six.yml", "method7", parts);
    const std::string key_path = keyPointSet(set, *findMethod("method8v7"), eyeNetwork(64), 64);

    std::vector<Bytes> expected;
    {
        const auto a = create(six_path, kProcessingFlag), b = create(key_path, kProcessingFlag);
        for (const RawSample& s : samples) expected.push_back(templateBytes(*a, s));
        for (const RawSample& s : samples) expected.push_back(templateBytes(*b, s));
    }
    const std::uint64_t loads = util::CNNLoader::loadCount();
    std::vector<std::unique_ptr<Recognizer>> recognizers;
    for (const std::string* path : {&six_path, &six_path, &key_path})
        recognizers.push_back(create(*path, kProcessingFlag));
    // The second key-point recognizer shares the first one's fitter: its file is never read again.
    std::filesystem::remove(set.tree().root + "/share/fitter_fda.bin");
    recognizers.push_back(create(key_path, kProcessingFlag));
    EXPECT_EQ(util::CNNLoader::loadCount() - loads, 6u + 3u);  // each network file once
    std::vector<std::vector<Bytes>> made(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 2; ++round)
                for (const RawSample& s : samples) made[i].push_back(templateBytes(*recognizers[i], s));
        });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(made[i].size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(made[i][k], expected[(i / 2) * 2 + k % 2]) << i << " " << k;
    }
}
