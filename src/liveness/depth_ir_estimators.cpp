/*
 * Turns calls with plain numbers and raw pointers into calls of the variants' virtual estimates.
 * Inside runFrame, each public method takes the object's busy mark, then checks its arguments,
 * then lays a cv::Mat header over the caller's memory. The pixels are not copied here, so the
 * buffer must stay valid and unchanged until the call returns.
 */
#include "liveness/depth_ir_estimators.h"

#include <cmath>

#include "api_base/frame.h"
#include "image/image_builders.h"
#include "image/raw_image_format.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

constexpr WrapCode kDepthIrWrap = 0x92633481;

// Needed beside a variant's own `> 0` checks, because infinity passes those.
void checkFiniteGeometry(const DepthMap& map, bool fields_of_view) {
    QEL_ASSERT(std::isfinite(map.depth_map_2_image_offset_x) && std::isfinite(map.depth_map_2_image_offset_y),
               0x3c7a1e5d);
    QEL_ASSERT(std::isfinite(map.depth_map_2_image_scale_x) && std::isfinite(map.depth_map_2_image_scale_y),
               0x91d4b7a2);
    if (fields_of_view) QEL_ASSERT(std::isfinite(map.horizontal_fov) && std::isfinite(map.vertical_fov), 0x5be2c830);
    QEL_ASSERT(std::isfinite(map.depth_unit_in_millimeters), 0xe4a6f913);
}

DepthLivenessEstimator::~DepthLivenessEstimator() = default;

std::int32_t DepthLivenessEstimator::estimateLiveness(const RawSampleImpl* sample, std::int32_t rows,
                                                      std::int32_t cols, float offset_x, float offset_y,
                                                      float scale_x, float scale_y, float horizontal_fov,
                                                      float vertical_fov, float depth_unit_in_millimeters,
                                                      const std::uint16_t* data, std::int32_t stride_in_bytes,
                                                      void** out_exception) {
    return runFrame<std::int32_t>(kDepthIrWrap, out_exception, [&] {
        // Named so that it lives until the lambda returns and covers the whole estimate; an
        // unnamed temporary would be gone at once.
        const auto hold = busy_.take(
            0xff90fe57,
            "Estimation can't be runned in two threads by the same DepthLivenessEstimator object in the same time.");
        // Must precede the cast to size_t below, which would turn -1 into a huge row step.
        QEL_ASSERT(stride_in_bytes >= 0, 0x1f7c02b3);
        DepthMap map;
        // A step of 0 is cv::Mat's AUTO_STEP: 640 columns then take 1280 bytes a row. The
        // const_cast is there because cv::Mat takes only a non-const pointer.
        map.depth = cv::Mat(rows, cols, CV_16UC1, const_cast<std::uint16_t*>(data),
                            static_cast<std::size_t>(stride_in_bytes));
        map.depth_map_2_image_offset_x = offset_x;
        map.depth_map_2_image_offset_y = offset_y;
        map.depth_map_2_image_scale_x = scale_x;
        map.depth_map_2_image_scale_y = scale_y;
        map.horizontal_fov = horizontal_fov;
        map.vertical_fov = vertical_fov;
        map.depth_unit_in_millimeters = depth_unit_in_millimeters;
        // The argument types select the virtual overload, not this method again.
        return static_cast<std::int32_t>(estimateLiveness(RawSample::fromImpl(sample), map));
    });
}

IRLivenessEstimator::~IRLivenessEstimator() = default;

std::int32_t IRLivenessEstimator::estimateLiveness(const RawSampleImpl* sample, std::int32_t rows, std::int32_t cols,
                                                   const void* data, void** out_exception) {
    return runFrame<std::int32_t>(kDepthIrWrap, out_exception, [&] {
        const auto hold = busy_.take(
            0x083b8a4f,
            "Estimation can't be runned in two threads by the same IRLivenessEstimator object in the same time.");
        // Takes the width first, while the cv::Mat below takes rows first.
        imaget::fromIRawImage(data, cols, rows, irawimage::FORMAT_YUV_NV21, true,
                              "IRLivenessEstimator::estimateLiveness");
        // NV21 starts with the full-size luma plane: at 640 x 480 the first 307200 bytes are luma
        // and the 153600 bytes of chroma after them stay outside this header.
        const cv::Mat luma(rows, cols, CV_8UC1, const_cast<void*>(data));
        return static_cast<std::int32_t>(estimateLiveness(RawSample::fromImpl(sample), luma));
    });
}

}  // namespace murn::vultex
