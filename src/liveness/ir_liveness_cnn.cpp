/*
 * Decides from an infrared frame whether the face of a colour sample is real. The estimator
 * enlarges the sample's face rectangle, fits landmarks inside it on the infrared frame and
 * measures how far their shape departs from the colour landmarks. The model then crops and
 * equalises the infrared face, and one network scores it. prepare() leaves the network input in
 * _input and estimate() reads it from there, so the two calls form a pair that another estimation
 * on the same model must not split. A low score means REAL, and a failed landmark comparison ends
 * in NOT_ENOUGH_DATA before the network runs.
 */
#include "liveness/ir_liveness_cnn.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "config/read_runtime_settings.h"
#include "cnn/tensor.h"
#include "config/config_with_overrides.h"
#include "face_geometry/aligned_crop.h"
#include "fitter/cnn_fitter.h"
#include "image/image_builders.h"
#include "liveness/liveness_model_file.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace qel {

IRLivenessModel::IRLivenessModel(const std::string& path, const std::string& model_name,
                                 const cnn::RuntimeSettings& settings, float class_threshold)
    : _class_threshold(class_threshold) {
    // One network is requested, so element 0 is the whole result; its input shape must stay in
    // step with input_size, which runNetwork checks each image against.
    _network = loadLivenessNetworks(path, model_name, settings, 1, 0xb809c619, {3, input_size, input_size}, 1,
                                    0x7f2d4e06)[0];
}

void IRLivenessModel::prepare(const cv::Mat& ir, const fitter::QelKeyPoints& ir_keypoints) {
    // equalizeHist accepts only 8-bit single-channel images, so other types are refused here, and
    // the conversion to float has to follow the equalisation.
    QEL_ASSERT(ir.type() == CV_8UC1, 0x054b4cff);
    cv::Mat transform, equalised, gray;
    const cv::Mat crop = crop_by_fda::alignedCrop(ir, ir_keypoints, input_size, crop_by_fda::FACE_CROP_INSIGHTFACE,
                                                  transform, false, false);
    cv::equalizeHist(crop, equalised);
    // The factor 1 keeps the values in 0..255. Repeating the gray plane three times afterwards
    // gives the CV_32FC3 layout that runNetwork insists on.
    equalised.convertTo(gray, CV_32F, 1, 0);
    cv::cvtColor(gray, _input, cv::COLOR_GRAY2BGR);
}

murn::vultex::LivenessVerdict IRLivenessModel::estimate() { return runNetwork(*_network, _input); }

murn::vultex::LivenessVerdict IRLivenessModel::runNetwork(const cnn::Module& network, const cv::Mat& img) {
    cnn::Tensor input, output;
    input.resize(network.input_size(), &_pool);
    QEL_ASSERT(img.rows == input_size && img.cols == input_size, 0x94e2f540);
    QEL_ASSERT(img.type() == CV_32FC3, 0x368e102d);
    // The copy below reads one flat run of floats starting at the first row. Padding between rows
    // would be taken for pixels and shift everything after it, so a view into a wider image is
    // refused.
    QEL_ASSERT(img.isContinuous(), 0x93944462);
    std::copy_n(img.ptr<float>(), network.input_size().total(), input.data());
    network.forward(input, output, &_pool);
    const float score = output.data()[0];
    // The comparison includes the threshold: with 0.5, a score of 0.5 is REAL and 0.51 is FAKE. A
    // NaN score fails the comparison and so becomes FAKE.
    return score <= _class_threshold ? murn::vultex::LivenessVerdict::REAL : murn::vultex::LivenessVerdict::FAKE;
}

}  // namespace qel

namespace murn::vultex {

IRLivenessEstimatorCNN::IRLivenessEstimatorCNN(const ConfigWithOverrides& config, const std::string& root) {
    const std::string model_path = config.getString("model_path");
    const std::string ir_liveness_impl = config.getString("ir_liveness_impl");
    const std::string fda_file = config.getString("fda_file");
    _avg_kps_dist_threshold = static_cast<float>(config.getDouble("avg_kps_dist_threshold"));
    _max_kps_dist_threshold = static_cast<float>(config.getDouble("max_kps_dist_threshold"));
    const double class_threshold = config.getDouble("class_threshold");
    // Tested before root is put in front, because the joined path would be non-empty even when the
    // setting is missing.
    QEL_ASSERT_EXPLAINED(!model_path.empty(), 0x8c4f2a29, "error creating IRLivenessEstimator: model_path not specified",
                         "");
    QEL_ASSERT_EXPLAINED(!fda_file.empty(), 0xd1e3f635, "error creating IRLivenessEstimator: fda_file is empty", "");
    // The checks see the values after narrowing to float, the form in which they are used. A
    // setting of 1e-60 has become 0 by now and is refused; NaN fails the same comparison.
    const double avg_kps_dist_threshold = _avg_kps_dist_threshold, max_kps_dist_threshold = _max_kps_dist_threshold;
    QEL_ASSERT_EXPLAINED(avg_kps_dist_threshold > 0, 0x54f3adb9,
                         "error creating IRLivenessEstimator: avg_kps_dist_threshold must be a greater then 0", "");
    QEL_ASSERT_EXPLAINED(max_kps_dist_threshold > 0, 0x54f3adb9,
                         "error creating IRLivenessEstimator: max_kps_dist_threshold must be a greater then 0", "");
    QEL_ASSERT_EXPLAINED(class_threshold > 0, 0x9a81c350,
                         "error creating IRLivenessEstimator: class_threshold must be a greater then 0", "");
    const qel::cnn::RuntimeSettings settings = util::readRuntimeSettings(config);
    _model = cv::makePtr<qel::IRLivenessModel>(root + model_path, ir_liveness_impl, settings,
                                               static_cast<float>(class_threshold));
    _fitter = cv::makePtr<qel::fitter::CNNFitter>(0, root + fda_file, false, false);
}

// Defined here, where CNNFitter is a complete type; the header only declares its name.
IRLivenessEstimatorCNN::~IRLivenessEstimatorCNN() {
    _fitter.release();
    _model.release();
}

// Centring each set on its own mean removes a constant shift between them, so only differences in
// shape, size or rotation count. For a = (0,0), (2,0), b = (10,0), (14,0) and width 10, the
// centred x values are -1, 1 and -2, 2; both distances are 1 / 10, and the result is {0.1, 0.1}.
// The loop indexes b by the length of a, so the caller must pass sets of equal size.
std::pair<float, float> IRLivenessEstimatorCNN::landmarkDistances(const std::vector<cv::Point2d>& a,
                                                                  const std::vector<cv::Point2d>& b, float width) {
    cv::Point2d ma, mb;
    for (const auto& p : a) ma += p;
    for (const auto& p : b) mb += p;
    ma /= static_cast<double>(a.size());
    mb /= static_cast<double>(b.size());
    float sum = 0, largest = 0;
    bool finite = width > 0 && std::isfinite(width);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const cv::Point2f pa(a[i] - ma), pb(b[i] - mb);
        const cv::Point2f d = pa - pb;
        const float di = std::sqrt(d.x * d.x + d.y * d.y) / width;
        // A flag is needed because std::max(largest, NaN) returns largest: a bad point would
        // vanish from the maximum.
        finite = finite && std::isfinite(di);
        sum += di;
        largest = std::max(largest, di);
    }
    if (!finite) return {NAN, NAN};
    return {static_cast<float>(static_cast<double>(sum) / static_cast<double>(a.size())), largest};
}

IRLivenessEstimator::Verdict IRLivenessEstimatorCNN::estimateLiveness(const RawSample& sample,
                                                                      const cv::Mat& ir_frame) const {
    cv::RotatedRect rrect = sample.rrect();
    // The enlarged rectangle serves twice, as the fitter's search area and as the unit of the
    // distances. A face 100 pixels wide becomes 110, so a landmark off by 5.5 pixels counts as
    // 0.05; changing the factor also shifts the meaning of both thresholds.
    rrect.size.width *= 1.1f;
    rrect.size.height *= 1.1f;
    const qel::fitter::QelKeyPoints rgb_keypoints = sample.keypoints();
    if (rgb_keypoints.points.size() != 21)
        qel::utils::rassert::failExplained("rgb_keypoints.size() == 21", "IRLivenessEstimator only supports fda fitter",
                                           "", 0x405f8249);
    cv::Mat ir8;
    // Converts without rescaling: values above 255 saturate, so deeper frames must already use the
    // 0..255 range.
    ir_frame.convertTo(ir8, CV_8U, 1, 0);
    const auto image = imaget::fromMat(ir8, true, true);
    const cv::Ptr<qel::fitter::IShape> shape =
        _fitter->fit(image, rrect, qel::fitter::QelKeyPoints(), qel::fitter::ShapePose());
    const qel::fitter::QelKeyPoints ir_keypoints = shape->getKeyPoints();
    const std::vector<cv::Point2d> a = rgb_keypoints.getPoints2d(), b = ir_keypoints.getPoints2d();
    if (a.size() != b.size()) return Verdict::NOT_ENOUGH_DATA;
    const auto [mean, largest] = landmarkDistances(a, b, rrect.size.width);
    // Runs before the thresholds are tested, so a failure in cropping surfaces even for a pair
    // that would have been NOT_ENOUGH_DATA, and networkInput() then shows the crop of that
    // rejected frame.
    _model->prepare(ir8, ir_keypoints);
    // Written as negated <= so that the NaN pair from landmarkDistances is rejected too; a plain >
    // would let it through to the network.
    if (!(mean <= _avg_kps_dist_threshold) || !(largest <= _max_kps_dist_threshold)) return Verdict::NOT_ENOUGH_DATA;
    return _model->estimate();
}

}  // namespace murn::vultex
