/*
 * Builds face samples, checks the rules that later reads rely on, and maps coordinates between the
 * stored image and the whole frame. Creation and downscaling share one crop computation: create
 * uses it only to turn down faces that are too small, while downscaleToPreferredSize cuts and
 * scales the picture by it and moves the landmarks, iris points and rectangle along. The offset
 * and scale recorded there are what the getters undo to report positions in the frame. The
 * landmark, eye and angle getters check the sample's type before they read, and a mismatch ends in
 * an assertion.
 */
#include "raw_sample/raw_sample.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "api_base/call_scope.h"
#include "image/image_builders.h"
#include "image/image_geometry.h"
#include "image/image_t.h"
#include "raw_sample/sample_bounds.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using qel::fitter::QelKeyPoints;

// In pixels. Larger faces are scaled down to this size and smaller ones are never enlarged: a size
// of 220 gives a scale of 0.5, a size of 80 gives 1.
constexpr double kPreferredFaceSize = 110;
// Margin on each side of the face as a multiple of its size: a size of 100 adds 250 pixels to the
// left, right, top and bottom before clamping.
constexpr double kCropMarginFaces = 2.5;
// Compared with the difference of two inclusive indices, so the smallest accepted crop is 11
// pixels wide or high, not 10.
constexpr int kMinCropExtent = 10;

}  // namespace

RawSample::RawSample() = default;
// Builds a default sample and then assigns to it, so the copy holds exactly what operator=
// transfers.
RawSample::RawSample(const RawSample& other) : RawSample() { *this = other; }
RawSample& RawSample::operator=(const RawSample&) = default;
RawSample::~RawSample() = default;

const RawSample& RawSample::fromAddress(std::int64_t address) {
    const void* p = reinterpret_cast<const void*>(static_cast<std::intptr_t>(address));
    // The number is not dereferenced here: holdLive sees it first. Zero skips the lookup and
    // becomes null, so it fails with the same error as an object of the wrong kind.
    const apiObject* const ptr2 = address != 0 ? CallScope::holdLive(p) : nullptr;
    QEL_ASSERT_EXPLAINED(ptr2, 0x6001ae69, "wrong sample", "");
    return fromImpl(dynamic_cast<const RawSampleImpl*>(ptr2));
}

RawSample RawSample::create(const ImagePtr& source_image, const KeyPoints& keypoints, const cv::RotatedRect& rrect,
                            std::int32_t id, std::int32_t type, bool& fail_low_size, const KeyPoints& iris_keypoints,
                            double yaw, double pitch, double roll, float score, float face_visibility_score) {
    // Cleared before any check, so a stale true from the caller cannot survive a path that ends in
    // a failed assertion.
    fail_low_size = false;
    QEL_ASSERT(source_image, 0x658a917a);
    QEL_ASSERT(type == RawSample::SAMPLE_TYPE_FRONTAL || type == RawSample::SAMPLE_TYPE_LEFT_PROFILE ||
                   type == RawSample::SAMPLE_TYPE_RIGHT_PROFILE,
               0x2abd4848);
    // Profile samples must carry no landmarks. Frontal ones need both eyes, because the distance
    // between them is the face size used for the crop.
    if (type != SAMPLE_TYPE_FRONTAL) {
        QEL_ASSERT(keypoints.empty(), 0x23d44664);
    } else {
        QEL_ASSERT(!keypoints.empty(), 0xbcdb45ce);
        QEL_ASSERT(keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE), 0xfa5ac433);
        QEL_ASSERT(keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE), 0xab3184bf);
    }
    // These checks must come before the crop computation, which casts coordinates to int; that
    // cast is undefined for values an int cannot hold.
    requireBoundedRectangle(rrect, 0x9583ed20, "RawSample::create");
    requireBoundedPoints(keypoints, 0x79faba70, "RawSample::create: landmark");
    requireBoundedPoints(iris_keypoints, 0xa0e4c052, "RawSample::create: iris landmark");

    // Only the low-size flag is used here. The sample keeps the whole image, with offset 0 and
    // scale 1, and downscaleToPreferredSize computes the crop again when it is wanted.
    const DownscaleParams params = computeDownscaleParams(source_image, keypoints, rrect, type);
    if (params.fail_low_size) {
        fail_low_size = true;
        return RawSample();
    }
    RawSample sample;
    sample._id = id;
    sample._type = type;
    sample._angles = {yaw, pitch, roll};
    sample._score = score;
    sample._image = imaget::makeOwned(source_image);
    sample._keypoints = keypoints;
    sample._iris_keypoints = iris_keypoints;
    sample._rrect = rrect;
    sample._face_visibility_score = face_visibility_score;
    return sample;
}

// Takes the box around all landmarks and rectangle corners, widens it by the margin and clamps it
// to the image. With eyes 220 apart the scale is 110 / 220 = 0.5 and the margin 550, so a box from
// x = 1000 to 1600 becomes 450 to 2150 before clamping.
RawSample::DownscaleParams RawSample::computeDownscaleParams(const ImagePtr& source_image, const KeyPoints& keypoints,
                                                             const cv::RotatedRect& rrect, std::int32_t type) {
    DownscaleParams params;
    QEL_ASSERT(source_image, 0xf0a35881);

    std::vector<cv::Point2d> points = keypoints.getPoints2d();
    // The corners cover a tilted rectangle fully, and they keep the point set non-empty for
    // profile samples, which have no landmarks.
    cv::Point2f corners[4];
    rrect.points(corners);
    for (const cv::Point2f& c : corners) points.emplace_back(c.x, c.y);
    double min_x = HUGE_VAL, min_y = HUGE_VAL, max_x = -HUGE_VAL, max_y = -HUGE_VAL;
    for (const cv::Point2d& p : points) {
        min_x = std::min(min_x, std::floor(p.x));
        max_x = std::max(max_x, std::ceil(p.x));
        min_y = std::min(min_y, std::floor(p.y));
        max_y = std::max(max_y, std::ceil(p.y));
    }

    double face_size;
    if (type != SAMPLE_TYPE_FRONTAL) {
        // Without eyes to measure, a share of the rectangle's width stands in for the face size: a
        // width of 300 gives 120.
        face_size = 0.4 * rrect.size.width;
    } else {
        const cv::Point2d left = keypoints.getPoint(QelKeyPoints::FF_LEFT_EYE);
        const cv::Point2d right = keypoints.getPoint(QelKeyPoints::FF_RIGHT_EYE);
        face_size = cv::norm(left - right);
    }
    // The test avoids a division by zero when both eyes coincide or the width is 0; the margin is
    // then 0 as well.
    params.scale = face_size > 0 ? std::min(kPreferredFaceSize / face_size, 1.0) : 1.0;

    const double margin = kCropMarginFaces * face_size;
    int x0 = static_cast<int>(std::floor(min_x - margin));
    int y0 = static_cast<int>(std::floor(min_y - margin));
    int x1 = static_cast<int>(std::ceil(max_x + margin));
    int y1 = static_cast<int>(std::ceil(max_y + margin));
    // Both ends are inclusive indices, hence the limit of cols - 1. A box wholly outside the image
    // collapses onto one edge and is turned down by the extent test below.
    x0 = std::min(std::max(x0, 0), source_image->cols - 1);
    x1 = std::min(std::max(x1, 0), source_image->cols - 1);
    y0 = std::min(std::max(y0, 0), source_image->rows - 1);
    y1 = std::min(std::max(y1, 0), source_image->rows - 1);
    // These formats share chroma between 2x2 pixels, so the crop must start on an even index and
    // have an even size. x0 = 7 becomes 6 and x1 = 20 becomes 19, a width of 14; the far end moves
    // inwards and so stays inside the image.
    if (source_image->is_original_yuv_nv()) {
        x0 -= x0 % 2;
        y0 -= y0 % 2;
        x1 -= 1 - x1 % 2;
        y1 -= 1 - y1 % 2;
    }
    // Tested after clamping and the parity step, since both can shrink the crop.
    if (x1 - x0 < kMinCropExtent || y1 - y0 < kMinCropExtent) {
        params.fail_low_size = true;
        return params;
    }
    params.crop = cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    return params;
}

RawSample& RawSample::fromImpl(RawSampleImpl& impl) {
    // A pointer cast gives null on a mismatch where a reference cast would throw std::bad_cast, so
    // the failure is reported as an engine error.
    auto* ptr2 = dynamic_cast<RawSample*>(&impl);
    QEL_ASSERT_EXPLAINED(ptr2, 0x6001ae69, "wrong sample", "");
    return *ptr2;
}

const RawSample& RawSample::fromImpl(const RawSampleImpl& impl) {
    // The const_cast only serves to reuse the other overload; the result is const again on return.
    return fromImpl(const_cast<RawSampleImpl&>(impl));
}

const RawSample& RawSample::fromImpl(const RawSampleImpl* impl) {
    // Casting a null pointer yields null, so one assertion covers both a null argument and an
    // object of another type.
    const auto* ptr2 = dynamic_cast<const RawSample*>(impl);
    QEL_ASSERT_EXPLAINED(ptr2, 0x6001ae69, "wrong sample", "");
    return *ptr2;
}

const RawSample::KeyPoints& RawSample::keypoints() const {
    QEL_ASSERT_EXPLAINED(_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE) &&
                             _keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE) && !_keypoints.empty(),
                         0x229242c5, "landmarks requested from raw sample without landmarks", "");
    return _keypoints;
}

// Undoes the shift and scale of downscaleToPreferredSize. With scale 0.5 and offset (450, 200),
// the point (100, 50) lies at (650, 300) in the frame.
cv::Point2d RawSample::toFrame(double x, double y) const {
    return {x / _image_scale + _image_offset.x, y / _image_scale + _image_offset.y};
}

// Only x and y are mapped; z and the visibility scores keep their values. The header fields are
// copied one by one, so a field added to the landmark set must be added here too or it is lost in
// the result.
RawSample::KeyPoints RawSample::mappedToFrame(const KeyPoints& set) const {
    KeyPoints mapped;
    mapped.points_source = set.points_source;
    mapped.with_directions = set.with_directions;
    mapped.top_direction = set.top_direction;
    mapped.front_direction = set.front_direction;
    mapped.with_face_visibility = set.with_face_visibility;
    mapped.face_visibility_score = set.face_visibility_score;
    mapped.with_points_visibility = set.with_points_visibility;
    std::vector<KeyPoints::Point> points = set.getPoints();
    for (KeyPoints::Point& p : points) {
        const cv::Point2d frame = toFrame(p.x, p.y);
        p.x = frame.x;
        p.y = frame.y;
    }
    mapped.setPoints(points);
    mapped.check();
    return mapped;
}

RawSample::KeyPoints RawSample::keypointsInOriginalImage() const { return mappedToFrame(keypoints()); }

// Unlike the landmarks, the iris set may be empty, so there is no check for eyes.
RawSample::KeyPoints RawSample::irisKeypointsInOriginalImage() const { return mappedToFrame(_iris_keypoints); }

RawSample::ImagePtr RawSample::image() const {
    QEL_ASSERT_EXPLAINED(_image, 0xf0a62746, "broken sample", "");
    return _image;
}

void RawSample::setOriginalImage(const ImagePtr& image) { _original_image = imaget::makeOwned(image); }

cv::Size2f RawSample::frameSize() const {
    if (_downscaled) return {static_cast<float>(_frame_width), static_cast<float>(_frame_height)};
    return {static_cast<float>(_image->cols), static_cast<float>(_image->rows)};
}

// Gives the upright box around the rotated rectangle in the frame, rounded outwards with inclusive
// ends: corners from 10.2 to 19.5 give x = 10 and width 20 - 10 + 1 = 11. It is not clamped, so it
// may reach beyond the frame.
cv::Rect RawSample::getRectangle() const {
    cv::Point2f corners[4];
    _rrect.points(corners);
    float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
    for (const cv::Point2f& c : corners) {
        const cv::Point2d frame = toFrame(c.x, c.y);
        const float x = static_cast<float>(frame.x);
        const float y = static_cast<float>(frame.y);
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    const int x = static_cast<int>(std::floor(min_x));
    const int y = static_cast<int>(std::floor(min_y));
    return {x, y, static_cast<int>(std::ceil(max_x)) - x + 1, static_cast<int>(std::ceil(max_y)) - y + 1};
}

namespace {

// Flattens points to x, y, z triples using the same mapping as toFrame; z passes through unscaled.
std::vector<float> pointsAsFloats(const std::vector<cv::Point3d>& points, const RawSample& sample) {
    std::vector<float> result;
    result.reserve(points.size() * 3);
    for (const cv::Point3d& p : points) {
        result.push_back(static_cast<float>(p.x / sample.imageScale() + sample.imageOffset().x));
        result.push_back(static_cast<float>(p.y / sample.imageScale() + sample.imageOffset().y));
        result.push_back(static_cast<float>(p.z));
    }
    return result;
}

}  // namespace

std::vector<float> RawSample::getLandmarks() const {
    QEL_ASSERT_EXPLAINED(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0xabc18deb,
                         "RawSample::getLandmarks error: only SAMPLE_TYPE_FRONTAL sample have landmarks and angles", "");
    QEL_ASSERT_EXPLAINED(!_keypoints.empty(), 0x8e66a97a, "RawSample::getLandmarks error: keypoints must not be empty",
                         "");
    return pointsAsFloats(_keypoints.getPoints3d(), *this);
}

// A frontal sample without iris points gives an empty vector, whereas getLandmarks fails on an
// empty set.
std::vector<float> RawSample::getIrisLandmarks() const {
    QEL_ASSERT_EXPLAINED(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0x3d05d0a5,
                         "RawSample::getIrisLandmarks error: only SAMPLE_TYPE_FRONTAL sample have iris landmarks", "");
    return pointsAsFloats(_iris_keypoints.getPoints3d(), *this);
}

// Needs only this one eye, unlike keypoints(), which fails unless both are present.
cv::Point2f RawSample::getLeftEye() const {
    QEL_ASSERT_EXPLAINED(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0xe9069113,
                         "RawSample::getLeftEye error: only SAMPLE_TYPE_FRONTAL sample have landmarks and angles", "");
    QEL_ASSERT_EXPLAINED(_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE), 0x83ec4b94,
                         "RawSample::getLeftEye error: RawSample does not contain left eye", "");
    const cv::Point2f eye = _keypoints.getPoint(QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2d frame = toFrame(eye.x, eye.y);
    return {static_cast<float>(frame.x), static_cast<float>(frame.y)};
}

cv::Point2f RawSample::getRightEye() const {
    QEL_ASSERT_EXPLAINED(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0x987d3789,
                         "RawSample::getRightEye error: only SAMPLE_TYPE_FRONTAL sample have landmarks and angles", "");
    QEL_ASSERT_EXPLAINED(_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE), 0x93ba8c98,
                         "RawSample::getRightEye error: RawSample does not contain right eye", "");
    const cv::Point2f eye = _keypoints.getPoint(QelKeyPoints::FF_RIGHT_EYE);
    const cv::Point2d frame = toFrame(eye.x, eye.y);
    return {static_cast<float>(frame.x), static_cast<float>(frame.y)};
}

std::array<float, 3> RawSample::getAngles() const {
    QEL_ASSERT_EXPLAINED(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0x09e19948,
                         "RawSample::getAngles error: only SAMPLE_TYPE_FRONTAL sample have landmarks and angles", "");
    return {static_cast<float>(_angles.yaw), static_cast<float>(_angles.pitch), static_cast<float>(_angles.roll)};
}

RawSample::OriginalImage RawSample::getOriginalImage() const {
    QEL_ASSERT_EXPLAINED(_original_image, 0xe7964ca1, "RawSample::getOriginalImage error: original_image dosen't set",
                         "");
    const cv::Mat cv_original_image = _original_image->getOriginal();
    if (!(cv_original_image.type() == CV_8UC1 || cv_original_image.type() == CV_8UC3))
        qel::utils::rassert::failExplained(
            "cv_original_image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)) || cv_original_image.type() == "
            "(((0) & ((1 << 3) - 1)) + (((3)-1) << 3))",
            "RawSample::getOriginalImage error: only CV_8UC1 or CV_8UC3 images are supported", "", 0xb4da840a);
    // One pointer and one byte count describe the whole buffer, which holds only if there is no
    // padding between rows.
    QEL_ASSERT_EXPLAINED(cv_original_image.isContinuous(), 0xc7de8eab,
                         "RawSample::getOriginalImage error: the image must be continuous", "");
    return {_original_image->rows, _original_image->cols, _original_image->original_format, cv_original_image.data,
            cv_original_image.total() * cv_original_image.elemSize()};
}

cv::Size RawSample::originalImageSize() const {
    QEL_ASSERT_EXPLAINED(_original_image, 0xe7964ca1, "RawSample::getOriginalImage error: original_image dosen't set",
                         "");
    return {_original_image->cols, _original_image->rows};
}

RawSample RawSample::downscaleToPreferredSize() const {
    QEL_ASSERT(_image, 0xda1941b6);
    RawSample copy(*this);
    // Dropped so that the smaller sample does not keep the full original frame alive.
    copy._original_image.reset();
    // Already a cut of its frame; a downscaled sample keeps the frame size it recorded.
    if (_downscaled || _image_scale < 1 || _image_offset.x > 0 || _image_offset.y > 0) return copy;
    // After the early return, only a scale above 1 or a negative offset can still fail these three
    // checks.
    QEL_ASSERT(_image_scale == 1, 0xbe001f7a);
    QEL_ASSERT(_image_offset.x == 0, 0xffdb492e);
    QEL_ASSERT(_image_offset.y == 0, 0x3aa0fe5c);

    // A loaded sample never went through the size test in create, so it can still turn out too
    // small here.
    const DownscaleParams downscale_params = computeDownscaleParams(_image, _keypoints, _rrect, _type);
    QEL_ASSERT_EXPLAINED(!downscale_params.fail_low_size, 0xf62d47e4,
                         "RawSample::downscaleToPreferredSize error: the resulting image is too small", "");
    const cv::Rect& crop = downscale_params.crop;
    // A part of the frame cut at its corner without scaling would read, once saved and loaded
    // (the saved form keeps offset and scale, not the downscaled mark), as a whole frame: its
    // scale is marked as the largest value below 1, which moves no coordinate by a measurable
    // amount and tells it from a whole frame.
    const bool corner_cut = crop.tl() == cv::Point(0, 0) && crop.size() != cv::Size(_image->cols, _image->rows);
    const double scale =
        corner_cut && downscale_params.scale == 1 ? std::nextafter(1.0, 0.0) : downscale_params.scale;
    // The scale just below 1 rounds to exactly 1 as a float, so the picture gets a factor of 1
    // while the stored double keeps the mark.
    copy._image = imaget::cropAndScale(_image, crop, static_cast<float>(scale));
    copy._image_offset = crop.tl();
    copy._image_scale = scale;
    copy._downscaled = true;
    // Read from this sample's image, because copy._image is already the cut.
    copy._frame_width = _image->cols;
    copy._frame_height = _image->rows;

    // Inverse of toFrame: with crop.x = 450 and scale 0.5, x = 650 becomes 100. Both sets must
    // move with the picture, or they would no longer match its pixels.
    for (KeyPoints* set : {&copy._keypoints, &copy._iris_keypoints}) {
        std::vector<KeyPoints::Point> points = set->getPoints();
        for (KeyPoints::Point& p : points) {
            p.x = (p.x - crop.x) * scale;
            p.y = (p.y - crop.y) * scale;
        }
        set->setPoints(points);
        set->check();
    }
    const float dx = _rrect.center.x - static_cast<float>(crop.x);
    const float dy = _rrect.center.y - static_cast<float>(crop.y);
    // The centre is shifted and scaled but the size only scaled; the angle stays, as the scale is
    // the same along both axes.
    copy._rrect.center = cv::Point2f(static_cast<float>(dx * scale), static_cast<float>(dy * scale));
    copy._rrect.size = cv::Size2f(static_cast<float>(_rrect.size.width * scale),
                                  static_cast<float>(_rrect.size.height * scale));
    return copy;
}

}  // namespace murn::vultex
