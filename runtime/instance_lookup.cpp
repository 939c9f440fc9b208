// How script-facing functions find the RuntimeInstance that owns their interpreter, and the
// two exported accessors through which extension libraries reach an instance.
#include "script_interface.h"

extern "C" {

RuntimeInstance *fetch_vessel(pTHX) {
    SV *vessel = psym_Perl_get_sv(aTHX_ "Ferrule::_vessel", 0);
    // Only an integer value counts: the same digits held as a string do not.
    if (vessel == nullptr || !SvIOK(vessel)) script::raise("Panic: _vessel not defined");
    return reinterpret_cast<RuntimeInstance *>(static_cast<intptr_t>(SvIVX(vessel)));
}

bfs_header *vessel_get_bfs(RuntimeInstance *instance) {
    if (instance == nullptr) instance = main_instance;
    if (instance == nullptr || instance->current_bfs == nullptr) return nullptr;
    return instance->current_bfs->archive;
}

struct interpreter *vessel_get_perl(RuntimeInstance *instance) {
    return instance->perl;
}

}  // extern "C"
