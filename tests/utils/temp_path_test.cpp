// The tests' temporary paths: a process is never given a path an earlier process of the same id
// was given (the temporary folder keeps what earlier runs left, and process ids come round
// again). The test program runs again in place of a child (exec keeps the id, the state starts
// afresh): first to leave a file at its path, then to take a path under the same id.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_path.h"

namespace {

constexpr const char* kTempPathStage = "VULTEX_TEMP_PATH_STAGE=";
constexpr const char* kTempPathEarlier = "VULTEX_TEMP_PATH_EARLIER=";

// This test program with only this test and the environment with `added` (earlier values of
// the stage variables left out); built before a fork, so the child only calls execve.
class TempPathRerun {
public:
    explicit TempPathRerun(const std::vector<std::string>& added) : environment_(added) {
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "VULTEX_TEMP_PATH_", 17) != 0) environment_.push_back(*e);
        for (std::string& entry : environment_) env_.push_back(entry.data());
        env_.push_back(nullptr);
        argv_ = {program_.data(), filter_.data(), nullptr};
    }
    [[noreturn]] void run() {
        ::execve(program_.c_str(), argv_.data(), env_.data());
        std::_Exit(127);
    }

private:
    std::string program_ = "/proc/self/exe", filter_ = "--gtest_filter=UniqueTempPath.*";
    std::vector<std::string> environment_;
    std::vector<char*> env_, argv_;
};

}  // namespace

TEST(UniqueTempPath, AProcessIsGivenNoPathAnEarlierProcessOfItsIdWasGiven) {
    const char* stage = std::getenv("VULTEX_TEMP_PATH_STAGE");
    if (stage && std::string(stage) == "first") {
        const std::string path = test_support::uniqueTempPath("left");
        std::ofstream(path) << "left behind";
        TempPathRerun({std::string(kTempPathStage) + "second", kTempPathEarlier + path}).run();
    }
    if (stage && std::string(stage) == "second") {
        const std::string path = test_support::uniqueTempPath("left");
        const char* earlier = std::getenv("VULTEX_TEMP_PATH_EARLIER");
        const bool fresh = earlier && path != earlier && !std::filesystem::exists(path);
        if (earlier) std::filesystem::remove(earlier);
        std::_Exit(fresh ? 0 : 1);
    }
    TempPathRerun first({std::string(kTempPathStage) + "first"});
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) first.run();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the later process was given the earlier one's path";
}
