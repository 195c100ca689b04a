#include "modules/recognition/blocks/template_distance.h"

#include "utils/rassert/error.h"

namespace qel::modules {

void checkFeatureBytes(const data::Template& one, std::int32_t count, bool floatFeatures) {
    QEL_ASSERT_EXPLAINED(one.getFeaturesSize() >= featureBytes(count, floatFeatures), 0x6b1c30a1,
                         "the template holds fewer feature values than the method compares", "");
}

}  // namespace qel::modules
