// Loading the cycles of an opened index on several threads
// (IndexLoadThread): each thread takes the next cycle number and loads it
// into the index cache; the first error stops the others and is returned.
//
// The thread count is the setting "blocklet_index.load_threads"; a value
// above 1000 is taken as 1000 with a Warning, never more threads than
// cycles are started.
//
// Thread safety: the caller holds the index alone during the call.
#ifndef ZARNEL_INDEX_ZN_INDEX_LOAD_H
#define ZARNEL_INDEX_ZN_INDEX_LOAD_H

#include "halvex/foundation/hx_types.h"

struct hx_progress;
struct log_object;
struct zn_index;
struct zn_settings;

// Loads every cycle of `x`, counting them on a child of `parent` (may be
// nullptr). Returns an error stack the caller owns; 0 on success.
u64 zn_index_load_parallel(zn_index* x, log_object* log, hx_progress* parent,
                           const zn_settings* settings);

// Registers the documentation of "blocklet_index.load_threads"; once at
// program start, idempotent and safe from any thread.
void zn_index_load_register_documentation();

#endif
