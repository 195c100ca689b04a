#pragma once
// The recognizer's method operations without the public operations' busy marks, capability
// checks and error frame: for the video worker, which gives each of its threads a recognizer of
// its own and reports failures through its own error queue.
#include <cstdint>
#include <memory>
#include <string>

#include "recognizer/recognizer.h"

namespace murn::vultex {

class RecognizerInternals {
public:
    static std::string methodName(const Recognizer& r) { return r.getMethodNameImpl(); }
    static std::unique_ptr<Template> processing(Recognizer& r, const RawSample& sample) {
        return r.processingImpl(sample);
    }
    static std::unique_ptr<TemplatesIndex> createIndex(Recognizer& r, std::int32_t search_threads_count,
                                                       std::uint64_t templates_count,
                                                       const apiObject* const* templates) {
        return r.createIndexImpl(search_threads_count, templates_count, templates);
    }
    static void search(Recognizer& r, bool acceleration, std::int64_t queries_count, const apiObject* const* queries,
                       TemplatesIndex& index, std::uint64_t k, const Recognizer::SearchResultPtrs& results) {
        r.searchImpl(acceleration, queries_count, queries, index, k, results);
    }
};

}  // namespace murn::vultex
