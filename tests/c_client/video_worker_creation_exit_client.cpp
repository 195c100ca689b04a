// A program that exits while another of its threads makes a video worker of one stream with
// processing and, with the model set, the estimators (of the installed libvultex.so, opened with
// dlopen). The makings of the other kinds while the program exits are the contract suite's.
// - "time": makes the worker on the main thread and prints how long that took, in ms, on a line
//   "creation: N ms"; then returns from main with the worker held.
// - "exit DELAY_MS": a thread makes the worker while the main thread sleeps DELAY_MS, then calls
//   exit(0); with EXITER "other", the main thread makes it and another thread calls exit(0).
// - "late": the main thread makes a worker, then calls exit(0); an exit handler of the program,
//   which runs once the library has stopped its workers, has a thread make another one.
// A creation that fails must say that the program is exiting: any other failure ends the process
// with status 3. A crash or hang at exit is the failure this program is run for;
// check_creation_exit.cmake spreads the exits over the creation's duration.
// Usage: video_worker_creation_exit_client LIBVULTEX PREFIX WITH_ESTIMATORS
//        time|exit DELAY_MS [main|other]|late.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "c_client/video_worker_exports.h"

namespace {

using namespace worker_exports;

// Never destroyed: a thread making the object may read them while the program exits.
void* service = nullptr;
const std::string* conf = nullptr;
bool estimators = false;

// Makes a worker; a failure that does not say the program is exiting ends the process with status
// 3.
void* make() {
    void* ex = nullptr;
    void* made = makeWorker(service, *conf, kIgnoringTrampolines, 1, true, estimators, &ex);
    if (!ex) return made;
    const std::string failure = exc_what(ex);
    destroy(ex);
    if (failure.find("the program is exiting") != std::string::npos) return nullptr;
    fprintf(stderr, "creating the worker: %s\n", failure.c_str());
    _exit(3);
}

// An exit handler: a creation that begins during the exit is refused, and ends so.
void makeLate() {
    void* worker = nullptr;
    std::thread([&] { worker = make(); }).join();
    if (!worker) return;
    fprintf(stderr, "a worker was made during the exit\n");
    _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    const bool timing = argc >= 5 && strcmp(argv[4], "time") == 0;
    const bool late = argc == 5 && strcmp(argv[4], "late") == 0;
    const bool exits = argc >= 6 && strcmp(argv[4], "exit") == 0;
    const bool other_exits = exits && argc == 7 && strcmp(argv[6], "other") == 0;
    if ((!timing && !late && !exits) || argc > (exits ? 7 : 5) ||
        (exits && argc == 7 && !other_exits && strcmp(argv[6], "main") != 0)) {
        fprintf(stderr, "usage: %s LIBVULTEX PREFIX WITH_ESTIMATORS time|exit DELAY_MS [main|other]|late\n", argv[0]);
        return 2;
    }
    conf = new std::string(std::string(argv[2]) + "/conf/vultex/");
    estimators = strcmp(argv[3], "1") == 0;
    service = openService(argv[1], *conf);
    if (!service) return 1;
    if (timing) {
        const auto started = std::chrono::steady_clock::now();
        CHECK(make() != nullptr);
        const auto took = std::chrono::steady_clock::now() - started;
        printf("creation: %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        return failed ? 1 : 0;
    }
    if (late) {
        CHECK(make() != nullptr);
        // Runs before the handlers registered earlier, after the library's stop of its workers.
        std::atexit(makeLate);
        exit(failed ? 1 : 0);
    }
    const auto delay = std::chrono::milliseconds(atoi(argv[5]));
    if (other_exits) {
        std::thread([delay] {
            std::this_thread::sleep_for(delay);
            exit(0);
        }).detach();
        make();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until the other thread's exit
    }
    std::thread(make).detach();
    std::this_thread::sleep_for(delay);
    exit(0);
}
