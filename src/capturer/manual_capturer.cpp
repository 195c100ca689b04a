/*
 * Turns a face location supplied by the caller into a RawSample without running a detector.
 * Construction settles which fitters exist and which points source their landmarks carry, and the
 * captures only read that state. The two-eye capture fits landmarks from the eyes or, with no
 * fitters, stores just the eyes; the point-list capture leaves the fitters alone and picks a
 * landmark layout by the number of points. Both build a keypoint set and an unrotated rectangle,
 * pass them to createRawSample and turn its low-size flag into an error.
 */
#include "capturer/manual_capturer.h"

#include <algorithm>
#include <cmath>

#include "capturer/fit_by_eyes.h"
#include "capturer/sample_degrees.h"
#include "config/config_with_overrides.h"
#include "config/factory_config.h"
#include "fitter/cnn_fitter.h"
#include "fitter/lbf/lbf_fitter.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using qel::fitter::QelKeyPoints;

namespace points_set_sizes {
// The count alone tells the point-list capture which layout it was given, so these values must
// stay distinct.
constexpr std::size_t only_eyes_points_count = 2;
constexpr std::size_t fda_points_count = 21;
constexpr std::size_t lbf_29_points_count = 31;
constexpr std::size_t esr_points_count = 47;
constexpr std::size_t lbf_68_points_count = 70;
constexpr std::size_t lbf_68_29_points_count = 101;
constexpr std::size_t mesh_points_count = 470;
}  // namespace points_set_sizes

// Centred between the eyes, three eye distances wide and high.
cv::RotatedRect rectOfEyes(const cv::Point2f& left, const cv::Point2f& right) {
    // For eyes at (100, 100) and (140, 100) the distance is 40, so the side is 120 and the centre
    // (120, 100): the square spans x 60 to 180 and y 40 to 160. Swapping the eyes gives the same
    // square.
    const float side = static_cast<float>(3 * cv::norm(cv::Point2d(left) - cv::Point2d(right)));
    return cv::RotatedRect((left + right) * 0.5f, cv::Size2f(side, side), 0);
}

// The axis-aligned box of the points.
cv::RotatedRect boundingRect(const std::vector<cv::Point2f>& points) {
    // The search starts from the first point, so the list must not be empty. A single point gives
    // a box of zero width and height.
    float min_x = points[0].x, max_x = min_x, min_y = points[0].y, max_y = min_y;
    for (const cv::Point2f& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    return cv::RotatedRect(cv::Point2f((min_x + max_x) / 2, (min_y + max_y) / 2),
                           cv::Size2f(max_x - min_x, max_y - min_y), 0);
}

bool isFinitePoint(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

}  // namespace

ManualCapturer::ManualCapturer(const ConfigWithOverrides& config, const std::string& root) {
    // Read before the early return, because a capturer with DONOTHING set can still capture and
    // passes this flag on.
    _downscale = config.getInt("downscale_rawsamples_to_preferred_size") != 0;
    // Leaves the fitter list empty and the points source at -1, which sends eye captures down the
    // eyes-only branch; fitter_type is then not required.
    if (config.getInt("DONOTHING") == 1) return;
    const std::string fitter_type = config.getString("fitter_type");
    QEL_ASSERT_EXPLAINED(!fitter_type.empty(), 0x4569c640, "error creating ManualCapturer: fitter_type not specified",
                         "");
    if (fitter_type == "fda") {
        const std::string fda_file = config.getString("fda_file");
        // The bare name is tested, since with `root` in front an empty name could pass for a path.
        QEL_ASSERT_EXPLAINED(!fda_file.empty(), 0x16b54ef2, "error creating ManualCapturer: fda_file not specified", "");
        _fitters.push_back(cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_FDA, root + fda_file, false, false));
        _points_source = QelKeyPoints::PS_FDA;
    } else if (fitter_type == "mesh") {
        const std::string mesh_file = config.getString("mesh_file");
        QEL_ASSERT_EXPLAINED(!mesh_file.empty(), 0xad8fb712, "error creating Capturer: mesh_file not specified", "");
        const bool use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
        _fitters.push_back(
            cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_MESH, root + mesh_file, use_mobile_gpu, false));
        _points_source = QelKeyPoints::PS_MESH;
    } else if (fitter_type == "doublelbf") {
        const std::string lbf_fitter1 = config.getString("lbf_fitter1_file");
        const std::string lbf_fitter2 = config.getString("lbf_fitter2_file");
        QEL_ASSERT_EXPLAINED(!lbf_fitter1.empty(), 0xbca75ab0, "error creating Capturer: lbf_fitter1_file not specified",
                             "");
        QEL_ASSERT_EXPLAINED(!lbf_fitter2.empty(), 0x950d460c, "error creating Capturer: lbf_fitter2_file not specified",
                             "");
        // The list keeps this order, file 1 and then file 2, when it is handed to fitByEyes, and
        // one points source stands for the pair.
        _fitters.push_back(cv::makePtr<qel::fitter::LbfFitter>(root + lbf_fitter1));
        _fitters.push_back(cv::makePtr<qel::fitter::LbfFitter>(root + lbf_fitter2));
        _points_source = QelKeyPoints::PS_LBF68_29;
    } else {
        failWrongValue(0xa2743080, "Capturer", "fitter_type", fitter_type);
    }
}

ManualCapturer::ManualCapturer(bool downscale, std::int32_t points_source,
                               std::vector<cv::Ptr<qel::fitter::IFitter>> fitters)
    : _downscale(downscale), _points_source(points_source), _fitters(std::move(fitters)) {}

QelKeyPoints ManualCapturer::keypointsFromEyes(const cv::Point2f& left_eye, const cv::Point2f& right_eye) {
    QelKeyPoints set;
    set.points_source = QelKeyPoints::PS_UNDEFINED;
    set.setPoints({{QelKeyPoints::FF_LEFT_EYE, left_eye.x, left_eye.y, 0, -1},
                   {QelKeyPoints::FF_RIGHT_EYE, right_eye.x, right_eye.y, 0, -1}});
    set.check();
    return set;
}

std::vector<RawSample> ManualCapturer::captureImpl(const ImagePtr&) {
    QEL_ERROR(0x7578920a, "Capturer::capture not implemented in manual_capturer");
}

void ManualCapturer::setParameterImpl(const std::string&, double) {
    QEL_ERROR(0xbc76fb8f, "manual capturer has no parameters to set in runtime");
}

RawSample ManualCapturer::manualCaptureImpl(const ImagePtr& image, const cv::Point2f& left_eye,
                                            const cv::Point2f& right_eye) {
    // Checked ahead of both branches, because a NaN or an infinity would otherwise spread into the
    // rectangle and the keypoints.
    QEL_ASSERT_EXPLAINED(isFinitePoint(left_eye.x, left_eye.y) && isFinitePoint(right_eye.x, right_eye.y), 0xeb86d476,
                         "Capturer::manualCapture error: eye points must be finite", "");
    bool fail_low_size = false;
    // Without a fit there is no measured pose, so the three angles are passed as zeros and the
    // rectangle is derived from the eyes.
    if (_fitters.empty()) {
        RawSample sample = createRawSample(_downscale, image, keypointsFromEyes(left_eye, right_eye),
                                           rectOfEyes(left_eye, right_eye), -1, 0, fail_low_size, {}, 0, 0, 0, 1.f, 0.f);
        QEL_ASSERT_EXPLAINED(!fail_low_size, 0x09cbab10, "Capturer::manualCapture error: too low size", "");
        return sample;
    }
    const qel::fitter::FitByEyesResult fitted = qel::fitter::fitByEyes(
        _points_source, _fitters, image, static_cast<float>(std::max(image->cols, image->rows)), left_eye, right_eye);
    // The rectangle comes from the fitted landmarks, not from the eyes given. The fit must return
    // at least one point, since boundingRect reads the first without a test.
    std::vector<cv::Point2f> points;
    for (const auto& p : fitted.keypoints.points) points.push_back(p.toPoint2f());
    RawSample sample = createRawSample(_downscale, image, fitted.keypoints, boundingRect(points), -1, 0, fail_low_size,
                                       {}, sampleDegrees(fitted.yaw), sampleDegrees(fitted.pitch), sampleDegrees(fitted.roll),
                                       fitted.keypoints.face_visibility_score, 0.f);
    QEL_ASSERT_EXPLAINED(!fail_low_size, 0xaa171378, "Capturer::manualCapture error: too low size", "");
    return sample;
}

RawSample ManualCapturer::manualCaptureImpl(const ImagePtr& image, const std::vector<cv::Point3f>& points) {
    using namespace points_set_sizes;
    // Runs before any indexing: an empty list is refused here, so flat[0] and, for two points,
    // flat[1] exist below.
    QEL_ASSERT_EXPLAINED(points.size() == points_set_sizes::mesh_points_count ||
                             points.size() == points_set_sizes::fda_points_count ||
                             points.size() == points_set_sizes::only_eyes_points_count ||
                             points.size() == points_set_sizes::esr_points_count ||
                             points.size() == points_set_sizes::lbf_29_points_count ||
                             points.size() == points_set_sizes::lbf_68_points_count ||
                             points.size() == points_set_sizes::lbf_68_29_points_count,
                         0x87eb4646, "Capturer::manualCapture error: wrong points count", "");
    // Depth is tested for every layout, although only the mesh set receives it.
    for (const cv::Point3f& p : points)
        QEL_ASSERT_EXPLAINED(isFinitePoint(p.x, p.y) && std::isfinite(p.z), 0xda9cf8c6,
                             "Capturer::manualCapture error: points must be finite", "");
    // Two copies without depth, because the conversions below differ in taking float or double
    // coordinates; the mesh conversion reads the original 3D points.
    std::vector<cv::Point2f> flat;
    std::vector<cv::Point2d> wide;
    for (const cv::Point3f& p : points) {
        flat.emplace_back(p.x, p.y);
        wide.emplace_back(p.x, p.y);
    }
    QelKeyPoints set;
    cv::RotatedRect rect;
    switch (points.size()) {
        case only_eyes_points_count: set = keypointsFromEyes(flat[0], flat[1]); break;
        case fda_points_count: set = QelKeyPoints::fromFdaPoints(flat, {}); break;
        case lbf_29_points_count: set = QelKeyPoints::fromLbf29Points(wide); break;
        case esr_points_count: set = QelKeyPoints::fromEsrPoints(wide); break;
        case mesh_points_count: set = QelKeyPoints::fromMeshPoints(points, {}); break;
        // Reached with 70 or 101 points, the accepted counts that have no case of their own.
        default: set = QelKeyPoints::fromLbf68Points(wide); break;
    }
    // For two eyes the one-pixel limit applies to the square, three times their distance: eyes 0.3
    // apart give 0.9 and are refused, 0.5 apart give 1.5 and pass. Longer lists use their plain
    // box, so points on one vertical line have width 0 and are refused.
    rect = points.size() == only_eyes_points_count ? rectOfEyes(flat[0], flat[1]) : boundingRect(flat);
    // A face less than a pixel across could be neither saved nor cut.
    QEL_ASSERT_EXPLAINED(rect.size.width >= 1, 0x6b90c300,
                         "Capturer::manualCapture error: the points span less than one pixel in width", "");
    QEL_ASSERT_EXPLAINED(rect.size.height >= 1, 0x137918e7,
                         "Capturer::manualCapture error: the points span less than one pixel in height", "");
    bool fail_low_size = false;
    RawSample sample = createRawSample(_downscale, image, set, rect, -1, 0, fail_low_size, {}, 0, 0, 0, 1.f, 0.f);
    QEL_ASSERT_EXPLAINED(!fail_low_size, 0x9c198240, "Capturer::manualCapture error: too low size", "");
    return sample;
}

}  // namespace murn::vultex
