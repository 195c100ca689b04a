/*
 * Supplies the steps that face estimation blocks share: visiting each face, cutting and scaling
 * its region, making the float input, and decoding and placing the results. The steps find the
 * face through the Context: forEachFace sets "objects@current_id", and the crops, the edge test
 * and placeResults read it back through currentIndex. An image passes from imageOf through a crop
 * and resizedInput to defaultBlob, and storeInput leaves the tensor under "objects@input" for the
 * model. Faults are raised as errors rather than returned, so a caller that must keep its Context
 * intact runs the steps on a copy, as BaseEstimationModule::process does.
 */
#include "modules/base_estimation_module.h"

#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "face_geometry/crop_share.h"
#include "modules/functions/edge_bounds.h"
#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "modules/input_adapters.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {
// Retyped to 64 bits because forEachFace stores the index as a 32-bit integer.
std::int64_t currentIndex(const Context& ctx) { return ctx.at("objects@current_id").retype_as<long long>(); }
}  // namespace

BaseEstimationModule::BaseEstimationModule(const Context&) {}

BaseEstimationModule::~BaseEstimationModule() = default;

void BaseEstimationModule::process(Context& ctx) {
    if (!perObject || !ctx.contains("objects")) {
        innerBlock->process(ctx);
        return;
    }
    // forEachFace erases the current index only when it finishes. Running it on the copy keeps a
    // leftover index out of the caller's Context when the inner block throws.
    keepOnFailure(ctx, [&](Context& run) { forEachFace(run, [&] { innerBlock->process(run); }); });
}

void forEachFace(Context& ctx, const std::function<void()>& step) {
    // "objects" is looked up again on each pass because `step` works on the same Context and may
    // change or replace the array; a reference held across the call could dangle.
    for (std::int32_t i = 0; std::size_t(i) < ctx.at("objects").size(); ++i) {
        if (!isFaceObject(ctx.at("objects").at(i))) continue;
        ctx["objects@current_id"] = i;
        step();
    }
    ctx.erase("objects@current_id");
}

std::int32_t readIntFromBuffer(const unsigned char* buffer, std::size_t size, std::size_t offset) {
    // The order of the tests matters: `offset <= size` comes first so that `size - offset` cannot
    // wrap. With 8 bytes, offset 4 passes, offset 5 leaves only 3 bytes and fails, and offset 9
    // fails before the subtraction.
    QEL_ASSERT_EXPLAINED_NOEXPR(buffer != nullptr && offset <= size && size - offset >= sizeof(std::int32_t),
                                0x5e7a0c11, "an integer of the parameter block reaches past its end", "");
    std::int32_t value;
    // Copied rather than read through a cast pointer, since the offset need not be aligned for an
    // integer.
    std::memcpy(&value, buffer + offset, sizeof value);
    return value;
}

namespace estimation_details {

cv::Mat imageOf(const Context& ctx, const std::optional<ImageRange>& range) {
    return blockImage(imageEntry(ctx), 0x7a11d233, range);
}

namespace {
long roundAway(double value) { return std::lround(value); }

// A pixel coordinate truncated toward zero and clamped into 0..limit (not a number: 0).
int clampedPixel(double value, int limit) {
    // Written as a negation so that NaN lands here too. The limit is tested before the cast,
    // because converting a double beyond int's range is undefined. With limit 640, -3.2 gives 0,
    // 639.9 gives 639 and 700 gives 640.
    if (!(value > 0)) return 0;
    return value >= limit ? limit : int(value);
}
}  // namespace

cv::Mat cropBox(const cv::Mat& image, const Context& ctx) {
    const std::array<double, 4> box = boxOf(ctx.at("objects")[currentIndex(ctx)]);
    // Must come before the clamping, which would quietly turn NaN into 0 and infinity into an
    // image edge.
    for (const double corner : box)
        QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(corner), 0x5e7a0c1c,
                                    "the face's \"bbox\" holds a value that is not a finite number", "");
    const int W = image.cols, H = image.rows;
    // The box holds fractions of the image: 0.25, 0.25, 0.5, 0.75 on 640 x 480 gives columns 160
    // to 320 and rows 120 to 360.
    const int x1 = clampedPixel(box[0] * W, W), y1 = clampedPixel(box[1] * H, H);
    const int x2 = clampedPixel(box[2] * W, W), y2 = clampedPixel(box[3] * H, H);
    // Clamping moves both corners of a box that lies wholly beyond one side to the same edge, so
    // such a box is refused here, as is one thinner than a pixel that truncates to nothing.
    QEL_ASSERT_EXPLAINED_NOEXPR(x1 != x2 && y1 != y2, 0x5e7a0c19, "the face box gives an empty crop", "");
    // Corners stored in swapped order still give a valid range.
    return image(cv::Range(std::min(y1, y2), std::max(y1, y2)), cv::Range(std::min(x1, x2), std::max(x1, x2)));
}

namespace {
// The object's key points, checked before the crops read them (their reads would add a missing
// member to the caller's object).
const Context& currentKeypoints(const Context& ctx) {
    return requiredEntry(ctx.at("objects")[currentIndex(ctx)], "keypoints", "the object");
}
}  // namespace

cv::Mat cropByEyesAndMouth(const cv::Mat& image, const Context& ctx) {
    const Context& keypoints = currentKeypoints(ctx);
    for (const char* name : {"left_eye", "right_eye", "mouth"})
        requiredEntry(requiredEntry(keypoints, name, "the object's \"keypoints\""), "proj",
                      std::string("the landmark \"") + name + "\"");
    // A second header over the same pixels; the helper hands its result back through this
    // argument, and the caller's `image` keeps its own extent.
    cv::Mat cut = image;
    cropFaceByEyesAndMouth(cut, ctx);
    return cut;
}

cv::Mat alignedByKeypoints(const cv::Mat& image, const Context& ctx, int side) {
    currentKeypoints(ctx);  // the rest is read without inserting
    cv::Mat aligned = image;
    alignFaceByKeypoints(aligned, ctx, side);
    return aligned;
}

namespace {
// The crop square of kind 2 of `box` (fractions) on an image of W x H: its centre and half side.
struct RoiSquare {
    double cx, cy;
    long h;
};
// A box of 0.25 to 0.75 both ways on a 200 x 200 image has m = 100, so size is 158, h is 79 and
// the centre is (100, 114). The integer halving drops an odd pixel: a size of 159 also gives 79.
RoiSquare roiSquareOf(const std::array<double, 4>& box, double W, double H) {
    const double x1 = box[0] * W, y1 = box[1] * H, x2 = box[2] * W, y2 = box[3] * H;
    const double m = (x2 - x1 + y2 - y1) / 2;
    const double size = std::trunc(1.58 * m);
    // Bounds the size before it is cast to long; a NaN or infinite corner also ends here.
    QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(size) && std::fabs(size) < 1 << 24, 0x5e7a0c14,
                                "the face box is not a finite region of the image", "");
    return {x2 - (x2 - x1) / 2, y2 - (y2 - y1) / 2 + 0.14 * m, long(size) / 2};
}
}  // namespace

double roiShareOutside(const cv::Size& size, const Context& ctx) {
    // Uses the unrounded square and only reads the object, so a face can be measured before any
    // crop has written "roi_bbox".
    const RoiSquare square = roiSquareOf(boxOf(ctx.at("objects")[currentIndex(ctx)]), size.width, size.height);
    const double side = 2.0 * double(square.h);
    return crop_by_fda::shareOutside(cv::Rect2d(square.cx - double(square.h), square.cy - double(square.h), side, side),
                                     size);
}

cv::Rect roiSquare(const cv::Mat& image, Context& ctx) {
    Context& object = ctx["objects"][currentIndex(ctx)];
    const double W = image.cols, H = image.rows;
    const RoiSquare square = roiSquareOf(boxOf(object), W, H);
    const double cx = square.cx, cy = square.cy;
    const long h = square.h;
    Context roi;
    roi.reserve(4);
    // Taken from the unrounded corners, so these fractions can differ from the returned pixel
    // square by up to half a pixel per edge. For a centre x of 100, h = 79 and W = 200, the left
    // value is 0.105.
    for (double v : {(cx - h) / W, (cy - h) / H, (cx + h) / W, (cy + h) / H}) roi.push_back(v);
    object["roi_bbox"] = std::move(roi);  // replaced: a refit maps through its own square

    // Each corner is rounded by itself, halves away from zero, so the width is not always 2h: a
    // centre of 0.5 with h = 1 gives -1 and 2, a width of 3. That is why width and height are
    // taken from the corners below.
    const long sx = roundAway(cx - h), sy = roundAway(cy - h), ex = roundAway(cx + h), ey = roundAway(cy + h);
    // A size below 2 pixels halves to h = 0 and is refused here, as is the negative h that a box
    // with both corner pairs swapped produces.
    QEL_ASSERT_EXPLAINED_NOEXPR(ex - sx > 0 && ey - sy > 0, 0x5e7a0c15, "the face box gives an empty crop", "");
    // Far enough out that no image reaches it (and the corners stay within int).
    QEL_ASSERT_EXPLAINED_NOEXPR(std::labs(sx) < 1 << 28 && std::labs(sy) < 1 << 28, 0x5e7a0c16,
                                "the crop square does not overlap the image", "");
    return {int(sx), int(sy), int(ex - sx), int(ey - sy)};
}

namespace {
// Whether the object's "bbox" reaches an edge of the image: detectors hold their boxes within the
// image, so such a box holds only the part of its face the image does.
bool boxOnImageEdge(const Context& object) {
    if (!object.contains("bbox")) return false;
    const std::array<double, 4> box = boxOf(object);
    // Touching the edge is enough: exactly 0 or exactly 1 counts. The min and max make swapped
    // corners behave the same.
    return std::min(box[0], box[2]) <= 0 || std::min(box[1], box[3]) <= 0 || std::max(box[0], box[2]) >= 1 ||
           std::max(box[1], box[3]) >= 1;
}
}  // namespace

bool judgesCurrentFace(Context& ctx, const cv::Size& size, const char* key, int crop) {
    if (!ctx.contains("objects") || ctx.at("objects").size() == 0) return true;  // the whole image is the face
    const std::int64_t current = currentIndex(ctx);
    const Context& object = ctx.at("objects")[current];
    // A share that is NaN skips both adjustments below and goes to edge_bounds::judges unchanged.
    double share = faceShareOutside(object, size);
    if (!std::isnan(share) && (crop == 0 || crop == 2) && boxOnImageEdge(object)) share = 1;
    // Taking the larger share means the square can only raise what the box gave: a share already
    // set to 1 for an edge box is never lowered.
    if (!std::isnan(share) && crop == 2) share = std::max(share, roiShareOutside(size, ctx));
    if (edge_bounds::judges(share)) return true;
    ctx["objects"][current].erase(key);
    return false;
}

void requireOverlap(const cv::Mat& image, const cv::Rect& square) {
    QEL_ASSERT_EXPLAINED_NOEXPR((square & cv::Rect(0, 0, image.cols, image.rows)).area() > 0, 0x5e7a0c16,
                                "the crop square does not overlap the image", "");
}

cv::Mat cropRoiBox(const cv::Mat& image, Context& ctx) {
    const cv::Rect square = roiSquare(image, ctx);
    const long W = image.cols, H = image.rows;
    long sx = square.x, sy = square.y, ex = square.br().x, ey = square.br().y;
    const long dw = square.width, dh = square.height;
    // A square inside the image of one or three channels is the image's own pixels: a view.
    if (sx >= 0 && sy >= 0 && ex <= W && ey <= H && (image.channels() == 1 || image.channels() == 3))
        return image(cv::Range(int(sy), int(ey)), cv::Range(int(sx), int(ex)));
    // Three channels stay three and the rest become one, so a four-channel image comes out gray.
    // It takes this path even when the square lies inside the image.
    cv::Mat canvas = cv::Mat::zeros(int(dh), int(dw), CV_MAKETYPE(image.depth(), image.channels() == 3 ? 3 : 1));
    // Source and destination ranges are trimmed together so their sizes stay equal. With W = 100,
    // a square from -10 to 50 copies source columns 0 to 50 into canvas columns 10 to 60; one from
    // 80 to 130 copies 80 to 100 into 0 to 20.
    long dsx = 0, dsy = 0, dex = dw, dey = dh;
    if (sx < 0) { dsx = -sx; sx = 0; }
    if (ex > W) { dex = dw + W - ex; ex = W; }
    if (sy < 0) { dsy = -sy; sy = 0; }
    if (ey > H) { dey = dh + H - ey; ey = H; }
    // Has to precede the slicing: a square from 120 to 160 on W = 100 has been trimmed to 120 to
    // 100 by now, which is not a valid range.
    requireOverlap(image, square);
    cv::Mat source = image(cv::Range(int(sy), int(ey)), cv::Range(int(sx), int(ex)));
    QEL_ASSERT_EXPLAINED_NOEXPR(source.channels() != 2, 0x5e7a0c17, "a face crop needs a gray or colour image", "");
    // One and three channels already match the canvas, so this converts a four-channel source.
    if (source.channels() != canvas.channels()) {
        cv::Mat converted;
        cv::cvtColor(source, converted, source.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
        source = converted;
    }
    // copyTo writes into the canvas only because size and type match the slice; on a mismatch it
    // would allocate a new matrix for the temporary header and leave the canvas black.
    source.copyTo(canvas(cv::Range(int(dsy), int(dey)), cv::Range(int(dsx), int(dex))));
    return canvas;
}

cv::Mat resizedInput(const cv::Mat& image, int side, bool swap) {
    cv::Mat resized;
    // The result has its own pixels, so the channel swap below does not reach the caller's image
    // even when the crop is a view of it.
    cv::resize(image, resized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    if (swap && resized.channels() >= 3) cv::cvtColor(resized, resized, cv::COLOR_BGR2RGB);
    return resized;
}

void storeInput(Context& ctx, const cv::Mat& blob, std::size_t floats) {
    QEL_ASSERT_EXPLAINED_NOEXPR(blob.isContinuous() && blob.depth() == CV_32F && blob.total() * std::size_t(blob.channels()) >= floats,
                                0x5e7a0c13, "the model input is smaller than the model takes", "");
    // A network's answer to values that are not numbers would read as a verdict.
    const cv::Mat values(1, int(floats), CV_32F, blob.data);
    QEL_ASSERT_EXPLAINED_NOEXPR(cv::checkRange(values), 0x5e7a0c1b,
                                "the image gives the model values that are not finite numbers", "");
    if (blob.total() * std::size_t(blob.channels()) == floats) {  // the blob's own bytes, held by the buffer
        // The deleter's captured cv::Mat holds a reference to the pixels, so they live as long as
        // the buffer. This works for a blob that owns its memory, not for a header over borrowed
        // bytes.
        ctx["objects@input"][0]["input_ptr"] = inference::ByteBuffer(blob.data, [held = blob](unsigned char*) mutable { held.release(); });
        return;
    }
    inference::ByteBuffer bytes = inference::allocateBytes(floats * sizeof(float));
    if (!bytes) throw std::bad_alloc();
    std::memcpy(bytes.get(), blob.data, floats * sizeof(float));
    ctx["objects@input"][0]["input_ptr"] = std::move(bytes);
}

cv::Mat defaultBlob(const cv::Mat& image, int channels, bool normalize, const double mean[3], const double spread[3]) {
    if (channels != 3 || (image.channels() != 1 && image.channels() != 3))
        utils::rassert::failWithText("Need 1 or 3 channels image (Gray or RGB)", 0x11561384);
    cv::Mat blob = BaseDetection::blobFromImage(image, 3, false, CV_32F);
    if (normalize) {
        const std::size_t plane = std::size_t(image.rows) * std::size_t(image.cols);
        for (int j = 0; j < 3; ++j) {
            const float m = float(mean[j]), d = float(spread[j]);
            // The blob is planar, so channel j starts j * rows * cols floats in. With mean and
            // spread 0.5, a value of 1 stays 1 and a value of 0 becomes -1.
            float* values = blob.ptr<float>() + plane * std::size_t(j);
            for (std::size_t k = 0; k < plane; ++k) values[k] = (values[k] - m) / d;  // in place
        }
    }
    return blob;
}

std::vector<float> decodeScores(const unsigned char* output, const std::vector<long long>& shape, std::uint32_t batch_code) {
    if (shape.empty() || shape[0] != 1) utils::rassert::failWithText("batch output not supported yet", batch_code);
    // A shape of just [1] counts as a single score. Further extents are ignored, and the caller
    // must supply at least n floats in `output`.
    const long long n = shape.size() > 1 ? shape[1] : 1;
    QEL_ASSERT_EXPLAINED_NOEXPR(n >= 0, 0x5e7a0c1a, "the model output has a negative extent", "");
    std::vector<float> values(static_cast<std::size_t>(n));
    if (n > 0) std::memcpy(values.data(), output, values.size() * sizeof(float));
    // Called only for its throw, so no score leaves this function unless all of them are finite.
    for (const float v : values) finiteScore(v);
    return values;
}

double finiteScore(double value) {
    QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(value), 0x5e7a0c18, "the model gave a value that is not a finite number", "");
    return value;
}

}  // namespace estimation_details

void placeResults(Context& ctx, std::size_t results, const std::function<void(Context& object, std::size_t i)>& write) {
    if (ctx.contains("objects") && ctx.at("objects").size() > 0) {
        // "objects@current_id" must be set whenever "objects" is not empty. The results all go
        // into this one object, so a `write` that reuses a key for another i replaces the earlier
        // value.
        Context& object = ctx["objects"][currentIndex(ctx)];
        for (std::size_t i = 0; i < results; ++i) write(object, i);
        return;
    }
    // Built aside and moved in at the end, so a throwing `write` leaves "objects" as it was. With
    // no results, "objects" becomes an empty array.
    Context objects = Context::createArray();
    objects.reserve(results);
    for (std::size_t i = 0; i < results; ++i) {
        Context object;
        object["id"] = static_cast<long long>(i);
        object["class"] = "face";
        write(object, i);
        objects.push_back(std::move(object));
    }
    ctx["objects"] = std::move(objects);
}

}  // namespace qel::modules
