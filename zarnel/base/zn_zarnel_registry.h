// The pool registry: the pools open in this process, asked to give memory
// back when the memory manager runs short.
//
// The registry holds opaque pool pointers and never looks inside a pool: it
// reaches one only through two calls that the pool object's code installs
// (zn_zarnel_registry_set_pool_calls): how many index cycles the pool holds
// in a cache mode, and "release some memory". Until they are installed the
// counts are 0 and nothing is ever released.
//
// One registry per process is started by zn_library_initialise and stopped
// by zn_library_finalise; the open and close of a pool add and remove it.
//
// Low memory: while started, the process registry is the memory manager's
// reclaim function (zn_zarnel_registry_low_memory). It asks the pools,
// largest mode-2 index cache first, to release memory, and stops at the
// first that does. A thread that holds the registry mutex (an add growing
// its array, a reclaim asking a pool) is answered false at once, so a
// shortage inside the registry never relocks the registry.
//
// Errors: every precondition is an assertion; the texts are listed with the
// operations. Thread safety: add, remove, contains and reclaim may run on
// any thread at once (the registry mutex "zarnel mutex", level 42); reset,
// start, stop and clear are not locked and run while no other thread uses
// the registry (the API serialises its initialise and finalise).
#ifndef ZARNEL_BASE_ZN_ZARNEL_REGISTRY_H
#define ZARNEL_BASE_ZN_ZARNEL_REGISTRY_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_mutex;
struct zn_zarnel;  // the pool object, opaque here

inline constexpr u32 ZN_REGISTRY_LOCK_LEVEL = 42;

struct zn_zarnel_registry {
  u8 started;       // set by start, cleared by stop
  array_t* pools;   // zn_zarnel* elements, in reclaim order after a reclaim
  hx_mutex* mutex;  // "zarnel mutex", guards pools
};

// ------------------------------------------------------------ pool calls

// Index cycles the pool holds in index cache mode `mode` (1 or 2).
typedef u64 (*zn_pool_cycle_count_fn)(zn_zarnel* pool, u32 mode);
// Releases cached memory of the pool; true when something was released.
// May allocate and take the pool's own locks; called with the registry
// mutex held during a reclaim, without it when an add runs short.
typedef bool (*zn_pool_release_memory_fn)(zn_zarnel* pool);

// Installs the pair (NULL members: the defaults, 0 and false). Installed
// before any pool is added; the pointers are atomic.
void zn_zarnel_registry_set_pool_calls(zn_pool_cycle_count_fn cycle_count,
                                       zn_pool_release_memory_fn release_memory);
// Asks the pool to release memory through the installed call.
bool zn_zarnel_release_memory(zn_zarnel* pool);

// ------------------------------------------------------------ reclaim order

struct zn_reclaim_entry {
  zn_zarnel* pool;
  u64 mode2_cycles;  // index cycles held in cache mode 2
  u64 mode1_cycles;  // index cycles held in cache mode 1
};

// Sorts the entries ascending by (mode2_cycles, mode1_cycles) as unsigned
// numbers; equal entries keep their order. Allocates nothing (it runs while
// memory is short). A reclaim asks the pools from the last entry to the
// first.
void zn_zarnel_registry_reclaim_order(zn_reclaim_entry* entries, u64 n);

// ------------------------------------------------------------ operations
// Each asserts "Zarnel registry pointer is NULL." for a NULL registry and,
// except reset, start, clear and is_started, "Zarnel registry is not
// started." for a registry that is not started.

// Started flag, array and mutex set to none (nothing is freed).
void zn_zarnel_registry_reset(zn_zarnel_registry* r);
// Asserts "Zarnel registry is already started.". Creates the mutex (its
// error, code 10009, is returned and nothing else changes), the empty
// array, installs the reclaim function with the memory manager (when the
// memory budget is set up) and makes r the process registry.
u64 zn_zarnel_registry_start(zn_zarnel_registry* r);
// Clears started, destroys mutex and array, removes the reclaim function
// and the process registry. Pools still registered are forgotten.
void zn_zarnel_registry_stop(zn_zarnel_registry* r);
// Stops r when started, then resets it.
void zn_zarnel_registry_clear(zn_zarnel_registry* r);
bool zn_zarnel_registry_is_started(const zn_zarnel_registry* r);
// Asserts the started registry's array and mutex ("Zarnel registry array is
// NULL.", "Zarnel registry mutex is NULL.").
void zn_zarnel_registry_check(const zn_zarnel_registry* r);

// Appends the pool (asserts "Zarnel pointer is NULL."). When the array
// cannot grow, the pool is asked to release memory with the registry mutex
// released and the append is tried again, as long as the pool releases
// something; otherwise "Out of memory." is fatal.
void zn_zarnel_registry_add(zn_zarnel_registry* r, zn_zarnel* pool);
// Removes the pool's entry, later entries move down; a pool that is not
// registered asserts "Zarnel not found.".
void zn_zarnel_registry_remove(zn_zarnel_registry* r, zn_zarnel* pool);
bool zn_zarnel_registry_contains(zn_zarnel_registry* r, zn_zarnel* pool);
// Leaves the pools in reclaim order and asks them, last to first, to release
// memory; true at the first that does, false when none does (or none is
// registered).
bool zn_zarnel_registry_reclaim(zn_zarnel_registry* r);
// The memory manager's reclaim function: false on a thread that holds a
// registry mutex, when there is no process registry or it is not started;
// otherwise the reclaim of the process registry.
bool zn_zarnel_registry_low_memory();

#endif
