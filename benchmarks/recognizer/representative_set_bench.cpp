// Representative template sets of 1,000 "Method_12.30" templates (100 synthetic identities of
// ten; 200 when run once), set size 10: every cost computed in full against the selection that
// keeps each template's nearest and second-nearest chosen distances. The distance table is built
// once; the cached run checks that its selection equals the full-cost one (counter equal_to_full).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/representative_set.h"
#include "support/benchmark_once.h"

using namespace murn::vultex;

namespace {

constexpr std::size_t kSetSize = 10;
const std::size_t kTemplates = static_cast<std::size_t>(bench_once::size(1000, 200));

// The input shared by both selections. The fixed random seed gives both the same distances.
struct Table {
    std::vector<double> distances;
    std::vector<unsigned char> inviolable = std::vector<unsigned char>(kTemplates, 0);

    Table() {
        const MethodParams& m = *findMethod("method12v30");
        // Declared before the templates, so it is destroyed after them when the constructor ends;
        // only the distances outlive it.
        TemplateChunkAllocator allocator(m);
        std::mt19937 rng(5);
        std::normal_distribution<float> normal(0.0f, 0.05f);
        std::vector<std::unique_ptr<BufferedTemplate>> templates;
        std::vector<float> centre(m.feature_size + m.small_feature_size), f(centre.size());
        for (std::size_t i = 0; i < kTemplates; ++i) {
            // Every tenth template starts a new identity: 0 to 9 share one centre, 10 to 19 the
            // next.
            if (i % 10 == 0)
                for (float& v : centre) v = normal(rng);
            // The noise has half the centre's spread, 0.025 against 0.05, which keeps an
            // identity's templates close together.
            for (std::size_t k = 0; k < f.size(); ++k) f[k] = centre[k] + 0.5f * normal(rng);
            templates.push_back(std::make_unique<BufferedTemplate>(m, f.data(), f.data() + m.feature_size, allocator));
        }
        // A full symmetric matrix, row by row. Each pair is computed once and written to both
        // places, and the diagonal stays 0; 1,000 templates need 499,500 distances.
        distances.assign(kTemplates * kTemplates, 0.0);
        for (std::size_t i = 0; i < kTemplates; ++i)
            for (std::size_t j = i + 1; j < kTemplates; ++j)
                distances[i * kTemplates + j] = distances[j * kTemplates + i] =
                    templateDistance(m, templates[i].get(), templates[j].get());
    }
};

const Table& table() {
    static const Table instance;
    return instance;
}

// Carries the full-cost selection from one benchmark run to the next; empty until that run has
// finished.
std::vector<unsigned char>& fullResult() {
    static std::vector<unsigned char> result;
    return result;
}

void BM_RepresentativeSet(benchmark::State& state) {
    const bool cached = state.range(0) == 1;
    const representative::Problem problem{table().distances, kTemplates, table().inviolable, kSetSize};
    std::vector<unsigned char> chosen;
    for (auto _ : state) {
        // The selection writes into this vector, so each iteration starts again from the
        // inviolable flags.
        chosen = table().inviolable;
        if (cached) representative::selectCached(problem, chosen);
        else representative::selectFullCost(problem, chosen);
        benchmark::DoNotOptimize(chosen.data());
    }
    // The comparison needs the full-cost run to come first. If only the cached run is selected,
    // the stored result is empty and the counter is left out.
    if (!cached) fullResult() = chosen;
    else if (!fullResult().empty()) state.counters["equal_to_full"] = chosen == fullResult() ? 1 : 0;
}
// Argument 0, the full-cost run, is registered first so that its result is there for the cached
// run.
BENCHMARK(BM_RepresentativeSet)->Arg(0)->Arg(1)->ArgName("cached")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
