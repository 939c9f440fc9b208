// The C++ runtime's per-thread exception bookkeeping (__cxa_get_globals, part of the
// Itanium C++ ABI), defined here in place of the static libstdc++'s own. That one reaches
// its thread-local record through __tls_get_addr, which lives in the dynamic loader and
// would add it to the launcher's needed libraries; an executable can use the initial-exec
// model instead, which needs no call at all.
namespace {

struct ExceptionGlobals {  // __cxa_eh_globals of the ABI
    void *caught_exceptions;
    unsigned int uncaught_exceptions;
};

__attribute__((tls_model("initial-exec"))) thread_local ExceptionGlobals exception_globals;

}  // namespace

extern "C" ExceptionGlobals *__cxa_get_globals() noexcept {
    return &exception_globals;
}
extern "C" ExceptionGlobals *__cxa_get_globals_fast() noexcept {
    return &exception_globals;
}
