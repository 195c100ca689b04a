#include "fitter/thread_workspaces.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using qel::fitter::ThreadWorkspaces;

namespace {

// Each thread keeps its own workspace while it runs; one that ended holds none, so fits from
// many short-lived threads leave only the live threads' workspaces.
TEST(ThreadWorkspacesThreaded, AThreadsWorkspaceGoesWithTheThread) {
    ThreadWorkspaces workspaces;
    qel::cnn::Workspace* mine = &workspaces.forThisThread();
    EXPECT_EQ(&workspaces.forThisThread(), mine);
    for (int round = 0; round < 50; ++round) {
        std::thread([&] {
            qel::cnn::Workspace* own = &workspaces.forThisThread();
            EXPECT_NE(own, mine);
            EXPECT_EQ(&workspaces.forThisThread(), own);
            EXPECT_EQ(workspaces.count(), 2u);
        }).join();
        ASSERT_EQ(workspaces.count(), 1u) << round;
    }
    EXPECT_EQ(&workspaces.forThisThread(), mine);
}

// Owners that go before the thread ends leave nothing for the thread's end to touch.
TEST(ThreadWorkspacesThreaded, OwnersMayGoBeforeTheirThreads) {
    ThreadWorkspaces kept;
    std::thread([&] {
        for (int i = 0; i < 20; ++i) {
            auto passing = std::make_unique<ThreadWorkspaces>();
            passing->forThisThread().acquire(16);
            kept.forThisThread();
        }
        EXPECT_EQ(kept.count(), 1u);
    }).join();
    EXPECT_EQ(kept.count(), 0u);
}

}  // namespace
