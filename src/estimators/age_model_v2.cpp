/*
 * Loads the age network and gets an age in two steps: estimate aligns the face by its key points
 * and stores the crop as floats, then getAge copies the crop into the network's input and returns
 * the first output value. getAge needs an estimate before it: on a new object the crop is empty
 * and the size check throws.
 */
#include "estimators/age_model_v2.h"

#include <fstream>

#include <opencv2/imgproc.hpp>

#include "cnn/module.h"
#include "inference/network/load_network.h"
#include "config/runtime_settings.h"
#include "face_geometry/aligned_crop.h"
#include "models/model_keys.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel {
namespace {

// The model name's message carries the code without its leading zero.
[[noreturn]] void failModelName() { throw utils::rassert::Error(0x09fe076b, "Assertion failed, error code: 0x9fe076b."); }

}  // namespace

AgeGenderV2::AgeGenderV2(const std::string& model_path, const std::string& model_name) {
    if (model_name != "age_model_second") failModelName();
    const auto key = models::findModelKey(model_name);
    if (!key) failModelName();
    std::ifstream file(model_path, std::ios::binary);
    utils::binaryio::bifstream reader(file, key->size(), reinterpret_cast<const unsigned char*>(key->data()));
    QEL_ASSERT_BARE(file.is_open() && reader.good(), 0xe21001ba);
    _net = cnn::loadNetwork(reader, cnn::RuntimeSettings());
    const cnn::Size& in = _net->input_size();
    // The flat copy in getAge relies on this: it writes a fixed number of values into a tensor of
    // the network's input size.
    QEL_ASSERT(in.channels == 3 && in.rows == input_size && in.cols == input_size, 0x6e3a0f5d);
}

AgeGenderV2::~AgeGenderV2() = default;

void AgeGenderV2::estimate(const cv::Mat& image, const fitter::QelKeyPoints& keypoints) {
    cv::Mat img = image;
    // Gray becomes three equal channels in a new buffer, so the caller's pixels stay unchanged.
    // Four-channel images are not converted and fail the next check.
    if (img.type() == CV_8UC1) cv::cvtColor(image, img, cv::COLOR_GRAY2BGR);
    QEL_ASSERT(img.type() == CV_8UC3, 0x10b2115c);
    cv::Mat transform;
    const cv::Mat crop = crop_by_fda::alignedCrop(img, keypoints, input_size, crop_by_fda::FACE_CROP_INSIGHTFACE,
                                                  transform, true, false);
    // The factor is 1/255: level 255 becomes 1 and level 51 becomes 0.2.
    crop.convertTo(_face_crop, CV_32FC3, 0.00392156862745098);
}

float AgeGenderV2::getAge() {
    const cv::Mat& img = _face_crop;
    QEL_ASSERT(img.rows == input_size && img.cols == input_size, 0x7cbeaece);
    QEL_ASSERT(img.type() == CV_32FC3, 0xd5071b55);
    // The copy below reads 3 x 112 x 112 = 37632 floats in one run, so the rows must lie without
    // gaps.
    QEL_ASSERT(img.isContinuous(), 0x2b9beda5);
    cnn::Tensor input, output;
    input.resize(_net->input_size());
    const auto* values = img.ptr<float>();
    std::copy(values, values + 3 * input_size * input_size, input.data());
    _net->forward(input, output);
    return output.data()[0];
}

}  // namespace qel
