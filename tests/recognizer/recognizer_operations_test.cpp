// The recognizer's public operations on one thread: capabilities, argument checks, results.
#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <memory>
#include <vector>

#include "config/config_with_overrides.h"
#include "raw_sample/raw_sample.h"
#include "recognizer/buffered_template.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/method_params.h"
#include "recognizer_test_support.h"

using namespace murn::vultex;
using recognizer_test::reported;
using test_support::Bytes;
using test_support::BytesStream;
using test_support::RecordingStream;
using vultex_test::EngineError;

namespace {

using recognizer_test::method12;

// Builds the recognizer directly, without a configuration file, so that a test chooses its
// capabilities through the flags alone. The fixed two-point ROC makes expected FAR, FRR and score
// values computable.
std::unique_ptr<cnnrimpl::CNNRecognizer> recognizer(std::uint32_t flags) {
    return std::make_unique<cnnrimpl::CNNRecognizer>(method12(), flags, recognizer_test::twoPointRoc(), nullptr);
}

// Saved form of a template whose features all have the same value, so that different values give
// templates at known relations to each other.
Bytes savedOfValue(float value) { return recognizer_test::savedTemplate(method12(), value); }

// Loads through the public call and fails the test if an exception was reported. The caller owns
// the result.
std::unique_ptr<Template> loadTemplate(Recognizer& r, const Bytes& bytes) {
    BytesStream in(bytes);
    void* exception = nullptr;
    std::unique_ptr<Template> t(r.loadTemplate(in, &exception));
    EXPECT_FALSE(reported(exception).raised);
    return t;
}

// True while any of the three busy marks is set. After a refused call it must be false, or later
// calls would find the recognizer busy.
bool anyMark(const Recognizer& r) { return r.processingBusy() || r.loadingBusy() || r.matchingBusy(); }

}  // namespace

// Creates a recognizer with neither processing nor matching and calls each operation that needs
// one of them. Every call must report its error, leave its outputs alone and leave no busy mark
// behind.
TEST(RecognizerOperations, RefusalsWithoutACapabilityLeaveEveryMarkClear) {
    const auto none = recognizer(kLessMemoryFlag | 0x00010000);
    const auto t = loadTemplate(*none, savedOfValue(0.01f));
    // The same template twice is enough: these calls are refused before the templates matter.
    const apiObject* pair[] = {t.get(), t.get()};
    void* exception = nullptr;
    std::unique_ptr<TemplatesIndex> index(none->createIndex(2, pair, 1, &exception));
    ASSERT_TRUE(index);
    const RawSample sample;
    // The comma expression makes the call first and then hands over the exception it set.
    EXPECT_EQ(reported((none->processing(&sample, &exception), exception)),
              (EngineError{kProcessingNotRequestedCode,
                           "Error 'Processing is not available: the recognizer was created without processing "
                           "(Method_12.30).', error code: 0x3b9e6d14. wrap code: 0x98864ff8. sdk version: 3.25.0."}));
    // Start values that no successful match would give, so an output written despite the refusal
    // is noticed.
    double d = -1, far = -1, frr = -1, score = -1;
    none->verifyMatch(t.get(), t.get(), &d, &far, &frr, &score, &exception);
    EXPECT_EQ(reported(exception),
              (EngineError{kMatchingNotRequestedCode,
                           "Error 'Matching is not available: the recognizer was created without matching "
                           "(Method_12.30).', error code: 0x3b9e6d15. wrap code: 0xec9182cb. sdk version: 3.25.0."}));
    EXPECT_EQ(d, -1);
    // The 7 plays the same part for the search: it must still be there after the refusal.
    std::int64_t position = 7;
    float fd, ffar, ffrr;
    none->search(1, 1, pair, index.get(), 1, {&position, &fd, &ffar, &ffrr, nullptr}, &exception);
    EXPECT_EQ(reported(exception).code, kMatchingNotRequestedCode);
    EXPECT_EQ(position, 7);
    const unsigned char flags[] = {0, 0};
    std::int32_t chosen[1] = {-1};
    none->chooseRepresentativeTemplatesSet(pair, flags, 2, chosen, 1, &exception);
    EXPECT_EQ(reported(exception).code, kMatchingNotRequestedCode);
    EXPECT_FALSE(anyMark(*none));
    // The index has a search mark of its own. Taking it succeeds only if the refused search left
    // it free, and it is cleared again at once.
    EXPECT_TRUE(index->tryMarkSearch());
    index->clearSearchMark();
    // Loading, indexes and ROC queries need neither capability.
    none->getROCCurvePointByFAR(0.5, &d, &far, &frr, &score, &exception);
    EXPECT_FALSE(reported(exception).raised);
    // The requested FAR comes back exactly, not as the nearest point of the curve.
    EXPECT_EQ(far, 0.5);
}

// Checks that the routes to a distance agree: verifyMatch, templateDistance, the function from
// getDistanceFunction and the index search must give the same value for the same pair.
TEST(RecognizerOperations, AMatchingOnlyRecognizerLoadsVerifiesAndSearches) {
    const auto r = recognizer(kMatchingFlag);
    const auto a = loadTemplate(*r, savedOfValue(0.01f)), b = loadTemplate(*r, savedOfValue(0.05f)), c = loadTemplate(*r, savedOfValue(-0.05f));
    void* exception = nullptr;
    double d = -1, far = -1, frr = -1, score = -1;
    r->verifyMatch(a.get(), a.get(), &d, &far, &frr, &score, &exception);
    ASSERT_FALSE(reported(exception).raised);
    // A template against itself has distance 0, so the expected FAR, FRR and score are read from
    // the curve at 0.
    const util::MatchResult zero = util::matchResultOfDistance(recognizer_test::twoPointRoc(), 0.0f);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(far, zero.far);
    EXPECT_EQ(frr, zero.frr);
    EXPECT_EQ(score, zero.score);
    // d and score now belong to the pair a and b and are used again below to check the second
    // search result.
    r->verifyMatch(a.get(), b.get(), &d, &far, &frr, &score, &exception);
    EXPECT_EQ(d, templateDistance(method12(), a.get(), b.get()));
    EXPECT_GT(d, 0.0);
    EXPECT_EQ(r->getDistanceFunction()(a.get(), b.get()), d);

    // The query a is put last on purpose: the best match must be position 2 and the second
    // position 0 (b), so results in plain gallery order would fail.
    const apiObject* gallery[] = {b.get(), c.get(), a.get()};
    std::unique_ptr<TemplatesIndex> index(r->createIndex(3, gallery, 2, &exception));
    ASSERT_TRUE(index);
    std::int64_t positions[2];
    float distances[2], fars[2], frrs[2], scores[2] = {-7, -7};
    const apiObject* query[] = {a.get()};
    // A null scores address is allowed and means no scores are written; the -7 in the array, which
    // is not passed here, stays.
    r->search(0, 1, query, index.get(), 2, {positions, distances, fars, frrs, nullptr}, &exception);
    ASSERT_FALSE(reported(exception).raised);
    EXPECT_EQ(positions[0], 2);
    EXPECT_EQ(positions[1], 0);
    // The search gives floats and verifyMatch doubles, so the double is narrowed before the exact
    // comparison.
    EXPECT_EQ(distances[1], static_cast<float>(d));
    EXPECT_EQ(scores[0], -7);
    r->search(1, 1, query, index.get(), 2, {positions, distances, fars, frrs, scores}, &exception);
    // The second result is b, so its score must be that of the earlier verifyMatch of a and b.
    EXPECT_EQ(scores[1], static_cast<float>(score));

    // The copy shares the slot; the index entry gives the template back.
    const std::unique_ptr<Template> copy = r->copyTemplate(b.get());
    EXPECT_EQ(static_cast<const BufferedTemplate&>(*copy).slot(), static_cast<const BufferedTemplate&>(*b).slot());
    RecordingStream from_index, original;
    // The caller owns what at() returns; the temporary unique_ptr frees it at the end of the
    // statement. Entry 0 is b, so the saved bytes must be those of b.
    std::unique_ptr<Template>(index->at(0))->save(from_index);
    b->save(original);
    EXPECT_EQ(from_index.bytes(), original.bytes());
}

// Goes through bad arguments first and valid queries after, on one recognizer, so a mark left set
// by a refusal would disturb the later calls.
TEST(RecognizerOperations, ArgumentChecksAndResults) {
    const auto r = recognizer(kMatchingFlag);
    const auto a = loadTemplate(*r, savedOfValue(0.01f));
    void* exception = nullptr;
    double d = -1, far = -1, frr = -1, score = -1;
    // Null result addresses are refused before any work.
    struct Case {
        double *d, *far, *frr, *score;
        std::uint32_t code;
    };
    // Each case leaves out one of the four addresses, and the code tells which: 0x6c1a0f31 for the
    // distance up to 0x6c1a0f34 for the score. Both calls in the loop must use the same codes.
    for (const Case& c : {Case{nullptr, &far, &frr, &score, 0x6c1a0f31}, Case{&d, nullptr, &frr, &score, 0x6c1a0f32},
                          Case{&d, &far, nullptr, &score, 0x6c1a0f33}, Case{&d, &far, &frr, nullptr, 0x6c1a0f34}}) {
        r->verifyMatch(a.get(), a.get(), c.d, c.far, c.frr, c.score, &exception);
        EXPECT_EQ(reported(exception).code, c.code);
        r->getROCCurvePointByScoreThreshold(0.5, c.d, c.far, c.frr, c.score, &exception);
        EXPECT_EQ(reported(exception).code, c.code);
    }
    // Three of the four cases passed a valid &d, so this shows that nothing is written before all
    // addresses are checked.
    EXPECT_EQ(d, -1);
    EXPECT_FALSE(anyMark(*r));
    // A null handle address: nothing happens.
    r->verifyMatch(a.get(), a.get(), &d, &far, &frr, &score, nullptr);
    // Still the start value, although every result address was valid this time.
    EXPECT_EQ(d, -1);
    // The queries echo their value.
    r->getROCCurvePointByDistanceThreshold(1234.5, &d, &far, &frr, &score, &exception);
    // Each query returns the value asked for unchanged in its own output, even a distance as large
    // as 1234.5.
    EXPECT_EQ(d, 1234.5);
    r->getROCCurvePointByFRR(0.25, &d, &far, &frr, &score, &exception);
    EXPECT_EQ(frr, 0.25);
    r->getROCCurvePointByScoreThreshold(0.75, &d, &far, &frr, &score, &exception);
    EXPECT_EQ(score, 0.75);
    // A FAR is a share between 0 and 1, so 1.5 is refused.
    r->getROCCurvePointByFAR(1.5, &d, &far, &frr, &score, &exception);
    EXPECT_EQ(reported(exception).code, 0xb1fe42d2u);

    RecordingStream name;
    r->getMethodName(name, &exception);
    // The name arrives in a single write of 12 bytes, the length of "Method_12.30", with no
    // terminating zero.
    EXPECT_EQ(name.sizes(), std::vector<std::size_t>{12});
    EXPECT_EQ(name.bytes(), Bytes({'M', 'e', 't', 'h', 'o', 'd', '_', '1', '2', '.', '3', '0'}));

    // On size 0 the call returns null as well as reporting an error, so there is nothing to free.
    EXPECT_EQ(r->createResizableIndex(0, 1, &exception), nullptr);
    EXPECT_EQ(reported(exception).code, 0x3667b059u);
    std::unique_ptr<TemplatesIndex> resizable(r->createResizableIndex(5, 1, &exception));
    EXPECT_EQ(resizable->size(), 5u);
    // Not an index at all.
    std::int64_t position;
    float fd, ffar, ffrr;
    const apiObject* query[] = {a.get()};
    // Passes a template where the index belongs. The search must find out the object's real type
    // and report an error, and the check below shows that the matching mark is clear again.
    r->search(1, 1, query, const_cast<Template*>(a.get()), 1, {&position, &fd, &ffar, &ffrr, nullptr}, &exception);
    EXPECT_EQ(reported(exception).code, 0x610f8926u);
    EXPECT_FALSE(anyMark(*r));
}
