#pragma once
// The mask model on the medical-mask estimation block: the aligned 112 x 112 crop in red-green-
// blue order goes to the block in an NDARRAY Context, the first "face" object's confidence and
// verdict come back. The block applies the threshold given at construction. Not for
// concurrent runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "estimators/face_attributes/face_attribute.h"

namespace qel::modules {
class ProcessingBlock;
}
namespace qel::data::context::v2 {
class Context;
}

namespace qel::faceattributes {

using MaskBlockMaker =
    std::function<std::unique_ptr<modules::ProcessingBlock>(const data::context::v2::Context& config)>;

// Fails with `code` unless `onnx_dir` (an ONNX runtime library's folder) is empty or the absolute
// path of an existing folder; the message names the `estimator` being created.
void checkOnnxDir(const std::string& onnx_dir, const std::string& estimator, std::uint32_t code);

// The medical-mask estimation block of a configuration. Not in this build: it fails.
std::unique_ptr<modules::ProcessingBlock> makeMaskEstimationBlock(const data::context::v2::Context& config);

class FaceMaskMobileNetV2 : public FaceAttribute {
public:
    // `onnx_dir`: empty (the installation's runtime) or an absolute path of an existing folder.
    FaceMaskMobileNetV2(const std::string& model_path, const std::string& onnx_dir, bool use_cuda, double threshold,
                        const MaskBlockMaker& make_block = makeMaskEstimationBlock);
    ~FaceMaskMobileNetV2() override;

    // `threshold` is not used. Fails when the block reports no "face" object.
    void estimate(const cv::Mat& image, const fitter::QelKeyPoints& keypoints, bool& verdict, float& score,
                  float threshold) override;

    // The block's configuration: "model_path", "confidence_threshold", "ONNXRuntime" {"use_cuda",
    // "library_path" when onnx_dir is not empty}.
    static data::context::v2::Context blockConfig(const std::string& model_path, const std::string& onnx_dir,
                                                  bool use_cuda, double threshold);

private:
    std::unique_ptr<modules::ProcessingBlock> _block;
};

}  // namespace qel::faceattributes
