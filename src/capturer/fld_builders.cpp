#include "capturer/fld_builders.h"

#include <opencv2/core/persistence.hpp>

#include "capturer/capturer.h"
#include "capturer/capturer_config_readers.h"
#include "capturer/combined_face_detector.h"
#include "capturer/static_face_detector.h"
#include "cnn/settings/read_runtime_settings.h"
#include "config/config_with_overrides.h"
#include "detector/cascade/cv_cascade_detectors.h"
#include "detector/mask_rcnn/rf_detector.h"
#include "detector/model_file.h"
#include "detector/retinaface/retinaface_adapter.h"
#include "fitter/cnn_fitter.h"
#include "fitter/lbf/lbf_fitter.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using namespace util;

using qel::QelFaceDetector;
using qel::fitter::IFitter;
using qel::fitter::QelKeyPoints;
using Fitters = std::vector<cv::Ptr<IFitter>>;

[[noreturn]] void failWrongDetectorType() { QEL_ERROR(0x89dd94c8, "error creating Capturer: wrong detector_type"); }

void requireOpened(const cv::Ptr<QelFaceDetector>& face_detector, const char* what, std::uint32_t code) {
    if (face_detector->empty())
        qel::utils::rassert::failExplained("!face_detector->empty()", std::string("error creating Capturer: ") + what,
                                           "", code);
}

// "cc", "cc2" and "profile": an OpenCV cascade detector with the cascade parameters.
template <typename Detector, typename... Paths>
cv::Ptr<QelFaceDetector> cascadeDetector(const CascadeParams& params, const char* what, std::uint32_t code,
                                         const Paths&... paths) {
    cv::Ptr<QelFaceDetector> detector = cv::makePtr<Detector>(paths.c_str()..., params.min_size, params.max_size);
    requireOpened(detector, what, code);
    detector->setMinNeighbors(params.min_neighbors);
    return detector;
}

cv::Ptr<QelFaceDetector> buildFaceDetector(const std::string& type, const ConfigWithOverrides& config,
                                           const std::string& root) {
    if (type == "cc") {
        const CascadeParams params = readCascadeParams(config);
        const std::string cascade = root + readRequiredKey(config, "cascade");
        return cascadeDetector<qel::CascadeClassifierFaceDetector>(params, "cascade not opened", 0xac20a618, cascade);
    }
    if (type == "cc2") {
        const CascadeParams params = readCascadeParams(config);
        const std::string cascade = root + readRequiredKey(config, "cascade");
        const std::string cascade2 = root + readRequiredKey(config, "cascade2");
        return cascadeDetector<qel::CascadeClassifierFaceDetector2>(params, "cascade or cascade2 not opened", 0x9f88ecc2,
                                                                    cascade, cascade2);
    }
    if (type == "refa") {
        qel::cnn::RuntimeSettings settings;
        const RefaParams p = readRefaParams(config, settings);
        return cv::makePtr<qel::RetinafaceAdapter>(root + p.filepath, p.key_id, settings, p.base.min_size,
                                                   p.base.max_size, p.coarse_score_threshold, p.nms_iou_threshold,
                                                   p.base.score_threshold, static_cast<float>(p.memory_limit));
    }
    if (type == "rfd") {
        qel::cnn::RuntimeSettings settings;
        const RfdParams p = readRfdParams(config, settings);
        return cv::makePtr<qel::RFDetector>(root + p.filepath, p.filepath, settings,
                                            qel::detector::truncateToInt(p.base.min_size),
                                            qel::detector::truncateToInt(p.base.max_size), p.base.score_threshold);
    }
    if (type == "cvc" || type == "cvc_tracker")
        QEL_ERROR(0xbaf1458a, "error creating Capturer: cvc_tracker available only on Linux");
    if (type == "profile") {
        const CascadeParams params = readCascadeParams(config);
        const std::string cascade = root + readRequiredKey(config, "cascade");
        return cascadeDetector<qel::VideoCascadeDetector>(params, "cascade not opened", 0xa8962eb3, cascade);
    }
    if (type == "static_face") return qel::buildStaticFaceDetector(config);
    failWrongDetectorType();
}

// The fitters of `fitter_type` for initFld, and their points source.
Fitters buildFitters(const ConfigWithOverrides& config, const std::string& root, std::int32_t& points_source) {
    const std::string fitter_type = readRequiredKey(config, "fitter_type");
    Fitters fitters;
    if (fitter_type == "fda") {
        const std::string fda_file = readRequiredKey(config, "fda_file");
        fitters.push_back(cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_FDA, root + fda_file, false, false));
        points_source = QelKeyPoints::PS_FDA;
    } else if (fitter_type == "mesh") {
        const bool use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
        const std::string mesh_file = readRequiredKey(config, "mesh_file");
        fitters.push_back(
            cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_MESH, root + mesh_file, use_mobile_gpu, false));
        points_source = QelKeyPoints::PS_MESH;
    } else if (fitter_type == "doublelbf") {
        fitters.push_back(cv::makePtr<qel::fitter::LbfFitter>(root + readRequiredKey(config, "lbf_fitter1_file")));
        fitters.push_back(cv::makePtr<qel::fitter::LbfFitter>(root + readRequiredKey(config, "lbf_fitter2_file")));
        points_source = QelKeyPoints::PS_LBF68_29;
    } else if (fitter_type == "singlelbf") {
        fitters.push_back(cv::makePtr<qel::fitter::LbfFitter>(root + readRequiredKey(config, "lbf_fitter1_file")));
        points_source = QelKeyPoints::PS_LBF29;
    } else {
        QEL_ERROR(0x1334456e, "error creating Capturer: wrong fitter_type");
    }
    return fitters;
}

}  // namespace

cv::Ptr<qel::FaceAndLandmarksDetector> initFld(const cv::Ptr<QelFaceDetector>& face_detector,
                                               std::int32_t capturer_type, const ConfigWithOverrides& config,
                                               const std::string& root) {
    QEL_ASSERT(face_detector, 0xe57e57e4);
    QEL_ASSERT(!face_detector->empty(), 0x399f4c80);
    const cv::Size max_processed_size(config.getInt("max_processed_width"), config.getInt("max_processed_height"));
    requireValue(max_processed_size.width >= 0, "max_processed_size.width >= 0", "max_processed_width", "at least 0",
                 0xaad95172);
    requireValue(max_processed_size.height >= 0, "max_processed_size.height >= 0", "max_processed_height",
                 "at least 0", 0x9173ed8b);
    std::int32_t points_source = QelKeyPoints::PS_UNDEFINED;
    Fitters fitters;
    if (capturer_type == CapturerImpl::CAPTURER_TYPE_FRONTAL) fitters = buildFitters(config, root, points_source);
    return cv::makePtr<qel::CombinedFaceAndLandmarksDetector>(face_detector, points_source, fitters,
                                                              max_processed_size);
}

cv::Ptr<qel::FaceAndLandmarksDetector> buildFaceAndLandmarksDetector(const std::string& detector_type,
                                                                     std::int32_t capturer_type,
                                                                     const ConfigWithOverrides& config,
                                                                     const std::string& root) {
    return initFld(buildFaceDetector(detector_type, config, root), capturer_type, config, root);
}

cv::Ptr<qel::fitter::IrisFitter> buildIrisFitter(const ConfigWithOverrides& config, const std::string& root) {
    cv::FileStorage storage(root + config.getString("iris_config_filepath"), cv::FileStorage::READ);
    const std::string iris_file = storage.isOpened() ? static_cast<std::string>(storage["iris_file"]) : std::string();
    QEL_ASSERT(!iris_file.empty(), 0x8a47181d);
    const qel::cnn::RuntimeSettings settings = readRuntimeSettings(storage);
    return cv::makePtr<qel::fitter::IrisFitter>(qel::fitter::FITTER_ID_IRIS, root + iris_file, settings, false);
}

}  // namespace murn::vultex
