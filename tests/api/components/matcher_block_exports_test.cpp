// The matcher block made through the C interface: a thread count it cannot have, and a pool whose
// threads the system cannot all start, come back as engine errors, never as a hang or a wrapped
// count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "api/service.h"
#include "data/context/v2/context.h"
#include "modules/recognition/thread_pool.h"
#include "support/caller_context.h"
#include "support/deadline.h"
#include "support/reported_error.h"
#include "vultex/vultex.h"

namespace {

using namespace murn::vultex;
using qel::data::context::v2::Context;
using qel::modules::ThreadPool;
using vultex_test::takeCode;

TEST(MatcherBlockExportsThreaded, ThreadCountsItCannotHaveAreRefused) {
    const auto service = std::make_shared<VultexService>(".");  // any folder: nothing is read under its root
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

}  // namespace
