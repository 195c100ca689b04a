#include "calibration/camera_parameters.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>

#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

namespace binaryio = qel::utils::binaryio;

constexpr std::int32_t kBeginLabel = 0x50434d56;
constexpr std::int32_t kEndLabel = 0x45434d56;
constexpr std::int32_t kVersion = 1;
constexpr std::int32_t kFloatMatrixType = 5;
constexpr const char* kContext = "CameraCalibrator::loadCameraParameters: ";

// The plausible camera: an image of at most kMaxCameraImageSide a side; focal lengths from a
// field of view of about 170 degrees (the larger side / 20) to one of about half a degree (100
// times the larger side); a principal point at most one image size outside the image; skew at
// most the focal length; distortion coefficients that leave the undistorted image meaningful.
// Finite values beyond these give black or scrambled images.
constexpr float kSmallestFocalShare = 1.0f / 20;
constexpr float kLargestFocalShare = 100;
constexpr float kLargestDistortionCoefficient = 10000;

// An unbuffered input stream over a caller's stream: each read of the typed streams is one
// read call of the same size. Bytes a caller's stream does not deliver keep the zeros the
// readers start from, so a cut form fails at the end label at the latest.
class CallerInput : public std::streambuf {
public:
    explicit CallerInput(stl_wraps::WrapIStream& stream) : stream_(stream) {}

protected:
    std::streamsize xsgetn(char* destination, std::streamsize count) override {
        if (count <= 0) return 0;
        stream_.read(destination, static_cast<std::uint64_t>(count));
        return count;
    }
    int_type underflow() override { return traits_type::eof(); }

private:
    stl_wraps::WrapIStream& stream_;
};

bool isCoefficientCount(std::int32_t count) {
    return count == 4 || count == 5 || count == 8 || count == 12 || count == 14;
}

void fail(const char* expression, const std::string& explanation, std::uint32_t code) {
    qel::utils::rassert::failExplained(expression, kContext + explanation, "", code);
}

std::optional<CameraParametersFault> imageSizeFault(std::int32_t width, std::int32_t height) {
    if (width > 0 && height > 0 && width <= kMaxCameraImageSide && height <= kMaxCameraImageSide) return std::nullopt;
    return CameraParametersFault{"0 < width, height <= 32767", "wrong image size", 0xf09bd075};
}

void checkImageSize(std::int32_t width, std::int32_t height) {
    if (const auto fault = imageSizeFault(width, height)) fail(fault->expression, fault->explanation, fault->code);
}

// Whether a focal length or a principal point coordinate lies in its plausible range for an
// image whose larger side is `side` and whose side along the coordinate is `along`.
bool plausibleFocalLength(float f, float side) {
    return f >= side * kSmallestFocalShare && f <= side * kLargestFocalShare;
}
bool plausibleCentre(float c, float along) { return c >= -along && c <= 2 * along; }

}  // namespace

std::optional<CameraParametersFault> findCameraParametersFault(const CameraParameters& p) {
    if (auto fault = imageSizeFault(p.width, p.height)) return fault;
    const auto& k = p.camera_matrix;
    if (!std::all_of(k.begin(), k.end(), [](float v) { return std::isfinite(v); }))
        return CameraParametersFault{"std::isfinite(camera_matrix)", "camera matrix value is not finite", 0xce878063};
    if (!(k[0] > 0 && k[4] > 0 && k[3] == 0 && k[6] == 0 && k[7] == 0 && k[8] == 1))
        return CameraParametersFault{"fx > 0 && fy > 0", "not a camera matrix", 0x191f71bc};
    const float width = static_cast<float>(p.width), height = static_cast<float>(p.height);
    const float side = std::max(width, height);
    if (!plausibleFocalLength(k[0], side) || !plausibleFocalLength(k[4], side))
        return CameraParametersFault{"larger side / 20 <= fx, fy <= larger side * 100",
                                     "focal length out of range for the image size", 0x3c5e21d7};
    if (!plausibleCentre(k[2], width) || !plausibleCentre(k[5], height))
        return CameraParametersFault{"-width <= cx <= 2 * width && -height <= cy <= 2 * height",
                                     "principal point too far outside the image", 0x8d41b0e2};
    if (!(std::abs(k[1]) <= std::max(k[0], k[4])))
        return CameraParametersFault{"|skew| <= max(fx, fy)", "skew out of range", 0x5a97c3f4};
    if (!isCoefficientCount(static_cast<std::int32_t>(p.distortion.size())))
        return CameraParametersFault{"count == 4 || count == 5 || count == 8 || count == 12 || count == 14",
                                     "wrong distortion coefficient count", 0xa088c78f};
    if (!std::all_of(p.distortion.begin(), p.distortion.end(), [](float v) { return std::isfinite(v); }))
        return CameraParametersFault{"std::isfinite(distortion)", "distortion coefficient is not finite", 0xf7bdc5c4};
    if (!std::all_of(p.distortion.begin(), p.distortion.end(),
                     [](float v) { return std::abs(v) <= kLargestDistortionCoefficient; }))
        return CameraParametersFault{"|coefficient| <= 10000", "distortion coefficient out of range", 0x26e8d05b};
    return std::nullopt;
}

void checkCameraParameters(const CameraParameters& p) {
    if (const auto fault = findCameraParametersFault(p)) fail(fault->expression, fault->explanation, fault->code);
}

void saveCameraParameters(const CameraParameters& p, stl_wraps::WrapOStream& stream) {
    checkCameraParameters(p);
    std::ostringstream form;
    binaryio::saveIntBin(kBeginLabel, form);
    binaryio::saveIntBin(kVersion, form);
    binaryio::saveIntBin(p.width, form);
    binaryio::saveIntBin(p.height, form);
    binaryio::saveIntBin(3, form);
    binaryio::saveIntBin(3, form);
    binaryio::saveIntBin(kFloatMatrixType, form);
    for (float v : p.camera_matrix) binaryio::saveFloatBin(form, v);
    binaryio::saveIntBin(static_cast<std::int32_t>(p.distortion.size()), form);
    for (float v : p.distortion) binaryio::saveFloatBin(form, v);
    binaryio::saveIntBin(kEndLabel, form);
    const std::string bytes = form.str();
    stream.write(bytes.data(), bytes.size());
}

CameraParameters loadCameraParameters(stl_wraps::WrapIStream& stream) {
    CallerInput input(stream);
    std::istream in(&input);
    binaryio::bifstream file(in);
    CameraParameters p;
    if (binaryio::loadIntBin(file) != kBeginLabel) fail("label == begin_label", "not camera parameters", 0x70320430);
    if (binaryio::loadIntBin(file) != kVersion) fail("version == 1", "unknown version", 0x062ff49e);
    p.width = binaryio::loadIntBin(file);
    p.height = binaryio::loadIntBin(file);
    checkImageSize(p.width, p.height);
    const std::int32_t rows = binaryio::loadIntBin(file);
    const std::int32_t cols = binaryio::loadIntBin(file);
    if (rows != 3 || cols != 3) fail("rows == 3 && cols == 3", "camera matrix is not 3 x 3", 0xdf3c3fa3);
    if (binaryio::loadIntBin(file) != kFloatMatrixType)
        fail("type == CV_32FC1", "camera matrix is not of floats", 0xb970d3fb);
    binaryio::loadFloatArrayBin(p.camera_matrix.data(), 9, file);
    const std::int32_t count = binaryio::loadIntBin(file);
    if (!isCoefficientCount(count))
        fail("count == 4 || count == 5 || count == 8 || count == 12 || count == 14",
             "wrong distortion coefficient count", 0xa088c78f);
    p.distortion.resize(static_cast<std::size_t>(count));
    binaryio::loadFloatArrayBin(p.distortion.data(), count, file);
    if (binaryio::loadIntBin(file) != kEndLabel) fail("label == end_label", "end label not found", 0x7f06fbce);
    checkCameraParameters(p);
    return p;
}

}  // namespace murn::vultex
