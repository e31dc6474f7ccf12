// The parallel load: every cycle of an opened index brought into its cache
// form at once by a pool of worker threads (IndexLoadThread), so that a
// large index does not pay its load cost piecemeal under live traffic. The
// resize runs it at its end when the index had been loaded before.
//
// Workers take cycle numbers one at a time from one shared atomic counter
// (fast and slow cycles balance), lock the cycle, load it, unlock it and
// count it on a shared progress report "Loading blocklet index (with %u
// threads)". The calling thread only starts, joins and cleans up.
//
// The worker count is the key/value parameter
// "blocklet_index.load_threads" (1 to 4294967295). Unset: 4 x
// IndexFileCount. Present but not a valid count: the same, with the
// Warning "Failed to parse a valid index load thread count. Defaulting to
// %u threads.". Above 1000 (each worker has a 512 KiB stack): 1000, with a
// Warning. Workers beyond the cycle count would find nothing to do and are
// not started; the report still names the configured count.
//
// Thread safety: the caller holds the index alone (open or resize); the
// workers use only the index's cycle locks.
#ifndef ZARNEL_INDEX_ZN_INDEX_LOAD_H
#define ZARNEL_INDEX_ZN_INDEX_LOAD_H

#include "halvex/foundation/hx_types.h"

struct hx_progress;
struct log_object;
struct zn_index;
struct zn_settings;

// The parameter's name, its bound, and its documentation text as printed.
inline constexpr const char* ZN_INDEX_LOAD_THREADS_KEY = "blocklet_index.load_threads";
inline constexpr u32 ZN_INDEX_LOAD_MAX_THREADS = 1000;
inline constexpr u64 ZN_INDEX_LOAD_STACK_SIZE = 524288;
extern const char* const zn_index_load_documentation_text;

// Loads every cycle of `x` unless it is already loaded (then at once, no
// report), then sets its loaded flag. The report is created under
// `parent`'s observe object (parent may be NULL). On failure: the first
// failing worker's error stack in creation order, after every worker
// ended; every cycle unlocked, the loaded flag left clear. A thread that
// cannot be started is code 50010 ("Internal reference #0CC8BA33.", "Out
// of memory or other system resources.", "Error launching thread."), after
// the started workers finished. The caller owns the error stack.
u64 zn_index_load_parallel(zn_index* x, log_object* log, hx_progress* parent,
                           const zn_settings* settings);

// The worker count the load would use, with its Warnings logged (log may
// be NULL).
u32 zn_index_load_thread_count(log_object* log, const zn_settings* settings);

// Registers the parameter's documentation with the key/value store; any
// number of calls from any threads register it once. The module also
// registers it when the program loads (and removes it at exit), so the
// call is for programs that want it listed before anything else runs.
void zn_index_load_register_documentation();

#endif
