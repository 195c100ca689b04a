/*
 * Turns the images that `prepare` left in the members into grades, so `prepare` must succeed
 * before `estimate` or a single measurement is called. Constructors load the networks and check
 * their input sizes. Lighting, noise, blur and watermark are scores that `toGradation` maps to
 * 1..n, a larger score giving a worse grade; flare depends on whether `detectFlare` left regions.
 * V1 and V2 count gray levels the same way, while V2 and V3 share the gradient and half-face
 * measurements.
 */
#include "estimators/quality/quality_model_variants.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "face_recognition/libquality/quality_measures.h"
#include "utils/rassert/error.h"

namespace qel {

namespace {

// Network input checks at load, one code per network.
constexpr std::uint32_t kNoiseInputCode = 0x5b1e7c20;
constexpr std::uint32_t kLightingInputCode = 0x6c2f8d31;
constexpr std::uint32_t kWatermarkInputCode = 0x7d3a9e42;

// A value that is not a number passes through both comparisons unchanged, and `toGradation` then
// gives it the worst grade.
float limitToUnit(float value) { return std::max(std::min(value, 1.0f), 0.0f); }

// The constructors call this before loading a network, so a bad count fails without opening a
// file.
void requireGradations(std::int32_t gradations) {
    QEL_ASSERT_EXPLAINED(gradations > 0, 0x8e4baf53, "error creating QualityModel: the number of gradations must be positive", "");
}

// Distinct gray levels of the face region.
float distinctGrayLevels(const cv::Mat& face_region) {
    cv::Mat gray, values;
    cv::cvtColor(face_region, gray, cv::COLOR_BGR2GRAY);
    gray.convertTo(values, CV_32F);
    // A uniform region gives 1, and 8-bit gray allows at most 256; callers compare the count with
    // 128.
    return static_cast<float>(QualityModel::distinctValues(values, true).size());
}

// Near 1 for a blurred face region, near 0 for a sharp one: the gradient energy a Gaussian
// blur takes away.
float gradientLoss(const cv::Mat& cropped_image_reduced) {
    QEL_ASSERT(cropped_image_reduced.channels() == 3, 0x299b0c57);
    // The region must be at least 120 wide and 160 high. The clone cuts the part off from its
    // surroundings: on a plain view the blur would read the neighbouring pixels outside the
    // rectangle.
    const cv::Mat s = cropped_image_reduced(cv::Rect(0, 30, 120, 130)).clone();
    cv::Mat blurred;
    cv::GaussianBlur(s, blurred, cv::Size(5, 5), 3, 3, cv::BORDER_DEFAULT);
    cv::Mat d = QualityModel::gradientMagnitude(s) - QualityModel::gradientMagnitude(blurred);
    d = d.mul(d);
    const cv::Scalar means = cv::mean(d);
    const double m = (means[0] + means[1] + means[2]) / 3;
    const float shifted = static_cast<float>(m) - 400.0f;
    // A falling logistic curve centred on a mean squared loss of 400. No loss at all, as in a flat
    // image, gives about 0.92; 400 gives 0.5; 1000 gives about 0.03. With n = 5 these become
    // grades 5, 3 and 1.
    return static_cast<float>(1.0 - 1.0 / (std::exp(-0.006 * double(shifted)) + 1.0));
}

// Brightness difference of the crop's two halves at rows y..y + height, limited to 1.
float halvesDifference(const cv::Mat& crop, int y, int height) {
    // Columns 30..99 against 100..169, so the split lies in the middle of the 200-wide crop. At
    // height 160 a half has 11200 pixels: an average difference of 45 levels sums to 504000, a
    // score of 0.504 and grade 3 of 5.
    const double left = QualityModel::valueSum(crop(cv::Rect(30, y, 70, height)));
    const double right = QualityModel::valueSum(crop(cv::Rect(100, y, 70, height)));
    return static_cast<float>(std::min(std::abs(left - right) / 1000000.0, 1.0));
}

}  // namespace

// V1

QualityModelV1::QualityModelV1(const std::string& noise_path, const std::string& lighting_path,
                               const qel::cnn::RuntimeSettings& settings) {
    _noise_net = qel::cnn::loadNetwork(noise_path, settings);
    requireInput(_noise_net, 200, 200, kNoiseInputCode);
    _lighting_net = qel::cnn::loadNetwork(lighting_path, settings);
    requireInput(_lighting_net, 200, 200, kLightingInputCode);
}

// Called from `prepare`; V1 therefore counts gray levels on a region of fixed size, including
// values the interpolation creates.
void QualityModelV1::reduceFaceRegion() {
    cv::resize(cropped_image_reduced, cropped_image_reduced, cv::Size(200, 200), 0, 0, cv::INTER_LINEAR);
}

float QualityModelV1::runNetwork(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img) {
    const int input_size = 200;
    QEL_ASSERT(img.rows == input_size && img.cols == input_size, 0x3f024ca6);
    return runChecked(model, img);
}

float QualityModelV1::dynamicRange() { return distinctGrayLevels(cropped_image_reduced); }

// The factor makes outputs from about 2/3 upwards reach the limit. An output of 0.3 becomes 0.45,
// which is grade 3 of 5.
float QualityModelV1::noise() { return limitToUnit(runNetwork(_noise_net, _net_input) * 1.5f); }

float QualityModelV1::blur() {
    // On the 200 x 200 crop this is 150 x 165 pixels, scaled below to 120 x 132; the thresholds
    // apply to the focus measure at that scale.
    const cv::Mat part = _crop(cv::Rect(25, 35, _crop.cols - 50, _crop.rows - 35));
    cv::Mat smaller, gray;
    cv::resize(part, smaller, cv::Size(), 0.8, 0.8, cv::INTER_LINEAR);
    cv::cvtColor(smaller, gray, cv::COLOR_BGR2GRAY);
    const double b = libquality::FocusMeasure().measure(gray);
    // A higher focus measure means a sharper image. The steps 0, 0.2, 0.4, 0.6 and 0.8 land on
    // grades 1 to 5 in `estimate`, so changing the number of gradations there would break this
    // match.
    if (b >= 60) return 0;
    if (b >= 40) return 0.2f;
    if (b >= 20) return 0.4f;
    if (b >= 10) return 0.6f;
    if (b < 10) return 0.8f;
    return 0;  // not a number
}

// The network's output rises with better lighting, so it is inverted: 0.9 gives 0.1 and grade 1.
float QualityModelV1::lighting() { return 1.0f - limitToUnit(runNetwork(_lighting_net, _net_input)); }

void QualityModelV1::estimate(Grades& grades, Regions& regions) {
    grades.dynamic_range = dynamicRange() < 128 ? 5 : 1;
    // `detectFlare` appends, and the grade below only asks whether the list is empty, so the
    // caller must pass an empty `regions`.
    detectFlare(regions);
    grades.flare = regions.empty() ? 1 : 5;
    grades.lighting = toGradation(5, lighting());
    grades.noise = toGradation(5, noise());
    grades.blur = toGradation(5, blur());
}

// V2

QualityModelV2::QualityModelV2(const std::string& noise_path, const std::string&, std::int32_t gradations,
                               const qel::cnn::RuntimeSettings& settings)
    : _gradations(gradations) {
    requireGradations(gradations);
    _noise_net = qel::cnn::loadNetwork(noise_path, settings);
    requireInput(_noise_net, 200, 200, kNoiseInputCode);
}

float QualityModelV2::runNetwork(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img) {
    return runSized(model, img);
}

float QualityModelV2::dynamicRange() { return distinctGrayLevels(cropped_image_reduced); }

float QualityModelV2::noise() { return limitToUnit(runNetwork(_noise_net, _net_input) * 1.5f); }

float QualityModelV2::blur() { return gradientLoss(cropped_image_reduced); }

float QualityModelV2::lighting() { return halvesDifference(_crop, 20, 160); }

void QualityModelV2::estimate(Grades& grades, Regions& regions) {
    const std::int32_t n = _gradations;
    grades.dynamic_range = dynamicRange() < 128 ? 5 : 1;
    detectFlare(regions);
    grades.flare = regions.empty() ? 1 : n;
    grades.lighting = toGradation(n, lighting());
    grades.noise = toGradation(n, noise());
    grades.blur = toGradation(n, blur());
}

// V3

QualityModelV3::QualityModelV3(const std::string& noise_path, const std::string& watermark_path,
                               std::int32_t gradations, const qel::cnn::RuntimeSettings& settings)
    : _gradations(gradations) {
    requireGradations(gradations);
    _noise_net = qel::cnn::loadNetwork(noise_path, settings);
    requireInput(_noise_net, 112, 112, kNoiseInputCode);
    _watermark_net = qel::cnn::loadNetwork(watermark_path, settings);
    // Rows come first here: 90 x 68 matches the 68 wide, 90 high rectangle that `watermark` cuts.
    requireInput(_watermark_net, 90, 68, kWatermarkInputCode);
}

void QualityModelV3::prepareSmallCrop(const cv::Mat& rgb, const qel::fitter::QelKeyPoints& keypoints) {
    cv::Mat transform;
    // The map of the small crop is dropped; `_crop_transform` is not touched here.
    _small_crop = cutCrop(rgb, keypoints, 112, transform);
}

float QualityModelV3::runNetwork(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img) {
    return runSized(model, img);
}

float QualityModelV3::dynamicRange() {
    // Cloned so that the in-place blur neither changes `_small_crop` nor reads beyond the
    // rectangle.
    cv::Mat part = _small_crop(cv::Rect(20, 60, 70, 40)).clone();
    cv::GaussianBlur(part, part, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
    bool present[256] = {};
    for (int y = 0; y < part.rows; ++y) {
        const std::uint8_t* row = part.ptr<std::uint8_t>(y);
        // All channels share one table, so a value found in both blue and red counts once; the
        // result is 1..256.
        for (int x = 0; x < part.cols * part.channels(); ++x) present[row[x]] = true;
    }
    return static_cast<float>(std::count(present, present + 256, true));
}

QualityModelV3::NoiseComponents QualityModelV3::noiseComponents() {
    cv::Mat rgb, input, gray;
    cv::cvtColor(_small_crop, rgb, cv::COLOR_BGR2RGB);
    // Maps 0 to -1 and 255 to 1.
    rgb.convertTo(input, CV_32FC3, 0.00784313725490196, -1);
    NoiseComponents components;
    components.network = runNetwork(_noise_net, input);
    const cv::Mat part = rgb(cv::Rect(20, 20, 75, 75));
    cv::cvtColor(part, gray, cv::COLOR_RGB2GRAY);
    const float d = static_cast<float>(libquality::estimateNoise(part));
    const float e = static_cast<float>(libquality::estimateNoiseSobelMasked(gray));
    const float f = static_cast<float>(libquality::estimateNoiseCannyMasked(part));
    // Half the harmonic mean of the three estimates, which the smallest one dominates: 1, 1 and
    // 0.5 give 1.5 / 4 = 0.375. An estimate of 0 makes its reciprocal infinite and the score 0.
    components.algorithmic = std::min(1.0f, 0.5f * 3.0f / (1.0f / d + 1.0f / e + 1.0f / f));
    return components;
}

// Two logistic curves with equal weight: the result falls as the network score rises and grows
// with the algorithmic one. The network share stays within 0.1..0.5, the other within 0..0.5.
// Scores of 0.5 and 0.25 sit at the curve centres and give 0.3 + 0.25 = 0.55, grade 3 of 5.
float QualityModelV3::combinedNoise(const NoiseComponents& components) {
    const float network_sum = std::exp(5.0f - 10.0f * components.network) + 1.0f;
    const float algorithmic_sum = std::exp(5.0f - 20.0f * components.algorithmic) + 1.0f;
    const float algorithmic_part = 1.0f / algorithmic_sum;
    return static_cast<float>(0.5 * (1.0 + -0.8 / double(network_sum)) + 0.5 * double(algorithmic_part));
}

float QualityModelV3::noise() { return noiseComponents().network; }

float QualityModelV3::blur() { return gradientLoss(cropped_image_reduced); }

// Starts 20 rows lower than V2 but ends at the same row, 180.
float QualityModelV3::lighting() { return halvesDifference(_crop, 40, 140); }

float QualityModelV3::watermark() {
    const cv::Mat p = _small_crop(cv::Rect(22, 11, 68, 90)).clone();
    cv::Mat dx, dy, ax, ay, fx, fy, e;
    // Signed 16-bit output keeps negative and large gradients, which 8 bits would cut off before
    // the absolute value is taken.
    cv::Sobel(p, dx, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_DEFAULT);
    cv::Sobel(p, dy, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_DEFAULT);
    cv::convertScaleAbs(dx, ax, 1, 0);
    cv::convertScaleAbs(dy, ay, 1, 0);
    ax.convertTo(fx, CV_32FC3);
    ay.convertTo(fy, CV_32FC3);
    // Averages the two saturated gradients: 300 and 55 become 255 and 55, so 155, which the
    // scaling below turns into about 0.22. A flat area gives -1.
    cv::addWeighted(fx, 0.5, fy, 0.5, 0, e);
    e.convertTo(e, CV_32FC3, 0.00784313725490196, -1);
    return runNetwork(_watermark_net, e);
}

void QualityModelV3::estimate(Grades& grades, Regions& regions) {
    const std::int32_t n = _gradations;
    // The count of values itself, not a gradation, so here larger means more levels.
    grades.dynamic_range = static_cast<std::int32_t>(dynamicRange());
    detectFlare(regions);
    grades.flare = regions.empty() ? 1 : n;
    grades.lighting = toGradation(n, lighting());
    grades.noise = toGradation(n, combinedNoise(noiseComponents()));
    grades.blur = toGradation(n, blur());
    grades.watermark = toGradation(n, watermark());
}

void QualityModelV3::estimateExtended(std::int32_t& dynamic_range, std::int32_t& flare, std::int32_t& lighting_grade,
                                      std::int32_t& noise_grade, std::int32_t& network_noise,
                                      std::int32_t& algorithmic_noise, std::int32_t& blur_grade,
                                      std::int32_t& watermark_grade) {
    const std::int32_t n = _gradations;
    dynamic_range = static_cast<std::int32_t>(dynamicRange());
    Regions regions;
    detectFlare(regions);
    flare = regions.empty() ? 1 : n;
    lighting_grade = toGradation(n, lighting());
    // Kept in a local so that the network and the classical estimates run once for the three noise
    // grades.
    const NoiseComponents components = noiseComponents();
    noise_grade = toGradation(n, combinedNoise(components));
    network_noise = toGradation(n, components.network);
    algorithmic_noise = toGradation(n, components.algorithmic);
    blur_grade = toGradation(n, blur());
    watermark_grade = toGradation(n, watermark());
}

}  // namespace qel
