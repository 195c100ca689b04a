/* Every name of the client layer's table as a do-nothing function, weak, so that the stub's
 * working functions (stub_library.c) take their place. Only the names are looked up. The
 * library's header is not included: its prototypes differ from these. */
#include "bridges/client/export_list.h"

#define STUB_CONCAT_(a, b) a##b
#define STUB_CONCAT(a, b) STUB_CONCAT_(a, b)
#define STUB_OBJ(suffix)                                                                         \
    __attribute__((weak, visibility("default"))) void STUB_CONCAT(                               \
        __9c2e61b07d5a4f38b1e04c7d2a96f5e3_vultex_v3_, suffix)(void) {}
#define STUB_PLAIN(name) \
    __attribute__((weak, visibility("default"))) void name(void) {}
VULTEX_CLIENT_EXPORTS(STUB_OBJ, STUB_PLAIN)
