#pragma once
// Shared test data of the image tests: real photos and semi-planar YUV frames made from them.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace image_test {

// The operation name image errors from a capture carry.
inline const std::string kCaptureContext = "Capturer::capture";

// Same size, type and elements.
inline bool sameMat(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

inline std::string sharedPath(const std::string& relative) {
    const char* dir = std::getenv("VULTEX_SHARED_DIR");
    return std::string(dir ? dir : VULTEX_SHARED_DIR) + "/" + relative;
}

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A photo of data/photos cut to even width and height.
inline cv::Mat loadPhoto(const std::string& name) {
    const cv::Mat photo = cv::imread(sharedPath("data/photos/" + name), cv::IMREAD_COLOR);
    return photo(cv::Rect(0, 0, photo.cols & ~1, photo.rows & ~1)).clone();
}

// An NV21 (V, U pairs) or NV12 (U, V pairs) buffer of an even-sized BGR image.
inline std::vector<std::uint8_t> toSemiPlanar(const cv::Mat& bgr, bool nv12) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const std::size_t luma = static_cast<std::size_t>(bgr.rows) * bgr.cols, quarter = luma / 4;
    std::vector<std::uint8_t> out(i420.data, i420.data + luma);
    const std::uint8_t* u = i420.data + luma;
    const std::uint8_t* v = u + quarter;
    for (std::size_t i = 0; i < quarter; ++i) {
        out.push_back(nv12 ? u[i] : v[i]);
        out.push_back(nv12 ? v[i] : u[i]);
    }
    return out;
}

// Random bytes of a rows x cols semi-planar frame.
inline std::vector<std::uint8_t> randomFrame(int rows, int cols, unsigned seed) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(rows) * cols * 3 / 2);
    cv::RNG rng(seed);
    rng.fill(cv::Mat(1, static_cast<int>(frame.size()), CV_8UC1, frame.data()), cv::RNG::UNIFORM, 0, 256);
    return frame;
}

}  // namespace image_test
