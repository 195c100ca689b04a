/* A caller's program linked with libvultex.so by its build (pkg-config or CMake's find_package),
 * not opened with dlopen: prints the library's version and a number read back from a Context. */
#include <stdio.h>

#include <vultex/vultex.h>

static void print_text(void* stream, const void* buffer, uint64_t bytes) {
    fwrite(buffer, 1, (size_t)bytes, (FILE*)stream);
}

int main(void) {
    void* exception = NULL;
    VULTEX_FN(get_version)(stdout, print_text, &exception);
    void* context = exception ? NULL : QELContext_create(&exception);
    void* answer = context ? QELContext_getOrInsertByKey(context, "answer", &exception) : NULL;
    if (answer) QELContext_putLong(answer, 42, &exception);
    const int64_t read = answer && !exception ? QELContext_getLong(answer, &exception) : 0;
    if (exception) {
        fprintf(stderr, "%s\n", VULTEX_FN(apiException_what)(exception));
        VULTEX_FN(apiObject_destructor)(exception);
    }
    QELContext_destroy(context);
    printf(" answer %lld\n", (long long)read);
    return exception ? 1 : 0;
}
