// Six-crop, key-point and landmark-aligned recognizers on several threads: two of each method
// share their networks (loaded once; one FDA model for the key-point parts) and give the
// one-thread templates.
#include <gtest/gtest.h>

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
using test_support::RecordingStream;

TEST(SixCropAndKeyPointThreaded, TwoRecognizersOfEachMethodGiveTheOneThreadTemplates) {
    fdaKey();
    const CapturedSamples captured;
    const std::vector<RawSample> samples{captured.orl(3, 4), captured.orl(17, 9)};
    PartSet set;
    const MethodParams& six = *findMethod("method7");
    std::vector<std::string> parts;
    // Five crop files with 8 outputs each; the eye-region file runs twice, which makes the 6 * 8 =
    // 48 inputs of the head below.
    for (int i = 0; i < 5; ++i) parts.push_back(set.part("method7", i, "c" + std::to_string(i) + ".bin", eyeNetwork(8, 1 + i)));
    parts.push_back(set.part("method7", 5, "h.bin", headNetwork(static_cast<int>(six.feature_size), {48, 1, 1})));
    const std::string six_path = set.config("six.yml", "method7", parts);
    const std::string key_path = keyPointSet(set, *findMethod("method8v7"), eyeNetwork(64), 64);
    // Two landmark-aligned members, their key-point parts on the same FDA file.
    const std::string face_path = keyPointSet(set, *findMethod("method10v30"), eyeNetwork(48, 2, {3, 112, 112}), 48);
    // This part's network takes an input of 65 rows by 112 columns, where the face part above
    // takes 112 by 112.
    const std::string mask_path = keyPointSet(set, *findMethod("method9v30mask"), eyeNetwork(48, 4, {3, 65, 112}), 48);
    const std::vector<const std::string*> paths{&six_path, &key_path, &face_path, &mask_path};

    std::vector<std::vector<Bytes>> expected;
    for (const std::string* path : paths) {
        // This recognizer is gone at the end of each round, before the counters are read below.
        // The counts expected later therefore include reading each file again: networks are shared
        // between recognizers that exist together, not kept for later ones.
        const auto r = create(*path, kProcessingFlag);
        expected.emplace_back();
        for (const RawSample& s : samples) expected.back().push_back(templateBytes(*r, s));
    }
    const std::uint64_t loads = util::CNNLoader::loadCount(), fitters = qel::fitter::cnnFitterModelReads();
    std::vector<std::unique_ptr<Recognizer>> recognizers;
    for (const std::string* path : paths)
        for (int copy = 0; copy < 2; ++copy) recognizers.push_back(create(*path, kProcessingFlag));
    // Eight recognizers, but each pair loads its files once: six for the six-crop method (five
    // crops and the head) and three for each of the other sets.
    EXPECT_EQ(util::CNNLoader::loadCount() - loads, 6u + 3u + 3u + 3u);  // each file once
    EXPECT_EQ(qel::fitter::cnnFitterModelReads() - fitters, 1u);      // one FDA file for all three
    // Sized before the threads start and not resized afterwards. Each thread appends to its own
    // entry, so no lock is needed.
    std::vector<std::vector<Bytes>> made(recognizers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < recognizers.size(); ++i)
        threads.emplace_back([&, i] {
            // Two rounds over two samples give four templates per thread, in the order 0, 1, 0, 1.
            for (int round = 0; round < 2; ++round)
                for (const RawSample& s : samples) made[i].push_back(templateBytes(*recognizers[i], s));
        });
    // The results may be read only after all threads have finished.
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < recognizers.size(); ++i) {
        ASSERT_EQ(made[i].size(), 4u);
        // The copies of one configuration are neighbours, so i / 2 finds its path and k % 2 the
        // sample: i = 5, k = 3 is the second recognizer of the third path on sample 1.
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(made[i][k], expected[i / 2][k % 2]) << i << " " << k;
    }
}
