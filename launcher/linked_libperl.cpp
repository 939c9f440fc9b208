// The static launcher: the Perl library is linked into the executable, whose dynamic symbol
// table exports it, so the runtime takes its functions from the program itself and XS
// modules bind to them; no library is written to disk or loaded.
#include <dlfcn.h>

extern "C" void *linked_libperl() {
    return dlopen(nullptr, RTLD_NOW | RTLD_GLOBAL);
}
