/* Preloaded by scripts/few_cores.sh: the machine's core count, as get_nprocs, get_nprocs_conf and
 * sysconf(_SC_NPROCESSORS_*) answer it (and std::thread::hardware_concurrency through them), is
 * VULTEX_FEW_CORES. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <unistd.h>

static int cores(void) {
    const char* text = getenv("VULTEX_FEW_CORES");
    const int count = text ? atoi(text) : 0;
    return count > 0 ? count : 1;
}

int get_nprocs(void) { return cores(); }
int get_nprocs_conf(void) { return cores(); }

long sysconf(int name) {
    if (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) return cores();
    long (*next)(int) = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
    return next ? next(name) : -1;
}
