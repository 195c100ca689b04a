#pragma once
// Running one test of this executable in a new process of limited address space: a call whose
// memory goes with a number it is given (a box, an image's side) shows that it stays within
// the limit, and a fault ends the child, not the test run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vultex_test {

// Runs the test `name` ("Suite.DISABLED_Case": it runs only here) of this executable afresh,
// its address space limited to `bytes`. Returns its exit status (0: it passed), 128 + the signal
// that ended it, or -1 when it was still running after `seconds` (it is then killed).
inline int runTestUnderAddressLimit(const std::string& name, rlim_t bytes, double seconds) {
    const std::string filter = "--gtest_filter=" + name;
    const char* const arguments[] = {"/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    const pid_t child = fork();
    if (child == 0) {  // only calls safe after fork() in a process of several threads
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) == 0) execv(arguments[0], const_cast<char* const*>(arguments));
        _exit(127);
    }
    if (child < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vultex_test
