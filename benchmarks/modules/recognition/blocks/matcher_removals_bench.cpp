// The matcher on an asynchronous index of 200,000 random "1000_1" templates, 100 single-template
// queries with k = 10, with no removal pending and with 100,000 removals waiting for the next
// merge: removed templates are skipped inside the pass, so pending removals cost no more than
// the templates they leave.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/context/v2/context.h"
#include "modules/recognition/async_resizable_template_index.h"
#include "modules/recognition/blocks/matcher_module.h"
#include "modules/recognition/blocks/roc_installation.h"
#include "modules/recognition/blocks/template_index_module.h"
#include "modules/recognition/template_forms.h"
#include "support/benchmark_once.h"

namespace {

using qel::data::Template;
using qel::data::context::v2::Context;

// Times a matcher block searching an asynchronous index that holds a chosen number of removals,
// passed as the benchmark argument. Setup fills the index in bulk, adds one more template, waits
// for merging and only then removes, all outside the timed loop. The matcher receives the same
// shared array through a fresh Context for each query, so one iteration measures 100 separate
// single-query searches.
void BM_SearchWithPendingRemovals(benchmark::State& state) {
    constexpr std::int64_t kTemplates = 200000, kQueries = 100;
    const std::int64_t removals = state.range(0);
    std::mt19937 random(7);
    auto array = std::make_shared<qel::modules::TemplateIndexArray>(kTemplates, "1000_1", true);
    // The reference form of dynamic_cast throws std::bad_cast if the array holds another kind of
    // index, so a different type cannot be measured unnoticed.
    auto& index = dynamic_cast<qel::modules::AsyncResizableTemplateIndex&>(*array->index);
    {
        qel::modules::SyncResizableTemplateIndex filled(kTemplates, "1000_1");
        for (std::int64_t i = 0; i < kTemplates; ++i) {
            filled.add(vultex_test::makeRandomBlockTemplate("1000_1", random), "t" + std::to_string(i));
        }
        index.concatenate(filled);
    }
    index.add(vultex_test::makeRandomBlockTemplate("1000_1", random), "last");
    // Must come before the removals: it finishes merging the filled templates first, so that work
    // stays apart from the removals below.
    index.waitForMerge();
    // Takes out even-numbered names: 3 removals drop t0, t2 and t4. With 100,000 the last is
    // t199998, so that is the largest count for which every name exists.
    for (std::int64_t i = 0; i < removals; ++i) index.remove("t" + std::to_string(2 * i));
    std::vector<std::shared_ptr<Template>> queries;
    for (std::int64_t q = 0; q < kQueries; ++q) {
        // Removing draws no random numbers, so seed 7 gives the same queries for every removal
        // count.
        queries.push_back(std::make_shared<Template>(vultex_test::makeRandomBlockTemplate("1000_1", random)));
    }
    Context config;
    config["@sdk_path"] = vultex_test::rocInstallation({{"1000_1", vultex_test::table1000()}});
    config["threads_count"] = 4LL;
    qel::modules::MatcherModule block(config);
    for (auto _ : state) {
        for (const auto& query : queries) {
            Context data;
            data["template_index"] = array;
            data["queries"] = query;
            data["knn"] = 10LL;
            block.process(data);
            benchmark::DoNotOptimize(data);
        }
    }
    state.counters["pending_removals"] = static_cast<double>(removals);
}

}  // namespace

BENCHMARK(BM_SearchWithPendingRemovals)->Arg(0)->Arg(bench_once::size(100000, 1000))->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(3));
