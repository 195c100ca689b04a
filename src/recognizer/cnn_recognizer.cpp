/*
 * Binds one recognition method to its ROC table, template storage and extraction, and forwards the
 * recognizer's operations to the shared helpers with these. The constructor reads the
 * configuration and loads networks only when processing is enabled; otherwise the extraction stays
 * null and processing fails, while loading, comparing and searching templates do not use it.
 * Extracted and loaded templates both take their slots from the recognizer's one allocator.
 * Passing the same stored method to each helper keeps row layout and distance consistent between
 * them.
 */
#include "recognizer/cnn_recognizer.h"

#include <vector>

#include "config/read_runtime_settings.h"
#include "config/config_with_overrides.h"
#include "raw_sample/raw_sample.h"
#include "recognizer/cnn_loader.h"
#include "recognizer/buffered_template.h"
#include "recognizer/representative_set.h"
#include "utils/rassert/error.h"

namespace murn::vultex::cnnrimpl {
namespace {

// The configured part files, `part0` onwards, up to the first empty value.
std::vector<std::string> partPaths(const ConfigWithOverrides& config, const std::string& installation_root) {
    std::vector<std::string> parts;
    for (std::size_t i = 0;; ++i) {
        // Numbering must have no gaps: with part0 and part2 set but part1 empty, the result holds
        // part0 alone.
        const std::string value = config.getString("part" + std::to_string(i));
        if (value.empty()) break;
        // Root and value are joined as they are, so the separator has to come from one of them.
        parts.push_back(installation_root + value);
    }
    return parts;
}

}  // namespace

CNNRecognizer::CNNRecognizer(const MethodParams& method, const ConfigWithOverrides& config,
                             const std::string& installation_root, std::uint32_t flags)
    : Recognizer(flags), method_(method), _chunk_allocator(method) {
    _endianness.detectFloat();
    _endianness.detectDouble();
    util::readROCCurve(_roc, config);
    // Any non-zero value turns this on. It reaches readTemplate as use_compatibility, which then
    // also takes labels one above the method's own.
    _allow_loading_9vmask = config.getInt("allow_loading_9vmask") != 0;
    qel::cnn::RuntimeSettings settings = util::readRuntimeSettings(config);
    // Everything below serves extraction only. Leaving here keeps _extraction null, which
    // processingImpl tests for.
    if (!canProcess()) return;
    const std::vector<std::string> parts = partPaths(config, installation_root);
    if (parts.empty()) util::failNetworkNotInstalled(method_, 0x66ab405c, "its configuration names no part file");
    // The flag can only switch full_memory off. Without the flag the configured value stands.
    if (flags & kLessMemoryFlag) settings.full_memory = false;
    // This is a copy of the table's function, so the networks load without the table's lock held,
    // and a loader installed meanwhile does not affect this call.
    const ExtractionLoader load = extractionLoader(method_);
    if (!load)
        QEL_ERROR(kNetworksNotBuiltCode, std::string("error creating Recognizer: the networks of ") +
                                             method_.method_name + " (" + method_.impl_name +
                                             ") are not available in this build");
    _extraction = load(method_, parts, settings);
    // A loader may return null without failing, so the result is checked here and not at the first
    // sample.
    QEL_ASSERT(_extraction, 0x750b431f);
}

// No configuration is read, so _allow_loading_9vmask stays false and templates load only with the
// method's exact labels.
CNNRecognizer::CNNRecognizer(const MethodParams& method, std::uint32_t flags, const util::ROCCurve& roc,
                             std::unique_ptr<Extraction> extraction)
    : Recognizer(flags), method_(method), _extraction(std::move(extraction)), _roc(roc), _chunk_allocator(method) {
    _endianness.detectFloat();
    _endianness.detectDouble();
    if (canProcess()) QEL_ASSERT(_extraction, 0x750b431f);
}

CNNRecognizer::~CNNRecognizer() = default;

Recognizer::DistanceFunction CNNRecognizer::getDistanceFunction() const {
    // The function captures the method's address and not this recognizer, so it stays usable after
    // the recognizer is destroyed, as long as the method itself lives.
    const MethodParams* method = &method_;
    return [method](const apiObject* a, const apiObject* b) -> double { return templateDistance(*method, a, b); };
}

std::unique_ptr<Template> CNNRecognizer::copyTemplate(const apiObject* source) const {
    // The qualified name is needed: inside the class, plain copyTemplate finds this member, which
    // hides the free function.
    return murn::vultex::copyTemplate(method_, source);
}

std::unique_ptr<Template> CNNRecognizer::processingImpl(const RawSample& sample) {
    if (!_extraction) {
        // Built without processing: the sample is read as an extraction reads it, then the
        // empty main part fails.
        sample.image();
        sample.keypoints();
        qel::utils::rassert::failAssertion("cnns.size() > 0", 0xed674866);
    }
    return _extraction->extract(sample, _chunk_allocator);
}

std::unique_ptr<Template> CNNRecognizer::loadTemplateImpl(stl_wraps::WrapIStream& stream) {
    return readTemplate(method_, stream, _chunk_allocator, _allow_loading_9vmask, _endianness);
}

util::MatchResult CNNRecognizer::verifyMatchImpl(const apiObject* template1, const apiObject* template2) {
    return util::matchResultOfDistance(_roc, templateDistance(method_, template1, template2));
}

std::unique_ptr<TemplatesIndex> CNNRecognizer::createIndexImpl(std::int32_t search_threads_count,
                                                               std::uint64_t templates_count,
                                                               const apiObject* const* templates) {
    // The base interface and this constructor both put the thread count before the template count
    // here, unlike in createResizableIndexImpl.
    return std::make_unique<BufferedTemplatesIndex>(method_, search_threads_count, templates_count, templates);
}

void CNNRecognizer::searchImpl(bool acceleration, std::int64_t queries_count, const apiObject* const* queries,
                               TemplatesIndex& index, std::uint64_t k, const SearchResultPtrs& results) {
    searchTemplates(method_, _roc, acceleration, queries_count, queries, index, k, results);
}

util::MatchResult CNNRecognizer::getROCCurvePointByDistanceThresholdImpl(double distance_threshold) const {
    // The lookup runs in single precision, the type templateDistance returns, so a threshold is
    // placed on the curve just as a measured distance would be. The caller's own value is then put
    // back: 0.1 is looked up as about 0.1000000015 but reported as 0.1.
    util::MatchResult result = util::matchResultOfDistance(_roc, static_cast<float>(distance_threshold));
    result.distance = distance_threshold;
    return result;
}

util::MatchResult CNNRecognizer::getROCCurvePointByFARImpl(double desired_far) const {
    // This lookup and the two below need just the ROC table, so they also work on a recognizer
    // created without processing.
    return util::rocPointByFAR(_roc, desired_far);
}

util::MatchResult CNNRecognizer::getROCCurvePointByFRRImpl(double desired_frr) const {
    return util::rocPointByFRR(_roc, desired_frr);
}

util::MatchResult CNNRecognizer::getROCCurvePointByScoreThresholdImpl(double score_threshold) const {
    return util::rocPointByScoreThreshold(_roc, score_threshold);
}

void CNNRecognizer::chooseRepresentativeTemplatesSetImpl(const apiObject* const* templates,
                                                         const unsigned char* templates_inviolable_flags,
                                                         std::int32_t templates_count,
                                                         std::int32_t* choosen_set_indexes_out,
                                                         std::int32_t set_size) {
    chooseRepresentativeTemplates(method_, templates, templates_inviolable_flags, templates_count,
                                  choosen_set_indexes_out, set_size);
}

std::unique_ptr<TemplatesIndex> CNNRecognizer::createResizableIndexImpl(std::uint64_t templates_count,
                                                                        std::int32_t search_threads_count) {
    // The two counts arrive in the opposite order to the constructor's. Both are integers, so
    // swapping them would still compile. No templates are passed, only their number.
    return std::make_unique<BufferedTemplatesIndex>(method_, search_threads_count, templates_count);
}

}  // namespace murn::vultex::cnnrimpl
