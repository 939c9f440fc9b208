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

#include "perl_api_symbols.h"

extern "C" {

// psym_NAME for each symbol of perl_api_symbols.h.
#define FERRULE_DECLARE_FUNCTION(name) extern decltype(&name) psym_##name;
#define FERRULE_DECLARE_POINTER(type, name) extern type psym_##name;
FERRULE_PERL_API(FERRULE_DECLARE_FUNCTION, FERRULE_DECLARE_POINTER)
#undef FERRULE_DECLARE_FUNCTION
#undef FERRULE_DECLARE_POINTER

// Looks every symbol of the list up in `handle`, in its order, storing each result (null
// included). Returns 1 when every one was found; otherwise prints "Panic: Some symbols not
// resolvable from %s\n" with `library_name` and returns 0.
int resolve_perl_api(void *handle, const char *library_name);

}  // extern "C"

#endif
