/*
 * Default bodies for the optional operations of an extractor: each one raises an error, so a
 * derived class that does not override an operation fails when it is called.
 */
#include "preprocessors/features_extractor.h"

#include "utils/rassert/error.h"

namespace qel::preprocessors {

cv::Mat FeaturesExtractor::inverseExtract(const cv::Mat&) const {
    // Nothing is returned after this, so the macro must not fall through.
    QEL_ERROR(0, "FeaturesExtractor::inverseExtract not implemented.");
}

void FeaturesExtractor::saveToXMLFile(const std::string&) const {
    QEL_ERROR(0, "FeaturesExtractor::saveToXMLFile not implemented");
}

void FeaturesExtractor::save(std::ostream&) const { QEL_ERROR(0, "FeaturesExtractor::save not implemented"); }

void FeaturesExtractor::load(std::istream&) { QEL_ERROR(0, "FeaturesExtractor::load not implemented"); }

FeaturesExtractor::~FeaturesExtractor() = default;

}  // namespace qel::preprocessors
