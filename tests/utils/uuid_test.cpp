#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(Uuid, VersionFourTextFormAndNoRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = qel::utils::generateUuid();
        EXPECT_TRUE(std::regex_match(id, kForm)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

TEST(UuidThreaded, ConcurrentCallsNeverRepeat) {
    std::vector<std::vector<std::string>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i) list.push_back(qel::utils::generateUuid());
        });
    for (auto& thread : threads) thread.join();
    std::set<std::string> seen;
    for (const auto& list : ids)
        for (const auto& id : list) EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
