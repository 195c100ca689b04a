/*
 * Implements the public recognizer operations as thin guards around the method's virtual ones.
 * Each call runs inside an error frame with its own wrap code; where they apply, argument and
 * capability checks come first, then the busy mark, then the protected operation. The marks are
 * scoped objects, so they are given back on return and on failure alike. Created templates and
 * indexes leave through release(), which hands ownership to the caller. Match figures are written
 * only after the operation behind them has succeeded.
 */
#include "recognizer/recognizer.h"

#include "api_base/frame.h"
#include "api_base/streams.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

// Releases an index's search mark when the search ends.
class IndexSearchHold {
public:
    // If the mark is already taken, the error leaves the constructor and the destructor does not
    // run. The mark of the search that is still in progress is therefore left alone.
    IndexSearchHold(TemplatesIndex& index, const std::string& busy_text) : index_(index) {
        if (!index_.tryMarkSearch()) QEL_ERROR(0x94a29ed7, busy_text);
    }
    ~IndexSearchHold() { index_.clearSearchMark(); }
    IndexSearchHold(const IndexSearchHold&) = delete;
    IndexSearchHold& operator=(const IndexSearchHold&) = delete;

private:
    // Held by reference, so the index must outlive the hold.
    TemplatesIndex& index_;
};

// Each address has its own code, so the caller can tell which one was null. It is called before
// the computation, so no work is spent on a result that cannot be delivered.
void requireMatchOutputs(const double* distance, const double* fa_r, const double* fr_r, const double* score) {
    QEL_ASSERT(distance, 0x6c1a0f31);
    QEL_ASSERT(fa_r, 0x6c1a0f32);
    QEL_ASSERT(fr_r, 0x6c1a0f33);
    QEL_ASSERT(score, 0x6c1a0f34);
}

// Takes a finished result, so an operation that fails has not changed any of the four outputs.
void writeMatch(const util::MatchResult& r, double* distance, double* fa_r, double* fr_r, double* score) {
    *distance = r.distance;
    *fa_r = r.far;
    *fr_r = r.frr;
    *score = r.score;
}

}  // namespace

// Each switch sets the low bit of its own byte: processing with less memory but no matching gives
// 0x01000001, and all three give 0x01010001 only if matching used bit 16; with bit 8 they give
// 0x01000101.
std::uint32_t recognizerFlags(bool processing, bool matching, bool processing_less_memory_consumption) {
    return (processing ? kProcessingFlag : 0u) | (matching ? kMatchingFlag : 0u) |
           (processing_less_memory_consumption ? kLessMemoryFlag : 0u);
}

Recognizer::Recognizer(std::uint32_t flags) : flags_(flags) {}

Recognizer::~Recognizer() = default;

// Callers pass this text as an argument when they take a mark, so it is built on each guarded
// call, even when the mark is free.
std::string Recognizer::busyText(const char* what) const {
    return std::string(what) + " can't be runned in two threads by the same recognizer object in the same time (" +
           getMethodNameImpl() + ").";
}

void Recognizer::requireProcessing() const {
    if (!canProcess())
        QEL_ERROR(kProcessingNotRequestedCode, "Processing is not available: the recognizer was created without "
                                               "processing (" + getMethodNameImpl() + ").");
}

void Recognizer::requireMatching() const {
    if (!canMatch())
        QEL_ERROR(kMatchingNotRequestedCode, "Matching is not available: the recognizer was created without "
                                             "matching (" + getMethodNameImpl() + ").");
}

void Recognizer::getMethodName(stl_wraps::WrapOStream& stream, void** out_exception) const {
    runFrame(0x83a5300b, out_exception, [&] {
        const std::string name = getMethodNameImpl();
        stream.write(name.data(), name.size());
    });
}

Template* Recognizer::processing(const RawSampleImpl* sample, void** out_exception) {
    return runFrame<Template*>(0x98864ff8, out_exception, [&] {
        requireProcessing();
        // Named so that it lives to the end of the lambda; an unnamed temporary would give the
        // mark back before the networks run. Processing has its own mark, so it can overlap with
        // loading or matching on the same recognizer.
        const auto hold = processing_busy_.take(0xdcb77898, busyText("Procesing"));
        return processingImpl(RawSample::fromImpl(sample)).release();
    });
}

Template* Recognizer::loadTemplate(stl_wraps::WrapIStream& stream, void** out_exception) {
    return runFrame<Template*>(0xbed5e953, out_exception, [&] {
        // Loading needs neither the processing nor the matching flag, only its own mark.
        const auto hold = loading_busy_.take(0x0e2929a1, busyText("Template loading"));
        return loadTemplateImpl(stream).release();
    });
}

void Recognizer::verifyMatch(const apiObject* template1, const apiObject* template2, double* distance, double* fa_r,
                             double* fr_r, double* score, void** out_exception) {
    runFrame(0xec9182cb, out_exception, [&] {
        requireMatchOutputs(distance, fa_r, fr_r, score);
        requireMatching();
        // The same mark guards search and the choice of representative templates, so any of these
        // refuses to start while another is running on this recognizer.
        const auto hold = matching_busy_.take(0xa7cb4e22, busyText("Matching"));
        writeMatch(verifyMatchImpl(template1, template2), distance, fa_r, fr_r, score);
    });
}

TemplatesIndex* Recognizer::createIndex(std::uint64_t templates_count, const apiObject* const* templates,
                                        std::int32_t search_threads_count, void** out_exception) {
    return runFrame<TemplatesIndex*>(0x24aa467a, out_exception, [&] {
        // The thread count goes first here, while createResizableIndexImpl takes it last. Both are
        // integers, so swapped arguments would still compile.
        return createIndexImpl(search_threads_count, templates_count, templates).release();
    });
}

void Recognizer::search(std::int32_t acceleration, std::int32_t queries_count, const apiObject* const* queries,
                        apiObject* templates_index, std::uint64_t k, const SearchResultPtrs& results,
                        void** out_exception) {
    runFrame(0xac20607a, out_exception, [&] {
        // The cast gives null both for a null address and for an object of another type, so one
        // check refuses both. It comes before the capability check, so a wrong index is reported
        // even by a recognizer without matching.
        auto* index = dynamic_cast<TemplatesIndex*>(templates_index);
        const bool templates_index_ptr = index != nullptr;
        QEL_ASSERT_EXPLAINED(templates_index_ptr, 0x610f8926, "cast error: got wrong TemplatesIndex", "");
        requireMatching();
        const auto hold = matching_busy_.take(0x6de9ea3e, busyText("Matching"));
        // The recognizer's mark does not cover an index shared with other recognizers, so the
        // index is marked too. Being declared later, this hold is released first.
        const IndexSearchHold index_hold(*index, "Search in one TemplatesIndex can't be runned in two threads in the "
                                                 "same time (" + getMethodNameImpl() + ").");
        searchImpl(acceleration != 0, static_cast<std::int64_t>(queries_count), queries, *index, k, results);
    });
}

void Recognizer::getROCCurvePointByDistanceThreshold(double distance_threshold, double* distance, double* fa_r,
                                                     double* fr_r, double* score, void** out_exception) const {
    // Like the other curve queries, this needs no matching flag and takes no mark, so it also
    // works on a recognizer created for processing alone.
    runFrame(0x321e886c, out_exception, [&] {
        requireMatchOutputs(distance, fa_r, fr_r, score);
        writeMatch(getROCCurvePointByDistanceThresholdImpl(distance_threshold), distance, fa_r, fr_r, score);
    });
}

void Recognizer::getROCCurvePointByFAR(double desired_far, double* distance, double* fa_r, double* fr_r, double* score,
                                       void** out_exception) const {
    runFrame(0x01b8477c, out_exception, [&] {
        requireMatchOutputs(distance, fa_r, fr_r, score);
        writeMatch(getROCCurvePointByFARImpl(desired_far), distance, fa_r, fr_r, score);
    });
}

void Recognizer::getROCCurvePointByFRR(double desired_frr, double* distance, double* fa_r, double* fr_r, double* score,
                                       void** out_exception) const {
    runFrame(0xb072bf51, out_exception, [&] {
        requireMatchOutputs(distance, fa_r, fr_r, score);
        writeMatch(getROCCurvePointByFRRImpl(desired_frr), distance, fa_r, fr_r, score);
    });
}

void Recognizer::getROCCurvePointByScoreThreshold(double score_threshold, double* distance, double* fa_r,
                                                  double* fr_r, double* score, void** out_exception) const {
    runFrame(0x18b877be, out_exception, [&] {
        requireMatchOutputs(distance, fa_r, fr_r, score);
        writeMatch(getROCCurvePointByScoreThresholdImpl(score_threshold), distance, fa_r, fr_r, score);
    });
}

void Recognizer::chooseRepresentativeTemplatesSet(const apiObject* const* templates,
                                                  const unsigned char* templates_inviolable_flags,
                                                  std::int32_t templates_count, std::int32_t* choosen_set_indexes_out,
                                                  std::int32_t set_size, void** out_exception) {
    runFrame(0x0eb10708, out_exception, [&] {
        requireMatching();
        // Uses the same code as verifyMatch for a busy recognizer, whereas search has its own.
        const auto hold = matching_busy_.take(0xa7cb4e22, busyText("Matching"));
        chooseRepresentativeTemplatesSetImpl(templates, templates_inviolable_flags, templates_count,
                                             choosen_set_indexes_out, set_size);
    });
}

TemplatesIndex* Recognizer::createResizableIndex(std::uint64_t templates_count, std::int32_t search_threads_count,
                                                 void** out_exception) {
    return runFrame<TemplatesIndex*>(kCreateResizableIndexWrap, out_exception, [&] {
        return createResizableIndexImpl(templates_count, search_threads_count).release();
    });
}

}  // namespace murn::vultex
