/*
 * Guards sample geometry by passing each number through one magnitude test and reporting a failure
 * with the caller's code and context.
 */
#include "raw_sample/sample_bounds.h"

#include <cmath>

#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

// NaN compares false and infinity exceeds the limit, so both are rejected without a separate test;
// a value exactly at the limit passes.
bool isBoundedCoordinate(double value) { return std::abs(value) <= kMaxSampleCoordinate; }

void requireBoundedCoordinate(double value, std::uint32_t code, const std::string& context) {
    QEL_ASSERT_EXPLAINED(isBoundedCoordinate(value), code, context + ": coordinate out of range", "");
}

void requireBoundedRectangle(const cv::RotatedRect& rrect, std::uint32_t code, const std::string& context) {
    // The angle needs only to be finite, with no range limit. Negative sizes pass if their
    // magnitude fits.
    const bool bounded = isBoundedCoordinate(rrect.center.x) && isBoundedCoordinate(rrect.center.y) &&
                         isBoundedCoordinate(rrect.size.width) && isBoundedCoordinate(rrect.size.height) &&
                         std::isfinite(rrect.angle);
    QEL_ASSERT_EXPLAINED(bounded, code, context + ": face rectangle not finite or out of range", "");
}

void requireBoundedPoints(const qel::fitter::QelKeyPoints& set, std::uint32_t code, const std::string& context) {
    // An empty set passes.
    for (const auto& p : set.points) {
        const bool bounded = isBoundedCoordinate(p.x) && isBoundedCoordinate(p.y) && std::isfinite(p.z);
        QEL_ASSERT_EXPLAINED(bounded, code, context + " point not finite or out of range", "");
    }
}

}  // namespace murn::vultex
