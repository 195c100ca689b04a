#pragma once
// The feature-extractor interface. Only `extract` is implemented by extractors; the other
// operations fail in the base.
#include <iosfwd>
#include <string>

#include <opencv2/core/mat.hpp>

namespace qel::preprocessors {

class FeaturesExtractor {
public:
    virtual cv::Mat extract(const cv::Mat& image) const = 0;
    virtual cv::Mat inverseExtract(const cv::Mat& features) const;
    virtual void saveToXMLFile(const std::string& path) const;
    virtual void save(std::ostream& file) const;
    virtual void load(std::istream& file);
    virtual ~FeaturesExtractor();
};

}  // namespace qel::preprocessors
