/* A stand-in Perl library for the loader's checks: exports the symbols the runtime looks
 * up, as harmless dummies, minus whatever the build leaves out (OMIT_<symbol>), with the
 * version bytes FAKE_REVISION / FAKE_VERSION. Never runs any Perl. */
#ifndef FAKE_REVISION
#define FAKE_REVISION 5
#endif
#ifndef FAKE_VERSION
#define FAKE_VERSION 36
#endif

#define DUMMY(name) \
    void *name(void); \
    void *name(void) { return 0; }

void *PL_curinterp;
unsigned char PL_use_safe_putenv = 1;
const unsigned char PL_revision = FAKE_REVISION;
const unsigned char PL_version = FAKE_VERSION;
#ifndef OMIT_PL_thr_key
unsigned int PL_thr_key;
#endif
#ifndef OMIT_Perl_hfree_next_entry
DUMMY(Perl_hfree_next_entry)
#endif
#ifdef WITH_Perl_boot_core_Oriel
DUMMY(Perl_boot_core_Oriel)
#endif
DUMMY(Perl_gv_add_by_type)
#ifndef OMIT_Perl_gv_fetchpv
DUMMY(Perl_gv_fetchpv)
#endif
DUMMY(Perl_av_clear)
DUMMY(Perl_av_push)
DUMMY(Perl_av_store)
DUMMY(Perl_av_unshift)
DUMMY(PerlIO_fdopen)
DUMMY(Perl_call_list)
DUMMY(Perl_call_sv)
DUMMY(Perl_croak_nocontext)
DUMMY(Perl_eval_pv)
DUMMY(Perl_free_tmps)
DUMMY(Perl_get_context)
DUMMY(Perl_get_hv)
DUMMY(Perl_get_sv)
DUMMY(Perl_gv_init_pvn)
DUMMY(Perl_gv_stashpvn)
DUMMY(Perl_hv_common_key_len)
DUMMY(Perl_markstack_grow)
DUMMY(Perl_mro_method_changed_in)
DUMMY(Perl_newRV_noinc)
DUMMY(Perl_newSV)
DUMMY(Perl_newSViv)
DUMMY(Perl_newSVpv)
DUMMY(Perl_newSVpvn)
DUMMY(Perl_newXS)
DUMMY(Perl_pop_scope)
DUMMY(Perl_push_scope)
DUMMY(Perl_save_int)
DUMMY(Perl_save_scalar)
DUMMY(Perl_set_context)
DUMMY(Perl_stack_grow)
DUMMY(Perl_sv_2bool_flags)
DUMMY(Perl_sv_2iv_flags)
DUMMY(Perl_sv_2mortal)
DUMMY(Perl_sv_2pv_flags)
DUMMY(Perl_sv_bless)
DUMMY(Perl_sv_setiv)
DUMMY(Perl_sv_setpv)
DUMMY(Perl_sv_setpvn)
DUMMY(Perl_sys_init3)
DUMMY(boot_DynaLoader)
DUMMY(perl_alloc)
DUMMY(perl_construct)
DUMMY(perl_destruct)
DUMMY(perl_free)
DUMMY(perl_parse)
DUMMY(perl_run)
