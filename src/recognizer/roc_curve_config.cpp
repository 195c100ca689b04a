// The ROC table from a recognizer configuration.
#include <opencv2/core/persistence.hpp>

#include <cmath>

#include "config/config_with_overrides.h"
#include "recognizer/roc_curve.h"
#include "utils/rassert/error.h"

namespace murn::vultex::util {

// The flags and formula are stored before the curve reads its numbers, because finalising consults
// them. A formula takes precedence: fit_score is then not even looked up.
void readROCCurve(ROCCurve& curve, const ConfigWithOverrides& config) {
    curve.use_custom_score_formula = config.getInt("use_custom_score_formula") != 0;
    curve.fit_score = !curve.use_custom_score_formula && config.getInt("fit_score") != 0;
    curve.custom_score_function = config.getString("score_formula");
    const cv::FileNode node = config.getNode("roc");
    std::vector<float> elements;
    // A missing node leaves the list empty, which the curve's own size check refuses.
    if (!node.empty() && !node.isNone()) {
        elements.reserve(node.size());
        for (const cv::FileNode& item : node) {
            // Starting from NaN makes an entry that is neither integer nor real, such as a string,
            // fail the finiteness test below.
            float value = NAN;
            if (item.isInt()) {
                value = static_cast<float>(static_cast<int>(item));
            } else if (item.isReal()) {
                value = static_cast<float>(static_cast<double>(item));
            }
            QEL_ASSERT_EXPLAINED(std::isfinite(value), 0x6e0f3b52, "roc: an entry is not a finite number", "");
            elements.push_back(value);
        }
    }
    curve.read(elements);
}

}  // namespace murn::vultex::util
