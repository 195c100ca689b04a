/*
 * Finds the ROC rows of a block's recognition method in a table file under the SDK root.
 * blockRocTable takes root and method from the config and asks blockRocRows, which reads each
 * root's file on first use and keeps the result for the whole process. A table that cannot be
 * found ends in one error that names the method.
 */
#include "modules/recognition/blocks/block_roc_tables.h"

#include <opencv2/core.hpp>

#include <limits>
#include <map>
#include <mutex>

#include "config/factory_config.h"
#include "data/context/v2/context.h"
#include "recognizer/block_template.h"
#include "utils/rassert/error.h"

namespace qel::modules {
namespace {

// The code of a damaged table too: callers that test it keep working.
constexpr std::uint32_t kMissingRowsCode = 0xa67072e8;

using Rows = std::map<std::string, std::shared_ptr<const std::vector<float>>>;

Rows readTables(const std::string& root) {
    Rows rows;
    const murn::vultex::OpenedConfig file = murn::vultex::openConfigFile(root + "/" + kBlockRocTablesFile);
    if (!file.reason.empty()) return rows;
    try {
        const cv::FileNode tables = (*file.storage)["tables"];
        if (!tables.isSeq()) return rows;
        for (const cv::FileNode& entry : tables) {
            // A malformed entry is skipped alone; the others still count.
            if (!entry.isMap() || !entry["method"].isString() || !entry["roc"].isSeq()) continue;
            std::vector<float> values;
            for (const cv::FileNode& value : entry["roc"]) {
                // A value that is no number becomes NaN instead of being dropped, so later ones
                // keep their places: 0.1, "x", 3 gives 0.1, NaN, 3.
                values.push_back(value.isReal() || value.isInt() ? static_cast<float>(static_cast<double>(value))
                                                                 : std::numeric_limits<float>::quiet_NaN());
            }
            rows[static_cast<std::string>(entry["method"])] = std::make_shared<const std::vector<float>>(std::move(values));
        }
    } catch (const cv::Exception&) {
        // Rows read before the error are dropped too.
        return {};
    }
    return rows;
}

}  // namespace

std::shared_ptr<const std::vector<float>> blockRocRows(const std::string& root, const std::string& method) {
    static std::mutex lock;
    static auto* const byRoot = new std::map<std::string, Rows>();  // lives until the process ends
    std::lock_guard<std::mutex> guard(lock);
    auto found = byRoot->find(root);
    // Reading under the lock makes threads that ask for the same root share one read. An empty
    // result is kept as well, so a file added later is not seen by this process.
    if (found == byRoot->end()) found = byRoot->emplace(root, readTables(root)).first;
    const auto row = found->second.find(method);
    return row == found->second.end() ? nullptr : row->second;
}

std::int32_t blockMethodRow(const data::context::v2::Context& config) {
    return templateMethodIndex().rowOfName(config.get<std::string>("template_extractor_method", "1000_1"));
}

RocTable blockRocTable(const data::context::v2::Context& config) {
    const std::string root = config.get<std::string>("@sdk_path", "");
    const std::string& method = templateMethodIndex().names[blockMethodRow(config)];
    const auto rows = root.empty() ? nullptr : blockRocRows(root, method);
    if (!rows) {
        utils::rassert::failWithText("recognition method \"" + method + "\" has no ROC rows in this installation (" +
                                         kBlockRocTablesFile + "): check if conf/vultex directory is updated",
                                     kMissingRowsCode);
    }
    // The pointer outlives `rows`, because the kept map also owns the vector and never drops it.
    return RocTable(rows->data(), rows->size());
}

}  // namespace qel::modules
