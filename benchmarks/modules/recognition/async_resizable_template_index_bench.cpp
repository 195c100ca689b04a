// Adds to an asynchronous index of a million "1000_1" templates while its merges run: one add
// every millisecond for five seconds, each add timed alone. The counters give the longest and the
// mean add; a merge copies the large index on its own thread and swaps it in in constant time, so
// no add waits for it.
// Then the time from the return of the last call until positions 0 to size - 1 name every
// template, with no further call: after a thousand removals one at a time, and after a
// concatenation of five hundred templates into the idle index.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modules/recognition/async_resizable_template_index.h"
#include "modules/recognition/template_forms.h"
#include "support/benchmark_once.h"

namespace {

using qel::modules::AsyncResizableTemplateIndex;
using qel::modules::SyncResizableTemplateIndex;

std::vector<qel::data::Template> templatePool() {
    std::mt19937 random(2026);
    std::vector<qel::data::Template> pool;
    for (int i = 0; i < 1000; ++i) pool.push_back(vultex_test::makeRandomBlockTemplate("1000_1", random));
    return pool;
}

// `size` templates under "t0", "t1", ..., all merged.
void fill(AsyncResizableTemplateIndex& index, const std::vector<qel::data::Template>& pool, std::int64_t size) {
    SyncResizableTemplateIndex filled(size, "1000_1");
    for (std::int64_t i = 0; i < size; ++i) filled.add(pool[i % pool.size()], "t" + std::to_string(i));
    index.concatenate(filled);
    index.waitForMerge();
}

void BM_AddLatencyWhileMerging(benchmark::State& state) {
    const auto size = state.range(0);
    const std::vector<qel::data::Template> pool = templatePool();
    AsyncResizableTemplateIndex index(0, "1000_1");
    fill(index, pool, size);
    double longest = 0, total = 0;
    std::int64_t adds = 0;
    for (auto _ : state) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            const auto start = std::chrono::steady_clock::now();
            index.add(pool[adds % pool.size()], "a" + std::to_string(adds));
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            longest = std::max(longest, ms);
            total += ms;
            ++adds;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    index.waitForMerge();
    state.counters["longest_add_ms"] = longest;
    state.counters["mean_add_ms"] = total / static_cast<double>(adds);
    state.counters["adds"] = static_cast<double>(adds);
    state.counters["merged"] = static_cast<double>(index.capacity());
}

void BM_PositionsAfterTheLastCall(benchmark::State& state) {
    const auto size = state.range(0);
    const std::vector<qel::data::Template> pool = templatePool();
    AsyncResizableTemplateIndex index(0, "1000_1");
    fill(index, pool, size);
    const auto untilMerged = [&] {
        const auto start = std::chrono::steady_clock::now();
        index.waitForMerge();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    double afterRemovals = 0, afterConcatenation = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < 1000; ++i) index.remove("t" + std::to_string(i * (size / 1000)));
        afterRemovals = untilMerged();
        SyncResizableTemplateIndex other(500, "1000_1");
        for (int i = 0; i < 500; ++i) other.add(pool[static_cast<std::size_t>(i)], "c" + std::to_string(i));
        index.concatenate(other);
        afterConcatenation = untilMerged();
    }
    state.counters["after_removals_ms"] = afterRemovals;
    state.counters["after_concatenation_ms"] = afterConcatenation;
    state.counters["merged"] = static_cast<double>(index.capacity());
    state.counters["size"] = static_cast<double>(index.size());
}

}  // namespace

BENCHMARK(BM_AddLatencyWhileMerging)->Arg(bench_once::size(1000000, 3000))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PositionsAfterTheLastCall)->Arg(3000)->Arg(bench_once::size(1000000, 3000))->Iterations(1)->Unit(benchmark::kSecond);
