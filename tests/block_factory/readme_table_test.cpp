// The README's table of what ships lists every row of the block registry, each version, and
// nothing the registry lacks (the C client ShippedTable creates each listed block from the
// installed tree).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "block_factory/block_registry.h"

namespace {

using Row = std::tuple<std::string, std::string, long long>;

// Gives one Row for each version in a table line, so a line with the versions "1, 2" becomes two.
// If the README can't be opened the set is empty, and the test then reports every registered row
// as missing.
std::set<Row> readmeBlockRows() {
    std::ifstream readme(std::string(VULTEX_SOURCE_DIR) + "/README.md");
    const std::regex row(R"(^\| `([A-Z_0-9]+)` \| `([^`]+)` \| ([0-9, ]+) \|)"), number("[0-9]+");
    std::set<Row> rows;
    bool in_table = false;
    for (std::string line; std::getline(readme, line);) {
        // Both marks are looked for before the line is matched, and lines outside them are
        // ignored, so other tables of the README can't add rows.
        if (line.find("<!-- shipped table: begin -->") != std::string::npos) in_table = true;
        if (line.find("<!-- shipped table: end -->") != std::string::npos) in_table = false;
        std::smatch m;
        if (!in_table || !std::regex_search(line, m, row)) continue;
        // Copied into a string because the iterators below point into it for the whole loop.
        const std::string versions = m[3];
        for (std::sregex_iterator v(versions.begin(), versions.end(), number), end; v != end; ++v)
            rows.insert({m[1], m[2], std::stoll(v->str())});
    }
    return rows;
}

TEST(BlockRegistry, TheReadmeTableListsEveryRow) {
    const std::set<Row> listed = readmeBlockRows();
    std::set<Row> registered;
    for (const murn::vultex::zqu::BlockRow& row : murn::vultex::zqu::blockRows()) {
        // These rows are present only when the factory tests have run earlier in the same process;
        // skipping them makes the result independent of that.
        if (row.unit_type == "TEST_UNIT") continue;  // the factory tests' own rows
        for (long long version : row.versions) registered.insert({row.unit_type, row.modification, version});
    }
    // The sets are compared in both directions, one row at a time, so that each difference is
    // named.
    for (const Row& row : registered)
        EXPECT_TRUE(listed.count(row)) << std::get<0>(row) << " " << std::get<1>(row) << " " << std::get<2>(row)
                                       << " has no row in the README's table";
    for (const Row& row : listed)
        EXPECT_TRUE(registered.count(row)) << std::get<0>(row) << " " << std::get<1>(row) << " " << std::get<2>(row)
                                           << " is in the README's table but not in the registry";
}

}  // namespace
