/*
 * Tells a live face from a fake one by running a network on an aligned and normalised crop of a
 * depth map. The constructor reads the crop geometry, the depth range and the network from one
 * binary file and the thresholds from the configuration, and checks them so that the const methods
 * can rely on them. An estimate carries the sample's eye points into depth map pixels, and
 * cropFaceDepth warps the map so that the eyes land on their target places. An empty crop means
 * too little usable depth; otherwise two of the network's outputs become a probability that is
 * held against the threshold.
 */
#include "liveness/depth_liveness_cnn.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "config/runtime_settings.h"
#include "cnn/tensor.h"
#include "config/config_with_overrides.h"
#include "liveness/face_ellipse.h"
#include "raw_sample/raw_sample.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"
#include "utils/similarity_transform.h"

namespace murn::vultex {
namespace {

namespace binaryio = qel::utils::binaryio;
using qel::fitter::QelKeyPoints;

// Callers pass the condition that must hold, not the one that fails, so a NaN setting is refused
// too: its comparisons are false.
void checkValue(bool holds, const char* expression, const char* key, std::uint32_t code) {
    if (!holds)
        qel::utils::rassert::failExplained(
            expression, std::string("error creating DepthLivenessEstimator: wrong value for `") + key + "` parametr",
            "", code);
}

// The network's sizes: one channel of the crop's size in, six values out.
void checkNetwork(const qel::cnn::Module& cnn, int rows, int cols) {
    // Runs at load and again before each forward pass, when `rows` and `cols` are the crop's, so
    // that the copy into the input tensor fits.
    QEL_ASSERT(cnn.input_size().channels == 1, 0x41d96427);
    QEL_ASSERT(cnn.input_size().rows == static_cast<std::uint64_t>(rows), 0x19c2911e);
    QEL_ASSERT(cnn.input_size().cols == static_cast<std::uint64_t>(cols), 0x988456e9);
    QEL_ASSERT(cnn.output_size().channels == 6, 0x1393e325);
    QEL_ASSERT(cnn.output_size().rows == 1, 0xc5dbc3b0);
    QEL_ASSERT(cnn.output_size().cols == 1, 0xfcde5a0e);
}

}  // namespace

DepthLivenessEstimatorCNN::DepthLivenessEstimatorCNN(const ConfigWithOverrides& config, const std::string& root) {
    const std::string model = config.getString("depth_liveness_cnn");
    const std::string path = root + "/" + model;
    // Cleared so that the message below does not report an error left by an earlier call.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!(file.is_open() && file.good()))
        throw qel::utils::rassert::Error(
            static_cast<std::int32_t>(0x87d61107),
            "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " + model +
                ". System error description: " + std::strerror(errno) + ". \"\") Error code: 0x87d61107.");
    // The values carry no names in the file, so the order of these reads is the format: moving one
    // misreads everything after it. Width comes before height.
    QEL_ASSERT(binaryio::loadIntBin(file) == 0x520a6ac4, 0xc1d4ac46);
    _target_size.width = binaryio::loadIntBin(file);
    _target_size.height = binaryio::loadIntBin(file);
    _target_left_eye.x = binaryio::loadFloatBin(file);
    _target_left_eye.y = binaryio::loadFloatBin(file);
    _target_right_eye.x = binaryio::loadFloatBin(file);
    _target_right_eye.y = binaryio::loadFloatBin(file);
    _target_median_mm = binaryio::loadFloatBin(file);
    _max_face_depth_range_mm = binaryio::loadFloatBin(file);
    // Catches a shifted read before the network is parsed from the wrong position.
    QEL_ASSERT(binaryio::loadIntBin(file) == 0x3093d33f, 0xc4d74703);
    _liveness_cnn = qel::cnn::loadNetwork(file, qel::cnn::RuntimeSettings());
    // This marker does not fit a signed 32-bit integer, hence the comparison as unsigned.
    QEL_ASSERT(static_cast<std::uint32_t>(binaryio::loadIntBin(file)) == 0x9582d4b2u, 0x84d39721);
    QEL_ASSERT(_liveness_cnn, 0x4edfc2a1);
    QEL_ASSERT(_liveness_cnn->input_size().rows == static_cast<std::uint64_t>(_target_size.height), 0x6dc714aa);
    QEL_ASSERT(_liveness_cnn->input_size().cols == static_cast<std::uint64_t>(_target_size.width), 0xbab90655);
    QEL_ASSERT(_liveness_cnn->input_size().channels == 1, 0x51234f43);
    checkNetwork(*_liveness_cnn, _target_size.height, _target_size.width);
    // The target eyes must be level, in left-to-right order and strictly inside the crop.
    QEL_ASSERT(_target_left_eye.x < _target_right_eye.x, 0x93536645);
    QEL_ASSERT(_target_left_eye.x > 0, 0xe9e61220);
    QEL_ASSERT(_target_right_eye.x < _target_size.width, 0x4e5bb0cf);
    QEL_ASSERT(_target_left_eye.y == _target_right_eye.y, 0x1b314aea);
    QEL_ASSERT(_target_left_eye.y > 0, 0xa82b789d);
    QEL_ASSERT(_target_right_eye.y < _target_size.height, 0x53841877);

    // Narrowed to float first, so the checks below see the very values the estimate uses.
    _liveness_threshold = static_cast<float>(config.getDouble("liveness_threshold"));
    _min_valid_depth_proportion = static_cast<float>(config.getDouble("min_valid_depth_proportion"));
    _min_median_mm = static_cast<float>(config.getDouble("min_median_mm"));
    _max_median_mm = static_cast<float>(config.getDouble("max_median_mm"));
    checkValue(_liveness_threshold >= 0.f && _liveness_threshold <= 1.f,
               "_liveness_threshold >= 0.f && _liveness_threshold <= 1.f", "liveness_threshold", 0x86df3f41);
    // Strict: a setting of exactly 0.4 is refused.
    checkValue(_min_valid_depth_proportion > 0.4f, "_min_valid_depth_proportion > 0.4f", "min_valid_depth_proportion",
               0x909fd7f9);
    checkValue(_min_median_mm > 0.f, "_min_median_mm > 0.f", "min_median_mm", 0x950b780f);
    checkValue(_max_median_mm > 0.f, "_max_median_mm > 0.f", "max_median_mm", 0x05faaec4);
    QEL_ASSERT_EXPLAINED(_min_median_mm < _max_median_mm, 0xc6805ef4,
                         "error creating DepthLivenessEstimator: min_median_mm must be less than max_median_mm", "");
    QEL_ASSERT(_target_median_mm > 0.f, 0x0df25fee);
    QEL_ASSERT(_max_face_depth_range_mm > 0.f, 0x8abd79e1);
    // The `> 0` checks already refuse NaN; this one adds infinity.
    QEL_ASSERT(std::isfinite(_target_median_mm) && std::isfinite(_max_face_depth_range_mm), 0x2ae5c1f8);
}

DepthLivenessEstimatorCNN::~DepthLivenessEstimatorCNN() = default;

// The softmax of two logits, written with their difference: logits 2 and 0 give 1 / (1 + e^-2),
// about 0.88, and equal logits give 0.5. A huge difference overflows to infinity and yields 0,
// where dividing separate exponentials could yield NaN.
float DepthLivenessEstimatorCNN::liveProbability(float live_logit, float fake_logit) {
    return static_cast<float>(1.0 / (1.0 + std::exp(static_cast<double>(fake_logit) - live_logit)));
}

// The eyes are in depth map pixels and `unit` is millimetres per depth step. Returns a float image
// of the target size, or an empty one when the depths do not suffice.
cv::Mat DepthLivenessEstimatorCNN::cropFaceDepth(const cv::Mat& depth, const cv::Point2d& left_eye,
                                                 const cv::Point2d& right_eye, float unit) const {
    // WARP_INVERSE_MAP makes warpAffine look up a source pixel for each crop pixel, so the
    // transform leads from the target eyes to the measured ones.
    const cv::Mat m = qel::utils::similarityTransformByTwoPoints(_target_left_eye, _target_right_eye, left_eye, right_eye);
    cv::Mat crop;
    // Nearest neighbour keeps measured depths; interpolation would blend face with background or
    // with the 0 of a missing depth. Pixels outside the map become 0 as well.
    cv::warpAffine(depth, crop, m, _target_size, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);

    // Built from the target eyes, so it covers the same crop pixels for every face. Only pixels
    // inside it count for the median and the valid share.
    const qel::liveness::FaceEllipse ellipse(_target_left_eye, _target_right_eye, 0.25f, 1.05f, 2.3f);
    const cv::Range rows = ellipse.rows(crop.rows), cols = ellipse.cols(crop.cols);
    if (rows.empty()) return {};
    std::int64_t n = 0;
    std::vector<std::uint16_t> values;
    for (int i = rows.start; i < rows.end; ++i)
        for (int j = cols.start; j < cols.end; ++j) {
            if (!ellipse.contains(j, i)) continue;
            // Counts missing depths too, while `values` holds the non-zero ones, so holes lower
            // the valid share below.
            ++n;
            if (const std::uint16_t v = crop.at<std::uint16_t>(i, j)) values.push_back(v);
        }
    // The median below needs at least one value.
    if (values.empty()) return {};
    // For an even count this is the upper middle: of 500, 510, 520 and 530 it takes 520. The
    // reordering does not matter to the count that follows.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    const float median_mm = static_cast<float>(values[values.size() / 2]) * unit;
    if (median_mm < _min_median_mm || median_mm > _max_median_mm) return {};
    // The range is the full width of the window: a median of 600 and a range of 200 keep 500 to
    // 700.
    const float low = median_mm - 0.5f * _max_face_depth_range_mm, high = median_mm + 0.5f * _max_face_depth_range_mm;
    std::int64_t valid = 0;
    for (const std::uint16_t v : values) {
        const float mm = static_cast<float>(v) * unit;
        valid += low < mm && mm < high;
    }
    // With a proportion of 0.5 and 1000 ellipse pixels, 400 holes and 150 depths out of range
    // leave 450 valid, fewer than the 500 needed.
    if (_min_valid_depth_proportion * static_cast<float>(n) > static_cast<float>(valid)) return {};
    cv::Mat input(crop.size(), CV_32FC1);
    for (int i = 0; i < crop.rows; ++i)
        for (int j = 0; j < crop.cols; ++j) {
            const float mm = static_cast<float>(crop.at<std::uint16_t>(i, j)) * unit;
            // Shifts the face's median to the target, so the distance to the camera drops out:
            // with median 600 and target 500, a depth of 620 becomes 520. Depths out of range get
            // the target itself, as do holes whenever `low` is above 0. This covers the whole
            // crop, not just the ellipse.
            input.at<float>(i, j) = mm < low || mm > high ? _target_median_mm : mm - median_mm + _target_median_mm;
        }
    return input;
}

DepthLivenessEstimator::Verdict DepthLivenessEstimatorCNN::estimateLiveness(const RawSample& sample,
                                                                            const DepthMap& map) const {
    // Unusable arguments fail with a code, while a face with too little depth gets the verdict
    // NOT_ENOUGH_DATA.
    QEL_ASSERT(!map.depth.empty(), 0xc92f8377);
    QEL_ASSERT(map.depth.type() == CV_16UC1, 0x9a953d65);
    QEL_ASSERT(map.depth_unit_in_millimeters > 0, 0x6467fd52);
    QEL_ASSERT(map.depth_map_2_image_scale_x > 0, 0xf19231bc);
    QEL_ASSERT(map.depth_map_2_image_scale_y > 0, 0xc65155cc);
    // The fields of view are not read here, so they may be unset or not finite.
    checkFiniteGeometry(map, false);
    const QelKeyPoints keypoints = sample.keypointsInOriginalImage();
    QEL_ASSERT(keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE), 0xdcdb6ee8);
    QEL_ASSERT(keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE), 0x73559cab);
    // Inverts the map's image x = offset + scale * column: offset 10 and scale 2 take x = 210 to
    // column 100.
    const auto toDepth = [&](const cv::Point2d& p) {
        return cv::Point2d(static_cast<float>((p.x - map.depth_map_2_image_offset_x) / map.depth_map_2_image_scale_x),
                           static_cast<float>((p.y - map.depth_map_2_image_offset_y) / map.depth_map_2_image_scale_y));
    };
    const cv::Point2d left = toDepth(keypoints.getPoint(QelKeyPoints::FF_LEFT_EYE));
    const cv::Point2d right = toDepth(keypoints.getPoint(QelKeyPoints::FF_RIGHT_EYE));
    // Eyes that nearly coincide cannot fix a rotation and scale. The negated form sends a NaN
    // distance here as well.
    if (!(cv::norm(right - left) >= 1.0)) return Verdict::NOT_ENOUGH_DATA;

    const cv::Mat img = cropFaceDepth(map.depth, left, right, map.depth_unit_in_millimeters);
    if (img.empty()) return Verdict::NOT_ENOUGH_DATA;
    const qel::cnn::Module& cnn = *_liveness_cnn;
    checkNetwork(cnn, img.rows, img.cols);
    QEL_ASSERT(img.type() == CV_32FC1, 0x6a27652d);
    qel::cnn::Tensor input, output;
    input.resize(cnn.input_size());
    // Copied row by row because a cv::Mat may pad its rows, while the tensor is filled packed:
    // with 96 columns, row 2 starts at 192.
    for (int i = 0; i < img.rows; ++i) std::copy_n(img.ptr<float>(i), img.cols, input.data() + std::size_t(i) * img.cols);
    cnn.forward(input, output);
    // Output 0 is the live logit and output 1 the fake one; the other four are not read.
    const float p = liveProbability(output.data()[0], output.data()[1]);
    // Without this line a NaN would come out as REAL, since the comparison below is false for it.
    if (std::isnan(p)) return Verdict::FAKE;
    // A probability equal to the threshold counts as REAL.
    return _liveness_threshold > p ? Verdict::FAKE : Verdict::REAL;
}

}  // namespace murn::vultex
