// The Perl API table and its fill from an opened Perl library.
#include <dlfcn.h>

#include "runtime_state.h"
#include "perl_api.h"

extern "C" {
PerlInterpreter **psym_PL_curinterp;
bool *psym_PL_use_safe_putenv;
decltype(&Perl_call_list) psym_Perl_call_list;
decltype(&Perl_call_sv) psym_Perl_call_sv;
decltype(&Perl_croak_nocontext) psym_Perl_croak_nocontext;
decltype(&Perl_eval_pv) psym_Perl_eval_pv;
decltype(&Perl_free_tmps) psym_Perl_free_tmps;
decltype(&Perl_get_context) psym_Perl_get_context;
decltype(&Perl_get_hv) psym_Perl_get_hv;
decltype(&Perl_get_sv) psym_Perl_get_sv;
decltype(&Perl_gv_fetchpv) psym_Perl_gv_fetchpv;
decltype(&Perl_hv_common_key_len) psym_Perl_hv_common_key_len;
decltype(&Perl_markstack_grow) psym_Perl_markstack_grow;
decltype(&Perl_newSV) psym_Perl_newSV;
decltype(&Perl_newSViv) psym_Perl_newSViv;
decltype(&Perl_newSVpv) psym_Perl_newSVpv;
decltype(&Perl_newSVpvn) psym_Perl_newSVpvn;
decltype(&Perl_newXS) psym_Perl_newXS;
decltype(&Perl_pop_scope) psym_Perl_pop_scope;
decltype(&Perl_push_scope) psym_Perl_push_scope;
decltype(&Perl_save_int) psym_Perl_save_int;
decltype(&Perl_set_context) psym_Perl_set_context;
decltype(&Perl_stack_grow) psym_Perl_stack_grow;
decltype(&Perl_sv_2bool_flags) psym_Perl_sv_2bool_flags;
decltype(&Perl_sv_2iv_flags) psym_Perl_sv_2iv_flags;
decltype(&Perl_sv_2mortal) psym_Perl_sv_2mortal;
decltype(&Perl_sv_2pv_flags) psym_Perl_sv_2pv_flags;
decltype(&Perl_sv_setiv) psym_Perl_sv_setiv;
decltype(&Perl_sv_setpv) psym_Perl_sv_setpv;
decltype(&Perl_sv_setpvn) psym_Perl_sv_setpvn;
decltype(&Perl_sys_init3) psym_Perl_sys_init3;
XSUBADDR_t psym_boot_DynaLoader;
decltype(&perl_alloc) psym_perl_alloc;
decltype(&perl_construct) psym_perl_construct;
decltype(&perl_destruct) psym_perl_destruct;
decltype(&perl_free) psym_perl_free;
decltype(&perl_parse) psym_perl_parse;
decltype(&perl_run) psym_perl_run;
perl_key *psym_PL_thr_key;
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
#define FERRULE_RESOLVE(symbol) complete &= resolve(handle, #symbol, psym_##symbol)
    FERRULE_RESOLVE(PL_curinterp);
    FERRULE_RESOLVE(PL_use_safe_putenv);
    FERRULE_RESOLVE(Perl_call_list);
    FERRULE_RESOLVE(Perl_call_sv);
    FERRULE_RESOLVE(Perl_croak_nocontext);
    FERRULE_RESOLVE(Perl_eval_pv);
    FERRULE_RESOLVE(Perl_free_tmps);
    FERRULE_RESOLVE(Perl_get_context);
    FERRULE_RESOLVE(Perl_get_hv);
    FERRULE_RESOLVE(Perl_get_sv);
    FERRULE_RESOLVE(Perl_gv_fetchpv);
    FERRULE_RESOLVE(Perl_hv_common_key_len);
    FERRULE_RESOLVE(Perl_markstack_grow);
    FERRULE_RESOLVE(Perl_newSV);
    FERRULE_RESOLVE(Perl_newSViv);
    FERRULE_RESOLVE(Perl_newSVpv);
    FERRULE_RESOLVE(Perl_newSVpvn);
    FERRULE_RESOLVE(Perl_newXS);
    FERRULE_RESOLVE(Perl_pop_scope);
    FERRULE_RESOLVE(Perl_push_scope);
    FERRULE_RESOLVE(Perl_save_int);
    FERRULE_RESOLVE(Perl_set_context);
    FERRULE_RESOLVE(Perl_stack_grow);
    FERRULE_RESOLVE(Perl_sv_2bool_flags);
    FERRULE_RESOLVE(Perl_sv_2iv_flags);
    FERRULE_RESOLVE(Perl_sv_2mortal);
    FERRULE_RESOLVE(Perl_sv_2pv_flags);
    FERRULE_RESOLVE(Perl_sv_setiv);
    FERRULE_RESOLVE(Perl_sv_setpv);
    FERRULE_RESOLVE(Perl_sv_setpvn);
    FERRULE_RESOLVE(Perl_sys_init3);
    FERRULE_RESOLVE(boot_DynaLoader);
    FERRULE_RESOLVE(perl_alloc);
    FERRULE_RESOLVE(perl_construct);
    FERRULE_RESOLVE(perl_destruct);
    FERRULE_RESOLVE(perl_free);
    FERRULE_RESOLVE(perl_parse);
    FERRULE_RESOLVE(perl_run);
    FERRULE_RESOLVE(PL_thr_key);
#undef FERRULE_RESOLVE
    if (!complete) {
        print_message("Panic: Some symbols not resolvable from %s\n", library_name);
        return 0;
    }
    return 1;
}
