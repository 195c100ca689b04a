// Every export checks the kind of each handle it receives: a handle of another kind, or an
// address that holds no public object, fails with the kind's error and touches nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "api/components/export_handle.h"
#include "api_base/frame.h"
#include "data/context/v2/context.h"
#include "raw_sample/raw_sample.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer_test_support.h"
#include "support/template_streams.h"
#include "vultex/vultex.h"

using namespace murn::vultex;
using namespace test_support;
using export_test::Handle;
using recognizer_test::reported;

// Builds one live object of each public kind plus two addresses that are no public object, then
// runs a table of calls against all of them except the kind each call accepts. The code must match
// the table every time. The last part covers the calls without an exception slot and shows that
// the real objects survived being passed around.
TEST(HandleKinds, EveryExportRefusesAHandleOfAnotherKind) {
    // Declared first, so it is destroyed last: the configuration tree outlives the service,
    // recognizer and templates made after it.
    const recognizer_test::ConfTree tree;
    const MethodParams& m = *findMethod("method12v50");
    const std::string path = tree.method("m.yml", "method12v50");
    void* exception = nullptr;
    const Handle service(VULTEX_FN(VultexService_constructor2)(tree.conf.c_str(), nullptr, nullptr, &exception));
    const Handle recognizer(VULTEX_FN(VultexService_createRecognizer2)(service.get(), path.c_str(), 0, nullptr, nullptr,
                                                                       0, 1, 0, &exception));
    ASSERT_TRUE(recognizer) << reported(exception).message;
    // Each loader gets its own stream, made with the same arguments. The two results still count
    // as different kinds, which lets the table check that a context template is refused where a
    // recognizer's template is wanted, and the reverse.
    BytesStream saved(recognizer_test::savedTemplate(m, 0.01f)), block_saved(recognizer_test::savedTemplate(m, 0.01f));
    const Handle templ(VULTEX_FN(Recognizer_loadTemplate)(recognizer.get(), &saved, BytesStream::callback, &exception));
    // The array only lends the template to createIndex; templ stays the owner.
    void* gallery[] = {templ.get()};
    const Handle index(VULTEX_FN(Recognizer_createIndex)(recognizer.get(), 1, gallery, 1, &exception));
    const Handle context_template(
        VULTEX_FN(ContextTemplate_loadTemplate)(&block_saved, BytesStream::callback, &exception));
    // The sample and the error are made directly with new instead of through an export. Handle
    // still releases them with apiObject_destructor, so they must be heap objects and must not be
    // deleted elsewhere.
    const Handle sample(toHandle(new RawSample));
    const Handle error(toHandle(new apiException(1, "an error")));
    // Must come before the table is built. A creation that failed would leave a null handle, and
    // null is a different case from a wrong kind, with its own error code in the estimator tests.
    ASSERT_TRUE(templ && index && context_template) << reported(exception).message;
    qel::data::context::v2::Context context;  // a processing-block handle: no public object
    // The size and alignment give a kind check room to read the address as if it held an object.
    // The array is const, so an export that wrote to it would be undefined behaviour.
    alignas(16) const std::array<unsigned char, 256> zeroed{};  // no object at all

    // The values are printed in the failure trace, so 3 there means kContextTemplate. kNone has no
    // entry in the handle list: a case marked with it accepts none of them and is run against all
    // nine.
    enum Kind {
        kSample, kTemplate, kIndex, kContextTemplate, kRecognizer, kService, kError, kNotAnObject, kZeroed, kNone
    };
    // Raw pointers borrowed from the owners above, which must stay alive until the last loop is
    // done. The const_cast only satisfies the void* type.
    const std::vector<std::pair<Kind, void*>> handles = {
        {kSample, sample.get()},      {kTemplate, templ.get()},     {kIndex, index.get()},
        {kContextTemplate, context_template.get()}, {kRecognizer, recognizer.get()}, {kService, service.get()},
        {kError, error.get()},        {kNotAnObject, &context},     {kZeroed, const_cast<unsigned char*>(zeroed.data())},
    };
    using Call = std::function<void(void* handle, void** out)>;
    // One export call with the handle argument left open. If an export takes several handles, it
    // has one case for each argument tested, and the others are filled with valid objects.
    struct Case {
        const char* name;
        Kind kind;  // of the handle the export takes
        std::uint32_t code;
        Call call;
    };
    // The code shared by the kinds that have no code of their own in this table.
    const std::uint32_t wrong = kWrongHandleCode;
    const std::uint32_t kVideoWorkerCode = 0x3f5a9c61;
    // Valid places for the exports to write to, so that the handle is the only bad argument. Their
    // values are never checked, and all cases share them.
    std::int32_t i32 = 0;
    float f = 0;
    double d = 0;
    std::int64_t position = 0;
    RecordingStream stream;
    const auto write = RecordingStream::callback;
    void* r = recognizer.get();
    // The lambdas capture locals by reference, so the cases can only be run inside this test. A
    // new export needs an entry with the kind it accepts and the code of that kind's error, not a
    // code of its own.
    const Case cases[] = {
        {"RawSample_getScore", kSample, 0x6001ae69, [&](void* h, void** o) { VULTEX_FN(RawSample_getScore)(h, o); }},
        {"Capturer_resetHistory", kNone, 0x1fb41270, [&](void* h, void** o) { VULTEX_FN(Capturer_resetHistory)(h, o); }},
        {"Template_save", kTemplate, 0x2b086de7, [&](void* h, void** o) { VULTEX_FN(Template_save)(h, &stream, write, o); }},
        {"Template_getMethodName", kTemplate, 0x2b086de7,
         [&](void* h, void** o) { VULTEX_FN(Template_getMethodName)(h, &stream, write, o); }},
        {"TemplatesIndex_size", kIndex, 0x610f8926, [&](void* h, void** o) { VULTEX_FN(TemplatesIndex_size)(h, o); }},
        {"ContextTemplate_size", kContextTemplate, wrong, [&](void* h, void** o) { VULTEX_FN(ContextTemplate_size)(h, o); }},
        {"ContextTemplate_save", kContextTemplate, wrong,
         [&](void* h, void** o) { VULTEX_FN(ContextTemplate_save)(h, &stream, write, o); }},
        {"Recognizer_getMethodName", kRecognizer, 0x3b9e6d16,
         [&](void* h, void** o) { VULTEX_FN(Recognizer_getMethodName)(h, &stream, write, o); }},
        {"Recognizer_verifyMatch", kTemplate, 0x2b086de7,
         [&](void* h, void** o) { VULTEX_FN(Recognizer_verifyMatch)(r, templ.get(), h, &d, &d, &d, o); }},
        {"Recognizer_createIndex", kTemplate, 0x2b086de7,
         [&](void* h, void** o) {
             // The good template comes first, so the refusal shows that the check goes on past the
             // first element.
             void* templates[] = {templ.get(), h};
             // The result goes straight to the destructor, so an index created by mistake would
             // not leak.
             VULTEX_FN(apiObject_destructor)(VULTEX_FN(Recognizer_createIndex)(r, 2, templates, 1, o));
         }},
        {"Recognizer_search, query", kTemplate, 0x2b086de7,
         [&](void* h, void** o) {
             // The index is valid here and the query is under test; the next case swaps the roles.
             // The expected codes differ, 0x2b086de7 against 0x610f8926, so each case also proves
             // which argument was refused.
             void* queries[] = {h};
             VULTEX_FN(Recognizer_search)(r, 0, 1, queries, index.get(), 1, &position, &f, &f, &f, o);
         }},
        {"Recognizer_search, index", kIndex, 0x610f8926,
         [&](void* h, void** o) {
             void* queries[] = {templ.get()};
             VULTEX_FN(Recognizer_search)(r, 0, 1, queries, h, 1, &position, &f, &f, &f, o);
         }},
        {"VultexService_createLivenessEstimator", kService, 0x9fe2b567,
         [&](void* h, void** o) { VULTEX_FN(apiObject_destructor)(VULTEX_FN(VultexService_createLivenessEstimator)(h, o)); }},
        {"AgeGenderEstimator_estimateAgeGender", kNone, wrong,
         [&](void* h, void** o) { VULTEX_FN(AgeGenderEstimator_estimateAgeGender)(h, sample.get(), &i32, &i32, &f, o); }},
        {"EmotionsEstimator_estimateEmotions", kNone, wrong,
         [&](void* h, void** o) { VULTEX_FN(EmotionsEstimator_estimateEmotions)(h, sample.get(), &stream, write, o); }},
        {"QualityEstimator_estimateQuality", kNone, wrong,
         [&](void* h, void** o) { VULTEX_FN(QualityEstimator_estimateQuality)(h, sample.get(), &i32, &i32, &i32, &i32, o); }},
        {"FaceQualityEstimator_estimateQuality", kNone, wrong,
         [&](void* h, void** o) { VULTEX_FN(FaceQualityEstimator_estimateQuality)(h, sample.get(), o); }},
        {"FaceAttributesEstimator_getTaskName", kNone, wrong,
         [&](void* h, void** o) { VULTEX_FN(FaceAttributesEstimator_getTaskName)(h, &stream, write, o); }},
        {"DepthLivenessEstimator_estimateLiveness", kNone, wrong,
         [&](void* h, void** o) {
             // A 2 by 2 map takes 4 values, so the buffer is the right size and cannot be the
             // reason for a refusal.
             const std::uint16_t depth[4] = {};
             VULTEX_FN(DepthLivenessEstimator_estimateLiveness)(h, sample.get(), 2, 2, 0, 0, 1, 1, 1, 1, 1, depth, 4, o);
         }},
        {"IRLivenessEstimator_estimateLiveness", kNone, wrong,
         [&](void* h, void** o) {
             const std::uint8_t ir[4] = {};
             VULTEX_FN(IRLivenessEstimator_estimateLiveness)(h, sample.get(), 2, 2, 0, 0, 0, 0, 0, 0, ir, 2, o);
         }},
        {"Liveness2DEstimator_estimateLiveness", kNone, wrong,
         [&](void* h, void** o) { VULTEX_FN(Liveness2DEstimator_estimateLiveness)(h, sample.get(), &i32, &f, o); }},
        {"LivenessEstimator_addSample", kNone, wrong,
         [&](void* h, void** o) { VULTEX_FN(LivenessEstimator_addSample)(h, sample.get(), o); }},
        {"LivenessEstimator_estimateLiveness", kNone, wrong,
         [&](void* h, void** o) { VULTEX_FN(LivenessEstimator_estimateLiveness)(h, o); }},
        {"CameraCalibrator_getPatternSpaceCoverProgress", kNone, 0xa7f5e603,
         [&](void* h, void** o) { VULTEX_FN(CameraCalibrator_getPatternSpaceCoverProgress)(h, o); }},
        {"StructStorage_get_int64", kNone, wrong, [&](void* h, void** o) { VULTEX_FN(StructStorage_get_int64)(h, 0, o); }},
    };
    // Every export of the video worker, with its handle first.
    const std::uint8_t pixels[4 * 4 * 3] = {};
    const std::uint16_t depth[4] = {};
    // One element in each array, to match the count of 1 given to VideoWorker_setDatabase. The
    // template is a real one, so only the worker handle is wrong.
    const std::uint64_t ids[1] = {1};
    void* templates[1] = {templ.get()};
    const float thresholds[1] = {1};
    // Only a name and a call are listed, since these exports share one code and no handle in the
    // list is a video worker. The entries that add callbacks pass h for all three pointers, so the
    // worker handle has to be refused before the other two are used: h is not callable code.
    const std::vector<std::pair<const char*, Call>> worker_exports = {
        {"VideoWorker_setThisVW", [&](void* h, void** o) { VULTEX_FN(VideoWorker_setThisVW)(h, &i32, o); }},
        {"VideoWorker_getMethodName", [&](void* h, void** o) { VULTEX_FN(VideoWorker_getMethodName)(h, &stream, write, o); }},
        {"VideoWorker_getStreamsCount", [&](void* h, void** o) { VULTEX_FN(VideoWorker_getStreamsCount)(h, o); }},
        {"VideoWorker_getTrackingConveyorSize", [&](void* h, void** o) { VULTEX_FN(VideoWorker_getTrackingConveyorSize)(h, 0, o); }},
        {"VideoWorker_addVideoFrame", [&](void* h, void** o) { VULTEX_FN(VideoWorker_addVideoFrame)(h, pixels, 4, 4, 2, 0, o); }},
        {"VideoWorker_addVideoFrameWithTimestamp",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_addVideoFrameWithTimestamp)(h, pixels, 4, 4, 2, 0, 1, o); }},
        {"VideoWorker_addVideoFrameWithTimestamp_with_crop",
         [&](void* h, void** o) {
             VULTEX_FN(VideoWorker_addVideoFrameWithTimestamp_with_crop)(h, pixels, 2, 2, 2, 1, 0, 0, 4, 4, 0, 1, o);
         }},
        {"VideoWorker_addDepthFrame",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_addDepthFrame)(h, 2, 2, 0, 0, 1, 1, 1, 1, 1, depth, 4, 0, 1, o); }},
        {"VideoWorker_addIRFrame",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_addIRFrame)(h, 2, 2, 0, 0, 1, 1, 1, 1, pixels, 2, 0, 1, o); }},
        {"VideoWorker_resetTrackerOnStream", [&](void* h, void** o) { VULTEX_FN(VideoWorker_resetTrackerOnStream)(h, 0, o); }},
        {"VideoWorker_resetStream", [&](void* h, void** o) { VULTEX_FN(VideoWorker_resetStream)(h, 0, o); }},
        {"VideoWorker_checkExceptions", [&](void* h, void** o) { VULTEX_FN(VideoWorker_checkExceptions)(h, o); }},
        {"VideoWorker_addTrackingCallback", [&](void* h, void** o) { VULTEX_FN(VideoWorker_addTrackingCallback)(h, h, h, o); }},
        {"VideoWorker_addTrackingCallbackU", [&](void* h, void** o) { VULTEX_FN(VideoWorker_addTrackingCallbackU)(h, h, h, o); }},
        {"VideoWorker_addTemplateCreatedCallback",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_addTemplateCreatedCallback)(h, h, h, o); }},
        {"VideoWorker_addTemplateCreatedCallbackU",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_addTemplateCreatedCallbackU)(h, h, h, o); }},
        {"VideoWorker_addMatchFoundCallback", [&](void* h, void** o) { VULTEX_FN(VideoWorker_addMatchFoundCallback)(h, h, h, o); }},
        {"VideoWorker_addMatchFoundCallbackExt",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_addMatchFoundCallbackExt)(h, h, h, o); }},
        {"VideoWorker_addMatchFoundCallbackU", [&](void* h, void** o) { VULTEX_FN(VideoWorker_addMatchFoundCallbackU)(h, h, h, o); }},
        {"VideoWorker_addTrackingLostCallback",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_addTrackingLostCallback)(h, h, h, o); }},
        {"VideoWorker_addTrackingLostCallbackU",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_addTrackingLostCallbackU)(h, h, h, o); }},
        {"VideoWorker_addStiPersonOutdatedCallbackU",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_addStiPersonOutdatedCallbackU)(h, h, h, o); }},
        {"VideoWorker_removeTrackingCallback", [&](void* h, void** o) { VULTEX_FN(VideoWorker_removeTrackingCallback)(h, 1, o); }},
        {"VideoWorker_removeTemplateCreatedCallback",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_removeTemplateCreatedCallback)(h, 1, o); }},
        {"VideoWorker_removeMatchFoundCallback",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_removeMatchFoundCallback)(h, 1, o); }},
        {"VideoWorker_removeTrackingLostCallback",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_removeTrackingLostCallback)(h, 1, o); }},
        {"VideoWorker_removeStiPersonOutdatedCallback",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_removeStiPersonOutdatedCallback)(h, 1, o); }},
        {"VideoWorker_toggleProcessing", [&](void* h, void** o) { VULTEX_FN(VideoWorker_toggleProcessing)(h, 0, 1, o); }},
        {"VideoWorker_toggleSomething", [&](void* h, void** o) { VULTEX_FN(VideoWorker_toggleSomething)(h, 0, 3, o); }},
        {"VideoWorker_setDatabase",
         [&](void* h, void** o) { VULTEX_FN(VideoWorker_setDatabase)(h, 0, 1, ids, ids, templates, thresholds, o); }},
        {"VideoWorker_setParameter", [&](void* h, void** o) { VULTEX_FN(VideoWorker_setParameter)(h, "search_k", 1, o); }},
        {"VideoWorker_poolTrackResults", [&](void* h, void** o) { VULTEX_FN(VideoWorker_poolTrackResults)(h, 0, o); }},
    };
    // Both tables are joined so that a single loop checks them by the same rule.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const auto& [name, call] : worker_exports) {
        // kNone means that no handle is skipped for the worker exports. The copied call still
        // refers to the locals above.
        all.push_back({name, kNone, kVideoWorkerCode, call});
    }
    for (const Case& c : all) {
        for (const auto& [kind, handle] : handles) {
            // A handle of the accepted kind would make the call do its real work instead of
            // failing. TemplatesIndex_size, for example, is run with eight of the nine handles.
            if (kind == c.kind) continue;
            // All combinations fail on the same line below, so the trace is what tells them apart.
            SCOPED_TRACE(std::string(c.name) + ", handle of kind " + std::to_string(kind));
            c.call(handle, &exception);
            // Reads the outcome before the next call reuses the slot. Only the code is compared,
            // not the text.
            EXPECT_EQ(reported(exception).code, c.code);
        }
    }

    // The calls that take no exception handle: another kind reads as no error and is not freed.
    for (const auto& [kind, handle] : handles) {
        // The real error would rightly answer with code 1 and its own text, so it is left out.
        if (kind == kError) continue;
        EXPECT_EQ(VULTEX_FN(apiException_code)(handle), 0);
        // The text must be an empty string, not null: EXPECT_STREQ treats the two as different.
        EXPECT_STREQ(VULTEX_FN(apiException_what)(handle), "");
        // The context template is skipped because this call would really free it. Its Handle still
        // owns it, so it would be released twice, and its size is read below.
        if (kind != kContextTemplate) VULTEX_FN(ContextTemplate_destructor)(handle);
    }
    // The context lives on the stack and is destroyed at the end of the scope, so this call has to
    // leave it alone. Freeing it here would release memory that never came from the heap.
    VULTEX_FN(apiObject_destructor)(&context);
    RecordingStream name;
    // The template has by now been given to every export that refuses it and to
    // ContextTemplate_destructor. Reading its method name without an error shows that it is still
    // alive. A separate stream keeps this apart from the one the table shares.
    VULTEX_FN(Template_getMethodName)(templ.get(), &name, RecordingStream::callback, &exception);
    EXPECT_FALSE(reported(exception).raised);
    // The same proof for the context template: a size above 0 and no error. Each Handle then
    // releases its object once as the scope ends.
    EXPECT_GT(VULTEX_FN(ContextTemplate_size)(context_template.get(), &exception), 0);
    EXPECT_FALSE(reported(exception).raised);
}
