#pragma once
// The age and gender variants: V1 ("the_one") runs an age and a gender analyser on gray crops
// aligned by the eyes; V2 ("the_two") keeps the gender analyser and takes the age from the
// second-generation age model on a colour crop aligned by the landmarks, whose crop lives in
// the model: one estimate at a time per V2 object.
#include <memory>
#include <string>

#include "estimators/age_gender_estimator.h"

namespace cv {
class FileStorage;
}
namespace qel {
class AgeGenderV2;
}
namespace qel::analysis {
class IFaceAnalyser;
class FaceAnalyser_CNN;
}  // namespace qel::analysis

namespace murn::vultex {

class AgeGenderEstimatorV1 : public AgeGenderEstimator {
public:
    // Keys `analysisa` then `analysisg`: analyser files relative to `root`.
    AgeGenderEstimatorV1(cv::FileStorage& config, const std::string& root);
    ~AgeGenderEstimatorV1() override;

    using AgeGenderEstimator::estimateAgeGender;
    AgeGender estimateAgeGender(const RawSample& sample) const override;

private:
    std::shared_ptr<qel::analysis::IFaceAnalyser> _face_analyser_age;
    std::shared_ptr<qel::analysis::IFaceAnalyser> _face_analyser_gender;
};

class AgeGenderEstimatorV2 : public AgeGenderEstimator {
public:
    // Keys `analysisa` (age model), `analysisg` (gender analyser), `age_second_impl`.
    AgeGenderEstimatorV2(cv::FileStorage& config, const std::string& root);
    ~AgeGenderEstimatorV2() override;

    using AgeGenderEstimator::estimateAgeGender;
    AgeGender estimateAgeGender(const RawSample& sample) const override;

private:
    std::shared_ptr<qel::analysis::FaceAnalyser_CNN> _face_analyser_gender;
    std::shared_ptr<qel::AgeGenderV2> _age_model;
};

}  // namespace murn::vultex
