/*
 * Loads small face networks from labelled binary streams and runs them on a gray crop aligned by
 * the eyes. Each load reads its fields strictly in stream order, checks a label on either side of
 * the network, and then compares the crop geometry with the network's input. An estimate cuts the
 * crop, runs the network, refuses non-finite outputs and fills just its own part of
 * AnalysisResult, so the other parts keep their undetermined defaults. load has to come first,
 * because the estimates assert that a network is present; they change no member themselves.
 */
#include "estimators/face_analyser.h"

#include <algorithm>
#include <cmath>
#include <istream>

#include <opencv2/core.hpp>

#include "cnn/module.h"
#include "inference/network/load_network.h"
#include "config/runtime_settings.h"
#include "image/image_t.h"
#include "preprocessors/crop_by_two_points.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::analysis {
namespace {

using utils::rassert::failAssertion;

// good() is also false after an earlier failed read or at a reached end of file, so a spent stream
// is refused before the first field is taken from it.
void requireOpen(std::istream& file) {
    if (!file.good()) failAssertion("file.is_open() && file.good()", 0);
}

void requireLabel(std::istream& file, std::uint32_t label, const char* expression) {
    // The cast compares bit patterns: a label such as 0xe7b7bb91 has its top bit set and would be
    // negative as a signed 32-bit value.
    if (static_cast<std::uint32_t>(utils::binaryio::loadIntBin(file)) != label) failAssertion(expression, 0);
}

// The network's input must be one channel of the crop's size.
void checkNetworkSize(const cnn::Module& network, const cv::Size& size, const char* const expressions[3]) {
    const cnn::Size& in = network.input_size();
    // A negative height from the file turns into a huge unsigned number here, so it cannot match
    // the network's row count.
    if (in.rows != static_cast<std::uint64_t>(size.height)) failAssertion(expressions[0], 0);
    if (in.cols != static_cast<std::uint64_t>(size.width)) failAssertion(expressions[1], 0);
    if (in.channels != 1) failAssertion(expressions[2], 0);
}

// Runs the network on the crop, each pixel times `scale`; the output values in order.
std::vector<float> run(const cnn::Module& network, const cv::Mat& crop, float scale, cnn::Size& output_size) {
    cnn::Tensor input, output;
    input.resize(network.input_size());
    float* values = input.data();
    const std::size_t count = static_cast<std::size_t>(crop.total());
    // Reads the crop as one flat run of bytes, which holds because AnalyserCrop::cut asserts
    // continuous 8-bit single-channel data. Nothing compares the pixel count with the tensor here;
    // the size check at load is what ties the two together.
    for (std::size_t i = 0; i < count; ++i) values[i] = crop.data[i] * scale;
    network.forward(input, output);
    output_size = output.size();
    // Copies the values out, since the output tensor ends with this call.
    return std::vector<float>(output.data(), output.data() + output.size().total());
}

bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

IFaceAnalyser::~IFaceAnalyser() = default;

void IFaceAnalyser::estimateMany() const { QEL_ERROR(0, "not implemented"); }

void AnalyserCrop::read(std::istream& file) {
    // The order is the file format: width before height, then x before y for the left eye and the
    // right eye.
    input_size.width = utils::binaryio::loadIntBin(file);
    input_size.height = utils::binaryio::loadIntBin(file);
    left_eye.x = utils::binaryio::loadFloatBin(file);
    left_eye.y = utils::binaryio::loadFloatBin(file);
    right_eye.x = utils::binaryio::loadFloatBin(file);
    right_eye.y = utils::binaryio::loadFloatBin(file);
}

void AnalyserCrop::check() const {
    // Each test is a negated comparison, so a NaN target fails as well. For a 100 x 100 crop, eyes
    // at (30, 40) and (70, 40) pass, while (30, 40) and (70, 41) fail, because the targets must be
    // exactly level.
    if (!(left_eye.x < right_eye.x)) failAssertion("_input_left_eye.x < _input_right_eye.x", 0);
    if (!(left_eye.x > 0)) failAssertion("_input_left_eye.x > 0", 0);
    if (!(right_eye.x < input_size.width)) failAssertion("_input_right_eye.x < _input_size.width", 0);
    if (!(left_eye.y == right_eye.y)) failAssertion("_input_left_eye.y == _input_right_eye.y", 0);
    if (!(left_eye.y > 0)) failAssertion("_input_left_eye.y > 0", 0);
    if (!(right_eye.y < input_size.height)) failAssertion("_input_right_eye.y < _input_size.height", 0);
}

cv::Mat AnalyserCrop::cut(const std::shared_ptr<imaget::ImageT>& image, const fitter::QelKeyPoints& keypoints) const {
    const cv::Mat prepr = preprocessors::cropByTwoPoints(
        image, keypoints.getPoint(fitter::QelKeyPoints::FF_LEFT_EYE),
        keypoints.getPoint(fitter::QelKeyPoints::FF_RIGHT_EYE), input_size, left_eye, right_eye, true, true);
    // run walks the pixels through the bare data pointer, so row padding or another pixel type
    // would feed it wrong values.
    QEL_ASSERT(prepr.isContinuous(), 0);
    QEL_ASSERT_EXPANDED(prepr.type() == CV_8UC1, 0);
    return prepr;
}

// This is the two-way softmax written with one exponential. Outputs 2 and 0 give 1 / (1 + e^-2),
// about 0.88; equal outputs give 0.5.
float FaceAnalyser_CNN::genderProbability(float o0, float o1) { return 1.0f / (1.0f + std::exp(o1 - o0)); }

void FaceAnalyser_CNN::load(std::istream& file) {
    requireOpen(file);
    const auto type = static_cast<std::uint32_t>(utils::binaryio::loadIntBin(file));
    if (type == 0x61f35a86) {
        _cnn_type = AGE_CNN;
    } else if (type == 0x7ce4e3be) {
        _cnn_type = GENDER_CNN;
        // Only the gender format stores a threshold, and it sits before the crop geometry. Reading
        // it for an age file would shift every later field by one value.
        _gender_threshold = utils::binaryio::loadFloatBin(file);
    } else {
        QEL_ERROR(0, "wrong cnn type");
    }
    _crop.read(file);
    const bool gender = _cnn_type == GENDER_CNN;
    // The label after the geometry depends on the type read first, so a file that mixes gender and
    // age sections is refused before its network is loaded.
    requireLabel(file, gender ? 0x64fa4789 : 0xe7b7bb91,
                 "(_cnn_type == GENDER_CNN && code_2 == 0x64fa4789) || (_cnn_type == AGE_CNN && code_2 == 0xe7b7bb91)");
    _cnn = cnn::loadNetwork(file, cnn::RuntimeSettings());
    requireLabel(file, gender ? 0xb3fa2e44 : 0x4b70625b,
                 "(_cnn_type == GENDER_CNN && code_3 == 0xb3fa2e44) || (_cnn_type == AGE_CNN && code_3 == 0x4b70625b)");
    static const char* const kSize[3] = {"_cnn->input_size().rows == _input_size.height",
                                         "_cnn->input_size().cols == _input_size.width",
                                         "_cnn->input_size().channels == 1"};
    checkNetworkSize(*_cnn, _crop.input_size, kSize);
    _crop.check();
}

AnalysisResult FaceAnalyser_CNN::estimate(const std::shared_ptr<imaget::ImageT>& image,
                                          const fitter::QelKeyPoints& keypoints) const {
    QEL_ASSERT(_cnn, 0);
    QEL_ASSERT(_cnn_type == GENDER_CNN || _cnn_type == AGE_CNN, 0);
    QEL_ASSERT(image, 0);
    cnn::Size size;
    // The factor brings pixels from 0..255 to 0..1, so 255 becomes 1. The emotion network below
    // takes the unscaled values instead.
    const std::vector<float> out = run(*_cnn, _crop.cut(image, keypoints), 1.0f / 255, size);
    QEL_ASSERT(allFinite(out), 0x1f6c3a58);
    AnalysisResult result;
    if (_cnn_type == AGE_CNN) {
        QEL_ASSERT(size.channels == 1, 0);
        QEL_ASSERT(size.rows == 1, 0);
        QEL_ASSERT(size.cols == 1, 0);
        // The age is the network's single output as it stands, without scaling or clamping.
        result.age_data.age = out[0];
        result.age_data.age_determined = true;
    } else {
        QEL_ASSERT(size.channels == 2, 0);
        QEL_ASSERT(size.rows == 1, 0);
        QEL_ASSERT(size.cols == 1, 0);
        // The comparison is strict: a probability equal to the threshold gives 0.
        result.gender_data.gender = genderProbability(out[0], out[1]) > _gender_threshold ? 1 : 0;
        result.gender_data.gender_determined = true;
    }
    return result;
}

void softmax(std::vector<float>& values) {
    if (values.empty()) return;
    // Subtracting the maximum makes the largest exponent 0, so no term exceeds 1 and the sum is at
    // least 1. Values 1000 and 999 become 1 and 0.368, then 0.731 and 0.269, where e^1000 itself
    // would overflow a float.
    const float top = *std::max_element(values.begin(), values.end());
    float sum = 0;
    for (float& v : values) sum += v = std::exp(v - top);
    for (float& v : values) v /= sum;
}

void FaceEmotionAnalyser_CNN::load(std::istream& file) {
    requireOpen(file);
    requireLabel(file, 0xac9413a9, "qel::utils::binaryio::loadIntBin(file) == 0xac9413a9");
    _crop.read(file);
    requireLabel(file, 0xc40ea2f2, "qel::utils::binaryio::loadIntBin(file) == 0xc40ea2f2");
    _emotion_cnn = cnn::loadNetwork(file, cnn::RuntimeSettings());
    requireLabel(file, 0x6ac4c250, "qel::utils::binaryio::loadIntBin(file) == 0x6ac4c250");
    static const char* const kSize[3] = {"_emotion_cnn->input_size().rows == _input_size.height",
                                         "_emotion_cnn->input_size().cols == _input_size.width",
                                         "_emotion_cnn->input_size().channels == 1"};
    checkNetworkSize(*_emotion_cnn, _crop.input_size, kSize);
    _crop.check();
}

std::vector<std::pair<float, std::int32_t>> FaceEmotionAnalyser_CNN::estimateAll(
    const std::shared_ptr<imaget::ImageT>& image, const fitter::QelKeyPoints& keypoints) const {
    QEL_ASSERT(_emotion_cnn, 0);
    QEL_ASSERT(image, 0);
    cnn::Size size;
    std::vector<float> out = run(*_emotion_cnn, _crop.cut(image, keypoints), 1.0f, size);
    // Keeps one value per channel; the size test after the softmax then demands exactly four,
    // matching kCodes.
    out.resize(size.channels);
    // Has to precede the softmax: an infinite maximum would turn into infinity minus infinity,
    // which is NaN, and NaN would also break the sort in estimate.
    QEL_ASSERT(allFinite(out), 0x7d04e6b1);
    softmax(out);
    if (out.size() != 4) failAssertion("result.size() == 4", 0);
    std::vector<std::pair<float, std::int32_t>> result;
    for (std::size_t i = 0; i < 4; ++i) result.emplace_back(out[i], kCodes[i]);
    return result;
}

AnalysisResult FaceEmotionAnalyser_CNN::estimate(const std::shared_ptr<imaget::ImageT>& image,
                                                 const fitter::QelKeyPoints& keypoints) const {
    std::vector<std::pair<float, std::int32_t>> v = estimateAll(image, keypoints);
    // Pairs sort by confidence first, so the strongest emotion ends up at index 3 and the
    // runner-up at index 2.
    std::sort(v.begin(), v.end());
    QEL_ASSERT(v.size() == 4, 0);
    AnalysisResult result;
    // An emotion is reported only when it is more than twice as likely as the runner-up.
    // Confidences 0.6 and 0.25 pass; 0.5 and 0.3 do not, and the result stays at -1, undetermined.
    if (v[3].first > 2 * v[2].first) {
        result.emotion_data.emotion = v[3].second;
        result.emotion_data.emotion_determined = true;
    }
    return result;
}

}  // namespace qel::analysis
