// The video pattern detection block as the factory makes it, over the build's face-mesh fitter:
// its verdicts and refusals on a still face, and on a made video of the T1 photo whose face
// brightness follows a square wave.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "liveness/blocks/face_mask_loops.h"
#include "liveness/blocks/pattern_detection_module.h"
#include "liveness/blocks/pattern_functions.h"
#include "modules/functions/module_functions.h"
#include "block_factory/block_factory.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;

const char* const kNames[5] = {"left_eye", "right_eye", "nose", "mouth_left", "mouth_right"};

// T1 at 640 x 480 with its face object as the face-mesh fitter finds it (named landmarks).
struct Face {
    cv::Mat image;  // RGB
    Context object;
    std::vector<cv::Point2d> points;  // the five landmarks in pixels
    double size = 0;                  // mean distance between them

    static const Face& shared() {
        static const Face made = [] {
            Face f;
            cv::Mat bgr = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/liveness_image_T1.jpg");
            cv::resize(bgr, bgr, {640, 480}, 0, 0, cv::INTER_AREA);
            cv::cvtColor(bgr, f.image, cv::COLOR_BGR2RGB);
            Context config;
            config["unit_type"] = std::string("FACE_FITTER");
            config["modification"] = std::string("mesh");
            config["without_objects"] = true;
            murn::vultex::zqu::ProcessingBlock fitter(config, VULTEX_BINARY_DIR);
            Context ctx;
            qel::data::cvMatToBsm(ctx["image"], f.image, true);
            fitter.process(ctx);
            f.object = ctx.at("objects").at(0);
            f.object["bbox"] = Context::fromJsonString("[0.2, 0.2, 0.8, 0.8]");
            for (const char* name : kNames) {
                const Context& proj = f.object.at("keypoints").at(name).at("proj");
                f.points.emplace_back(proj.at(0).get<double>() * 640, proj.at(1).get<double>() * 480);
            }
            for (int j = 0; j < 5; ++j)
                for (int k = j + 1; k < 5; ++k) f.size += cv::norm(f.points[std::size_t(j)] - f.points[std::size_t(k)]) / 10;
            return f;
        }();
        return made;
    }
};

murn::vultex::zqu::ProcessingBlock patternBlock(const std::string& json = "{}") {
    Context config = Context::fromJsonString(json);
    config["unit_type"] = std::string("PATTERN_DETECTOR");
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

// One frame: the image shifted by `shift` pixels, its face object moved with it (or none).
Context frame(const cv::Mat& image, cv::Point2d shift, bool with_face) {
    const Face& face = Face::shared();
    Context made;
    cv::Mat moved;
    const cv::Matx23d map(1, 0, shift.x, 0, 1, shift.y);
    cv::warpAffine(image, moved, map, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    qel::data::cvMatToBsm(made["image"], moved, true);
    made["objects"] = Context::createArray();
    if (with_face) {
        Context object;
        for (int k = 0; k < 5; ++k) {
            Context proj;
            proj.push_back((face.points[std::size_t(k)].x + shift.x) / image.cols);
            proj.push_back((face.points[std::size_t(k)].y + shift.y) / image.rows);
            object["keypoints"][kNames[k]]["proj"] = proj;
        }
        object["bbox"] = Context::fromJsonString("[0.2, 0.2, 0.8, 0.8]");
        made["objects"].push_back(object);
    }
    return made;
}

// `count` frames of the still face, those listed in `empty` without a face object.
Context stillVideo(int count, const std::vector<int>& empty = {}) {
    Context ctx;
    for (const char* key : {"video_frames", "pattern", "pts"}) ctx[key] = Context::createArray();
    for (int i = 0; i < count; ++i)
        ctx["video_frames"].push_back(
            frame(Face::shared().image, {0, 0}, std::find(empty.begin(), empty.end(), i) == empty.end()));
    for (int i = 0; i < count; ++i) {
        ctx["pattern"].push_back((i / 10) % 2 ? 1.0 : 0.0);
        ctx["pts"].push_back(static_cast<long long>(i * 33));
    }
    return ctx;
}

std::string infoOf(murn::vultex::zqu::ProcessingBlock& block, Context& ctx) {
    block.process(ctx);
    return ctx.at("info").get<std::string>();
}

std::vector<int> firstOf(int count) {
    std::vector<int> indices;
    for (int i = 0; i < count; ++i) indices.push_back(i);
    return indices;
}

TEST(PatternBlockPhotos, VerdictsBeforeTheAnalysis) {
    auto block = patternBlock();
    Context empty = stillVideo(0);
    EXPECT_EQ(infoOf(block, empty), "FEW_FRAMES_WITH_FACE");
    EXPECT_FALSE(empty.at("pattern_result").at("value").get<bool>());
    // 20 of 40 frames empty: judged; 21: too many empty; few faces reported first.
    auto ten = patternBlock(R"({"min_frames_count": 10})");
    Context half = stillVideo(40, firstOf(20));
    EXPECT_EQ(infoOf(ten, half), "");
    Context more = stillVideo(40, firstOf(21));
    EXPECT_EQ(infoOf(ten, more), "MANY_EMPTY_FRAMES");
    Context few = stillVideo(40, firstOf(25));
    EXPECT_EQ(infoOf(block, few), "FEW_FRAMES_WITH_FACE");
    // No face at all is too few faces whatever the count asked.
    auto any = patternBlock(R"({"min_frames_count": 0, "max_allowed_empty_frames": 2.0})");
    Context none = stillVideo(5, firstOf(5));
    EXPECT_EQ(infoOf(any, none), "FEW_FRAMES_WITH_FACE");
}

TEST(PatternBlockPhotos, RefusalsBeforeAnyOutput) {
    auto block = patternBlock();
    const auto refused = [&](Context ctx, std::uint32_t code) {
        EXPECT_EQ(vultex_test::errorOf([&] { block.process(ctx); }).code, code);
        EXPECT_FALSE(ctx.contains("pattern_result"));
    };
    Context gray = stillVideo(3);
    qel::data::cvMatToBsm(gray["video_frames"][1]["image"], cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)), true);
    refused(gray, qel::modules::kPatternFrameTypeCode);
    Context weights = stillVideo(3);
    weights["color_value"] = Context::fromJsonString("[0.1, 0.2, 0.3, 0.4]");
    refused(weights, qel::modules::kPatternWeightsCode);
    Context falling = stillVideo(3);
    falling["pts"] = Context::fromJsonString("[0, 20, 10]");
    refused(falling, qel::modules::kPatternTimestampsCode);
    Context negative = stillVideo(3);
    negative["pts"] = Context::fromJsonString("[-5, 20, 30]");
    refused(negative, qel::modules::kPatternTimestampsCode);
    // Values that are not numbers would read as a confidence of NaN.
    Context not_a_pattern = stillVideo(3);
    not_a_pattern["pattern"][1] = std::numeric_limits<double>::quiet_NaN();
    refused(not_a_pattern, qel::modules::kPatternNumbersCode);
    Context endless_weight = stillVideo(3);
    endless_weight["color_value"] = Context::createArray({Context(std::numeric_limits<double>::infinity())});
    refused(endless_weight, qel::modules::kPatternNumbersCode);
    Context lost_eye = stillVideo(30);
    lost_eye["video_frames"][4]["objects"][0]["keypoints"]["left_eye"]["proj"][0] = std::numeric_limits<double>::quiet_NaN();
    refused(lost_eye, qel::modules::kPatternNumbersCode);
    // A required input missing or of another form is refused by name; nothing is inserted, and an
    // earlier run's result stays.
    for (const char* key : {"video_frames", "pattern", "pts"}) {
        SCOPED_TRACE(key);
        Context missing = stillVideo(3);
        missing.erase(key);
        missing["pattern_result"]["confidence"] = 0.5;
        missing["info"] = std::string("earlier");
        const Context before = missing;
        const vultex_test::EngineError error = vultex_test::errorOf([&] { block.process(missing); });
        EXPECT_EQ(error.code, qel::modules::kNoEntryCode);
        EXPECT_NE(error.message.find(std::string("\"") + key + "\""), std::string::npos) << error.message;
        EXPECT_TRUE(missing.compare(before));
        Context text = stillVideo(3);
        text[key] = std::string("[]");
        refused(text, qel::modules::kPatternInputFormCode);
    }
    Context mine = Context::fromJsonString(R"({"mine": 1})");
    EXPECT_EQ(vultex_test::errorOf([&] { block.process(mine); }).code, qel::modules::kNoEntryCode);
    EXPECT_TRUE(mine.compare(Context::fromJsonString(R"({"mine": 1})")));
    // Configuration values of another type.
    EXPECT_ANY_THROW(patternBlock(R"({"min_frames_count": 20.0})"));
    EXPECT_ANY_THROW(patternBlock(R"({"confidence_threshold": 1})"));
}

// `count` frames of the still face whose channel 2 alone follows the square wave of stillVideo's
// pattern.
Context blueWaveVideo(int count) {
    Context ctx = stillVideo(count);
    for (int i = 0; i < count; ++i) {
        std::vector<cv::Mat> planes;
        cv::split(Face::shared().image, planes);
        planes[2] += (i / 10) % 2 ? 40 : 0;
        cv::Mat image;
        cv::merge(planes, image);
        ctx["video_frames"][i] = frame(image, {0, 0}, true);
    }
    return ctx;
}

// A body on every frame, before the face, as near the picture's centre (the face's box is
// centred) and without landmarks, is no face: the verdict is the face's alone.
TEST(PatternBlockPhotos, BodiesBesideTheFaceAreNotRead) {
    auto block = patternBlock(R"({"min_frames_count": 5})");
    Context alone = blueWaveVideo(40);
    alone["color_value"] = Context::fromJsonString("[0, 0, 1]");
    Context with_bodies = alone;
    for (Context& frame : with_bodies["video_frames"]) {
        Context body;
        body["class"] = std::string("body");
        body["bbox"] = Context::fromJsonString("[0.45, 0.45, 0.55, 0.55]");
        frame["objects"] = Context::createArray({body, frame.at("objects").at(0)});
    }
    block.process(alone);
    ASSERT_EQ(vultex_test::errorText([&] { block.process(with_bodies); }), "");
    EXPECT_EQ(with_bodies.at("info").get<std::string>(), alone.at("info").get<std::string>());
    EXPECT_EQ(with_bodies.at("pattern_result").at("confidence").get<double>(),
              alone.at("pattern_result").at("confidence").get<double>());
    EXPECT_GT(alone.at("pattern_result").at("confidence").get<double>(), 0.5);
}

double confidenceOf(murn::vultex::zqu::ProcessingBlock& block, Context ctx, const char* weights) {
    ctx["color_value"] = Context::fromJsonString(weights);
    block.process(ctx);
    return ctx.at("pattern_result").at("confidence").get<double>();
}

// The weights of "color_value" reach the samples, one given weight keeping 0.33 for the others;
// the verdict is confidence > "confidence_threshold", strictly.
TEST(PatternBlockPhotos, ColourWeightsAndEqualThreshold) {
    auto block = patternBlock(R"({"min_frames_count": 5})");
    const Context video = blueWaveVideo(40);
    const double blue = confidenceOf(block, video, "[0, 0, 1]");
    EXPECT_GT(blue, 0.5);
    EXPECT_EQ(confidenceOf(block, video, "[0, 1, 0]"), 0.0);  // a channel that does not move
    EXPECT_EQ(confidenceOf(block, video, "[0.5]"), confidenceOf(block, video, "[0.5, 0.33, 0.33]"));
    EXPECT_NE(confidenceOf(block, video, "[0.5]"), confidenceOf(block, video, "[0.5, 0.33, 0.0]"));
    for (const auto& [threshold, value] : {std::pair{blue, false}, std::pair{std::nextafter(blue, 0.0), true}}) {
        char config[96];
        std::snprintf(config, sizeof config, R"({"min_frames_count": 5, "confidence_threshold": %.17g})", threshold);
        auto judging = patternBlock(config);
        Context ctx = video;
        ctx["color_value"] = Context::fromJsonString("[0, 0, 1]");
        judging.process(ctx);
        EXPECT_EQ(ctx.at("pattern_result").at("confidence").get<double>(), blue);
        EXPECT_EQ(ctx.at("pattern_result").at("value").get<bool>(), value) << threshold;
    }
}

// Identical frames of one face (a photo held still) show no pattern, whatever is asked, with
// timestamps or without.
TEST(PatternBlockPhotos, StillFaceShowsNoPattern) {
    auto block = patternBlock();
    for (const auto& [frames, period] : {std::pair{150, 20}, std::pair{45, 30}, std::pair{150, 8}})
        for (const bool with_pts : {true, false}) {
            Context ctx = stillVideo(frames);
            ctx["pattern"] = Context::createArray();
            for (int i = 0; i < frames; ++i) ctx["pattern"].push_back((i / (period / 2)) % 2 ? 1.0 : 0.0);
            if (!with_pts) ctx["pts"] = Context::createArray();
            block.process(ctx);
            const std::string what = std::to_string(frames) + " frames, period " + std::to_string(period) +
                                     (with_pts ? ", pts" : ", no pts");
            EXPECT_EQ(ctx.at("info").get<std::string>(), "") << what;
            EXPECT_EQ(ctx.at("pattern_result").at("confidence").get<double>(), 0.0) << what;
            EXPECT_FALSE(ctx.at("pattern_result").at("value").get<bool>()) << what;
        }
}

// The last timestamp 2^63 - 1 leaves the resampling grid's range: refused, not judged.
TEST(PatternBlockPhotos, TimestampsBeyondTheGridAreRefused) {
    auto block = patternBlock(R"({"min_frames_count": 5})");
    Context ctx = stillVideo(30);
    ctx["pts"][29] = std::numeric_limits<long long>::max();
    EXPECT_EQ(vultex_test::errorOf([&] { block.process(ctx); }).code, qel::modules::kPatternTimestampsCode);
    EXPECT_FALSE(ctx.contains("pattern_result"));
}

// 150 frames at 30 fps of T1 nearly still (a drift under 0.3 % of the face size a frame), the
// face's pixels scaled by 1 + 0.06 p(t), p a square wave of `period` frames (none when 0).
Context madeVideo(int period, double sweep = 0.0, int dropped_percent = 0) {
    const Face& face = Face::shared();
    cv::Mat region = cv::Mat::zeros(face.image.size(), CV_8UC1);
    const cv::Point2d centre = (face.points[0] + face.points[1] + face.points[3] + face.points[4]) / 4;
    cv::ellipse(region, cv::RotatedRect(cv::Point2f(centre), cv::Size2f(float(face.size * 2.2), float(face.size * 2.8)), 0),
                cv::Scalar(255), cv::FILLED);
    Context ctx;
    ctx["video_frames"] = Context::createArray();
    for (int i = 0; i < 150; ++i) {
        const double p = period > 0 && (i / (period / 2)) % 2 ? 1.0 : 0.0;
        cv::Mat image = face.image.clone();
        cv::Mat scaled;
        image.convertTo(scaled, -1, 1 + 0.06 * p);
        scaled.copyTo(image, region);
        cv::Mat grain(image.size(), CV_16SC3);
        cv::RNG(unsigned(i + 1)).fill(grain, cv::RNG::NORMAL, 0, 3);  // the camera's noise
        cv::add(image, grain, image, cv::noArray(), CV_8UC3);
        const cv::Point2d shift(face.size * (0.0029 + sweep) * i, face.size * 0.0013 * i);
        const bool dropped = (i * 37 % 100) < dropped_percent;
        ctx["video_frames"].push_back(frame(image, shift, !dropped));
        ctx["pts"].push_back(static_cast<long long>(std::llround(i * 1000.0 / 30)));
    }
    return ctx;
}

void askPattern(Context& ctx, int period) {
    ctx["pattern"] = Context::createArray();
    for (int i = 0; i < 150; ++i) ctx["pattern"].push_back((i / (period / 2)) % 2 ? 1.0 : 0.0);
}

TEST(PatternBlockVideo, SquareWaveOnTheFace) {
    auto block = patternBlock();
    const struct {
        int modulation, asked;
        bool value;
    } cases[] = {{20, 20, true}, {20, 8, false}, {0, 20, false}};
    for (const auto& c : cases) {
        Context ctx = madeVideo(c.modulation);
        askPattern(ctx, c.asked);
        block.process(ctx);
        const double confidence = ctx.at("pattern_result").at("confidence").get<double>();
        std::printf("modulation %d, pattern %d: confidence %.4f\n", c.modulation, c.asked, confidence);
        EXPECT_EQ(ctx.at("info").get<std::string>(), "");
        EXPECT_EQ(ctx.at("pattern_result").at("value").get<bool>(), c.value) << c.modulation << " " << c.asked;
    }
    // 45 % of the faces dropped is judged, 55 % is too many empty frames.
    for (const auto& [percent, info] : std::vector<std::pair<int, std::string>>{{45, ""}, {55, "MANY_EMPTY_FRAMES"}}) {
        Context ctx = madeVideo(20, 0.0, percent);
        askPattern(ctx, 20);
        block.process(ctx);
        EXPECT_EQ(ctx.at("info").get<std::string>(), info) << percent;
    }
    // Asked for every frequency of the video's but the square wave's (bins 7 and 8 and their odd
    // harmonics): the spectra's correlation is negative (about -0.5), so the confidence is 0.
    Context negative = madeVideo(20);
    negative["pattern"] = Context::createArray();
    for (int i = 0; i < 150; ++i) {
        double value = 0;
        for (int k = 1; k < 75; ++k)
            if (k % 15 != 7 && k % 15 != 8) value += std::cos(2 * M_PI * k * i / 150 + k * k);
        negative["pattern"].push_back(value);
    }
    block.process(negative);
    EXPECT_EQ(negative.at("pattern_result").at("confidence").get<double>(), 0.0);
    EXPECT_FALSE(negative.at("pattern_result").at("value").get<bool>());
    EXPECT_EQ(negative.at("info").get<std::string>(), "");
    // The head swept 3 % of its size a frame.
    Context swept = madeVideo(20, 0.03);
    askPattern(swept, 20);
    block.process(swept);
    EXPECT_EQ(swept.at("info").get<std::string>(), "STRONG_FACE_MOVEMENT");
}

}  // namespace

namespace {

// On the median faces of five photos (each face aligned as the block aligns it), the face mask is
// the boundary loop's fill less the openings', the pixels on the loops aside and, where the
// fitted mesh bends the table's long triangles over a loop, a few more (at most 0.5 % of the face).
TEST(PatternMaskPhotos, LoopsRegionOnMedianFaces) {
    Context config;
    config["unit_type"] = std::string("FACE_FITTER");
    config["modification"] = std::string("mesh");
    config["without_objects"] = true;
    murn::vultex::zqu::ProcessingBlock fitter(config, VULTEX_BINARY_DIR);
    const auto fit = [&](const cv::Mat& rgb) {
        Context ctx;
        qel::data::cvMatToBsm(ctx["image"], rgb, true);
        fitter.process(ctx);
        return Context(ctx.at("objects").at(0).at("keypoints"));
    };
    for (const char* name : {"portrait.jpg", "liveness_image_T1.jpg", "liveness_image_F1.jpg", "liveness_image_F2.jpg",
                             "group_photo.jpg"}) {
        cv::Mat bgr = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/" + name), rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        const Context keypoints = fit(rgb);
        std::vector<cv::Point2f> five;
        for (const char* landmark : kNames) {
            const Context& proj = keypoints.at(landmark).at("proj");
            five.emplace_back(float(proj.at(0).get<double>() * rgb.cols), float(proj.at(1).get<double>() * rgb.rows));
        }
        cv::Mat crop = rgb.clone();
        qel::modules::alignFace(crop, five, 2);
        const cv::Mat median = qel::modules::medianImage({crop, crop, crop}, 0.5f);
        const Context points = fit(median).at("points");
        const cv::Mat mask = qel::modules::pattern::buildFaceMask(median, points);
        cv::Mat expected = cv::Mat::zeros(median.size(), CV_8UC1), edges = expected.clone();
        for (std::size_t l = 0; l < qel::modules::kFaceMaskLoops.size(); ++l) {
            std::vector<cv::Point> polygon;
            for (const int i : qel::modules::kFaceMaskLoops[l]) {
                const Context& proj = points.at(i).at("proj");
                polygon.emplace_back(int(float(proj.at(0).get<double>() * median.cols)),
                                     int(float(proj.at(1).get<double>() * median.rows)));
            }
            cv::fillPoly(expected, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(l == 0 ? 255 : 0));
            cv::polylines(edges, std::vector<std::vector<cv::Point>>{polygon}, true, cv::Scalar(255), 3);
        }
        cv::Mat differ;
        cv::bitwise_xor(mask, expected, differ);
        differ.setTo(0, edges);
        std::printf("%s: %d of %d mask pixels off the loops' region\n", name, cv::countNonZero(differ),
                    cv::countNonZero(mask));
        EXPECT_LE(cv::countNonZero(differ), cv::countNonZero(mask) / 200) << name;
        EXPECT_GT(cv::countNonZero(mask), 224 * 224 / 5) << name;
    }
}

}  // namespace
