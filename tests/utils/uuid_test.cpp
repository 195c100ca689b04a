/*
 * Checks that identifiers from generateUuid() are well formed and do not repeat within one thread,
 * across fork() or between four threads. Each test gathers the texts in a std::set, whose insert
 * result or final size exposes a repeat. Forked children send theirs back through a pipe, as their
 * memory is not shared with the parent.
 */
#include "utils/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The third group opens with the version, 4; the fourth opens with 8, 9, a or b, whose top bits
// are the variant's 10.
const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(Uuid, VersionFourTextFormAndNoRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = qel::utils::generateUuid();
        EXPECT_TRUE(std::regex_match(id, kForm)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

// A child made by fork() starts from its parent's state: it must not repeat its sibling's draws.
TEST(Uuid, ForkedChildrenDrawDifferentIdentifiers) {
    // Draws once before fork(), so that state set up by a first call is inherited by both
    // children.
    qel::utils::generateUuid();
    std::set<std::string> seen;
    for (int child = 0; child < 2; ++child) {
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string id = qel::utils::generateUuid();
            _exit(write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
        }
        // While the parent held its own write end, read() would block forever if the child died
        // without writing.
        close(pipe_ends[1]);
        char text[36];
        const ssize_t got = read(pipe_ends[0], text, sizeof text);
        close(pipe_ends[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_EQ(got, 36);
        seen.insert(std::string(text, sizeof text));
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count(qel::utils::generateUuid()), 0u);
}

TEST(UuidThreaded, ConcurrentCallsNeverRepeat) {
    std::vector<std::vector<std::string>> ids(4);
    std::vector<std::thread> threads;
    // Each thread appends only to its own list, so no lock is needed; the outer vector no longer
    // grows.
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
