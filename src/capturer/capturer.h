#pragma once
// The capturer base: the public operations every capturer kind shares. Each public operation
// turns the caller's image into an image container, runs the kind's protected operation and
// hands out caller-owned sample copies. Failures are engine errors (the exports add their
// wrap codes).
//
// Concurrency: a capture marks the object busy in one atomic test-and-set (a second capture
// meanwhile is refused at once), then holds the base mutex until its samples are made;
// resetHistory, getType and setParameter take the same mutex, so they wait for a running
// capture. The samples are handed out after the mutex is released, with the busy mark still
// set: the caller's hand-out function may call those three on the same capturer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_base/api_object.h"
#include "image/raw_image_conversions.h"
#include "raw_sample/raw_sample.h"

namespace murn::vultex {

class CapturerImpl : public apiObject {
public:
    enum CapturerType : std::int32_t {
        CAPTURER_TYPE_FRONTAL = 0,
        CAPTURER_TYPE_LEFT_PROFILE = 1,
        CAPTURER_TYPE_RIGHT_PROFILE = 2,
    };
};

// The caller's hand-out function: (result pointer, array of sample pointers, count).
using AssignPointersVectorFunc = void (*)(void* result_pointers_vector, void** samples, std::uint64_t count);

struct CapturePoint {
    float x, y, z;
};

class Capturer : public CapturerImpl {
public:
    using ImagePtr = std::shared_ptr<imaget::ImageT>;

    // The capturer behind a caller's handle; any other object fails with 0x1fb41270.
    static Capturer& fromImpl(apiObject& object);

    // The frame the samples of a capture are made in, up to their hand-out: the C exports give one
    // that runs `make` as a counted making (the exit waits for it); the library's own callers may
    // run it as it is (madeInPlace).
    using SamplesMaking = std::function<void(const std::function<void()>& make)>;
    static void madeInPlace(const std::function<void()>& make) { make(); }
    void capture(const RawImageArgs& image, void* result_pointers_vector,
                 AssignPointersVectorFunc assign_pointers_vector_func, const SamplesMaking& making = madeInPlace);
    void capture(const void* data, std::int32_t data_size, void* result_pointers_vector,
                 AssignPointersVectorFunc assign_pointers_vector_func, const SamplesMaking& making = madeInPlace);
    // Each returns a new caller-owned sample.
    RawSample* manualCapture(const RawImageArgs& image, float x1, float y1, float x2, float y2);
    RawSample* manualCapture(const RawImageArgs& image, const CapturePoint* points, std::int32_t points_count);
    RawSample* manualCapture(const void* data, std::int32_t data_size, float x1, float y1, float x2, float y2);
    RawSample* manualCapture(const void* data, std::int32_t data_size, const CapturePoint* points,
                             std::int32_t points_count);
    void resetHistory();
    std::int32_t getType();
    void setParameter(const char* param_name, double value);

protected:
    virtual void resetHistoryImpl() = 0;
    virtual std::vector<RawSample> captureImpl(const ImagePtr& image) = 0;
    virtual RawSample manualCaptureImpl(const ImagePtr& image, const cv::Point2f& left_eye,
                                        const cv::Point2f& right_eye) = 0;
    virtual RawSample manualCaptureImpl(const ImagePtr& image, const std::vector<cv::Point3f>& points) = 0;
    virtual std::int32_t getTypeImpl() = 0;
    virtual void setParameterImpl(const std::string& name, double value) = 0;

private:
    friend class CascadeCapturer;  // runs its members' protected operations under its own mark
    class CaptureGuard;
    void captureAndHandOut(const std::function<ImagePtr()>& image, void* result_pointers_vector,
                           AssignPointersVectorFunc assign_pointers_vector_func, const SamplesMaking& making);

    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::mutex mutex_;
};

// The sample of a capturer kind: RawSample::create, then its downscaled copy when `downscale`
// is set and the face was not too small.
RawSample createRawSample(bool downscale, const Capturer::ImagePtr& image, const qel::fitter::QelKeyPoints& keypoints,
                          const cv::RotatedRect& rrect, std::int32_t id, std::int32_t type, bool& fail_low_size,
                          const qel::fitter::QelKeyPoints& iris_keypoints, double yaw, double pitch, double roll,
                          float score, float face_visibility_score);

}  // namespace murn::vultex
