/* Loads an installed libvultex.so with dlopen, creates a service over the installation's
 * configuration directory and prints the library's version.
 * Usage: version_example INSTALL_PREFIX */
#include <dlfcn.h>
#include <stdio.h>

#include "vultex/vultex.h"

/* dlsym returns an untyped address, so these signatures have to agree with the header by hand; the
   compiler cannot notice a mismatch. */
typedef void* (*service_ctor)(const char*, const char*, const char*, void**);
typedef void (*version_query)(void*, vultex_write_func, void**);
typedef void (*object_destructor)(void*);
typedef const char* (*exception_text)(void*);

/* Receives the version text from get_version: stream is the FILE* main passed in, and the length
   comes from bytes, not from a terminating zero. */
static void print_bytes(void* stream, const void* buffer, uint64_t bytes) {
    fwrite(buffer, 1, (size_t)bytes, (FILE*)stream);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s INSTALL_PREFIX\n", argv[0]);
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/lib/libvultex.so", argv[1]);
    /* RTLD_NOW resolves the library's undefined symbols here, so a missing one is reported by
       dlerror instead of surfacing at a later call. */
    void* lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    /* The exports carry the header's prefix, which VULTEX_FN_NAME joins to the name before quoting
       it. */
    service_ctor create = (service_ctor)dlsym(lib, VULTEX_FN_NAME(VultexService_constructor2));
    version_query version = (version_query)dlsym(lib, VULTEX_FN_NAME(get_version));
    object_destructor destroy = (object_destructor)dlsym(lib, VULTEX_FN_NAME(apiObject_destructor));
    exception_text what = (exception_text)dlsym(lib, VULTEX_FN_NAME(apiException_what));
    if (!create || !version || !destroy || !what) {
        fprintf(stderr, "%s lacks the expected exports\n", path);
        return 1;
    }

    char conf_dir[4096];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", argv[1]);
    void* exception = NULL;
    void* service = create(conf_dir, NULL, NULL, &exception);
    /* The message belongs to the error object, so it is printed before destroy frees it. */
    if (exception) {
        fprintf(stderr, "service creation failed: %s\n", what(exception));
        destroy(exception);
        return 1;
    }
    printf("vultex version ");
    version(stdout, print_bytes, &exception);
    printf("\n");
    int status = 0;
    if (exception) {
        fprintf(stderr, "version query failed: %s\n", what(exception));
        destroy(exception);
        status = 1;
    }
    /* Reached after a failed query too; destroy is library code, so it runs before dlclose. */
    destroy(service);
    dlclose(lib);
    return status;
}
