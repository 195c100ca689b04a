/*
 * Builds the two age and gender variants from configuration keys and runs them on a sample. Both
 * take the image and key points from the sample, refuse a gender the analyser did not mark as
 * determined, check its code and class the age through ageClass. The first variant asks two
 * analysers; the second asks one analyser for the gender, then the age model, which keeps its crop
 * between two calls. The constructors throw on an empty key or an analyser file that does not
 * open.
 */
#include "estimators/age_gender_variants.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <opencv2/core/persistence.hpp>

#include "estimators/age_model_v2.h"
#include "estimators/face_analyser.h"
#include "image/image_t.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

// A missing key and a node that is not a string both give an empty string, which the callers
// refuse with codes of their own.
std::string readString(cv::FileStorage& config, const char* key) {
    std::string value;
    const cv::FileNode node = config[key];
    if (node.isString()) value = static_cast<std::string>(node);
    return value;
}

std::shared_ptr<qel::analysis::FaceAnalyser_CNN> loadV1Analyser(cv::FileStorage& config, const std::string& root,
                                                                 const char* key) {
    const std::string path = readString(config, key);
    QEL_ASSERT_EXPLAINED(!path.empty(), 0x76a64f29,
                         std::string("error creating AgeGenderEstimator: ") + key + "analysis not specified. Check config",
                         "");
    // The two parts are joined with no separator added: "models/" and "age.bin" give
    // "models/age.bin", so one of them has to bring the slash.
    std::ifstream file(root + path, std::ios::binary);
    QEL_ASSERT_EXPLAINED(file.is_open() && file.good(), 0xa9aa892b,
                         std::string("error creating AgeGenderEstimator: ") + key +
                             "analysis file not opened.System error description: " + std::strerror(errno),
                         "");
    auto analyser = std::make_shared<qel::analysis::FaceAnalyser_CNN>();
    analyser->load(file);
    return analyser;
}

// The cast to the enum checks nothing itself, so a code other than 0 or 1 is refused before it.
AgeGenderEstimator::Gender checkedGender(std::int32_t gender) {
    QEL_ASSERT(gender == 0 || gender == 1, 0xb56fe83a);
    return static_cast<AgeGenderEstimator::Gender>(gender);
}

}  // namespace

// The members are initialised in declaration order, age before gender, so when both keys are
// missing the error names `analysisa`.
AgeGenderEstimatorV1::AgeGenderEstimatorV1(cv::FileStorage& config, const std::string& root)
    : _face_analyser_age(loadV1Analyser(config, root, "analysisa")),
      _face_analyser_gender(loadV1Analyser(config, root, "analysisg")) {}

AgeGenderEstimatorV1::~AgeGenderEstimatorV1() = default;

AgeGenderEstimator::AgeGender AgeGenderEstimatorV1::estimateAgeGender(const RawSample& sample) const {
    QEL_ASSERT(_face_analyser_age, 0xbcfc8834);
    QEL_ASSERT(_face_analyser_gender, 0xd33fb9bb);
    const auto image = sample.image();
    const qel::fitter::QelKeyPoints keypoints = sample.keypoints();
    const qel::analysis::AnalysisResult age_result = _face_analyser_age->estimate(image, keypoints);
    const auto& age_data = age_result.age_data;
    // Checked before the gender analyser runs, so an undetermined age ends the call without that
    // second estimate.
    QEL_ASSERT(age_data.age_determined, 0x99964903);
    const qel::analysis::AnalysisResult gender_result = _face_analyser_gender->estimate(image, keypoints);
    const auto& gender_data = gender_result.gender_data;
    QEL_ASSERT(gender_data.gender_determined, 0xe13bb229);
    // The age goes out both as a class and in years: 40.5 gives AGE_37_TO_55 and 40.5.
    return {ageClass(age_data.age), age_data.age, checkedGender(gender_data.gender)};
}

AgeGenderEstimatorV2::AgeGenderEstimatorV2(cv::FileStorage& config, const std::string& root) {
    const std::string path_age = readString(config, "analysisa");
    const std::string path_gender = readString(config, "analysisg");
    const std::string age_impl_name = readString(config, "age_second_impl");
    // The three keys are tested together before a file is opened, so one code stands for whichever
    // is missing.
    QEL_ASSERT_EXPLAINED((!path_age.empty() && !path_gender.empty() && !age_impl_name.empty()), 0x4ec92c46,
                         "error creating AgeGenderEstimator: params not specified (analysisa, analysisg or "
                         "age_second_impl). Check config",
                         "");
    const std::string full_path = root + path_gender;
    std::ifstream file_gender(full_path, std::ios::binary);
    if (!(file_gender.is_open() && file_gender.good()))
        throw qel::utils::rassert::Error(
            0xe83d578b, "Assertion 'file_gender.is_open() && file_gender.good()' failed (An error occurred while "
                        "opening the file: " + full_path + ". System error description: " + std::strerror(errno) +
                            ". \"\") Error code: 0xe83d578b.");
    _face_analyser_gender = std::make_shared<qel::analysis::FaceAnalyser_CNN>();
    _face_analyser_gender->load(file_gender);
    // The model name is checked inside this constructor, so a wrong one is refused only after the
    // gender analyser has loaded.
    _age_model = std::make_shared<qel::AgeGenderV2>(root + path_age, age_impl_name);
}

AgeGenderEstimatorV2::~AgeGenderEstimatorV2() = default;

// Const, yet it changes the crop inside _age_model, which is reached through a pointer. The public
// call's busy mark keeps two estimates apart; code that calls this directly must do so itself.
AgeGenderEstimator::AgeGender AgeGenderEstimatorV2::estimateAgeGender(const RawSample& sample) const {
    QEL_ASSERT(_face_analyser_gender, 0x1fdb9714);
    const auto image = sample.image();
    const qel::fitter::QelKeyPoints keypoints = sample.keypoints();
    const qel::analysis::AnalysisResult gender_result = _face_analyser_gender->estimate(image, keypoints);
    const auto& gender_data = gender_result.gender_data;
    QEL_ASSERT(gender_data.gender_determined, 0xf3679066);
    const Gender gender = checkedGender(gender_data.gender);
    // Must come before getAge, which feeds the network the crop stored here.
    _age_model->estimate(image->getBGR(), keypoints);
    const float age = _age_model->getAge();
    return {ageClass(age), age, gender};
}

}  // namespace murn::vultex
