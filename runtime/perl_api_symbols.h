// Every function and variable of the Perl library that the runtime uses, once, in the order
// the API table is filled. The table's declarations and definitions, the lookup, the
// launcher's export list (generated from this file at build time) and the test of what the
// launcher exports all come from this list: adding a symbol is one line here.
//
// FERRULE_PERL_API(FUNCTION, POINTER) expands FUNCTION(name) for a function typed from the
// library's own prototype, and POINTER(type, name) for a variable (a pointer to it) or a
// function that the headers declare no prototype for. The file includes nothing, so code
// without the Perl headers can list the names too.
#ifndef FERRULE_PERL_API_SYMBOLS_H
#define FERRULE_PERL_API_SYMBOLS_H

// clang-format off
#define FERRULE_PERL_API(FUNCTION, POINTER) \
    POINTER(PerlInterpreter **, PL_curinterp)  \
    POINTER(bool *, PL_use_safe_putenv)        \
    FUNCTION(Perl_av_clear)                    \
    FUNCTION(Perl_av_push)                     \
    FUNCTION(Perl_av_store)                    \
    FUNCTION(Perl_av_unshift)                  \
    FUNCTION(PerlIO_fdopen)                    \
    FUNCTION(Perl_call_list)                   \
    FUNCTION(Perl_call_sv)                     \
    FUNCTION(Perl_croak_nocontext)             \
    FUNCTION(Perl_eval_pv)                     \
    FUNCTION(Perl_free_tmps)                   \
    FUNCTION(Perl_get_context)                 \
    FUNCTION(Perl_get_hv)                      \
    FUNCTION(Perl_get_sv)                      \
    FUNCTION(Perl_gv_add_by_type)              \
    FUNCTION(Perl_gv_fetchpv)                  \
    FUNCTION(Perl_gv_stashpvn)                 \
    FUNCTION(Perl_hv_common_key_len)           \
    FUNCTION(Perl_markstack_grow)              \
    FUNCTION(Perl_mro_method_changed_in)       \
    FUNCTION(Perl_gv_init_pvn)                 \
    FUNCTION(Perl_newRV_noinc)                 \
    FUNCTION(Perl_newSV)                       \
    FUNCTION(Perl_newSViv)                     \
    FUNCTION(Perl_newSVpv)                     \
    FUNCTION(Perl_newSVpvn)                    \
    FUNCTION(Perl_newXS)                       \
    FUNCTION(Perl_pop_scope)                   \
    FUNCTION(Perl_push_scope)                  \
    FUNCTION(Perl_save_int)                    \
    FUNCTION(Perl_save_scalar)                 \
    FUNCTION(Perl_set_context)                 \
    FUNCTION(Perl_stack_grow)                  \
    FUNCTION(Perl_sv_2bool_flags)              \
    FUNCTION(Perl_sv_2iv_flags)                \
    FUNCTION(Perl_sv_2mortal)                  \
    FUNCTION(Perl_sv_2pv_flags)                \
    FUNCTION(Perl_sv_bless)                    \
    FUNCTION(Perl_sv_setiv)                    \
    FUNCTION(Perl_sv_setpv)                    \
    FUNCTION(Perl_sv_setpvn)                   \
    FUNCTION(Perl_sys_init3)                   \
    POINTER(XSUBADDR_t, boot_DynaLoader)       \
    FUNCTION(perl_alloc)                       \
    FUNCTION(perl_construct)                   \
    FUNCTION(perl_destruct)                    \
    FUNCTION(perl_free)                        \
    FUNCTION(perl_parse)                       \
    FUNCTION(perl_run)                         \
    POINTER(perl_key *, PL_thr_key)
// clang-format on

#endif
