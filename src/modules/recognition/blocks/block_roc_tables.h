#pragma once
// The recognition blocks' ROC rows, kept beside the installation's configuration files in
// conf/vultex/block_roc_tables.xml: a list "tables" of entries, each a "method" name and its
// "roc" node of 256 values (64 rows of threshold, far, tar and score column). The file is read
// once per installation root.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/recognition/roc_table.h"

namespace qel::data::context::v2 {
class Context;
}

namespace qel::modules {

inline constexpr const char* kBlockRocTablesFile = "conf/vultex/block_roc_tables.xml";

// The values of the method's node under `root`, or null when the file or the node is missing
// or the file cannot be read.
std::shared_ptr<const std::vector<float>> blockRocRows(const std::string& root, const std::string& method);

// The method row of a block configuration's "template_extractor_method" ("1000_1" when absent):
// a name that is none of the eight methods fails with kUnknownBlockMethodCode, naming it.
std::int32_t blockMethodRow(const data::context::v2::Context& config);

// The ROC table of the configuration's method under its "@sdk_path". A method without rows (or
// no "@sdk_path") fails with 0xa67072e8, the code of a damaged table, and a message naming the
// method: "Assertion failed (recognition method "100_1" has no ROC rows in this installation
// (conf/vultex/block_roc_tables.xml): check if conf/vultex directory is updated), ...".
RocTable blockRocTable(const data::context::v2::Context& config);

}  // namespace qel::modules
