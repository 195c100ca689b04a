// The camera-parameter reader, as the calibrator reads a caller's stream. A form that loads is
// saved again (the same bytes as the ones read) and undistorts a small image when its size is
// small.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/camera_calibrator.h"
#include "calibration/camera_parameters.h"
#include "fuzz/fuzz_support.h"
#include "support/template_streams.h"

namespace {

using murn::vultex::CameraParameters;

// Builds a seed through the library's own writer, so the seed has the layout the reader expects.
// The camera matrix is row by row with the principal point at the image centre: 16 by 12 gives 8
// and 6.
std::string formOf(std::int32_t width, std::int32_t height, std::vector<float> distortion) {
    CameraParameters p;
    p.width = width;
    p.height = height;
    p.camera_matrix = {500.0f, 0.0f, width / 2.0f, 0.0f, 500.0f, height / 2.0f, 0.0f, 0.0f, 1.0f};
    p.distortion = std::move(distortion);
    test_support::RecordingStream out;
    murn::vultex::saveCameraParameters(p, out);
    const test_support::Bytes bytes = out.bytes();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vultex_fuzz::writeSeedsIfAsked({{"five", formOf(16, 12, {-0.25f, 0.1f, 0.001f, -0.002f, 0.05f})},
                                    {"fourteen", formOf(8, 8, std::vector<float>(14, 0.01f))}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const test_support::Bytes bytes(data, data + size);
    vultex_fuzz::refusalsAllowed([&] {
        test_support::BytesStream in(bytes);
        const CameraParameters p = murn::vultex::loadCameraParameters(in);
        test_support::RecordingStream out;
        murn::vultex::saveCameraParameters(p, out);
        const test_support::Bytes again = out.bytes();
        // The saved form must be a prefix of the input; bytes after it are ignored. The size test
        // comes first because std::equal reads as many bytes from the input as the saved form has.
        // An abort is not an exception, so refusalsAllowed cannot swallow it.
        if (again.size() > bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
        // Multiplied in 64 bits, since 65536 by 65536 would wrap to 0 in 32 bits and slip under
        // the limit of 4096 pixels.
        if (std::int64_t{p.width} * p.height > 64 * 64) return;
        test_support::BytesStream form(again);
        murn::vultex::CameraCalibrator calibrator;
        void* exception = nullptr;
        calibrator.loadCameraParameters(form, &exception);
        // The calibrator reports errors through this pointer. The same form has already loaded
        // once above, so a refusal here means the two ways of reading disagree.
        if (exception) std::abort();
        const std::vector<unsigned char> image(static_cast<std::size_t>(p.width * p.height * 3), 128);
        std::vector<unsigned char> result(image.size());
        calibrator.undistort({image.data(), p.width, p.height, 2, false, -1, -1, -1, -1}, 0.5f, result.data(),
                             &exception);
        if (exception) std::abort();
    });
    return 0;
}
