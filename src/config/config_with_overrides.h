#pragma once
// A read-only view of an opened component configuration file with the caller's numeric
// overrides. Numbers look at the overrides first (the last override of a key wins), then at
// the file's top-level keys; texts and nodes come from the file only. The view does not own
// the storage, which must stay open while the view lives. One thread uses a view; no lock.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cv {
class FileStorage;
class FileNode;
}  // namespace cv

namespace murn::vultex {

// Overrides selected by key prefix: each key points into the view's copy of the key, just
// after the prefix, so the record is valid only while the view lives and gains no override.
struct ConfigOverrides {
    std::vector<const char*> keys;
    std::vector<double> values;

    std::int32_t count() const { return static_cast<std::int32_t>(keys.size()); }
};

class ConfigWithOverrides {
public:
    // Copies the keys; the caller's arrays need not outlive the constructor. With a count of 0
    // both arrays may be null.
    ConfigWithOverrides(cv::FileStorage* storage, std::int32_t overridden_count, const char* const* overridden_keys,
                        const double* overridden_values);

    // Override, else the file's number; a present non-number reads as 1e300, a missing key as 0.
    double getDouble(const std::string& key) const;
    // getDouble truncated toward zero and saturated to the 32-bit range; NaN reads as 0.
    std::int32_t getInt(const std::string& key) const;
    // The file's text; empty when missing or not a text.
    std::string getString(const std::string& key) const;
    // Callers include OpenCV's persistence header to use the node.
    cv::FileNode getNode(const std::string& key) const;
    // True when no override carries the key and the file has no node for it.
    bool isEmpty(const std::string& key) const;

    void addOverride(const std::string& key, double value);
    ConfigOverrides getOverrides(const std::string& prefix) const;

private:
    const double* findOverride(const std::string& key) const;

    cv::FileStorage* storage;
    std::vector<std::pair<std::string, double>> overrides;
};

}  // namespace murn::vultex
