/*
 * Finds iris and eye-contour points by running a network once per usable eye. The landmarks give
 * an aligned 300 x 300 face crop; each eye landmark is carried into it, a square around it is cut
 * and resized, and the network's points go back through the square's map and then the crop's map
 * into the image. An eye without a usable landmark keeps zero points, so positions in the result
 * stay fixed. The rectangle and focal length passed to the public fits have no influence on the
 * points.
 */
#include "fitter/iris_fitter.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "cnn/tensor.h"
#include "face_geometry/aligned_crop.h"
#include "fitter/cnn_fitter_base.h"
#include "fitter/warp_window.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"

namespace qel::fitter {
namespace {

constexpr int EYES_COUNT = 2;
// The literals 299 in cropEye and fitWithKeypoints are this crop's last pixel index and have to
// follow any change here.
constexpr int face_crop_size = 300;

// One eye's input square and its map to the face crop. A slot whose crop stays empty means the eye
// is skipped.
struct EyeCrop {
    int feature = -1;
    cv::Mat crop;
    cv::Mat transform;
    float depth = 0.f;
};

int paramOf(const FitterParams& params, const char* key) { return params.additional_params.at(key).get<int>(); }

}  // namespace

// The aligned face crop of the landmarks, in the image's BGR or gray form. Cut whole when it
// is smoothed (its downscale is not local to a pixel); otherwise only the windows asked for
// are warped, which gives the same bytes at a fraction of the cost.
class IrisFitter::FaceCrop {
public:
    // Both paths leave t_mat_ as the crop-to-image map; whole_ is filled on the smoothed path
    // alone, and region uses its emptiness to tell the paths apart. On the other path picture_
    // shares the caller's pixels instead of copying them, so they must stay unchanged while
    // regions are cut.
    FaceCrop(const cv::Mat& picture, const QelKeyPoints& keypoints, bool smooth_downscale) {
        if (smooth_downscale) {
            whole_ = crop_by_fda::alignedCrop(picture, keypoints, face_crop_size, crop_by_fda::FACE_CROP_INSIGHTFACE,
                                              t_mat_, true, true);
            return;
        }
        const cv::Mat map = crop_by_fda::alignedCropMap(keypoints, face_crop_size, crop_by_fda::FACE_CROP_INSIGHTFACE, true);
        map.convertTo(t_mat_, CV_64F);
        map_ = cv::Matx23f(map.ptr<float>());
        picture_ = picture;
    }

    // The 2 x 3 double map from crop pixels to image pixels.
    const cv::Mat& transform() const { return t_mat_; }
    cv::Size size() const { return {face_crop_size, face_crop_size}; }
    cv::Mat region(const cv::Rect& window) const {
        return whole_.empty() ? warpAffineWindow(picture_, map_, window) : whole_(window);
    }

private:
    cv::Mat t_mat_;
    cv::Mat whole_;
    cv::Mat picture_;
    cv::Matx23f map_;
};

namespace {

}  // namespace

FitterParams getIrisParams(std::int32_t fitter_id) {
    if (fitter_id != FITTER_ID_IRIS) QEL_ASSERT(false, 0x46389452);
    FitterParams p;
    p.points_count = 40;
    p.cnn_input_size = 64;
    p.cnn_input_channels = 3;
    p.cnn_output_channels = 228;
    // Per eye 5 + 15 = 20 points, and two eyes give the 40 above.
    p.additional_params["iris_points"] = 5;
    p.additional_params["eye_contour_points"] = 15;
    p.additional_params["eye_points_count"] = 20;
    return p;
}

cv::Point2f transformPoint(const cv::Point2f& point, const cv::Mat& matrix_transform, bool inverse) {
    QEL_ASSERT(matrix_transform.rows == 3, 0x6d9971c8);
    cv::Mat m;
    matrix_transform.convertTo(m, CV_32F);
    if (inverse) m = m.inv(cv::DECOMP_LU);
    return {m.at<float>(0, 0) * point.x + m.at<float>(0, 1) * point.y + m.at<float>(0, 2),
            m.at<float>(1, 0) * point.x + m.at<float>(1, 1) * point.y + m.at<float>(1, 2)};
}

IrisFitter::Shape::Shape(const std::vector<cv::Point3f>& points, std::int32_t fitter_id)
    : points3d_(points) {
    const FitterParams fitter_params = getIrisParams(fitter_id);
    if (points.size() != static_cast<std::size_t>(fitter_params.points_count))
        utils::rassert::failAssertion("points.size() == fitter_params.points_count", 0x2f0a9669);
    for (const cv::Point3f& p : points) points_.emplace_back(p.x, p.y);
}

QelKeyPoints IrisFitter::Shape::getKeyPoints() const { return QelKeyPoints::fromIrisPoints(points_, {}); }
std::vector<cv::Point3f> IrisFitter::Shape::getPoints3d() const { return points3d_; }
std::vector<cv::Point2f> IrisFitter::Shape::getPoints() const { return points_; }

void IrisFitter::Shape::getEyes(cv::Point2f& left_eye, cv::Point2f& right_eye) const {
    // Each eye fills 20 consecutive points with its iris first, so these are the first iris
    // points; the constructor's count check keeps index 20 in range.
    left_eye = points_[0];
    right_eye = points_[20];
}

ShapePose IrisFitter::Shape::getPose() const { return {}; }
cv::RotatedRect IrisFitter::Shape::getRect() const { return cv::RotatedRect({0, 0}, {0, 0}, 0); }

// Members are initialised in declaration order, so model_ exists before the_cnn is bound to the
// module taken from it; the two declarations must keep that order. The checks in the body refuse a
// network whose input or output shape would break the fixed indexing of fitWithKeypoints.
IrisFitter::IrisFitter(std::int32_t fitter_id, const std::string& model_path, const cnn::RuntimeSettings& settings,
                       bool smooth_downscale)
    : fitter_id(fitter_id),
      model_(IrisFitterModelKey{fitter_id, model_path, settings}),
      the_cnn(requireLoadedModule(model_.get())),
      fitter_params(getIrisParams(fitter_id)),
      smooth_downscale(smooth_downscale) {
    const cnn::Size in = the_cnn.input_size(), out = the_cnn.output_size();
    if (in.rows != static_cast<std::uint64_t>(fitter_params.cnn_input_size))
        utils::rassert::failAssertion("the_cnn.input_size().rows == fitter_params.cnn_input_size", 0x5eea4819);
    if (in.cols != in.rows)
        utils::rassert::failAssertion("the_cnn.input_size().cols == fitter_params.cnn_input_size", 0x0aa3e565);
    if (in.channels != static_cast<std::uint64_t>(fitter_params.cnn_input_channels))
        utils::rassert::failAssertion("the_cnn.input_size().channels == fitter_params.cnn_input_channels", 0xff4ab532);
    QEL_ASSERT(the_cnn.output_size().rows == 1, 0x186ed61a);
    QEL_ASSERT(the_cnn.output_size().cols == 1, 0x9907f4ff);
    if (out.channels != static_cast<std::uint64_t>(fitter_params.cnn_output_channels))
        utils::rassert::failAssertion("the_cnn.output_size().channels == fitter_params.cnn_output_channels", 0x2d84ed45);
    // A skipped eye advances by eye_points_count and a fitted one by the sum of the two parts;
    // equality keeps the second eye at point 20 either way.
    QEL_ASSERT(fitter_params.additional_params.at("eye_points_count").get<int>() == fitter_params.additional_params.at("iris_points").get<int>() + fitter_params.additional_params.at("eye_contour_points").get<int>(), 0x81c64f48);
}

cv::Ptr<IShape> IrisFitter::fit(const ImagePtr& image, const cv::RotatedRect&, float) {
    return fitWithKeypoints(image, QelKeyPoints());
}

cv::Ptr<IShape> IrisFitter::fit(const ImagePtr& image, const cv::RotatedRect&, const QelKeyPoints& initial_keypoints,
                                float) {
    return fitWithKeypoints(image, initial_keypoints);
}

cv::Ptr<IShape> IrisFitter::fitByEyes(const ImagePtr& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
                                      float focal_length) {
    return fit(image, rectangleFromEyes(left_eye, right_eye), focal_length);
}

cv::Ptr<IShape> IrisFitter::getMeanShape() const { return {}; }
std::int32_t IrisFitter::getFitterId() const { return fitter_id; }

cv::Mat IrisFitter::cropEye(const cv::Point2f& p, const FaceCrop& face_crop, cv::Mat& transform) const {
    QEL_ASSERT(face_crop_size == face_crop.size().height, 0xc8eaeb43);
    QEL_ASSERT(face_crop_size == face_crop.size().width, 0xc8eaeb43);
    // The square is centred on p, at most 135 wide, and shrinks to stay inside the crop. For p =
    // (40, 150) the border is 40, so the side is 80 and the window starts at (0, 110); for (100,
    // 150) the side is capped at 135 and the start truncates to (32, 82). The caller passes p
    // within 0 to 299; outside that range the side would turn negative.
    const double border = std::min({double(p.x), double(p.y), 299.0 - p.x, 299.0 - p.y});
    const float side = std::min(2.f * static_cast<float>(border), 135.f);
    const int x0 = static_cast<int>(p.x - side / 2), y0 = static_cast<int>(p.y - side / 2);
    const int extent = static_cast<int>(side);
    const int input_size = fitter_params.cnn_input_size;
    // A square under one pixel is empty, and the resize refuses it with its own error.
    const cv::Mat region = extent > 0 ? face_crop.region(cv::Rect(x0, y0, extent, extent)) : cv::Mat();
    cv::Mat square;
    cv::resize(region, square, cv::Size(input_size, input_size), 0, 0, cv::INTER_LINEAR);
    // Resizing and these conversions treat channels alike, so converting the square equals
    // converting the whole image first.
    cv::cvtColor(square, square, square.type() == CV_8UC1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGR2RGB);
    if (square.type() != CV_8UC3) utils::rassert::failAssertion("face_cropped.type() == CV_8UC3", 0xff39b6e9);
    const float s = input_size / side;
    // Built as face crop to square, then inverted. With p = (100, 150), s is 64 / 135 and square
    // pixel (32, 32) maps back to 67.5 + 32 = 99.5 and 67.5 + 82 = 149.5. cv::Mat copies the
    // temporary matrix, so the result outlives it.
    const cv::Matx33f to_square(s, 0, -s * x0, 0, s, -s * y0, 0, 0, 1);
    transform = cv::Mat(to_square.inv(cv::DECOMP_LU));
    return square;
}

cv::Ptr<IShape> IrisFitter::fitWithKeypoints(const ImagePtr& image_in, const QelKeyPoints& keypoints) const {
    const ImagePtr image = image_in;
    QEL_ASSERT(image, 0x1e2fe622);
    const int input_rows = static_cast<int>(the_cnn.input_size().rows);
    const int input_cols = static_cast<int>(the_cnn.input_size().cols);

    // Cut from the BGR (or gray) form; cropEye makes the eye squares RGB.
    cv::Mat picture = image->getBGR();
    if (!picture.isContinuous()) picture = picture.clone();
    const FaceCrop face_cropped(picture, keypoints, smooth_downscale);
    const cv::Mat& t_mat = face_cropped.transform();
    QEL_ASSERT(t_mat.rows == 2, 0x86422936);
    QEL_ASSERT(t_mat.cols == 3, 0x206e93c3);
    cv::Mat T;
    // The row (0, 0, 1) makes the map square, so that it can be inverted and chained.
    cv::vconcat(t_mat, cv::Mat(cv::Matx13d(0, 0, 1)), T);

    std::array<EyeCrop, EYES_COUNT> eyes;
    for (const QelKeyPoints::Point& landmark : keypoints.points) {
        if (landmark.feature != QelKeyPoints::FF_LEFT_EYE && landmark.feature != QelKeyPoints::FF_RIGHT_EYE) continue;
        // T leads from crop to image, so its inverse brings the landmark into the crop. A landmark
        // that scores below 0.3 or falls outside the crop is passed over; with duplicates the last
        // usable one wins.
        const cv::Point2f p = transformPoint(landmark.toPoint2f(), T, true);
        if (landmark.visibility_score < 0.3f || p.x < 0 || p.x > 299 || p.y < 0 || p.y > 299) continue;
        cv::Mat transform;
        cv::Mat crop = cropEye(p, face_cropped, transform);
        const int idx = landmark.feature - 10;
        QEL_ASSERT(idx >= 0 && idx < EYES_COUNT, 0x0cfd7d19);
        eyes[idx] = {landmark.feature, crop, transform, static_cast<float>(landmark.z)};
    }

    const int iris_points = paramOf(fitter_params, "iris_points");
    const int eye_contour_points = paramOf(fitter_params, "eye_contour_points");
    const int eye_points_count = paramOf(fitter_params, "eye_points_count");
    std::vector<cv::Point3f> points(fitter_params.points_count, cv::Point3f(0, 0, 0));
    cnn::Workspace& workspace = workspaces_.forThisThread();
    int w = 0;
    for (const EyeCrop& eye : eyes) {
        if (eye.crop.empty()) {
            // Keeps the right eye at points 20 to 39 even when the left one is missing.
            w += eye_points_count;
            continue;
        }
        cv::Mat T_float;
        T.convertTo(T_float, CV_32F);
        // Maps square to crop, then crop to image; the product needs equal element types, and
        // eye.transform is float.
        const cv::Mat M = T_float * eye.transform;
        const cv::Mat& cv_input = eye.crop;
        QEL_ASSERT(cv_input.isContinuous(), 0xc3f41ba8);
        QEL_ASSERT(cv_input.rows == input_rows, 0xf2bdb8de);
        QEL_ASSERT(cv_input.cols == input_cols, 0xd9e9bd51);
        cv::Mat scaled;
        // The factor 2/255 and the offset -1 map bytes 0 to 255 onto -1 to 1.
        cv_input.convertTo(scaled, CV_32FC3, 0.00784313725490196, -1.0);
        cnn::Tensor input, output;
        input.resize(the_cnn.input_size(), &workspace);
        std::copy_n(scaled.ptr<float>(), input.size().total(), input.data());
        the_cnn.forward(input, output, &workspace);
        QEL_ASSERT(output.size().rows == 1, 0x705dfe95);
        QEL_ASSERT(output.size().cols == 1, 0x1523ba85);
        if (output.size().channels != static_cast<std::uint64_t>(fitter_params.cnn_output_channels))
            utils::rassert::failAssertion("output.size().channels == fitter_params.cnn_output_channels", 0x4b629f4d);
        const float* out = output.data();
        // The first value tells where the iris block starts; every value read must exist.
        const float start = out[0];
        // With five iris points the largest start is 212, whose last read is out[212 + 3 + 12] =
        // out[227].
        QEL_ASSERT_EXPLAINED(std::isfinite(start) && start >= 0 && start <= 227 - 3 * iris_points, 0x3d6f2a44,
                             "The iris network's output places its iris points outside its 228 values.", "");
        const int n = static_cast<int>(start);
        // Values come in threes, of which the first two, from n + 2 on, are read as x and y.
        for (int k = 0; k < iris_points; ++k) {
            const cv::Point2f q = transformPoint({out[n + 2 + 3 * k], out[n + 3 + 3 * k]}, M, false);
            points[w + k] = {q.x, q.y, eye.depth};
        }
        for (int i = 0; i < eye_contour_points; ++i) {
            const cv::Point2f q = transformPoint({out[2 + 3 * i], out[3 + 3 * i]}, M, false);
            // Output points 9 to 14 are stored in reverse: i = 9 goes to contour place 14, which
            // for the right eye is point 20 + 5 + 14 = 39.
            points[w + iris_points + eye_contour_order[i]] = {q.x, q.y, eye.depth};
        }
        w += iris_points + eye_contour_points;
    }
    return cv::makePtr<Shape>(points, fitter_id);
}

}  // namespace qel::fitter
