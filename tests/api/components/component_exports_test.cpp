// The exports of samples and capturers: the frame around each, null outputs, the hand-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "api_base/api_object.h"
#include "capturer/capturer.h"
#include "image/image_builders.h"
#include "raw_sample/raw_sample.h"
#include "support/deadline.h"
#include "support/project_conf.h"
#include "support/reported_error.h"
#include "vultex/vultex.h"

namespace {

using murn::vultex::apiException;
using murn::vultex::apiObject;
using murn::vultex::RawSample;
using vultex_test::takeCode;

// Builds a sample on the heap that the caller owns and releases through `apiObject_destructor` or
// a smart pointer. Type 0 gets two eye points; any other type gets empty key points, which the
// tests use to provoke the errors about missing landmarks.
RawSample* newSample(int type = 0) {
    // OpenCV takes rows first, so the image is 400 wide and 300 high. The face square below covers
    // 90 to 270 across and 30 to 210 down, and so lies inside it.
    const auto image = imaget::fromMat(cv::Mat(300, 400, CV_8UC3, cv::Scalar(9, 8, 7)), false, true);
    bool f = false;
    const qel::fitter::QelKeyPoints eyes = type ? qel::fitter::QelKeyPoints()
                                                : qel::fitter::QelKeyPoints::fromEyes({150, 120}, {210, 120});
    // The tests read some of these numbers back: 3 is the ID that `RawSample_getID` returns, and
    // the final 0.25 is the face visibility score.
    return new RawSample(RawSample::create(image, eyes, cv::RotatedRect({180, 120}, {180, 180}, 0), 3, type, f, {}, 1,
                                           2, 3, 0.5f, 0.25f));
}

// Memory target for the write callback of the exports. Calls are counted apart from the bytes, so
// that a test can tell no call at all from a call with zero bytes.
struct Sink {
    std::vector<std::uint8_t> bytes;
    int writes = 0;
    // Static, so that it converts to the plain function pointer the exports take; the object comes
    // back through `stream`, which must point to a `Sink`.
    static void write(void* stream, const void* buffer, std::uint64_t count) {
        auto* sink = static_cast<Sink*>(stream);
        ++sink->writes;
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        // Appends in call order, so however the export splits its output, `bytes` ends up as the
        // whole stream.
        sink->bytes.insert(sink->bytes.end(), p, p + count);
    }
};

TEST(SampleExports, NullOutputsAreRefusedAndNothingIsWritten) {
    // A type 0 sample has key points, so the landmark call is refused for its null function and
    // not for absent landmarks, which have a code of their own, 0xabc18deb.
    void* sample = newSample();
    void* exception = nullptr;
    // The valid outputs of the calls all point to these two variables. An export that stored some
    // results before it noticed the null one would replace the 77 and be caught after the loop.
    std::int32_t i = 77;
    float f = 77;
    const void* data = nullptr;
    Sink sink;
    // The lambdas have different types, so `std::function` brings them into one array. They
    // capture by reference and therefore share one `exception`. The two landmark exports have the
    // same code, and so do the two eye exports.
    const std::pair<std::function<void()>, std::uint32_t> calls[] = {
        {[&] { VULTEX_FN(RawSample_getRectangle)(sample, &i, &i, nullptr, &i, &exception); }, 0x5d4b35bf},
        {[&] { VULTEX_FN(RawSample_getLandmarks)(sample, nullptr, nullptr, &exception); }, 0x4398cdf3},
        {[&] { VULTEX_FN(RawSample_getIrisLandmarks)(sample, nullptr, nullptr, &exception); }, 0x4398cdf3},
        {[&] { VULTEX_FN(RawSample_getLeftEye)(sample, &f, nullptr, &exception); }, 0x70fb93f2},
        {[&] { VULTEX_FN(RawSample_getRightEye)(sample, nullptr, &f, &exception); }, 0x70fb93f2},
        {[&] { VULTEX_FN(RawSample_getAngles)(sample, &f, nullptr, &f, &exception); }, 0x4470e0b9},
        {[&] { VULTEX_FN(RawSample_getFaceCutRectangle)(sample, 0, nullptr, &exception); }, 0xf856df48},
        {[&] { VULTEX_FN(RawSample_getOriginalImage)(sample, &i, &i, nullptr, &data, &exception); }, 0x5ed6520e},
        {[&] { VULTEX_FN(RawSample_cutFaceImage)(sample, &sink, Sink::write, &i, nullptr, 1, 2, 0, &exception); },
         0x3d744adc},
    };
    for (const auto& [call, code] : calls) {
        call();
        // The error is taken after each call because the next call reports into the same variable.
        EXPECT_EQ(takeCode(exception), code);
    }
    EXPECT_EQ(i, 77);
    EXPECT_EQ(f, 77);
    EXPECT_EQ(sink.writes, 0);
    VULTEX_FN(apiObject_destructor)(sample);
}

TEST(SampleExports, FrameTailsAndTheScoreWithoutFrame) {
    // A nonzero type, hence without key points: asking for landmarks or for a context has to fail.
    void* profile = newSample(1);
    void* exception = nullptr;
    std::string message;
    // The function is valid here, so the null check passes and the missing landmarks become the
    // error. The null stream does no harm because the lambda ignores its arguments.
    VULTEX_FN(RawSample_getLandmarks)(profile, nullptr, [](void*, const float*, std::uint64_t) {}, &exception);
    EXPECT_EQ(takeCode(exception, &message), 0xabc18debu);
    // Fixes the order of the tail: the engine's code, then the code of this export, then the
    // version. The text in front of it is left open.
    EXPECT_NE(message.find("error code: 0xabc18deb. wrap code: 0xd7535900. sdk version: 3.25.0."), std::string::npos);

    // Plants an error from an earlier call. The score export must deliver its value and leave the
    // caller's pointer exactly as it was, neither cleared nor replaced.
    void* old = new apiException(5, "earlier");
    exception = old;
    EXPECT_EQ(VULTEX_FN(RawSample_getFaceVisibilityScore)(profile, &exception), 0.25f);
    EXPECT_EQ(exception, old);
    takeCode(exception);
    // A null handle gives 0 together with an error. In the call without an exception pointer there
    // is nowhere to report, so 0 is all the caller gets.
    EXPECT_EQ(VULTEX_FN(RawSample_getFaceVisibilityScore)(nullptr, &exception), 0.f);
    EXPECT_EQ(takeCode(exception), 0x4e554c4cu);
    EXPECT_EQ(VULTEX_FN(RawSample_getFaceVisibilityScore)(nullptr, nullptr), 0.f);

    EXPECT_EQ(VULTEX_FN(RawSample_toContext)(profile, &exception), nullptr);
    EXPECT_EQ(takeCode(exception, &message), 0x229242c5u);
    // The wrap code differs from the one of `RawSample_getLandmarks`, so it tells which export the
    // error passed through.
    EXPECT_NE(message.find("wrap code: 0x39b58d15."), std::string::npos);
    void* frontal = newSample();
    void* context = VULTEX_FN(RawSample_toContext)(frontal, &exception);
    EXPECT_NE(context, nullptr);
    // A context is released by its own function and not by `apiObject_destructor`. It is destroyed
    // before the sample it was made from.
    QELContext_destroy(context);
    QELContext_destroy(nullptr);

    std::int32_t x = 0, y = 0, w = 0, h = 0;
    VULTEX_FN(RawSample_getRectangle)(frontal, &x, &y, &w, &h, &exception);
    // Both edges count as part of the rectangle: the face runs from 90 to 270, and 270 - 90 + 1 =
    // 181. The same holds for 30 to 210 down.
    EXPECT_EQ(cv::Rect(x, y, w, h), cv::Rect(90, 30, 181, 181));
    EXPECT_EQ(VULTEX_FN(RawSample_getID)(frontal, &exception), 3);
    VULTEX_FN(apiObject_destructor)(frontal);
    VULTEX_FN(apiObject_destructor)(profile);
}

TEST(SampleExports, OriginalImageOfAnNv21FrameHasTheImagesRows) {
    // NV21 stores a full brightness plane and a half-size colour plane: 307200 + 153600 = 460800
    // bytes. Multiplying before dividing keeps the integer result exact.
    std::vector<std::uint8_t> nv21(640 * 480 * 3 / 2);
    // The cast keeps the value modulo 256. As 7 is odd, the pattern runs through all 256 byte
    // values before it repeats, so a blank or slightly shifted buffer does not match.
    for (std::size_t i = 0; i < nv21.size(); ++i) nv21[i] = static_cast<std::uint8_t>(i * 7);
    RawSample* sample = newSample();
    // Replaces the 400 x 300 colour image that the sample was created with, so the sizes read
    // below must come from this frame.
    sample->setOriginalImage(imaget::fromRawImage(nv21.data(), 640, 480, 3, false, -1, -1, -1, -1, true, "test"));
    void* exception = nullptr;
    std::int32_t rows = 0, cols = 0, format = -1;
    const void* data = nullptr;
    VULTEX_FN(RawSample_getOriginalImage)(sample, &rows, &cols, &format, &data, &exception);
    ASSERT_EQ(exception, nullptr);
    // The height of the picture. A one-channel matrix that holds both planes would have 480 * 3 /
    // 2 = 720 rows, and that number must not reach the caller.
    EXPECT_EQ(rows, 480);
    EXPECT_EQ(cols, 640);
    EXPECT_EQ(format, 3);
    // The whole buffer, rows x cols x 3/2 bytes.
    ASSERT_NE(data, nullptr);
    // With the values just checked this compares 460800 bytes, exactly the size of `nv21`. The
    // cast comes first so that the product is computed as `size_t`.
    EXPECT_EQ(std::memcmp(data, nv21.data(), static_cast<std::size_t>(rows) * cols * 3 / 2), 0);
    VULTEX_FN(apiObject_destructor)(sample);
}

TEST(SampleExports, LoadingChecksTheCallersImageBeforeTheStream) {
    void* exception = nullptr;
    // Any configuration folder will do: nothing is read under the service's root here.
    void* service = VULTEX_FN(VultexService_constructor2)(test_support::kProjectConfFolder, nullptr,
                                                          nullptr, &exception);
    int reads = 0;
    // The stream is simply the counter. No data is delivered, since the calls that use this
    // function must fail before they read.
    const auto count_reads = [](void* stream, void*, std::uint64_t) { ++*static_cast<int*>(stream); };
    std::vector<std::uint8_t> nv21(64 * 48 * 3 / 2, 0);
    EXPECT_EQ(VULTEX_FN(VultexService_loadRawSampleWithoutImage_raw_image)(service, &reads, count_reads, nv21.data(),
                                                                          30, 20, 3, 1, 1, 0, 64, 48, 0, 0, 1,
                                                                          &exception),
              nullptr);
    EXPECT_EQ(takeCode(exception), 0x197970bbu);
    // No read means that the refused image has cost the caller nothing: the stream still stands at
    // the start of the sample.
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(VULTEX_FN(VultexService_loadRawSample)(service, &reads, nullptr, &exception), nullptr);
    EXPECT_EQ(takeCode(exception), 0x1c414d47u);

    Sink saved;
    void* sample = newSample();
    // Produces real input for the loading below, so that the round trip does not depend on a
    // stored file.
    VULTEX_FN(RawSample_save)(sample, &saved, Sink::write, 1, &exception);
    ASSERT_EQ(exception, nullptr);
    struct Reader {
        const std::vector<std::uint8_t>* bytes;
        std::size_t position = 0;
    } reader{&saved.bytes};
    // Copies exactly the amount asked for and moves on, without comparing it to the end of the
    // buffer. The loader must therefore ask for no more than was saved.
    const auto read = [](void* stream, void* buffer, std::uint64_t count) {
        auto* r = static_cast<Reader*>(stream);
        std::memcpy(buffer, r->bytes->data() + r->position, count);
        r->position += count;
    };
    void* loaded = VULTEX_FN(VultexService_loadRawSample)(service, &reader, read, &exception);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(VULTEX_FN(RawSample_getID)(loaded, &exception), 3);
    // The loader has consumed everything that saving wrote and nothing beyond it, which matters
    // when other data follows a sample in the same stream.
    EXPECT_EQ(reader.position, saved.bytes.size());
    VULTEX_FN(apiObject_destructor)(loaded);
    VULTEX_FN(apiObject_destructor)(sample);
    VULTEX_FN(apiObject_destructor)(service);
}

// Hands out `count` copies of one sample per capture.
class TestCapturer : public murn::vultex::Capturer {
public:
    explicit TestCapturer(std::size_t count) : count_(count) {}
    // Counts the captures that really ran, which separates a call refused beforehand from one that
    // failed afterwards.
    int captures = 0;
    std::int32_t type = 7;  // outside the capturer types

protected:
    void resetHistoryImpl() override {}
    std::vector<RawSample> captureImpl(const ImagePtr&) override {
        ++captures;
        // The sample from `newSample` is only a template. It is freed on return, while the vector
        // holds copies of it.
        std::unique_ptr<RawSample> sample(newSample());
        // Round brackets select the constructor with count and value. A count of 0 gives an empty
        // vector, the case of no face found.
        return std::vector<RawSample>(count_, *sample);
    }
    RawSample manualCaptureImpl(const ImagePtr&, const cv::Point2f&, const cv::Point2f&) override { return {}; }
    RawSample manualCaptureImpl(const ImagePtr&, const std::vector<cv::Point3f>&) override { return {}; }
    std::int32_t getTypeImpl() override { return type; }
    void setParameterImpl(const std::string&, double) override {}

private:
    std::size_t count_;
};

// Receives the result of a capture. The sample handles pass to the receiver, so whoever reads
// `samples` has to destroy them.
struct HandedOut {
    std::vector<void*> samples;
    int calls = 0;
    bool null_array = false;
    static void take(void* result, void** samples, std::uint64_t count) {
        auto* h = static_cast<HandedOut*>(result);
        ++h->calls;
        // Noted separately because an empty result is handed out as a null array with count 0; the
        // loop below then does not touch the pointer.
        h->null_array = samples == nullptr;
        for (std::uint64_t i = 0; i < count; ++i) h->samples.push_back(samples[i]);
    }
};

TEST(CapturerExports, HandOutAndFrame) {
    const std::vector<std::uint8_t> gray(64 * 48, 1);
    void* exception = nullptr;
    // No face and two faces: in both cases the function has to be called exactly once, so a caller
    // can rely on it even when nothing was found.
    for (std::size_t count : {0, 2}) {
        TestCapturer capturer(count);
        HandedOut out;
        // Converted to `apiObject*` before it turns into `void*`, because a `void*` no longer
        // knows its type and could not be adjusted to the base afterwards.
        VULTEX_FN(Capturer_capture_raw_image)(static_cast<apiObject*>(&capturer), gray.data(), 64, 48, 0, &out,
                                              HandedOut::take, &exception);
        EXPECT_EQ(exception, nullptr);
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.samples.size(), count);
        EXPECT_EQ(out.null_array, count == 0);
        for (void* sample : out.samples) {
            EXPECT_EQ(VULTEX_FN(RawSample_getID)(sample, &exception), 3);
            VULTEX_FN(apiObject_destructor)(sample);
        }
    }
    TestCapturer capturer(1);
    void* handle = static_cast<apiObject*>(&capturer);
    HandedOut out;
    VULTEX_FN(Capturer_capture_raw_image)(handle, gray.data(), 64, 48, 0, &out, nullptr, &exception);
    EXPECT_EQ(takeCode(exception), 0x90870725u);
    // The capture has already run when the null function is refused, so this error does not mean
    // that the frame was skipped.
    EXPECT_EQ(capturer.captures, 1);
    // The type 7 is not passed on to the caller: the export reports an error and returns -1, the
    // same value as for a null handle.
    EXPECT_EQ(VULTEX_FN(Capturer_getType)(handle, &exception), -1);
    EXPECT_EQ(takeCode(exception), 0x9d5d883fu);
    EXPECT_EQ(VULTEX_FN(Capturer_getType)(nullptr, &exception), -1);
    EXPECT_EQ(takeCode(exception), 0x4e554c4cu);
    const float points[3] = {0, 0, 0};
    std::string message;
    // A negative count is refused by the export itself, so the error code and the wrap code are
    // the same number.
    EXPECT_EQ(VULTEX_FN(Capturer_manualCapture_raw_image_points_vector)(handle, gray.data(), 64, 48, 0, points, -1,
                                                                       &exception),
              nullptr);
    EXPECT_EQ(takeCode(exception, &message), 0x4e69451bu);
    EXPECT_NE(message.find("wrap code: 0x4e69451b."), std::string::npos);
}

TEST(CapturerExports, AnotherObjectIsRefusedAsACapturer) {
    RawSample* sample = newSample();
    // A copy made before the calls, kept as the reference for the comparison at the end.
    RawSample* untouched = new RawSample(*sample);
    void* handle = sample;
    const std::vector<std::uint8_t> gray(64 * 48, 1);
    // Two points of three floats each, matching the count of 2 in the last call. With the other
    // arguments valid, the handle is the only reason for a refusal.
    const float points[6] = {10, 10, 0, 30, 10, 0};
    void* exception = nullptr;
    HandedOut out;
    const std::string wrong = "Assertion 'capturer' failed (wrong capturer ), error code: 0x1fb41270.";
    const std::function<void()> calls[] = {
        [&] { EXPECT_EQ(VULTEX_FN(Capturer_getType)(handle, &exception), -1); },
        [&] { VULTEX_FN(Capturer_resetHistory)(handle, &exception); },
        [&] { VULTEX_FN(Capturer_setParameter)(handle, "min_size", 10, &exception); },
        [&] { VULTEX_FN(Capturer_capture_raw_image)(handle, gray.data(), 64, 48, 0, &out, HandedOut::take, &exception); },
        [&] {
            EXPECT_EQ(VULTEX_FN(Capturer_manualCapture_raw_image_eyes_points)(handle, gray.data(), 64, 48, 0, 10, 10, 30,
                                                                             10, &exception),
                      nullptr);
        },
        [&] {
            EXPECT_EQ(VULTEX_FN(Capturer_manualCapture_raw_image_points_vector)(handle, gray.data(), 64, 48, 0, points, 2,
                                                                               &exception),
                      nullptr);
        },
    };
    for (const auto& call : calls) {
        call();
        std::string message;
        EXPECT_EQ(takeCode(exception, &message), 0x1fb41270u);
        // Only the front part is compared, since the wrap code behind it depends on the export.
        EXPECT_EQ(message.substr(0, wrong.size()), wrong);
    }
    EXPECT_EQ(out.calls, 0);
    // The sample is unchanged: the same saved bytes as its copy.
    Sink a, b;
    // Comparing the saved form covers whatever saving writes, without a getter for each value. A
    // setter that treated the sample as a capturer could have altered its memory.
    VULTEX_FN(RawSample_save)(sample, &a, Sink::write, 1, &exception);
    VULTEX_FN(RawSample_save)(untouched, &b, Sink::write, 1, &exception);
    EXPECT_EQ(exception, nullptr);
    EXPECT_EQ(a.bytes, b.bytes);
    VULTEX_FN(apiObject_destructor)(sample);
    VULTEX_FN(apiObject_destructor)(untouched);
}

// The caller's hand-out function calls one export on the capturer that hands out.
struct ReEntry {
    void* capturer = nullptr;
    std::uint32_t (*call)(void* capturer) = nullptr;
    std::uint32_t code = 1;  // the call's error code; 1 until it ran
    static void take(void* result, void** samples, std::uint64_t count) {
        auto* entry = static_cast<ReEntry*>(result);
        // The nested call comes first, while the outer samples are still alive. They are destroyed
        // afterwards whatever its outcome, because they belong to the receiver.
        entry->code = entry->call(entry->capturer);
        for (std::uint64_t i = 0; i < count; ++i) VULTEX_FN(apiObject_destructor)(samples[i]);
    }
};

TEST(CapturerHandOutThreaded, TheHandOutMayCallTheUnmarkedOperationsButNotCapture) {
    struct Case {
        const char* name;
        std::uint32_t (*call)(void* capturer);
        std::uint32_t code;
    };
    const Case cases[] = {
        {"getType",
         [](void* c) {
             void* e = nullptr;
             // A wrong type without an error would otherwise look like success, so it is turned
             // into 2, which no case expects.
             return VULTEX_FN(Capturer_getType)(c, &e) == 0 ? takeCode(e) : 2u;
         },
         0},
        {"resetHistory",
         [](void* c) {
             void* e = nullptr;
             VULTEX_FN(Capturer_resetHistory)(c, &e);
             return takeCode(e);
         },
         0},
        {"setParameter",
         [](void* c) {
             void* e = nullptr;
             VULTEX_FN(Capturer_setParameter)(c, "min_size", 10, &e);
             return takeCode(e);
         },
         0},
        {"a second capture",
         [](void* c) {
             void* e = nullptr;
             const std::uint8_t pixels[16 * 16] = {};
             // The null `result` would be dereferenced if `take` ran for this inner capture, so
             // the refusal has to come before the hand-out.
             VULTEX_FN(Capturer_capture_raw_image)(c, pixels, 16, 16, 0, nullptr, ReEntry::take, &e);
             return takeCode(e);
         },
         0xb0d7dc14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by the call, which a hang leaves behind.
        auto capturer = std::make_shared<TestCapturer>(1);
        // A valid type, because the default 7 would make the nested `getType` fail for a reason
        // that has nothing to do with the hand-out.
        capturer->type = 0;
        auto entry = std::make_shared<ReEntry>();
        entry->capturer = static_cast<apiObject*>(capturer.get());
        entry->call = c.call;
        // Shared like the other two objects: after a timeout the abandoned call may still write
        // its error here, when this round of the loop is long over.
        auto exception = std::make_shared<void*>(nullptr);
        // A nested call that waits for the outer capture would never return, so the time limit
        // turns a deadlock into a failed test. `capturer` is captured although the body goes
        // through `entry`, because that copy keeps the object alive.
        const bool returned = vultex_test::returnsWithin(std::chrono::seconds(10), [capturer, entry, exception] {
            const std::vector<std::uint8_t> gray(64 * 48, 1);
            VULTEX_FN(Capturer_capture_raw_image)(entry->capturer, gray.data(), 64, 48, 0, entry.get(), ReEntry::take,
                                                  exception.get());
        });
        EXPECT_TRUE(returned);
        // After a timeout the call may still be using `entry` and `exception`, so they are not
        // read.
        if (!returned) continue;
        // The outer capture succeeds in every case; a refused nested call stays with the nested
        // caller.
        EXPECT_EQ(takeCode(*exception), 0u);
        EXPECT_EQ(entry->code, c.code);
        // The second capture was refused before it reached `captureImpl`, so only the outer one is
        // counted.
        EXPECT_EQ(capturer->captures, 1);
    }
}

}  // namespace
