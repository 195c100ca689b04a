// Adders, removers and searching matchers on one asynchronous index at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "modules/recognition/async_resizable_template_index.h"
#include "modules/recognition/blocks/block_runs.h"
#include "modules/recognition/blocks/matcher_module.h"
#include "modules/recognition/blocks/template_index_module.h"

namespace {

using qel::data::Template;
using qel::data::context::v2::Context;
using qel::modules::TemplateIndexArray;

// A "1000_1" template that no other number gives: the number in its first bytes, the rest drawn.
Template numberedTemplate(std::uint32_t number) {
    const auto& table = qel::modules::templateMethodIndex();
    std::shared_ptr<unsigned char> buffer(new unsigned char[296], std::default_delete<unsigned char[]>());
    std::mt19937 random(number);
    for (int i = 0; i < 296; ++i) buffer.get()[i] = static_cast<unsigned char>(random());
    std::memcpy(buffer.get(), &table.beginLabels[0], 4);
    std::memcpy(buffer.get() + 4, &number, 4);
    std::memcpy(buffer.get() + 292, &table.endLabels[0], 4);
    return Template(buffer, 296);
}

std::unique_ptr<qel::modules::MatcherModule> matcher() {
    Context config;
    config["threads_count"] = 2LL;
    config["@sdk_path"] = vultex_test::rocRootForAllMethods();
    return std::make_unique<qel::modules::MatcherModule>(config);
}

Context search(qel::modules::MatcherModule& block, const std::shared_ptr<TemplateIndexArray>& array,
               const Template& query, long long knn) {
    Context data;
    data["template_index"] = array;
    data["queries"] = std::make_shared<Template>(query);
    data["knn"] = knn;
    block.process(data);
    return data;
}

// Four adders, two removers and two searching matchers on one asynchronous index for ten
// seconds; the adders wait while the index holds kMost templates and the removers while it holds
// kLeast, so the churn goes on all along and the final check searches every kept template.
TEST(MatcherThreaded, AddersRemoversAndSearchers) {
    constexpr std::size_t kLeast = 500, kMost = 1500;
    auto array = std::make_shared<TemplateIndexArray>(16, "1000_1", true);
    auto& index = dynamic_cast<qel::modules::AsyncResizableTemplateIndex&>(*array->index);
    std::mutex lock;
    std::unordered_map<std::string, std::uint32_t> kept;  // uuid -> template number
    std::vector<std::string> removable;
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> next{1};
    std::atomic<long long> searches{0}, removals{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                std::unique_lock<std::mutex> guard(lock);  // the uuid is listed as soon as it is held
                if (kept.size() >= kMost) {
                    guard.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const std::uint32_t number = next++;
                const std::string uuid = "u" + std::to_string(number);
                index.add(numberedTemplate(number), uuid);
                kept[uuid] = number;
                removable.push_back(uuid);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            while (!stop) {
                std::unique_lock<std::mutex> guard(lock);
                if (removable.size() < kLeast) {
                    guard.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const std::size_t at = random() % removable.size();
                const std::string uuid = removable[at];
                removable[at] = removable.back();
                removable.pop_back();
                kept.erase(uuid);
                guard.unlock();
                EXPECT_TRUE(index.remove(uuid));  // listed only once it was added
                ++removals;
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const auto block = matcher();
            std::mt19937 random(10 + t);
            while (!stop) {
                const Context data = search(*block, array, numberedTemplate(1 + random() % next.load()), 3);
                EXPECT_EQ(data.at("results").size(), 3u);
                ++searches;
            }
        });
    }
    // Ten seconds, and on a slow machine until the removers and searchers have had their turns.
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    while ((removals < 10 || searches < 10) && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    index.waitForMerge();  // templates added during the last merge wait in `incoming`
    index.add(numberedTemplate(0), "last");  // a merge of them all that applies the pending removals
    kept["last"] = 0;
    index.waitForMerge();

    EXPECT_GT(searches.load(), 0);
    EXPECT_GT(removals.load(), 0);
    for (auto& part : qel::modules::LockedIndexParts(index)) EXPECT_TRUE(index.removedPositions(part).empty());
    std::unordered_set<std::string> seen;
    for (std::int64_t p = 0; p < index.size(); ++p) EXPECT_TRUE(seen.insert(index.at(p)).second) << index.at(p);
    EXPECT_EQ(seen.size(), kept.size());
    const auto block = matcher();
    for (const auto& [uuid, number] : kept) {
        EXPECT_NE(index.at(uuid.c_str()), nullptr) << uuid;
        const Context data = search(*block, array, numberedTemplate(number), 2);
        EXPECT_EQ(data.at("results")[0].at("uuid").get<std::string>(), uuid);
        EXPECT_EQ(data.at("results")[0].at("distance").get<double>(), 0.0);
        EXPECT_NE(data.at("results")[1].at("uuid").get<std::string>(), uuid);
    }
}

}  // namespace
