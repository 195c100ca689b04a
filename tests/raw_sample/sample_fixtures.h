#pragma once
// Samples for the face-sample tests: made by create on plain images, or loaded from a saved
// form with a stored image, which can carry any offset and scale.
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image/image_builders.h"
#include "raw_sample/raw_sample.h"
#include "raw_sample/sample_streams.h"

namespace sample_test {

using murn::vultex::RawSample;
using qel::fitter::QelKeyPoints;

inline std::shared_ptr<imaget::ImageT> plainImage(int width, int height, int channels = 3) {
    cv::Mat m(height, width, channels == 3 ? CV_8UC3 : CV_8UC1);
    cv::randu(m, 0, 255);
    return imaget::fromMat(m, false, true);
}

inline QelKeyPoints eyes(cv::Point2f left, cv::Point2f right) { return QelKeyPoints::fromEyes(left, right); }

// The rectangle a manual capture by eyes gives: centred between them, 3 eye distances wide.
inline cv::RotatedRect eyesRect(cv::Point2f left, cv::Point2f right) {
    const float d = static_cast<float>(cv::norm(left - right));
    return cv::RotatedRect((left + right) * 0.5f, cv::Size2f(3 * d, 3 * d), 0);
}

inline RawSample frontal(const std::shared_ptr<imaget::ImageT>& image, cv::Point2f left, cv::Point2f right,
                         const QelKeyPoints& iris = {}) {
    bool fail_low_size = false;
    RawSample sample = RawSample::create(image, eyes(left, right), eyesRect(left, right), -1, 0, fail_low_size, iris,
                                         10.25, -5.5, 3, 1.f, 0.f);
    if (fail_low_size) throw std::runtime_error("sample fixture too small");
    return sample;
}

inline RawSample profile(const std::shared_ptr<imaget::ImageT>& image, cv::RotatedRect rect, int type = 1) {
    bool fail_low_size = false;
    return RawSample::create(image, {}, rect, 5, type, fail_low_size, {}, 0, 0, 0, 0.5f, 0.f);
}

inline std::vector<std::uint8_t> png(const cv::Mat& image) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".png", image, bytes);
    return bytes;
}

// A sample loaded with a stored width x height image and the given offset and scale.
inline RawSample loadedWith(SavedSample saved, int width = 200, int height = 160) {
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(10, 20, 30));
    saved.image = png(image);
    MemoryIStream in(saved.bytes(3));
    return RawSample::load(in, nullptr, 0, 0, 1);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace sample_test
