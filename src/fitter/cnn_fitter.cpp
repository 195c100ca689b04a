#include "fitter/cnn_fitter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/tensor.h"
#include "fitter/head_angles.h"
#include "image/image_geometry.h"
#include "utils/rassert/error.h"

namespace qel::fitter {
namespace {

constexpr float kPi = 3.1415927f;
// Largest magnitude of a coordinate or side a fit accepts (2^24 px, where floats stop holding
// whole pixels): the crop's matrix and the refit's integer region stay finite and in range.
constexpr double kMaxCoordinate = 16777216.0;

bool bounded(double value) { return std::abs(value) <= kMaxCoordinate; }  // false for NaN

bool isUsableRect(const cv::RotatedRect& r) {
    return bounded(r.center.x) && bounded(r.center.y) && bounded(r.size.width) && bounded(r.size.height) &&
           std::isfinite(r.angle);
}

bool arePointsBounded(const QelKeyPoints& keypoints) {
    return std::all_of(keypoints.points.begin(), keypoints.points.end(),
                       [](const QelKeyPoints::Point& p) { return bounded(p.x) && bounded(p.y); });
}

// The crop region of the mesh fitter: size s, centre, horizontal squeeze v and the row
// of the crop the centre maps to.
struct CropRegion {
    float s;
    cv::Point2f centre;
    float v = 1.f;
    float r0;
};

float degrees(float radians) { return radians / kPi * 180.f; }

// Faces whose eye line is turned more than kSettledRollDegrees from the crop's angle are fitted
// again, until the line turns at most that far from the last crop's, in at most kMostFitPasses
// fits. The first refit turns the crop onto the eye line; a line still more than
// kFollowTwiceDegrees beyond a crop turned towards it turns the next crop twice as far.
constexpr float kSettledRollDegrees = 3.f, kFollowTwiceDegrees = 4.f;
constexpr int kMostFitPasses = 8;
// The eye centres of the FDA points, the image's left one first on an upright face.
constexpr int kFdaLeftEye = 7, kFdaRightEye = 10;

// Off only while a benchmark times single fits (setRollRefitForTesting).
std::atomic<bool> roll_refit{true};

// Eyes fitted closer than this many image pixels are too coarse to turn the crop by.
constexpr double kLeastTurningEyeDistance = 16;

// The angle of the eye line from `a` to `b` in the image, degrees; NaN when the eyes lie less
// than a tenth of the crop's side (`side` image pixels) or kLeastTurningEyeDistance apart,
// where the line says nothing reliable.
float eyeLineAngle(const cv::Point2f& a, const cv::Point2f& b, float side) {
    const cv::Point2f d = b - a;
    if (!(cv::norm(d) >= std::max(0.1 * side, kLeastTurningEyeDistance))) return NAN;
    return degrees(std::atan2(d.y, d.x));
}

// Yaw or pitch of the previous pose as a fraction of 90 degrees; large positive angles capped.
float poseFraction(float radians) {
    const float angle = degrees(radians);
    return angle >= 60.f ? 0.6666667f : angle / 90.f;
}

void placeMeshRegion(CropRegion& region, const cv::RotatedRect& rrect, const QelKeyPoints& keypoints,
                     const ShapePose& previous_pose) {
    const bool has_eyes = !keypoints.empty() && keypoints.isAvailable(QelKeyPoints::FF_LEFT_EYE) &&
                          keypoints.isAvailable(QelKeyPoints::FF_RIGHT_EYE);
    if (!has_eyes) {
        // Room above the face: the centre rises by a tenth of the larger side, along the
        // rectangle's up direction.
        const float a = rrect.angle * kPi / 180.f;
        region.centre += 0.1f * region.s * cv::Point2f(std::sin(a), -std::cos(a));
        region.s *= 1.5f;
        region.v = 0.85f;
        return;
    }
    QEL_ASSERT_EXPLAINED(arePointsBounded(keypoints), 0x5d5ba629, "a key point is not finite or out of range", "");
    if (keypoints.points.size() == 470) {
        QEL_ASSERT_EXPLAINED(std::abs(previous_pose.yaw) <= 2 * kPi && std::abs(previous_pose.pitch) <= 2 * kPi,
                             0xfbe422df, "the previous pose's yaw or pitch is not finite or beyond a turn", "");
        const float f = keypoints.with_face_visibility ? std::min(keypoints.face_visibility_score + 0.4f, 0.9f) : 0.f;
        std::vector<cv::Point2f> points;
        points.reserve(keypoints.points.size());
        for (const QelKeyPoints::Point& p : keypoints.points) points.push_back(p.toPoint2f());
        const cv::Rect box = cv::boundingRect(points);
        const float qy = poseFraction(previous_pose.yaw), qp = poseFraction(previous_pose.pitch);
        const float k = (std::abs(qy) + std::abs(qp)) * 0.05f + 1.5f;
        const float d = static_cast<float>(cv::norm(points[13] - points[14]));
        const int W = static_cast<int>(k * box.width);
        const int H = static_cast<int>(static_cast<int>(k * box.height) + 0.1f * d);
        const int nx = static_cast<int>(box.x - 0.5f * (W - box.width)) + W / 2;
        const int ny = static_cast<int>(box.y - 0.5f * (H - box.height)) + H / 2;
        region.s = (1 - f) * region.s + f * std::max(W, H);
        region.centre = {(1 - f) * region.centre.x + f * nx, (1 - f) * region.centre.y + f * ny};
        region.r0 *= 1.1f;
        return;
    }
    QEL_ASSERT_EXPLAINED_NOEXPR(!keypoints.isAvailable(18), 0x7a9ea39e, "Needs verification", "");
    const cv::Point2d eyes = keypoints.getPoint(QelKeyPoints::FF_LEFT_EYE) - keypoints.getPoint(QelKeyPoints::FF_RIGHT_EYE);
    region.s = std::max(1.5f * region.s, 3.f * static_cast<float>(cv::norm(eyes)));
    region.v = 0.85f;
}

std::vector<float> sigmoidOf(const float* values, int count) {
    std::vector<float> result(count);
    for (int i = 0; i < count; ++i) result[i] = 1.f / (1.f + std::exp(-values[i]));
    return result;
}

cv::Point3f unit(const cv::Point3f& v) { return v / static_cast<float>(cv::norm(v)); }

// Turns a direction by the rectangle's angle about its second component.
cv::Point3f turned(const cv::Point3f& d, float sn, float cs) {
    return {d.x * cs + d.z * sn, d.y, d.z * cs - d.x * sn};
}

cv::Point2f meanOf(const std::vector<cv::Point2f>& points) {
    cv::Point2f sum(0, 0);
    for (const cv::Point2f& p : points) sum += p;
    return sum / static_cast<float>(points.size());
}

// Mean of the listed points (x, y and depth) of the first `count` triples of `out`.
cv::Point3f meanOfIndexes(const float* out, const std::vector<int>& indexes, int count) {
    cv::Point3f sum(0, 0, 0);
    for (int i : indexes) {
        QEL_ASSERT(i >= 0 && i < count, 0x3d6f2a43);
        sum += cv::Point3f(out[3 * i], out[3 * i + 1], out[3 * i + 2]);
    }
    return sum / static_cast<float>(indexes.size());
}

}  // namespace

CNNFitter::CNNFitter(std::int32_t fitter_id, const std::string& model_path, bool smooth_downscale,
                     bool use_mobile_gpu)
    : CNNFitterBase(fitter_id, smooth_downscale),
      model_(CNNFitterModelKey{fitter_id, model_path, use_mobile_gpu}),
      the_cnn(requireLoadedModule(model_.get())) {
    const cnn::Size in = the_cnn.input_size(), out = the_cnn.output_size();
    const auto size = static_cast<std::uint64_t>(fitter_params.cnn_input_size);
    if (in.rows != size) utils::rassert::failAssertion("the_cnn.input_size().rows == fitter_params.cnn_input_size", 0x98ec165d);
    if (in.cols != size) utils::rassert::failAssertion("the_cnn.input_size().cols == fitter_params.cnn_input_size", 0xc9ae0657);
    if (in.channels != static_cast<std::uint64_t>(fitter_params.cnn_input_channels))
        utils::rassert::failAssertion("the_cnn.input_size().channels == fitter_params.cnn_input_channels", 0x394d7df1);
    QEL_ASSERT(the_cnn.output_size().rows == 1, 0xc3f04434);
    QEL_ASSERT(the_cnn.output_size().cols == 1, 0x9fe6446d);
    if (out.channels != static_cast<std::uint64_t>(fitter_params.cnn_output_channels))
        utils::rassert::failAssertion("the_cnn.output_size().channels == fitter_params.cnn_output_channels", 0xc62b0b52);
}

void setRollRefitForTesting(bool refit) { roll_refit = refit; }

std::int32_t CNNFitter::get_cnn_mini_hash() const { return the_cnn.hash(); }

cv::Ptr<IShape> CNNFitter::fit(const ImagePtr& image, const cv::RotatedRect& rrect,
                               const QelKeyPoints& initial_keypoints, const ShapePose& previous_pose) {
    QEL_ASSERT(image, 0x384c47d2);
    QEL_ASSERT(fitter_params.input_rr_size > 0, 0xba0f6cd9);
    QEL_ASSERT_EXPLAINED(isUsableRect(rrect), 0xd58c6ab4, "the face region is not finite or out of range", "");
    float eye_roll = 0;
    cv::Ptr<IShape> shape = fitInCrop(image, rrect, rrect.angle, initial_keypoints, previous_pose, eye_roll);
    // A face turned in the image plane from the crop's angle is fitted again on crops turned
    // towards its eye line. The network leans towards an upright face in its crop, the more so
    // the further the face is turned: where a crop turned onto the line still finds the line
    // turned on beyond it, the turn is followed twice over. Where the line falls back from the
    // crop's turn, the next crop lies on the line itself, so the crops settle instead of
    // swinging around it.
    float crop_angle = rrect.angle, last_turn = 0;
    for (int pass = 1; pass < kMostFitPasses && roll_refit; ++pass) {
        const float off = std::remainder(eye_roll - crop_angle, 360.f);
        if (!(std::abs(off) > kSettledRollDegrees)) break;  // NaN too
        const bool lagging = off * last_turn > 0 && std::abs(off) > kFollowTwiceDegrees;
        const float next_angle = eye_roll + (lagging ? off : 0.f);
        last_turn = std::remainder(next_angle - crop_angle, 360.f);
        crop_angle = next_angle;
        shape = fitInCrop(image, rrect, crop_angle, initial_keypoints, previous_pose, eye_roll);
    }
    return shape;
}

cv::Ptr<IShape> CNNFitter::fitInCrop(const ImagePtr& image, const cv::RotatedRect& rrect, float crop_angle,
                                     const QelKeyPoints& initial_keypoints, const ShapePose& previous_pose,
                                     float& eye_roll) const {
    const float input_rr_size = fitter_params.input_rr_size;
    const int input_rows = static_cast<int>(the_cnn.input_size().rows);
    const int input_cols = static_cast<int>(the_cnn.input_size().cols);
    const bool mesh = fitter_id == FITTER_ID_MESH;

    CropRegion region{std::max(rrect.size.width, rrect.size.height), rrect.center, 1.f, (input_rows - 1) / 2.f};
    const float c0 = (input_cols - 1) / 2.f;
    cv::RotatedRect crop_rect = rrect;
    crop_rect.angle = crop_angle;
    if (mesh) placeMeshRegion(region, crop_rect, initial_keypoints, previous_pose);

    // M maps a crop pixel (column, row) to the image.
    const float q = region.s / input_rr_size;
    const float a = crop_angle * kPi / 180.f;
    const float sn = std::sin(a), cs = std::cos(a);
    cv::Matx23f M;
    M(0, 0) = region.v * q * cs;
    M(0, 1) = -q * sn;
    M(0, 2) = region.centre.x - c0 * M(0, 0) - region.r0 * M(0, 1);
    M(1, 0) = region.v * q * sn;
    M(1, 1) = q * cs;
    M(1, 2) = region.centre.y - c0 * M(1, 0) - region.r0 * M(1, 1);

    const auto crop = imaget::warpAffine(!mesh, image, M, cv::Size(input_cols, input_rows), smooth_downscale,
                                         cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                         mesh ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT, cv::Scalar(0));
    // The mesh network takes R, G, B: a BGR crop is read with its channels swapped as it is
    // scaled into the tensor, which equals converting it to RGB first.
    cv::Mat cv_input = mesh ? crop->getBGR() : crop->getGray();
    const bool swap_channels = mesh && cv_input.channels() == 3;
    if (mesh) {
        if (!swap_channels) cv::cvtColor(cv_input, cv_input, cv::COLOR_GRAY2BGR);
        QEL_ASSERT(cv_input.type() == CV_8UC3, 0x5aac97bf);
    } else {
        QEL_ASSERT(cv_input.type() == CV_8UC1, 0x5fda514c);
    }
    QEL_ASSERT(cv_input.isContinuous(), 0xf0f380a8);
    QEL_ASSERT(cv_input.rows == input_rows, 0xe24f4c13);
    QEL_ASSERT(cv_input.cols == input_cols, 0x8b803f40);

    cnn::Workspace& workspace = workspaces_.forThisThread();
    cnn::Tensor input, output;
    input.resize(the_cnn.input_size(), &workspace);
    const float scale = mesh ? 0.007843138f : 0.003921569f, offset = mesh ? -1.f : 0.f;
    const std::uint8_t* bytes = cv_input.ptr<std::uint8_t>();
    float* values = input.data();
    const std::uint64_t total = input.size().total();
    if (swap_channels) {
        for (std::uint64_t i = 0; i < total; i += 3) {
            values[i] = bytes[i + 2] * scale + offset;
            values[i + 1] = bytes[i + 1] * scale + offset;
            values[i + 2] = bytes[i] * scale + offset;
        }
    } else {
        for (std::uint64_t i = 0; i < total; ++i) values[i] = bytes[i] * scale + offset;
    }
    the_cnn.forward(input, output, &workspace);
    const float* o = output.data();

    if (!mesh) {
        QEL_ASSERT(output.size().rows == 1, 0xaaf495b3);
        QEL_ASSERT(output.size().cols == 1, 0xc9de6a63);
        if (output.size().channels != static_cast<std::uint64_t>(fitter_params.cnn_output_channels))
            utils::rassert::failAssertion("output.size().channels == fitter_params.cnn_output_channels", 0xa6ad4786);
        const auto& params = fitter_params.additional_params;
        const int cnn_output_points_visiblity_offset = params.get<int>("cnn_output_points_visiblity_offset", -1);
        QEL_ASSERT(cnn_output_points_visiblity_offset > 0, 0x610b77f3);
        const int cnn_output_face_visibility_offset = params.at("cnn_output_face_visibility_offset").get<int>();
        QEL_ASSERT(cnn_output_face_visibility_offset > 0, 0xdc691356);
        const int n = fitter_params.points_count;
        std::vector<cv::Point2f> points(n);
        for (int i = 0; i < n; ++i) points[i] = {o[2 * i], o[2 * i + 1]};
        const std::vector<float> visibility = sigmoidOf(o + cnn_output_points_visiblity_offset, n);
        const float score = sigmoidOf(o + cnn_output_face_visibility_offset, 1)[0];
        cv::transform(points, points, M);
        const int cnn_output_directions_offset = params.get<int>("cnn_output_directions_offset", -1);
        QEL_ASSERT(cnn_output_directions_offset > 0, 0xcf169194);
        const float* d = o + cnn_output_directions_offset;
        const cv::Point3f top = turned(unit({d[0], d[1], d[2]}), sn, cs);
        const cv::Point3f front = turned(unit({d[3], d[4], d[5]}), sn, cs);
        const HeadAngles angles = estimateHeadAngles(top, front);
        const cv::Point2f centre = meanOf(points);
        const ShapePose pose{centre.x, centre.y, 0.f, angles.roll, angles.yaw, angles.pitch};
        eye_roll = eyeLineAngle(points[kFdaLeftEye], points[kFdaRightEye], q * static_cast<float>(input_cols));
        return cv::makePtr<Shape>(rrect, points, pose, visibility, angles.top_direction, angles.front_direction,
                                  fitter_id, score);
    }

    const int n = fitter_params.points_count;
    const int network_points = n - 2;
    const auto& params = fitter_params.additional_params;
    std::vector<cv::Point2f> points(n);
    std::vector<float> depths(n);
    for (int i = 0; i < network_points; ++i) {
        points[i] = {o[3 * i], o[3 * i + 1]};
        depths[i] = o[3 * i + 2];
    }
    const float raw_score = o[params.at("cnn_output_score_offset").get<int>()];
    const cv::Point3f right_eye = meanOfIndexes(o, params.at("right_eye_indexes").get<std::vector<int>>(), network_points);
    const cv::Point3f left_eye = meanOfIndexes(o, params.at("left_eye_indexes").get<std::vector<int>>(), network_points);
    points[n - 1] = {right_eye.x, right_eye.y};
    depths[n - 1] = right_eye.z;
    points[n - 2] = {left_eye.x, left_eye.y};
    depths[n - 2] = left_eye.z;
    cv::transform(points, points, M);

    eye_roll = eyeLineAngle(points[n - 2], points[n - 1], q * static_cast<float>(input_cols));
    const float roll = std::atan((points[n - 1].y - points[n - 2].y) / (points[n - 1].x - points[n - 2].x + 0.000001f));
    // Depths are in crop pixels: scaled by q into image pixels for the angles only.
    const auto P = [&](int i) { return cv::Point3f(points[i].x, points[i].y, depths[i] * q); };
    const cv::Point3f m = (P(0) + P(199)) / 2.f;
    const cv::Point3f N = (P(108) - m).cross(P(337) - m);
    const float yaw = -std::atan(N.x / N.z), pitch = std::atan(N.y / N.z);
    // The network's face flag is a logit: its face probability is the score.
    const float score = 1.f / (1.f + std::exp(-raw_score));

    std::vector<cv::Point3f> points3d(n);
    for (int i = 0; i < n; ++i) points3d[i] = {points[i].x, points[i].y, depths[i]};
    const cv::Point2f centre = meanOf(points);
    const ShapePose pose{centre.x, centre.y, 0.f, roll, yaw, pitch};
    return cv::makePtr<Shape>(rrect, points3d, pose, std::vector<float>(n, score), cv::Point3f(0, 0, 0),
                              cv::Point3f(0, 0, 0), fitter_id, score);
}

}  // namespace qel::fitter
