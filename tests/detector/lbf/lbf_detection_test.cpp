/*
 * Runs the LBF face detector on drawn scenes, where the place, size and angle of each face are
 * known. The suite writes one synthetic detector file, and each test's fixture opens its own share
 * of it. The drawn geometry is the truth that eyes, up vectors and masked searches are measured
 * against. Later tests turn to the limits: options that must be refused, ties between candidates
 * and the number of scales a search may take.
 */
#include <gtest/gtest.h>
#include "support/temp_path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "detector/lbf/lbf_detector.h"
#include "detector/lbf/lbf_detector_loader.h"
#include "detector/lbf/lbf_scene.h"
#include "image/image_builders.h"
#include "support/engine_error.h"

namespace qel::detector {
namespace {

using lbf_scene::placed;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Holds the numbers a face is drawn with. Points on it are given as fractions of its square, (0.5,
// 0.5) being the middle, and placed turns them into scene pixels, so the expected positions follow
// the drawing.
struct DrawnFace {
    cv::Point2f corner;
    float side;
    // Positive values tip the top of the head to the left: a face drawn at 90 degrees has the up
    // vector (-1, 0).
    float degrees;

    cv::Point2f leftEye() const { return placed(corner, side, degrees, lbf_scene::kLeftEye); }
    cv::Point2f rightEye() const { return placed(corner, side, degrees, lbf_scene::kRightEye); }
    cv::Point2f centre() const { return placed(corner, side, degrees, {0.5f, 0.5f}); }
};

// Three upright sizes and a copy turned by 40 degrees.
const DrawnFace kUpright[] = {{{40, 40}, 64, 0}, {{200, 60}, 104, 0}, {{420, 250}, 170, 0}};
const DrawnFace kTurned{{60, 280}, 120, 40};

cv::Mat sceneOf(std::initializer_list<DrawnFace> faces) {
    cv::Mat scene = lbf_scene::blankScene();
    for (const DrawnFace& f : faces) lbf_scene::drawFace(scene, f.corner, f.side, f.degrees);
    return scene;
}

std::shared_ptr<imaget::ImageT> imageOf(const cv::Mat& gray) { return imaget::fromMat(gray, false, false); }

// The drawn pattern's narrow acceptance zone wants finer scale steps than the default.
DetectionParams sceneParams() {
    DetectionParams p;
    p.scale_factor = 1.1f;
    return p;
}

class LbfDetection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Written once for the suite, as the tests that use this file only read it.
        path_ = new std::string(test_support::uniqueTempPath("lbf_detection_scene.bin"));
        vultex_test::lbf::writeFile(*path_, lbf_scene::DetectorFile().bytes());
    }
    static void TearDownTestSuite() {
        std::remove(path_->c_str());
        delete path_;
    }

    FaceDetector& detector() { return *share_.get(); }

    // The face found for `drawn`: its centre inside the face's rectangle.
    static const DetectedFace* faceOf(const std::vector<DetectedFace>& faces, const DrawnFace& drawn) {
        // The result points into faces, so it is valid only as long as that vector lives
        // unchanged. It is null when no rectangle contains the centre.
        const auto found = std::find_if(faces.begin(), faces.end(), [&](const DetectedFace& f) {
            return f.rect.contains(cv::Point(drawn.centre()));
        });
        return found == faces.end() ? nullptr : &*found;
    }

    // A pointer, so that the path is made in SetUpTestSuite and not while static objects are being
    // initialised.
    static std::string* path_;
    // gtest creates the fixture objects after SetUpTestSuite, so the path is set and the file
    // written by the time this member opens it.
    LbfDetectorShare share_{*path_};
};

std::string* LbfDetection::path_ = nullptr;

TEST_F(LbfDetection, FindsEachDrawnFaceOnceWithItsEyesAndUp) {
    const auto image = imageOf(sceneOf({kUpright[0], kUpright[1], kUpright[2], kTurned}));
    DetectionParams params = sceneParams();
    for (const bool with_angles : {false, true}) {
        SCOPED_TRACE(with_angles ? "with angles" : "upright only");
        params.with_angles = with_angles;
        const std::vector<DetectedFace> faces = detector().detect(image, params, cv::Mat());
        // The face turned by 40 degrees must stay unseen in the upright search and come in as the
        // fourth once angles are searched.
        ASSERT_EQ(faces.size(), with_angles ? 4u : 3u);
        for (const DrawnFace& drawn : kUpright) {
            const DetectedFace* face = faceOf(faces, drawn);
            ASSERT_NE(face, nullptr) << drawn.side;
            // The eyes may be off by a fifth of this distance, so the tolerance grows with the
            // face: for a side of 64 it is 0.2 * 25.6, about 5 pixels.
            const float eye_distance = 0.4f * drawn.side;
            EXPECT_LT(cv::norm(face->left_eye - drawn.leftEye()), 0.2 * eye_distance) << drawn.side;
            EXPECT_LT(cv::norm(face->right_eye - drawn.rightEye()), 0.2 * eye_distance) << drawn.side;
            EXPECT_TRUE(face->eyes_flag && face->score_flag && face->up_flag);
            EXPECT_GT(face->score, params.threshold);
            EXPECT_NEAR(face->up.x, 0, 1e-6);
            EXPECT_NEAR(face->up.y, -1, 1e-6);
            EXPECT_FALSE(face->rotated_rect_flag);
        }
        const DetectedFace* turned = faceOf(faces, kTurned);
        ASSERT_EQ(turned != nullptr, with_angles);
        if (turned) {
            const float a = kTurned.degrees * static_cast<float>(CV_PI) / 180;
            // Turning by a moves the up vector from (0, -1) to (-sin a, -cos a). The dot product
            // of two unit vectors is the cosine of the angle between them, so acos gives the error
            // of the found direction.
            const double angle = std::acos(turned->up.dot(cv::Point2f(-std::sin(a), -std::cos(a))));
            EXPECT_LT(angle * 180 / CV_PI, 10);
        }
    }
    // The verifier alone, on the turned face's drawn eyes.
    EXPECT_TRUE(detector().checkFace(image, kTurned.leftEye(), kTurned.rightEye(), params));
}

TEST_F(LbfDetection, FaceBetweenTwoAnglesCountsOnce) {
    // Turned by 10 degrees: both the 0 and the 20 degree windows find it; the eyes of the two
    // lie within half an eye distance, so the better one alone is kept.
    const auto image = imageOf(sceneOf({DrawnFace{{200, 120}, 140, 10}}));
    DetectionParams params = sceneParams();
    params.with_angles = true;
    EXPECT_EQ(detector().detect(image, params, cv::Mat()).size(), 1u);
}

TEST_F(LbfDetection, QuarterTurnedFaceNeedsItsBaseAngle) {
    const DrawnFace head_left{{250, 150}, 130, 90};
    const auto image = imageOf(sceneOf({head_left}));
    DetectionParams params = sceneParams();
    EXPECT_TRUE(detector().detect(image, params, cv::Mat()).empty());
    // One quarter turn makes this head upright for the search. The result is given in the
    // coordinates of the original scene, so up points to the left below.
    params.base_angle = 1;
    const std::vector<DetectedFace> faces = detector().detect(image, params, cv::Mat());
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(faces[0].up.x, -1, 1e-6);
    EXPECT_NEAR(faces[0].up.y, 0, 1e-6);
    EXPECT_LT(cv::norm(faces[0].left_eye - head_left.leftEye()), 0.2 * 0.4 * head_left.side);
}

TEST_F(LbfDetection, MaskOneFaceAndCheckFace) {
    const auto image = imageOf(sceneOf({kUpright[0], kUpright[1], kUpright[2]}));
    const DetectionParams params = sceneParams();
    const std::vector<DetectedFace> all = detector().detect(image, params, cv::Mat());
    ASSERT_EQ(all.size(), 3u);

    // A mask at a tenth of the image's resolution over the middle face only.
    cv::Mat middle = cv::Mat::zeros(48, 64, CV_8UC1);
    // One mask cell covers 10 x 10 scene pixels, so the patch spans x 180 to 320 and y 40 to 180.
    // That encloses the middle face, at x 200 to 304 and y 60 to 164, and stays clear of the other
    // two.
    middle(cv::Rect(18, 4, 14, 14)).setTo(255);
    struct Case {
        const char* what;
        cv::Mat mask;
        std::size_t faces;
    };
    // A mask of a single pixel decides for the whole image, and a value of 1 is too low to admit a
    // window. A mask without elements counts as no mask. In the last case the sum is 3000 * 3000 *
    // 255 = 2,295,000,000, while 2^31 is 2,147,483,648.
    const Case cases[] = {
        {"middle face", middle, 1},
        {"1 x 1 of 255", cv::Mat(1, 1, CV_8UC1, cv::Scalar(255)), 3},
        {"1 x 1 of 1", cv::Mat(1, 1, CV_8UC1, cv::Scalar(1)), 0},
        {"no elements", cv::Mat(0, 5, CV_8UC1), 3},
        // Its sums pass 2^31: a 32-bit integral image would wrap and block windows.
        {"9 megapixels of 255", cv::Mat(3000, 3000, CV_8UC1, cv::Scalar(255)), 3},
    };
    for (const Case& c : cases) {
        const std::vector<DetectedFace> faces = detector().detect(image, params, c.mask);
        EXPECT_EQ(faces.size(), c.faces) << c.what;
    }
    const std::vector<DetectedFace> masked = detector().detect(image, params, middle);
    ASSERT_EQ(masked.size(), 1u);
    EXPECT_TRUE(masked[0].rect.contains(cv::Point(kUpright[1].centre())));

    DetectionParams one = params;
    one.one_face = true;
    const std::vector<DetectedFace> best = detector().detect(image, one, cv::Mat());
    ASSERT_EQ(best.size(), 1u);
    // The single face must be the one that the full search scores highest, so its rectangle and
    // score are compared with that face exactly.
    const auto highest = std::max_element(all.begin(), all.end(), [](const DetectedFace& a, const DetectedFace& b) {
        return a.score < b.score;
    });
    EXPECT_EQ(best[0].rect, highest->rect);
    EXPECT_EQ(best[0].score, highest->score);

    for (const DrawnFace& drawn : kUpright) EXPECT_TRUE(detector().checkFace(image, drawn.leftEye(), drawn.rightEye(), params));
    // These two points lie on empty background, below the first two faces and to the left of the
    // third, which begins at x 420.
    EXPECT_FALSE(detector().checkFace(image, {300, 400}, {340, 400}, params));
    // A score equal to the threshold is not enough.
    DetectionParams strict = params;
    // Taking a score that was really found as the threshold means that this very face has to drop
    // out.
    strict.threshold = all[0].score;
    const std::vector<DetectedFace> above = detector().detect(image, strict, cv::Mat());
    EXPECT_TRUE(std::none_of(above.begin(), above.end(), [&](const DetectedFace& f) { return f.score <= strict.threshold; }));
}

TEST_F(LbfDetection, RefusesOptionsThatWouldNeverEndAndBadInput) {
    const auto image = imageOf(lbf_scene::blankScene());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        DetectionParams params;
        cv::Mat mask;
        EngineError expected;
    };
    // Starts from the default options and applies one change, so each refusal can be traced to a
    // single value.
    const auto with = [](auto change) {
        DetectionParams p;
        change(p);
        return p;
    };
    // A factor of 1 or less never enlarges the window, and a side of 0 stays 0 at any scale, so a
    // loop over the scales would not end. Not-a-number compares false with everything, so a check
    // written as factor <= 1 would let it through. Base angles count quarter turns, which leaves 0
    // to 3.
    const Case cases[] = {
        {"scale factor 1", with([](DetectionParams& p) { p.scale_factor = 1; }), {}, {0xbe7e874f, ""}},
        {"scale factor below 1", with([](DetectionParams& p) { p.scale_factor = 0.5f; }), {}, {0xbe7e874f, ""}},
        {"scale factor not a number", with([nan](DetectionParams& p) { p.scale_factor = nan; }), {}, {0xbe7e874f, ""}},
        {"empty window", with([](DetectionParams& p) { p.window_size = {0, 22}; }), {}, {0x117a0fce, ""}},
        {"base angle 4", with([](DetectionParams& p) { p.base_angle = 4; }), {},
         {0, "Assertion 'int(baseAngle) >= 0 && int(baseAngle) < base_angles_size' failed, error code: 0x00000000."}},
        {"mask of floats", DetectionParams(), cv::Mat(4, 4, CV_32FC1, cv::Scalar(1)), {0xe928c869, ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { detector().detect(image, c.params, c.mask); }), c.expected) << c.what;
    EXPECT_EQ(errorOf([&] { detector().detect(nullptr, DetectionParams(), cv::Mat()); }),
              (EngineError{0, "Assertion 'image' failed, error code: 0x00000000."}));
    EXPECT_EQ(errorOf([&] { detector().checkFace(nullptr, {1, 1}, {5, 1}, DetectionParams()); }),
              (EngineError{0, "Assertion 'img' failed, error code: 0x00000000."}));
    // Two eyes on the same point give neither a distance nor a direction to place a face by.
    EXPECT_EQ(errorOf([&] { detector().checkFace(image, {5, 1}, {5, 1}, DetectionParams()); }).code, 0x3153906cu);
}

// With one face asked for, the default face and the best rejected window are verified in that
// order; on equal scores the later candidate comes first. On a blank scene every window passes
// alike, so the best rejected is the first scanned, at the top-left corner, while the default
// face lies below the frame's middle.
TEST_F(LbfDetection, EqualScoresPutTheLaterCandidateFirst) {
    lbf_scene::DetectorFile file;
    file.network = lbf_scene::verifierNetwork(lbf_scene::kVerifierSide, lbf_scene::kVerifierSide, 6, 1, false);
    const std::string path = test_support::uniqueTempPath("lbf_detection_constant_verifier.bin");
    vultex_test::lbf::writeFile(path, file.bytes());
    const LbfDetectorShare share(path);
    DetectionParams params;
    params.one_face = true;
    const std::vector<DetectedFace> faces = share.get()->detect(imageOf(lbf_scene::blankScene()), params, cv::Mat());
    // Removed before the checks, because a failing ASSERT leaves the test at once and the file
    // would stay behind.
    std::remove(path.c_str());
    ASSERT_EQ(faces.size(), 1u);
    // A box that starts above the frame belongs to the window at the top edge, so the later
    // candidate won. The default face would have a positive y.
    EXPECT_LT(faces[0].rect.y, 0) << faces[0].rect;
    EXPECT_GT(faces[0].score, params.threshold);
}

// From the 22-pixel window to the 64 x 64 image's side is log(64 / 22) = 1.07: a factor of
// 1.0011 scans 971 scales, 1.0005 would scan 2136, and a factor barely above 1 millions.
TEST_F(LbfDetection, RefusesScaleFactorsThatGiveOverAThousandScales) {
    const auto image = imageOf(cv::Mat(64, 64, CV_8UC1, cv::Scalar(lbf_scene::kBackground)));
    DetectionParams params;
    params.scale_factor = 1.0011f;
    EXPECT_TRUE(detector().detect(image, params, cv::Mat()).empty());
    // nextafter gives the smallest float above 1, which is 1 + 2^-23. It passes the check for a
    // factor greater than 1, so the limit on the number of scales has to stop it.
    for (const float factor : {1.0005f, std::nextafter(1.f, 2.f)}) {
        params.scale_factor = factor;
        EXPECT_EQ(errorOf([&] { detector().detect(image, params, cv::Mat()); }),
                  (EngineError{0x58590e79, "Assertion 'pyramidLevels(gray, options) <= kMaxPyramidLevels' failed, "
                                           "error code: 0x58590e79."}))
            << factor;
    }
    // A max_size of twice the window: log(2) / log(1.0005) = 1386 scales.
    params.max_size = {44, 44};
    EXPECT_EQ(errorOf([&] { detector().detect(imageOf(lbf_scene::blankScene()), params, cv::Mat()); }).code, 0x58590e79u);
    // log(2) / log(1.001) is about 693, fewer than the 971 scales accepted above, so the search
    // runs to its end and finds nothing on the blank scene.
    params.scale_factor = 1.001f;  // 693
    EXPECT_TRUE(detector().detect(imageOf(lbf_scene::blankScene()), params, cv::Mat()).empty());
}

}  // namespace
}  // namespace qel::detector
