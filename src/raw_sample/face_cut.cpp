// Face cuts: the cut geometry of the three layouts and the operations that report or write a cut.
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api_base/streams.h"
#include "image/image_geometry.h"
#include "image/image_t.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"
#include "utils/similarity_transform.h"

namespace murn::vultex {
namespace {

using qel::fitter::QelKeyPoints;

// The similarity [a b tx; -b a ty] with M(c1) = p1 and M(c2) = p2.
cv::Matx23f similarityByTwoPoints(const cv::Point2d& c1, const cv::Point2d& c2, const cv::Point2d& p1,
                                  const cv::Point2d& p2) {
    return qel::utils::similarityTransformByTwoPointsExact(c1, c2, p1, p2);
}

// A cut size from its double value: refused above the warp's cap before the int conversion.
std::int32_t cutSide(double side) {
    // A NaN side fails the comparison too, so it never reaches the conversion. The cast drops any
    // fraction, which is why callers round beforehand.
    QEL_ASSERT_EXPLAINED(side <= static_cast<double>(imaget::kMaxWarpPixels), 0xb4102c6c,
                         "RawSample: the face cut is too large", "");
    return static_cast<std::int32_t>(side);
}

// Two sides that each pass cutSide can still multiply to far too many pixels. One factor is
// widened first so that the product is formed in 64 bits.
void requireCutArea(std::int32_t width, std::int32_t height) {
    QEL_ASSERT_EXPLAINED(static_cast<std::int64_t>(width) * height <= imaget::kMaxWarpPixels, 0xb4102c6c,
                         "RawSample: the face cut is too large", "");
}

std::int32_t roundedUpToEven(std::int32_t side) { return side % 2 ? side + 1 : side; }

// Cost of the full frontal layout at (Hc, A) and its gradient.
struct FrontalMeasures {
    // The caller fills these from the face extents: hw is twice the half width, hl is 1.9 times m1
    // and ce is 0.9 times m1.
    double hw, hl, ce;
};

// Sums the squares of the violated bounds, so the cost is zero exactly when all of them hold. The
// gradient factors already contain the 2 from the square: for k = 1.82 * hw - hc, the derivative
// of k * k by hc is -2 * k. Changing a bound's expression means changing its factors as well.
double frontalCost(const FrontalMeasures& f, double hc, double a, double& d_hc, double& d_a) {
    double cost = 0;
    d_hc = 0;
    d_a = 0;
    const auto add = [&](bool counted, double k, double g_hc, double g_a) {
        if (!counted) return;
        cost += k * k;
        d_hc += g_hc * k;
        d_a += g_a * k;
    };
    add(hc < 1.82 * f.hw, 1.82 * f.hw - hc, -2, 0);
    add(hc > 2.6 * f.hw, hc - 2.6 * f.hw, 2, 0);
    add(hc < 1.25 * f.hl, 1.25 * f.hl - hc, -2, 0);
    add(hc > 1.43 * f.hl, hc - 1.43 * f.hl, 2, 0);
    // Together with the next term this keeps hc - 2 * a between 2 * ce and 3.333 * ce.
    add(2 * a - hc > -2 * f.ce, 2 * a - hc + 2 * f.ce, -2, 4);
    add(hc - 2 * a > 3.333 * f.ce, hc - 2 * a - 3.333 * f.ce, 2, -4);
    add(a < 0, -a, 0, -2);
    add(a - hc > f.hl, a - hc - f.hl, -2, 2);
    return cost;
}

}  // namespace

// The resulting matrix maps cut pixels to sample image pixels, which is the direction the warp and
// the rectangle report expect. Sides are rounded up to even last, so an added column or row lies
// at the right or bottom and the mapping stays unchanged.
RawSample::CutTransform RawSample::computeCutTransform(std::int32_t cut_type) const {
    CutTransform cut;
    double width, height;
    if (cut_type == FACE_CUT_BASE) {
        // A 100 x 120 rectangle gives a cut of 150 x 170 around the same centre. The matrix is a
        // pure translation; the rectangle's angle plays no part.
        const float w = _rrect.size.width * 1.5f;
        const float h = _rrect.size.height + 0.5f * _rrect.size.width;
        width = std::floor(w + 0.5);
        height = std::floor(h + 0.5);
        cut.m = cv::Matx23f(1, 0, _rrect.center.x - w / 2, 0, 1, _rrect.center.y - h / 2);
    } else if (cut_type == FACE_CUT_TOKEN_FRONTAL) {
        QEL_ASSERT_EXPLAINED(_type == SAMPLE_TYPE_FRONTAL, 0x84f9cf1b, "Token Frontal cut supports only Frontal samples",
                             "");
        QEL_ASSERT(_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE), 0x83167a34);
        QEL_ASSERT(_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE), 0x71654c0a);
        const cv::Point2d l = _keypoints.getPoint(QelKeyPoints::FF_LEFT_EYE);
        const cv::Point2d r = _keypoints.getPoint(QelKeyPoints::FF_RIGHT_EYE);
        // The eyes sit a quarter of the width apart, so the cut keeps the image's scale and only
        // rotates and shifts. For eyes 60 pixels apart the cut is 240 x 320 with the eyes at (90,
        // 144) and (150, 144).
        const double w0 = 4 * cv::norm(l - r);
        cut.m = similarityByTwoPoints({0.375 * w0, 0.6 * w0}, {0.625 * w0, 0.6 * w0}, l, r);
        width = std::floor(w0 + 0.5);
        height = std::floor(w0 / 0.75 + 0.5);
    } else if (cut_type == FACE_CUT_FULL_FRONTAL) {
        QEL_ASSERT_EXPLAINED(_type == SAMPLE_TYPE_FRONTAL, 0xa6cbf4e4, "Full Frontal cut supports only Frontal samples",
                             "");
        QEL_ASSERT(_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE), 0x9cf8f676);
        QEL_ASSERT(_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE), 0xf5d59d5e);
        const cv::Point2d l = _keypoints.getPoint(QelKeyPoints::FF_LEFT_EYE);
        const cv::Point2d r = _keypoints.getPoint(QelKeyPoints::FF_RIGHT_EYE);
        const double e = cv::norm(l - r);
        // Moves the points into a frame centred between the eyes, with the eye line horizontal and
        // lengths unchanged, so the extents below do not depend on head tilt.
        const cv::Matx23f eye_frame = similarityByTwoPoints(l, r, {-e / 2, 0}, {e / 2, 0});
        const std::vector<cv::Point2d> points = _keypoints.getPoints2d();
        QEL_ASSERT(points.size() > 2, 0x23e4ebd2);
        double y_max = 0, x_max = 0;
        for (const cv::Point2d& p : points) {
            const double x = eye_frame(0, 0) * p.x + eye_frame(0, 1) * p.y + eye_frame(0, 2);
            const double y = eye_frame(1, 0) * p.x + eye_frame(1, 1) * p.y + eye_frame(1, 2);
            y_max = std::max(y_max, y);
            x_max = std::max(x_max, std::abs(x));
        }
        // The floors keep the cut from shrinking when the points reach only a little beyond the
        // eyes. With e = 60, m1 is at least 120 and u at least 85.8.
        const double m1 = std::max(y_max, 2 * e);
        const double u = std::max(x_max, 1.43 * e);
        const FrontalMeasures f{2 * u, 1.9 * m1, 1.9 * m1 - m1};

        // The start meets every bound that does not involve hw: hc - 2 * a equals hl, which is 1.9
        // * m1 and lies between 2 * ce = 1.8 * m1 and 3.333 * ce, about 3 * m1. The descent thus
        // only has work to do when the face is too wide or too narrow for this height.
        double hc = 1.34 * f.hl, a = (hc - f.hl) / 2;
        double best_cost = 1e9, best_hc = 0, best_a = 0;
        for (int i = 0; i < 20; ++i) {
            double d_hc, d_a;
            const double cost = frontalCost(f, hc, a, d_hc, d_a);
            // Recorded before the zero-cost exit, so an exact solution is kept. With only the
            // lower hw bound violated, each step closes a fifth of the gap: a gap of 6.79 shrinks
            // to about 0.1 by the last evaluation, without reaching zero.
            if (cost < best_cost) {
                best_hc = hc;
                best_a = a;
            }
            if (cost == 0) break;
            hc -= 0.1 * d_hc;
            a -= 0.1 * d_a;
            best_cost = std::min(best_cost, cost);
        }
        height = std::floor(best_hc + 0.5);
        width = std::floor(0.77 * best_hc + 0.5);
        const double eye_line = f.hl + best_a - m1;
        // Half of the width before it is made even: for 241 the eyes are centred on 120.5 although
        // the cut becomes 242 wide. The eyes stay e apart, so the scale is that of the image.
        const double half_width = cutSide(width) / 2.0;
        cut.m = similarityByTwoPoints({half_width - e / 2, eye_line}, {half_width + e / 2, eye_line}, l, r);
    } else {
        QEL_ERROR(0x83eaad76, "wrong cut type");
    }
    cut.width = roundedUpToEven(cutSide(width));
    cut.height = roundedUpToEven(cutSide(height));
    requireCutArea(cut.width, cut.height);
    return cut;
}

std::array<float, 8> RawSample::getFaceCutRectangle(std::int32_t cut_type) const {
    // Rejects unknown types here with a different code from the one computeCutTransform raises for
    // them.
    QEL_ASSERT_EXPLAINED(cut_type == FACE_CUT_BASE || cut_type == FACE_CUT_FULL_FRONTAL ||
                             cut_type == FACE_CUT_TOKEN_FRONTAL,
                         0xacff4729, "wrong cut type", "");
    const CutTransform cut = computeCutTransform(cut_type);
    // Corners are centres of the outermost pixels, so a 240 pixel wide cut ends at 239. They are
    // reported as top left, bottom left, bottom right, top right, with x before y.
    const float w = static_cast<float>(cut.width - 1), h = static_cast<float>(cut.height - 1);
    const cv::Point2f corners[4] = {{0, 0}, {0, h}, {w, h}, {w, 0}};
    std::array<float, 8> result{};
    for (int i = 0; i < 4; ++i) {
        const cv::Point2f c = corners[i];
        const float x = cut.m(0, 0) * c.x + cut.m(0, 1) * c.y + cut.m(0, 2);
        const float y = cut.m(1, 0) * c.x + cut.m(1, 1) * c.y + cut.m(1, 2);
        const cv::Point2d frame = toFrame(x, y);
        result[2 * i] = static_cast<float>(frame.x);
        result[2 * i + 1] = static_cast<float>(frame.y);
    }
    return result;
}

namespace {

// The warped cut as a continuous BGR or gray matrix.
cv::Mat warpedCut(const std::shared_ptr<imaget::ImageT>& source, const cv::Matx23f& m, std::int32_t width,
                  std::int32_t height) {
    // WARP_INVERSE_MAP makes the warp use m as it stands, from cut to source; without the flag m
    // would be taken as the opposite mapping.
    const auto warped = imaget::warpAffine(false, source, m, cv::Size(width, height), false,
                                           cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar());
    // The clone is continuous, which the single raw write in cutFaceImage requires.
    return warped->getBGR().clone();
}

}  // namespace

void RawSample::cutFaceImage(stl_wraps::WrapOStream& stream, std::int32_t& width, std::int32_t& height,
                             std::int32_t format, std::int32_t color_model, std::int32_t cut_type) const {
    QEL_ASSERT(_image, 0xd644b16a);
    const CutTransform cut = computeCutTransform(cut_type);
    cv::Mat image_to_save = warpedCut(_image, cut.m, cut.width, cut.height);
    QEL_ASSERT(!image_to_save.empty(), 0x708e13ee);
    QEL_ASSERT(image_to_save.type() == CV_8UC1 || image_to_save.type() == CV_8UC3, 0xed034928);
    width = image_to_save.cols;
    height = image_to_save.rows;
    // -1 selects an encoded image in the given format. Otherwise raw pixels are written: 0 gray, 1
    // RGB, 2 the BGR order as it is; other values are refused.
    if (color_model == -1) {
        std::vector<std::uint8_t> encoded;
        encodeImage(image_to_save, format, encoded);
        stream.write(encoded.data(), encoded.size());
        return;
    }
    if (color_model == 0) {
        if (image_to_save.channels() == 3) cv::cvtColor(image_to_save, image_to_save, cv::COLOR_BGR2GRAY);
    } else {
        // Colour output is not made up from a gray cut, so a one-channel image is accepted only
        // for gray or encoded output.
        QEL_ASSERT(image_to_save.type() == CV_8UC3, 0x89a01794);
        if (color_model == 1)
            cv::cvtColor(image_to_save, image_to_save, cv::COLOR_BGR2RGB);
        else if (color_model != 2)
            QEL_ASSERT_EXPLAINED(false, 0x95857e9a, "YUV color_model not supported yet", "");
    }
    // The raw bytes carry no header, so the reader needs width and height from the output
    // arguments. A 240 x 312 colour cut takes 224640 bytes.
    stream.write(image_to_save.data, image_to_save.total() * image_to_save.elemSize());
}

void RawSample::cutFaceImageFromOriginal(const ImagePtr& frame, stl_wraps::WrapOStream& stream, std::int32_t format,
                                         std::int32_t cut_type) const {
    const CutTransform cut = computeCutTransform(cut_type);
    // Scales the cut up to the original frame's resolution: at _image_scale 0.5, a 240 pixel side
    // becomes 480. The area is checked again afterwards because it grows with the square of that
    // factor.
    const std::int32_t width = roundedUpToEven(cutSide(std::trunc(cut.width / _image_scale)));
    const std::int32_t height = roundedUpToEven(cutSide(std::trunc(cut.height / _image_scale)));
    requireCutArea(width, height);
    cv::Matx23f m = cut.m;
    // Only the translation changes. Cut and image coordinates are both divided by the same scale,
    // so the rotation part stays valid, and the offset then moves the result to the image's place
    // in the frame.
    m(0, 2) = static_cast<float>(m(0, 2) / _image_scale + _image_offset.x);
    m(1, 2) = static_cast<float>(m(1, 2) / _image_scale + _image_offset.y);
    const cv::Mat image_to_save = warpedCut(frame, m, width, height);
    QEL_ASSERT(!image_to_save.empty(), 0x50794254);
    QEL_ASSERT(image_to_save.type() == CV_8UC1 || image_to_save.type() == CV_8UC3, 0xa64f5e16);
    std::vector<std::uint8_t> encoded;
    encodeImage(image_to_save, format, encoded);
    stream.write(encoded.data(), encoded.size());
}

}  // namespace murn::vultex
