// The matcher block made and run through the C interface: a thread count it cannot have, and a
// pool whose threads the system cannot all start, come back as engine errors, never as a hang or a
// wrapped count; a dynamic index searched by matchers is destroyed only once their searches end.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/components/context_template.h"
#include "api/service.h"
#include "data/context/v2/context.h"
#include "modules/recognition/template_forms.h"
#include "modules/recognition/thread_pool.h"
#include "support/caller_context.h"
#include "support/deadline.h"
#include "support/project_conf.h"
#include "support/reported_error.h"
#include "support/temp_path.h"
#include "vultex/vultex.h"

namespace {

using namespace murn::vultex;
using qel::data::context::v2::Context;
using qel::modules::ThreadPool;
using vultex_test::takeCode;

TEST(MatcherBlockExportsThreaded, ThreadCountsItCannotHaveAreRefused) {
    // Any configuration folder will do: nothing is read under the service's root.
    const auto service = std::make_shared<VultexService>(test_support::kProjectConfFolder);
    const struct {
        const char* what;
        long long threads;
        std::int32_t firstFailingStart;  // -1: every start succeeds
        std::uint32_t code;
    } cases[] = {
        {"beyond 32 bits (was 2)", 4294967298LL, -1, 0x9127a5c6},
        {"below 1 after wrapping (was 1)", -4294967295LL, -1, 0x9127a5c4},
        {"three of six threads start", 6, 3, 0x9127a5c5},
        {"none of two threads starts", 2, 0, 0x9127a5c5},
    };
    for (const auto& c : cases) {
        Context config;
        config["unit_type"] = "MATCHER_MODULE";
        config["modification"] = "1000";
        config["threads_count"] = c.threads;
        ThreadPool::failThreadStartsFromForTesting(c.firstFailingStart);
        const auto made = std::make_shared<std::pair<void*, void*>>(nullptr, nullptr);
        const auto handed = std::make_shared<vultex_test::CallerContext>(config);
        const bool returned = vultex_test::returnsWithin(std::chrono::seconds(20), [service, handed, made] {
            made->first = VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)(
                static_cast<apiObject*>(service.get()), handed->handle(), &made->second);
        });
        ThreadPool::failThreadStartsFromForTesting(-1);
        ASSERT_TRUE(returned) << c.what << ": never returned";
        EXPECT_EQ(made->first, nullptr) << c.what;
        EXPECT_EQ(takeCode(made->second), c.code) << c.what;
    }
}

// The users of one dynamic index, each on a thread of its own, while the caller destroys it, at
// once or right after concatenating it into another index: a matcher block searching it, one
// searching another index with its templates as the queries, and callers of its C functions.
// The destroy waits for the searches in progress; every later use is refused (a search as no
// index of this library, a C function's call as no index), and no user crashes or waits for good.
class IndexUsers {
public:
    enum class Use { kSearchIt, kSearchWithIt, kCallIt };
    struct Case {
        const char* what;
        bool concatenated;
        std::vector<Use> uses;
    };

    // Matchers of the installed kind: the service's root holds the blocks' ROC file.
    IndexUsers() : root(test_support::uniqueTempPath("matcher_root")) {
        std::filesystem::create_directories(root + "/conf/vultex");
        std::filesystem::copy_file(std::string(VULTEX_SOURCE_DIR) + "/conf/block_roc_tables.xml",
                                   root + "/conf/vultex/block_roc_tables.xml");
        service = std::make_unique<VultexService>((root + "/conf/vultex").c_str());
        std::mt19937 random(3);
        for (std::size_t k = 0; k < kTemplates + 2; ++k) {
            templates.push_back(newContextTemplate(vultex_test::makeRandomBlockTemplate("1000_1", random)));
            uuids.push_back("t" + std::to_string(k));
        }
        Context config;
        config["unit_type"] = "MATCHER_MODULE";
        config["modification"] = "1000";
        const vultex_test::CallerContext handed(config);
        for (void*& matcher : matchers) {
            void* e = nullptr;
            matcher = VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)(toHandle(service.get()),
                                                                                   handed.handle(), &e);
            EXPECT_EQ(takeCode(e), 0u);
        }
    }
    ~IndexUsers() {
        for (void* matcher : matchers) QELProcessingBlock_destroy(matcher);
        for (void* templ : templates) VULTEX_FN(ContextTemplate_destructor)(templ);
        std::filesystem::remove_all(root);
    }
    IndexUsers(const IndexUsers&) = delete;
    IndexUsers& operator=(const IndexUsers&) = delete;

    // One round of `c`: a new index, its users started, the index destroyed once each has used it.
    void round(const Case& c) {
        void* index = asyncIndex(0, kTemplates);
        void* target = asyncIndex(kTemplates, 2);
        std::vector<std::unique_ptr<User>> users;
        for (std::size_t k = 0; k < c.uses.size(); ++k) {
            users.push_back(std::make_unique<User>(c.uses[k], matchers.at(k)));
            void* const search = users.back()->search.handle();
            if (c.uses[k] == Use::kSearchIt) {
                put(search, "template_index", QELContext_putDynamicTemplateIndex, index);
                put(search, "queries", QELContext_putContextTemplate, templates[0]);
            } else if (c.uses[k] == Use::kSearchWithIt) {
                put(search, "template_index", QELContext_putDynamicTemplateIndex, target);
                put(search, "queries", QELContext_putDynamicTemplateIndex, index);
            }
        }
        std::vector<std::thread> threads;
        for (const auto& user : users) threads.emplace_back([&user, index, &c] { useUntilRefused(*user, index, c); });
        // Each user has used the index and uses it again: a use is in progress, or about to start.
        for (const auto& user : users) {
            while (user->succeeded.load() == 0 && !user->ended.load()) std::this_thread::yield();
        }
        void* e = nullptr;
        if (c.concatenated) {
            VULTEX_FN(DynamicTemplateIndex_concatenate)(target, index, &e);
            EXPECT_EQ(takeCode(e), 0u) << c.what;
        }
        VULTEX_FN(DynamicTemplateIndex_destructor)(index);
        for (std::thread& thread : threads) thread.join();
        for (const auto& user : users) {
            EXPECT_GT(user->succeeded.load(), 0) << c.what << ", user " << int(user->use);
            EXPECT_EQ(user->stoppedBy, refusalOf(user->use)) << c.what << ", user " << int(user->use);
            EXPECT_EQ(user->otherFailures, 0) << c.what << ", user " << int(user->use);
        }
        VULTEX_FN(DynamicTemplateIndex_size)(index, &e);
        EXPECT_EQ(takeCode(e), kNoIndex) << c.what;
        const std::size_t held = c.concatenated ? kTemplates + 2 : 2;
        EXPECT_EQ(VULTEX_FN(DynamicTemplateIndex_size)(target, &e), static_cast<std::int64_t>(held)) << c.what;
        EXPECT_EQ(takeCode(e), 0u) << c.what;
        VULTEX_FN(DynamicTemplateIndex_destructor)(target);
    }

private:
    static constexpr std::size_t kTemplates = 2000;  // the index's; the other index has two more
    static constexpr std::uint32_t kNoIndex = 0x4b494e44;
    static constexpr std::uint32_t kHandedOver = 0x7c6e5a01;

    struct User {
        User(Use use_, void* matcher_) : use(use_), matcher(matcher_) {}
        Use use;
        void* matcher;  // a block of its own: a block runs on one thread at a time
        vultex_test::CallerContext search;
        std::atomic<int> succeeded{0};
        std::atomic<bool> ended{false};
        std::uint32_t stoppedBy = 0;
        int otherFailures = 0;
    };

    static std::uint32_t refusalOf(Use use) {
        switch (use) {
            case Use::kSearchIt: return 0x5bd2d741;      // the searched index's address names no index
            case Use::kSearchWithIt: return 0x5bd2d744;  // the queries' index address names no index
            case Use::kCallIt: break;
        }
        return kNoIndex;
    }

    // Puts `value` into the member `key` of the Context `search` with `putter`.
    static void put(void* search, const char* key, void (*putter)(void*, void*, void**), void* value) {
        void* e = nullptr;
        putter(QELContext_getOrInsertByKey(search, key, &e), value, &e);
        EXPECT_EQ(takeCode(e), 0u) << key;
    }

    // Uses the index until it is refused as no index (a handed-over index refuses a use too,
    // after a concatenation), or fails four times with another code.
    static void useUntilRefused(User& user, void* index, const Case& c) {
        for (;;) {
            void* e = nullptr;
            if (user.use == Use::kCallIt) {
                VULTEX_FN(DynamicTemplateIndex_size)(index, &e);
            } else {
                QELProcessingBlock_processContext(user.matcher, user.search.handle(), &e);
            }
            const std::uint32_t code = takeCode(e);
            if (code == 0) {
                ++user.succeeded;
                continue;
            }
            user.stoppedBy = code;
            if (code == refusalOf(user.use)) break;
            if (code == kHandedOver && c.concatenated) continue;
            if (++user.otherFailures > 3) break;
        }
        user.ended = true;
    }

    // An asynchronous index of the `count` templates from `first` on.
    void* asyncIndex(std::size_t first, std::size_t count) {
        const vultex_test::CallerContext config(Context::fromJsonString(R"({"async": true})"));
        std::vector<const char*> ids;
        for (std::size_t k = first; k < first + count; ++k) ids.push_back(uuids[k].c_str());
        void* e = nullptr;
        void* index = VULTEX_FN(VultexService_createDynamicTemplateIndex_1)(
            toHandle(service.get()), templates.data() + first, ids.data(), count, config.handle(), &e);
        EXPECT_EQ(takeCode(e), 0u);
        return index;
    }

    std::string root;
    std::unique_ptr<VultexService> service;
    std::vector<void*> templates;  // ContextTemplates
    std::vector<std::string> uuids;
    std::array<void*, 4> matchers{};
};

TEST(MatcherBlockExportsThreaded, ADestroyWaitsForTheSearchesOfTheIndex) {
    using Use = IndexUsers::Use;
    const IndexUsers::Case cases[] = {
        {"destroyed while searched", false, {Use::kSearchIt, Use::kSearchIt, Use::kSearchWithIt, Use::kSearchWithIt}},
        {"concatenated, then destroyed while searched", true,
         {Use::kSearchIt, Use::kSearchIt, Use::kSearchWithIt, Use::kSearchWithIt}},
        {"concatenated, then destroyed while searched and called", true,
         {Use::kSearchIt, Use::kSearchWithIt, Use::kCallIt, Use::kCallIt}},
    };
    // Held by the rounds' work as well: a round that never ends keeps what it uses.
    const auto users = std::make_shared<IndexUsers>();
    for (const auto& c : cases) {
        for (int round = 0; round < 4; ++round) {
            ASSERT_TRUE(vultex_test::returnsWithin(std::chrono::seconds(60), [users, c] { users->round(c); }))
                << c.what << ": a use of the index never ended";
        }
    }
}

}  // namespace
