/*
 * Turns configuration keys into ready detector and fitter objects. A detector type name selects a
 * branch that reads and checks its own keys, constructs the detector and hands it back as a common
 * base pointer. That detector is then wrapped together with the landmark fitters, except for the
 * LBF detector with angles, which takes its fitters directly and skips the wrapping step. Bad
 * values stop construction with an error code particular to the place of the check, so the codes
 * tell apart checks that share the same wording.
 */
#include "capturer/fld_builders.h"

#include <algorithm>
#include <thread>

#include <opencv2/core/persistence.hpp>

#include "capturer/block_bridges.h"
#include "capturer/capturer.h"
#include "capturer/capturer_config_readers.h"
#include "capturer/combined_face_detector.h"
#include "capturer/lbf_face_detector_with_angles.h"
#include "capturer/static_face_detector.h"
#include "config/read_runtime_settings.h"
#include "config/config_with_overrides.h"
#include "config/factory_config.h"
#include "detector/blf/blf_adapter.h"
#include "detector/cascade/cv_cascade_detectors.h"
#include "detector/cascade/engine_cascade_detectors.h"
#include "detector/cascade/setter_values.h"
#include "detector/mask_rcnn/rf_detector.h"
#include "detector/model_file.h"
#include "detector/retinaface/retinaface_adapter.h"
#include "detector/uld/uld_adapter.h"
#include "fitter/cnn_fitter.h"
#include "fitter/esr/esr_fitter.h"
#include "fitter/lbf/lbf_fitter.h"
#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace murn::vultex {
namespace {

using namespace util;

using qel::QelFaceDetector;
using qel::fitter::IFitter;
using qel::fitter::QelKeyPoints;
using Fitters = std::vector<cv::Ptr<IFitter>>;

// Being noreturn, it can close a function that returns a value, as at the end of
// `buildFaceDetector`.
[[noreturn]] void failWrongDetectorType(const std::string& type) {
    failWrongValue(0x89dd94c8, "Capturer", "detector_type", type);
}

// Construction alone does not report an unreadable model file here; the detector has to be asked
// through `empty()`. `what` completes the error text, and `code` tells which detector type failed.
void requireOpened(const cv::Ptr<QelFaceDetector>& face_detector, const char* what, std::uint32_t code) {
    if (face_detector->empty())
        qel::utils::rassert::failExplained("!face_detector->empty()", std::string("error creating Capturer: ") + what,
                                           "", code);
}

// "cc", "cc2" and "profile": an OpenCV cascade detector with the cascade parameters.
template <typename Detector, typename... Paths>
cv::Ptr<QelFaceDetector> cascadeDetector(const CascadeParams& params, const char* what, std::uint32_t code,
                                         const Paths&... paths) {
    // The number of paths picks the constructor: one for "cc" and "profile", two for "cc2". The
    // size limits follow the paths in both cases.
    cv::Ptr<QelFaceDetector> detector = cv::makePtr<Detector>(paths.c_str()..., params.min_size, params.max_size);
    requireOpened(detector, what, code);
    // The constructor receives only paths and sizes, so the neighbour count has to be set
    // separately before the detector is handed out.
    detector->setMinNeighbors(params.min_neighbors);
    return detector;
}

// The LBF detection options of "cc4" and "cc4_with_angles", each with its own codes.
struct LbfOptionCodes {
    // Non-zero makes `scale_factor` mandatory and is the code reported when the key is empty. The
    // two other `_missing` fields work in the same way for their keys.
    std::uint32_t scale_factor_missing;  // 0: optional
    // Reported when the factor, already converted to float, is not above 1.
    std::uint32_t scale_factor;
    std::uint32_t scale_factor_range;  // finite, second window within an int
    // Reported when `one_face` is set to something other than the exact words "true" and "false".
    std::uint32_t one_face;
    // Zero leaves the threshold optional, and an empty key then keeps the default that
    // `DetectionParams` brings.
    std::uint32_t threshold_missing;
    std::uint32_t original_size_missing;
    // Reported for a window side of 0 or less. It is needed even where the key is optional,
    // because a value that is given is still checked.
    std::uint32_t original_size;
};

// Merges the cascade limits with the LBF keys. For each key the missing check comes first, then
// the value is read and tested, so a key that is both optional and empty leaves its default in
// place. The usability check comes last because it combines the factor with the window size and
// the maximum size, which may come from three different keys.
qel::detector::DetectionParams readLbfOptions(const ConfigWithOverrides& config, const CascadeParams& cascade,
                                              const LbfOptionCodes& codes) {
    qel::detector::DetectionParams params;
    params.min_size = cv::Size(cascade.min_size, cascade.min_size);
    params.max_size = cv::Size(cascade.max_size, cascade.max_size);
    params.min_neighbors = cascade.min_neighbors;
    // Starting values for empty keys. "cc4_with_angles" demands `scale_factor`, so 1.2 can remain
    // only for "cc4".
    params.scale_factor = 1.2f;
    params.one_face = false;
    if (codes.scale_factor_missing && config.isEmpty("scale_factor"))
        qel::utils::rassert::failExplained("!config.isEmpty(\"scale_factor\")",
                                           "error creating Capturer: scale_factor not set", "",
                                           codes.scale_factor_missing);
    if (!config.isEmpty("scale_factor")) {
        // Converted before the test because the scan works with the float: 1.00000001 is above 1
        // as a double but becomes exactly 1 as a float, and is refused.
        const float scale_factor = qel::detector::cascade::nearestFloat(config.getDouble("scale_factor"));
        requireValue(scale_factor > 1, "scale_factor > 1", "scale_factor", "greater than 1", codes.scale_factor);
        params.scale_factor = scale_factor;
    }
    if (!config.isEmpty("one_face")) {
        const std::string one_face = config.getString("one_face");
        // Compared as text and case-sensitive, so "True" and "1" are errors and not taken as
        // false.
        requireValue(one_face == "true" || one_face == "false", "one_face == \"true\" || one_face == \"false\"",
                     "one_face", "`true` or `false", codes.one_face);
        params.one_face = one_face == "true";
    }
    if (codes.threshold_missing && config.isEmpty("lbf_threshold"))
        qel::utils::rassert::failAssertion("!config.isEmpty(\"lbf_threshold\")", codes.threshold_missing);
    if (!config.isEmpty("lbf_threshold")) params.threshold = static_cast<float>(config.getDouble("lbf_threshold"));
    if (codes.original_size_missing && config.isEmpty("lbf_original_size"))
        qel::utils::rassert::failAssertion("!config.isEmpty(\"lbf_original_size\")", codes.original_size_missing);
    if (!config.isEmpty("lbf_original_size")) {
        const std::int32_t original_size = config.getInt("lbf_original_size");
        requireValue(original_size > 0, "lbf_original_size > 0", "lbf_original_size", "greater than 0",
                     codes.original_size);
        // Has to be set before the usability check below, which reads the window width from
        // `params`.
        params.window_size = cv::Size(original_size, original_size);
    }
    // A factor that is not finite, needs more than 1,000 scan levels up to `max_size`, or whose
    // second scan window overflows an int, makes a scan that never ends.
    requireValue(qel::detector::cascade::isUsableScaleFactor(params.scale_factor, params.window_size.width,
                                                             params.max_size.width),
                 "qel::detector::cascade::isUsableScaleFactor(scale_factor, lbf_original_size, max_size)",
                 "scale_factor", "finite, with at most 1000 scan levels and the second window within the int range",
                 codes.scale_factor_range);
    return params;
}


// The fitters of `fitter_type` and their points source; the LBF detector with angles takes
// only the kinds that fit by eyes alone ("fda", "mesh", "doublelbf").
Fitters buildFitters(const ConfigWithOverrides& config, const std::string& root, bool for_lbf_with_angles,
                     std::int32_t& points_source) {
    // The type key is mandatory. Each branch below then reads only the file keys it needs, so keys
    // left over from another type are ignored.
    const std::string fitter_type = readRequiredKey(config, "fitter_type");
    Fitters fitters;
    // Tested before a fitter is constructed. "esr" and "singlelbf" are valid for the other
    // detectors but refused here, and a misspelt type also gets this code instead of the one at
    // the end of the chain.
    if (for_lbf_with_angles && fitter_type != "fda" && fitter_type != "mesh" && fitter_type != "doublelbf")
        failWrongValue(0x5073501a, "Capturer", "fitter_type", fitter_type);
    if (fitter_type == "esr") {
        fitters.push_back(cv::makePtr<qel::fitter::EsrFitter>(root + readRequiredKey(config, "esr_file")));
        points_source = QelKeyPoints::PS_ESR;
    } else if (fitter_type == "fda") {
        const std::string fda_file = readRequiredKey(config, "fda_file");
        // The argument after the path is the mobile GPU switch, which the "mesh" branch reads from
        // the configuration. For "fda" it stays off whatever `fitter_use_mobile_gpu` says.
        fitters.push_back(cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_FDA, root + fda_file, false, false));
        points_source = QelKeyPoints::PS_FDA;
    } else if (fitter_type == "mesh") {
        const bool use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
        const std::string mesh_file = readRequiredKey(config, "mesh_file");
        fitters.push_back(
            cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_MESH, root + mesh_file, use_mobile_gpu, false));
        points_source = QelKeyPoints::PS_MESH;
    } else if (fitter_type == "doublelbf") {
        // Order matters: `fitByEyes` takes the pose and the feature numbers from the first fitter
        // and only appends the points of the second. Swapping the two files would change both the
        // pose and the point indices.
        fitters.push_back(cv::makePtr<qel::fitter::LbfFitter>(root + readRequiredKey(config, "lbf_fitter1_file")));
        fitters.push_back(cv::makePtr<qel::fitter::LbfFitter>(root + readRequiredKey(config, "lbf_fitter2_file")));
        points_source = QelKeyPoints::PS_LBF68_29;
    } else if (fitter_type == "singlelbf") {
        // Uses the same file key as the first half of "doublelbf" but announces a different points
        // source, because the second set is absent.
        fitters.push_back(cv::makePtr<qel::fitter::LbfFitter>(root + readRequiredKey(config, "lbf_fitter1_file")));
        points_source = QelKeyPoints::PS_LBF29;
    } else {
        failWrongValue(0x1334456e, "Capturer", "fitter_type", fitter_type);
    }
    return fitters;
}

// Builds the one detector that does not go through `initFld`. It needs no separate face detector,
// since the LBF engine itself supplies the eye points from which the fitters start.
cv::Ptr<qel::FaceAndLandmarksDetector> lbfDetectorWithAngles(const ConfigWithOverrides& config,
                                                             const std::string& root) {
    const CascadeParams cascade = readCascadeParams(config);
    const std::string file = root + readRequiredKey(config, "lbf_detector_file");
    // All seven codes are non-zero, so `scale_factor`, `lbf_threshold` and `lbf_original_size` are
    // mandatory for this type.
    qel::detector::DetectionParams params =
        readLbfOptions(config, cascade,
                       {0x5658e202, 0x9927459d, 0xb5569586, 0x3e13defd, 0xad6fd58d, 0x813e31fb, 0x32944535});
    params.with_angles = true;
    const std::int32_t max_processed_width = config.getInt("max_processed_width");
    const std::int32_t max_processed_height = config.getInt("max_processed_height");
    // Zero is refused here, though `initFld` accepts it. The detector adds both limits to get its
    // shrink factor, and a sum of 0 would make that factor 0 and its inverse infinite.
    requireValue(max_processed_width > 0, "max_processed_width > 0", "max_processed_width", "greater than 0", 0xb1c4e109);
    requireValue(max_processed_height > 0, "max_processed_height > 0", "max_processed_height", "greater than 0",
                 0xc7321a76);
    std::int32_t points_source = QelKeyPoints::PS_UNDEFINED;
    // Fills `points_source` through the reference, so it has to run before the constructor call
    // that passes the value on.
    const Fitters fitters = buildFitters(config, root, true, points_source);
    return cv::makePtr<qel::LBFFaceDetectorWithAngles>(points_source, fitters, params, file, max_processed_width,
                                                       max_processed_height);
}

}  // namespace

// Tries the type names one after another and returns from the first match. The cascade branches
// and "cc4" check for themselves that the model opened; the others return at once and rely on the
// `empty()` assertion in `initFld` when they are built through `buildFaceAndLandmarksDetector`.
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
        // Both files are mandatory, and the shared error text does not say which of them failed to
        // open.
        const std::string cascade2 = root + readRequiredKey(config, "cascade2");
        return cascadeDetector<qel::CascadeClassifierFaceDetector2>(params, "cascade or cascade2 not opened", 0x9f88ecc2,
                                                                    cascade, cascade2);
    }
    if (type == "cc4") {
        const CascadeParams cascade = readCascadeParams(config);
        const std::string file = root + readRequiredKey(config, "lbf_detector_file");
        // The three zeros make `scale_factor`, `lbf_threshold` and `lbf_original_size` optional,
        // unlike for "cc4_with_angles". Values that are given still go through the same range
        // checks.
        const auto params = readLbfOptions(config, cascade, {0, 0x7692885e, 0x4a965392, 0x85c1450a, 0, 0, 0xe300d5cf});
        cv::Ptr<QelFaceDetector> detector = cv::makePtr<qel::CascadeClassifierFaceDetector4>(file, params);
        requireOpened(detector, "lbf config not opened", 0xbf020efb);
        return detector;
    }
    if (type == "refa") {
        // `settings` is filled by the reader through a reference, so the reader must run before
        // the constructor uses it. The "blf", "uld" and "rfd" branches follow the same order.
        qel::cnn::RuntimeSettings settings;
        const RefaParams p = readRefaParams(config, settings);
        return cv::makePtr<qel::RetinafaceAdapter>(root + p.filepath, p.key_id, settings, p.base.min_size,
                                                   p.base.max_size, p.coarse_score_threshold, p.nms_iou_threshold,
                                                   p.base.score_threshold, static_cast<float>(p.memory_limit));
    }
    if (type == "blf") {
        qel::cnn::RuntimeSettings settings;
        const BlfParams p = readBlfParams(config, root, settings);
        return cv::makePtr<qel::BlfAdapter>(root + p.filepath, p.key_id, settings,
                                            static_cast<float>(p.coarse_score_threshold),
                                            static_cast<float>(p.nms_iou_threshold), p.base.score_threshold);
    }
    if (type == "uld") {
        qel::cnn::RuntimeSettings settings;
        // The reader is given `root`, and its three paths are passed on without adding the prefix
        // here, whereas the "blf" branch adds it in the constructor call.
        const UldParams p = readUldParams(config, root, settings);
        return cv::makePtr<qel::UldAdapter>(p.filepath1, p.filepath2, p.filepath3, p.key_id1, p.key_id2, p.key_id3,
                                            settings, p.use_old_type_nms, p.coarse_score_threshold,
                                            p.nms_iou_threshold, p.mask_score_threshold, p.base.score_threshold,
                                            p.base.min_size);
    }
    if (type == "rfd") {
        qel::cnn::RuntimeSettings settings;
        const RfdParams p = readRfdParams(config, settings);
        // The path goes in twice: with the root as the first argument and exactly as configured as
        // the second. The size limits are cut to whole numbers, so 40.7 becomes 40.
        return cv::makePtr<qel::RFDetector>(root + p.filepath, p.filepath, settings,
                                            qel::utils::truncateToInt32(p.base.min_size),
                                            qel::utils::truncateToInt32(p.base.max_size), p.base.score_threshold);
    }
    if (type == "cvc" || type == "cvc_tracker")
        QEL_ERROR(0xbaf1458a, "error creating Capturer: cvc_tracker available only on Linux");
    if (type == "profile") {
        const CascadeParams params = readCascadeParams(config);
        const std::string cascade = root + readRequiredKey(config, "cascade");
        return cascadeDetector<qel::VideoCascadeDetector>(params, "cascade not opened", 0xa8962eb3, cascade);
    }
    if (type == "static_face") return qel::buildStaticFaceDetector(config);
    // Receives the whole configuration and does its own reading; note that `root` comes first
    // here.
    if (type == "pb_fd") return cv::makePtr<ProcessingBlockFaceDetector>(root, config);
    // "cc4_with_angles" ends here too when this function is called directly, because only
    // `buildFaceAndLandmarksDetector` knows that type.
    failWrongDetectorType(type);
}

cv::Ptr<qel::FaceAndLandmarksDetector> initFld(const cv::Ptr<QelFaceDetector>& face_detector,
                                               std::int32_t capturer_type, const ConfigWithOverrides& config,
                                               const std::string& root) {
    // The pointer is tested first because the next line dereferences it. The second assertion
    // catches detectors whose branch did not check for an unopened model.
    QEL_ASSERT(face_detector, 0xe57e57e4);
    QEL_ASSERT(!face_detector->empty(), 0x399f4c80);
    const cv::Size max_processed_size(config.getInt("max_processed_width"), config.getInt("max_processed_height"));
    // Unlike in `lbfDetectorWithAngles`, 0 is accepted; only negative limits are errors.
    requireValue(max_processed_size.width >= 0, "max_processed_size.width >= 0", "max_processed_width", "at least 0",
                 0xaad95172);
    requireValue(max_processed_size.height >= 0, "max_processed_size.height >= 0", "max_processed_height",
                 "at least 0", 0x9173ed8b);
    // For profile capturers the source stays undefined and the fitter list empty, and
    // `fitter_type` is not even read. `FLDCapturer::captureImpl` relies on this when it asserts
    // that profile faces carry no landmarks.
    std::int32_t points_source = QelKeyPoints::PS_UNDEFINED;
    Fitters fitters;
    if (capturer_type == CapturerImpl::CAPTURER_TYPE_FRONTAL) fitters = buildFitters(config, root, false, points_source);
    // The detector's thread count (at most the machine's cores) also fits the faces of a frame
    // side by side.
    const std::int32_t cores = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    // With 8 cores, 16 gives 8 threads, 4 stays 4, and 0 or a negative number gives 1. An empty
    // key also means 1.
    const std::int32_t fit_threads =
        config.isEmpty("num_threads") ? 1 : std::clamp(config.getInt("num_threads"), 1, cores);
    return cv::makePtr<qel::CombinedFaceAndLandmarksDetector>(face_detector, points_source, fitters,
                                                              max_processed_size, fit_threads);
}

cv::Ptr<qel::FaceAndLandmarksDetector> buildFaceAndLandmarksDetector(const std::string& detector_type,
                                                                     std::int32_t capturer_type,
                                                                     const ConfigWithOverrides& config,
                                                                     const std::string& root) {
    // Handled before `buildFaceDetector`, which would reject this name. `capturer_type` plays no
    // part on this path.
    if (detector_type == "cc4_with_angles") return lbfDetectorWithAngles(config, root);
    return initFld(buildFaceDetector(detector_type, config, root), capturer_type, config, root);
}

// Works from a second configuration file: the main one only names it, and both the model path and
// the runtime settings are read from there.
cv::Ptr<qel::fitter::IrisFitter> buildIrisFitter(const ConfigWithOverrides& config, const std::string& root,
                                                 std::uint32_t missing_file_code) {
    const OpenedConfig file = openConfigFile(root + config.getString("iris_config_filepath"));
    // Only a reference into `file`, which therefore has to stay alive until the settings have been
    // read.
    cv::FileStorage& storage = *file.storage;
    // A file that could not be opened gives an empty name, as does a file without the key, so both
    // cases fail with `missing_file_code`.
    const std::string iris_file = storage.isOpened() ? static_cast<std::string>(storage["iris_file"]) : std::string();
    QEL_ASSERT(!iris_file.empty(), missing_file_code);
    const qel::cnn::RuntimeSettings settings = readRuntimeSettings(storage);
    return cv::makePtr<qel::fitter::IrisFitter>(qel::fitter::FITTER_ID_IRIS, root + iris_file, settings, false);
}

}  // namespace murn::vultex
