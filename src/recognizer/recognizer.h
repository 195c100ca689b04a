#pragma once
// The object interface's recognizer: the public operations that the exported Recognizer_
// functions call. Each runs the error frame with its wrap code, applies the recognizer's
// capabilities (creation flags) and busy marks, then calls the method's protected operation.
//
// Thread safety: one recognizer may serve several threads, but never two guarded calls of one
// kind at once: processing, template loading and matching (verifyMatch, search,
// chooseRepresentativeTemplatesSet) each have a mark taken by an atomic test-and-set, so a
// concurrent second call of that kind fails at once instead of waiting. A template index serves
// one search at a time across all recognizers. getMethodName, createIndex, createResizableIndex
// and the ROC queries take no mark. Templates and indexes it creates belong to the caller and
// may outlive it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api_base/api_object.h"
#include "recognizer/roc_curve.h"
#include "recognizer/template.h"
#include "recognizer/templates_index.h"
#include "utils/busy_mark.h"

namespace murn::stl_wraps {
class WrapIStream;
class WrapOStream;
}  // namespace murn::stl_wraps

namespace murn::vultex {

class RawSample;
class RawSampleImpl;

// Creation flags: bit 0 processing (networks loaded, templates made), bit 8 matching (verify,
// search, representative sets), bit 24 processing with less memory. Other bits are ignored.
constexpr std::uint32_t kProcessingFlag = 1u << 0;
constexpr std::uint32_t kMatchingFlag = 1u << 8;
constexpr std::uint32_t kLessMemoryFlag = 1u << 24;

// The service's flag word: one byte per switch (processing, matching, -, less memory).
std::uint32_t recognizerFlags(bool processing, bool matching, bool processing_less_memory_consumption);

// Refusals of a recognizer created without a capability.
constexpr std::uint32_t kProcessingNotRequestedCode = 0x3b9e6d14;
constexpr std::uint32_t kMatchingNotRequestedCode = 0x3b9e6d15;
// Wrap code of createResizableIndex.
constexpr std::uint32_t kCreateResizableIndexWrap = 0x2f7b9c58;

class RecognizerImpl : public apiObject {};

class Recognizer : public RecognizerImpl {
public:
    using SearchResultPtrs = murn::vultex::SearchResultPtrs;
    // The raw template distance, for the video worker; no mark, no capability.
    using DistanceFunction = std::function<double(const apiObject*, const apiObject*)>;

    explicit Recognizer(std::uint32_t flags);
    ~Recognizer() override;
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // Public operations: the exception-handle address last (null: nothing is done, zero or
    // null returned); results go to the caller only on success.
    void getMethodName(stl_wraps::WrapOStream& stream, void** out_exception) const;
    Template* processing(const RawSampleImpl* sample, void** out_exception);
    Template* loadTemplate(stl_wraps::WrapIStream& stream, void** out_exception);
    // Null result addresses are refused before any work.
    void verifyMatch(const apiObject* template1, const apiObject* template2, double* distance, double* fa_r,
                     double* fr_r, double* score, void** out_exception);
    TemplatesIndex* createIndex(std::uint64_t templates_count, const apiObject* const* templates,
                                std::int32_t search_threads_count, void** out_exception);
    // `templates_index` must be a template index of this method (else 0x610f8926).
    void search(std::int32_t acceleration, std::int32_t queries_count, const apiObject* const* queries,
                apiObject* templates_index, std::uint64_t k, const SearchResultPtrs& results,
                void** out_exception);
    void getROCCurvePointByDistanceThreshold(double distance_threshold, double* distance, double* fa_r,
                                             double* fr_r, double* score, void** out_exception) const;
    void getROCCurvePointByFAR(double desired_far, double* distance, double* fa_r, double* fr_r, double* score,
                               void** out_exception) const;
    void getROCCurvePointByFRR(double desired_frr, double* distance, double* fa_r, double* fr_r, double* score,
                               void** out_exception) const;
    void getROCCurvePointByScoreThreshold(double score_threshold, double* distance, double* fa_r, double* fr_r,
                                          double* score, void** out_exception) const;
    void chooseRepresentativeTemplatesSet(const apiObject* const* templates,
                                          const unsigned char* templates_inviolable_flags,
                                          std::int32_t templates_count, std::int32_t* choosen_set_indexes_out,
                                          std::int32_t set_size, void** out_exception);
    // An index of `templates_count` entries that hold no template yet.
    TemplatesIndex* createResizableIndex(std::uint64_t templates_count, std::int32_t search_threads_count,
                                         void** out_exception);

    // Internal, for the video worker and tests.
    std::uint32_t flags() const { return flags_; }
    bool canProcess() const { return (flags_ & kProcessingFlag) != 0; }
    bool canMatch() const { return (flags_ & kMatchingFlag) != 0; }
    bool processingBusy() const { return processing_busy_.isSet(); }
    bool loadingBusy() const { return loading_busy_.isSet(); }
    bool matchingBusy() const { return matching_busy_.isSet(); }
    virtual DistanceFunction getDistanceFunction() const = 0;
    // A new template on the slot of `source`, a template of this method.
    virtual std::unique_ptr<Template> copyTemplate(const apiObject* source) const = 0;

protected:
    friend class RecognizerInternals;
    virtual std::string getMethodNameImpl() const = 0;
    virtual std::unique_ptr<Template> processingImpl(const RawSample& sample) = 0;
    virtual std::unique_ptr<Template> loadTemplateImpl(stl_wraps::WrapIStream& stream) = 0;
    virtual util::MatchResult verifyMatchImpl(const apiObject* template1, const apiObject* template2) = 0;
    virtual std::unique_ptr<TemplatesIndex> createIndexImpl(std::int32_t search_threads_count,
                                                            std::uint64_t templates_count,
                                                            const apiObject* const* templates) = 0;
    virtual void searchImpl(bool acceleration, std::int64_t queries_count, const apiObject* const* queries,
                            TemplatesIndex& index, std::uint64_t k, const SearchResultPtrs& results) = 0;
    virtual util::MatchResult getROCCurvePointByDistanceThresholdImpl(double distance_threshold) const = 0;
    virtual util::MatchResult getROCCurvePointByFARImpl(double desired_far) const = 0;
    virtual util::MatchResult getROCCurvePointByFRRImpl(double desired_frr) const = 0;
    virtual util::MatchResult getROCCurvePointByScoreThresholdImpl(double score_threshold) const = 0;
    virtual void chooseRepresentativeTemplatesSetImpl(const apiObject* const* templates,
                                                      const unsigned char* templates_inviolable_flags,
                                                      std::int32_t templates_count,
                                                      std::int32_t* choosen_set_indexes_out,
                                                      std::int32_t set_size) = 0;
    virtual std::unique_ptr<TemplatesIndex> createResizableIndexImpl(std::uint64_t templates_count,
                                                                     std::int32_t search_threads_count) = 0;

private:
    // "<what> can't be runned in two threads ... (<method name>)."
    std::string busyText(const char* what) const;
    void requireProcessing() const;
    void requireMatching() const;

    const std::uint32_t flags_;
    BusyMark processing_busy_;
    BusyMark loading_busy_;
    BusyMark matching_busy_;
};

}  // namespace murn::vultex
