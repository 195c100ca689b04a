/*
 * Drives capture from configuration to samples. The constructor fixes the capturer type and builds
 * a single detector, which later calls share: capture runs it on every image, history resets go
 * straight to it, and runtime parameters are checked here before being forwarded. Since these
 * settings live in the detector, a changed parameter affects later captures and not samples
 * already returned. Capture from points given by hand is refused with an error.
 */
#include "capturer/fld_capturer.h"

#include <cmath>

#include "capturer/capturer_config_readers.h"
#include "capturer/fld_builders.h"
#include "capturer/sample_degrees.h"
#include "capturer/tracker_detector.h"
#include "config/config_with_overrides.h"
#include "detector/cascade/setter_values.h"
#include "detector/model_file.h"
#include "image/image_geometry.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace murn::vultex {
namespace {

using namespace util;

// Matches the exact text; an empty or misspelt type is an error and does not fall back to frontal.
std::int32_t readCapturerType(const ConfigWithOverrides& config) {
    const std::string type = config.getString("capturer_type");
    if (type == "frontal") return CapturerImpl::CAPTURER_TYPE_FRONTAL;
    if (type == "left_profile") return CapturerImpl::CAPTURER_TYPE_LEFT_PROFILE;
    if (type == "right_profile") return CapturerImpl::CAPTURER_TYPE_RIGHT_PROFILE;
    QEL_ERROR(0x29ca2af4, "error creating Capturer: wrong value for `capturer_type`. It must be`frontal`, "
                          "`left_profile` or `right_profile`");
}

void requireThreads(const ConfigWithOverrides& config, std::uint32_t code) {
    requireValue(config.getInt("num_threads") > 0, "num_threads > 0", "num_threads", "greater than 0", code);
}

// Counterpart of `requireValue` for runtime changes: the message names `setParameter`, so a bad
// call can be told from a bad configuration.
void requireSetterValue(bool ok, const char* expression, const std::string& requirement, std::uint32_t code) {
    if (!ok) qel::utils::rassert::failExplained(expression, "Capturer::setParameter: " + requirement, "", code);
}

}  // namespace

// For a detection 100 wide centred at (200, 150), the centre moves to (245, 125) and both sides
// become 210. Only the width is used, so the detected height has no effect.
cv::RotatedRect profileRect(const cv::RotatedRect& detected, bool right_profile, int cols) {
    const double w = detected.size.width;
    cv::RotatedRect rect(cv::Point2f(static_cast<float>(detected.center.x + 0.45 * w),
                                     static_cast<float>(detected.center.y - 0.25 * w)),
                         cv::Size2f(static_cast<float>(2.1 * w), static_cast<float>(2.1 * w)), detected.angle);
    if (right_profile) {
        // Pixel columns run from 0 to `cols` - 1, hence the mirror of x is `cols` - 1 - x: with
        // 640 columns, 245 becomes 394. Mirroring also reverses the sense of rotation, so the
        // angle changes sign.
        rect.center.x = static_cast<float>((cols - 1) - static_cast<double>(rect.center.x));
        rect.angle = -rect.angle;
    }
    return rect;
}

FLDCapturer::FLDCapturer(const ConfigWithOverrides& config, const std::string& root) {
    _iris_enabled = config.getInt("iris_enabled") != 0;
    _type = readCapturerType(config);
    // Profile capturers have no landmarks to start an iris fit from, so the switch is ignored for
    // them and the pointer stays null. `captureImpl` tests that pointer, not the flag.
    if (_type == CAPTURER_TYPE_FRONTAL && _iris_enabled) _iris_fitter = buildIrisFitter(config, root);
    _downscale_samples = config.getInt("downscale_rawsamples_to_preferred_size") != 0;
    const std::string detector_type = config.getString("detector_type");
    // Checked before the detector is built. For other types `initFld` clamps a value below 1
    // instead of failing.
    if (detector_type == "blf") requireThreads(config, 0x6e1b3c86);
    if (detector_type == "uld") requireThreads(config, 0x85dbe76e);
    _fld = detector_type == "qel_tracker" ? createTrackerDetector(_type, config, root, _detector_loader)
                                          : buildFaceAndLandmarksDetector(detector_type, _type, config, root);
    QEL_ASSERT(_fld, 0x0c9fd9c6);
}

std::vector<RawSample> FLDCapturer::captureImpl(const ImagePtr& image) {
    QEL_ASSERT(image, 0x643eccab);
    const bool right_profile = _type == CAPTURER_TYPE_RIGHT_PROFILE;
    // Only detection sees the mirrored copy; samples are cut from the original image, which is why
    // the rectangles are mapped back.
    const ImagePtr detection_image = right_profile ? imaget::mirror(image) : image;
    const std::vector<qel::FaceWithLandmarks> objects = _fld->detect(detection_image);
    std::vector<RawSample> samples;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const qel::FaceWithLandmarks& face = objects[i];
        cv::RotatedRect rrect = face.rrect;
        if (_type != CAPTURER_TYPE_FRONTAL) {
            QEL_ASSERT(objects[i].landmarks.empty(), 0xab8558c4);
            // `profileRect` moves the centre along the image axes, which fits only an upright
            // rectangle.
            QEL_ASSERT(rrect.angle == 0, 0xabb345c0);
            rrect = profileRect(rrect, right_profile, image->cols);
        }
        qel::fitter::QelKeyPoints iris;
        // Gets the image the detector saw, because the rectangle and landmarks are in its
        // coordinates.
        if (_iris_fitter) iris = _iris_fitter->fit(detection_image, rrect, face.landmarks, 0.f)->getKeyPoints();
        bool fail_low_size = false;
        // The angles are stored as roll, yaw, pitch but passed as yaw, pitch, roll, hence the
        // indices 1, 2, 0.
        RawSample sample = createRawSample(_downscale_samples, image, face.landmarks, rrect, face.id, _type,
                                           fail_low_size, iris, sampleDegrees(face.angles[1]), sampleDegrees(face.angles[2]),
                                           sampleDegrees(face.angles[0]), face.score, face.landmarks.face_visibility_score);
        // Faces flagged as too small are dropped, so there can be fewer samples than detections.
        if (!fail_low_size) samples.push_back(std::move(sample));
    }
    return samples;
}

RawSample FLDCapturer::manualCaptureImpl(const ImagePtr&, const cv::Point2f&, const cv::Point2f&) {
    QEL_ERROR(0xf882d67c, "Capturer::manualCapture not supported for this capturer");
}

RawSample FLDCapturer::manualCaptureImpl(const ImagePtr&, const std::vector<cv::Point3f>&) {
    QEL_ERROR(0xa695f6dc, "Capturer::manualCapture not supported for this capturer");
}

void FLDCapturer::resetHistoryImpl() { _fld->resetHistory(); }

void FLDCapturer::setParameterImpl(const std::string& name, double value) {
    using qel::utils::truncateToInt32;
    if (name == "min_size") {
        requireSetterValue(value > 0, "param_value > 0", "min_size must be positive", 0xfb1ca83a);
        _fld->setMinSize(value);
    } else if (name == "max_size") {
        // Truncated before the test, so 0.9 becomes 0 and is refused. `min_neighbors` is treated
        // alike.
        const int max_size = qel::utils::truncateToInt32(value);
        requireSetterValue(max_size > 0, "int(param_value) > 0", "max_size must be positive", 0x579b4117);
        _fld->setMaxSize(max_size);
    } else if (name == "min_neighbors") {
        const int min_neighbors = qel::utils::truncateToInt32(value);
        requireSetterValue(min_neighbors > 0, "int(param_value) > 0", "min_neighbors must be positive", 0x9e691eb6);
        _fld->setMinNeighbors(min_neighbors);
    } else if (name == "scale_factor") {
        requireSetterValue(value > 1, "param_value > 1", "scale_factor must be greater than one", 0xde68dbd5);
        // A factor that is 1 as a float, or not finite, would never end a cascade's scan.
        requireSetterValue(qel::detector::cascade::isUsableScaleFactor(value, 1, 0),
                         "qel::detector::cascade::isUsableScaleFactor(param_value, 1, 0)",
                         "scale_factor must be finite and greater than one as a float", 0x355611c7);
        _fld->setScaleFactor(value);
    } else if (name == "lbf_threshold" || name == "score_threshold") {
        requireSetterValue(value > 0 || value < 1, "param_value > 0 || param_value < 1", "wrong threshold", 0xc73da2ac);
        _fld->setThreshold(value);
    } else {
        QEL_ERROR(0x5bab8758, "Capturer::setParameter runtime changing parameter '" + name + "' is not supported");
    }
}

}  // namespace murn::vultex
