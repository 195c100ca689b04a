#pragma once
// The landmark-aligned recognizers in tests: their names, templates in their saved form made from
// ORL features, recognizers of a configuration tree, and a brute-force search over saved forms
// (nibbles decoded here, apart from the engine's kernels).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "recognizer/method_params.h"
#include "recognizer/recognizer_factory.h"
#include "recognizer_test_support.h"
#include "support/orl_templates.h"

namespace landmark_test {

using test_support::Bytes;

// The eighteen members with their saved sizes, in table order.
struct Member {
    const char* impl;
    std::size_t saved_bytes;
};
inline const std::vector<Member>& members() {
    static const std::vector<Member> all{
        {"method9v30", 280},    {"method9v300", 280},   {"method9v1000", 280},  {"method9v30mask", 280},
        {"method9v300mask", 280}, {"method9v1000mask", 280}, {"method10v30", 280}, {"method10v100", 280},
        {"method10v1000", 280}, {"method11v1000", 296}, {"method12v30", 280},   {"method12v50", 288},
        {"method12v100", 280},  {"method12v1000", 296}, {"method12v30m", 280},  {"method12v50m", 288},
        {"method12v100m", 280}, {"method12v1000m", 296}};
    return all;
}

using recognizer_test::method;

// Saved templates of `m` from values (main then small features), all made on one allocator.
inline std::vector<Bytes> savedTemplates(const murn::vultex::MethodParams& m,
                                         const std::vector<std::vector<float>>& values) {
    murn::vultex::TemplateChunkAllocator allocator(m);
    std::vector<Bytes> out;
    for (const std::vector<float>& v : values) {
        const murn::vultex::BufferedTemplate t(m, v.data(), v.data() + m.feature_size, allocator);
        test_support::RecordingStream stream;
        t.save(stream);
        out.push_back(stream.bytes());
    }
    return out;
}

// Saved templates of `m` from ORL faces (gallery then probes, 400 per set).
inline std::vector<Bytes> savedOrlTemplates(const murn::vultex::MethodParams& m, const test_support::OrlSet& set) {
    std::vector<std::vector<float>> values;
    for (const auto* faces : {&set.gallery, &set.probes}) {
        for (const test_support::OrlFace& face : *faces) {
            // The 32 principal components, repeated to the method's small size.
            values.push_back(face.features);
            for (std::size_t i = 0; i < m.small_feature_size; ++i) values.back().push_back(face.small[i % face.small.size()]);
        }
    }
    return savedTemplates(m, values);
}

using recognizer_test::create;

// Signed four-bit values of a saved form: main (512) then small features.
inline std::vector<int> nibbles(const Bytes& saved) {
    std::vector<int> values;
    for (std::size_t at = 4; at + 4 < saved.size(); ++at) {
        for (int shift : {0, 4}) {
            const int v = (saved[at] >> shift) & 15;
            values.push_back(v >= 8 ? v - 16 : v);
        }
    }
    return values;
}

// The reference runs on one thread; ThreadSanitizer does not watch it (checking each of its
// values made it most of the threaded search tests' time).
__attribute__((no_sanitize("thread"))) inline int squaredDistance(const std::vector<int>& a,
                                                                  const std::vector<int>& b, std::size_t begin,
                                                                  std::size_t end) {
    const int* x = a.data();
    const int* y = b.data();
    int sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += (x[i] - y[i]) * (x[i] - y[i]);
    return sum;
}

// (distance, position) of the k nearest of `index` to `query`, ordered by distance then position;
// with two stages only among the c nearest by small features (same order).
inline std::vector<std::pair<int, std::int64_t>> bruteForce(const std::vector<std::vector<int>>& index,
                                                            const std::vector<int>& query, std::size_t k,
                                                            std::size_t two_stage_candidates = 0) {
    std::vector<std::pair<int, std::int64_t>> ranked;
    for (std::size_t j = 0; j < index.size(); ++j) {
        const int d = two_stage_candidates ? squaredDistance(query, index[j], 512, query.size())
                                           : squaredDistance(query, index[j], 0, 512);
        ranked.push_back({d, static_cast<std::int64_t>(j)});
    }
    std::sort(ranked.begin(), ranked.end());
    if (two_stage_candidates) {
        ranked.resize(std::min(ranked.size(), two_stage_candidates));
        for (auto& [d, j] : ranked) d = squaredDistance(query, index[static_cast<std::size_t>(j)], 0, 512);
        std::sort(ranked.begin(), ranked.end());
    }
    if (ranked.size() > k) ranked.resize(k);
    return ranked;
}

// The candidates a two-stage search keeps for k, or 0 when it searches in one stage.
inline std::size_t twoStageCandidates(std::size_t n, std::size_t small_size, std::size_t k) {
    const std::size_t c = std::max(n / 200, 1000 * k);
    return c * 512 + n * small_size < n * 512 ? c : 0;
}

}  // namespace landmark_test
