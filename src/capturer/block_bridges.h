#pragma once
// A face detector and a landmark fitter of the object interface whose work is done by a
// processing block, built when a capturer or tracker configuration names "pb_fd" (detector) or
// "pb_ff" (fitter). Each owns one block made by the block factory under the installation root
// and runs it on the calling thread; one object serves one thread at a time (the factory's
// wrapper refuses a concurrent run).
//
// Detector: a "FACE_DETECTOR" block of the configuration's "modification" and "version" (1 when
// 0 or absent) on the image's RGB form; "precision_level" from "min_size" (n = round(min_size /
// 50): 3 when n < 0, else 4 - min(n, 3)); "confidence_threshold", "iou_threshold" and
// "coarse_confidence_threshold" handed on only when the configuration holds them, so that the
// block keeps its own defaults otherwise. The block's boxes become rectangles rounded half away
// from zero, in the block's order.
//
// Fitter: the "FACE_FITTER" "fda" block with "extra_output" on the image's gray form, one face
// object with the region; its 21 points, pose, visibilities and head directions become the FDA
// shape (pose record: the points' mean, 0, roll, yaw, pitch in radians). Starting key points
// and the previous pose are not used.
#include <memory>
#include <string>
#include <vector>

#include "data/context/v2/context.h"
#include "detector/face_detector.h"
#include "fitter/cnn_fitter_base.h"

namespace qel::modules {
class ProcessingBlock;
}

namespace murn::vultex {

class ConfigWithOverrides;

class ProcessingBlockFaceDetector : public qel::QelFaceDetector, public qel::detector::FaceDetector {
public:
    ProcessingBlockFaceDetector(const std::string& root, const ConfigWithOverrides& config);
    // Over a block made elsewhere (tests).
    explicit ProcessingBlockFaceDetector(std::unique_ptr<qel::modules::ProcessingBlock> block);
    ~ProcessingBlockFaceDetector() override;

    // The block configuration of a component configuration.
    static qel::data::context::v2::Context blockConfig(const std::string& root, const ConfigWithOverrides& config);
    static long long precisionLevel(std::int32_t min_size);
    // The rectangles of the block's "bbox" fractions on a width x height image.
    static cv::Rect rectangle(const qel::data::context::v2::Context& bbox, int width, int height);

    // Empties `records`, then one record per block object; true also when none was found.
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<qel::DetectedRect>& records,
                bool flag) override;
    using qel::QelFaceDetector::detect;
    bool empty() override { return false; }
    // The block's configuration decides; the settings are accepted and ignored.
    void setMinNeighbors(int) override {}
    void setMinSize(double) override {}
    void setMaxSize(int) override {}
    void setScaleFactor(double) override {}
    void setThreshold(double) override {}

    // Faces on the image turned by the options' base angle, mapped back; other options ignored.
    std::vector<qel::detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>& image,
                                                    const qel::detector::DetectionParams& params,
                                                    const cv::Mat& mask) override;

private:
    std::unique_ptr<qel::modules::ProcessingBlock> _block;
};

class ProcessingBlockFaceFitter : public qel::fitter::CNNFitterBase {
public:
    ProcessingBlockFaceFitter(const std::string& root, const ConfigWithOverrides& config);
    explicit ProcessingBlockFaceFitter(std::unique_ptr<qel::modules::ProcessingBlock> block);
    ~ProcessingBlockFaceFitter() override;

    static qel::data::context::v2::Context blockConfig(const std::string& root, const ConfigWithOverrides& config);

    using CNNFitterBase::fit;
    cv::Ptr<qel::fitter::IShape> fit(const qel::fitter::ImagePtr& image, const cv::RotatedRect& rrect,
                                     const qel::fitter::QelKeyPoints& initial_keypoints,
                                     const qel::fitter::ShapePose& previous_pose) override;

private:
    std::unique_ptr<qel::modules::ProcessingBlock> _block;
};

}  // namespace murn::vultex
