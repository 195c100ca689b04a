/*
 * Builds one of three quality models from the configuration and runs it on a sample. The version
 * number selects the model, and each estimate prepares the model with the sample's image and
 * landmarks before grading.
 */
#include "estimators/quality_estimator_iso.h"

#include <opencv2/core/persistence.hpp>

#include "config/read_runtime_settings.h"
#include "estimators/quality/quality_model_variants.h"
#include "image/image_t.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

QualityEstimatorISO::QualityEstimatorISO(cv::FileStorage& storage, const std::string& root) {
    // A missing key reads as an empty string or 0: a missing version then ends in the error
    // branch, and a missing gradation count in the default of 5.
    const std::string qm_fne = storage["qm_fne"];
    const std::string qm_ill = storage["qm_ill"];
    const int version = storage["quality_estimator_iso_v"];
    const std::string qm_destr = storage["qm_destr"];
    const int gradations = storage["num_quality_gradations"];
    // Both names are required for every version, although only version 1 loads a network from
    // `qm_ill`.
    QEL_ASSERT_EXPLAINED((!qm_fne.empty()) && (!qm_ill.empty()), 0x6a778eb8,
                         "error creating QualityEstimatorISO: params not specified", "");
    const qel::cnn::RuntimeSettings settings = util::readRuntimeSettings(storage);
    QEL_ASSERT_EXPLAINED(gradations >= 0, 0x3a6c9e15,
                         "error creating QualityEstimatorISO: num_quality_gradations must not be negative", "");
    const int n = gradations == 0 ? 5 : gradations;
    switch (version) {
        // Paths are joined without a separator, so `root` must bring its own. V1 takes no count
        // because it grades on five gradations.
        case 1: _model = cv::makePtr<qel::QualityModelV1>(root + qm_fne, root + qm_ill, settings); break;
        case 2: _model = cv::makePtr<qel::QualityModelV2>(root + qm_fne, root + qm_ill, n, settings); break;
        case 3: _model = cv::makePtr<qel::QualityModelV3>(root + qm_fne, root + qm_destr, n, settings); break;
        default: QEL_ERROR(0xa2a849fb, "error creating QualityEstimator: wrong version quality_estimator_iso_v");
    }
}

QualityEstimatorISO::~QualityEstimatorISO() = default;

QualityEstimator::Quality QualityEstimatorISO::estimateQuality(const RawSample& sample) const {
    // Colour samples in blue-green-red order whatever their stored form; gray ones as gray.
    const auto image = sample.image();
    const cv::Mat pixels = image->colored ? image->getBGR() : image->getGray();
    const qel::fitter::QelKeyPoints keypoints = sample.keypoints();
    // Overwrites the images kept in the model even though this method is const, so direct calls on
    // one object must not overlap.
    _model->prepare(pixels, keypoints);
    qel::QualityModel::Grades grades;
    // Fresh for each call, because a leftover region would count as flare; the regions are then
    // dropped.
    qel::QualityModel::Regions regions;
    _model->estimate(grades, regions);
    Quality quality;
    // Copied by name, since the two records order their fields differently. V1 and V2 leave the
    // watermark at 0.
    quality.lighting = grades.lighting;
    quality.noise = grades.noise;
    quality.blur = grades.blur;
    quality.flare = grades.flare;
    quality.dynamic_range = grades.dynamic_range;
    quality.watermark = grades.watermark;
    return quality;
}

}  // namespace murn::vultex
