#pragma once
// Emotions "version_2.0" and age and gender "version_3.0": object-interface estimators whose
// work is done by the estimation blocks (modules/estimation/estimation_modules.h), each owned
// directly and run on the calling thread. Emotions: the 224 x 224 aligned crop of the sample's
// RGB form, the block's seven labels mapped to the public emotion numbers in the block's order.
// Age and gender: the sample's box cut at the image border, turned upright when the head rolls
// by 20 degrees or more, the gender block and then the age block on it alone.
//
// Configuration keys are read as text from the file (a number reads as empty): the model files
// relative to the installation root, "use_cuda"/"use_legacy" true only for the text "true",
// "onnx_dir" empty or an absolute existing folder (the ONNX runtime library's folder).
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "data/context/v2/context.h"
#include "estimators/age_gender_estimator.h"
#include "estimators/emotions_estimator.h"

namespace cv {
class FileStorage;
}
namespace qel::modules {
class ProcessingBlock;
}

namespace murn::vultex {

using EstimationBlockMaker =
    std::function<std::unique_ptr<qel::modules::ProcessingBlock>(const qel::data::context::v2::Context& config)>;

// The block makers of this build.
std::unique_ptr<qel::modules::ProcessingBlock> makeEmotionBlock(const qel::data::context::v2::Context& config);
std::unique_ptr<qel::modules::ProcessingBlock> makeAgeBlock(const qel::data::context::v2::Context& config);
std::unique_ptr<qel::modules::ProcessingBlock> makeGenderBlock(const qel::data::context::v2::Context& config);

class EmotionsEstimatorV2 : public EmotionsEstimator {
public:
    // Keys "analysis" (required; 0x4e4ce806 when empty, 0x8c654468 when the file does not open),
    // "use_cuda", "use_legacy", "onnx_dir".
    EmotionsEstimatorV2(cv::FileStorage& config, const std::string& root,
                        const EstimationBlockMaker& make_block = makeEmotionBlock);
    ~EmotionsEstimatorV2() override;

    using EmotionsEstimator::estimateEmotions;
    Emotions estimateEmotions(const RawSample& sample) const override;

    // The block's "emotions" list as the public record: more than seven entries fail with
    // 0x757e4367, a label other than the seven texts with std::out_of_range.
    static Emotions fromBlock(const qel::data::context::v2::Context& emotions);

private:
    std::unique_ptr<qel::modules::ProcessingBlock> _block;
};

class AgeGenderEstimatorV3 : public AgeGenderEstimator {
public:
    // Keys "analysisa" and "analysisg" (both required, 0x4ec92c46), "age_use_cuda",
    // "gender_use_cuda", "age_use_legacy", "gender_use_legacy", "onnx_dir".
    AgeGenderEstimatorV3(cv::FileStorage& config, const std::string& root,
                         const EstimationBlockMaker& make_age = makeAgeBlock,
                         const EstimationBlockMaker& make_gender = makeGenderBlock);
    ~AgeGenderEstimatorV3() override;

    using AgeGenderEstimator::estimateAgeGender;
    AgeGender estimateAgeGender(const RawSample& sample) const override;

    // The face image the blocks see: the box's part of `rgb`, turned upright by `roll` degrees
    // when |roll| >= 20.
    static cv::Mat faceImage(const cv::Mat& rgb, const cv::RotatedRect& box, double roll);

private:
    std::unique_ptr<qel::modules::ProcessingBlock> _age_block;
    std::unique_ptr<qel::modules::ProcessingBlock> _gender_block;
};

}  // namespace murn::vultex
