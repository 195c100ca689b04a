#pragma once
// The depth and infrared liveness estimators of the object interface: a face sample with a
// depth map or an infrared frame of the same scene in, a verdict out. Callers use the guarded
// public operations: one call at a time per object (a concurrent second call is refused with
// 0xff90fe57 or 0x083b8a4f), every failure reported through the error handle with the result
// 0, which is also NOT_ENOUGH_DATA. The video worker calls the variants' estimates directly;
// they are not guarded. Objects are made by the factories of liveness_factories.h.
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "api_base/api_object.h"
#include "utils/busy_mark.h"

namespace murn::vultex {

class RawSample;
class RawSampleImpl;

enum class LivenessVerdict : std::int32_t { NOT_ENOUGH_DATA = 0, REAL = 1, FAKE = 2 };

// A depth frame: 16-bit depths over the caller's memory (no copy) and where they lie in the
// sample's original image (image x = offset x + scale x * column, the same for y).
struct DepthMap {
    cv::Mat depth;
    float depth_map_2_image_offset_x = 0;
    float depth_map_2_image_offset_y = 0;
    float depth_map_2_image_scale_x = 0;
    float depth_map_2_image_scale_y = 0;
    float horizontal_fov = 0;  // degrees
    float vertical_fov = 0;    // degrees
    float depth_unit_in_millimeters = 0;
};

// Fails unless the offsets, scales, unit (and with `fields_of_view` the fields of view) are
// finite: a variant reads them as numbers.
void checkFiniteGeometry(const DepthMap& map, bool fields_of_view);

class DepthLivenessEstimatorImpl : public apiObject {};

class DepthLivenessEstimator : public DepthLivenessEstimatorImpl {
public:
    using Verdict = LivenessVerdict;

    ~DepthLivenessEstimator() override;

    // The verdict of a sample and a depth map of rows x cols 16-bit values, rows `stride` bytes
    // apart (0: packed); 0 on failure. A negative stride, or a non-empty map without data, is
    // refused before the map is read.
    std::int32_t estimateLiveness(const RawSampleImpl* sample, std::int32_t rows, std::int32_t cols, float offset_x,
                                  float offset_y, float scale_x, float scale_y, float horizontal_fov,
                                  float vertical_fov, float depth_unit_in_millimeters, const std::uint16_t* data,
                                  std::int32_t stride_in_bytes, void** out_exception);

    // The variant's estimate; not guarded.
    virtual Verdict estimateLiveness(const RawSample& sample, const DepthMap& depth_map) const = 0;
    // Whether several threads may call the estimate above at once.
    virtual bool estimatesConcurrently() const { return false; }

private:
    BusyMark busy_;
};

class IRLivenessEstimatorImpl : public apiObject {};

class IRLivenessEstimator : public IRLivenessEstimatorImpl {
public:
    using Verdict = LivenessVerdict;

    ~IRLivenessEstimator() override;

    // The verdict of a sample and an infrared frame: the luma plane of an NV21 frame of rows x
    // cols (both even), one byte a pixel, rows packed; only its first rows x cols bytes are
    // read. The stride is not read. 0 on failure.
    std::int32_t estimateLiveness(const RawSampleImpl* sample, std::int32_t rows, std::int32_t cols, const void* data,
                                  void** out_exception);

    // The variant's estimate on an 8-bit (or 16-bit, clipped at 255) one-channel frame; not
    // guarded.
    virtual Verdict estimateLiveness(const RawSample& sample, const cv::Mat& ir_frame) const = 0;

private:
    BusyMark busy_;
};

}  // namespace murn::vultex
