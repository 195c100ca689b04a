// Recognizers of one part file on several threads: one shared network, each its own workspace.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "recognizer/cnn_loader.h"
#include "recognizer/method_params.h"
#include "eye_parts_support.h"

using namespace murn::vultex;
using namespace eye_parts_test;
using test_support::Bytes;
using test_support::RecordingStream;

// Compares templates made concurrently by four recognizers with those one recognizer made
// beforehand on a single thread. The samples differ slightly in eye position, so a workspace
// shared by mistake could show up as a wrong template.
TEST(EyeAlignedThreaded, FourRecognizersOfOneFileGiveTheOneThreadTemplates) {
    PartSet set;
    const std::string path = standardSet(set, *findMethod("method6v5"), true, false, 96);
    std::vector<RawSample> samples;
    for (const float dx : {0.f, 1.5f, -2.f, 3.f}) samples.push_back(portraitSample({291 + dx, 167}, {390, 168 - dx}));

    // Stays alive throughout, keeping the network loaded, which is why the four later recognizers
    // add nothing to the load count.
    const auto single = create(path, kProcessingFlag);
    std::vector<Bytes> expected;
    for (const RawSample& s : samples) expected.push_back(templateBytes(*single, s));

    const std::uint64_t loads = util::CNNLoader::loadCount();
    std::vector<std::unique_ptr<Recognizer>> recognizers;
    for (int i = 0; i < 4; ++i) recognizers.push_back(create(path, kProcessingFlag));
    EXPECT_EQ(util::CNNLoader::loadCount(), loads);
    // Sized before the threads start; each thread appends only to its own element, so no lock is
    // needed.
    std::vector<std::vector<Bytes>> made(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round)
                for (const RawSample& s : samples) made[i].push_back(templateBytes(*recognizers[i], s));
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        // Three rounds of four samples give 12 templates, and entry 5 belongs to sample 5 % 4 = 1.
        ASSERT_EQ(made[i].size(), 12u);
        for (std::size_t k = 0; k < made[i].size(); ++k) EXPECT_EQ(made[i][k], expected[k % 4]) << i << " " << k;
    }
}
