// Detection with a loaded LBF detector: windows of growing size scanned at one to seven turn
// angles, cascade hits grouped per angle, each group verified by the network, duplicates
// (faces whose eyes lie within half an eye distance of a better one's) dropped.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "detector/lbf/lbf_detector.h"
#include "fitter/lbf/group_rectangles.h"
#include "fitter/lbf/lbf_geometry.h"
#include "image/image_geometry.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"

namespace qel::detector {
namespace {

constexpr int base_angles_size = 4;
// Radians, indexed by options.base_angle. The order is 0, 90, 270 and 180 degrees, so the index is
// not a count of quarter turns: index 3 is the half turn.
const float kBaseAngles[base_angles_size] = {0.0f, 1.5707964f, 4.712389f, 3.1415927f};
constexpr float kGroupEps = 0.35f;
constexpr float kOutputScale = 1.45f;
// Scan time grows as 1 / log(scale_factor): a factor barely above 1 would take minutes a frame.
constexpr double kMaxPyramidLevels = 1000;

// Scales the scan visits: from the base window (t = 1) to the largest window that the image and
// the width of max_size allow, a factor of scale_factor apart.
double pyramidLevels(const cv::Mat& gray, const DetectionParams& options) {
    const int ow = options.window_size.width, oh = options.window_size.height;
    // A 640 x 480 image with a 24 x 24 window and max_size.width 480 gives min(26.7, 20, 20) = 20.
    // With scale_factor 1.1 that makes log 20 / log 1.1, about 31 levels.
    const double largest = std::min({static_cast<double>(gray.cols) / ow, static_cast<double>(gray.rows) / oh,
                                     static_cast<double>(options.max_size.width) / std::max(ow, oh)});
    return largest > 1 ? std::log(largest) / std::log(static_cast<double>(options.scale_factor)) : 0;
}

// Sum of the raw mask bytes over [0, y) x [0, x), 64-bit: a mask of 255s overflows int32
// past 8.4 megapixels.
class MaskIntegral {
public:
    explicit MaskIntegral(const cv::Mat& mask) : rows_(mask.rows), cols_(mask.cols) {
        // A row and a column of zeros precede the mask's own sums, so a window touching the top or
        // left edge needs no special case.
        sums_.assign(static_cast<std::size_t>(rows_ + 1) * (cols_ + 1), 0);
        for (int y = 0; y < rows_; ++y) {
            const std::uint8_t* row = mask.ptr<std::uint8_t>(y);
            std::int64_t line = 0;
            for (int x = 0; x < cols_; ++x) {
                line += row[x];
                at(y + 1, x + 1) = at(y, x + 1) + line;
            }
        }
    }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    // The sum over the window [y0, y1) x [x0, x1), its corners clamped into the mask.
    std::int64_t sum(int y0, int y1, int x0, int x1) const {
        y0 = std::clamp(y0, 0, rows_);
        y1 = std::clamp(y1, 0, rows_);
        x0 = std::clamp(x0, 0, cols_);
        x1 = std::clamp(x1, 0, cols_);
        // The parts left of and above the window are subtracted, and their shared corner, taken
        // off twice, is added back. In a 2 x 2 mask of ones, the window of rows [1, 2) and columns
        // [1, 2) gives 4 - 2 - 2 + 1 = 1. A window wholly outside the mask clamps to zero extent
        // and sums to 0.
        return at(y1, x1) - at(y1, x0) - at(y0, x1) + at(y0, x0);
    }

private:
    std::int64_t& at(int y, int x) { return sums_[static_cast<std::size_t>(y) * (cols_ + 1) + x]; }
    std::int64_t at(int y, int x) const { return sums_[static_cast<std::size_t>(y) * (cols_ + 1) + x]; }

    int rows_;
    int cols_;
    std::vector<std::int64_t> sums_;
};

// Clamped to [low, high] in float before truncation; NaN gives `low`.
int clampedPixel(float v, int low, int high) {
    if (!(v >= static_cast<float>(low))) return low;
    // Compared before the cast, since converting a float beyond the int range is undefined.
    if (v >= static_cast<float>(high)) return high;
    return static_cast<int>(v);
}

// Forward map from image to crop: (cx, cy) goes to the crop's centre, and the image direction
// (-sin, -cos) of the angle goes to straight up. A face turned by `angle` therefore stands upright
// in the crop.
cv::Matx23f cropTransform(float side, float scale, float angle, float cx, float cy) {
    const float c = std::cos(angle), s = std::sin(angle);
    return cv::Matx23f(scale * c, -scale * s, side / 2 - scale * c * cx + scale * s * cy,  //
                       scale * s, scale * c, side / 2 - scale * s * cx - scale * c * cy);
}

// Takes crop points to image coordinates by inverting the same matrix that made the crop, so `m`
// must be invertible, which needs a finite, non-zero scale.
std::vector<cv::Point2f> mappedBack(const cv::Matx23f& m, const std::vector<cv::Point2f>& points) {
    cv::Matx23f inverse;
    cv::invertAffineTransform(m, inverse);
    std::vector<cv::Point2f> mapped;
    for (const cv::Point2f& p : points)
        mapped.emplace_back(inverse(0, 0) * p.x + inverse(0, 1) * p.y + inverse(0, 2),
                            inverse(1, 0) * p.x + inverse(1, 1) * p.y + inverse(1, 2));
    return mapped;
}

double distance(const cv::Point2f& a, const cv::Point2f& b) { return cv::norm(cv::Point2d(a) - cv::Point2d(b)); }

// The verifier's result for one rectangle; detect keeps these in the same index order as its
// rectangles. The first two points are the eyes.
struct Candidate {
    float score = 0;
    float angle = 0;
    std::vector<cv::Point2f> points;
};

// Both eyes must be close: the larger of the two shifts is compared with half the smaller eye
// distance. With eye distances 40 and 30 the limit is 15, so shifts of 10 and 14 make a duplicate
// and shifts of 10 and 16 do not.
bool isDuplicate(const Candidate& a, const Candidate& b) {
    const float shift = static_cast<float>(std::max(distance(a.points[0], b.points[0]), distance(a.points[1], b.points[1])));
    const float eyes = static_cast<float>(
        0.5 * std::min(distance(a.points[0], a.points[1]), distance(b.points[0], b.points[1])));
    return shift < eyes;
}

}  // namespace

LBFDetector::AngleSet::AngleSet(float base, int start_degrees, int end_degrees) : base_angle(base) {
    // The half degree makes the end angle inclusive: -60 to 60 yields seven angles, and 0 to 0
    // yields just the base angle. The three vectors stay parallel, so one index picks an angle
    // with its sine and cosine.
    for (int d = start_degrees; d < end_degrees + 0.5; d += 20) {
        const float angle = static_cast<float>(base + d * CV_PI / 180);
        angles.push_back(angle);
        sins.push_back(std::sin(angle));
        coss.push_back(std::cos(angle));
    }
}

LBFDetector::CascadeResult LBFDetector::runCascade(const cv::Mat& gray, float x, float y, float w, float h, float s,
                                                   float c) const {
    CascadeResult result;
    // Turns a window-relative position about the window centre (0.5, 0.5), then scales it to the
    // image. At 90 degrees (s = 1, c = 0) the top middle (0.5, 0) becomes (0, 0.5), the left
    // middle. Positions are clamped as 1-based pixels, so a turned window reaching past the image
    // reads its border pixels.
    const auto pixel = [&](float px_window, float py_window) {
        const float dx = px_window - 0.5f, dy = py_window - 0.5f;
        const float u = c * dx + s * dy + 0.5f, v = c * dy - s * dx + 0.5f;
        const int px = clampedPixel(x + w * u, 1, gray.cols);
        const int py = clampedPixel(y + h * v, 1, gray.rows);
        return gray.ptr<std::uint8_t>(py - 1)[px - 1];
    };
    for (const lbf::RandomTree& tree : rtrees) {
        // Nodes are stored as a heap: the root is 1 and node k has children 2k and 2k + 1. Indices
        // from leaf_count up are leaves. With leaf_count 4, the path 1, 3, 6 ends at
        // leaf_values[2].
        std::int32_t k = 1;
        while (k < tree.leaf_count) {
            const lbf::RandomTree::Node& node = tree.nodes[k];
            const std::uint8_t p1 = pixel(node.x1, node.y1), p2 = pixel(node.x2, node.y2);
            k = npd_table[p1][p2] >= node.threshold ? 2 * k + 1 : 2 * k;
        }
        result.score += tree.leaf_values[k - tree.leaf_count];
        // The running score is tested after each tree, so most of the work on a poor window can be
        // skipped. The failing tree is not counted in `passed`, which detect uses to choose its
        // next step.
        if (result.score < tree.reject_threshold) return result;
        ++result.passed;
    }
    result.accepted = true;
    return result;
}

float LBFDetector::Verifier::run(const cv::Mat& crop, std::vector<cv::Point2f>& points) const {
    cv::Mat values;
    crop.convertTo(values, CV_32F);
    cnn::Tensor input, output;
    input.resize(net->input_size());
    // Copies the crop as one run of raw 0 to 255 values without rescaling. The converted matrix is
    // newly allocated and thus continuous; the crop must have exactly as many pixels as the
    // network input.
    std::copy(values.ptr<float>(), values.ptr<float>() + values.total(), input.data());
    net->forward(input, output);
    const cnn::Size output_size = output.size();
    QEL_ASSERT(output_size.channels == 6 || output_size.channels == 12, 0);
    const float* out = output.data();
    points.clear();
    // The first two outputs are the class values; the rest are x, y pairs, so 6 channels give two
    // points and 12 give five.
    for (std::uint64_t k = 0; k < (output_size.channels - 2) / 2; ++k) points.emplace_back(out[2 + 2 * k], out[3 + 2 * k]);
    // exp(o0) / (exp(o0) + exp(o1)), written so that large class values do not overflow.
    return 1.0f / (1.0f + std::exp(out[1] - out[0]));
}

float LBFDetector::Verifier::scoreRect(const cv::Mat& gray, const cv::Rect& rect, float angle,
                                       std::vector<cv::Point2f>& points) const {
    const float side = static_cast<float>(input_side);
    // The longer side of the rectangle fills the crop, which keeps the aspect ratio; a non-square
    // rectangle also takes in surroundings along its shorter side. Areas outside the image are
    // filled with black.
    const float scale = side / static_cast<float>(std::max(rect.width, rect.height));
    const cv::Matx23f m = cropTransform(side, scale, angle, rect.x + 0.5f * rect.width, rect.y + 0.5f * rect.height);
    cv::Mat crop;
    cv::warpAffine(gray, crop, m, cv::Size(input_side, input_side), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    std::vector<cv::Point2f> crop_points;
    const float score = run(crop, crop_points);
    points = mappedBack(m, crop_points);
    return score;
}

std::vector<DetectedFace> LBFDetector::detect(const std::shared_ptr<imaget::ImageT>& image,
                                              const DetectionParams& options, const cv::Mat& mask) {
    QEL_ASSERT(image, 0);
    // Refused before scanning: the scan would never end.
    QEL_ASSERT(std::isfinite(options.scale_factor) && options.scale_factor > 1, 0xbe7e874f);
    QEL_ASSERT(options.window_size.width >= 1 && options.window_size.height >= 1, 0x117a0fce);
    const cv::Mat gray = image->getGray();
    QEL_ASSERT(pyramidLevels(gray, options) <= kMaxPyramidLevels, 0x58590e79);

    std::optional<MaskIntegral> integral;
    // An absent mask leaves `integral` unset, and the whole image is then scanned.
    if (mask.data && mask.total() > 0) {
        QEL_ASSERT(mask.type() == CV_8UC1, 0xe928c869);
        integral.emplace(mask);
    }
    const std::int32_t baseAngle = options.base_angle;
    QEL_ASSERT(int(baseAngle) >= 0 && int(baseAngle) < base_angles_size, 0);
    const AngleSet angle_set(kBaseAngles[baseAngle], options.with_angles ? -60 : 0, options.with_angles ? 60 : 0);
    const std::size_t angle_count = angle_set.angles.size();

    cv::Rect default_rect;
    if (options.one_face) {
        const cv::Point2f left(static_cast<float>(0.375 * gray.cols), static_cast<float>(0.6 * gray.cols));
        const cv::Point2f right(static_cast<float>(0.625 * gray.cols), static_cast<float>(0.6 * gray.cols));
        // A fallback face placed from assumed eye positions, verified later whatever the cascade
        // finds. Only the centre and size of the rotated rectangle are kept: centre x 100 and
        // width 60 give a left edge of 70.
        const cv::RotatedRect r = lbf::rectFromEyes(params, left, right, gray.cols, gray.rows);
        default_rect = cv::Rect(static_cast<int>(r.center.x - 0.5 * r.size.width),
                                static_cast<int>(r.center.y - 0.5 * r.size.height), static_cast<int>(r.size.width),
                                static_cast<int>(r.size.height));
    }

    const int ow = options.window_size.width, oh = options.window_size.height;
    std::vector<std::vector<cv::Rect>> candidates(angle_count);
    struct Rejected {
        cv::Rect rect;
        std::size_t angle;
        std::int32_t passed;
        float score;
    };
    // The refused window that came nearest to passing: most trees passed, then the higher score.
    // It is tracked across all scales and angles.
    std::optional<Rejected> best_rejected;

    for (float t = 1.0f;; t *= options.scale_factor) {
        // Positions are counted on a grid of t image pixels, as if the image were shrunk by t. For
        // 640 columns, t = 2 and a 24-wide window, x runs from 0 to 320 - 24 = 296.
        const float W = std::rint(static_cast<float>(gray.cols) / t) - static_cast<float>(ow);
        if (W < 0) break;
        const float H = std::rint(static_cast<float>(gray.rows) / t) - static_cast<float>(oh);
        if (H < 0) break;
        const float ww = std::rint(t * static_cast<float>(ow)), wh = std::rint(t * static_cast<float>(oh));
        // Windows only grow with t, so one that is too large ends the scan, while one that is
        // still too small merely moves on to the next scale.
        if (static_cast<float>(options.max_size.width) < ww || static_cast<float>(options.max_size.width) < wh) break;
        if (static_cast<float>(options.min_size.width) > ww || static_cast<float>(options.min_size.width) > wh) continue;
        // Up to t = 2 every other grid position is visited, because neighbours there lie at most
        // two image pixels apart.
        const int step = t > 2 ? 1 : 2;
        float fx = 0, fy = 0;
        if (integral) {
            // Mask pixels per grid position, which lets the mask have a different resolution from
            // the image.
            fx = t * static_cast<float>(static_cast<double>(integral->cols()) / gray.cols);
            fy = t * static_cast<float>(static_cast<double>(integral->rows()) / gray.rows);
        }
        const int last_y = static_cast<int>(H), last_x = static_cast<int>(W);
        for (int y = 0; y <= last_y; y += step) {
            for (int x = 0; x <= last_x;) {
                if (integral) {
                    const int y0 = static_cast<int>(std::floor(fy * y));
                    const int y1 = static_cast<int>(std::floor(fy * (y + oh - 1))) + 1;
                    const int x0 = static_cast<int>(std::floor(fx * x));
                    const int x1 = static_cast<int>(std::floor(fx * (x + ow - 1))) + 1;
                    // Skips the window before the costly cascade when the mask bytes under it add
                    // up to less than the window's perimeter. For 24 x 24 the limit is 96: a
                    // single byte of 255 is enough, but bytes of 1 must number at least 96.
                    if (integral->sum(y0, y1, x0, x1) < 2 * (std::int64_t{ow} + oh)) {
                        x += step;
                        continue;
                    }
                }
                // The cascade gets the unrounded corner, while the stored rectangle is truncated
                // to whole pixels.
                const float wx = t * static_cast<float>(x), wy = t * static_cast<float>(y);
                const cv::Rect rect(static_cast<int>(wx), static_cast<int>(wy), static_cast<int>(ww), static_cast<int>(wh));
                bool accepted = false;
                std::int32_t deepest = 0;
                // Every angle is tried even after a hit, because hits are grouped per angle and
                // `deepest` needs the best depth of them all.
                for (std::size_t j = 0; j < angle_count; ++j) {
                    const CascadeResult r = runCascade(gray, wx, wy, ww, wh, angle_set.sins[j], angle_set.coss[j]);
                    deepest = std::max(deepest, r.passed);
                    if (r.accepted) {
                        accepted = true;
                        candidates[j].push_back(rect);
                    } else if (!best_rejected || r.passed > best_rejected->passed ||
                               (r.passed == best_rejected->passed && r.score > best_rejected->score)) {
                        best_rejected = Rejected{rect, j, r.passed, r.score};
                    }
                }
                // The sooner every angle was refused, the further the scan jumps, as a face is
                // unlikely to be close by. With step 2, a deepest count of 12 moves x by 10 grid
                // positions; any hit keeps the fine step so that neighbouring hits can gather for
                // grouping.
                x += accepted ? step : deepest <= 9 ? 9 * step : deepest <= 19 ? 5 * step : deepest <= 59 ? 3 * step : step;
            }
        }
    }

    std::vector<cv::Rect> face_rects;
    std::vector<float> angles;
    for (std::size_t j = 0; j < angle_count; ++j) {
        // The grouped rectangles replace the raw hits in place. Since angles are grouped apart,
        // one face may survive at several of them; the duplicate test after verification settles
        // that.
        lbf::groupRectangles(candidates[j], options.min_neighbors, nullptr, nullptr, nullptr, kGroupEps);
        for (const cv::Rect& r : candidates[j]) {
            face_rects.push_back(r);
            angles.push_back(angle_set.angles[j]);
        }
    }
    // In one-face mode the verifier also judges the assumed face and the best refused window, so a
    // face can be returned when the cascade accepted nothing. Both still have to beat the
    // threshold.
    if (options.one_face) {
        face_rects.push_back(default_rect);
        angles.push_back(angle_set.base_angle);
        if (best_rejected) {
            face_rects.push_back(best_rejected->rect);
            angles.push_back(angle_set.angles[best_rejected->angle]);
        }
    }

    std::vector<Candidate> verified(face_rects.size());
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < face_rects.size(); ++i) {
        verified[i].angle = angles[i];
        verified[i].score = verifier.scoreRect(gray, face_rects[i], angles[i], verified[i].points);
        // A score that is not a number never passes; it is left out of the order.
        if (!std::isnan(verified[i].score)) order.push_back(i);
    }
    // Best score first, so that the duplicate test keeps the strongest of several overlapping
    // faces. Equal scores put the later index first, which makes the order fixed. NaN must stay
    // out, as it would break the ordering std::sort requires.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return verified[a].score != verified[b].score ? verified[a].score > verified[b].score : a > b;
    });

    // Half the growth, negative, so the enlarged rectangle keeps its centre: here -0.225. A
    // rectangle at x = 50 with width 100 becomes x = 27 (27.5 truncated) and width 145. The result
    // is not clipped to the image.
    const float k = (1 - kOutputScale) / 2;
    std::vector<DetectedFace> faces;
    std::vector<std::size_t> accepted;
    for (const std::size_t i : order) {
        if (!(verified[i].score > options.threshold)) continue;
        const bool duplicate = std::any_of(accepted.begin(), accepted.end(),
                                           [&](std::size_t a) { return isDuplicate(verified[i], verified[a]); });
        if (duplicate) continue;
        accepted.push_back(i);
        const cv::Rect& r = face_rects[i];
        const float w = static_cast<float>(r.width), h = static_cast<float>(r.height);
        DetectedFace face(cv::Rect(static_cast<int>(r.x + k * w), static_cast<int>(r.y + k * h),
                                   static_cast<int>(kOutputScale * w), static_cast<int>(kOutputScale * h)));
        face.eyes_flag = true;
        face.left_eye = verified[i].points[0];
        face.right_eye = verified[i].points[1];
        face.score_flag = true;
        face.score = verified[i].score;
        face.up_flag = true;
        // Unit vector towards the top of the head, with y pointing down: angle 0 gives (0, -1),
        // and 90 degrees gives (-1, 0), towards the left.
        face.up = cv::Point2f(-std::sin(verified[i].angle), -std::cos(verified[i].angle));
        faces.push_back(face);
        if (options.one_face) break;
    }
    return faces;
}

bool LBFDetector::checkFace(const std::shared_ptr<imaget::ImageT>& img, const cv::Point2f& left_eye,
                            const cv::Point2f& right_eye, const DetectionParams& options) {
    QEL_ASSERT(img, 0);
    const cv::RotatedRect r = lbf::rectFromEyes(params, left_eye, right_eye, img->cols, img->rows);
    // OpenCV gives the rectangle's angle in degrees clockwise, while cropTransform takes radians
    // the other way round, hence the sign change.
    const float angle = static_cast<float>(-r.angle * CV_PI / 180);
    const float side = static_cast<float>(verifier.input_side);
    const float scale = side / std::max(r.size.width, r.size.height);
    const cv::Matx23f m = cropTransform(side, scale, angle, r.center.x, r.center.y);
    const cv::Mat crop = imaget::warpAffine(true, img, m, cv::Size(verifier.input_side, verifier.input_side), false,
                                            cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0))
                             ->getGray();
    std::vector<cv::Point2f> points;
    // The points are needed only to call run; just the score decides, and a NaN score compares
    // false.
    return verifier.run(crop, points) > options.threshold;
}

}  // namespace qel::detector
