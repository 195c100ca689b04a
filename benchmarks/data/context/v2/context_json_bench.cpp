// JSON text of about 1 MB read and written through a Context and through nlohmann json alone.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "data/context/v2/context.h"

using qel::data::context::v2::Context;

namespace {

// Detection-like records: boxes, labels, scores, key points and nested attributes.
const std::string& document() {
    // Built on the first call and kept, so all the benchmarks work on the same text and later
    // calls only return it.
    static const std::string text = [] {
        nlohmann::json objects = nlohmann::json::array();
        // size adds up the text of each record plus one byte for its comma, so the loop stops with
        // the first record that reaches 1000000 and the text ends up slightly longer.
        for (int i = 0, size = 0; size < 1000000; ++i) {
            nlohmann::json object;
            object["bbox"] = {0.125 * i, 0.25 + i, 640.5 - i, 480.75};
            object["class"] = i % 2 ? "face" : "body";
            // Mostly fractions without a short decimal form, such as 1 / 3, so numbers with many
            // digits are read and written beside the short ones of the boxes.
            object["confidence"] = 1.0 / (i + 3);
            object["id"] = i;
            object["keypoints"]["points"] = nlohmann::json::array();
            // The inner list of key and value pairs becomes an object, so each point is {"x": ...,
            // "y": ...}.
            for (int p = 0; p < 5; ++p) object["keypoints"]["points"].push_back({{"x", p * 1.5}, {"y", i * 0.5}});
            object["attributes"] = {{"age", 20 + i % 50}, {"glasses", i % 3 == 0}, {"name", "person " + std::to_string(i)}};
            size += static_cast<int>(object.dump().size()) + 1;
            objects.push_back(object);
        }
        return nlohmann::json{{"objects", objects}, {"unit_type", "FACE_DETECTOR"}}.dump();
    }();
    return text;
}

void BM_Parse_Context(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Context::fromJsonString(document()));
    // Both parsers are credited with the length of the same text, so their byte rates compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
void BM_Parse_Json(benchmark::State& state) {
    // The parsed tree is a temporary, so freeing it is part of the time.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_Write_Context(benchmark::State& state) {
    // Parsed before the loop, so only the writing is timed.
    const Context tree = Context::fromJsonString(document());
    for (auto _ : state) benchmark::DoNotOptimize(Context::toJsonString(tree));
    // Counts the bytes of the source text, not of the string just written; BM_Write_Json does the
    // same.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
void BM_Write_Json(benchmark::State& state) {
    const nlohmann::json tree = nlohmann::json::parse(document());
    for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// Reads and writes in each iteration, with no tree kept between them; only the time is reported,
// without a byte rate.
void BM_RoundTrip_Context(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Context::toJsonString(Context::fromJsonString(document())));
}
void BM_RoundTrip_Json(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()).dump());
}

}  // namespace

BENCHMARK(BM_Parse_Context)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Context)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Context)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Json)->Unit(benchmark::kMillisecond);
