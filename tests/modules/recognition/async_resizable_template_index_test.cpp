#include "modules/recognition/async_resizable_template_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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
            if (failNext) std::rethrow_exception(std::exchange(failNext, nullptr));
        };
    }
    ~GatedIndex() override { release(); waitForMerge(); }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    // False when fewer than `n` merges have started after many seconds.
    [[nodiscard]] bool awaitMerges(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return merges >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::exception_ptr failNext;  // what the next merge throws
    int merges = 0;
};

const std::exception_ptr kMergeFailed = std::make_exception_ptr(qel::utils::rassert::Error(0x1f2e3d4c, "merge failed"));

std::int64_t addOne(AsyncResizableTemplateIndex& index, const std::string& uuid) {
    return index.add(makeTemplate(static_cast<unsigned char>(uuid.size())), uuid);
}

// The uuids at positions 0 to size - 1, in ascending order ("" for a position refused), and
// whether the position past them is refused.
struct Positions {
    std::vector<std::string> uuids;
    bool endRefused;
    bool operator==(const Positions& o) const { return uuids == o.uuids && endRefused == o.endRefused; }
};
std::ostream& operator<<(std::ostream& out, const Positions& p) {
    for (const std::string& uuid : p.uuids) out << "'" << uuid << "' ";
    return out << (p.endRefused ? "end refused" : "end held");
}

Positions positionsOf(const AsyncResizableTemplateIndex& index) {
    Positions held{{}, false};
    const std::int64_t size = index.size();
    for (std::int64_t i = 0; i < size; ++i) {
        try {
            held.uuids.push_back(index.at(i));
        } catch (const qel::utils::rassert::Error& e) {
            EXPECT_EQ(static_cast<std::uint32_t>(e.code), 0xa3851f6fu) << e.what();
            held.uuids.emplace_back();
        }
    }
    std::sort(held.uuids.begin(), held.uuids.end());
    try {
        index.at(size);
    } catch (const qel::utils::rassert::Error& e) {
        held.endRefused = static_cast<std::uint32_t>(e.code) == 0xa3851f6fu;
    }
    return held;
}

// Each of `uuids` on one of the positions 0 to size - 1.
Positions compact(std::vector<std::string> uuids) {
    std::sort(uuids.begin(), uuids.end());
    return {uuids, true};
}

TEST(AsyncResizableTemplateIndex, TemplatesMoveIntoTheConsolidatedCopy) {
    const Template t = makeTemplate(3);
    const Template* templates[] = {&t, &t, &t};
    const char* uuids[] = {"a", "b", "c"};
    AsyncResizableTemplateIndex index(templates, uuids, 3);
    EXPECT_EQ(index.size(), 3);
    for (const char* uuid : uuids) EXPECT_NE(index.at(uuid), nullptr) << uuid;
    // The templates given at construction are merged with no add.
    index.waitForMerge();
    EXPECT_EQ(index.capacity(), 3);
    EXPECT_EQ(positionsOf(index), compact({"a", "b", "c"}));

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

    // A removal takes effect at once: the template is no longer counted or found, and the merge
    // the removal starts frees its position in place. A uuid held nowhere changes nothing: a
    // template added under it later stays through every merge.
    std::unordered_set<std::string> not_found;
    EXPECT_FALSE(index.remove({"b", "nowhere"}, &not_found));
    EXPECT_EQ(not_found, (std::unordered_set<std::string>{"nowhere"}));
    EXPECT_TRUE(index.remove(std::string("c")));
    EXPECT_FALSE(index.remove(std::string("c")));
    EXPECT_EQ(index.size(), 4);
    EXPECT_EQ(errorOf([&] { index.at("b"); }), (EngineError{0xa3851f9f, "Assertion failed (no template under the UUID b), error code: 0xa3851f9f."}));
    index.waitForMerge();
    EXPECT_EQ(index.capacity(), 6);
    EXPECT_EQ(positionsOf(index), compact({"a", "d", "e", "f"}));
    EXPECT_EQ(errorOf([&] { index.get(4); }).code, 0xa3851f6fu);
    addOne(index, "nowhere");
    addOne(index, "g");
    index.waitForMerge();
    EXPECT_EQ(index.size(), 6);
    EXPECT_EQ(index.capacity(), 6);  // the freed positions took the two
    EXPECT_NE(index.at("nowhere"), nullptr);
    EXPECT_EQ(errorOf([&] { index.at("b"); }), (EngineError{0xa3851f9f, "Assertion failed (no template under the UUID b), error code: 0xa3851f9f."}));

    // Concatenation goes to `incoming` and starts a merge; the index itself and shared uuids are
    // refused.
    SyncResizableTemplateIndex other(0, "1000_1");
    other.add(t, "h");
    index.concatenate(other);
    EXPECT_EQ(index.size(), 7);
    EXPECT_NE(index.at("h"), nullptr);
    index.waitForMerge();
    EXPECT_EQ(positionsOf(index), compact({"a", "d", "e", "f", "g", "h", "nowhere"}));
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

    // A refused add adds nothing, to any copy.
    index.waitForMerge();
    const std::vector<std::string> repeated = {"i", "j", "i"};
    EXPECT_EQ(errorOf([&] { index.add(std::vector<Template>{t, t, t}, repeated); }).code, 0xa3851fcfu);
    index.waitForMerge();
    EXPECT_EQ(positionsOf(index), compact({"a", "d", "f", "g", "h", "nowhere"}));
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
    // While the merge the removal starts is held, the old template still stores in
    // `consolidated`: its position is refused, and the uuid is free at once.
    index.hold();
    ASSERT_TRUE(index.remove(std::string("alice")));
    ASSERT_TRUE(index.awaitMerges(2));
    EXPECT_EQ(errorOf([&] { index.at(std::int64_t{0}); }).code, 0xa3851f6fu);
    EXPECT_EQ(errorOf([&] { index.get(0); }).code, 0xa3851f6fu);
    EXPECT_EQ(index.add(makeTemplate(40), "alice"), 1);
    EXPECT_EQ(index.size(), 1);
    EXPECT_EQ(index.at("alice")->getFeatures()[0], 40);
    EXPECT_EQ(searched(index), (std::multiset<std::pair<std::string, int>>{{"alice", 40}}));
    index.release();
    index.waitForMerge();
    EXPECT_EQ(index.merges, 3);  // the removal in place, then the add that waited
    EXPECT_EQ(index.size(), 1);
    EXPECT_EQ(index.at(std::int64_t{0}), "alice");
    EXPECT_EQ(index.get(0)->getFeatures()[0], 40);

    // Again, twice, while a held merge runs: the first new template is removed from `incoming`
    // at once, the consolidated one when the merge ends.
    index.hold();
    addOne(index, "bob");
    ASSERT_TRUE(index.awaitMerges(4));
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
    index.hold();
    addOne(index, "dave");
    ASSERT_TRUE(index.awaitMerges(7));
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
    ASSERT_TRUE(index.awaitMerges(1));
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
        index.failNext = kMergeFailed;
    }
    addOne(index, "dddd");
    index.waitForMerge();
    EXPECT_EQ(index.size(), 4);
    EXPECT_NE(index.at("dddd"), nullptr);
    EXPECT_EQ(index.capacity(), 3);
    // A removal leaves the failed merge to the next add, which reports it.
    EXPECT_TRUE(index.remove(std::string("a")));
    index.waitForMerge();
    EXPECT_EQ(index.merges, 3);
    EXPECT_EQ(errorOf([&] { addOne(index, "eeeee"); }).code, 0x1f2e3d4cu);
    EXPECT_EQ(errorOf([&] { index.at("eeeee"); }).code, 0xa3851f9fu);
    index.waitForMerge();
    EXPECT_EQ(index.capacity(), 4);
    EXPECT_EQ(positionsOf(index), compact({"bb", "ccc", "dddd"}));
    EXPECT_EQ(addOne(index, "eeeee"), 1);
    index.waitForMerge();
    EXPECT_EQ(index.capacity(), index.size());
    EXPECT_EQ(positionsOf(index), compact({"bb", "ccc", "dddd", "eeeee"}));
}

// The add after a failed merge says the error is the merge's: an engine error keeps its code,
// any other (a thread the merge could not start) takes the merge's own.
TEST(AsyncResizableTemplateIndex, TheAddAfterAFailedMergeNamesTheMerge) {
    const std::string said =
        "Assertion failed (the index's last merge failed, so this add adds nothing and starts that merge again: ";
    const std::pair<std::exception_ptr, EngineError> cases[] = {
        {kMergeFailed, {0x1f2e3d4c, said + "merge failed), error code: 0x1f2e3d4c."}},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
         {qel::modules::kMergeFailedCode, said + "Resource temporarily unavailable), error code: 0x7a4e51c3."}},
    };
    for (const auto& [thrown, error] : cases) {
        GatedIndex index;
        index.failNext = thrown;
        index.release();
        addOne(index, "a");
        index.waitForMerge();
        EXPECT_EQ(errorOf([&] { addOne(index, "bb"); }), error);
    }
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
    // Once the calls have returned, the merges they started take every template into the
    // consolidated copy and apply every removal, with no further call: positions 0 to size - 1
    // name each template held once.
    index.waitForMerge();
    std::vector<std::string> held;
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 150; ++i) {
            if (w == 1 || i % 3 != 0) held.push_back("w" + std::to_string(w) + "-" + std::to_string(i));
        }
    }
    EXPECT_EQ(positionsOf(index), compact(held));
    EXPECT_GE(index.capacity(), index.size());
    for (auto& part : LockedIndexParts(index)) EXPECT_TRUE(index.removedPositions(part).empty());
}

// The caller's way of saving an index: positions 0 to size - 1. With no further add, the merge
// that the last call started gives every template a position: after many removals (which leave
// positions held past the size until they are applied), after a concatenation into an idle index,
// and for templates given at construction.
TEST(AsyncResizableTemplateIndexThreaded, EveryTemplateGetsAPositionWithNoFurtherAdd) {
    const auto uuidsFrom = [](const std::string& prefix, int count) {
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i) list.push_back(prefix + std::to_string(i));
        return list;
    };
    const auto templatesFor = [](const std::vector<std::string>& uuids) {
        std::vector<Template> list;
        for (std::size_t i = 0; i < uuids.size(); ++i) list.push_back(makeTemplate(static_cast<unsigned char>(i)));
        return list;
    };
    {
        SCOPED_TRACE("removals");
        AsyncResizableTemplateIndex index(0, "1000_1");
        const std::vector<std::string> all = uuidsFrom("t", 3000);
        index.add(templatesFor(all), all);
        index.waitForMerge();
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i % 3 == 0) {
                ASSERT_TRUE(index.remove(all[i]));
            } else {
                kept.push_back(all[i]);
            }
        }
        index.waitForMerge();
        EXPECT_EQ(index.size(), 2000);
        EXPECT_EQ(positionsOf(index), compact(kept));
    }
    {
        SCOPED_TRACE("concatenation into an idle index");
        AsyncResizableTemplateIndex index(0, "1000_1");
        addOne(index, "own");
        index.waitForMerge();
        const std::vector<std::string> given = uuidsFrom("c", 500);
        SyncResizableTemplateIndex other(0, "1000_1");
        other.add(templatesFor(given), given);
        index.concatenate(other);
        index.waitForMerge();
        std::vector<std::string> held = given;
        held.push_back("own");
        EXPECT_EQ(positionsOf(index), compact(held));
    }
    {
        SCOPED_TRACE("construction");
        const std::vector<std::string> given = uuidsFrom("g", 500);
        const std::vector<Template> templates = templatesFor(given);
        std::vector<const Template*> pointers;
        std::vector<const char*> names;
        for (std::size_t i = 0; i < given.size(); ++i) {
            pointers.push_back(&templates[i]);
            names.push_back(given[i].c_str());
        }
        AsyncResizableTemplateIndex index(pointers.data(), names.data(), 500);
        index.waitForMerge();
        EXPECT_EQ(positionsOf(index), compact(given));
    }
}

TEST(AsyncResizableTemplateIndexThreaded, TakingItOverWhileMergesRunCopiesEachTemplateOnce) {
    AsyncResizableTemplateIndex index(0, "1000_1");
    std::atomic<bool> writing{true};
    std::atomic<int> takeovers{0};
    // The writer goes on until three takeovers ran beside it: on a busy machine it could finish
    // its 400 adds before this thread took the index over once.
    std::thread writer([&] {
        for (int i = 0; i < 400 || takeovers < 3; ++i) addOne(index, "w" + std::to_string(i));
        writing = false;
    });
    while (writing) {
        SyncResizableTemplateIndex copy(0, "1000_1");
        copy.add(makeTemplate(1), "own");
        const std::int64_t before = index.size();
        EXPECT_EQ(vultex_test::errorText([&] { copy.concatenate(index); }), "") << takeovers;
        EXPECT_GE(copy.size(), before + 1) << takeovers;
        ++takeovers;
    }
    writer.join();
    EXPECT_GE(takeovers, 3);
}

}  // namespace
