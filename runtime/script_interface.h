// What the script-facing functions (the XSUBs registered in every interpreter) share: their
// declarations, the instance look-up, and small helpers that do what the usual XS macros do
// but call the Perl library only through the API table. The stock macros that expand to
// Perl_* calls (SvIV, SvPV, SvTRUE, EXTEND, newSViv, sv_2mortal, croak ...) must not be used
// in the runtime: the library is never linked.
//
// A croak leaves an XSUB through a long jump, so XSUB bodies hold no objects with
// destructors and release what they own before anything that may croak.
#ifndef FERRULE_SCRIPT_INTERFACE_H
#define FERRULE_SCRIPT_INTERFACE_H

#include <cstdlib>
#include <string_view>

#include "perl_api.h"
#include "runtime_state.h"
// After perl.h, which perl_api.h includes.
#include <XSUB.h>

// Module loading from the bundle.
XS_EXTERNAL(XS_INC);
XS_EXTERNAL(XS_Ferrule__use);
XS_EXTERNAL(XS_Ferrule__dlmap);
XS_EXTERNAL(XS_Ferrule_dl_reg);
XS_EXTERNAL(XS_Ferrule__dyndll);
XS_EXTERNAL(XS_Ferrule__length);
XS_EXTERNAL(XS_Ferrule__native_inc);
// The other script-facing functions.
XS_EXTERNAL(XS_Ferrule__init);
XS_EXTERNAL(XS_Ferrule_exe);
XS_EXTERNAL(XS_Ferrule_bfs);
XS_EXTERNAL(XS_Ferrule_get_temp_dir);
XS_EXTERNAL(XS_Ferrule_no_linestr);
XS_EXTERNAL(XS_Ferrule__clean);
XS_EXTERNAL(XS_Ferrule__noexec);
// The compile check and envelope.
XS_EXTERNAL(XS_Ferrule__check);
// What the set-up code leaves to the runtime: compiling its sections on first use, and the
// routines and overloading it installs at every start.
XS_EXTERNAL(XS_Ferrule__Setup_later);
XS_EXTERNAL(XS_Ferrule__Setup_prepare);

extern "C" {

// The RuntimeInstance bound to the interpreter through $Ferrule::_vessel; croaks with
// "Panic: _vessel not defined" when the variable is missing or holds no integer.
RuntimeInstance *fetch_vessel(pTHX);

}  // extern "C"

namespace script {

// Raises a Perl error with a fixed message (never a format: messages may hold '%').
[[noreturn]] inline void raise(const char *message) {
    psym_Perl_croak_nocontext("%s", message);
    std::abort();  // croak never returns; this only tells the compiler so
}

// SvIV, with get-magic.
inline IV integer_value(pTHX_ SV *sv) {
    return SvIOK_nog(sv) ? SvIVX(sv) : psym_Perl_sv_2iv_flags(aTHX_ sv, SV_GMAGIC);
}

// SvPV, with get-magic; the text is zero-terminated.
inline const char *string_value(pTHX_ SV *sv, STRLEN *length) {
    if (SvPOK_nog(sv)) {
        *length = SvCUR(sv);
        return SvPVX_const(sv);
    }
    return psym_Perl_sv_2pv_flags(aTHX_ sv, length, SV_GMAGIC);
}

// SvTRUE, with get-magic.
inline bool is_true(pTHX_ SV *sv) {
    return sv != nullptr && psym_Perl_sv_2bool_flags(aTHX_ sv, SV_GMAGIC);
}

inline SV *mortal(pTHX_ SV *sv) {
    return psym_Perl_sv_2mortal(aTHX_ sv);
}

// An archive handle's number, the Perl-side identity of an archive.
inline IV handle_number(const bfs_handle *handle) {
    return static_cast<IV>(reinterpret_cast<intptr_t>(handle));
}

// The text of the entry INC reads for NAME (`first` as INC's first argument when it had two
// or more), as a mortal; null when no archive holds it. Sets $Ferrule::_bfs as INC does.
SV *read_inc_entry(pTHX_ RuntimeInstance *instance, SV *first, const char *name, STRLEN length);

// Compiles the section NAME of the set-up code ("#section NAME" of "*SETUP") once per
// interpreter, as Ferrule::Setup::later(NAME) does.
void compile_setup_section(pTHX_ std::string_view name);

// Leaves no result (XSRETURN_EMPTY).
inline void return_empty(pTHX_ I32 ax) {
    PL_stack_sp = PL_stack_base + ax - 1;
}

// Leaves `value` as the single result in ST(0), growing the stack when the call had no
// argument (ST(0) may then lie past its end).
inline void return_one(pTHX_ I32 ax, SV *value) {
    if (PL_stack_base + ax > PL_stack_max) {
        psym_Perl_stack_grow(aTHX_ PL_stack_sp, PL_stack_sp, PL_stack_base + ax - PL_stack_sp);
    }
    PL_stack_base[ax] = value;
    PL_stack_sp = PL_stack_base + ax;
}

}  // namespace script

#endif
