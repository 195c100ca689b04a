#pragma once
// Image helpers of the processing blocks: face crops and alignment by the landmarks a Context
// holds, scaled areas reaching beyond the image, letterboxes and the network input blob. Pure functions; any thread, each
// call on its own images and Contexts (a Context is not thread-safe). Included by the blocks'
// sources only: it brings in OpenCV's core.
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "data/context/v2/context.h"

namespace qel::modules {

// The values a block's network reads from a float image (an 8-bit image is read as 0 to 255).
struct ImageRange {
    double low;
    double high;
};
constexpr ImageRange kByteImageRange{0, 255};
constexpr ImageRange kUnitImageRange{0, 1};
constexpr ImageRange kSignedUnitImageRange{-1, 1};

// The detectors' code for an image neither 8-bit nor float.
constexpr std::uint32_t kDetectorImageDepthCode = 0x11113333;
constexpr std::uint32_t kImageNotFiniteCode = 0x2f6b1e01;
constexpr std::uint32_t kImageOutOfRangeCode = 0x2f6b1e02;

// The image of a block's "image" entry (the NDARRAY form) as a header over its bytes. A depth
// other than 8U and 32F fails with `depth_code` ("only 8U and 32F image types are suported").
// Given the `range` the block reads, a float image holding a value that is not a finite number
// fails with kImageNotFiniteCode, and one holding a value further beyond the range than four
// times its width with kImageOutOfRangeCode: a network fed such values answers anything.
cv::Mat blockImage(const data::context::v2::Context& entry, std::uint32_t depth_code,
                   const std::optional<ImageRange>& range = std::nullopt);

// The 21-point layout in pixels (fractions times `width` and `height`) from an object's
// "keypoints": its named landmarks when it holds all 21 (those of the last fit, or the
// caller's), else the points addNamedLandmarks names, in its order.
void extract21Landmarks(const data::context::v2::Context& keypoints, std::vector<cv::Point2f>& points, int width,
                        int height);

// The 2 x 3 float similarity map from a `size` x `size` face crop to the image: the five-point
// template crop of the face's 21 landmarks (eyes, nose tip, mouth corners) in `image`'s pixels.
// Warps apply it as the inverse map.
cv::Mat getFaceAlignmentTransform(const data::context::v2::Context& keypoints, const cv::Mat& image, int size);

// `destination` (may be `source`) becomes `source` warped into `size` by the inverse map
// `transform`: bilinear, constant border 0; a map that shrinks by more than 2 samples k x k
// points per output pixel and averages them.
void warpAffineAntialiased(const cv::Mat& source, cv::Mat& destination, const cv::Mat& transform,
                           const cv::Size& size);

// Replaces `image` by its `size` x `size` crop aligned by the current object's "keypoints"
// (context["objects"][context["objects@current_id"]], a negative index counting from the end).
void alignFaceByKeypoints(cv::Mat& image, const data::context::v2::Context& context, int size);

// Replaces `image` by a view of the square around the current object's "left_eye", "right_eye"
// and "mouth", moved inside the image and cut so that its last two columns and rows stay out.
// A region that keeps no pixel of the image fails with 0x3a9e5c20.
void cropFaceByEyesAndMouth(cv::Mat& image, const data::context::v2::Context& context);

// How much of a face an image of `size` holds: the share (0 to 1) of the face's region outside
// the image, the larger of its "bbox" (as given) and of the square cropFaceByEyesAndMouth cuts
// around its "left_eye", "right_eye" and "mouth" (when "keypoints" holds their "proj" as
// doubles; outside the image less its last column and row, which that crop keeps out).
// Detectors keep their boxes within the image: the key points tell how much of a face cut by its
// edge is gone. Not a number for a region that is not finite or has no area, which the crops
// refuse.
double faceShareOutside(const data::context::v2::Context& object, const cv::Size& size);

// `area` of `image` (pixels; it may reach beyond the image, which is continued by `outside`)
// scaled to `size` bilinearly as cv::resize scales the area's pixels, without making the area:
// time and memory go with `size` alone. An area within the image gives cv::resize's own values;
// elsewhere the samples are cv::resize's (clamped to the area's first and last pixels), weighed
// in floats and rounded to the image's depth (one 8-bit level from cv::resize's at most). 8-bit
// or float images of 1 to 4 channels (else 0x3a9e5c15); an empty area or size: 0x3a9e5c16.
cv::Mat resizeExtendedArea(const cv::Mat& image, const cv::Rect& area, cv::Size size, const cv::Scalar& outside);

// `result` becomes the box [x1, y1, x2, y2] of `image` (corners truncated toward zero; 0 where
// the box lies beyond the image) scaled to fit `width` x `height` keeping its aspect, centred
// and padded to that size with the colour (200, 0, 0). Only the image's pixels are read, so a
// box far larger than the image costs no more than one within it. Returns the left pad, the top
// pad and the scale (box pixels per result pixel). A box not finite (0x3a9e5c11), inverted
// (0x3a9e5c12), empty (0x3a9e5c14) or too narrow to keep a pixel (0x3a9e5c17) is refused.
std::array<double, 3> letterboxBox(const cv::Mat& image, const std::array<double, 4>& box, int width, int height,
                                   cv::Mat& result);

}  // namespace qel::modules

namespace qel::modules::BaseDetection {

// Replaces `image` by a `width` x `height` canvas of its own type, 0 but for the image scaled
// (bilinear) to fit and centred. Returns the x and y offsets and the scale with which a canvas
// point (u, v) maps back to the source point (u * scale - x, v * scale - y).
std::tuple<int, int, double> letterbox(cv::Mat& image, int width, int height);

// The {1, channels, rows, cols} blob of `image`, plane c holding its channel c: a gray image
// counts as three equal channels, `swap` exchanges the first and third, 8-bit values become
// floats times 1/255 when `type` is CV_32F, float values are taken as they are. Channels past
// `channels` are dropped; more channels than the image has, or a `type` other than the
// resulting depth, are refused. `image` is only read.
cv::Mat blobFromImage(const cv::Mat& image, int channels, bool swap, int type);

}  // namespace qel::modules::BaseDetection
