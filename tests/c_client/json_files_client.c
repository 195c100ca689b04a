/* The JSON files of Contexts through the installed library: a save replaces the file whole or not
 * at all (a full device and a write cut short by the file-size limit report the write error and
 * leave the old file and no other), and loading refuses before reading what it cannot take
 * whole (a pipe, a device, a file over 64 MiB), text that is not JSON, and integers that would
 * change. A save into a folder it cannot write names the folder and why. Each refusal has its
 * code and names the file or the value.
 * Usage: json_files_client LIBVULTEX PREFIX WORK_DIR (WORK_DIR is emptied and used). */
#define _DEFAULT_SOURCE
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "block_functions.h"

static struct block_functions f;
static char work[1024];

static const char* in_work(const char* name) {
    static char path[2][1200];
    static int turn;
    turn = 1 - turn;
    snprintf(path[turn], sizeof path[turn], "%s/%s", work, name);
    return path[turn];
}

/* Whether `exception` has `code` and a message holding `word` (and `other`, when given); freed. */
static int refused(void* exception, uint32_t code, const char* word, const char* other) {
    if (!exception) return 0;
    const char* text = f.message(exception);
    const int ok = (uint32_t)f.error_code(exception) == code && strstr(text, word) != NULL &&
                   (!other || strstr(text, other) != NULL);
    if (!ok) fprintf(stderr, "unexpected refusal: %s\n", text);
    f.delete_exception(exception);
    return ok;
}

static void write_text(const char* path, const char* text) {
    FILE* file = fopen(path, "wb");
    if (!file) return;
    fputs(text, file);
    fclose(file);
}

/* The whole file, or an empty text; freed by the caller. */
static char* read_text(const char* path) {
    FILE* file = fopen(path, "rb");
    char* text = calloc(1, 1 << 16);
    if (file) {
        fread(text, 1, (1 << 16) - 1, file);
        fclose(file);
    }
    return text;
}

static int entries_in_work(void) {
    DIR* dir = opendir(work);
    int count = 0;
    struct dirent* entry;
    while (dir && (entry = readdir(dir)) != NULL) count += entry->d_name[0] != '.';
    if (dir) closedir(dir);
    return count;
}

/* A tree whose text is `length` letters in "s". */
static void* long_text_tree(size_t length) {
    void* exception = NULL;
    char* text = malloc(length + 1);
    memset(text, 'x', length);
    text[length] = '\0';
    void* tree = f.context_create(&exception);
    f.put_str(f.insert(tree, "s", &exception), text, &exception);
    free(text);
    return tree;
}

static void saving(void) {
    void* exception = NULL;
    const char* kept = in_work("kept.json");
    void* small = long_text_tree(3);
    f.save(small, kept, &exception);
    CHECK(exception == NULL);
    char* before = read_text(kept);
    CHECK(strcmp(before, "{\"s\":\"xxx\"}") == 0);

    /* A full device: the write error, not a success. */
    f.save(small, "/dev/full", &exception);
    CHECK(refused(exception, 0x51c0e105u, "/dev/full", "No space left on device"));
    exception = NULL;
    f.save(small, "/dev/null", &exception);
    CHECK(exception == NULL);

    /* A write cut short part-way (the file-size limit, as a full disk would): the old file stays
     * as it was and no temporary file is left. */
    struct rlimit limit, small_limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    small_limit = limit;
    small_limit.rlim_cur = 4096;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    void* large = long_text_tree(100000);
    CHECK(setrlimit(RLIMIT_FSIZE, &small_limit) == 0);
    f.save(large, kept, &exception);
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, previous);
    CHECK(refused(exception, 0x51c0e105u, kept, "File too large"));
    exception = NULL;
    char* after = read_text(kept);
    CHECK(strcmp(after, before) == 0);
    CHECK(entries_in_work() == 1);
    free(after);

    /* Through a symbolic link: the file it names is replaced and keeps its permissions. */
    const char* link = in_work("link.json");
    CHECK(chmod(kept, 0640) == 0 && symlink(kept, link) == 0);
    f.save(large, link, &exception);
    CHECK(exception == NULL);
    struct stat link_info, kept_info;
    CHECK(lstat(link, &link_info) == 0 && S_ISLNK(link_info.st_mode));
    CHECK(stat(kept, &kept_info) == 0 && (kept_info.st_mode & 07777) == 0640 && kept_info.st_size == 100008);
    unlink(link);

    /* A pipe is never replaced, nor waited on. */
    const char* pipe = in_work("pipe.json");
    CHECK(mkfifo(pipe, 0600) == 0);
    f.save(small, pipe, &exception);
    CHECK(refused(exception, 0x51c0e305u, pipe, NULL));
    exception = NULL;

    /* An empty member would read back as {}: refused before the file is touched. */
    void* holed = f.context_create(&exception);
    f.insert(f.insert(holed, "a", &exception), "b", &exception);
    const char* never = in_work("never.json");
    f.save(holed, never, &exception);
    CHECK(refused(exception, 0x51c0e205u, "\"a/b\" is empty", NULL));
    exception = NULL;
    CHECK(access(never, F_OK) != 0);

    /* Text that is not UTF-8 is named by its key, not left to the JSON writer's own words. */
    void* latin1 = f.context_create(&exception);
    f.put_str(f.insert(f.insert(latin1, "person", &exception), "name", &exception), "Ren\xe9", &exception);
    f.save(latin1, never, &exception);
    CHECK(refused(exception, 0x51c0e205u, "\"person/name\" holds text that is not valid UTF-8", NULL));
    exception = NULL;
    CHECK(access(never, F_OK) != 0);
    f.context_destroy(latin1);

    f.context_destroy(holed);
    f.context_destroy(large);
    f.context_destroy(small);
    free(before);
}

/* A save into `folder`, whose `file` is writable but whose folder is not, from a process that
 * cannot write the folder: root writes any folder, so a root run drops to the user nobody in a
 * child first. The save is refused naming the folder and why; the file and folder stay as they were. */
static int save_in_unwritable_folder(const char* folder, const char* file, const char* fresh) {
    const int failed_before = failed;
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        fprintf(stderr, "cannot drop root's rights to check an unwritable folder\n");
        return 1;
    }
    CHECK(access(folder, W_OK) != 0 && access(file, W_OK) == 0);
    void* exception = NULL;
    void* tree = long_text_tree(5);
    const struct {
        const char* path;
        const char* reason;
    } saves[] = {{file, "Permission denied"}, {fresh, "Permission denied"}};
    for (size_t i = 0; i < sizeof saves / sizeof saves[0]; ++i) {
        f.save(tree, saves[i].path, &exception);
        char why[1400];
        snprintf(why, sizeof why, "(a save writes a temporary file in the folder %s and renames it over the file, "
                 "so the folder must exist and be writable: %s)", folder, saves[i].reason);
        CHECK(refused(exception, 0x51c0e105u, saves[i].path, why));
        exception = NULL;
    }
    char* kept = read_text(file);
    CHECK(strcmp(kept, "{\"s\":\"old\"}") == 0);
    free(kept);
    CHECK(access(fresh, F_OK) != 0);
    f.context_destroy(tree);
    return failed == failed_before ? 0 : 1;
}

static void saving_needs_a_writable_folder(void) {
    char folder[] = "/tmp/vultex-read-only-XXXXXX"; /* reachable by any user, unlike a build tree */
    CHECK(mkdtemp(folder) != NULL);
    char file[64], fresh[64];
    snprintf(file, sizeof file, "%s/kept.json", folder);
    snprintf(fresh, sizeof fresh, "%s/new.json", folder);
    write_text(file, "{\"s\":\"old\"}");
    CHECK(chmod(file, 0666) == 0 && chmod(folder, 0555) == 0);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) _exit(save_in_unwritable_folder(folder, file, fresh));
    int status = -1;
    CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    chmod(folder, 0755);
    unlink(file);
    CHECK(rmdir(folder) == 0); /* nothing else was left in it */
}

static void loading(void) {
    void* exception = NULL;
    /* Nothing there, a folder, not regular files, and a file over the bound (sparse: no disk
     * used), refused unread; then an empty file. */
    char big[1200], empty[1200], none[1200], fifo[1200]; /* in_work's own texts are reused */
    snprintf(big, sizeof big, "%s", in_work("big.json"));
    snprintf(empty, sizeof empty, "%s", in_work("empty.json"));
    snprintf(none, sizeof none, "%s", in_work("none.json"));
    snprintf(fifo, sizeof fifo, "%s", in_work("pipe.json"));
    write_text(big, "{}");
    CHECK(truncate(big, (64 << 20) + 1) == 0);
    write_text(empty, "");
    const struct {
        const char* path;
        uint32_t code;
    } unread[] = {{none, 0x51c0e104u}, {work, 0x51c0e204u}, {"/dev/zero", 0x51c0e404u},
                  {fifo, 0x51c0e404u}, {big, 0x51c0e504u}, {empty, 0x51c0e304u}};
    for (size_t i = 0; i < sizeof unread / sizeof unread[0]; ++i) {
        CHECK(f.from_json_file(unread[i].path, &exception) == NULL);
        CHECK(refused(exception, unread[i].code, unread[i].path, NULL));
        exception = NULL;
    }

    /* Text that is not JSON names the file; an integer that would change names where it lies. */
    const char* broken = in_work("broken.json");
    write_text(broken, "{\"a\": [1, ");
    CHECK(f.from_json_file(broken, &exception) == NULL);
    CHECK(refused(exception, 0x51c0e004u, broken, "parse_error"));
    exception = NULL;
    const char* huge = in_work("huge.json");
    write_text(huge, "{\"a\": [1, 18446744073709551615]}");
    CHECK(f.from_json_file(huge, &exception) == NULL);
    CHECK(refused(exception, 0x6a3f0c52u, "\"a/1\"", "18446744073709551615"));
    exception = NULL;
    write_text(huge, "{\"a\": [1, 9223372036854775807]}");
    void* read = f.from_json_file(huge, &exception);
    CHECK(read != NULL && f.get_long(f.by_index(f.by_key(read, "a", &exception), 1, &exception), &exception) ==
                              INT64_MAX);
    f.context_destroy(read);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix work-dir\n", argv[0]);
        return 2;
    }
    alarm(120); /* a call that waits on a pipe fails the run instead of hanging it */
    void* lib = open_library(argv[1]);
    if (!lib || !resolve_block_functions(lib, &f)) return 1;
    snprintf(work, sizeof work, "%s", argv[3]);
    char command[2 * sizeof work + 64];
    snprintf(command, sizeof command, "rm -rf '%s' && mkdir -p '%s'", work, work);
    if (system(command) != 0) return 1;
    saving();
    saving_needs_a_writable_folder();
    loading();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
