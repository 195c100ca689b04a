// The landmark-aligned members on writer-made parts and the build tree's FDA file: each builds
// and makes its template, refitting only landmarks that are not complete FDA points; their crops
// on made FDA sets put the template points, the mask crop's eye midpoint and a colour where they
// belong.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "keypoint_parts_support.h"
#include "landmark_support.h"
#include "recognizer/keypoint_crop_part.h"

using namespace murn::vultex;
using namespace eye_parts_test;
using namespace keypoint_parts_test;
using cnnrimpl::crop_by_fda::fdaRefitCount;
using qel::fitter::QelKeyPoints;
using test_support::Bytes;

namespace {

// The five template points of the type 3 crop (112 x 112) and the FDA points they are fitted to.
const cv::Point2f kTemplate[] = {{38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
const int kTemplatePoints[] = {7, 10, 14, 17, 19};

// A complete FDA set: the given points, the rest at their mean, all visible.
QelKeyPoints fdaSet(const std::vector<std::pair<int, cv::Point2f>>& placed) {
    std::vector<cv::Point2f> points(21);
    cv::Point2f mean(0, 0);
    for (const auto& [i, p] : placed) mean += p * (1.f / static_cast<float>(placed.size()));
    for (cv::Point2f& p : points) p = mean;
    for (const auto& [i, p] : placed) points[static_cast<std::size_t>(i)] = p;
    QelKeyPoints set = QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 1.f));
    set.with_directions = set.with_points_visibility = true;
    set.top_direction = {0, -1, 0};
    set.front_direction = {0, 0, 1};
    return set;
}

// The probe's crop (its output, channel by channel) as an 8-bit image of `rows` x 112 x 3 (R, G, B).
cv::Mat cropOf(const cnnrimpl::crop_by_fda::CnnT& part, const cv::Mat& bgr, const QelKeyPoints& fda, int rows) {
    qel::cnn::Tensor output;
    qel::cnn::Workspace workspace;
    const RawSample sample = withKeyPoints(imaget::fromMat(bgr, false, true), fda);
    part.process(sample.image(), sample.keypoints(), output, workspace);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; ++c) planes.push_back(cv::Mat(rows, 112, CV_32F, output.data() + c * rows * 112));
    cv::Mat crop;
    cv::merge(planes, crop);
    crop.convertTo(crop, CV_8UC3);
    return crop;
}

// The intensity-weighted centre of the first channel within `radius` of `near`.
cv::Point2f dotCentre(const cv::Mat& crop, cv::Point2f near, int radius = 6) {
    double sum = 0, x = 0, y = 0;
    for (int r = std::max(0, int(near.y) - radius); r <= std::min(crop.rows - 1, int(near.y) + radius); ++r)
        for (int c = std::max(0, int(near.x) - radius); c <= std::min(crop.cols - 1, int(near.x) + radius); ++c) {
            const double v = crop.at<cv::Vec3b>(r, c)[0];
            sum += v, x += v * c, y += v * r;
        }
    return sum > 0 ? cv::Point2f(float(x / sum), float(y / sum)) : cv::Point2f(-100, -100);
}

void dot(cv::Mat& image, cv::Point2f at, double radius, const cv::Scalar& colour) {
    constexpr int kShift = 8;
    cv::circle(image, cv::Point(cvRound(at.x * (1 << kShift)), cvRound(at.y * (1 << kShift))),
               cvRound(radius * (1 << kShift)), colour, cv::FILLED, cv::LINE_AA, kShift);
}

}  // namespace

TEST(LandmarkExtraction, EachMemberBuildsFromWriterMadePartsAndRefitsOnlyWhatIsNotFdaPoints) {
    fdaKey();
    const CapturedSamples captured;
    const RawSample mesh = captured.orl(7, 2);
    const RawSample fda = withKeyPoints(mesh.image(), fdaSetOfMesh(mesh.keypoints()));
    for (const landmark_test::Member& member : landmark_test::members()) {
        SCOPED_TRACE(member.impl);
        PartSet set;
        const MethodParams& m = method(member.impl);
        const int rows = cnnrimpl::keyPointMethodLayout(m)->crop.input_rows;
        const auto r = create(keyPointSet(set, m, eyeNetwork(48, 3, {3, rows, 112}), 48), kProcessingFlag | kMatchingFlag);
        EXPECT_EQ(recognizer_test::methodName(*r), m.method_name);
        std::uint64_t fits = fdaRefitCount();
        const Bytes from_mesh = templateBytes(*r, mesh);
        EXPECT_EQ(fdaRefitCount(), fits + 1);
        fits = fdaRefitCount();
        const Bytes from_fda = templateBytes(*r, fda);
        EXPECT_EQ(fdaRefitCount(), fits);
        EXPECT_EQ(from_mesh.size(), member.saved_bytes);
        EXPECT_EQ(from_fda.size(), member.saved_bytes);
        EXPECT_EQ(templateBytes(*r, mesh), from_mesh);
    }
}

TEST(LandmarkExtraction, CropProbesOnMadeFdaSets) {
    fdaKey();
    PartSet set;
    const cnnrimpl::crop_by_fda::CnnT face = probePart(set, "method12v100m"), mask = probePart(set, "method9v1000mask");

    // A turned, scaled and moved copy of the template: its dots land on the template points.
    const float angle = 0.4f, scale = 2.7f;
    const cv::Point2f centre(260, 230);
    std::vector<std::pair<int, cv::Point2f>> placed;
    cv::Mat image(480, 520, CV_8UC3, cv::Scalar::all(0));
    for (int i = 0; i < 5; ++i) {
        const cv::Point2f t = kTemplate[i] - cv::Point2f(56, 56);
        const cv::Point2f p = centre + scale * cv::Point2f(std::cos(angle) * t.x - std::sin(angle) * t.y,
                                                           std::sin(angle) * t.x + std::cos(angle) * t.y);
        placed.push_back({kTemplatePoints[i], p});
        dot(image, p, 4.0, cv::Scalar::all(255));
    }
    const cv::Mat crop = cropOf(face, image, fdaSet(placed), 112);
    for (int i = 0; i < 5; ++i) {
        const cv::Point2f found = dotCentre(crop, kTemplate[i]);
        EXPECT_LT(cv::norm(found - kTemplate[i]), 1.0) << "point " << kTemplatePoints[i] << " at " << found;
    }

    // A left-right symmetric set: the mask crop puts the eyes' midpoint at (56, 51.5).
    const float axis = 250;
    cv::Mat symmetric(400, 500, CV_8UC3, cv::Scalar::all(0));
    std::vector<std::pair<int, cv::Point2f>> mirrored{{14, {axis, 205}}, {18, {axis, 268}}};
    for (const auto& [left, right, p] : {std::tuple<int, int, cv::Point2f>{7, 10, {axis - 45, 150}},
                                         std::tuple<int, int, cv::Point2f>{17, 19, {axis - 38, 262}}}) {
        mirrored.push_back({left, p});
        mirrored.push_back({right, {2 * axis - p.x, p.y}});
    }
    const cv::Point2f eyes_midpoint(axis, 150);
    dot(symmetric, eyes_midpoint, 4.0, cv::Scalar::all(255));
    const cv::Mat mask_crop = cropOf(mask, symmetric, fdaSet(mirrored), 65);
    const cv::Point2f found = dotCentre(mask_crop, {56, 51.5f});
    EXPECT_LT(cv::norm(found - cv::Point2f(56, 51.5f)), 1.0) << found;

    // A red dot arrives in the first channel with its value.
    cv::Mat red(480, 520, CV_8UC3, cv::Scalar::all(0));
    dot(red, placed[2].second, 12.0, cv::Scalar(0, 0, 200));
    const cv::Vec3b nose = cropOf(face, red, fdaSet(placed), 112).at<cv::Vec3b>(72, 56);
    EXPECT_EQ(nose, cv::Vec3b(200, 0, 0));
}
