// Rank-1 identification on the ORL faces with pixel-feature templates of "Method_12.30".
#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <cstdlib>
#include <limits>
#include <sstream>

#include "config/config_with_overrides.h"
#include "recognizer/roc_curve.h"
#include "recognizer/templates_index.h"
#include "support/orl_templates.h"

using namespace murn::vultex;

namespace {

// Sums squared differences in double, so that float rounding does not build up over the vector:
// {1, 2} and {3, 5} give 4 + 9 = 13. The length comes from a, so b must be at least as long.
double sqDistance(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return s;
}

}  // namespace

// For each seed, finds every probe's nearest gallery face twice, by brute force on the float
// features and by an index search on the quantised templates, then compares the two hit rates.
TEST(OrlSearchThreaded, RankOneOfQuantisedTemplatesFollowsTheFeatures) {
    const MethodParams& m = *findMethod("method12v30");
    // With MEMORY the first argument is the YAML text itself, not a file name.
    cv::FileStorage storage("%YAML:1.0\nroc: [0, 0, 0, 0, 10000, 1, 1, 1]\n",
                            cv::FileStorage::READ | cv::FileStorage::MEMORY);
    // Takes the storage by address, so storage must outlive config.
    ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    util::ROCCurve roc;
    util::readROCCurve(roc, config);
    // VULTEX_ORL_SEEDS="1,2,3" runs more projections (one by default, for time).
    std::vector<unsigned> seeds;
    const char* list = std::getenv("VULTEX_ORL_SEEDS");
    // Each pass reads a number and the comma after it. Past the last number the comma read hits
    // the end, which ends the loop.
    for (std::stringstream in(list ? list : "1"); in.good();) {
        unsigned seed = 0;
        char comma = 0;
        if (in >> seed) seeds.push_back(seed);
        in >> comma;
    }
    // Text that starts with no number leaves the list empty, and the test would otherwise pass
    // without checking anything.
    ASSERT_FALSE(seeds.empty());
    for (unsigned seed : seeds) {
        const test_support::OrlSet set = test_support::orlFeatures(test_support::orlDirectory(), seed);
        ASSERT_EQ(set.gallery.size(), 200u) << "ORL faces missing under " << test_support::orlDirectory();
        int reference_hits = 0;
        for (const auto& probe : set.probes) {
            // Starting at infinity lets the first gallery face win; on a tie the earlier one
            // stays.
            double best = std::numeric_limits<double>::infinity();
            int person = -1;
            for (const auto& g : set.gallery) {
                const double d = sqDistance(probe.features, g.features);
                if (d < best) best = d, person = g.person;
            }
            reference_hits += person == probe.person;
        }
        TemplateChunkAllocator allocator(m);
        const auto gallery = test_support::orlTemplates(m, allocator, set.gallery);
        const auto probes = test_support::orlTemplates(m, allocator, set.probes);
        // Borrowed pointers in the order of set.gallery and set.probes; the smart pointers above
        // keep ownership.
        std::vector<const apiObject*> g, p;
        for (const auto& t : gallery) g.push_back(t.get());
        for (const auto& t : probes) p.push_back(t.get());
        BufferedTemplatesIndex index(m, 4, g.size(), g.data());
        // One slot per probe is enough because the search asks for one result each.
        std::vector<std::int64_t> positions(p.size());
        std::vector<float> distances(p.size()), fars(p.size()), frrs(p.size());
        searchTemplates(m, roc, true, static_cast<std::int64_t>(p.size()), p.data(), index, 1,
                        {positions.data(), distances.data(), fars.data(), frrs.data(), nullptr});
        int hits = 0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            // A position indexes the gallery as it was given to the index, so it also finds the
            // person in set.gallery.
            hits += set.gallery[static_cast<std::size_t>(positions[i])].person == set.probes[i].person;
            EXPECT_EQ(distances[i], templateDistance(m, p[i], g[static_cast<std::size_t>(positions[i])]));
        }
        const double rate = hits / 200.0, reference = reference_hits / 200.0;
        // With 200 probes, 0.88 means 176 hits, and the tolerance of 0.02 below is four faces.
        EXPECT_GE(rate, 0.88) << "seed " << seed;
        EXPECT_NEAR(rate, reference, 0.02) << "seed " << seed;
        std::printf("seed %u: rank-1 %.3f (unquantised features %.3f)\n", seed, rate, reference);
    }
}
