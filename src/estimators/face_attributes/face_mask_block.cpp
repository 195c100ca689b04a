/*
 * Runs mask estimation through a processing block instead of a directly held network. The
 * constructor checks the runtime folder, builds the configuration and has the supplied maker
 * create the block. Each estimate then aligns the face, passes the crop in a fresh Context and
 * reads the answer back from that same Context.
 */
#include "estimators/face_attributes/face_mask_block.h"

#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "face_geometry/aligned_crop.h"
#include "modules/estimation/estimation_modules.h"
#include "processing_block/processing_block.h"
#include "utils/rassert/error.h"

namespace qel::faceattributes {

using data::context::v2::Context;

std::unique_ptr<modules::ProcessingBlock> makeMaskEstimationBlock(const Context& config) {
    try {
        return std::make_unique<modules::MaskEstimationModule>(config);
    } catch (const utils::rassert::Error&) {
        // Errors of the project's own type pass unchanged and keep their code; other standard
        // exceptions are wrapped below with a message naming the block.
        throw;
    } catch (const std::exception& e) {
        QEL_ERROR(0x3c8e61d6, std::string("error creating FaceAttributesEstimator: the medical-mask estimation block: ") +
                                  e.what());
    }
}

void checkOnnxDir(const std::string& onnx_dir, const std::string& estimator, std::uint32_t code) {
    std::error_code error;
    // An empty path passes at once. The error_code overload makes is_directory return false, not
    // throw, when the path cannot be examined, so such a case ends in the assertion below.
    const bool usable = onnx_dir.empty() || (std::filesystem::path(onnx_dir).is_absolute() &&
                                             std::filesystem::is_directory(onnx_dir, error));
    QEL_ASSERT_EXPLAINED(usable, code,
                         "error creating " + estimator + ": onnx_dir '" + onnx_dir +
                             "' is not the absolute path of an existing folder",
                         "");
}

Context FaceMaskMobileNetV2::blockConfig(const std::string& model_path, const std::string& onnx_dir, bool use_cuda,
                                         double threshold) {
    Context config;
    config["model_path"] = model_path;
    config["confidence_threshold"] = threshold;
    config["ONNXRuntime"]["use_cuda"] = use_cuda;
    // Left out when empty, so the block sees a missing key and not an empty path.
    if (!onnx_dir.empty()) config["ONNXRuntime"]["library_path"] = onnx_dir;
    return config;
}

FaceMaskMobileNetV2::FaceMaskMobileNetV2(const std::string& model_path, const std::string& onnx_dir, bool use_cuda,
                                         double threshold, const MaskBlockMaker& make_block) {
    // Checked before the block is made, so a bad folder is reported under its own code.
    checkOnnxDir(onnx_dir, "FaceAttributesEstimator", 0x3c8e61d5);
    _block = make_block(blockConfig(model_path, onnx_dir, use_cuda, threshold));
}

FaceMaskMobileNetV2::~FaceMaskMobileNetV2() = default;

void FaceMaskMobileNetV2::estimate(const cv::Mat& image, const fitter::QelKeyPoints& keypoints, bool& verdict,
                                   float& score, float) {
    QEL_ASSERT(image.type() == CV_8UC3, 0xe83b0012);
    cv::Mat transform;
    cv::Mat crop =
        crop_by_fda::alignedCrop(image, keypoints, 112, crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true, true);
    cv::cvtColor(crop, crop, cv::COLOR_BGR2RGB);
    Context context;
    data::cvMatToBsm(context["image"], crop, false);
    _block->process(context);
    if (context.contains("objects")) {
        for (const Context& object : context.at("objects")) {
            const std::string kind = object.get<std::string>("class", std::string());
            // Objects of another class, or with none given, are skipped; the first face ends the
            // search.
            if (kind != "face") continue;
            score = static_cast<float>(object.at("has_medical_mask").at("confidence").get<double>());
            verdict = object.at("has_medical_mask").at("value").get<bool>();
            return;
        }
    }
    // Reached when there is no object list or no face in it; verdict and score are then still as
    // the caller passed them.
    QEL_ERROR(0x3c8e61d7, "the medical-mask estimation block gave no face");
}

}  // namespace qel::faceattributes
