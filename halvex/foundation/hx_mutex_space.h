// The mutex space: locks on arbitrary fixed-size byte strings (lock names)
// without a lock object per name.
//
// Each name in use maps to a reference-counted record holding a mutex (an
// hx_mutex for kind 0, a mutex_shared for kind 1). A record's count is the
// number of holders and waiters of its name plus the lookups in progress.
// Records of names that nobody holds stay in the table until a sweep, which
// follows every 100th unlock and returns idle records to a pool of free
// records for reuse.
//
// The block store locks clusters and BLOBs by number through spaces.
//
// Failures: creation answers NULL; everything else is an assertion with the
// texts below. Lock modes are those of hx_mutex_shared.h (used by kind 1
// only); an unlock names the mode in which the name was locked.
//
// Thread safety: any thread may lock and unlock names. Lookups run under the
// space's main lock held shared and change counts only atomically; inserting
// a name and sweeping run under it held exclusive. No operation holds the
// main lock while it waits for a name's mutex. Destroying runs while no
// thread uses the space.
#ifndef HALVEX_FOUNDATION_HX_MUTEX_SPACE_H
#define HALVEX_FOUNDATION_HX_MUTEX_SPACE_H

#include "halvex/foundation/hx_mutex_shared.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 MUTEX_SPACE_MAG1 = 0xC04122AF;
inline constexpr u32 MUTEX_SPACE_MAG2 = 0x9B3E2CC1;
inline constexpr u32 MUTEX_SPACE_RECORD_MAGIC = 0x505C382F;
inline constexpr u32 MUTEX_SPACE_SWEEP_INTERVAL = 100;

// Kinds of space.
inline constexpr u32 MUTEX_SPACE_PLAIN = 0;   // hx_mutex per name
inline constexpr u32 MUTEX_SPACE_SHARED = 1;  // mutex_shared per name

struct mutex_space;

// A space for names of lockname_size bytes (at least 4: "Lockname_size must
// be at least 4."), with expected_names + 100 records made ahead. kind above
// 1 asserts "Unknown mutex space kind.". `name` names the space's mutexes
// ("%s main mutex", "%s mutex space shared mutex"); `level` is given to the
// records' mutexes. NULL on failure.
mutex_space* mutex_space_create(const char* name, u64 lockname_size, u64 expected_names, u32 level,
                                u32 kind);
// Asserts "NULL.", "Magic1." or "Magic2."; true when all is well.
bool mutex_space_check(const mutex_space* space);
// Frees everything, also records of names still held.
void mutex_space_destroy(mutex_space* space);

// Locks the name (lockname_size bytes at `lockname`), blocking.
void mutex_space_lock(mutex_space* space, u32 type, const void* lockname);
// Tries to lock the name; a failed try leaves the record's count unchanged.
bool mutex_space_trylock(mutex_space* space, u32 type, const void* lockname);
// Unlocks the name, locked by this thread in `type`.
void mutex_space_unlock(mutex_space* space, u32 type, const void* lockname);
// A statement that the caller holds the name; checks nothing.
inline void mutex_space_assert_locked(mutex_space*, u32, const void*) {}

// Makes n more free records ahead of need, under the main lock held
// exclusive. False when a record cannot be made.
bool mutex_space_reserve(mutex_space* space, u64 n);

// Figures for tests and diagnostics, read under the main lock: names in the
// table (held, waited for or idle until the next sweep), free records, and
// the reference count of one name (HX_NONE32 when it is not in the table).
u64 mutex_space_get_name_count(mutex_space* space);
u64 mutex_space_get_free_count(mutex_space* space);
u32 mutex_space_get_reference_count(mutex_space* space, const void* lockname);

#endif
