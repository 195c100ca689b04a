/*
 * Looks for an attack object around the face, such as one that covers the landmarks in the
 * detector's view. The sample's image is turned, scaled and centred into the detector's input, and
 * the landmarks go through the same transform, so boxes and landmarks share one coordinate system.
 * Each detection is then weighed by its score and by how much of the landmark box it covers. The
 * decision is a static method over the AttackObjectDetector interface, which keeps it independent
 * of the model file and of the stored thresholds.
 */
#include "liveness/liveness_2d_v1.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "config/config_with_overrides.h"
#include "detector/mask_rcnn/mrcnn_detector.h"
#include "image/image_builders.h"
#include "image/image_geometry.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

// Adapts the Mask R-CNN detector to the interface that estimateByDetections uses. The detector is
// mutable because run() is const here, as the estimators' own const estimate requires.
class MaskRcnnAttackDetector : public AttackObjectDetector {
public:
    MaskRcnnAttackDetector(const std::string& path, const std::string& key_name,
                           const qel::cnn::RuntimeSettings& settings)
        : detector_(path, key_name, settings) {}

    cv::Size inputSize() const override { return {detector_.inputWidth(), detector_.inputHeight()}; }
    std::vector<qel::detector::MRCNNBox> run(const std::shared_ptr<imaget::ImageT>& image) const override {
        return detector_.run(image);
    }

private:
    mutable qel::detector::MRCNNDetector detector_;  // serialises its runs itself
};

constexpr std::uint32_t kNoFaceExtentCode = 0x6b0e5a31;

}  // namespace

Liveness2DEstimatorV1::Liveness2DEstimatorV1(const ConfigWithOverrides& config, const std::string& root) {
    const ModelSource source = modelSource(config, root, 0xc8fb9504, 0x71728f41);
    // Both thresholds are validated before the detector is built, so a wrong value is reported
    // without loading the model.
    _iou_threshold = openUnitValue(config, "liveness_2d_iou_threshold", "_iou_threshold", 0xbfbe40c6, 0x9e3cb67e);
    _score_threshold = openUnitValue(config, "liveness_2d_score_threshold", "_score_threshold", 0x375ee4e3, 0x7918e117);
    _detector = std::make_shared<MaskRcnnAttackDetector>(source.filepath, source.impl, runtimeSettings(config));
}

Liveness2DEstimatorV1::~Liveness2DEstimatorV1() = default;

Liveness2DEstimatorImpl::Result Liveness2DEstimatorV1::estimateLiveness(const RawSample& sample) const {
    const Detections found = estimateByDetections(sample, *_detector, _iou_threshold, _score_threshold);
    return {found.attack_found ? FAKE : REAL, found.score};
}

Liveness2DEstimatorV1::Detections Liveness2DEstimatorV1::estimateByDetections(const RawSample& sample,
                                                                              const AttackObjectDetector& detector,
                                                                              float iou_threshold,
                                                                              float score_threshold) {
    const std::shared_ptr<imaget::ImageT> image = sample.image();
    const std::vector<cv::Point2d> points = sample.keypoints().getPoints2d();
    const cv::RotatedRect face = sample.rrect();
    const cv::Size input = detector.inputSize();
    const float width = static_cast<float>(input.width), height = static_cast<float>(input.height);

    // The face rectangle upright, its longer side a third of the input's shorter side, centred.
    const float longer = std::max(face.size.width, face.size.height);
    // longer is the divisor in the scale below; zero or infinity would ruin the whole transform.
    QEL_ASSERT_EXPLAINED(longer > 0 && std::isfinite(longer), kNoFaceExtentCode,
                         "Liveness2DEstimatorV1: the sample's face rectangle has no extent", "");
    // For a 900 x 600 input and a face whose longer side is 400, k is 600 / 3 / 400 = 0.5, so the
    // face ends up 200 pixels long with plenty of surroundings in view.
    const float k = std::min(width, height) / 3.0f / longer;
    const double radians = static_cast<double>(face.angle) * CV_PI / 180.0;
    const float a = k * static_cast<float>(std::cos(radians)), b = k * static_cast<float>(std::sin(radians));
    const float cx = face.center.x, cy = face.center.y;
    // Rotates by minus the face angle: the rectangle's width direction (cos, sin) maps to (k, 0),
    // which is upright. The last column sends the face centre to (width / 2, height / 2).
    const cv::Matx23f transform(a, b, width / 2 - (a * cx + b * cy), -b, a, height / 2 - (-b * cx + a * cy));
    std::shared_ptr<imaget::ImageT> warped =
        imaget::warpAffine(true, image, transform, input, true, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

    // Seeded with opposite corners so that the first landmark inside the input replaces both.
    // Landmarks warped outside are not clamped and widen the box beyond the input.
    cv::Point2f low(width - 1, height - 1), high(0, 0);
    for (const cv::Point2d& p : points) {
        const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
        const cv::Point2f q(transform(0, 0) * x + transform(0, 1) * y + transform(0, 2),
                            transform(1, 0) * x + transform(1, 1) * y + transform(1, 2));
        low = {std::min(low.x, q.x), std::min(low.y, q.y)};
        high = {std::max(high.x, q.x), std::max(high.y, q.y)};
    }

    // The detector's model expects red and blue exchanged.
    const cv::Mat bgr = warped->getBGR();
    // Only 8-bit three-channel images are exchanged; other types go to the detector as warped. The
    // landmark box stays valid because the pixels do not move.
    if (bgr.type() == CV_8UC3) {
        cv::Mat exchanged;
        cv::cvtColor(bgr, exchanged, cv::COLOR_BGR2RGB);
        warped = imaget::fromMat(exchanged, false, warped->stable_results);
    }

    // Coordinates are inclusive, hence the + 1: a box from 100 to 199 is 100 pixels wide. It also
    // keeps the area above 0 when all landmarks inside the input coincide.
    const float box_area = (high.x - low.x + 1) * (high.y - low.y + 1);
    for (const qel::detector::MRCNNBox& d : detector.run(warped)) {
        QEL_ASSERT_BARE(d.class_id == 1, 0x4a77556c);
        const float left = std::max(low.x, static_cast<float>(d.x));
        const float right = std::min(high.x, static_cast<float>(d.x) + static_cast<float>(d.width) - 1);
        const float top = std::max(low.y, static_cast<float>(d.y));
        const float bottom = std::min(high.y, static_cast<float>(d.y) + static_cast<float>(d.height) - 1);
        // Divides by the landmark box alone, not by a union, despite the threshold's name. With
        // that box at 100..199 on both axes, a 100 x 100 detection at (150,100) overlaps 50 x 100
        // pixels and gives 0.5; a detection enclosing the box gives 1 however large it is. An
        // overlap only one pixel wide or high counts as 0.
        const float coverage =
            right > left && bottom > top ? (right - left + 1) * (bottom - top + 1) / box_area : 0.0f;
        if (d.score >= score_threshold && coverage >= iou_threshold) return {true, 0.0f};
    }
    // Reached when no detection passes both tests, including when there are none. The scores 0 and
    // 1 are fixed marks, not the detector's confidence.
    return {false, 1.0f};
}

}  // namespace murn::vultex
