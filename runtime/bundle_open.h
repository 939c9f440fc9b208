// Opening bundles into instances and reading their entries (bundle_open.cpp).
#ifndef FERRULE_RUNTIME_BUNDLE_OPEN_H
#define FERRULE_RUNTIME_BUNDLE_OPEN_H

#include "runtime_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a bundle (from `path`, or from the parent's current archive) into a new instance. */
RuntimeInstance *open_instance(const char *path, RuntimeInstance *parent);
/* Opens a shared bundle file and pushes it on the instance's shared_list. */
SharedBundle *attach_shared_bundle(RuntimeInstance *instance, const char *path, int searchable);
/* New zero-terminated copy of the named entry (caller frees), or null. Unpacks under the
 * mutex; reports "Panic: Can't extract %s" with `label` when unpacking fails. */
char *extract_entry(const bfs_header *archive, const char *name, const char *label);

#ifdef __cplusplus
}
#endif

#endif
