// The portrait-quality blocks through the C functions on a temporary installation: the
// installed mask, eye-openness, background and emotion files, the glasses block's "anyglasses"
// file copied as "sunglasses", quality networks written for the test (100 grades), and the faces
// of the FDA capturer as RawSample_toContext gives them. The portrait against copies of it with
// one flaw each, each lowering the total but for the turn (the Release build runs these).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bridges/quality/portrait_tree.h"
#include "estimators/drawn_faces.h"
#include "raw_sample/raw_sample.h"

namespace {

using portrait_test::PortraitTree;

cv::Mat photo(const std::string& name) {
    return cv::imread(image_test::sharedPath("data/photos/" + name), cv::IMREAD_COLOR);
}

cv::Mat turned(const cv::Mat& bgr, double degrees) {
    cv::Mat out;
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(bgr.cols / 2.0f, bgr.rows / 2.0f), degrees, 1.0);
    cv::warpAffine(bgr, out, m, bgr.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

cv::Mat withRedPupils(const cv::Mat& bgr, const murn::vultex::RawSample& face) {
    cv::Mat copy = bgr.clone();
    const float radius = std::max(2.0f, float(cv::norm(face.getLeftEye() - face.getRightEye())) * 0.06f);
    for (const cv::Point2f& eye : {face.getLeftEye(), face.getRightEye()})
        cv::circle(copy, eye, int(radius), cv::Scalar(30, 30, 230), cv::FILLED, cv::LINE_AA);
    return copy;
}

TEST(PortraitBlocksPhotos, PortraitAndItsFlawedCopies) {
    PortraitTree tree;
    const cv::Mat portrait = photo("portrait.jpg");
    const auto mesh = tree.meshFace(portrait);
    ASSERT_TRUE(mesh);
    const std::set<std::string> assessment_keys{
        "total_score", "is_sharp", "sharpness_score", "is_evenly_illuminated", "illumination_score", "no_flare",
        "is_left_eye_opened", "left_eye_openness_score", "is_right_eye_opened", "right_eye_openness_score",
        "is_background_uniform", "background_uniformity_score", "is_rotation_acceptable", "max_rotation_deviation",
        "not_masked", "not_masked_score", "is_neutral_emotion", "neutral_emotion_score", "is_eyes_distance_acceptable",
        "eyes_distance", "is_margins_acceptable", "margin_outer_deviation", "margin_inner_deviation", "is_not_noisy",
        "noise_score", "watermark_score", "has_watermark", "dynamic_range_score", "is_dynamic_range_acceptable"};
    for (const long long version : {1ll, 2ll}) {
        SCOPED_TRACE(version == 1 ? "assessment" : "portrait checks");
        void* block = tree.block(version);
        auto q = tree.grade(block, portrait);
        ASSERT_FALSE(q.empty());
        if (version == 1) {
            std::set<std::string> keys;
            for (const auto& entry : q) keys.insert(entry.first);
            EXPECT_EQ(keys, assessment_keys);
        }
        EXPECT_EQ(q["is_rotation_acceptable"], 1);
        EXPECT_EQ(q["is_left_eye_opened"], 1);
        EXPECT_EQ(q["is_right_eye_opened"], 1);
        EXPECT_EQ(q["not_masked"], 1);
        if (version == 2 && tree.has_glasses_file) {
            EXPECT_EQ(q["not_has_glasses"], 1);
        }
        if (version == 2) {
            // The closed mouth, measured in pixels on the upright photo.
            EXPECT_EQ(q.at("is_mouth_openness"), 0) << q.at("mouth_openness_score");
        }
        const double total = q["total_score"];
        std::printf("%s: portrait total %.2f\n", version == 1 ? "assessment" : "portrait checks", total);

        // The mask is drawn up to the eye line: with one that stops at the nose bridge the light
        // fill raises the other factors more than the mask factor (at most 10 %) takes away, and
        // the assessment's total rises from 0.25 to 0.31.
        const auto masked = tree.grade(block, drawn_faces::withDrawnMask(portrait, *mesh, 6));
        EXPECT_EQ(masked.at("not_masked"), 0);
        EXPECT_LT(masked.at("total_score"), total);
        const auto closed = tree.grade(block, drawn_faces::withClosedLids(portrait, *mesh));
        EXPECT_EQ(closed.at("is_left_eye_opened") + closed.at("is_right_eye_opened"), 0);
        EXPECT_LT(closed.at("total_score"), total);
        // A roll has 30 degrees more room in the total than in the flag: the turned copy fails
        // the flag, its total is not lowered for it.
        const auto rolled = tree.grade(block, turned(portrait, 30));
        EXPECT_EQ(rolled.at("is_rotation_acceptable"), 0);
        EXPECT_GE(rolled.at("max_rotation_deviation"), 5);
        std::printf("  mask %.2f, closed lids %.2f, turned 30 degrees %.2f\n", masked.at("total_score"),
                    closed.at("total_score"), rolled.at("total_score"));
        if (version == 2) {
            const auto red = tree.grade(block, withRedPupils(portrait, *mesh));
            EXPECT_EQ(red.at("is_red_eyes"), 1);
            EXPECT_LT(red.at("total_score"), total);
            std::printf("  red pupils %.2f\n", red.at("total_score"));
        }
    }
}

TEST(PortraitBlocksPhotos, GlassesOnAnOrlFace) {
    PortraitTree tree;
    if (!tree.has_glasses_file) GTEST_SKIP() << "no glasses block file in the build";
    void* block = tree.block(2);
    cv::Mat gray = cv::imread(image_test::sharedPath("data/orl-faces/s2/1.pgm"), cv::IMREAD_GRAYSCALE), bgr;
    cv::resize(gray, gray, cv::Size(), 3, 3, cv::INTER_LINEAR);
    // The ORL photo is a tight face crop: on a black canvas the face, and the glasses block's
    // square around it, lie within the picture (a face reaching past it gets no glasses verdict).
    cv::copyMakeBorder(gray, gray, gray.rows, gray.rows, gray.cols, gray.cols, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    const auto q = tree.grade(block, bgr);
    ASSERT_FALSE(q.empty());
    std::printf("ORL s2/1: glasses score %.3f\n", q.at("glasses_score"));
    EXPECT_EQ(q.at("not_has_glasses"), 0);
}

}  // namespace
