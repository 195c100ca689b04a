/*
 * Creates estimators from a configuration file. Most factories read an implementation name from
 * the file, find it in a list of named variants and call that variant's maker with the opened
 * storage and the root. The attributes factory has a single class and no name to choose by, but
 * accepts numeric overrides of configuration values.
 */
#include "estimators/estimator_factories.h"

#include <initializer_list>
#include <string>

#include "config/factory_config.h"
#include "estimators/age_gender_variants.h"
#include "estimators/attributes_estimator.h"
#include "estimators/block_estimators.h"
#include "estimators/emotions_v1.h"
#include "estimators/quality_estimator_iso.h"
#include "estimators/quality_estimator_one.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

// A name paired with a plain function pointer, so that each factory can write its choices as a
// braced list.
template <class T>
using Variant = std::pair<const char*, std::unique_ptr<T> (*)(cv::FileStorage& storage, const std::string& root)>;

// Builds the concrete class V but returns it as T, which gives all variants of one estimator the
// same function type.
template <class T, class V>
std::unique_ptr<T> make(cv::FileStorage& storage, const std::string& root) {
    return std::make_unique<V>(storage, root);
}

// The variant is chosen before anything is built, so only the selected constructor runs. The
// opened file is a local that ends with this call, so an estimator must take what it needs from
// the storage in its constructor and keep no reference to it.
template <class T>
std::unique_ptr<T> createByKey(const char* ini_file, const FactoryErrors& errors,
                               std::initializer_list<Variant<T>> variants) {
    FactoryConfig file(ini_file, errors);
    return chooseVariant(file.config().getString(errors.wrong_impl_key), errors, variants)(file.storage(), file.root());
}

}  // namespace

std::unique_ptr<AgeGenderEstimator> createAgeGenderEstimator(const char* ini_file) {
    const FactoryErrors errors{"AgeGenderEstimator", 0x91fac723, 0xddb81683, 0x2557cb75, "age_gender_impl_name",
                               kNullConfigurationPath};
    // With "the_two" under "age_gender_impl_name", for example, the V2 class is built. These texts
    // are what configuration files contain, so renaming one breaks the files that use it.
    return createByKey<AgeGenderEstimator>(ini_file, errors,
                                           {{"the_one", make<AgeGenderEstimator, AgeGenderEstimatorV1>},
                                            {"the_two", make<AgeGenderEstimator, AgeGenderEstimatorV2>},
                                            {"version_3.0", make<AgeGenderEstimator, AgeGenderEstimatorV3>}});
}

std::unique_ptr<EmotionsEstimator> createEmotionsEstimator(const char* ini_file) {
    const FactoryErrors errors{"EmotionsEstimator", 0xbfdf28a7, 0x56e14ccd, 0x85fedeb4, "emotion_impl_name"};
    return createByKey<EmotionsEstimator>(ini_file, errors, {{"the_one", make<EmotionsEstimator, EmotionsEstimatorV1>},
                                                                      {"version_2.0", make<EmotionsEstimator, EmotionsEstimatorV2>}});
}

std::unique_ptr<QualityEstimator> createQualityEstimator(const char* ini_file) {
    const FactoryErrors errors{"QualityEstimator", 0x9629a81b, 0x19e44b65, 0xa2d8b9fb, "quality_impl_name"};
    return createByKey<QualityEstimator>(ini_file, errors, {{"the_one", make<QualityEstimator, QualityEstimatorOne>},
                                                    {"the_iso", make<QualityEstimator, QualityEstimatorISO>}});
}

std::unique_ptr<FaceQualityEstimatorImpl> createFaceQualityEstimator(const char* ini_file) {
    const FactoryErrors errors{"FaceQualityEstimator", 0x55c4de62, 0xb0c1475c, 0x906320af, "face_quality_impl_name"};
    // The list has one entry, yet the name is still read from the file and passed through the same
    // choice as elsewhere.
    return createByKey<FaceQualityEstimatorImpl>(ini_file, errors,
                                                {{"the_one", make<FaceQualityEstimatorImpl, FaceQualityEstimator>}});
}

std::unique_ptr<FaceAttributesEstimatorImpl> createFaceAttributesEstimator(const char* ini_file,
                                                                           std::int32_t overridden_count,
                                                                           const char* const* overridden_keys,
                                                                           const double* overridden_values) {
    // The last two values are 0 and empty because no implementation name is looked up here.
    FactoryErrors errors{"FaceAttributesEstimator", 0x7431d6f6, 0x78256dde, 0, ""};
    // Has to be set before the next line, which hands the errors to the configuration object.
    errors.system_error_description = false;
    FactoryConfig file(ini_file, errors, overridden_count, overridden_keys, overridden_values);
    // Receives the configuration object rather than the raw storage that the other estimators get,
    // because the overrides were given to that object.
    return std::make_unique<FaceAttributesEstimator>(file.config(), file.root());
}

}  // namespace murn::vultex
