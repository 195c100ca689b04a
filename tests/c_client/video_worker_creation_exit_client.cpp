// A program that exits while another of its threads makes an object (of the installed
// libvultex.so, opened with dlopen). KIND is what is made: a video worker of one stream with
// processing (and, with the model set, the estimators) ("worker", the default), the ULD and mesh
// capturer ("capturer"), the age and gender estimator ("age_gender") or the age block
// ("block").
// - "time": makes the object on the main thread and prints how long that took, in ms, on a line
//   "creation: N ms"; then returns from main with the object held.
// - "exit DELAY_MS": a thread makes the object while the main thread sleeps DELAY_MS, then calls
//   exit(0); with EXITER "other", the main thread makes it and another thread calls exit(0).
// - "late [KIND [main|other]]": an exit handler the program registered before it loaded the
//   library, which runs once the library has stopped its workers and the statics it and its
//   runtime built as they loaded are destroyed, has a thread make the object. The main thread
//   makes one first, then calls exit(0); with EXITER "other", another thread calls exit(0) and
//   nothing is made before.
// A creation that fails must say that the program is exiting: any other failure ends the process
// with status 3. A crash or hang at exit is the failure this program is run for;
// check_creation_exit.cmake spreads the exits over the creation's duration.
// Usage: video_worker_creation_exit_client LIBVULTEX PREFIX WITH_ESTIMATORS
//        time|exit DELAY_MS|late [KIND [main|other]].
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
const std::string* kind = nullptr;
bool estimators = false;
decltype(&VULTEX_FN(VultexService_createCapturerE)) createCapturer;
decltype(&VULTEX_FN(VultexService_createAgeGenderEstimator)) createAgeGender;
decltype(&VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)) createBlock;
decltype(&QELContext_create) createContext;
decltype(&QELContext_destroy) destroyContext;
decltype(&QELContext_getOrInsertByKey) memberOf;
decltype(&QELContext_putStr) putText;

bool loadFactories(void* lib) {
    createCapturer = reinterpret_cast<decltype(createCapturer)>(resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE)));
    createAgeGender =
        reinterpret_cast<decltype(createAgeGender)>(resolve(lib, VULTEX_FN_NAME(VultexService_createAgeGenderEstimator)));
    createBlock = reinterpret_cast<decltype(createBlock)>(
        resolve(lib, VULTEX_FN_NAME(VultexService_ProcessingBlock_createProcessingBlock)));
    createContext = reinterpret_cast<decltype(createContext)>(resolve(lib, "QELContext_create"));
    destroyContext = reinterpret_cast<decltype(destroyContext)>(resolve(lib, "QELContext_destroy"));
    memberOf = reinterpret_cast<decltype(memberOf)>(resolve(lib, "QELContext_getOrInsertByKey"));
    putText = reinterpret_cast<decltype(putText)>(resolve(lib, "QELContext_putStr"));
    return failed == 0;
}

// The age block's configuration Context.
void* blockConfig() {
    void* ex = nullptr;
    void* config = createContext(&ex);
    putText(memberOf(config, "unit_type", &ex), "AGE_ESTIMATOR", &ex);
    putText(memberOf(config, "modification", &ex), "light", &ex);
    CHECK(config && code_of(ex) == 0);
    return config;
}

// Makes the object of `kind`; a failure that does not say the program is exiting ends the process
// with status 3.
void* make() {
    void* ex = nullptr;
    void* made = nullptr;
    if (*kind == "capturer") {
        made = createCapturer(service, (*conf + "common_capturer_uld_mesh.xml").c_str(), 0, nullptr, nullptr, &ex);
    } else if (*kind == "age_gender") {
        made = createAgeGender(service, (*conf + "age_gender_estimator_v3.xml").c_str(), &ex);
    } else if (*kind == "block") {
        void* config = blockConfig();
        made = createBlock(service, config, &ex);
        destroyContext(config);
    } else {
        made = makeWorker(service, *conf, kIgnoringTrampolines, 1, true, estimators, &ex);
    }
    if (!ex) return made;
    const std::string failure = exc_what(ex);
    destroy(ex);
    if (failure.find("the program is exiting") != std::string::npos) return nullptr;
    fprintf(stderr, "creating the %s: %s\n", kind->c_str(), failure.c_str());
    _exit(3);
}

// An exit handler: a creation that begins during the exit is refused, and ends so. Nothing is made
// when the program ends with a failure of its own.
void makeLate() {
    if (!service || failed) return;
    void* made = nullptr;
    std::thread([&] { made = make(); }).join();
    if (!made) return;
    fprintf(stderr, "the %s was made during the exit\n", kind->c_str());
    _exit(3);
}

// Has a thread other than the main one call exit(0) after `delay`.
void exitOnOtherThread(std::chrono::milliseconds delay) {
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        exit(0);
    }).detach();
}

// Until the other thread's exit.
[[noreturn]] void waitForExit() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    const bool timing = argc >= 5 && strcmp(argv[4], "time") == 0;
    const bool late = argc >= 5 && strcmp(argv[4], "late") == 0;
    const bool exits = argc >= 6 && strcmp(argv[4], "exit") == 0;
    const int kind_at = exits ? 6 : 5;
    const int exiter_at = kind_at + 1;
    const bool exiter_named = (exits || late) && argc == exiter_at + 1;
    const bool other_exits = exiter_named && strcmp(argv[exiter_at], "other") == 0;
    if ((!timing && !late && !exits) || argc > kind_at + (timing ? 1 : 2) ||
        (exiter_named && !other_exits && strcmp(argv[exiter_at], "main") != 0)) {
        fprintf(stderr, "usage: %s LIBVULTEX PREFIX WITH_ESTIMATORS time|exit DELAY_MS|late [KIND [main|other]]\n",
                argv[0]);
        return 2;
    }
    conf = new std::string(std::string(argv[2]) + "/conf/vultex/");
    kind = new std::string(argc > kind_at ? argv[kind_at] : "worker");
    estimators = strcmp(argv[3], "1") == 0;
    // Before the library loads: it runs after everything the library registers for the exit.
    if (late) std::atexit(makeLate);
    service = openService(argv[1], *conf);
    if (!service || !loadFactories(dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD))) return 1;
    if (timing) {
        const auto started = std::chrono::steady_clock::now();
        CHECK(make() != nullptr);
        const auto took = std::chrono::steady_clock::now() - started;
        printf("creation: %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        return failed ? 1 : 0;
    }
    if (late && other_exits) {
        exitOnOtherThread(std::chrono::milliseconds(0));
        waitForExit();
    }
    if (late) {
        CHECK(make() != nullptr);
        exit(failed ? 1 : 0);
    }
    const auto delay = std::chrono::milliseconds(atoi(argv[5]));
    if (other_exits) {
        exitOnOtherThread(delay);
        make();
        waitForExit();
    }
    std::thread(make).detach();
    std::this_thread::sleep_for(delay);
    exit(0);
}
