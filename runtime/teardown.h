// Destroying an instance's interpreter (teardown.cpp).
#ifndef FERRULE_RUNTIME_TEARDOWN_H
#define FERRULE_RUNTIME_TEARDOWN_H

#include "runtime_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* vessel_destruct's work; returns what perl_destruct returned (the interpreter's exit status,
 * as perl's own main exits with it), or -1 when the instance had no interpreter. */
int destroy_instance(RuntimeInstance *instance);

#ifdef __cplusplus
}
#endif

#endif
