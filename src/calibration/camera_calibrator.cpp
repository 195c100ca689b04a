/*
 * Gathers views of a flat pattern and turns them into camera parameters, which then drive the
 * undistortion of images. initCalibration must come first: it fixes the image size and the pattern
 * against which addImage measures each view. Accepted views feed one cached assessment, which
 * getTip reads to suggest the next view and calibrate reads to refuse or to store parameters.
 * Parameters may also come from a saved stream, so undistort and saveCameraParameters need no
 * views at all. The public operations run inside an error frame and hold the object's busy mark
 * while they touch the shared state.
 */
#include "calibration/camera_calibrator.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "api_base/frame.h"
#include "calibration/camera_parameters.h"
#include "calibration/pattern_finder.h"
#include "calibration/view_assessment.h"
#include "image/image_builders.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using qel::utils::rassert::failExplained;

constexpr int kGridSide = 8;
constexpr int kCells = kGridSide * kGridSide;
using Cells = std::bitset<kCells>;

// At most one pattern point per pixel, and never more than an int32 count of float pairs.
constexpr std::int64_t kMaxPatternPoints = std::int64_t{1} << 24;

// The cells of the image's 8 x 8 grid that hold at least one point.
Cells cellsOf(const std::vector<cv::Point2f>& points, cv::Size size) {
    Cells cells;
    for (const cv::Point2f& p : points) {
        // A point at x = 200 in a 640 wide image gives 200 * 8 / 640 = 2.5, so column 2. The clamp
        // keeps a point on or beyond the border in the outer cells: x = 640 would give 8, which is
        // no column.
        const int cx = std::clamp(static_cast<int>(p.x * kGridSide / size.width), 0, kGridSide - 1);
        const int cy = std::clamp(static_cast<int>(p.y * kGridSide / size.height), 0, kGridSide - 1);
        // Cells are numbered row by row: column 2 of row 3 is cell 3 * 8 + 2 = 26. cellCentre
        // undoes this numbering, so the two must change together.
        cells.set(static_cast<std::size_t>(cy * kGridSide + cx));
    }
    return cells;
}

// The mean of a pattern's points.
template <typename Point>
Point centreOf(const std::vector<Point>& points) {
    // OpenCV's points start at zero, so the sum needs no initial value. The list must not be
    // empty, as the mean divides by its size.
    Point sum;
    for (const Point& p : points) sum += p;
    return sum * (1.0f / static_cast<float>(points.size()));
}

cv::Point2f cellCentre(int cell, cv::Size size) {
    return {(static_cast<float>(cell % kGridSide) + 0.5f) * static_cast<float>(size.width) / kGridSide,
            (static_cast<float>(cell / kGridSide) + 0.5f) * static_cast<float>(size.height) / kGridSide};
}

// The pattern's points in its own plane, one unit apart, in the order the finders report them.
std::vector<cv::Point3f> patternPlane(std::int32_t type, cv::Size pattern) {
    std::vector<cv::Point3f> plane;
    plane.reserve(static_cast<std::size_t>(pattern.area()));
    // Plane points and found points are paired by index, so the loop order matters. In an
    // asymmetric grid odd rows are shifted by one unit: row 0 has x = 0, 2, 4 and row 1 has x = 1,
    // 3, 5.
    for (int i = 0; i < pattern.height; ++i)
        for (int j = 0; j < pattern.width; ++j)
            plane.emplace_back(static_cast<float>(type == CameraCalibrator::ASYMMETRIC_CIRCLES ? 2 * j + i % 2 : j),
                               static_cast<float>(i), 0.0f);
    return plane;
}

// Two views whose pattern planes turn less than this apart show the camera nothing new.
constexpr double kNewPoseDegrees = 10;

// Whether `normal` turns at least kNewPoseDegrees from every one of `seen` (a plane's normal
// has no sign).
bool isNewPose(const cv::Vec3d& normal, const std::vector<cv::Vec3d>& seen) {
    // A zero normal gives a dot product of 0 with any other, which would pass below as a right
    // angle. Such a view can be accepted only for the new cells it covers.
    if (normal == cv::Vec3d()) return false;
    // The cosine grows as the angle shrinks, so "nearer than 10 degrees" reads as "above 0.985".
    // Planes 6 degrees apart give about 0.995 and are too alike. This holds for normals of unit
    // length. With no normals seen yet, a non-zero normal counts as new.
    const double nearest = std::cos(kNewPoseDegrees * CV_PI / 180);
    return std::none_of(seen.begin(), seen.end(),
                        [&](const cv::Vec3d& other) { return std::abs(normal.dot(other)) > nearest; });
}

// The largest side OpenCV's remapping writes (less than its 16-bit coordinates' largest value).
constexpr int kMaxUndistortedSide = 32766;

// Writes two floats for each point, x then y, without a bound: a 9 x 6 pattern needs room for 108
// floats in the caller's buffer.
void writePoints(const std::vector<cv::Point2f>& points, float* out) {
    for (const cv::Point2f& p : points) *out++ = p.x, *out++ = p.y;
}

}  // namespace

// `views` and `normals` run in parallel, one entry each for an accepted view, and `covered` is the
// union of those views' cells. A change to the views must also reset `assessment`, or getTip and
// calibrate would judge the old set.
struct CameraCalibrator::State {
    bool initialized = false;
    cv::Size image_size;
    std::int32_t pattern_type = CHESSBOARD;
    cv::Size pattern;
    int flags = 0;
    std::vector<std::vector<cv::Point2f>> views;
    std::vector<cv::Vec3d> normals;  // of the accepted views' pattern planes, by the nominal camera
    Cells covered;
    // What the accepted views determine, assessed once for each set of views, and whether the
    // tips found them determining the calibration once.
    std::optional<ViewAssessment> assessment;
    // Stays set when later views reset the assessment, so the tips move on to the cells and do not
    // return to tilts until the cells are all covered. Only initCalibration clears it.
    bool determined = false;
    std::optional<CameraParameters> parameters;
    // Remapping tables of the current parameters for map_alpha (none while map1 is empty).
    cv::Mat map1, map2;
    float map_alpha = 0;

    // Runs the assessment on first use and keeps it until the views change, so a calibrate after
    // getTip does not repeat the work. The reference is valid only until `assessment` is reset.
    const ViewAssessment& assessed() {
        if (!assessment)
            assessment = assessViews(views, normals, patternPlane(pattern_type, pattern), image_size, flags);
        return *assessment;
    }

    void setParameters(CameraParameters p) {
        parameters = std::move(p);
        // An empty map1 is the sign that prepareMaps must rebuild. Without the release, a call
        // with the same alpha would remap with the previous camera's tables.
        map1.release();
        map2.release();
    }

    void prepareMaps(float alpha) {
        // The exact comparison is enough: a slightly different alpha merely costs a rebuild.
        if (!map1.empty() && map_alpha == alpha) return;
        const CameraParameters& p = *parameters;
        const cv::Size size(p.width, p.height);
        cv::Mat k;
        // The inner Mat is only a header over the parameters' own floats, hence the const_cast.
        // convertTo writes the doubles into separate memory, so the parameters stay unchanged.
        cv::Mat(3, 3, CV_32F, const_cast<float*>(p.camera_matrix.data())).convertTo(k, CV_64F);
        cv::Mat d;
        cv::Mat(1, static_cast<int>(p.distortion.size()), CV_32F, const_cast<float*>(p.distortion.data()))
            .convertTo(d, CV_64F);
        const cv::Mat new_k = cv::getOptimalNewCameraMatrix(k, d, size, alpha, size);
        // CV_16SC2 stores whole pixel coordinates as 16-bit integers in map1 and the interpolation
        // fractions in map2, which makes remapping fast but limits the image sides.
        cv::initUndistortRectifyMap(k, d, cv::Mat(), new_k, size, CV_16SC2, map1, map2);
        map_alpha = alpha;
    }
};

CameraCalibrator::CameraCalibrator() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr can delete State only where its full type is known, and the
// header merely declares it.
CameraCalibrator::~CameraCalibrator() = default;

CameraCalibrator& CameraCalibrator::fromImpl(apiObject& object) {
    // The cast yields null for an object of another type, which the check below turns into an
    // error before the pointer is used.
    auto* calibrator = dynamic_cast<CameraCalibrator*>(&object);
    QEL_ASSERT_EXPLAINED(calibrator, 0xa7f5e603, "not a CameraCalibrator object", "");
    return *calibrator;
}

namespace {
constexpr std::uint32_t kBusyCode = 0xdf47e925;
// Accepted views from which the tips ask for the tilts the views lack before the cells.
constexpr std::size_t kViewsBeforeTilts = 3;
constexpr const char* kBusyText = "CameraCalibrator can't be used by two calls at the same time.";
}  // namespace

void CameraCalibrator::initCalibration(std::int32_t image_width, std::int32_t image_height,
                                       std::int32_t pattern_type, std::int32_t pattern_width,
                                       std::int32_t pattern_height, std::int32_t fix_aspect_ratio,
                                       std::int32_t zero_tangent_dist, std::int32_t fix_principal_point,
                                       std::int32_t fix_k3, void** out_exception) {
    runFrame(0xa2354287, out_exception, [&] {
        // The mark is held as long as `hold` lives, that is until the lambda returns or throws.
        // The checks that follow precede the first assignment, so a refused call leaves the former
        // setup and views in place.
        const auto hold = busy_.take(kBusyCode, kBusyText);
        QEL_ASSERT_EXPLAINED(image_width > 0 && image_height > 0 && image_width <= kMaxCameraImageSide &&
                                 image_height <= kMaxCameraImageSide,
                             0x8e0a9763,
                             "CameraCalibrator::initCalibration: wrong image size", "");
        QEL_ASSERT_EXPLAINED(pattern_type >= CHESSBOARD && pattern_type <= ASYMMETRIC_CIRCLES, 0x53b242a0,
                             "CameraCalibrator::initCalibration: wrong pattern type", "");
        QEL_ASSERT_EXPLAINED(pattern_width >= 3 && pattern_height >= 3, 0xb8928f0f,
                             "CameraCalibrator::initCalibration: pattern sides must be at least 3", "");
        // Widened to 64 bits before multiplying, since the sides have no upper bound yet: 70000 x
        // 70000 is 4.9 billion and would overflow an int32.
        const std::int64_t points = std::int64_t{pattern_width} * pattern_height;
        QEL_ASSERT_EXPLAINED(points <= std::int64_t{image_width} * image_height && points <= kMaxPatternPoints,
                             0x5f4469fb, "CameraCalibrator::initCalibration: pattern has more points than the image",
                             "");
        State& s = *state_;
        s.initialized = true;
        s.image_size = cv::Size(image_width, image_height);
        s.pattern_type = pattern_type;
        s.pattern = cv::Size(pattern_width, pattern_height);
        s.flags = (fix_aspect_ratio ? cv::CALIB_FIX_ASPECT_RATIO : 0) |
                  (zero_tangent_dist ? cv::CALIB_ZERO_TANGENT_DIST : 0) |
                  (fix_principal_point ? cv::CALIB_FIX_PRINCIPAL_POINT : 0) | (fix_k3 ? cv::CALIB_FIX_K3 : 0);
        // Earlier views belong to the old pattern and image size. Kept under a new setup, their
        // points would be paired with the wrong plane and their cells would count as covered.
        s.views.clear();
        s.normals.clear();
        s.covered.reset();
        s.assessment.reset();
        s.determined = false;
    });
}

void CameraCalibrator::addImage(const RawImageArgs& image, std::int32_t* found_points, std::int32_t* accepted,
                                float* pattern_out, void** out_exception) {
    runFrame(0xe7d37f78, out_exception, [&] {
        QEL_ASSERT_EXPLAINED(found_points && accepted, 0xd0a8186b,
                             "CameraCalibrator::addImage: got NULL output address", "");
        const auto hold = busy_.take(kBusyCode, kBusyText);
        State& s = *state_;
        if (!s.initialized) QEL_ERROR(0x96bdc14a, "CameraCalibrator::addImage called without initCalibration");
        if (image.width == 0 || image.height == 0)
            failExplained("!src.empty()", "CameraCalibrator::addImage error: image is empty", "", 0x8c7652f8);
        const auto frame = imaget::fromRawImage(image.data, image.width, image.height, image.format, image.with_crop,
                                                image.offset_x, image.offset_y, image.data_width,
                                                image.data_height, true, "CameraCalibrator::addImage");
        // The accepted views are calibrated together as pictures of one size, and the cells are
        // laid out by that size too.
        QEL_ASSERT_EXPLAINED(frame->cols == s.image_size.width && frame->rows == s.image_size.height, 0xa349b155,
                             "CameraCalibrator::addImage: image size differs from initCalibration's", "");
        std::vector<cv::Point2f> points;
        const bool found = findPattern(frame->getGray(), s.pattern_type, s.pattern, points);
        *found_points = found ? static_cast<std::int32_t>(points.size()) : 0;
        *accepted = 0;
        // A missing pattern is a normal outcome, not an error: both outputs are already 0 and the
        // state is untouched.
        if (!found) return;
        // Comes before the acceptance test, so a view that is found but brings nothing new still
        // hands back its points, with `accepted` at 0.
        if (pattern_out) writePoints(points, pattern_out);
        const Cells cells = cellsOf(points, s.image_size);
        const cv::Vec3d normal =
            nominalPlaneNormal(patternPlane(s.pattern_type, s.pattern), points, s.image_size);
        // The mask leaves only cells not covered before: a view on cells 9, 10 and 17 when 9 and
        // 10 are covered leaves 17 and is accepted. With nothing left, a new pose can still save
        // the view.
        if ((cells & ~s.covered).none() && !isNewPose(normal, s.normals)) return;
        s.covered |= cells;
        // A zero normal is stored as well, to keep the normals in step with the views. Its dot
        // products are 0, so it never makes a later pose look familiar.
        s.normals.push_back(normal);
        // The move empties `points`, so it has to follow the writing, the cells and the normal,
        // which all read them.
        s.views.push_back(std::move(points));
        s.assessment.reset();
        *accepted = 1;
    });
}

float CameraCalibrator::getPatternSpaceCoverProgress(void** out_exception) {
    return runFrame<float>(0xb085792e, out_exception, [&] {
        const auto hold = busy_.take(kBusyCode, kBusyText);
        return static_cast<float>(state_->covered.count()) / kCells;
    });
}

std::int32_t CameraCalibrator::getTip(float* pattern_out, void** out_exception) {
    return runFrame<std::int32_t>(0xf3be4705, out_exception, [&]() -> std::int32_t {
        QEL_ASSERT_EXPLAINED(pattern_out, 0x2908ea5b, "CameraCalibrator::getTip: got NULL pattern_out", "");
        const auto hold = busy_.take(kBusyCode, kBusyText);
        State& s = *state_;
        // Also answers a call made before initCalibration. The code below relies on at least one
        // view for `last`.
        if (s.views.empty()) return 0;
        const std::vector<cv::Point2f>& last = s.views.back();
        // The tilts first, once the views can be calibrated and until they first determine the
        // calibration: a lens whose image does not reach the picture's corners leaves cells no
        // view can cover. The cells after that; their last view judged again.
        if (s.covered.all() || (s.views.size() >= kViewsBeforeTilts && !s.determined)) {
            const ViewAssessment& assessment = s.assessed();
            if (assessment.refusal) {
                const std::vector<cv::Point2f> tip = tiltedTip(patternPlane(s.pattern_type, s.pattern), last,
                                                               assessment, assessment.refusal->tip_axis);
                writePoints(tip, pattern_out);
                return static_cast<std::int32_t>(tip.size());
            }
            s.determined = true;
            // The assessment has no refusal here, so full coverage means there is nothing left to
            // ask. Otherwise control goes on to the search for a cell.
            if (s.covered.all()) return 0;
        }
        const cv::Point2f centre(static_cast<float>(s.image_size.width) / 2,
                                 static_cast<float>(s.image_size.height) / 2);
        // Always replaced by the loop: this point is reached only while some cell is uncovered, so
        // cellCentre never gets -1.
        int target = -1;
        float best = std::numeric_limits<float>::max();
        for (int cell = 0; cell < kCells; ++cell) {
            if (s.covered.test(static_cast<std::size_t>(cell))) continue;
            const cv::Point2f d = cellCentre(cell, s.image_size) - centre;
            const float distance = d.dot(d);
            // The strict comparison keeps the lowest index among equals. Where cells 27, 28, 35
            // and 36 around the centre are all uncovered, 27 is chosen.
            if (distance < best) best = distance, target = cell;
        }
        // The pattern is moved without turning or scaling: from a centre at (320, 240) to cell 27
        // at (280, 210) the shift is (-40, -30). Points are not clipped, so a large pattern moved
        // towards a corner can reach outside the image.
        const cv::Point2f shift = cellCentre(target, s.image_size) - centreOf(last);
        std::vector<cv::Point2f> moved(last);
        for (cv::Point2f& p : moved) p += shift;
        writePoints(moved, pattern_out);
        return static_cast<std::int32_t>(moved.size());
    });
}

float CameraCalibrator::calibrate(std::int32_t min_views, void** out_exception) {
    return runFrame<float>(0x3781cfb6, out_exception, [&] {
        const auto hold = busy_.take(kBusyCode, kBusyText);
        State& s = *state_;
        const auto refuse = [](const ViewAssessment::Refusal& r) { failExplained(nullptr, r.explanation, "", r.code); };
        // A negative min_views is raised to 0 first, as the cast to an unsigned type would make it
        // a huge demand. The count is judged before the costlier assessment.
        if (const auto refusal = tooFewViews(s.views.size(), static_cast<std::size_t>(std::max(min_views, 0))))
            refuse(*refusal);
        const ViewAssessment& assessment = s.assessed();
        if (assessment.refusal) refuse(*assessment.refusal);
        QEL_ASSERT_EXPLAINED(std::isfinite(assessment.rms), 0x0ad574fb,
                             "CameraCalibrator::calibrate: calibration failed", "");
        // Reached only after the refusals and the check of the error, so a failed calibration
        // keeps the earlier parameters and their tables.
        s.setParameters(assessment.parameters);
        return static_cast<float>(assessment.rms);
    });
}

void CameraCalibrator::saveCameraParameters(stl_wraps::WrapOStream& stream, void** out_exception) {
    runFrame(0xc317683a, out_exception, [&] {
        const auto hold = busy_.take(kBusyCode, kBusyText);
        QEL_ASSERT_EXPLAINED(state_->parameters, 0x92f9fffd,
                             "CameraCalibrator::saveCameraParameters: no camera parameters (calibrate or load them)",
                             "");
        // The qualified name is needed: inside the class the member function of the same name
        // hides the free function.
        murn::vultex::saveCameraParameters(*state_->parameters, stream);
    });
}

void CameraCalibrator::loadCameraParameters(stl_wraps::WrapIStream& stream, void** out_exception) {
    runFrame(0x11f36e1b, out_exception, [&] {
        const auto hold = busy_.take(kBusyCode, kBusyText);
        // Loading finishes before setParameters starts, so a form that fails to load replaces
        // neither the parameters nor the remapping tables.
        state_->setParameters(murn::vultex::loadCameraParameters(stream));
    });
}

void CameraCalibrator::undistort(const RawImageArgs& image, float alpha, void* result_buffer, void** out_exception) {
    runFrame(0xc698cbb7, out_exception, [&] {
        QEL_ASSERT_EXPLAINED(result_buffer, 0x6f91a4bc, "CameraCalibrator::undistort got NULL result_buffer", "");
        const auto hold = busy_.take(kBusyCode, kBusyText);
        State& s = *state_;
        QEL_ASSERT_EXPLAINED(s.parameters, 0xeec4839e,
                             "CameraCalibrator::undistort: no camera parameters (calibrate or load them)", "");
        // Written as a range that must hold, so a NaN alpha is refused too, since both comparisons
        // are false for it.
        QEL_ASSERT_EXPLAINED(alpha >= 0 && alpha <= 1, 0xb73cb3c8, "CameraCalibrator::undistort: alpha not in [0, 1]",
                             "");
        const auto frame = imaget::fromRawImage(image.data, image.width, image.height, image.format, image.with_crop,
                                                image.offset_x, image.offset_y, image.data_width,
                                                image.data_height, true, "CameraCalibrator::undistort");
        QEL_ASSERT_EXPLAINED(!frame->is_original_yuv_nv(), 0x09b6bd0f,
                             "CameraCalibrator::undistort: image is not gray, BGR or RGB", "");
        // The remapping tables have the size of the parameters' image, and the output takes its
        // size from them.
        QEL_ASSERT_EXPLAINED(frame->cols == s.parameters->width && frame->rows == s.parameters->height, 0xd6a94f68,
                             "CameraCalibrator::undistort: image size differs from the camera parameters'", "");
        QEL_ASSERT_EXPLAINED(frame->cols <= kMaxUndistortedSide && frame->rows <= kMaxUndistortedSide, 0xf945e4b6,
                             "CameraCalibrator::undistort: image sides above 32766 cannot be undistorted (the "
                             "remapping takes at most 32766)",
                             "");
        s.prepareMaps(alpha);
        const cv::Mat source = frame->getOriginal();
        // Wraps the caller's buffer without copying, with no padding between rows: 640 x 480 BGR
        // fills 921600 bytes. Size and type already match what remap produces, so it writes
        // straight into this buffer instead of allocating its own.
        cv::Mat result(source.rows, source.cols, source.type(), result_buffer);
        // OpenCV's remap copies a source that is its destination first.
        cv::remap(source, result, s.map1, s.map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    });
}

}  // namespace murn::vultex
