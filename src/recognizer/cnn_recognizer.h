#pragma once
// The recognizer of one recognition method: a row of the method table (method_params.h) with
// its ROC table, template storage and, when created with processing, its extraction. Built by
// the recognizer factory from the method's configuration (recognizer_factory.h).
#include <cstdint>
#include <memory>
#include <string>

#include "recognizer/extraction.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer.h"
#include "recognizer/roc_curve.h"
#include "recognizer/template_chunk.h"
#include "utils/host_endianness.h"

namespace murn::vultex {

class ConfigWithOverrides;

namespace cnnrimpl {

class CNNRecognizer : public Recognizer {
public:
    // Reads the score keys and "roc", `allow_loading_9vmask` and the runtime settings; with
    // processing also the part paths `part0`, `part1`, ... up to the first empty one (none:
    // 0x66ab405c), clears `full_memory` with the less-memory flag and loads the method's
    // extraction (a method without one: kNetworksNotBuiltCode).
    CNNRecognizer(const MethodParams& method, const ConfigWithOverrides& config, const std::string& installation_root,
                  std::uint32_t flags);
    // Internal (tests): a ready ROC table and extraction (may be null without processing).
    CNNRecognizer(const MethodParams& method, std::uint32_t flags, const util::ROCCurve& roc,
                  std::unique_ptr<Extraction> extraction);
    ~CNNRecognizer() override;

    const MethodParams& method() const { return method_; }
    DistanceFunction getDistanceFunction() const override;
    std::unique_ptr<Template> copyTemplate(const apiObject* source) const override;

protected:
    std::string getMethodNameImpl() const override { return method_.method_name; }
    std::unique_ptr<Template> processingImpl(const RawSample& sample) override;
    std::unique_ptr<Template> loadTemplateImpl(stl_wraps::WrapIStream& stream) override;
    util::MatchResult verifyMatchImpl(const apiObject* template1, const apiObject* template2) override;
    std::unique_ptr<TemplatesIndex> createIndexImpl(std::int32_t search_threads_count, std::uint64_t templates_count,
                                                    const apiObject* const* templates) override;
    void searchImpl(bool acceleration, std::int64_t queries_count, const apiObject* const* queries,
                    TemplatesIndex& index, std::uint64_t k, const SearchResultPtrs& results) override;
    util::MatchResult getROCCurvePointByDistanceThresholdImpl(double distance_threshold) const override;
    util::MatchResult getROCCurvePointByFARImpl(double desired_far) const override;
    util::MatchResult getROCCurvePointByFRRImpl(double desired_frr) const override;
    util::MatchResult getROCCurvePointByScoreThresholdImpl(double score_threshold) const override;
    void chooseRepresentativeTemplatesSetImpl(const apiObject* const* templates,
                                              const unsigned char* templates_inviolable_flags,
                                              std::int32_t templates_count, std::int32_t* choosen_set_indexes_out,
                                              std::int32_t set_size) override;
    std::unique_ptr<TemplatesIndex> createResizableIndexImpl(std::uint64_t templates_count,
                                                             std::int32_t search_threads_count) override;

private:
    const MethodParams& method_;
    bool _allow_loading_9vmask = false;
    std::unique_ptr<Extraction> _extraction;
    util::ROCCurve _roc;
    TemplateChunkAllocator _chunk_allocator;
    qel::utils::HostEndianness _endianness;
};

}  // namespace cnnrimpl
}  // namespace murn::vultex
