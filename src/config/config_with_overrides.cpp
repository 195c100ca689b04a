/*
 * Reads configuration values from an OpenCV storage, with numeric overrides laid on top. Overrides
 * are kept in a list in the order given; getDouble consults them before the document, and getInt
 * builds on getDouble. getString and getNode read the document alone, so a numeric override does
 * not show there. getOverrides extracts the part of the list under a prefix.
 */
#include "config/config_with_overrides.h"

#include <opencv2/core/persistence.hpp>

#include <cmath>
#include <limits>

#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace murn::vultex {
namespace {

// What a present node that is not a number reads as.
constexpr double kNotANumberNode = 1e300;

bool isPresent(const cv::FileNode& node) { return !node.empty(); }

}  // namespace

ConfigWithOverrides::ConfigWithOverrides(cv::FileStorage* storage, std::int32_t overridden_count,
                                         const char* const* overridden_keys, const double* overridden_values)
    : storage(storage) {
    QEL_ASSERT(overridden_count >= 0, 0x83bb2e68);
    // Null arrays are accepted when the count is 0.
    QEL_ASSERT(overridden_keys || overridden_count == 0, 0x0ab6f60e);
    QEL_ASSERT(overridden_values || overridden_count == 0, 0xae3dfb2f);
    for (std::int32_t i = 0; i < overridden_count; ++i) {
        QEL_ASSERT(overridden_keys[i], 0xa0514d3c);
        overrides.emplace_back(overridden_keys[i], overridden_values[i]);
    }
}

const double* ConfigWithOverrides::findOverride(const std::string& key) const {
    // Searches from the back so that the latest entry for a key wins: after 1 and then 2 for the
    // same key, 2 is found.
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

double ConfigWithOverrides::getDouble(const std::string& key) const {
    if (const double* value = findOverride(key)) return *value;
    const cv::FileNode node = getNode(key);
    if (node.isInt()) return static_cast<double>(static_cast<int>(node));
    if (node.isReal()) return node.real();
    // Separates two cases: a present node of another kind, such as a string, gives 1e300, while an
    // absent key reads as 0.
    return isPresent(node) ? kNotANumberNode : 0.0;
}

std::int32_t ConfigWithOverrides::getInt(const std::string& key) const { return qel::utils::truncateToInt32(getDouble(key)); }

std::string ConfigWithOverrides::getString(const std::string& key) const {
    const cv::FileNode node = getNode(key);
    return node.isString() ? node.string() : std::string();
}

cv::FileNode ConfigWithOverrides::getNode(const std::string& key) const { return (*storage)[key]; }

bool ConfigWithOverrides::isEmpty(const std::string& key) const {
    // An override makes a key count as set even when the document lacks it.
    return !findOverride(key) && !isPresent(getNode(key));
}

// Appends without removing an earlier entry for the key; the backward search makes the new one
// take effect.
void ConfigWithOverrides::addOverride(const std::string& key, double value) { overrides.emplace_back(key, value); }

ConfigOverrides ConfigWithOverrides::getOverrides(const std::string& prefix) const {
    ConfigOverrides selected;
    for (const auto& [key, value] : overrides) {
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        // Strips the prefix: with "net." the key "net.size" becomes "size". List order is kept,
        // duplicates included, so later entries still follow earlier ones. An empty prefix selects
        // everything.
        selected.keys.push_back(key.c_str() + prefix.size());
        selected.values.push_back(value);
    }
    return selected;
}

}  // namespace murn::vultex
