// The recognizer exports: the service's flag word, handle checks and the export pairs that
// differ only in the score.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api_base/frame.h"
#include "api/components/export_handle.h"
#include "api/service.h"
#include "recognizer/buffered_template.h"
#include "recognizer/extraction.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer.h"
#include "recognizer/recognizer_test_support.h"
#include "vultex/vultex.h"

using namespace murn::vultex;
using export_test::Handle;
using recognizer_test::ConfTree;
using recognizer_test::reported;
using test_support::Bytes;
using test_support::BytesStream;
using test_support::RecordingStream;

// Creates a recognizer through the C export with the switches 1, 0 and 7, then reads the packed
// word back from the object itself. The 7 is not stored as given: every byte of 0x01000001 is 0 or
// 1, so a switch counts as on for a value other than 1 too. The null path and the null service are
// tried afterwards on the same exception slot.
TEST(RecognizerExports, TheServicePacksOneBytePerSwitch) {
    const ConfTree tree;
    const MethodParams& m = *findMethod("method10v30");
    // Starts at -1 so that the 0 expected below can only come from the loader having run. The
    // lambda shares ownership, so the int stays valid for as long as the loader is registered.
    auto full_memory = std::make_shared<int>(-1);
    struct None : Extraction {
        std::unique_ptr<BufferedTemplate> extract(const RawSample&, TemplateChunkAllocator&) override { return nullptr; }
    };
    // Replaces the loading of this method's extraction, so the test sees the settings the service
    // passes down and needs no real network behind the method file.
    setExtractionLoader(m, [full_memory](const MethodParams&, const std::vector<std::string>&,
                                         const qel::cnn::RuntimeSettings& settings) -> std::unique_ptr<Extraction> {
        *full_memory = settings.full_memory;
        return std::make_unique<None>();
    });
    const std::string path = tree.method("m.yml", "method10v30", "part0: a.bin\n");
    void* exception = nullptr;
    const Handle service(VULTEX_FN(VultexService_constructor2)(tree.conf.c_str(), nullptr, nullptr, &exception));
    const Handle r(VULTEX_FN(VultexService_createRecognizer2)(service.get(), path.c_str(), 0, nullptr, nullptr, 1, 0, 7,
                                                              &exception));
    ASSERT_FALSE(reported(exception).raised);
    // The handle is a void pointer to the apiObject base, so the cast goes back to that base first
    // and only then down to Recognizer. A direct cast from void* would skip any address adjustment
    // between the two.
    EXPECT_EQ(static_cast<Recognizer*>(static_cast<apiObject*>(r.get()))->flags(), 0x01000001u);
    EXPECT_EQ(*full_memory, 0);
    // The loader is registered outside this test's scope, so it is taken out again before other
    // tests ask for the same method.
    setExtractionLoader(m, nullptr);

    // With a null path the whole message is compared, so the assertion text, both codes and the
    // version format are all fixed by this line.
    EXPECT_EQ(VULTEX_FN(VultexService_createRecognizer2)(service.get(), nullptr, 0, nullptr, nullptr, 0, 1, 0, &exception),
              nullptr);
    EXPECT_EQ(reported(exception).message,
              "Assertion 'ini_file != __null' failed (error creating Recognizer: got NULL instead of file path ), error "
              "code: 0x6aa6b247. wrap code: 0x0d33c4f6. sdk version: 3.25.0.");
    VULTEX_FN(VultexService_createRecognizer2)(nullptr, path.c_str(), 0, nullptr, nullptr, 0, 1, 0, &exception);
    EXPECT_EQ(reported(exception).code, kNullHandleCode);
}

TEST(RecognizerExports, HandlesAndScorelessForms) {
    const ConfTree tree;
    const MethodParams& m = *findMethod("method12v50");
    const std::string path = tree.method("m.yml", "method12v50");
    void* exception = nullptr;
    const Handle service(VULTEX_FN(VultexService_constructor2)(tree.conf.c_str(), nullptr, nullptr, &exception));
    const Handle r(VULTEX_FN(VultexService_createRecognizer2)(service.get(), path.c_str(), 0, nullptr, nullptr, 0, 1, 0,
                                                              &exception));
    ASSERT_TRUE(r);
    // The two templates are made from different values, 0.01 and 0.03, so their distance is above
    // zero and the comparisons below cannot pass on zeros.
    BytesStream a_bytes(recognizer_test::savedTemplate(m, 0.01f)), b_bytes(recognizer_test::savedTemplate(m, 0.03f));
    const Handle a(VULTEX_FN(Recognizer_loadTemplate)(r.get(), &a_bytes, BytesStream::callback, &exception));
    const Handle b(VULTEX_FN(Recognizer_loadTemplate)(r.get(), &b_bytes, BytesStream::callback, &exception));
    ASSERT_TRUE(a && b);

    // The -1 values lie outside what the checks accept, so an output that was never written shows
    // up as a failure.
    double d1 = -1, far1 = -1, frr1 = -1, d2, far2, frr2, score2 = -1;
    VULTEX_FN(Recognizer_verifyMatch)(r.get(), a.get(), b.get(), &d1, &far1, &frr1, &exception);
    VULTEX_FN(Recognizer_verifyMatch_v2)(r.get(), a.get(), b.get(), &d2, &far2, &frr2, &score2, &exception);
    EXPECT_GT(d1, 0);
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(far1, far2);
    EXPECT_EQ(frr1, frr2);
    // Kept aside because the ROC curve calls below write into d2 and score2 again; the search
    // results are compared with these values.
    const double d_ab = d2, score_ab = score2;
    EXPECT_GE(score_ab, 0);
    VULTEX_FN(Recognizer_getROCCurvePointByFAR)(r.get(), 0.3, &d1, &far1, &frr1, &exception);
    VULTEX_FN(Recognizer_getROCCurvePointByFAR_v2)(r.get(), 0.3, &d2, &far2, &frr2, &score2, &exception);
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(far1, 0.3);
    EXPECT_EQ(frr1, frr2);
    // The score is not optional in the _v2 form: a null pointer for it is refused with a code of
    // its own.
    VULTEX_FN(Recognizer_getROCCurvePointByFAR_v2)(r.get(), 0.3, &d2, &far2, &frr2, nullptr, &exception);
    EXPECT_EQ(reported(exception).code, 0x6c1a0f34u);

    // The gallery order sets the positions: a is 0 and b is 1. Searching for b must therefore give
    // position 1 first, as b matches itself, and a second, at the distance that verifyMatch gave
    // for the pair.
    void* gallery[] = {a.get(), b.get()};
    const Handle index(VULTEX_FN(Recognizer_createIndex)(r.get(), 2, gallery, 1, &exception));
    std::int64_t positions[2];
    float distances[2], fars[2], frrs[2], scores[2] = {-1, -1};
    void* query[] = {b.get()};
    VULTEX_FN(Recognizer_search)(r.get(), 1, 1, query, index.get(), 2, positions, distances, fars, frrs, &exception);
    EXPECT_EQ(positions[0], 1);
    // The search reports floats and verifyMatch doubles, so the double is narrowed before the
    // exact comparison.
    EXPECT_EQ(distances[1], static_cast<float>(d_ab));
    EXPECT_EQ(scores[1], -1);
    VULTEX_FN(Recognizer_search_v2)(r.get(), 1, 1, query, index.get(), 2, positions, distances, fars, frrs, scores,
                                    &exception);
    EXPECT_EQ(scores[1], static_cast<float>(score_ab));

    // Null and foreign handles, a null stream: refused in the operation's frame.
    VULTEX_FN(Recognizer_verifyMatch)(nullptr, a.get(), b.get(), &d1, &far1, &frr1, &exception);
    EXPECT_EQ(reported(exception).message, "Assertion 'handle' failed, error code: 0x4e554c4c. wrap code: 0xec9182cb. "
                                           "sdk version: 3.25.0.");
    // A template's handle stands in the recognizer's place: it is a live object of the wrong kind,
    // and gets another code than null does.
    VULTEX_FN(Recognizer_search)(a.get(), 1, 1, query, index.get(), 1, positions, distances, fars, frrs, &exception);
    EXPECT_EQ(reported(exception).code, 0x3b9e6d16u);
    EXPECT_EQ(VULTEX_FN(Recognizer_loadTemplate)(r.get(), nullptr, BytesStream::callback, &exception), nullptr);
    EXPECT_EQ(reported(exception).code, 0x1bd8dcccu);
    EXPECT_EQ(VULTEX_FN(Recognizer_createResizableIndex)(r.get(), 0, 1, &exception), nullptr);
    const auto resizable = reported(exception);
    EXPECT_EQ(resizable.code, 0x3667b059u);
    // The wrap code names the operation that refused, so it is checked apart from the code of the
    // failed condition.
    EXPECT_NE(resizable.message.find("wrap code: 0x2f7b9c58."), std::string::npos);
    RecordingStream name;
    VULTEX_FN(Recognizer_getMethodName)(r.get(), &name, RecordingStream::callback, &exception);
    EXPECT_EQ(name.writes.size(), 1u);
    const Bytes written = name.bytes();
    EXPECT_EQ(std::string(written.begin(), written.end()), "Method_12.50");
    // Without a place to report an exception the call writes nothing: the recorder still holds
    // just the one write of the call before.
    VULTEX_FN(Recognizer_getMethodName)(r.get(), &name, RecordingStream::callback, nullptr);
    EXPECT_EQ(name.writes.size(), 1u);
}
