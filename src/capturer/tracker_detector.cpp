/*
 * Builds the legacy tracker from the configuration: settings are read and checked, a detector and
 * a fitter are created, and the result is packed into the parameters the returned object is made
 * with. Two helpers choose the concrete detector and fitter by name and fail on an unknown one.
 * The detection periods and the occlusion time are read before those objects are created, the
 * processed-size limits after. An "lbf" detector comes out of a share that is handed to the caller
 * as well.
 */
#include "capturer/tracker_detector.h"

#include "capturer/capturer.h"
#include "capturer/capturer_config_readers.h"
#include "capturer/fld_builders.h"
#include "config/config_with_overrides.h"
#include "config/factory_config.h"
#include "fitter/cnn_fitter.h"
#include "fitter/esr/esr_fitter.h"
#include "fitter/lbf/lbf_fitter.h"
#include "tracker/legacy/tracker_landmarks_detector.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using namespace util;

cv::Ptr<qel::detector::FaceDetector> trackerFaceDetector(const ConfigWithOverrides& config, const std::string& root,
                                                         std::unique_ptr<qel::detector::LbfDetectorShare>& loader) {
    const std::string sub_type = config.getString("detector_sub_type");
    if (sub_type == "lbf") {
        const std::string file = root + readRequiredKey(config, "lbf_detector_file");
        // The assignment releases any share the caller's pointer held before. For the other sub
        // types the pointer is left as it was.
        loader = std::make_unique<qel::detector::LbfDetectorShare>(file);
        return loader->get();
    }
    // These kinds come from the common builder and are cast to the detector interface that the
    // tracker parameters hold.
    if (sub_type == "rfd" || sub_type == "blf" || sub_type == "uld")
        return buildFaceDetector(sub_type, config, root).dynamicCast<qel::detector::FaceDetector>();
    failWrongValue(0x9fbc0694, "Capturer", "detector_sub_type", sub_type);
}

cv::Ptr<qel::fitter::IFitter> trackerFitter(const ConfigWithOverrides& config, const std::string& root) {
    const std::string fitter_type = readRequiredKey(config, "fitter_type");
    // Each branch reads only its own file key, so the configuration need not name files for the
    // fitters it does not choose.
    if (fitter_type == "esr") return cv::makePtr<qel::fitter::EsrFitter>(root + readRequiredKey(config, "esr_file"));
    if (fitter_type == "singlelbf")
        return cv::makePtr<qel::fitter::LbfFitter>(root + readRequiredKey(config, "lbf_fitter1_file"));
    if (fitter_type == "fda")
        return cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_FDA, root + readRequiredKey(config, "fda_file"),
                                                   false, false);
    if (fitter_type == "mesh") {
        const bool use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
        return cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_MESH,
                                                   root + readRequiredKey(config, "mesh_file"), use_mobile_gpu, false);
    }
    failWrongValue(0xcf6eb68d, "Capturer", "fitter_type", fitter_type);
}

}  // namespace

cv::Ptr<qel::FaceAndLandmarksDetector> createTrackerDetector(std::int32_t capturer_type,
                                                             const ConfigWithOverrides& config, const std::string& root,
                                                             std::unique_ptr<qel::detector::LbfDetectorShare>& detector_loader) {
    const CascadeParams cascade = readCascadeParams(config);
    const std::int32_t _type = capturer_type;
    constexpr std::int32_t CAPTURER_TYPE_FRONTAL = CapturerImpl::CAPTURER_TYPE_FRONTAL;
    // Another type stops here, before a detector or fitter is created and before `detector_loader`
    // can change.
    QEL_ASSERT_EXPLAINED(_type == CAPTURER_TYPE_FRONTAL, 0xbaa5a090,
                         "error creating Capturer: qel_tracker can be only frontal type", "");
    const std::int32_t max_detection_period = config.getInt("max_detection_period");
    const float min_detection_period = static_cast<float>(config.getDouble("min_detection_period"));
    // Zero is accepted. A NaN is refused along with negative values, because the comparison is
    // false for it.
    requireValue(min_detection_period >= 0, "min_detection_period >= 0", "min_detection_period", "at least 0",
                 0xf707c900);
    const std::int32_t move_detection_threshold = config.getInt("move_detection_threshold");
    const float max_occlusion_time_wait = static_cast<float>(config.getDouble("max_occlusion_time_wait"));
    requireValue(max_occlusion_time_wait >= 0, "max_occlusion_time_wait >= 0", "max_occlusion_time_wait", "at least 0",
                 0x6c3c4d07);
    const cv::Ptr<qel::detector::FaceDetector> face_detector = trackerFaceDetector(config, root, detector_loader);
    const cv::Ptr<qel::fitter::IFitter> fitter = trackerFitter(config, root);

    qel::detector::DetectionParams detection;
    // One configured number serves as both width and height, so the detection limits are squares.
    detection.min_size = cv::Size(cascade.min_size, cascade.min_size);
    detection.max_size = cv::Size(cascade.max_size, cascade.max_size);
    detection.min_neighbors = cascade.min_neighbors;
    // Without the key, the threshold keeps the default of DetectionParams.
    if (!config.isEmpty("lbf_threshold")) detection.threshold = static_cast<float>(config.getDouble("lbf_threshold"));

    const cv::Size max_processed_size(config.getInt("max_processed_width"), config.getInt("max_processed_height"));
    // Zero passes for either side. The detector already exists at this point, so a negative limit
    // fails with `detector_loader` already filled in the "lbf" case.
    requireValue(max_processed_size.width >= 0, "max_processed_size.width >= 0", "max_processed_width", "at least 0",
                 0x5bcaaef5);
    requireValue(max_processed_size.height >= 0, "max_processed_size.height >= 0", "max_processed_height",
                 "at least 0", 0xb3b963ae);

    libkoratracker::TrackerParams params;
    params.trackingMethod = 3;
    params.faceDetector = face_detector;
    params.detectionParams = detection;
    params.minDetectionPeriod = min_detection_period;
    params.moveDetectionThreshold = move_detection_threshold;
    params.maxDetectionPeriod = max_detection_period;
    // Three quarters of the smallest detected face, with the fraction dropped by the cast: a
    // min_size of 50 gives 37.5 and so 37.
    params.minHeadSize = static_cast<std::int32_t>(static_cast<double>(cascade.min_size) * 0.75);
    params.maxOcclusionTimeWait = max_occlusion_time_wait;
    params.offlineWork = false;
    // The fitter and the processed-size limit travel beside the parameters, not inside them.
    return cv::makePtr<qel::FaceTrackerAndLandmarksDetector>(fitter, params, max_processed_size, 0);
}

}  // namespace murn::vultex
