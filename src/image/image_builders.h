#pragma once
// Builders of image containers from raw pixel buffers and matrices, and the owned copy.
// Every builder returns a complete container or raises qel::utils::rassert::Error; the
// error context names the calling operation and begins the explanation of explained messages.
#include <cstdint>
#include <memory>
#include <string>

#include "image/image_t.h"

namespace imaget {

// A container borrowing the caller's packed buffer, or, when `format` has
// irawimage::FORMAT_IMAGE_HANDLE_FLAG set, the container behind a live image handle.
std::shared_ptr<ImageT> fromIRawImage(const void* image_data, std::int32_t width, std::int32_t height,
                                      std::int32_t format, bool stable_results, const std::string& error_context);

// The window (offset_x, offset_y, image_width, image_height) of a data_width x data_height
// buffer; without `with_crop` the whole buffer of image_width x image_height. The whole buffer
// is borrowed; any other window is an owned copy. A crop of no pixels (a side below 1) fails up
// front with kEmptyCropCode, naming its size.
inline constexpr std::uint32_t kEmptyCropCode = 0x3c7e5a21;
std::shared_ptr<ImageT> fromRawImage(const void* data, std::int32_t image_width, std::int32_t image_height,
                                     std::int32_t format, bool with_crop, std::int32_t offset_x,
                                     std::int32_t offset_y, std::int32_t data_width, std::int32_t data_height,
                                     bool stable_results, const std::string& error_context);

// An owned container whose original form is allocated and not initialised.
std::shared_ptr<ImageT> allocate(std::int32_t width, std::int32_t height, std::int32_t format,
                                 const std::string& error_context);

// A container sharing a continuous CV_8UC3 (BGR) or CV_8UC1 (gray) matrix as its original form.
std::shared_ptr<ImageT> fromMat(const cv::Mat& bgr_or_gray_image, bool borrowed, bool stable_results);

// `src` itself when it owns its memory, else its deep copy, made once and cached.
std::shared_ptr<ImageT> makeOwned(const std::shared_ptr<ImageT>& src);

}  // namespace imaget
