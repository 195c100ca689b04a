/*
 * Fits face landmarks by cascaded regression. fit maps the face region onto an upright gray
 * square, starts from the mean shape and lets each stage's fern groups add increments to it, the
 * fern bins being chosen by comparing gray values at positions that move with the shape. The
 * finished landmarks go back through the inverse map to image pixels and, given a focal length, on
 * to the pose estimator. fitByEyes only builds a region from two eyes and calls fit. The database
 * is filled in the constructor and only read afterwards, and a fit's working state lives in local
 * variables.
 */
#include "fitter/esr/esr_fitter.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "fitter/esr/kiss_random.h"
#include "image/image_geometry.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"

namespace qel::fitter {
namespace {

// The height is not checked because fit takes its scale from the width alone. A NaN width fails as
// well as a zero one.
bool isUsableRect(const cv::RotatedRect& r) {
    return std::isfinite(r.center.x) && std::isfinite(r.center.y) && std::isfinite(r.size.width) && std::isfinite(r.angle) &&
           r.size.width > 0;
}

// The canvas value at a sample position: bilinear inside, a random byte outside.
float sample(const cv::Mat& canvas, float px, float py, KissRandom& random) {
    // Written as a negation so that NaN coordinates also take the random branch. Between -1 and 0
    // the cast gives index 0 and the weights extrapolate: px = -0.25 yields 1.25 and -0.25. On a
    // canvas 160 wide, px stays below 159, so the right neighbour is column 159 at most.
    if (!(px > -1 && py > -1 && px < static_cast<float>(canvas.cols - 1) && py < static_cast<float>(canvas.rows - 1))) {
        return static_cast<float>(random.next() & 0xff);
    }
    const int ix = static_cast<int>(px);
    const int iy = static_cast<int>(py);
    const std::uint8_t* top = canvas.ptr<std::uint8_t>(iy) + ix;
    const std::uint8_t* bottom = canvas.ptr<std::uint8_t>(iy + 1) + ix;
    const float left_weight = static_cast<float>(ix + 1) - px;
    const float right_weight = px - static_cast<float>(ix);
    const float upper = top[0] * left_weight + top[1] * right_weight;
    const float lower = bottom[0] * left_weight + bottom[1] * right_weight;
    return upper * (static_cast<float>(iy + 1) - py) + lower * (py - static_cast<float>(iy));
}

}  // namespace

EsrFitter::Shape::Shape(std::vector<cv::Point2f> points, const ShapePose& pose, const cv::RotatedRect& rect)
    : _points(std::move(points)), _pose(pose), _rect(rect) {}

QelKeyPoints EsrFitter::Shape::getKeyPoints() const {
    return QelKeyPoints::fromEsrPoints(std::vector<cv::Point2d>(_points.begin(), _points.end()));
}

std::vector<cv::Point3f> EsrFitter::Shape::getPoints3d() const { return toPoints3d(_points); }

std::vector<cv::Point2f> EsrFitter::Shape::getPoints() const { return _points; }

void EsrFitter::Shape::getEyes(cv::Point2f& left_eye, cv::Point2f& right_eye) const {
    const QelKeyPoints points = getKeyPoints();
    const cv::Point2d left = points.getPoint(QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2d right = points.getPoint(QelKeyPoints::FF_RIGHT_EYE);
    left_eye = cv::Point2f(static_cast<float>(left.x), static_cast<float>(left.y));
    right_eye = cv::Point2f(static_cast<float>(right.x), static_cast<float>(right.y));
}

ShapePose EsrFitter::Shape::getPose() const { return _pose; }

cv::RotatedRect EsrFitter::Shape::getRect() const { return _rect; }

// The initializer fills _esr_data through loadDatabase, which works because that member is
// declared before _pose_estimator and so is already constructed. Swapping the two declarations
// would break this.
EsrFitter::EsrFitter(const std::string& esr_database) : _pose_estimator(loadDatabase(esr_database)) {}

const cv::Mat& EsrFitter::loadDatabase(const std::string& esr_database) {
    QEL_ASSERT_FILE_OPEN(_esr_data.Load(esr_database) == 0, 0x727ff182, esr_database, "");
    return _esr_data.model_points;
}

cv::Ptr<IShape> EsrFitter::fit(const ImagePtr& image, const cv::RotatedRect& rrect, float focal_length) {
    QEL_ASSERT(image, 0xbbf34f1c);
    QEL_ASSERT_EXPLAINED(isUsableRect(rrect), 0x677758da, "the face region is empty or not finite", "");
    const EsrData& data = _esr_data;
    const float face_size = data.face_size;
    // The face square's side, checked against the warp's bound before it becomes an int.
    const double square_side = std::trunc(1.6 * face_size);
    QEL_ASSERT_EXPLAINED(square_side * square_side <= static_cast<double>(imaget::kMaxWarpPixels), 0x980493b2,
                         "the database's face square is too large", "");

    // Image pixels to the face square, the region's centre at (0.8 S, 0.8 S).
    cv::Matx23f to_face(cv::getRotationMatrix2D(rrect.center, rrect.angle, face_size / rrect.size.width));
    // The rotation keeps the region's centre in place, so adding the difference moves it to the
    // square's centre. With S = 100 and a region 200 wide the scale is 0.5, the centre lands at
    // (80, 80) and the region spans 30 to 130 of 160 pixels.
    to_face(0, 2) = static_cast<float>(to_face(0, 2) + (0.8 * face_size - rrect.center.x));
    to_face(1, 2) = static_cast<float>(to_face(1, 2) + (0.8 * face_size - rrect.center.y));
    cv::Matx23f to_image;
    cv::invertAffineTransform(to_face, to_image);
    const int side = static_cast<int>(square_side);
    cv::Mat canvas;
    imaget::warpAffinePlane(image->getGray(), canvas, to_image, cv::Size(side, side), false,
                            cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));

    // A deep copy, since the loop below writes into the shape and a plain cv::Mat copy would share
    // the database's values.
    cv::Mat shape = data.mean_shape.clone();
    QEL_ASSERT_EXPANDED(shape.type() == CV_32FC1, 0x00000000);
    float* s = shape.ptr<float>();
    const std::size_t landmarks = static_cast<std::size_t>(data.landmarks_count);
    for (std::size_t l = 0; l < landmarks; ++l) {
        s[3 * l] = static_cast<float>(s[3 * l] + 0.8 * face_size);
        s[3 * l + 1] = static_cast<float>(s[3 * l + 1] + 0.8 * face_size);
    }

    KissRandom random;
    const std::size_t values = 3 * landmarks;
    const std::size_t ferns_per_group = static_cast<std::size_t>(data.ferns_per_group);
    std::vector<float> visibility(static_cast<std::size_t>(data.regions_count));
    std::vector<std::size_t> bins(ferns_per_group);
    for (const EsrStage& stage : data.stages) {
        // Visibility is taken once per stage from the occlusions at its start, although the groups
        // go on changing them. A region of four landmarks weighted 0.25, one with occlusion 1 and
        // the rest 0, gets 0.75.
        std::fill(visibility.begin(), visibility.end(), 0.0f);
        for (std::size_t l = 0; l < landmarks; ++l) {
            const std::size_t r = static_cast<std::size_t>(data.landmark_regions[l]);
            visibility[r] = static_cast<float>(visibility[r] + (1.0 - s[3 * l + 2]) * data.region_weights[r]);
        }
        for (float& v : visibility) v = std::clamp(v, 0.0f, 1.0f);

        for (std::size_t g = 0; g < static_cast<std::size_t>(data.groups_count); ++g) {
            // Every fern of the group sees the same shape.
            for (std::size_t k = 0; k < ferns_per_group; ++k) {
                std::size_t bin = 0;
                const EsrFern& fern = stage.ferns[g * ferns_per_group + k];
                for (std::size_t i = 0; i < fern.tests.size(); ++i) {
                    const EsrFernTest& test = fern.tests[i];
                    float intensity[2];
                    for (int side_of_test = 0; side_of_test < 2; ++side_of_test) {
                        const EsrSamplePosition& p = stage.positions[static_cast<std::size_t>(side_of_test == 0 ? test.pixel_a : test.pixel_b)];
                        const float xa = s[3 * static_cast<std::size_t>(p.landmark_a)];
                        const float ya = s[3 * static_cast<std::size_t>(p.landmark_a) + 1];
                        const float dx = s[3 * static_cast<std::size_t>(p.landmark_b)] - xa;
                        const float dy = s[3 * static_cast<std::size_t>(p.landmark_b) + 1] - ya;
                        // The offset is along times the segment plus across times its
                        // perpendicular, so it turns and scales with the face. For a = (50, 60), b
                        // = (70, 60), along 0.5 and across 0.1 the position is (60, 58).
                        intensity[side_of_test] = sample(canvas, xa + p.along * dx + p.across * dy, ya + p.along * dy - p.across * dx, random);
                    }
                    // A difference equal to the threshold leaves the bit clear; tests 0 and 2
                    // passing alone give bin 1 + 4 = 5.
                    if (intensity[0] - intensity[1] - static_cast<float>(test.threshold) > 0) bin |= std::size_t{1} << i;
                }
                bins[k] = bin;
            }
            // A separate loop, because adding an increment while bins are still being picked would
            // change what the group's later ferns see.
            for (std::size_t k = 0; k < ferns_per_group; ++k) {
                const std::size_t fern = g * ferns_per_group + k;
                const float v = visibility[static_cast<std::size_t>(stage.fern_regions[fern])];
                const float* increment = stage.ferns[fern].bins.data() + bins[k] * values;
                for (std::size_t n = 0; n < values; ++n) s[n] += v * increment[n];
            }
        }
    }

    std::vector<cv::Point2f> points;
    points.reserve(landmarks);
    for (std::size_t l = 0; l < landmarks; ++l) {
        const float x = s[3 * l];
        const float y = s[3 * l + 1];
        points.emplace_back(to_image(0, 0) * x + to_image(0, 1) * y + to_image(0, 2),
                            to_image(1, 0) * x + to_image(1, 1) * y + to_image(1, 2));
    }

    ShapePose pose;
    // Without a positive focal length, or when the estimator finds nothing, the pose keeps its
    // default values.
    if (focal_length > 0) {
        std::vector<cv::Point2f> model_points;
        for (std::int32_t l : data.model_landmarks) model_points.push_back(points[static_cast<std::size_t>(l)]);
        if (const auto p = _pose_estimator.estimate(model_points, focal_length, {image->cols * 0.5, image->rows * 0.5})) {
            pose = ShapePose{static_cast<float>(p->x),       static_cast<float>(p->y),       static_cast<float>(p->z),
                             static_cast<float>(p->about_z), static_cast<float>(p->about_y), static_cast<float>(p->about_x - 0.15)};
        }
    }
    return cv::makePtr<Shape>(std::move(points), pose, rrect);
}

// The centre lies half an eye distance from the eyes' midpoint, at right angles to the eye line,
// and the side is 2.5 eye distances. Eyes at (100, 100) and (140, 100) give centre (120, 120),
// side 100 and angle 0. Coinciding eyes give side 0, which fit refuses.
cv::Ptr<IShape> EsrFitter::fitByEyes(const ImagePtr& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
                                     float focal_length) {
    const float dx = right_eye.x - left_eye.x;
    const float dy = right_eye.y - left_eye.y;
    const cv::Point2f centre((left_eye.x + right_eye.x) / 2 - dy / 2, (left_eye.y + right_eye.y) / 2 + dx / 2);
    const float side = 2.5f * std::sqrt(dx * dx + dy * dy);
    return fit(image, cv::RotatedRect(centre, cv::Size2f(side, side), static_cast<float>(std::atan2(dy, dx) * 57.29577951308232)),
               focal_length);
}

// The points stay relative to the face centre in database units, so the rectangle is centred at
// the origin.
cv::Ptr<IShape> EsrFitter::getMeanShape() const {
    std::vector<cv::Point2f> points;
    const float* s = _esr_data.mean_shape.ptr<float>();
    for (std::size_t l = 0; l < static_cast<std::size_t>(_esr_data.landmarks_count); ++l) points.emplace_back(s[3 * l], s[3 * l + 1]);
    const float size = _esr_data.face_size;
    return cv::makePtr<Shape>(std::move(points), ShapePose{}, cv::RotatedRect(cv::Point2f(0, 0), cv::Size2f(size, size), 0));
}

}  // namespace qel::fitter
