/*
 * Wraps the protected operations of a capturer kind with locking, image conversion and the
 * hand-out of results. A capture or manual capture first takes a CaptureGuard, then converts the
 * raw or encoded input, runs the kind's Impl method and puts the samples on the heap for the
 * caller. Since conversion comes after the guard, a refused call spends no time on decoding. The
 * remaining operations take just the mutex around their Impl call.
 */
#include "capturer/capturer.h"

#include <cmath>
#include <stdexcept>

#include "api_base/frame.h"
#include "image/encoded_image.h"
#include "image/image_builders.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

const char* const kCaptureContext = "Capturer::capture";
const char* const kManualCaptureContext = "Capturer::manualCapture";

Capturer::ImagePtr fromRaw(const RawImageArgs& a, const char* context) {
    return imaget::fromRawImage(a.data, a.width, a.height, a.format, a.with_crop, a.offset_x, a.offset_y,
                                a.data_width, a.data_height, false, context);
}

Capturer::ImagePtr fromEncoded(const void* data, std::int32_t data_size, const char* context) {
    return imaget::fromEncodedImage(data, data_size, false, context);
}

// The callers check that the count is positive before coming here; a negative one would turn into
// a huge size in reserve. The null check on the array is made here, so a wrong count is reported
// before a null pointer.
std::vector<cv::Point3f> copiedPoints(const CapturePoint* points, std::int32_t points_count) {
    QEL_ASSERT_EXPLAINED(points, 0x1406886b, "Capturer::manualCapture: got NULL points", "");
    std::vector<cv::Point3f> result;
    result.reserve(static_cast<std::size_t>(points_count));
    for (std::int32_t i = 0; i < points_count; ++i) result.emplace_back(points[i].x, points[i].y, points[i].z);
    return result;
}

// The caller's copies of the samples, as the handles handed out.
std::vector<void*> newSampleHandles(const std::vector<RawSample>& samples) {
    // The copies stay owned until all of them exist, so if one throws, those already made are
    // freed.
    std::vector<std::unique_ptr<RawSample>> copies;
    copies.reserve(samples.size());
    for (const RawSample& sample : samples) copies.push_back(std::make_unique<RawSample>(sample));
    std::vector<void*> handles;
    // Reserved before the first release: from then on push_back can't allocate, so no released
    // sample is lost to a failed allocation.
    handles.reserve(copies.size());
    for (auto& copy : copies) handles.push_back(toHandle(copy.release()));
    return handles;
}

}  // namespace

// The busy mark of one capture, then the base mutex; the mutex may be released early (for the
// hand-out), the mark is cleared when the capture ends.
class Capturer::CaptureGuard {
public:
    // The mark is tested before the mutex is touched, so a second capture fails at once instead of
    // waiting. When this throws, the destructor doesn't run, and the mark of the capture in
    // progress stays set.
    explicit CaptureGuard(Capturer& capturer) : capturer_(capturer) {
        if (capturer_.busy_.test_and_set(std::memory_order_acquire))
            QEL_ERROR(0xb0d7dc14, "Capture can't be runned in two threads by the same capturer object in the same time.");
        lock_ = std::unique_lock<std::mutex>(capturer_.mutex_);
    }
    // The mutex goes first and the mark last, so the next capture to win the mark doesn't find
    // this one still holding the mutex. The ownership test is needed because unlock() may have run
    // already, and unlocking a unique_lock that holds nothing throws.
    ~CaptureGuard() {
        if (lock_.owns_lock()) lock_.unlock();
        capturer_.busy_.clear(std::memory_order_release);
    }
    void unlock() { lock_.unlock(); }
    CaptureGuard(const CaptureGuard&) = delete;
    CaptureGuard& operator=(const CaptureGuard&) = delete;

private:
    Capturer& capturer_;
    std::unique_lock<std::mutex> lock_;
};

Capturer& Capturer::fromImpl(apiObject& object) {
    // The pointer form gives null for another kind of object, which the assertion turns into an
    // engine error; a reference cast would throw std::bad_cast.
    auto* capturer = dynamic_cast<Capturer*>(&object);
    QEL_ASSERT_EXPLAINED(capturer, 0x1fb41270, "wrong capturer", "");
    return *capturer;
}

void Capturer::capture(const RawImageArgs& image, void* result_pointers_vector,
                       AssignPointersVectorFunc assign_pointers_vector_func, const SamplesMaking& making) {
    // The conversion is passed on as a function so that it runs under the guard. It may refer to
    // the arguments because it is called before capture returns.
    captureAndHandOut([&] { return fromRaw(image, kCaptureContext); }, result_pointers_vector,
                      assign_pointers_vector_func, making);
}

void Capturer::capture(const void* data, std::int32_t data_size, void* result_pointers_vector,
                       AssignPointersVectorFunc assign_pointers_vector_func, const SamplesMaking& making) {
    captureAndHandOut([&] { return fromEncoded(data, data_size, kCaptureContext); }, result_pointers_vector,
                      assign_pointers_vector_func, making);
}

// The samples are made in `making`, then handed out in one call of the caller's function, with the
// mutex released and the busy mark still set.
void Capturer::captureAndHandOut(const std::function<ImagePtr()>& image, void* result_pointers_vector,
                                 AssignPointersVectorFunc assign_pointers_vector_func, const SamplesMaking& making) {
    CaptureGuard guard(*this);
    std::vector<void*> handles;
    // The callback refers to locals of this method, so `making` has to run it before returning,
    // and only once: a second run would fail on unlocking the released mutex.
    making([&] {
        const std::vector<RawSample> samples = captureImpl(image());
        // The samples are local by now, so copying them needs no mutex.
        guard.unlock();
        // These arguments are checked after the capture but before any copy is made for the
        // caller, so a failure here leaves no sample without an owner.
        QEL_ASSERT(result_pointers_vector, 0xffaf47b3);
        QEL_ASSERT(assign_pointers_vector_func, 0x90870725);
        handles = newSampleHandles(samples);
    });
    // The function is called for an empty result too, with a null array and a count of 0. From
    // here the samples belong to the caller.
    assign_pointers_vector_func(result_pointers_vector, handles.empty() ? nullptr : handles.data(), handles.size());
}

RawSample* Capturer::manualCapture(const RawImageArgs& image, float x1, float y1, float x2, float y2) {
    CaptureGuard guard(*this);
    return new RawSample(manualCaptureImpl(fromRaw(image, kManualCaptureContext), {x1, y1}, {x2, y2}));
}

RawSample* Capturer::manualCapture(const RawImageArgs& image, const CapturePoint* points, std::int32_t points_count) {
    CaptureGuard guard(*this);
    const ImagePtr converted = fromRaw(image, kManualCaptureContext);
    // Zero and negative counts fail differently here: -1 throws std::length_error and 0 raises the
    // engine error below. The image has been converted by then, so a bad image is reported first.
    if (points_count < 0) throw std::length_error("Capturer::manualCapture: negative points count");
    QEL_ASSERT_EXPLAINED(points_count > 0, 0x6786bebc, "Capturer::manualCapture: got wrong points count", "");
    return new RawSample(manualCaptureImpl(converted, copiedPoints(points, points_count)));
}

RawSample* Capturer::manualCapture(const void* data, std::int32_t data_size, float x1, float y1, float x2, float y2) {
    CaptureGuard guard(*this);
    return new RawSample(manualCaptureImpl(fromEncoded(data, data_size, kManualCaptureContext), {x1, y1}, {x2, y2}));
}

RawSample* Capturer::manualCapture(const void* data, std::int32_t data_size, const CapturePoint* points,
                                   std::int32_t points_count) {
    CaptureGuard guard(*this);
    // The count is checked before decoding here, so a wrong one is reported without looking at the
    // data.
    QEL_ASSERT_EXPLAINED(points_count > 0, 0xdcf22db2, "Capturer::manualCapture: got wrong points count", "");
    const ImagePtr converted = fromEncoded(data, data_size, kManualCaptureContext);
    return new RawSample(manualCaptureImpl(converted, copiedPoints(points, points_count)));
}

void Capturer::resetHistory() {
    std::lock_guard<std::mutex> lock(mutex_);
    resetHistoryImpl();
}

std::int32_t Capturer::getType() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int32_t type = getTypeImpl();
    // Holds each kind to the three declared types; another value from getTypeImpl fails here and
    // does not reach the caller.
    QEL_ASSERT(type == CAPTURER_TYPE_FRONTAL || type == CAPTURER_TYPE_LEFT_PROFILE || type == CAPTURER_TYPE_RIGHT_PROFILE,
               0x9d5d883f);
    return type;
}

void Capturer::setParameter(const char* param_name, double value) {
    // Must come before the call below, which makes a std::string of the name; doing that with a
    // null pointer is undefined.
    QEL_ASSERT(param_name, 0x145e0734);
    std::lock_guard<std::mutex> lock(mutex_);
    setParameterImpl(param_name, value);
}

RawSample createRawSample(bool downscale, const Capturer::ImagePtr& image, const qel::fitter::QelKeyPoints& keypoints,
                          const cv::RotatedRect& rrect, std::int32_t id, std::int32_t type, bool& fail_low_size,
                          const qel::fitter::QelKeyPoints& iris_keypoints, double yaw, double pitch, double roll,
                          float score, float face_visibility_score) {
    RawSample sample = RawSample::create(image, keypoints, rrect, id, type, fail_low_size, iris_keypoints, yaw, pitch,
                                         roll, score, face_visibility_score);
    // The flag is read only after create has had it. A face that is too small is returned at the
    // size it was made.
    if (downscale && !fail_low_size) return sample.downscaleToPreferredSize();
    return sample;
}

}  // namespace murn::vultex
