#pragma once
// The estimators' factories: each opens the configuration file, derives the installation root
// from its path (sdkPathFromIniFile, before the file is opened), picks the variant by the
// file's implementation key (exact, case-sensitive; caller overrides never select it) and
// builds it with the opened file and the root. The caller owns the result. Factories keep no
// state: any number of threads may call them at once.
//
// A variant that this build does not hold is refused with kVariantNotBuiltCode, naming it.
#include <cstdint>
#include <memory>

#include "config/factory_config.h"
#include "estimators/age_gender_estimator.h"
#include "estimators/emotions_estimator.h"
#include "estimators/face_attributes_estimator.h"
#include "estimators/face_quality_estimator.h"
#include "estimators/quality_estimator.h"

namespace murn::vultex {

std::unique_ptr<AgeGenderEstimator> createAgeGenderEstimator(const char* ini_file);
std::unique_ptr<EmotionsEstimator> createEmotionsEstimator(const char* ini_file);
std::unique_ptr<QualityEstimator> createQualityEstimator(const char* ini_file);
std::unique_ptr<FaceQualityEstimatorImpl> createFaceQualityEstimator(const char* ini_file);
// Reads no implementation key; the overrides are checked as the configuration view checks them.
std::unique_ptr<FaceAttributesEstimatorImpl> createFaceAttributesEstimator(const char* ini_file,
                                                                           std::int32_t overridden_count,
                                                                           const char* const* overridden_keys,
                                                                           const double* overridden_values);

}  // namespace murn::vultex
