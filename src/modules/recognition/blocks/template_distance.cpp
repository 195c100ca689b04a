/*
 * Guards the comparison of two templates: one check refuses a template too short for the kernel,
 * the other a template of a different method.
 */
#include "modules/recognition/blocks/template_distance.h"

#include "utils/rassert/error.h"

namespace qel::modules {

void checkFeatureBytes(const data::Template& one, std::int32_t count, bool floatFeatures) {
    // A longer template passes, since only a shortage would make the kernel read past the end; 5
    // values need 3 bytes packed or 20 as floats.
    QEL_ASSERT_EXPLAINED(one.getFeaturesSize() >= featureBytes(count, floatFeatures), 0x6b1c30a1,
                         "the template holds fewer feature values than the method compares", "");
}

void checkBlockMethod(std::int32_t row, std::int32_t blockRow, std::uint32_t code) {
    // Equal rows return before the method table is fetched, as it serves the message alone.
    if (row == blockRow) return;
    const TemplateMethodIndex& table = templateMethodIndex();
    utils::rassert::failWithText("the templates are of method \"" + table.nameOfRow(row) +
                                     "\" and the block compares those of \"" + table.nameOfRow(blockRow) + "\"",
                                 code);
}

}  // namespace qel::modules
