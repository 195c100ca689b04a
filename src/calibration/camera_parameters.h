#pragma once
// The camera parameters a calibration yields, and their versioned binary form, written and
// read with the typed binary streams (all values 4 bytes, little-endian):
//   int32 begin label 0x50434d56, int32 version 1,
//   int32 image width, int32 image height (both from 1 to kMaxCameraImageSide),
//   the camera matrix as a typed-stream matrix: int32 rows 3, int32 columns 3, int32 element
//   type 5 (float), then its nine floats row by row,
//   int32 distortion coefficient count (4, 5, 8, 12 or 14, the counts OpenCV's undistortion
//   takes), then that many floats,
//   int32 end label 0x45434d56.
// The reader checks every count before it reads what the count announces and every value
// (finite; a camera matrix [fx s cx; 0 fy cy; 0 0 1] with positive fx and fy) and raises the
// engine error on the first damage; nothing of a refused form is kept by the caller. Finite
// values that no camera has are refused too, as they make undistortion black or scrambled:
// fx and fy outside [L / 20, 100 L] for the image's larger side L (fields of view from about
// 170 down to half a degree), a principal point more than one image size outside the image,
// |s| above max(fx, fy), a distortion coefficient beyond +-10,000.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "api_base/streams.h"

namespace murn::vultex {

// The largest image side: the remapping tables of undistortion hold 16-bit coordinates.
inline constexpr std::int32_t kMaxCameraImageSide = 32767;

struct CameraParameters {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::array<float, 9> camera_matrix{};  // row by row
    std::vector<float> distortion;
};

// Why the form could not hold `parameters`: the reader's check, its explanation and its code.
struct CameraParametersFault {
    const char* expression;
    const char* explanation;
    std::uint32_t code;
};
// The first fault the reader would find in `parameters`, if any.
std::optional<CameraParametersFault> findCameraParametersFault(const CameraParameters& parameters);
// Fails (the reader's codes) unless `parameters` could be read back from the form.
void checkCameraParameters(const CameraParameters& parameters);

// Writes the form with one write call of the stream.
void saveCameraParameters(const CameraParameters& parameters, stl_wraps::WrapOStream& stream);
// Reads one form, asking the stream for exactly the bytes of each field.
CameraParameters loadCameraParameters(stl_wraps::WrapIStream& stream);

}  // namespace murn::vultex
