/*
 * Builds model blocks from text settings and turns their Context results into the emotion record
 * and the age and gender record. Each constructor checks its settings, fills a block Context and
 * passes it to a maker function, so the blocks are in place before the first estimate. An estimate
 * cuts the face out of the sample, stores it under "image", runs a block and reads the first entry
 * of "objects". The estimates take no lock themselves, although calls on one estimator share its
 * blocks.
 */
#include "estimators/block_estimators.h"

#include <cmath>
#include <fstream>
#include <map>

#include <opencv2/core/persistence.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "estimators/face_attributes/face_mask_block.h"
#include "face_geometry/aligned_crop.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "modules/estimation/estimation_modules.h"
#include "raw_sample/raw_sample.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using qel::data::context::v2::Context;

// A key's text; a key that is absent or not text reads as empty.
std::string readText(cv::FileStorage& config, const char* key) {
    const cv::FileNode node = config[key];
    return node.isString() ? static_cast<std::string>(node) : std::string();
}

// The match is exact: "True", "1" and a bare number 1 all read as false, as does an absent key.
bool readSwitch(cv::FileStorage& config, const char* key) { return readText(config, key) == "true"; }

// The labels are matched as exact upper-case text. The map is const, so a lookup goes through
// at(), which throws for an unknown label instead of adding an entry.
const std::map<std::string, EmotionsEstimator::Emotion>& emotionNumbers() {
    // Filled on the first call; the rule for function-local statics makes concurrent first calls
    // wait until the table is complete.
    static const qel::utils::NeverDestroyed<const std::map<std::string, EmotionsEstimator::Emotion>> table({
        {"NEUTRAL", EmotionsEstimator::EMOTION_NEUTRAL},     {"HAPPY", EmotionsEstimator::EMOTION_HAPPY},
        {"ANGRY", EmotionsEstimator::EMOTION_ANGRY},         {"SURPRISED", EmotionsEstimator::EMOTION_SURPRISED},
        {"DISGUSTED", EmotionsEstimator::EMOTION_DISGUSTED}, {"SCARED", EmotionsEstimator::EMOTION_SCARED},
        {"SAD", EmotionsEstimator::EMOTION_SAD}});
    return *table;
}

// Gives each module class the same signature, with the result already converted to the base
// pointer that EstimationBlockMaker returns.
template <class Module>
std::unique_ptr<qel::modules::ProcessingBlock> makeModule(const Context& config) {
    return std::make_unique<Module>(config);
}

// Every block reads the ONNX runtime's folder from "ONNXRuntime"."library_path".
void setOnnxDir(Context& config, const std::string& onnx_dir) {
    // With an empty folder the key is left unset, so a block finds no "library_path" rather than
    // an empty one.
    if (!onnx_dir.empty()) config["ONNXRuntime"]["library_path"] = onnx_dir;
}

}  // namespace

// This maker and the two below are the constructors' default arguments; a caller can pass another
// maker to run an estimator on a different block.
std::unique_ptr<qel::modules::ProcessingBlock> makeEmotionBlock(const Context& config) {
    return makeModule<qel::modules::EmotionsEstimationModule>(config);
}
std::unique_ptr<qel::modules::ProcessingBlock> makeAgeBlock(const Context& config) {
    return makeModule<qel::modules::AgeEstimationModule>(config);
}
std::unique_ptr<qel::modules::ProcessingBlock> makeGenderBlock(const Context& config) {
    return makeModule<qel::modules::GenderEstimationModule>(config);
}

EmotionsEstimatorV2::EmotionsEstimatorV2(cv::FileStorage& config, const std::string& root,
                                         const EstimationBlockMaker& make_block) {
    const std::string analysis = readText(config, "analysis");
    const bool use_cuda = readSwitch(config, "use_cuda");
    const bool use_legacy = readSwitch(config, "use_legacy");
    const std::string onnx_dir = readText(config, "onnx_dir");
    QEL_ASSERT_EXPLAINED(!analysis.empty(), 0x4e4ce806, "error creating EmotionsEstimator: analysis not specified", "");
    // The two parts are joined as they stand, so the separator has to come from the end of the
    // root or the start of the name.
    const std::string path = root + analysis;
    {
        // Opened only as a test, so that an unreadable file gets this estimator's own error code
        // before a block is made. The inner scope closes it again before the maker runs.
        std::ifstream analysis_file(path, std::ios::binary);
        QEL_ASSERT_EXPLAINED(analysis_file.is_open() && analysis_file.good(), 0x8c654468,
                             "error creating EmotionsEstimator: analysis file not opened", "");
    }
    qel::faceattributes::checkOnnxDir(onnx_dir, "EmotionsEstimator", 0x8c654469);
    Context block_config;
    block_config["model_path"] = path;
    block_config["use_cuda"] = use_cuda;
    block_config["use_legacy"] = use_legacy;
    setOnnxDir(block_config, onnx_dir);
    _block = make_block(block_config);
}

// Defined here, where the block type is complete; the header only declares it forward, and the
// unique_ptr needs the full type to delete it.
EmotionsEstimatorV2::~EmotionsEstimatorV2() = default;

EmotionsEstimator::Emotions EmotionsEstimatorV2::fromBlock(const Context& emotions) {
    Emotions result;
    // Entries keep the block's order; nothing is sorted here. For HAPPY 0.8 followed by SAD 0.1
    // the result has count 2, emotions 1 and 6, and confidences 0.8 and 0.1.
    for (const Context& entry : emotions) {
        // Tested before the writes, because both arrays hold seven elements: an eighth entry fails
        // here instead of being written past their end.
        QEL_ASSERT(result.count < result.max_count, 0x757e4367);
        result.confidence[result.count] = static_cast<float>(entry.at("confidence").get<double>());
        result.emotion[result.count] = emotionNumbers().at(entry.at("emotion").get<std::string>());
        ++result.count;
    }
    return result;
}

EmotionsEstimator::Emotions EmotionsEstimatorV2::estimateEmotions(const RawSample& sample) const {
    const auto image = sample.image();
    const qel::fitter::QelKeyPoints& keypoints = sample.keypoints();
    cv::Mat transform;
    // The crop call also fills the transform, which is not needed afterwards because no position
    // is mapped back to the full image.
    const cv::Mat crop = qel::crop_by_fda::alignedCrop(image->getRGB(), keypoints, 224,
                                                       qel::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true, true);
    Context context;
    qel::data::cvMatToBsm(context["image"], crop, false);
    _block->process(context);
    return fromBlock(context.at("objects")[0].at("emotions"));
}

// Makes the gender block first and the age block second, both from one Context that is refilled in
// between. Both model names must be present before either block is made.
AgeGenderEstimatorV3::AgeGenderEstimatorV3(cv::FileStorage& config, const std::string& root,
                                           const EstimationBlockMaker& make_age, const EstimationBlockMaker& make_gender) {
    const std::string path_age = readText(config, "analysisa");
    const std::string path_gender = readText(config, "analysisg");
    const bool age_cuda = readSwitch(config, "age_use_cuda");
    const bool gender_cuda = readSwitch(config, "gender_use_cuda");
    const bool age_legacy = readSwitch(config, "age_use_legacy");
    const bool gender_legacy = readSwitch(config, "gender_use_legacy");
    const std::string onnx_dir = readText(config, "onnx_dir");
    QEL_ASSERT_EXPLAINED((!path_age.empty() && !path_gender.empty()), 0x4ec92c46,
                         "error creating AgeGenderEstimator: params not specified (analysisa, analysisg). Check config",
                         "");
    qel::faceattributes::checkOnnxDir(onnx_dir, "AgeGenderEstimator", 0x4ec92c47);
    Context block_config;
    block_config["model_path"] = root + path_gender;
    block_config["use_cuda"] = gender_cuda;
    block_config["use_legacy"] = gender_legacy;
    setOnnxDir(block_config, onnx_dir);
    _gender_block = make_gender(block_config);
    // The model path and both switches must all be replaced here, or the age block would be made
    // with the gender block's values. The runtime folder stays in the Context and serves both
    // blocks.
    block_config["model_path"] = root + path_age;
    block_config["use_cuda"] = age_cuda;
    block_config["use_legacy"] = age_legacy;
    _age_block = make_age(block_config);
}

AgeGenderEstimatorV3::~AgeGenderEstimatorV3() = default;

// The bounding rectangle of the rotated box is clipped to the image first, since OpenCV refuses a
// region that reaches outside it. A rectangle from x = -10 with width 100, for example, becomes x
// = 0 with width 90. The rotation is about the middle of the crop.
cv::Mat AgeGenderEstimatorV3::faceImage(const cv::Mat& rgb, const cv::RotatedRect& box, double roll) {
    const cv::Rect region = box.boundingRect() & cv::Rect(0, 0, rgb.cols, rgb.rows);
    const cv::Mat crop = rgb(region);
    // This result is a view into the pixels of rgb, not a copy. A roll of 19.9 or -19.9 leaves
    // here; exactly 20 or -20 goes on to the rotation.
    if (std::abs(roll) < 20) return crop;
    const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(crop.cols / 2.0f, crop.rows / 2.0f), roll, 1.0);
    cv::Mat upright;
    // The output keeps the crop's size, so corners turned beyond it are lost and areas with no
    // source pixel become black.
    cv::warpAffine(crop, upright, rotation, crop.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return upright;
}

AgeGenderEstimator::AgeGender AgeGenderEstimatorV3::estimateAgeGender(const RawSample& sample) const {
    QEL_ASSERT(_gender_block, 0x2f6b07a4);
    QEL_ASSERT(_age_block, 0x2f6b07a5);
    const auto image = imaget::makeOwned(sample.image());
    const cv::Mat rgb = image->getRGB();
    const cv::Mat face = faceImage(rgb, sample.rrect(), sample.angles().roll);
    Context context;
    qel::data::cvMatToBsm(context["image"], face, false);
    _gender_block->process(context);
    // Any text other than "FEMALE" counts as male; there is no third result or error for an
    // unknown label.
    const bool female = context.at("objects")[0].at("gender").get<std::string>() == "FEMALE";
    // The same Context, with its image, goes to the age block. The gender result is removed first,
    // so that the objects read below cannot be the old ones.
    context.erase("objects");
    _age_block->process(context);
    const long long age = context.at("objects")[0].at("age").get<long long>();
    // The age arrives as a whole number and is returned as a float; the age class is derived from
    // that same value, so the two agree.
    const auto years = static_cast<float>(age);
    return AgeGender{ageClass(years), years, female ? GENDER_FEMALE : GENDER_MALE};
}

}  // namespace murn::vultex
