// The liveness block over the object interface, on the client layer's stand-in library (its
// capturer hands out the faces the test sets, sample i with the rectangle (10 i, 20 i, 30 + i,
// 40 + i), and its estimator the verdict set), and as the block factory makes it.
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "bridges/client/stub_control.h"
#include "bridges/liveness/caller_faces.h"
#include "bridges/liveness/liveness_block.h"
#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "block_factory/block_factory.h"
#include "block_factory/block_registry.h"
#include "modules/functions/module_functions.h"
#include "support/engine_error.h"
#include "support/same_tree.h"
#include "utils/binary_folder.h"

namespace {

using qel::data::context::v2::Context;
using test_support::kStub;
using test_support::Stub;
using vultex_test::EngineError;

std::unique_ptr<murn::vultex::zqu::LivenessEstimator> makeBlock(const Context& config) {
    return std::make_unique<murn::vultex::zqu::LivenessEstimator>(config, kStub, murn::defaultExportNames());
}

Context imageContext(const cv::Mat& image) {
    Context context;
    qel::data::cvMatToBsm(context["image"], image, true);
    return context;
}

TEST(LivenessBridgeBlock, ConfigurationFolderAndFiles) {
    Stub stub;
    const struct {
        const char* json;
        std::string conf_dir, capturer, estimator;
    } cases[] = {
        {"{}", "../conf/vultex/", "common_capturer_uld_fda.xml", "liveness_2d_estimator_v3.xml"},
        {R"({"sdk_path": "/opt/x"})", "/opt/x/conf/vultex/", "common_capturer_uld_fda.xml",
         "liveness_2d_estimator_v3.xml"},
        {R"({"sdk_path": "/opt/x", "vultex_conf_dir": "/etc/v", "capturer_config_name": "c.xml",
             "config_name": "l.xml"})",
         "/etc/v/", "c.xml", "l.xml"},
    };
    for (const auto& c : cases) {
        makeBlock(Context::fromJsonString(c.json));
        EXPECT_EQ(stub.text("stub_lastConfDir"), c.conf_dir) << c.json;
        EXPECT_EQ(stub.text("stub_capturerPath"), c.conf_dir + c.capturer) << c.json;
        EXPECT_EQ(stub.text("stub_lastPath"), c.conf_dir + c.estimator) << c.json;
        // The samples keep the image's own resolution: the one override.
        EXPECT_EQ(stub.fn<int (*)()>("stub_capturerOverrides")(), 1);
        EXPECT_EQ(stub.text("stub_capturerKey"), "downscale_rawsamples_to_preferred_size");
        EXPECT_EQ(stub.fn<double (*)()>("stub_capturerValue")(), 0.0);
    }
}

TEST(LivenessBridgeBlock, RefusedConfigurations) {
    Stub stub;
    for (const char* json : {R"({"capturer_config_name": "../../etc/c.xml"})", R"({"config_name": "/abs/l.xml"})",
                             R"({"config_name": "sub/l.xml"})", R"({"capturer_config_name": ".."})"}) {
        EXPECT_EQ(vultex_test::errorOf([&] { makeBlock(Context::fromJsonString(json)); }).code,
                  static_cast<uint32_t>(murn::vultex::zqu::kNotAFileNameCode))
            << json;
    }
    EXPECT_ANY_THROW(makeBlock(Context::fromJsonString(R"({"sdk_path": 3})")));
    // The library's own failure keeps its code and text.
    stub.failNext("createLiveness2DEstimatorE", 0x1234567, "no such estimator file");
    EXPECT_EQ(vultex_test::errorOf([&] { makeBlock(Context::fromJsonString("{}")); }),
              (EngineError{0x1234567, "no such estimator file"}));
    EXPECT_EQ(stub.liveObjects(), 0);  // the service and capturer made before are freed
}

TEST(LivenessBridgeBlock, VerdictsOfFacesFound) {
    Stub stub;
    auto block = makeBlock(Context::fromJsonString("{}"));
    const cv::Mat image(100, 200, CV_8UC3, cv::Scalar(1, 2, 3));
    const struct {
        int faces;
        int32_t verdict;
        float score;
        const char* value;
        const char* info;  // null: no "info"
    } cases[] = {
        {1, 1, 0.75f, "real", nullptr},        {1, 2, 0.25f, "fake", "FAKE"},
        {1, 6, 0.5f, "fake", "FACE_TURNED_RIGHT"}, {1, 13, 0.5f, "fake", "BAD_IMAGE_FLARE"},
        {1, 99, 0.5f, "fake", "UNKNOWN_STATE"}, {1, 0, 0.5f, "fake", "UNKNOWN_STATE"},
        {2, 1, 0.9f, "fake", "MULTIPLE_FACE_FRAMED"}, {3, 1, 0.9f, "fake", "MULTIPLE_FACE_FRAMED"},
    };
    for (const auto& c : cases) {
        // Without faces of the caller: no "objects", or an empty array.
        for (const bool emptyObjects : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.faces << " faces, verdict " << c.verdict << ", empty objects "
                                            << emptyObjects);
            stub.fn<void (*)(int)>("stub_setFaces")(c.faces);
            stub.fn<void (*)(int32_t, float)>("stub_setVerdict")(c.verdict, c.score);
            const int estimates = stub.estimateCalls();
            Context context = imageContext(image);
            if (emptyObjects) context["objects"] = Context::createArray();
            block->process(context);
            EXPECT_EQ(stub.fn<int32_t (*)()>("stub_lastFormat")(), 1);
            EXPECT_EQ(stub.fn<int32_t (*)()>("stub_lastWidth")(), 200);
            EXPECT_EQ(stub.fn<int32_t (*)()>("stub_lastHeight")(), 100);
            const Context& objects = context.at("objects");
            ASSERT_EQ(objects.size(), static_cast<size_t>(c.faces));
            for (int i = 0; i < c.faces; ++i) {
                const Context& object = objects.at(i);
                EXPECT_EQ(object.at("id").get<long long>(), i);
                EXPECT_EQ(object.at("class").get<std::string>(), "face");
                const Context& bbox = object.at("bbox");
                EXPECT_EQ(bbox.at(0).get<double>(), 10.0 * i / 200);
                EXPECT_EQ(bbox.at(1).get<double>(), 20.0 * i / 100);
                EXPECT_EQ(bbox.at(2).get<double>(), (10.0 * i + 30 + i) / 200);
                EXPECT_EQ(bbox.at(3).get<double>(), (20.0 * i + 40 + i) / 100);
                EXPECT_EQ(object.contains("liveness"), i == 0);
            }
            const Context& liveness = objects.at(0).at("liveness");
            EXPECT_EQ(liveness.at("value").get<std::string>(), c.value);
            EXPECT_EQ(liveness.at("confidence").get<double>(), c.faces == 1 ? double(c.score) : 0.0);
            EXPECT_EQ(liveness.contains("info"), c.info != nullptr);
            if (c.info) {
                EXPECT_EQ(liveness.at("info").get<std::string>(), c.info);
            }
            EXPECT_EQ(stub.estimateCalls(), estimates + (c.faces == 1 ? 1 : 0));
        }
    }
}

TEST(LivenessBridgeBlock, NoFaceLeavesObjectsEmpty) {
    Stub stub;
    auto block = makeBlock(Context::fromJsonString("{}"));
    Context context = imageContext(cv::Mat(50, 60, CV_8UC3, cv::Scalar::all(9)));
    block->process(context);
    EXPECT_TRUE(context.contains("objects"));
    EXPECT_EQ(context.at("objects").size(), 0u);
    EXPECT_EQ(stub.estimateCalls(), 0);
    EXPECT_EQ(stub.liveObjects(), 2);  // the capturer and estimator: service released, no sample left
}

TEST(LivenessBridgeBlock, RefusedImagesAndLibraryErrorsLeaveObjects) {
    Stub stub;
    auto block = makeBlock(Context::fromJsonString("{}"));
    stub.fn<void (*)(int)>("stub_setFaces")(1);
    for (const cv::Mat& image : {cv::Mat(20, 20, CV_8UC1), cv::Mat(20, 20, CV_8UC4), cv::Mat(20, 20, CV_16UC3),
                                 cv::Mat(20, 20, CV_32FC3)}) {
        Context context = imageContext(image);
        context["objects"] = Context::fromJsonString(R"([{"id": 7}])");
        EXPECT_EQ(vultex_test::errorOf([&] { block->process(context); }).code,
                  static_cast<uint32_t>(murn::vultex::zqu::kNotRgbImageCode));
        EXPECT_EQ(context.at("objects").at(0).at("id").get<long long>(), 7);
    }
    EXPECT_EQ(stub.captureCalls(), 0);
    Context missing = Context::fromJsonString(R"({"objects": [{"id": 7}]})");
    const Context as_given = missing;
    EXPECT_NE(vultex_test::errorText([&] { block->process(missing); }).find("image"), std::string::npos);
    EXPECT_TRUE(missing.compare(as_given));  // no empty "image" left behind
    EXPECT_EQ(stub.captureCalls(), 0);

    Context context = imageContext(cv::Mat(20, 20, CV_8UC3));
    context["objects"] = Context::fromJsonString(R"([{"id": 7, "bbox": [0, 0, 1, 1]}])");
    stub.failNext("capture", 0x7654321, "capture failed");
    EXPECT_EQ(vultex_test::errorOf([&] { block->process(context); }), (EngineError{0x7654321, "capture failed"}));
    EXPECT_EQ(context.at("objects").at(0).at("id").get<long long>(), 7);
    // A score that is not a number is no verdict, not even with the verdict "real".
    stub.fn<void (*)(int32_t, float)>("stub_setVerdict")(1, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(vultex_test::errorOf([&] { block->process(context); }).code,
              static_cast<uint32_t>(murn::vultex::zqu::kNotAScoreCode));
    EXPECT_EQ(context.at("objects").at(0).at("id").get<long long>(), 7);
}

// Faces of the caller stay as they are, every key and the order: the verdict goes into the faces
// the stub's faces are by box (sample i: (10 i, 20 i, 30 + i, 40 + i) on 200 x 100 pixels), the
// face judged when one is found, each face framed with others when several are; a face the run
// does not judge keeps no verdict of an earlier run (face 3's "old" one), a body keeps its keys.
TEST(LivenessBridgeBlock, CallerFacesKeepTheirKeys) {
    Stub stub;
    auto block = makeBlock(Context::fromJsonString("{}"));
    const cv::Mat image(100, 200, CV_8UC3, cv::Scalar(1, 2, 3));
    // A body with face 1's very box; face 1 moved a little; face 0 a little shorter, then face 0
    // itself (the nearer box takes it); a face the stub never finds.
    const char* const callers = R"([
        {"class": "body", "bbox": [0.05, 0.2, 0.205, 0.61], "tag": "body", "liveness": {"value": "body's own"}},
        {"id": 42, "class": "face", "bbox": [0.06, 0.21, 0.205, 0.61], "my_track_id": 5, "age": 30},
        {"bbox": [0, 0, 0.15, 0.36], "my_track_id": 6},
        {"class": "face", "bbox": [0, 0, 0.15, 0.4], "keypoints": {"n": 1},
         "liveness": {"value": "fake", "info": "old"}},
        {"class": "face", "bbox": [0.9, 0.9, 1, 1]}])";
    const char* const real = R"({"value": "real", "confidence": 0.75})";
    const char* const framed = R"({"value": "fake", "confidence": 0.0, "info": "MULTIPLE_FACE_FRAMED"})";
    const struct {
        int faces;
        const char* objects;
        std::vector<std::pair<std::int64_t, const char*>> verdicts;  // object -> "liveness"
    } cases[] = {
        {0, callers, {}},
        {1, callers, {{3, real}}},
        {2, callers, {{1, framed}, {3, framed}}},
        {3, callers, {{1, framed}, {3, framed}}},  // face 2 is no face of the caller's
        {1, R"([{"class": "face", "bbox": [0.5, 0.5, 0.9, 0.9]}, {"bbox": [-1e300, -1e300, 1e300, 1e300]}])", {}},
    };
    stub.fn<void (*)(int32_t, float)>("stub_setVerdict")(1, 0.75f);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.faces << " faces, objects " << c.objects);
        stub.fn<void (*)(int)>("stub_setFaces")(c.faces);
        Context context = imageContext(image);
        context["objects"] = Context::fromJsonString(c.objects);
        const Context image_before = context.at("image");
        Context expected = context.at("objects");
        for (Context& object : expected)
            if (!object.contains("class") || object.at("class").get<std::string>() == "face") object.erase("liveness");
        for (const auto& [position, liveness] : c.verdicts)
            expected[position]["liveness"] = Context::fromJsonString(liveness);
        block->process(context);
        EXPECT_TRUE(context.at("objects").compare(expected)) << Context::toJsonString(context.at("objects"));
        EXPECT_TRUE(context.at("image").compare(image_before));
        EXPECT_EQ(context.size(), 2u);
    }
}

// Run alone across frames on one Context, the block takes the faces it wrote for none of the
// caller's: each frame is answered as on a fresh Context (two faces, then one, then none).
TEST(LivenessBridgeBlock, TheNextFrameIsAnsweredAsOnAFreshContext) {
    Stub stub;
    auto block = makeBlock(Context::fromJsonString("{}"));
    Context reused = imageContext(cv::Mat(100, 200, CV_8UC3, cv::Scalar(1, 2, 3)));
    const struct {
        int faces;
        int32_t verdict;
        float score;
    } frames[] = {{2, 1, 0.9f}, {1, 2, 0.25f}, {1, 1, 0.75f}, {0, 1, 0.5f}};
    for (const auto& frame : frames) {
        SCOPED_TRACE(testing::Message() << frame.faces << " faces, verdict " << frame.verdict);
        stub.fn<void (*)(int)>("stub_setFaces")(frame.faces);
        stub.fn<void (*)(int32_t, float)>("stub_setVerdict")(frame.verdict, frame.score);
        const cv::Mat image(100, 200, CV_8UC3, cv::Scalar(frame.faces, frame.verdict, 3));
        qel::data::cvMatToBsm(reused["image"], image, true);
        Context fresh = imageContext(image);
        block->process(fresh);
        block->process(reused);
        EXPECT_TRUE(reused.compare(fresh)) << Context::toJsonString(reused.at("objects")) << " against "
                                           << Context::toJsonString(fresh.at("objects"));
    }
}

// What the caller hands as its faces is read before anything is captured: an "objects" that is
// not an array of objects, a face without a box of four finite numbers. Objects of another class
// are not read.
TEST(LivenessBridgeBlock, CallerFacesWithoutBoxesAreRefused) {
    Stub stub;
    auto block = makeBlock(Context::fromJsonString("{}"));
    stub.fn<void (*)(int)>("stub_setFaces")(1);
    Context notFinite = Context::fromJsonString(R"([{"class": "face", "bbox": [0, 0, 1, 1]}])");
    notFinite[std::int64_t{0}]["bbox"][std::int64_t{2}] = std::numeric_limits<double>::infinity();
    const struct {
        Context objects;
        std::uint32_t code;
    } cases[] = {
        {Context::fromJsonString("5"), murn::vultex::zqu::kCallerObjectsCode},
        {Context::fromJsonString(R"({"class": "face"})"), murn::vultex::zqu::kCallerObjectsCode},
        {Context::fromJsonString(R"([{"class": "face", "bbox": [0, 0, 1, 1]}, 5])"),
         murn::vultex::zqu::kCallerObjectsCode},
        {Context::fromJsonString(R"([{"class": "face", "id": 1}])"), qel::modules::kNoEntryCode},
        {Context::fromJsonString(R"([{"bbox": [0, 0, 1]}])"), qel::modules::kBoxFormCode},
        {Context::fromJsonString(R"([{"bbox": [0, 0, "1", 1]}])"), qel::modules::kBoxFormCode},
        {notFinite, murn::vultex::zqu::kCallerObjectsCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Context::toJsonString(c.objects));
        Context context = imageContext(cv::Mat(20, 20, CV_8UC3));
        context["objects"] = c.objects;
        const Context before = context;
        EXPECT_EQ(vultex_test::errorOf([&] { block->process(context); }).code, c.code);
        EXPECT_TRUE(vultex_test::sameTree(context, before));
    }
    EXPECT_EQ(stub.captureCalls(), 0);
    Context bodies = imageContext(cv::Mat(20, 20, CV_8UC3));
    bodies["objects"] = Context::fromJsonString(R"([{"class": "body", "id": 1}])");
    const Context before = bodies;
    block->process(bodies);
    EXPECT_TRUE(bodies.compare(before));
}

// The factory's row: the root is the Context's "sdk_path", else its "@sdk_path", else the
// factory's; the library is the engine's own file (here this test program, which cannot be loaded).
TEST(LivenessBridgeBlock, FactoryRow) {
    const murn::vultex::zqu::BlockRow* row = nullptr;
    for (const auto& candidate : murn::vultex::zqu::blockRows())
        if (candidate.unit_type == "LIVENESS_ESTIMATOR" && candidate.modification == "2d_additional_check")
            row = &candidate;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->versions, std::vector<long long>{1});
    Context own = Context::fromJsonString(R"({"sdk_path": "/own", "@sdk_path": "/at"})");
    row->complete(own);
    EXPECT_EQ(own.at("sdk_path").get<std::string>(), "/own");
    Context at = Context::fromJsonString(R"({"@sdk_path": "/at"})");
    row->complete(at);
    EXPECT_EQ(at.at("sdk_path").get<std::string>(), "/at");

    const auto made = vultex_test::errorOf([] {
        murn::vultex::zqu::ProcessingBlock(
            Context::fromJsonString(R"({"unit_type": "LIVENESS_ESTIMATOR", "modification": "2d_additional_check"})"),
            "/root");
    });
    EXPECT_EQ(made.code, static_cast<uint32_t>(murn::kCantOpenLibraryCode));
    EXPECT_NE(made.message.find("dll file'" + qel::utils::engineBinaryFile() + "'"), std::string::npos)
        << made.message;
    EXPECT_EQ(vultex_test::errorOf([] {
                  murn::vultex::zqu::ProcessingBlock(
                      Context::fromJsonString(
                          R"({"unit_type": "LIVENESS_ESTIMATOR", "modification": "2d_additional_check", "version": 2})"),
                      "/root");
              }).code,
              static_cast<uint32_t>(murn::vultex::zqu::kUnknownVersionCode));
}

}  // namespace
