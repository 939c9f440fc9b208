// The Perl API table and its fill from an opened Perl library.
#include <dlfcn.h>

#include "messages.h"
#include "perl_api.h"

extern "C" {
#define FERRULE_DEFINE_FUNCTION(name) decltype(&name) psym_##name;
#define FERRULE_DEFINE_POINTER(type, name) type psym_##name;
FERRULE_PERL_API(FERRULE_DEFINE_FUNCTION, FERRULE_DEFINE_POINTER)
#undef FERRULE_DEFINE_FUNCTION
#undef FERRULE_DEFINE_POINTER
}

namespace {

// Stores dlsym's result in a table pointer of any type and says whether it was found.
template <typename Pointer>
bool resolve(void *handle, const char *name, Pointer &slot) {
    void *address = dlsym(handle, name);
    slot = reinterpret_cast<Pointer>(address);
    return address != nullptr;
}

}  // namespace

extern "C" int resolve_perl_api(void *handle, const char *library_name) {
    bool complete = true;
    // Every lookup runs (and stores) even after a miss.
#define FERRULE_RESOLVE(symbol) complete &= resolve(handle, #symbol, psym_##symbol);
#define FERRULE_RESOLVE_POINTER(type, symbol) FERRULE_RESOLVE(symbol)
    FERRULE_PERL_API(FERRULE_RESOLVE, FERRULE_RESOLVE_POINTER)
#undef FERRULE_RESOLVE
#undef FERRULE_RESOLVE_POINTER
    if (!complete) {
        print_message("Panic: Some symbols not resolvable from %s\n", library_name);
        return 0;
    }
    return 1;
}
