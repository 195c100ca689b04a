/*
 * Checks the mesh fitter against a network whose outputs the test chooses, so that keypoints,
 * visibilities and angles can be worked out by hand. meshOutputs() builds the output vector,
 * meshFitter() puts it behind a ConstantSession, and process() reads image and objects from a
 * Context and writes its results into the same objects. The tests cover construction, choice of
 * the face region, cutting of the crop and decoding of the outputs, with refusals told apart by
 * error code. Many expected numbers rest on the crop geometry: 1.5 times the box's longer side in
 * height, 0.85 of that in width.
 */
#include "modules/fitter/mesh_fitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/fitter/fitter_module.h"
#include "modules/fitter/fitter_requests.h"
#include "modules/fitter/fitter_block_support.h"
#include "support/block_models.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using qel::inference::ByteBuffer;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::errorText;
using namespace fitter_block_test;

// Side of the square network input in pixels; crop coordinates run from 0 to 191, which puts the
// centre at 95.5.
constexpr int kSide = 192;

// 468 points at (u, v, 0) with `u`, `v` the crop centre unless set, and a presence value.
std::vector<float> meshOutputs(float presence, const std::function<void(std::vector<float>&)>& edit = nullptr) {
    const float h = (kSide - 1) / 2.f;
    // Three values per point, then the presence at index 3 * 468 = 1404.
    std::vector<float> values(1405, 0.f);
    for (int i = 0; i < 468; ++i) {
        values[std::size_t(3 * i)] = h;
        values[std::size_t(3 * i + 1)] = h;
    }
    // A face plane facing the camera: the side points apart, the centre line upright, depth apart.
    const auto set = [&](int i, float u, float v, float z) {
        values[std::size_t(3 * i)] = u;
        values[std::size_t(3 * i + 1)] = v;
        values[std::size_t(3 * i + 2)] = z;
    };
    set(0, h, h + 40, 0);
    set(199, h, h + 60, 0);
    set(108, h - 30, h - 40, 5);
    set(337, h + 30, h - 40, 5);
    values[1404] = presence;
    // The edit runs last so that it can overrule any default above, the face plane and the
    // presence included.
    if (edit) edit(values);
    return values;
}

// Builds the fitter on a session made from `outputs`, so no model file or key is needed.
// `channels` is the channel count of the session's input; a value other than 3 serves the
// construction check.
std::unique_ptr<qel::modules::MeshFitterModule> meshFitter(std::vector<float> outputs, Context config = Context(),
                                                           long long channels = 3) {
    auto session = std::make_shared<ConstantSession>(std::move(outputs), channels, kSide);
    return std::make_unique<qel::modules::MeshFitterModule>(config, serverOf(session), nullptr);
}

TEST(MeshFitter, ConstructionRefusals) {
    // One value short of 1405 and an input of one channel are both refused while the fitter is
    // being built, each with its own code.
    EXPECT_EQ(errorOf([] { meshFitter(std::vector<float>(1404, 0.f)); }), (EngineError{0x3e5f1a02, ""}));
    EXPECT_EQ(errorOf([] { meshFitter(meshOutputs(0), Context(), 1); }), (EngineError{0x3e5f1a01, ""}));
    // These flags must be stored as booleans: an integer 1 is a type mismatch and is not taken as
    // true.
    for (const char* key : {"extra_output", "without_objects"}) {
        Context config;
        config[key] = 1ll;
        EXPECT_NE(errorText([&] { meshFitter(meshOutputs(0), config); }).find("type mismatch"), std::string::npos) << key;
    }
    // An unsupported number is an error and does not fall back to the mesh fitter, as an absent
    // version does below.
    for (long long version : {0ll, 4ll, -1ll}) {
        Context config;
        config["model_version"] = version;
        EXPECT_EQ(errorText([&] { qel::modules::FitterModule block(config); }), "not supported version") << version;
    }
    // Absent: the mesh fitter, which asks for its model file.
    Context config;
    // No key is set yet, so the missing file has to be reported before the lack of a key matters.
    config["model_path"] = std::string("/nonexistent/fitblocks_mesh.enc");
    EXPECT_EQ(errorText([&] { qel::modules::FitterModule block(config); }),
              "model file not found: /nonexistent/fitblocks_mesh.enc");
    // On a file of the mesh network's shape, which the FDA and TDDFA fitters refuse, it fits.
    const std::string key(16, '\x2d');
    config["key_len"] = static_cast<long long>(key.size());
    config["key_data"] = key;
    const std::string path = test_support::writeModelFile(
        test_support::enciphered(test_support::constantNetwork({3, kSide, kSide}, meshOutputs(25)), key));
    config["model_path"] = path;
    qel::modules::FitterModule block(config);
    // The file is deleted before the first process() call, so the block must have loaded its model
    // in the constructor.
    std::filesystem::remove(path);
    Context ctx = imageContext(cv::Mat(60, 80, CV_8UC3, cv::Scalar(1, 2, 3)));
    ctx["objects"].push_back(boxObject(0.2, 0.2, 0.6, 0.8));
    block.process(ctx);
    EXPECT_EQ(ctx["objects"][0].at("keypoints").at("fitter_type").get<std::string>(), "mesh");
    EXPECT_EQ(ctx["objects"][0].at("keypoints").at("points").size(), 470u);
}

TEST(MeshFitter, RunEdgeCases) {
    const cv::Mat image(100, 200, CV_8UC3, cv::Scalar(10, 20, 30));
    // Each case fills in its own objects and gives the crop centre it expects; an empty `centre`
    // ends the checks after the object count.
    struct Case {
        const char* name;
        std::function<void(Context& ctx)> objects;
        std::vector<double> centre;  // image pixels of the crop centre, {} none fitted
        const char* cls;
        bool hasId;
    };
    const auto rrect = Context(cv::RotatedRect(cv::Point2f(30, 40), cv::Size2f(20, 10), 30.f));
    // On the 200 x 100 image the plain box covers 100 to 120 by 50 to 70, centre (110, 60). The
    // clamped one is cut to 0 to 200 by 0 to 50, centre (100, 25); without clamping its centre
    // would be (70, 15).
    const std::vector<Case> cases = {
        {"rrect before bbox", [&](Context& ctx) {
             // The box alone would put the centre at (110, 55); the expected (30, 40) shows that
             // the rotated rectangle wins when both are present.
             ctx["objects"].push_back(boxObject(0.5, 0.5, 0.6, 0.6));
             ctx["objects"][0]["rrect"] = rrect;
         }, {30, 40}, "face", true},
        {"bbox", [](Context& ctx) { ctx["objects"].push_back(boxObject(0.5, 0.5, 0.6, 0.7)); }, {110, 60}, "face", true},
        {"bbox clamped", [](Context& ctx) { ctx["objects"].push_back(boxObject(-0.5, -0.2, 1.2, 0.5)); }, {100, 25}, "face", true},
        // Edges 100.52, 50.77, 120.68 and 70.71 pixels round to 101, 51, 121 and 71 (floored,
        // the centre would be (110, 60)).
        {"bbox edges rounded", [](Context& ctx) { ctx["objects"].push_back(boxObject(0.5026, 0.5077, 0.6034, 0.7071)); },
         {111, 61}, "face", true},
        {"a face of its own class gets no id", [](Context& ctx) {
             // The same box as in the plain case, but with the class set beforehand: the class
             // stays and no id is added.
             ctx["objects"].push_back(boxObject(0.5, 0.5, 0.6, 0.7));
             ctx["objects"][0]["class"] = std::string("face");
         }, {110, 60}, "face", false},
        {"no objects", [](Context&) {}, {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fitter = meshFitter(meshOutputs(25));
        Context ctx = imageContext(image);
        c.objects(ctx);
        // Non-const operator[] adds a missing key, so contains() is asked first. Otherwise the
        // test itself would create the "objects" entry that process() is expected to leave behind.
        const std::size_t before = ctx.contains("objects") ? ctx["objects"].size() : 0;
        fitter->process(ctx);
        ASSERT_TRUE(ctx.contains("objects"));
        ASSERT_EQ(ctx["objects"].size(), before);
        if (c.centre.empty()) continue;
        const Context& object = ctx["objects"][0];
        EXPECT_FALSE(object.contains("shared_data"));
        const Context& points = object.at("keypoints").at("points");
        ASSERT_EQ(points.size(), 470u);
        const std::vector<double> p0 = proj(points[1]);  // point 1 sits on the crop centre
        ASSERT_EQ(p0.size(), 3u);
        EXPECT_NEAR(p0[0] * 200, c.centre[0], 1e-3);
        EXPECT_NEAR(p0[1] * 100, c.centre[1], 1e-3);
        EXPECT_EQ(object.at("class").get<std::string>(), c.cls);
        EXPECT_EQ(object.contains("id"), c.hasId);
        EXPECT_EQ(object.at("keypoints").at("fitter_type").get<std::string>(), "mesh");
        // A full point carries three projected values, while the named chin has only two.
        EXPECT_EQ(proj(object.at("keypoints").at("chin")).size(), 2u);
        EXPECT_DOUBLE_EQ(object.at("visibility_score").get<double>(), 0.5);
        // The per-point list is absent unless "extra_output" asks for it, as OutputsDecoded does.
        EXPECT_FALSE(object.contains("points_visibility"));
    }
}

TEST(MeshFitter, OutputsDecoded) {
    const cv::Mat image(100, 200, CV_8UC1, cv::Scalar(128));
    // Presence to visibility; "extra_output" repeats it per point.
    for (const auto& [presence, visibility] : std::vector<std::pair<float, double>>{{75.f, 1.0}, {-10.f, 0.0}, {25.f, 0.5}}) {
        Context config;
        config["extra_output"] = true;
        auto fitter = meshFitter(meshOutputs(presence), config);
        Context ctx = imageContext(image);
        ctx["objects"].push_back(boxObject(0.2, 0.2, 0.6, 0.8));
        fitter->process(ctx);
        const Context& object = ctx["objects"][0];
        // The cases agree with presence / 50 held to 0 ... 1: 25 gives 0.5, 75 would give 1.5 and
        // is cut to 1, and -10 is cut to 0.
        EXPECT_DOUBLE_EQ(object.at("visibility_score").get<double>(), visibility) << presence;
        // The list covers the 468 network points and the two points added after them, so 469 is
        // its last index.
        ASSERT_EQ(object.at("points_visibility").size(), 470u);
        EXPECT_FLOAT_EQ(object.at("points_visibility")[469].get<float>(), float(visibility));
    }
    // Roll from the eye centres: level eyes 0, a diagonal in the image (the crop is 0.85 as wide) 45.
    const float h = (kSide - 1) / 2.f;
    // The box is 80 x 60 pixels, so the crop is 120 high and 0.85 * 120 = 102 wide. An offset of
    // 40 crop pixels across therefore counts as 40 * 0.85 = 34, equal to the 34 down, and equal
    // legs make 45 degrees.
    for (const auto& [du, dv, roll] : std::vector<std::tuple<float, float, double>>{{40.f, 0.f, 0.0}, {40.f, 34.f, 45.0}}) {
        // `du` and `dv` are structured bindings, which a lambda cannot capture by name before
        // C++20; the init-captures make ordinary copies of them.
        auto fitter = meshFitter(meshOutputs(25, [&, du = du, dv = dv](std::vector<float>& v) {
            // The four points of this eye move to one spot, so their mean is that spot and the
            // expected roll needs no averaging.
            for (int i : {385, 387, 380, 373}) {
                v[std::size_t(3 * i)] = h + du;
                v[std::size_t(3 * i + 1)] = h + dv;
            }
            for (int i : {160, 158, 144, 153}) {
                v[std::size_t(3 * i)] = h;
                v[std::size_t(3 * i + 1)] = h;
            }
        }));
        Context ctx = imageContext(image);
        ctx["objects"].push_back(boxObject(0.2, 0.2, 0.6, 0.8));
        fitter->process(ctx);
        const Context& object = ctx["objects"][0];
        EXPECT_NEAR(object.at("pose").at("roll").get<double>(), roll, 1e-3) << dv;
        // Points 108 and 337 keep equal depths, so tilting the eye line must change the roll
        // without leaking into the yaw.
        EXPECT_NEAR(object.at("pose").at("yaw").get<double>(), 0.0, 1e-3);
        // Point 469 is an eye centre computed from the network's points and repeated under the
        // name "right_eye".
        const std::vector<double> right = proj(object.at("keypoints").at("points")[469]);
        EXPECT_NEAR(proj(object.at("keypoints").at("right_eye"))[0], right[0], 1e-6);
        // A second fit appends its points.
        fitter->process(ctx);
        // 470 + 470: process() adds to a point list that is already there, so an object fitted
        // twice holds both fits.
        EXPECT_EQ(ctx["objects"][0].at("keypoints").at("points").size(), 940u);
    }
}

// A region without a face to fit (not finite, empty, inverted, or outside the image once
// clamped) is refused before the network runs.
TEST(MeshFitter, RefusesRegionsWithoutAFace) {
    const double nan = std::nan("");
    // Makes an object with a rotated rectangle and no bbox, so that the region can come only from
    // the rectangle.
    const auto rrect = [](float cx, float cy, float w, float h) {
        return Context::createObject({{"rrect", Context(cv::RotatedRect(cv::Point2f(cx, cy), cv::Size2f(w, h), 0.f))}});
    };
    // For the box right of the image, clamping brings both 1.5 and 2 to the right edge and leaves
    // no width. An infinite edge is different: it must be refused, although clamping alone would
    // turn it into a usable 1.
    const struct {
        const char* name;
        Context object;
    } cases[] = {
        {"inverted", boxObject(2, 2, -1, -1)},
        {"empty", boxObject(0.4, 0.2, 0.4, 0.2)},
        {"no height", boxObject(0.2, 0.3, 0.6, 0.3)},
        {"NaN edge", boxObject(nan, 0.2, 0.6, 0.8)},
        {"infinite edge", boxObject(0.2, 0.2, HUGE_VAL, 0.8)},
        {"right of the image", boxObject(1.5, 0.2, 2, 0.8)},
        {"rrect of no width", rrect(50, 50, 0, 20)},
        {"rrect of negative height", rrect(50, 50, 20, -20)},
        {"rrect at NaN", rrect(float(nan), 50, 20, 20)},
    };
    for (const auto& c : cases) {
        // The session is created here, not through meshFitter(), because its run count is read
        // after the refusal.
        auto session = std::make_shared<ConstantSession>(meshOutputs(25), 3, kSide);
        qel::modules::MeshFitterModule fitter(Context(), serverOf(session), nullptr);
        Context ctx = imageContext(cv::Mat(100, 200, CV_8UC3, cv::Scalar(10, 20, 30)));
        ctx["objects"].push_back(c.object);
        EXPECT_EQ(errorOf([&] { fitter.process(ctx); }), (EngineError{0x3e5f1a07, ""})) << c.name;
        EXPECT_EQ(session->runs, 0) << c.name;
    }
}

// A network value that is not finite (an image of NaN gives them) is refused, never read as a
// visibility or a point; so are a point more than a crop side beyond the crop, and points that
// all coincide (they give no pose).
TEST(MeshFitter, RefusesValuesThatAreNotFinite) {
    const float nan = std::nanf("");
    // Element 300 is the x of point 100, and 3 * 200 + 2 the depth of point 200. The far point
    // lies at 3 * 192 = 576, well beyond 2 * 192 = 384, one side past the crop. The last case
    // spares the final element, so the presence stays at 25 and the refusal comes from the points.
    const RefusedOutputs cases[] = {
        {"NaN presence", meshOutputs(nan), 0x3e5f1a08},
        {"infinite presence", meshOutputs(HUGE_VALF), 0x3e5f1a08},
        {"NaN point", meshOutputs(25, [&](std::vector<float>& v) { v[300] = nan; }), 0x3e5f1a08},
        {"infinite depth", meshOutputs(25, [](std::vector<float>& v) { v[3 * 200 + 2] = -HUGE_VALF; }), 0x3e5f1a08},
        {"point far outside the crop", meshOutputs(25, [](std::vector<float>& v) { v[3 * 50 + 1] = 3 * kSide; }),
         0x3e5f1a0a},
        {"points on one spot", meshOutputs(25, [](std::vector<float>& v) { std::fill(v.begin(), v.end() - 1, 0.f); }),
         0x3e5f1a09},
    };
    for (const auto& c : cases) {
        auto fitter = meshFitter(c.outputs);
        Context ctx = imageContext(cv::Mat(100, 200, CV_8UC3, cv::Scalar(10, 20, 30)));
        ctx["objects"].push_back(boxObject(0.2, 0.2, 0.6, 0.8));
        EXPECT_EQ(errorOf([&] { fitter->process(ctx); }), (EngineError{c.code, ""})) << c.name;
    }
}

// The same crop outputs on a face box and on one four times as large: the same angles.
TEST(MeshFitter, PoseKeepsItsAnglesWhenTheFaceIsLarger) {
    // Point 337 gets depth 25 against 5 for point 108, which turns the face plane to one side.
    const auto turned = meshOutputs(25, [](std::vector<float>& v) { v[3 * 337 + 2] = 25; });
    const cv::Mat image(400, 800, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<double> yaws;
    // On the 800 x 400 image the box is 40 x 40 pixels at scale 1 and 160 x 160 at scale 4. Depth
    // has to grow with the crop as x and y do; left in network pixels, it would flatten the larger
    // face and shrink its yaw.
    for (const double scale : {1.0, 4.0}) {
        auto fitter = meshFitter(turned);
        Context ctx = imageContext(image);
        ctx["objects"].push_back(boxObject(0.1, 0.1, 0.1 + 0.05 * scale, 0.1 + 0.1 * scale));
        fitter->process(ctx);
        yaws.push_back(ctx["objects"][0].at("pose").at("yaw").get<double>());
    }
    // A clear turn is required first, since two yaws of 0 would agree without showing anything.
    EXPECT_GT(yaws[0], 5.0);
    EXPECT_NEAR(yaws[1], yaws[0], 1e-3);
}

TEST(MeshFitter, WholeImageAndBadImages) {
    Context config;
    // With this flag the fitter takes the whole image as the face and adds the object itself; the
    // Context below arrives with none.
    config["without_objects"] = true;
    auto fitter = meshFitter(meshOutputs(25), config);
    // Odd sizes put the centre on a whole pixel: (201 - 1) / 2 = 100 and (101 - 1) / 2 = 50. The
    // image also covers 32-bit float input.
    Context ctx = imageContext(cv::Mat(101, 201, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5)));
    fitter->process(ctx);
    ASSERT_EQ(ctx["objects"].size(), 1u);
    const std::vector<double> p0 = proj(ctx["objects"][0].at("keypoints").at("points")[1]);
    EXPECT_NEAR(p0[0] * 201, 100.0, 1e-3);  // the whole image's centre ((W - 1) / 2, (H - 1) / 2)
    EXPECT_NEAR(p0[1] * 101, 50.0, 1e-3);
    EXPECT_EQ(ctx["objects"][0].at("id").get<long long>(), 0);

    Context deep = imageContext(cv::Mat(50, 50, CV_16UC3, cv::Scalar(1, 1, 1)));
    deep["objects"].push_back(boxObject(0.2, 0.2, 0.6, 0.8));
    EXPECT_EQ(errorOf([&] { fitter->process(deep); }),
              (EngineError{0x7a11d233, "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233."}));
    // A refused image must not leave a "__result_futures" entry behind in the caller's Context.
    EXPECT_FALSE(deep.contains("__result_futures"));
    // The 8-bit depth is accepted here, so the refusal comes from the channel count and carries a
    // different code.
    Context twoChannels = imageContext(cv::Mat(50, 50, CV_8UC2, cv::Scalar(1, 1)));
    twoChannels["objects"].push_back(boxObject(0.2, 0.2, 0.6, 0.8));
    EXPECT_EQ(errorOf([&] { fitter->process(twoChannels); }), (EngineError{0x3e5f1a03, ""}));
}

// The model input: the crop of 1.5 times the box's longer side (0.85 of it across) that
// cv::warpAffine cuts with replicated edges, one plane per image channel in the image's order
// (a gray image's level in all three), 8-bit levels to -1 ... 1 within one level; the same
// planes again on the next request, which refills the block's buffers.
TEST(MeshFitter, CropPlanesAreTheWarpedImage) {
    cv::Mat colour(90, 140, CV_8UC3);
    cv::randu(colour, 0, 256);
    // The blur takes the pixel-to-pixel jumps out of the noise, so small differences in
    // interpolation stay within the one-level tolerance.
    cv::GaussianBlur(colour, colour, cv::Size(7, 7), 2);
    cv::Mat gray;
    cv::cvtColor(colour, gray, cv::COLOR_RGB2GRAY);
    // One crop pixel is 1.5 * 60 / 192 = 0.46875 image pixels down and 0.85 of that across. Crop
    // row 191 lands at 45 + 0.46875 * 95.5 = 89.77, past the last image row 89, so the replicated
    // border is tested too.
    const double a = 1.5 * 60 / 192, h = (kSide - 1) / 2.0;  // box 50 x 60 centred on (70, 45)
    const cv::Matx23d m(0.85 * a, 0, 70 - 0.85 * a * h, 0, a, 45 - a * h);
    auto session = std::make_shared<ConstantSession>(meshOutputs(25), 3, kSide);
    qel::modules::MeshFitterModule block(Context(), serverOf(session), nullptr);
    // Colour comes again after gray so that planes left over from the gray request would show up.
    for (const cv::Mat* image : {&colour, &gray, &colour}) {
        SCOPED_TRACE(image->channels());
        Context ctx = imageContext(*image);
        ctx["objects"].push_back(boxObject(45 / 140.0, 15 / 90.0, 95 / 140.0, 75 / 90.0));
        block.process(ctx);
        cv::Mat expected;
        // `m` maps crop pixels to image pixels, the direction WARP_INVERSE_MAP stands for; without
        // that flag OpenCV would invert the matrix first.
        cv::warpAffine(*image, expected, m, cv::Size(kSide, kSide), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_REPLICATE);
        const std::vector<float>& input = session->last_input;
        ASSERT_EQ(input.size(), std::size_t(3 * kSide * kSide));
        double worst = 0;
        for (int k = 0; k < 3; ++k)
            for (int v = 0; v < kSide; ++v)
                for (int u = 0; u < kSide; ++u) {
                    const int level = image->channels() == 3 ? expected.at<cv::Vec3b>(v, u)[k] : expected.at<uchar>(v, u);
                    // Undoes the input scaling: -1 becomes level 0 and 1 becomes 255. The index
                    // walks plane k, then row v, then column u.
                    const double value = (input[std::size_t((k * kSide + v) * kSide + u)] + 1) * 127.5;
                    worst = std::max(worst, std::abs(value - level));
                }
        EXPECT_LE(worst, 1.0);
    }
}

TEST(MeshFitter, CropTransform) {
    struct Case {
        float cos, sin, side, reference, xScale;
    };
    const cv::Point2f centre(40, 30), origin(47.5f, 47.5f);
    // In the first case a = 144 / 192 = 0.75, so a step of one pixel across moves 0.75 * 0.85 =
    // 0.6375 image pixels. The second is a quarter turn that doubles distances, and the last has a
    // side of 0.
    for (const Case& c : std::vector<Case>{{1, 0, 144, 192, 0.85f}, {0, 1, 100, 50, 1}, {0.6f, 0.8f, 30, 96, 1}, {1, 0, 0, 192, 1}}) {
        const cv::Mat m = qel::modules::fitter_requests::getCropTransform(c.cos, c.sin, c.side, centre, c.reference, origin, c.xScale);
        std::vector<cv::Point2f> mapped;
        // Mapping the origin and its neighbours one pixel right and one pixel down exposes the
        // translation and both columns of the matrix.
        cv::transform(std::vector<cv::Point2f>{origin, origin + cv::Point2f(1, 0), origin + cv::Point2f(0, 1)}, mapped, m);
        const float a = c.side / c.reference;
        EXPECT_NEAR(mapped[0].x, centre.x, 1e-4);  // the origin on the centre
        EXPECT_NEAR(mapped[0].y, centre.y, 1e-4);
        EXPECT_NEAR(mapped[1].x - centre.x, c.cos * a * c.xScale, 1e-5);  // one pixel across: k turned
        EXPECT_NEAR(mapped[1].y - centre.y, c.sin * a * c.xScale, 1e-5);
        // xScale is missing here on purpose: it narrows the crop's own x axis before the rotation
        // and leaves the y axis alone.
        EXPECT_NEAR(mapped[2].x - centre.x, -c.sin * a, 1e-5);
        // A side of 0 maps every point onto the centre, and such a matrix has no inverse to check.
        if (c.side == 0) continue;
        cv::Mat inverse;
        cv::invertAffineTransform(m, inverse);
        std::vector<cv::Point2f> back;
        cv::transform(mapped, back, inverse);
        EXPECT_NEAR(back[1].x, origin.x + 1, 1e-3);
        EXPECT_NEAR(back[2].y, origin.y + 1, 1e-3);
    }
}

}  // namespace
