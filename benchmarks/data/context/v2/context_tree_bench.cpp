// Context maps and arrays against std::map and std::vector of the same shape.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "data/context/v2/context.h"

using qel::data::context::v2::Context;

namespace {

// Builds, reads and walks the same integers held in a Context tree and in the standard containers,
// in pairs of benchmarks with matching loops. The four builder functions supply both the build
// timings and the data for the lookups and walks, which fill their container before the timed loop
// starts. Sums and built objects go through DoNotOptimize, so the compiler can't drop the work
// that made them. The last pair builds a nested tree of small arrays instead, and can push other
// data through the caches between rounds.
constexpr int kMembers = 10000;
constexpr int kElements = 100000;

// The numbers run through i * 7919 % 10000, so they start 0, 7919, 5838. As 7919 shares no factor
// with 10000, each number from 0 to 9999 turns up exactly once and the maps get 10000 members,
// inserted out of order. The largest product, 9999 * 7919, is about 79 million and fits an int; a
// much larger kMembers would overflow it.
const std::vector<std::string>& keys() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> k;
        for (int i = 0; i < kMembers; ++i) k.push_back("member_" + std::to_string(i * 7919 % kMembers));
        return k;
    }();
    return all;
}

// A member's value is its insertion position, not the number in its name: member_7919 holds 1.
Context contextMap() {
    Context map = Context::createObject();
    for (int i = 0; i < kMembers; ++i) map[keys()[i]] = static_cast<long long>(i);
    return map;
}

std::map<std::string, long long> stdMap() {
    std::map<std::string, long long> map;
    for (int i = 0; i < kMembers; ++i) map[keys()[i]] = i;
    return map;
}

Context contextArray() {
    Context array = Context::createArray();
    for (int i = 0; i < kElements; ++i) array.push_back(static_cast<long long>(i));
    return array;
}

std::vector<long long> stdVector() {
    std::vector<long long> array;
    for (int i = 0; i < kElements; ++i) array.push_back(i);
    return array;
}

void BM_BuildMap_Context(benchmark::State& state) {
    // The returned tree is a temporary that dies at the end of the statement, so a round covers
    // freeing it as well as building it.
    for (auto _ : state) benchmark::DoNotOptimize(contextMap());
}
void BM_BuildMap_Std(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(stdMap());
}
void BM_BuildArray_Context(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(contextArray());
}
void BM_BuildArray_Std(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(stdVector());
}

void BM_LookupKey_Context(benchmark::State& state) {
    const Context map = contextMap();
    for (auto _ : state) {
        long long sum = 0;
        for (const auto& key : keys()) sum += map.at(key).get<long long>();
        benchmark::DoNotOptimize(sum);
    }
}
void BM_LookupKey_Std(benchmark::State& state) {
    const auto map = stdMap();
    for (auto _ : state) {
        long long sum = 0;
        // Keys come in insertion order, which jumps about the map's sorted order, so successive
        // lookups take different paths down the tree.
        for (const auto& key : keys()) sum += map.at(key);
        benchmark::DoNotOptimize(sum);
    }
}

void BM_LookupIndex_Context(benchmark::State& state) {
    const Context array = contextArray();
    for (auto _ : state) {
        // The elements add up to 4999950000, more than 32 bits hold, so the sum has to be a long
        // long.
        long long sum = 0;
        for (std::int64_t i = 0; i < kElements; ++i) sum += array[i].get<long long>();
        benchmark::DoNotOptimize(sum);
    }
}
void BM_LookupIndex_Std(benchmark::State& state) {
    const auto array = stdVector();
    for (auto _ : state) {
        long long sum = 0;
        for (std::size_t i = 0; i < array.size(); ++i) sum += array.at(i);
        benchmark::DoNotOptimize(sum);
    }
}

void BM_WalkMap_Context(benchmark::State& state) {
    const Context map = contextMap();
    for (auto _ : state) {
        long long sum = 0;
        for (auto it = map.kvcbegin(); it != map.kvcend(); ++it) sum += it->second.get<long long>();
        benchmark::DoNotOptimize(sum);
    }
}
void BM_WalkMap_Std(benchmark::State& state) {
    const auto map = stdMap();
    for (auto _ : state) {
        long long sum = 0;
        for (const auto& item : map) sum += item.second;
        benchmark::DoNotOptimize(sum);
    }
}

void BM_WalkArray_Context(benchmark::State& state) {
    const Context array = contextArray();
    for (auto _ : state) {
        long long sum = 0;
        for (const Context& item : array) sum += item.get<long long>();
        benchmark::DoNotOptimize(sum);
    }
}
void BM_WalkArray_Std(benchmark::State& state) {
    const auto array = stdVector();
    for (auto _ : state) {
        long long sum = 0;
        for (long long item : array) sum += item;
        benchmark::DoNotOptimize(sum);
    }
}

// A fitted face's keypoints: 470 maps of one three-value "proj" array each, built into an
// object and freed again, as a fitter block fills them; beside a std::vector of the same values.
constexpr int kPoints = 470;

// Each round builds the points and frees them; with a positive argument, that many MiB are
// written between rounds (outside the time), as a network's run in between leaves the caches.
void BM_BuildPoints_Context(benchmark::State& state) {
    // An argument of 64 gives 67108864 bytes; 0 leaves the vector empty, and the round then skips
    // the pause and the writes.
    std::vector<char> other(std::size_t(state.range(0)) << 20);
    for (auto _ : state) {
        if (!other.empty()) {
            state.PauseTiming();
            // One write in each 64 bytes touches every cache line of that size, so the whole
            // buffer is covered in about a million steps.
            for (std::size_t i = 0; i < other.size(); i += 64) other[i] = char(other[i] + 1);
            benchmark::DoNotOptimize(other.data());
            state.ResumeTiming();
        }
        Context object = Context::createObject();
        // points refers to a node inside object, so filling it fills the tree directly.
        Context& points = object["keypoints"]["points"];
        points = Context::createArray();
        points.reserve(kPoints);
        for (int i = 0; i < kPoints; ++i) {
            Context point = Context::createObject();
            // proj lives inside point, so it has to be filled before point is moved away below.
            Context& proj = point["proj"];
            proj = Context::createArray();
            proj.reserve(3);
            for (int k = 1; k <= 3; ++k) proj.push_back(Context(i * 0.001 * k));
            points.push_back(std::move(point));
        }
        benchmark::DoNotOptimize(object);
    }
}
void BM_BuildPoints_Std(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::vector<double>> points;
        points.reserve(kPoints);
        for (int i = 0; i < kPoints; ++i) points.push_back({i * 0.001, i * 0.002, i * 0.003});
        benchmark::DoNotOptimize(points);
    }
}

}  // namespace

BENCHMARK(BM_BuildMap_Context)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildMap_Std)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildArray_Context)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildArray_Std)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupKey_Context)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupKey_Std)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupIndex_Context)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupIndex_Std)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkMap_Context)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkMap_Std)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkArray_Context)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkArray_Std)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildPoints_Context)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildPoints_Std)->Unit(benchmark::kMicrosecond);
