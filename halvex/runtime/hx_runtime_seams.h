// What the runtime floor takes from the process helpers, in one place while
// those helpers are merged in: the memory the system reports as available.
#ifndef HALVEX_RUNTIME_HX_RUNTIME_SEAMS_H
#define HALVEX_RUNTIME_HX_RUNTIME_SEAMS_H

#include "halvex/foundation/hx_types.h"

// Bytes of memory the system reports as available.
u64 hx_runtime_available_memory();

#endif
