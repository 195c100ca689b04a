/* The contracts of the contract suite (contracts_client.c) that take processes of their own:
 * - made before a fork: an object made (and at work, where it owns threads) before a fork, in
 *   one child released at once, in another called (answering as alone, or refused at once as made
 *   before a fork where the call needs the parent's threads) then released; both children end with
 *   0 within kChildSeconds, and the parent's object still answers as alone;
 * - made while exiting: the suite run again in a process of its own per run (the hidden mode
 *   "exit-row ROW DELAY_MS main|other"), where one thread makes, calls and releases objects of the
 *   row in a loop while the main thread, or another, calls exit(0) after a delay spread over one
 *   making; the process ends with 0 within kExitRunSeconds, and a making refused says that the
 *   program is exiting.
 * Included once, by the suite, after its table's types and before its table. */
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

#define MADE_BEFORE_FORK 0x5f0a4b21u
#define PROGRAM_EXITING 0x7c2e5a13u

static const double kChildSeconds = 15;
static const double kExitRunSeconds = 60;

static double seconds_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* The status of `child` once it ended, or -1 when it still ran after `seconds`: it is then killed. */
static int child_status(pid_t child, double seconds) {
    const double deadline = seconds_now() + seconds;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (seconds_now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    return status;
}

/* Checks that a child ended with 0, naming how it ended otherwise. */
static void check_ended_with_0(const struct form* form, const char* child, int status) {
    const int clean = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (status == -1)
        fprintf(stderr, "%s: %s hung and was killed\n", form->name, child);
    else if (WIFSIGNALED(status))
        fprintf(stderr, "%s: %s was killed by signal %d\n", form->name, child, WTERMSIG(status));
    else if (!clean)
        fprintf(stderr, "%s: %s ended with status %d\n", form->name, child, WEXITSTATUS(status));
    CHECK(clean);
}

static int same_answer(const struct answer* got, const struct answer* alone) {
    return got->code == alone->code && (got->code != 0 || got->value == alone->value);
}

/* -- made before a fork -- */

enum child_step { RELEASE_IN_CHILD, CALL_IN_CHILD, CHILD_STEPS };
static const char* const child_names[CHILD_STEPS] = {"the child that releases", "the child that calls"};

/* The child's step on the parent's object; it ends the child with exit: 0 when the step kept the
 * contract. `on_threads`: the row's call needs the parent's threads, and must be refused. */
static void in_child(const struct form* form, void* object, enum child_step step, const struct answer* alone,
                     int on_threads) {
    const uint32_t refused = kinds[form->kind].refused;
    struct answer got = {0, 0};
    if (step == CALL_IN_CHILD) {
        got.code = form->call(object, 0, &got.value);
        const int kept = got.code == MADE_BEFORE_FORK || (!on_threads && same_answer(&got, alone));
        if (!kept) {
            fprintf(stderr, "%s: the child's call 0x%08x %g, alone 0x%08x %g\n", form->name, got.code, got.value,
                    alone->code, alone->value);
            exit(3);
        }
    }
    release_object(form, object);
    got.code = form->call(object, 0, &got.value);
    if (refused != NO_ANSWER && got.code != refused) {
        fprintf(stderr, "%s: released in the child, a call 0x%08x where 0x%08x\n", form->name, got.code, refused);
        exit(4);
    }
    exit(0);
}

/* What keeps the row's object at work from a thread during the forks, NULL for nothing. */
typedef void* (*at_work_fn)(void* work);
struct work {
    void* object;
    int stop, done;
};

/* Starts `at_work` on the object from a thread, and returns once it has done some work. */
static void start_work(at_work_fn at_work, struct work* work, pthread_t* thread) {
    __atomic_store_n(&work->stop, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&work->done, 0, __ATOMIC_RELEASE);
    CHECK(pthread_create(thread, NULL, at_work, work) == 0);
    while (__atomic_load_n(&work->done, __ATOMIC_ACQUIRE) < 5) usleep(1000);
}
static void stop_work(struct work* work, pthread_t thread) {
    __atomic_store_n(&work->stop, 1, __ATOMIC_RELEASE);
    pthread_join(thread, NULL);
}

/* Each round the children are forked while `at_work` (if any) works on the object, which stops
 * before the parent's call. */
static void before_fork(const struct form* form, int rounds, int on_threads, at_work_fn at_work) {
    void* object = make_object(form);
    if (!object) return;
    struct answer alone = {0, 0};
    alone.code = form->call(object, 0, &alone.value);
    struct work work = {object, 0, 0};
    for (int round = 0; round < rounds; ++round) {
        pthread_t worker;
        if (at_work) start_work(at_work, &work, &worker);
        fflush(NULL);
        pid_t children[CHILD_STEPS];
        for (int step = 0; step < CHILD_STEPS; ++step) {
            children[step] = fork();
            if (children[step] == 0) in_child(form, object, (enum child_step)step, &alone, on_threads);
            CHECK(children[step] > 0);
        }
        if (at_work) stop_work(&work, worker);
        for (int step = 0; step < CHILD_STEPS; ++step)
            if (children[step] > 0) check_ended_with_0(form, child_names[step], child_status(children[step], kChildSeconds));
        struct answer after = {0, 0};
        after.code = form->call(object, 0, &after.value);
        if (!same_answer(&after, &alone))
            fprintf(stderr, "%s: after the fork 0x%08x %g, alone 0x%08x %g\n", form->name, after.code, after.value,
                    alone.code, alone.value);
        CHECK(same_answer(&after, &alone));
    }
    release_object(form, object);
}

/* A video worker fed black frames, one each 2 ms. */
static void* feed_worker(void* arg) {
    struct work* work = (struct work*)arg;
    static const unsigned char black[64 * 48 * 3];
    while (!__atomic_load_n(&work->stop, __ATOMIC_ACQUIRE)) {
        void* e = NULL;
        fn.add_frame(work->object, black, 64, 48, 2, 0, &e);
        code_of(e);
        __atomic_add_fetch(&work->done, 1, __ATOMIC_RELEASE);
        usleep(2000);
    }
    return NULL;
}

/* The row's call answers in the child as alone, or is refused as made before a fork. */
static void made_before_fork(const struct form* form, int rounds) { before_fork(form, rounds, 0, NULL); }
/* The row's call needs its object's threads: the child's is refused as made before a fork. */
static void made_before_fork_on_threads(const struct form* form, int rounds) { before_fork(form, rounds, 1, NULL); }
/* The same, the video worker being fed from a thread across the fork. */
static void fed_before_fork(const struct form* form, int rounds) { before_fork(form, rounds, 1, feed_worker); }

/* An asynchronous dynamic index enrolled into and emptied again without pause: its adds and its
 * merge thread hold its locks, at the fork too. */
static void* enrol_and_remove(void* arg) {
    struct work* work = (struct work*)arg;
    while (!__atomic_load_n(&work->stop, __ATOMIC_ACQUIRE)) {
        void* e = NULL;
        fn.dynamic_index_add(work->object, shared_face_template(), "at work", &e);
        code_of(e);
        fn.dynamic_index_remove(work->object, "at work", &e);
        code_of(e);
        __atomic_add_fetch(&work->done, 1, __ATOMIC_RELEASE);
    }
    return NULL;
}
/* Every call on an index whose own thread takes the locks its calls take is refused in the child. */
static void enrolled_before_fork(const struct form* form, int rounds) {
    before_fork(form, rounds, 1, enrol_and_remove);
}

/* -- made while exiting -- */

/* The suite's own arguments (LIBRARY PREFIX PORTRAIT QUALITY_DIR), for its runs in processes of
 * their own, and the path it runs from. */
static char* const* suite_arguments;
static const char* suite_path;

static int exit_called;
static void exit_with_0(void) {
    __atomic_store_n(&exit_called, 1, __ATOMIC_SEQ_CST);
    exit(0);
}

/* A making that failed while the program may be exiting: refused as the program exits, the thread
 * waits for the end; any other failure ends the process with status 3. */
static void making_failed_at_exit(uint32_t code, const char* message, const char* what) {
    if (code == PROGRAM_EXITING && message && strstr(message, "the program is exiting"))
        for (;;) pause();
    fprintf(stderr, "%s: making failed, 0x%08x %s\n", what, code, message ? message : "no object");
    _exit(3);
}

/* What the making thread does, named when the run ends by a signal. */
static const char* volatile making_step = "starting";

/* Writes `text` to stderr from a signal handler. */
static void say(const char* text) {
    const ssize_t written = write(2, text, strlen(text));
    (void)written;
}

static void name_the_step(int signal_number) {
    say("ended by a signal while the making thread was ");
    say(making_step);
    say("\n");
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

struct making_loop {
    const struct form* form;
    struct answer alone;
    int delay_ms;
};

/* Makes, calls and releases objects of the row until the program ends. A failed check before the
 * exit is called ends the process with status 3; after, the calls on a made object may be refused
 * by the exit, and the thread waits for the end. */
static void* make_until_exit(void* arg) {
    const struct making_loop* loop = (const struct making_loop*)arg;
    for (;;) {
        making_step = "making";
        void* object = loop->form->make();
        if (object) {
            struct answer got = {0, 0};
            making_step = "calling";
            got.code = loop->form->call(object, 0, &got.value);
            if (!same_answer(&got, &loop->alone) && !__atomic_load_n(&exit_called, __ATOMIC_SEQ_CST))
                fprintf(stderr, "%s: a call 0x%08x %g, alone 0x%08x %g\n", loop->form->name, got.code, got.value,
                        loop->alone.code, loop->alone.value), ++failed;
            making_step = "releasing";
            release_object(loop->form, object);
        }
        making_step = "between makings";
        if (failed && !__atomic_load_n(&exit_called, __ATOMIC_SEQ_CST)) _exit(3);
        if (failed || !object)
            for (;;) pause();
    }
    return NULL;
}

static void* exit_after_delay(void* arg) {
    const struct making_loop* loop = (const struct making_loop*)arg;
    usleep((useconds_t)loop->delay_ms * 1000);
    exit_with_0();
    return NULL;
}

/* The hidden mode: the row named `row` made while the program exits, after `delay_ms`, on the
 * main thread (`exiter` "main") or another ("other"). The shared objects it reads were made by one
 * making, call and release of it first. */
static int exit_row(const struct form* form, int delay_ms, const char* exiter) {
    static struct making_loop loop;
    loop.form = form;
    loop.delay_ms = delay_ms;
    void* object = make_object(form);
    if (!object) return 1;
    loop.alone.code = form->call(object, 0, &loop.alone.value);
    release_object(form, object);
    if (failed) return 1;
    making_failed = making_failed_at_exit;
    signal(SIGSEGV, name_the_step);
    signal(SIGBUS, name_the_step);
    signal(SIGABRT, name_the_step);
    pthread_t thread;
    const int main_exits = strcmp(exiter, "main") == 0;
    CHECK(pthread_create(&thread, NULL, main_exits ? make_until_exit : exit_after_delay, &loop) == 0);
    if (failed) return 1;
    if (main_exits) exit_after_delay(&loop);
    make_until_exit(&loop);
    return 1;
}

/* The runs alternate the exiting thread, starting with the main thread and the other by turns from
 * row to row: one run a row checks both across the table. */
static void made_while_exiting(const struct form* form, int rounds) {
    static int rows_checked;
    const int first_exiter = rows_checked++ % 2;
    /* One making here, with the shared objects made: the duration the exits are spread over. */
    const double started = seconds_now();
    void* object = make_object(form);
    if (!object) return;
    double answer;
    form->call(object, 0, &answer);
    release_object(form, object);
    const double making_ms = (seconds_now() - started) * 1000;
    for (int run = 0; run < rounds; ++run) {
        char delay[32];
        snprintf(delay, sizeof delay, "%d", (int)(making_ms * (run + 0.5) / rounds));
        const char* exiter = (first_exiter + run) % 2 ? "other" : "main";
        char* const argv[] = {(char*)suite_path,      suite_arguments[0], suite_arguments[1], suite_arguments[2],
                              suite_arguments[3],     (char*)"exit-row", (char*)form->name,  delay,
                              (char*)exiter,          NULL};
        fflush(NULL);
        pid_t child = -1;
        CHECK(posix_spawn(&child, "/proc/self/exe", NULL, NULL, argv, environ) == 0);
        if (child <= 0) return;
        char run_name[96];
        snprintf(run_name, sizeof run_name, "the exit on the %s thread after %s ms", exiter, delay);
        check_ended_with_0(form, run_name, child_status(child, kExitRunSeconds));
    }
}
