/*
 * Checks alignment on pixels: discs are drawn where a known rotation, scale and shift put the
 * template points, the image is cropped, and the discs must come out at their template places.
 * SyntheticFace keeps the image together with its key points, and expectLandmarksOnTemplate
 * measures a crop through discCentre. The other tests compare the returned transform with
 * getCropTransform and pin the errors for key points that lack what a crop type needs.
 */
#include "face_geometry/aligned_crop.h"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "support/engine_error.h"

using namespace qel::crop_by_fda;
using qel::fitter::QelKeyPoints;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Template positions of points 7, 10, 14, 17, 19 in a 112 x 112 crop.
const cv::Point2f kTemplate[5] = {{38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
// Same order as kTemplate: entry i is the FDA index of template point i, so the two arrays must
// change together.
const int kFdaIndex[5] = {7, 10, 14, 17, 19};

// A synthetic face: the template points placed in the image by a rotation, scale and shift,
// each drawn as a bright disc on a dark background.
struct SyntheticFace {
    cv::Mat gray;
    std::vector<cv::Point2f> landmarks;  // image positions of kTemplate (for a 112 crop)

    // With the defaults c is about 2.20 and s about 0.67, so template point (38.3, 51.7) lands
    // near (219.5, 199.5). The shift keeps all five discs inside the 520 x 480 image.
    explicit SyntheticFace(double scale = 2.3, double degrees = 17, cv::Point2d shift = {170, 60}) {
        gray = cv::Mat(480, 520, CV_8UC1, cv::Scalar(20));
        const double c = scale * std::cos(degrees * CV_PI / 180), s = scale * std::sin(degrees * CV_PI / 180);
        for (const cv::Point2f& t : kTemplate) {
            const cv::Point2f p(static_cast<float>(c * t.x - s * t.y + shift.x), static_cast<float>(s * t.x + c * t.y + shift.y));
            landmarks.push_back(p);
            const int shift_bits = 8;
            // Centre and radius are in fixed point with 8 fractional bits, hence the factor 256;
            // rounding centres to whole pixels would eat into the one-pixel tolerance. The radius
            // follows the scale, so a disc has radius 3.5 in a 112 crop.
            cv::circle(gray, cv::Point(cvRound(p.x * 256), cvRound(p.y * 256)), cvRound(3.5 * scale * 256),
                       cv::Scalar(250), cv::FILLED, cv::LINE_AA, shift_bits);
        }
    }

    QelKeyPoints fdaKeyPoints() const {
        // The sixteen points outside kFdaIndex share the image centre; a template crop that used
        // one of them would misplace the discs.
        std::vector<cv::Point2f> points(21, cv::Point2f(260, 240));
        for (int i = 0; i < 5; ++i) points[kFdaIndex[i]] = landmarks[i];
        return QelKeyPoints::fromFdaPoints(points, {});
    }
};

// Intensity-weighted centre of the bright disc near `expected` in `crop`.
cv::Point2f discCentre(const cv::Mat& crop, cv::Point2f expected, int radius) {
    cv::Mat gray = crop;
    if (crop.channels() == 3) cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
    const cv::Rect window = cv::Rect(cvRound(expected.x) - radius, cvRound(expected.y) - radius, 2 * radius + 1,
                                     2 * radius + 1) & cv::Rect(0, 0, gray.cols, gray.rows);
    cv::Mat patch;
    // The subtraction saturates at 0, so the background of 20 gets no weight and only the disc
    // pulls the centroid.
    cv::subtract(gray(window), cv::Scalar(20), patch);
    const cv::Moments m = cv::moments(patch);
    // Without a disc in the window m00 is 0, and the resulting NaN fails the caller's EXPECT_LT.
    return {static_cast<float>(window.x + m.m10 / m.m00), static_cast<float>(window.y + m.m01 / m.m00)};
}

void expectLandmarksOnTemplate(const cv::Mat& crop, int crop_size) {
    const float k = crop_size / 112.f;
    for (const cv::Point2f& t : kTemplate) {
        const cv::Point2f expected = t * k;
        // At size 112, radius 7 leaves 3.5 pixels around a disc but stops short of its neighbours:
        // points 14 and 17 are 14.45 apart in x, so the other disc starts about 11 away.
        const cv::Point2f found = discCentre(crop, expected, cvRound(7 * k));
        EXPECT_LT(cv::norm(found - expected), 1.0) << crop_size << ": " << expected << " found at " << found;
    }
}

TEST(AlignedCrop, LandmarksLandOnTheTemplate) {
    const SyntheticFace face;
    cv::Mat bgr;
    cv::cvtColor(face.gray, bgr, cv::COLOR_GRAY2BGR);
    for (int size : {112, 224}) {
        for (const cv::Mat& image : {face.gray, bgr}) {
            cv::Mat transform;
            const cv::Mat crop = alignedCrop(image, face.fdaKeyPoints(), size, FACE_CROP_INSIGHTFACE, transform, false, false);
            ASSERT_EQ(crop.size(), cv::Size(size, size));
            ASSERT_EQ(crop.type(), image.type());
            expectLandmarksOnTemplate(crop, size);
            ASSERT_EQ(transform.type(), CV_64FC1);
            ASSERT_EQ(transform.size(), cv::Size(3, 2));
        }
    }

    // The same face described by 47 ESR points, from which the FDA points are derived.
    std::vector<cv::Point2d> esr(47, cv::Point2d(260, 240));
    const int esr_index[5] = {16, 17, 20, 22, 23};
    for (int i = 0; i < 5; ++i) esr[esr_index[i]] = face.landmarks[i];
    cv::Mat transform;
    const cv::Mat crop =
        alignedCrop(face.gray, QelKeyPoints::fromEsrPoints(esr), 112, FACE_CROP_INSIGHTFACE, transform, true, true);
    expectLandmarksOnTemplate(crop, 112);
}

TEST(AlignedCrop, TransformIsTheWarpMapAndOutsideIsBlack) {
    // Crop pixel (0, 0) maps to (-40, -30), outside the image, and (111, 111) to (71, 81), inside
    // it; the two pixel checks below rest on this.
    const SyntheticFace face(1.0, 0, {-40, -30});  // the face hangs off the top left corner
    const cv::Mat white(200, 200, CV_8UC1, cv::Scalar(255));
    // Starts with the wrong size and type, so the call has to replace what it was given.
    cv::Mat transform(1, 1, CV_8UC1);
    const cv::Mat crop = alignedCrop(white, face.fdaKeyPoints(), 112, FACE_CROP_INSIGHTFACE, transform, false, false);
    EXPECT_EQ(crop.at<uchar>(0, 0), 0);
    EXPECT_EQ(crop.at<uchar>(111, 111), 255);

    std::vector<cv::Point2f> points;
    for (const auto& p : face.fdaKeyPoints().points) points.push_back(p.toPoint2f());
    const cv::Mat map = getCropTransform(points, std::vector<float>(21, 0.f), {0, 0, 0}, {0, 0, 0}, 112, 0,
                                         FACE_CROP_INSIGHTFACE, false);
    cv::Mat map64;
    // Widening float to double loses nothing, so an exact match can be required; norm also needs
    // both matrices in one type.
    map.convertTo(map64, CV_64F);
    EXPECT_EQ(cv::norm(transform, map64, cv::NORM_INF), 0);
}

TEST(AlignedCrop, RequiresTheKeyPointsItsCropTypeNeeds) {
    const SyntheticFace face;
    QelKeyPoints visible = face.fdaKeyPoints();
    visible.with_points_visibility = true;
    for (auto& p : visible.points) p.visibility_score = 1;
    const QelKeyPoints lbf68 = QelKeyPoints::fromLbf68Points(std::vector<cv::Point2d>(70, cv::Point2d(5, 5)));
    cv::Mat transform;
    const cv::Mat untouched = transform;
    const struct {
        const char* name;
        QelKeyPoints keypoints;
        CropType type;
        EngineError error;
    } cases[] = {
        {"not fda", lbf68, FACE_CROP_INSIGHTFACE,
         {0x57d04e12, "Assertion 'keypoints.points_source == qel::fitter::QelKeyPoints::PS_FDA' failed, error code: 0x57d04e12."}},
        {"no visibilities", face.fdaKeyPoints(), FACE_CROP_FULL,
         {0x031a4502, "Assertion 'keypoints.with_points_visibility' failed, error code: 0x031a4502."}},
        {"mask without visibilities", face.fdaKeyPoints(), MASK_CROP,
         {0x031a4502, "Assertion 'keypoints.with_points_visibility' failed, error code: 0x031a4502."}},
        {"no directions", visible, FACE_CROP_FULL,
         {0x428d5a98, "Assertion 'keypoints.with_directions' failed, error code: 0x428d5a98."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { alignedCrop(face.gray, c.keypoints, 112, c.type, transform, false, false); }), c.error)
            << c.name;
        // The cases share one transform, which stays empty only if no refused call wrote to it.
        // The successful calls therefore come after the loop.
        EXPECT_TRUE(transform.empty()) << c.name;
    }
    // The mask crop needs visibilities, not directions.
    const cv::Mat mask = alignedCrop(face.gray, visible, 112, MASK_CROP, transform, false, false);
    EXPECT_EQ(mask.size(), cv::Size(112, 112));
    // With visibilities and directions a side crop is cut.
    visible.with_directions = true;
    visible.top_direction = {0, -1, 0};
    visible.front_direction = {0, 0, -1};
    const cv::Mat crop = alignedCrop(face.gray, visible, 112, FACE_CROP_FULL, transform, false, false);
    EXPECT_EQ(crop.size(), cv::Size(112, 112));
}

}  // namespace
