/*
 * Checks a per-object processing loop, a bounded integer read, and the path from an image through
 * a crop to a model's input tensor and back to results. Small test blocks and sessions record what
 * reaches them: one keeps the object ids of its calls, the other the floats it was given. A
 * typical case builds a context with an image and boxes, sets `objects@current_id`, runs a block
 * or a crop function, then looks at the result and at what the context still holds.
 */
#include "modules/base_estimation_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/ndarray.h"
#include "inference/server/inference_session.h"
#include "modules/functions/image_functions.h"
#include "support/engine_error.h"
#include "utils/rassert/error.h"

namespace {

using qel::data::context::v2::Context;
using qel::inference::ByteBuffer;
using vultex_test::EngineError;
using vultex_test::errorOf;

// An inner block that records the current object of each call and may fail on one of them.
class RecordingBlock : public qel::modules::ProcessingBlock {
public:
    // The call is recorded before the failure is thrown, so the failing object appears in `calls`
    // but never gets its `fitted` mark. Without a current object -1 is recorded and there is
    // nothing to mark.
    void process(Context& ctx) override {
        const int id = ctx.contains("objects@current_id") ? ctx.at("objects@current_id").get<int>() : -1;
        calls.push_back(id);
        if (id == failAt) throw std::runtime_error("inner failure");
        if (id >= 0) ctx["objects"][id]["fitted"] = true;
    }
    std::vector<int> calls;
    // -2 matches neither an object index nor the -1 recorded without a current object, so by
    // default no call fails.
    int failAt = -2;
};

class PerObjectBlock : public qel::modules::BaseEstimationModule {
public:
    PerObjectBlock(bool per_object, int fail_at) : BaseEstimationModule(Context()) {
        auto inner = std::make_unique<RecordingBlock>();
        inner->failAt = fail_at;
        // The raw pointer must be taken before the unique_ptr is moved away. The recorder then
        // belongs to `innerBlock`, so `recorder` is good only while this block lives.
        recorder = inner.get();
        innerBlock = std::move(inner);
        perObject = per_object;
    }
    RecordingBlock* recorder;
};

// Each case lists the ids the inner block must see. For the classes face, body and none the calls
// are 0 and 2: an object without a class counts as a face, and a body is passed over. Without an
// `objects` key the block runs once with no current id (-1), while an empty array gives no call at
// all.
TEST(BaseEstimationModule, RunsPerFaceAndHandsTheContextBackClean) {
    struct Case {
        const char* name;
        bool perObject;
        std::vector<const char*> classes;  // one per object ("" none); no "objects" key when absent
        bool hasObjects;
        int failAt;
        std::vector<int> calls;
    };
    const std::vector<Case> cases = {
        {"three faces", true, {"", "face", ""}, true, -2, {0, 1, 2}},
        {"a body among faces", true, {"face", "body", ""}, true, -2, {0, 2}},
        {"a failure at the second face", true, {"", "", ""}, true, 1, {0, 1}},
        {"no objects key", true, {}, false, -2, {-1}},
        {"an empty objects array", true, {}, true, -2, {}},
        {"per-object mode off", false, {"", "", ""}, true, -2, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PerObjectBlock block(c.perObject, c.failAt);
        Context ctx;
        ctx["image"] = std::string("pixels");
        if (c.hasObjects) ctx["objects"] = Context::createArray();
        for (std::size_t i = 0; i < c.classes.size(); ++i) {
            Context object = Context::createObject({{"id", Context(static_cast<long long>(i))}});
            if (*c.classes[i]) object["class"] = std::string(c.classes[i]);
            ctx["objects"].push_back(std::move(object));
        }
        // In the failing case object 0 is already marked when object 1 throws, so comparing with
        // this state shows that the earlier mark is undone too.
        const Context before = ctx;
        if (c.failAt >= 0) {
            EXPECT_THROW(block.process(ctx), std::runtime_error);
            EXPECT_TRUE(ctx.compare(before));  // no face keeps part of the run
        } else {
            block.process(ctx);
        }
        EXPECT_EQ(block.recorder->calls, c.calls);
        EXPECT_FALSE(ctx.contains("objects@current_id"));
        // Only a completed per-object run leaves marks to check; with the mode off the recorder
        // has no id to mark.
        if (c.failAt >= 0 || !c.perObject) continue;
        for (std::size_t i = 0; i < c.classes.size(); ++i) {
            const bool called = std::count(c.calls.begin(), c.calls.end(), int(i)) == 1;
            EXPECT_EQ(ctx.at("objects").at(std::int64_t(i)).contains("fitted"), called) << i;
        }
    }
}

// The four bytes must lie wholly inside the given size. With size 6 the last good offset is 2, as
// offset 3 would need byte 6. The offset max - 1 wraps round to 2 when 4 is added, so a check
// written as offset + 4 <= size would let it through.
TEST(BaseEstimationModule, ReadIntFromBufferStaysInsideItsSize) {
    const unsigned char bytes[6] = {0x78, 0x56, 0x34, 0x12, 0xff, 0xff};
    std::int32_t expected;
    // memcpy makes the expected value follow the machine's byte order and needs no alignment at
    // offset 2.
    std::memcpy(&expected, bytes, 4);
    EXPECT_EQ(qel::modules::readIntFromBuffer(bytes, 6, 0), expected);
    std::memcpy(&expected, bytes + 2, 4);
    EXPECT_EQ(qel::modules::readIntFromBuffer(bytes, 6, 2), expected);
    for (std::size_t offset : {std::size_t(3), std::size_t(6), std::size_t(7), std::numeric_limits<std::size_t>::max() - 1})
        EXPECT_EQ(errorOf([&] { qel::modules::readIntFromBuffer(bytes, 6, offset); }), (EngineError{0x5e7a0c11, ""}));
    EXPECT_EQ(errorOf([&] { qel::modules::readIntFromBuffer(bytes, 3, 0); }), (EngineError{0x5e7a0c11, ""}));
}

// A session over one input [1, C, S, S] that keeps the values it was given; one output value.
class KeepingSession : public qel::inference::InferenceSession {
public:
    KeepingSession(long long channels, long long side)
        : InferenceSession({{1, channels, side, side}}, {false}, {{1, 1}}) {}
    ByteBuffer infer(const std::vector<void*>& inputs) override {
        const auto& shape = _inputs[0];
        const auto* values = static_cast<const float*>(inputs.at(0));
        // The values are copied because `inputs` holds bare pointers and the tests read `given`
        // after the run. assign() drops what an earlier run left, so a reused session holds just
        // its latest input. The batch size is left out of the product, as it is 1.
        given.assign(values, values + shape[1] * shape[2] * shape[3]);
        auto out = qel::inference::allocateBytes(sizeof(float));
        *reinterpret_cast<float*>(out.get()) = 0;
        return out;
    }
    std::vector<float> given;
};

// One block type per crop kind, chosen at compile time. It names itself as the base's first
// argument, which lets the base reach the static modelKeyProvider() without a virtual call.
template <int Kind>
class KindBlock : public qel::modules::BaseEstimationInference<KindBlock<Kind>, qel::modules::TypeCrop(Kind)> {
    using Base = qel::modules::BaseEstimationInference<KindBlock<Kind>, qel::modules::TypeCrop(Kind)>;

public:
    KindBlock(std::shared_ptr<KeepingSession> session, const Context& config)
        : Base(std::make_shared<qel::inference::ProcessingServer>(session), config) {}
    static qel::inference::ModelKeyProvider modelKeyProvider() { return qel::inference::tableKeyProvider("test"); }
    std::int32_t version() const { return this->modelVersion; }
};
using CropBlock = KindBlock<2>;

Context imageContext(const cv::Mat& image) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], image, true);
    return ctx;
}

// No context here has a current object, so the whole image goes to the model. The version is 1
// without a config, and a version stored as the double 2.0 comes back as the integer 2.
TEST(BaseEstimationInference, VersionDepthAndDefaultBlob) {
    auto session = std::make_shared<KeepingSession>(3, 4);
    EXPECT_EQ(CropBlock(session, Context()).version(), 1);
    Context config;
    config["model_version"] = 2.0;
    EXPECT_EQ(CropBlock(session, config).version(), 2);

    CropBlock block(session, Context());
    Context deep = imageContext(cv::Mat(6, 6, CV_16UC1, cv::Scalar(7)));
    EXPECT_EQ(errorOf([&] { block.process(deep); }),
              (EngineError{0x7a11d233, "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233."}));
    EXPECT_FALSE(deep.contains("objects@input"));

    // Gray 8-bit made colour, scaled by 1/255 and normalised: 0 -> -1, 255 -> 1, planar.
    cv::Mat gray(4, 4, CV_8UC1, cv::Scalar(0));
    gray.colRange(2, 4).setTo(255);
    Context ctx = imageContext(gray);
    block.process(ctx);
    // 48 is 3 planes of 4 x 4. In each row columns 0 and 1 are black and 2 and 3 white, so `i % 4`
    // alone decides the value in all three planes.
    ASSERT_EQ(session->given.size(), 48u);
    for (std::size_t i = 0; i < 48; ++i) EXPECT_FLOAT_EQ(session->given[i], i % 4 < 2 ? -1.f : 1.f) << i;

    // Even a gray image makes a blob of three channels, so a model that takes one channel refuses
    // it.
    CropBlock oneChannel(std::make_shared<KeepingSession>(1, 4), Context());
    EXPECT_EQ(errorOf([&] { oneChannel.process(ctx); }), (EngineError{0x11561384, ""}));
}

// The crop is a square built from the box. With m the mean of width and height, half its side is h
// = int(1.58 m) / 2 and its centre is lowered by 0.14 m. For the box (10, 8)-(20, 18), m is 10,
// the centre is (15, 14.4) and h = 15 / 2 = 7, so the cut starts at (8, 7) and is 14 x 14.
TEST(BaseEstimationInference, CropKindTwoCutsTheBoxSquareWithZeroBorder) {
    // Pixel value = 1 + x + 10 y on a 40 x 30 gray image (values stay below 255).
    cv::Mat image(30, 40, CV_8UC1);
    // The stored values run from 1 to 250, so no image pixel can pass for the zero border.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) image.at<unsigned char>(y, x) = static_cast<unsigned char>((1 + x + 7 * y) % 250 + 1);
    struct Case {
        const char* name;
        double box[4];  // pixels
    };
    const std::vector<Case> cases = {
        {"inside", {10, 8, 20, 18}},
        {"over the left and top edges", {-4, -6, 8, 6}},
        {"over the right and bottom edges", {32, 22, 44, 33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context ctx = imageContext(image);
        Context& object = ctx["objects"][0];
        for (int k = 0; k < 4; ++k) object["bbox"].push_back(c.box[k] / (k % 2 ? 30.0 : 40.0));
        object["roi_bbox"] = Context::createArray({Context(9.0), Context(9.0), Context(9.0), Context(9.0)});
        ctx["objects@current_id"] = 0;
        const cv::Mat crop = qel::modules::estimation_details::cropRoiBox(image, ctx);

        const double m = (c.box[2] - c.box[0] + c.box[3] - c.box[1]) / 2;
        const double cx = (c.box[0] + c.box[2]) / 2, cy = (c.box[1] + c.box[3]) / 2 + 0.14 * m;
        const int h = int(1.58 * m) / 2;
        const Context& roi = ctx["objects"][0]["roi_bbox"];
        ASSERT_EQ(roi.size(), 4u);  // replaced, not appended
        EXPECT_DOUBLE_EQ(roi[0].get<double>(), (cx - h) / 40);
        EXPECT_DOUBLE_EQ(roi[1].get<double>(), (cy - h) / 30);
        EXPECT_DOUBLE_EQ(roi[3].get<double>(), (cy + h) / 30);
        // Start and end are rounded separately and the size is their difference. For the box over
        // the left and top edges h is 9 and the centre (2, 1.68), so the cut starts at (-7, -7)
        // and its first seven columns and rows are border.
        const int sx = int(std::lround(cx - h)), sy = int(std::lround(cy - h));
        ASSERT_EQ(crop.cols, int(std::lround(cx + h)) - sx);
        ASSERT_EQ(crop.rows, int(std::lround(cy + h)) - sy);
        for (int y = 0; y < crop.rows; ++y)
            for (int x = 0; x < crop.cols; ++x) {
                const int ix = sx + x, iy = sy + y;
                const bool inside = ix >= 0 && ix < 40 && iy >= 0 && iy < 30;
                ASSERT_EQ(crop.at<unsigned char>(y, x), inside ? image.at<unsigned char>(iy, ix) : 0) << x << "," << y;
            }
    }
    // In pixels the box is (80, 60)-(100, 75). Even the enlarged square starts at x = 77, past the
    // image width of 40, so it holds no image pixel.
    Context far = imageContext(image);
    far["objects"][0]["bbox"] = Context::createArray({Context(2.0), Context(2.0), Context(2.5), Context(2.5)});
    far["objects@current_id"] = 0;
    EXPECT_EQ(errorOf([&] { qel::modules::estimation_details::cropRoiBox(image, far); }), (EngineError{0x5e7a0c16, ""}));
    Context empty = imageContext(image);
    // All corners meet in one point, which has its own code, apart from that of a box outside the
    // image.
    empty["objects"][0]["bbox"] = Context::createArray({Context(0.5), Context(0.5), Context(0.5), Context(0.5)});
    empty["objects@current_id"] = 0;
    EXPECT_EQ(errorOf([&] { qel::modules::estimation_details::cropRoiBox(image, empty); }), (EngineError{0x5e7a0c15, ""}));
}

TEST(BaseEstimationInference, RunCropsTheCurrentObject) {
    const cv::Mat image(20, 20, CV_8UC3, cv::Scalar(255, 255, 255));
    // Box (10, 10)-(20, 20): a square of side 14 from (8, 9), the crop side of the model, so the
    // resize keeps every value: white (1) inside the image, the zero border (-1) past it.
    auto session = std::make_shared<KeepingSession>(3, 14);
    CropBlock block(session, Context());
    Context ctx = imageContext(image);
    for (double low : {0.0, 0.5})
        ctx["objects"].push_back(Context::createObject(
            {{"bbox", Context::createArray({Context(low), Context(low), Context(low + 0.5), Context(low + 0.5)})}}));
    // Object 0 has a usable box too, so a block that ignored the current id would cut the wrong
    // corner and mark the wrong object.
    ctx["objects@current_id"] = 1;
    block.process(ctx);
    EXPECT_TRUE(ctx["objects"][1].contains("roi_bbox"));
    EXPECT_FALSE(ctx["objects"][0].contains("roi_bbox"));
    ASSERT_EQ(session->given.size(), 3u * 14 * 14);
    // The tensor is planar, one whole 14 x 14 plane after another. The cut covers x 8 to 21 and y
    // 9 to 22, so white ends after column 11 and row 10.
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 14; ++x)
                ASSERT_FLOAT_EQ(session->given[std::size_t((plane * 14 + y) * 14 + x)], 8 + x < 20 && 9 + y < 20 ? 1.f : -1.f)
                    << plane << " " << x << "," << y;
}

// The tensor the default blob makes of `image` (already cut and sized): [3, S, S] planes of
// (v / 255 - 0.5) / 0.5 for 8-bit values, (v - 0.5) / 0.5 for floats.
std::vector<float> expectedTensor(const cv::Mat& image) {
    cv::Mat colour = image;
    // Gray is repeated in three channels, and channel c goes to plane c with no reordering. Pass
    // only 8-bit or float images of one or three channels, since the reads below take three values
    // per pixel.
    if (image.channels() == 1) cv::merge(std::vector<cv::Mat>{image, image, image}, colour);
    std::vector<float> out;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < colour.rows; ++y)
            for (int x = 0; x < colour.cols; ++x) {
                const double v = colour.depth() == CV_8U ? colour.at<cv::Vec3b>(y, x)[c] * (1.0 / 255)
                                                         : colour.at<cv::Vec3f>(y, x)[c];
                out.push_back(float((v - 0.5) / 0.5));
            }
    return out;
}

Context boxObject(const std::vector<Context>& box) {
    Context object;
    for (const Context& v : box) object["bbox"].push_back(v);
    return object;
}

// Kind 0 cuts the box itself, with its corners put in order and clamped to the image. On 100 x 80
// pixels the box (0.25, 0.25, 0.75, 0.75) becomes x 25 to 75 and y 20 to 60, and (-0.5, 0.5, 1.5,
// 2.0) is cut back to x 0 to 100 and y 40 to 80.
TEST(BaseEstimationInference, CropKindZeroCutsTheClampedBox) {
    const cv::Mat image(80, 100, CV_8UC1, cv::Scalar(0));
    struct Case {
        const char* name;
        std::vector<Context> box;
        cv::Rect expected;
    };
    const std::vector<Case> cases = {
        {"doubles", {Context(0.25), Context(0.25), Context(0.75), Context(0.75)}, {25, 20, 50, 40}},
        {"integers, whole image", {Context(0), Context(0), Context(1), Context(1)}, {0, 0, 100, 80}},
        {"swapped corners", {Context(0.75), Context(0.75), Context(0.25), Context(0.25)}, {25, 20, 50, 40}},
        {"past the edges", {Context(-0.5), Context(0.5), Context(1.5), Context(2.0)}, {0, 40, 100, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context ctx = imageContext(image);
        // The other box at index 0 shows that the crop follows the current id.
        ctx["objects"].push_back(boxObject({Context(0.0), Context(0.0), Context(0.1), Context(0.1)}));
        ctx["objects"].push_back(boxObject(c.box));
        ctx["objects@current_id"] = 1;
        const cv::Mat crop = qel::modules::estimation_details::cropBox(image, ctx);
        cv::Size size;
        cv::Point offset;
        // locateROI gives the cut's place inside the image it was taken from; a copy would report
        // offset 0 and its own size.
        crop.locateROI(size, offset);
        EXPECT_EQ(cv::Rect(offset, crop.size()), c.expected);
        EXPECT_EQ(crop.data, image.ptr(c.expected.y, c.expected.x));  // a view, not a copy
    }
    Context flat = imageContext(image);
    // Clamping cannot mend a box of no width: 0.3 to 0.3 holds no column, so the cut is refused.
    flat["objects"].push_back(boxObject({Context(0.3), Context(0.2), Context(0.3), Context(0.6)}));
    flat["objects@current_id"] = 0;
    EXPECT_EQ(errorOf([&] { qel::modules::estimation_details::cropBox(image, flat); }), (EngineError{0x5e7a0c19, ""}));

    // Crop kind 2 takes its box as four numbers of any type; text is refused by name.
    Context whole = imageContext(image);
    whole["objects"].push_back(boxObject({Context(0), Context(0), Context(1), Context("1")}));
    whole["objects@current_id"] = 0;
    EXPECT_EQ(errorOf([&] { qel::modules::estimation_details::cropRoiBox(image, whole); }), (EngineError{0x1a6e0c03, ""}));
}

// Runs kinds 0, 1, 3 and 4 on one image and compares each tensor with one made here from the
// expected cut. Kind 2 has its own tests, so its place in both arrays stays empty and the index
// remains the kind.
TEST(BaseEstimationInference, EachCropKindFeedsItsCutToTheModel) {
    cv::Mat image(120, 160, CV_8UC3);
    cv::RNG(7).fill(image, cv::RNG::UNIFORM, 0, 256);
    // One face: a box and eyes, mouth and the 21 "fda" points of an upright face.
    Context face = boxObject({Context(0.25), Context(0.2), Context(0.7), Context(0.8)});
    const auto proj = [](double x, double y) { return Context::createArray({Context(x), Context(y)}); };
    face["keypoints"]["left_eye"]["proj"] = proj(0.4, 0.4);
    face["keypoints"]["right_eye"]["proj"] = proj(0.55, 0.4);
    face["keypoints"]["mouth"]["proj"] = proj(0.47, 0.65);
    face["keypoints"]["fitter_type"] = "fda";
    // The 21 points start at one spot, then the five at indices 7, 10, 14, 17 and 19 are moved.
    // The first two take the same places as the eyes above.
    for (int i = 0; i < 21; ++i) face["keypoints"]["points"].push_back(Context::createObject({{"proj", proj(0.47, 0.5)}}));
    const double five[5][2] = {{0.4, 0.4}, {0.55, 0.4}, {0.47, 0.52}, {0.42, 0.65}, {0.52, 0.65}};
    const int at[5] = {7, 10, 14, 17, 19};
    for (int k = 0; k < 5; ++k) face["keypoints"]["points"][at[k]]["proj"] = proj(five[k][0], five[k][1]);
    Context ctx = imageContext(image);
    ctx["objects"].push_back(face);
    ctx["objects@current_id"] = 0;

    const int side = 16;
    // Each kind gets a `run` made afresh from `ctx`, so no block sees what another wrote. The kept
    // input is returned as a copy, because a session may run again later.
    const auto given = [&](auto&& block, const std::shared_ptr<KeepingSession>& session) {
        Context run = ctx;
        block.process(run);
        EXPECT_TRUE(run.contains("objects@current_id"));  // the caller's keys go back
        EXPECT_FALSE(run.contains("objects@input"));
        return session->given;
    };
    const auto sized = [&](cv::Mat cut) {
        cv::Mat out;
        cv::resize(cut, out, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
        return expectedTensor(out);
    };
    // Both helpers change the matrix they are given, hence a clone for each; kinds 0 and 3 still
    // need `image` as it was.
    cv::Mat eyes = image.clone(), aligned = image.clone();
    qel::modules::cropFaceByEyesAndMouth(eyes, ctx);
    qel::modules::alignFaceByKeypoints(aligned, ctx, side);
    // For kind 0 the box is x 0.25 * 160 = 40 to 0.7 * 160 = 112 and y 0.2 * 120 = 24 to 0.8 * 120
    // = 96.
    const std::vector<float> expected[5] = {sized(image(cv::Range(24, 96), cv::Range(40, 112))), sized(eyes), {},
                                            sized(image), sized(aligned)};
    auto s0 = std::make_shared<KeepingSession>(3, side), s1 = std::make_shared<KeepingSession>(3, side),
         s3 = std::make_shared<KeepingSession>(3, side), s4 = std::make_shared<KeepingSession>(3, side);
    const std::vector<std::vector<float>> got = {given(KindBlock<0>(s0, Context()), s0), given(KindBlock<1>(s1, Context()), s1),
                                                 {}, given(KindBlock<3>(s3, Context()), s3),
                                                 given(KindBlock<4>(s4, Context()), s4)};
    for (int kind : {0, 1, 3, 4}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(got[std::size_t(kind)].size(), expected[kind].size());
        for (std::size_t i = 0; i < expected[kind].size(); ++i)
            ASSERT_NEAR(got[std::size_t(kind)][i], expected[kind][i], 1e-6) << i;
    }
    // Kind 1 and 4 read the key points: an object without them fails.
    Context bare = imageContext(image);
    bare["objects"].push_back(boxObject({Context(0.25), Context(0.2), Context(0.7), Context(0.8)}));
    bare["objects@current_id"] = 0;
    KindBlock<1> needs_points(s1, Context());
    KindBlock<4> aligns(s4, Context());
    // The objects go back whole: nothing is added by the reads of the missing key points.
    const auto failsLeavingObjects = [&](qel::modules::ProcessingBlock& block) {
        // Going through a missing key with the writing operator[] would create it, so the state
        // before the run is kept to show that no empty entries appear.
        const Context before = bare.at("objects");
        bare["objects@current_id"] = 0;
        EXPECT_EQ(errorOf([&] { block.process(bare); }), (EngineError{0x1a6e0c02, ""}));
        EXPECT_TRUE(bare.at("objects").compare(before));
        EXPECT_TRUE(bare.contains("image"));
    };
    failsLeavingObjects(needs_points);
    failsLeavingObjects(aligns);
    // One eye alone is not enough: the right eye and the mouth are still missing, so kind 1 fails
    // with the same code.
    bare["objects"][0]["keypoints"]["left_eye"]["proj"] = Context::createArray({Context(0.4), Context(0.4)});
    failsLeavingObjects(needs_points);
}

// Kind 3 feeds the whole image, and the 8 x 8 pictures match the model's side, so no resize
// changes the values.
TEST(BaseEstimationInference, GrayAndFloatImagesMakeTheDocumentedTensor) {
    auto session = std::make_shared<KeepingSession>(3, 8);
    KindBlock<3> block(session, Context());
    cv::Mat gray(8, 8, CV_8UC1);
    cv::RNG(3).fill(gray, cv::RNG::UNIFORM, 0, 256);
    cv::Mat copies;
    cv::merge(std::vector<cv::Mat>{gray, gray, gray}, copies);
    Context gray_ctx = imageContext(gray), copies_ctx = imageContext(copies);
    block.process(gray_ctx);
    // A copy, because the next run overwrites the session's `given`.
    const std::vector<float> from_gray = session->given;
    block.process(copies_ctx);
    EXPECT_EQ(from_gray, session->given);
    const std::vector<float> expected = expectedTensor(gray);
    ASSERT_EQ(from_gray.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(from_gray[i], expected[i], 1e-6) << i;

    // Float samples are not divided by 255: 0.75 -> (0.75 - 0.5) / 0.5.
    Context floats = imageContext(cv::Mat(8, 8, CV_32FC3, cv::Scalar(0.75, 0.25, 2.0)));
    block.process(floats);
    // 192 is 3 x 64, so indices 0, 64 and 128 are the first value of each plane. The last, (2.0 -
    // 0.5) / 0.5 = 3, shows that floats above 1 are not clipped.
    ASSERT_EQ(session->given.size(), 192u);
    EXPECT_FLOAT_EQ(session->given[0], 0.5f);
    EXPECT_FLOAT_EQ(session->given[64], -0.5f);
    EXPECT_FLOAT_EQ(session->given[128], 3.f);

    Context two = imageContext(cv::Mat(8, 8, CV_8UC2, cv::Scalar(1, 2)));
    EXPECT_EQ(errorOf([&] { block.process(two); }), (EngineError{0x11561384, ""}));
}

// The shape decides how many values are read: {1, 3} gives three and {1, 2, 1, 1} gives two. The
// last argument is the code to raise when the batch is not 1, so {2, 1} fails with just that code.
TEST(BaseEstimationInference, ScoresAreOneFiniteRow) {
    const float values[3] = {0.25f, -4.f, 7.5f};
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    using qel::modules::estimation_details::decodeScores;
    EXPECT_EQ(decodeScores(bytes, {1, 3}, 0xcb64809c), (std::vector<float>{0.25f, -4.f, 7.5f}));
    EXPECT_EQ(decodeScores(bytes, {1, 2, 1, 1}, 0xcb64809c), (std::vector<float>{0.25f, -4.f}));
    EXPECT_EQ(errorOf([&] { decodeScores(bytes, {2, 1}, 0x7b64809c); }),
              (EngineError{0x7b64809c, "Assertion failed (batch output not supported yet), error code: 0x7b64809c."}));
    // The bad value comes second, so the whole row has to be looked at. The code passed in is 1,
    // yet the error carries a fixed code of its own.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const float row[2] = {0.5f, bad};
        EXPECT_EQ(errorOf([&] { decodeScores(reinterpret_cast<const unsigned char*>(row), {1, 2}, 1); }),
                  (EngineError{0x5e7a0c18, ""}));
    }
}

// With a current object both results go into it, 10 first and then 11 over it. Without one, each
// result makes a new object with its index as id and the class "face".
TEST(BaseEstimationInference, ResultsArePlacedInTheCurrentObjectOrNewFaces) {
    const auto write = [](Context& object, std::size_t i) { object["score"] = static_cast<long long>(10 + i); };
    Context with;
    with["objects"].push_back(Context::createObject({{"id", Context(7ll)}}));
    with["objects"].push_back(Context::createObject({{"id", Context(8ll)}}));
    with["objects@current_id"] = 1;
    qel::modules::placeResults(with, 2, write);
    EXPECT_FALSE(with["objects"][0].contains("score"));
    EXPECT_EQ(with["objects"][1]["score"].get<long long>(), 11);  // the last result stands
    EXPECT_EQ(with["objects"].size(), 2u);

    Context without;
    without["objects"] = Context::createArray();  // empty: treated as none
    qel::modules::placeResults(without, 2, write);
    ASSERT_EQ(without["objects"].size(), 2u);
    for (long long i = 0; i < 2; ++i) {
        const Context& object = without["objects"][i];
        EXPECT_EQ(object.at("id").get<long long>(), i);
        EXPECT_EQ(object.at("class").get<std::string>(), "face");
        EXPECT_EQ(object.at("score").get<long long>(), 10 + i);
    }
}

}  // namespace
