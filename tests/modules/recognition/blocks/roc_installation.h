#pragma once
// Installation roots for the recognition blocks' tests, holding the blocks' ROC file.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "modules/recognition/blocks/block_roc_tables.h"
#include "modules/recognition/roc_rows.h"
#include "roc_table/roc_table.h"
#include "support/temp_path.h"

namespace vultex_test {

// A new installation root whose blocks' ROC file holds `tables` (method name -> 256 values).
inline std::string rocInstallation(const std::map<std::string, std::vector<float>>& tables) {
    const std::string root = test_support::uniqueTempPath("roc_root");
    std::filesystem::create_directories(root + "/conf/vultex");
    std::map<std::string, std::vector<double>> values;
    for (const auto& [method, rows] : tables) values[method] = std::vector<double>(rows.begin(), rows.end());
    std::ofstream(root + "/" + qel::modules::kBlockRocTablesFile) << qel::tools::roc_table::blockRocTablesXml(values);
    return root;
}

// A root with the test rows for every method.
inline const std::string& rocRootForAllMethods() {
    static const std::string root = [] {
        std::map<std::string, std::vector<float>> tables;
        for (const char* m : {"1000_1", "100_1", "50_1", "30_1", "1000m_1", "100m_1", "50m_1", "30m_1"})
            tables[m] = table1000();
        return rocInstallation(tables);
    }();
    return root;
}

}  // namespace vultex_test
