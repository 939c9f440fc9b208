// The Perl API table: one process-wide pointer per function or variable of the Perl library
// the runtime uses, named psym_ plus the library's own symbol name and typed from the
// library's own headers. The library is opened at run time and never linked, so every call
// into it goes through these pointers; nothing in the runtime may name a Perl_* or PL_*
// library symbol directly (check with `nm -u`: no such undefined symbols).
//
// Include this header after every other header: the Perl headers define many short macros.
#ifndef FERRULE_PERL_API_H
#define FERRULE_PERL_API_H

#ifndef PERL_NO_GET_CONTEXT
#define PERL_NO_GET_CONTEXT  // interpreters are passed explicitly; no implicit dTHX lookups
#endif
#include <EXTERN.h>
#include <perl.h>

#define PERL_API_SYMBOL_COUNT 39

extern "C" {

// In the order the table is filled.
extern PerlInterpreter **psym_PL_curinterp;
extern bool *psym_PL_use_safe_putenv;
extern decltype(&Perl_call_list) psym_Perl_call_list;
extern decltype(&Perl_call_sv) psym_Perl_call_sv;
extern decltype(&Perl_croak_nocontext) psym_Perl_croak_nocontext;
extern decltype(&Perl_eval_pv) psym_Perl_eval_pv;
extern decltype(&Perl_free_tmps) psym_Perl_free_tmps;
extern decltype(&Perl_get_context) psym_Perl_get_context;
extern decltype(&Perl_get_hv) psym_Perl_get_hv;
extern decltype(&Perl_get_sv) psym_Perl_get_sv;
extern decltype(&Perl_gv_fetchpv) psym_Perl_gv_fetchpv;
extern decltype(&Perl_hv_common_key_len) psym_Perl_hv_common_key_len;
extern decltype(&Perl_markstack_grow) psym_Perl_markstack_grow;
extern decltype(&Perl_newSV) psym_Perl_newSV;
extern decltype(&Perl_newSViv) psym_Perl_newSViv;
extern decltype(&Perl_newSVpv) psym_Perl_newSVpv;
extern decltype(&Perl_newSVpvn) psym_Perl_newSVpvn;
extern decltype(&Perl_newXS) psym_Perl_newXS;
extern decltype(&Perl_pop_scope) psym_Perl_pop_scope;
extern decltype(&Perl_push_scope) psym_Perl_push_scope;
extern decltype(&Perl_save_int) psym_Perl_save_int;
extern decltype(&Perl_set_context) psym_Perl_set_context;
extern decltype(&Perl_stack_grow) psym_Perl_stack_grow;
extern decltype(&Perl_sv_2bool_flags) psym_Perl_sv_2bool_flags;
extern decltype(&Perl_sv_2iv_flags) psym_Perl_sv_2iv_flags;
extern decltype(&Perl_sv_2mortal) psym_Perl_sv_2mortal;
extern decltype(&Perl_sv_2pv_flags) psym_Perl_sv_2pv_flags;
extern decltype(&Perl_sv_setiv) psym_Perl_sv_setiv;
extern decltype(&Perl_sv_setpv) psym_Perl_sv_setpv;
extern decltype(&Perl_sv_setpvn) psym_Perl_sv_setpvn;
extern decltype(&Perl_sys_init3) psym_Perl_sys_init3;
extern XSUBADDR_t psym_boot_DynaLoader;
extern decltype(&perl_alloc) psym_perl_alloc;
extern decltype(&perl_construct) psym_perl_construct;
extern decltype(&perl_destruct) psym_perl_destruct;
extern decltype(&perl_free) psym_perl_free;
extern decltype(&perl_parse) psym_perl_parse;
extern decltype(&perl_run) psym_perl_run;
extern perl_key *psym_PL_thr_key;

// Looks all 39 symbols up in `handle`, in the order above, storing each result (null
// included). Returns 1 when every one was found; otherwise prints "Panic: Some symbols not
// resolvable from %s\n" with `library_name` and returns 0.
int resolve_perl_api(void *handle, const char *library_name);

}  // extern "C"

#endif
