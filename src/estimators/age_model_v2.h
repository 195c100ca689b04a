#pragma once
// The second-generation age model: one network, enciphered under the key of its model name,
// that reads a 112 x 112 BGR crop aligned by the landmarks (values 0 to 1) and gives the age
// in years. `estimate` keeps the crop in the object for `getAge`: one thread at a time.
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>
#include <opencv2/core/mat.hpp>

#include "keypoints/qel_keypoints.h"

namespace qel::cnn {
class Module;
}

namespace qel {

class AgeGenderV2 {
public:
    static constexpr int input_size = 112;

    // The name must be "age_model_second" (0x09fe076b); a network whose input is not
    // 3 x 112 x 112 is refused (0x6e3a0f5d).
    AgeGenderV2(const std::string& model_path, const std::string& model_name);
    ~AgeGenderV2();

    // `image`: 8-bit BGR or gray.
    void estimate(const cv::Mat& image, const fitter::QelKeyPoints& keypoints);
    float getAge();

private:
    cv::Ptr<cnn::Module> _net;
    cv::Mat _face_crop;
};

}  // namespace qel
