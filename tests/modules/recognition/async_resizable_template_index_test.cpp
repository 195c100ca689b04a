#include "modules/recognition/async_resizable_template_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/recognition/template_forms.h"
#include "support/engine_error.h"

namespace {

using qel::data::Template;
using qel::modules::AsyncResizableTemplateIndex;
using qel::modules::LockedIndexParts;
using qel::modules::SyncResizableTemplateIndex;
using vultex_test::EngineError;
using vultex_test::errorOf;

Template makeTemplate(unsigned char fill) { return vultex_test::makeBlockTemplate("1000_1", fill); }

// Merges wait at their start until opened; one can be made to fail.
class GatedIndex : public AsyncResizableTemplateIndex {
public:
    GatedIndex() : AsyncResizableTemplateIndex(0, "1000_1") {
        mergeGate = [this] {
            std::unique_lock<std::mutex> lock(mutex);
            ++merges;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            if (failNext) {
                failNext = false;
                throw qel::utils::rassert::Error(0x1f2e3d4c, "merge failed");
            }
        };
    }
    ~GatedIndex() override { release(); waitForMerge(); }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    void awaitMerges(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return merges >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool failNext = false;
    int merges = 0;
};

std::int64_t addOne(AsyncResizableTemplateIndex& index, const std::string& uuid) {
    return index.add(makeTemplate(static_cast<unsigned char>(uuid.size())), uuid);
}

TEST(AsyncResizableTemplateIndex, TemplatesMoveIntoTheConsolidatedCopy) {
    const Template t = makeTemplate(3);
    const Template* templates[] = {&t, &t, &t};
    const char* uuids[] = {"a", "b", "c"};
    AsyncResizableTemplateIndex index(templates, uuids, 3);
    EXPECT_EQ(index.size(), 3);
    EXPECT_EQ(index.capacity(), 0);
    for (const char* uuid : uuids) EXPECT_NE(index.at(uuid), nullptr) << uuid;
    EXPECT_THROW(index.at(std::int64_t{0}), std::out_of_range);

    EXPECT_EQ(addOne(index, "d"), 1);
    index.waitForMerge();
    EXPECT_EQ(index.size(), 4);
    EXPECT_EQ(index.capacity(), 4);
    EXPECT_EQ(index.getTemplate(3).getMethodName(), "1000_1");
    EXPECT_EQ(index.add(std::vector<Template>{t, t}, std::vector<std::string>{"e", "f"}), 2);
    index.waitForMerge();
    EXPECT_EQ(index.size(), 6);
    EXPECT_EQ(errorOf([&] { addOne(index, "a"); }),
              (EngineError{0xa3851fcf, "Assertion failed (TemplateIndex already has a UUID: a), error code: 0xa3851fcf."}));
    EXPECT_EQ(index.size(), 6);

    // A removal takes effect at once: the template is no longer counted, found or handed out by
    // position, and it leaves the consolidated copy at the next merge. A uuid held nowhere
    // changes nothing: a template added under it later stays through every merge.
    std::unordered_set<std::string> not_found;
    EXPECT_FALSE(index.remove({"b", "nowhere"}, &not_found));
    EXPECT_EQ(not_found, (std::unordered_set<std::string>{"nowhere"}));
    EXPECT_TRUE(index.remove(std::string("c")));
    EXPECT_FALSE(index.remove(std::string("c")));
    EXPECT_EQ(index.size(), 4);
    EXPECT_EQ(index.capacity(), 6);
    EXPECT_THROW(index.at("b"), std::out_of_range);
    const std::int64_t removedAt = index.at(std::int64_t{0}) == "a" ? 1 : 0;  // "b" or "c" is here
    EXPECT_THROW(index.at(removedAt), std::out_of_range);
    EXPECT_EQ(errorOf([&] { index.get(removedAt); }).code, 0xa3851f6fu);
    addOne(index, "nowhere");
    index.waitForMerge();
    addOne(index, "g");
    index.waitForMerge();
    EXPECT_EQ(index.size(), 6);
    EXPECT_EQ(index.capacity(), 7);  // the merge of "nowhere" grew the copy before it dropped "b" and "c"
    EXPECT_NE(index.at("nowhere"), nullptr);
    EXPECT_THROW(index.at("b"), std::out_of_range);

    // Concatenation fills `incoming` only; the index itself and shared uuids are refused.
    SyncResizableTemplateIndex other(0, "1000_1");
    other.add(t, "h");
    index.concatenate(other);
    EXPECT_EQ(index.size(), 7);
    EXPECT_EQ(index.capacity(), 7);
    EXPECT_NE(index.at("h"), nullptr);
    EXPECT_EQ(errorOf([&] { index.concatenate(index); }), (EngineError{0xf53d94ca, ""}));
    SyncResizableTemplateIndex sharing(0, "1000_1");
    sharing.add(t, "d");
    EXPECT_EQ(errorOf([&] { index.concatenate(sharing); }), (EngineError{0xf53d94c9, ""}));
    EXPECT_EQ(index.size(), 7);

    // A synchronous index takes every part of it, `incoming` included, but no removed template
    // still stored.
    EXPECT_TRUE(index.remove(std::string("e")));
    SyncResizableTemplateIndex copy(0, "1000_1");
    copy.concatenate(index);
    EXPECT_EQ(copy.size(), 6);
    EXPECT_TRUE(copy.holds("h"));
    EXPECT_FALSE(copy.holds("e"));
}

// The uuids of `index` whose templates a searcher visits, with the feature byte of each.
std::multiset<std::pair<std::string, int>> searched(AsyncResizableTemplateIndex& index) {
    std::multiset<std::pair<std::string, int>> seen;
    for (auto& part : LockedIndexParts(index)) {
        const std::vector<std::int64_t> removed = index.removedPositions(part);
        const auto pointers = part.getFeaturePointers();
        for (std::int64_t i = 0; i < part.size(); ++i) {
            if (std::find(removed.begin(), removed.end(), i) == removed.end()) seen.insert({part.at(i), pointers[i][0]});
        }
    }
    return seen;
}

// Updating a person's template: remove, then add under the same uuid, works at once wherever the
// old template waits (consolidated, or not merged yet; the new one then merges while the old one
// leaves), and after the merges the new template is the only one under the uuid.
TEST(AsyncResizableTemplateIndex, RemovedUuidsCanBeAddedAgainAtOnce) {
    GatedIndex index;
    index.release();
    addOne(index, "alice");  // fill 5
    index.waitForMerge();
    ASSERT_TRUE(index.remove(std::string("alice")));
    EXPECT_EQ(index.add(makeTemplate(40), "alice"), 1);
    EXPECT_EQ(index.size(), 1);
    EXPECT_EQ(index.at("alice")->getFeatures()[0], 40);
    EXPECT_EQ(searched(index), (std::multiset<std::pair<std::string, int>>{{"alice", 40}}));
    index.waitForMerge();
    EXPECT_EQ(index.size(), 1);
    EXPECT_EQ(index.at(std::int64_t{0}), "alice");
    EXPECT_EQ(index.get(0)->getFeatures()[0], 40);

    // Again, twice, while a held merge runs: the first new template is removed from `incoming`
    // at once, the consolidated one when the merge ends.
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        index.open = false;
    }
    addOne(index, "bob");
    index.awaitMerges(3);
    ASSERT_TRUE(index.remove(std::string("alice")));
    index.add(makeTemplate(41), "alice");
    ASSERT_TRUE(index.remove(std::string("alice")));
    index.add(makeTemplate(42), "alice");
    EXPECT_EQ(index.size(), 2);
    EXPECT_EQ(searched(index), (std::multiset<std::pair<std::string, int>>{{"alice", 42}, {"bob", 3}}));
    index.release();
    index.waitForMerge();
    addOne(index, "carol");
    index.waitForMerge();
    EXPECT_EQ(index.size(), 3);
    EXPECT_EQ(searched(index), (std::multiset<std::pair<std::string, int>>{{"alice", 42}, {"bob", 3}, {"carol", 5}}));
    EXPECT_EQ(index.capacity(), 3);
    EXPECT_EQ(index.at("alice")->getFeatures()[0], 42);

    // A removal during a merge of the template it names is applied when the merge ends.
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        index.open = false;
    }
    addOne(index, "dave");
    index.awaitMerges(5);
    EXPECT_TRUE(index.remove({"dave", "bob"}, nullptr));
    EXPECT_EQ(index.size(), 2);
    index.release();
    index.waitForMerge();
    EXPECT_EQ(searched(index), (std::multiset<std::pair<std::string, int>>{{"alice", 42}, {"carol", 5}}));
    EXPECT_EQ(index.capacity(), 4);
    for (auto& part : LockedIndexParts(index)) EXPECT_TRUE(index.removedPositions(part).empty());
}

TEST(AsyncResizableTemplateIndex, OneMergeAtATimeAndAFailedMergeIsRetried) {
    GatedIndex index;
    EXPECT_EQ(index.add(std::vector<Template>{}, std::vector<std::string>{}), 0);
    addOne(index, "a");
    index.awaitMerges(1);
    // While the merge is held, templates are found and counted but wait in `incoming`; the merge
    // takes them when it ends, with no further add.
    addOne(index, "bb");
    addOne(index, "ccc");
    EXPECT_EQ(index.size(), 3);
    EXPECT_NE(index.at("a"), nullptr);
    EXPECT_NE(index.at("bb"), nullptr);
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        EXPECT_EQ(index.merges, 1);
    }
    index.release();
    index.waitForMerge();
    EXPECT_EQ(index.merges, 2);
    EXPECT_EQ(index.capacity(), 3);
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_NE(index.get(i), nullptr) << i;

    // The merge of "dddd" fails: it stays staged, found and counted. The next add raises that
    // error and adds nothing, so that it can be repeated; it starts the merge again.
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        index.failNext = true;
    }
    addOne(index, "dddd");
    index.waitForMerge();
    EXPECT_EQ(index.size(), 4);
    EXPECT_NE(index.at("dddd"), nullptr);
    EXPECT_EQ(index.capacity(), 3);
    EXPECT_EQ(errorOf([&] { addOne(index, "eeeee"); }), (EngineError{0x1f2e3d4c, "merge failed"}));
    EXPECT_THROW(index.at("eeeee"), std::out_of_range);
    index.waitForMerge();
    EXPECT_EQ(index.size(), 4);
    EXPECT_EQ(index.capacity(), 4);
    EXPECT_EQ(addOne(index, "eeeee"), 1);
    index.waitForMerge();
    EXPECT_EQ(index.size(), 5);
    EXPECT_EQ(index.capacity(), index.size());
    for (std::int64_t i = 0; i < index.size(); ++i) EXPECT_NE(index.at(index.at(i).c_str()), nullptr);
}

TEST(AsyncResizableTemplateIndexThreaded, WritersRemoversAndSearchersTogether) {
    AsyncResizableTemplateIndex index(0, "1000_1");
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 150; ++i) addOne(index, "w" + std::to_string(w) + "-" + std::to_string(i));
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 150; i += 3) {
            const std::string uuid = std::string("w0-") + std::to_string(i);
            while (!index.remove(uuid)) std::this_thread::yield();  // until writer 0 has added it
        }
    });
    threads.emplace_back([&] {
        std::int64_t seen = 0;
        while (writing) {
            for (auto& part : LockedIndexParts(index)) {
                const auto pointers = part.getFeaturePointers();
                for (std::int64_t i = 0; i < part.size(); ++i) {
                    seen += pointers[i][0];
                    EXPECT_FALSE(part.at(i).empty());
                }
            }
            for (auto& part : LockedIndexParts(index)) index.removedPositions(part);
        }
        EXPECT_GE(seen, 0);
    });
    for (int t = 0; t < 3; ++t) threads[t].join();
    writing = false;
    threads[3].join();
    // Once the adds have returned, the merges take every template into the consolidated copy:
    // each one held is reachable by position (a removal made after its merge leaves a gap).
    index.waitForMerge();
    EXPECT_GE(index.capacity(), index.size());
    std::set<std::string> uuids;
    for (std::int64_t i = 0; i < index.capacity(); ++i) {
        try {
            const std::string uuid = index.at(i);
            EXPECT_TRUE(uuids.insert(uuid).second) << uuid;
            EXPECT_NE(index.at(uuid.c_str()), nullptr);
        } catch (const std::out_of_range&) {
        }
    }
    EXPECT_EQ(static_cast<std::int64_t>(uuids.size()), index.size());
    for (int i = 0; i < 150; i += 3) EXPECT_EQ(uuids.count("w0-" + std::to_string(i)), 0u) << i;
    EXPECT_EQ(std::count_if(uuids.begin(), uuids.end(), [](const std::string& u) { return u[0] == 'w'; }), 300 - 50);
    // The next merge applies the removals made after the last one.
    addOne(index, "last");
    index.waitForMerge();
    for (auto& part : LockedIndexParts(index)) EXPECT_TRUE(index.removedPositions(part).empty());
}

TEST(AsyncResizableTemplateIndexThreaded, TakingItOverWhileMergesRunCopiesEachTemplateOnce) {
    AsyncResizableTemplateIndex index(0, "1000_1");
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i) addOne(index, "w" + std::to_string(i));
        writing = false;
    });
    int takeovers = 0;
    while (writing) {
        SyncResizableTemplateIndex copy(0, "1000_1");
        copy.add(makeTemplate(1), "own");
        const std::int64_t before = index.size();
        EXPECT_EQ(vultex_test::errorText([&] { copy.concatenate(index); }), "") << takeovers;
        EXPECT_GE(copy.size(), before + 1) << takeovers;
        ++takeovers;
    }
    writer.join();
    EXPECT_GT(takeovers, 0);
}

}  // namespace
