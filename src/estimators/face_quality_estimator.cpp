/*
 * Scores how typical a sample's face looks by letting FaceQualityModel::layoutOf convert the
 * landmarks and name their layout, then running the one of three models that belongs to it. The
 * constructor loads all three in turn and fails at the first that is missing, so scoring has no
 * load step of its own.
 */
#include "estimators/face_quality_estimator.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <opencv2/core/persistence.hpp>

#include "api_base/frame.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

namespace {

void loadModel(cv::FileStorage& storage, const std::string& root, const std::string& key,
               qel::FaceQualityModel& model) {
    // The name is appended to root as plain text: root "data" and name "m.bin" open "datam.bin",
    // so one of the two must bring the separator.
    const std::string fqm = storage[key];
    QEL_ASSERT_EXPLAINED(!fqm.empty(), 0x6e9afef9, "error creating FaceQualityEstimator: " + key + " not specified", "");
    std::ifstream fqm_file(root + fqm, std::ios::binary);
    QEL_ASSERT_EXPLAINED(fqm_file.is_open() && fqm_file.good(), 0x887443ab,
                         "error creating FaceQualityEstimator: " + key +
                             " file not opened. System error description: " + std::strerror(errno),
                         "");
    model.load(fqm_file);
}

}  // namespace

FaceQualityEstimator::FaceQualityEstimator(cv::FileStorage& storage, const std::string& root) {
    loadModel(storage, root, "fqm_fda", _fda);
    loadModel(storage, root, "fqm_esr", _esr);
    loadModel(storage, root, "fqm_lbf", _lbf);
}

FaceQualityEstimator::~FaceQualityEstimator() = default;

float FaceQualityEstimator::estimateQuality(const RawSampleImpl* sample, void** out_exception) const {
    return runFrame<float>(0xd015be11, out_exception, [&] {
        const RawSample& raw = RawSample::fromImpl(sample);
        const auto image = raw.image();
        qel::fitter::QelKeyPoints scored;
        switch (qel::FaceQualityModel::layoutOf(raw.keypoints(), scored)) {
            // The model gets the converted set, not the sample's own: a 470-point sample is scored
            // on 21 points.
            case qel::FaceQualityModel::Layout::kFda: return _fda.score(image, scored);
            case qel::FaceQualityModel::Layout::kEsr: return _esr.score(image, scored);
            case qel::FaceQualityModel::Layout::kLbf: return _lbf.score(image, scored);
        }
        return 0.0f;
    });
}

}  // namespace murn::vultex
