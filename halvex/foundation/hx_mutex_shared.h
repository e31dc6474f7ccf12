// The shared mutex: a reader/writer lock in which writers are not starved.
//
// A mutex_shared is a POSIX reader/writer lock plus a gate, an hx_mutex of
// the same name. Readers pass the gate on their way in and release it at
// once; a writer takes the gate, waits for the write lock and keeps the gate
// until it unlocks. So once a writer waits, readers that arrive later wait
// at the gate behind it: a stream of readers cannot starve a writer.
//
// Lock modes are the codes below (also used by mutex spaces and by the block
// store's callers). A hold must be released in the mode in which it was
// taken, by the thread that took it: an exclusive hold released as shared
// leaves the gate held.
//
// Embedded (mutex_shared_init ... mutex_shared_finalise) or allocated
// (mutex_shared_create ... mutex_shared_destroy). The name is not copied and
// must outlive the mutex; it may be NULL.
//
// Failures: creation reports a refusal of the system by its result (false
// or NULL); every other failure is an assertion with the texts below.
//
// Thread safety: any thread may lock and unlock; set-up and finalising run
// while no other thread uses the mutex.
#ifndef HALVEX_FOUNDATION_HX_MUTEX_SHARED_H
#define HALVEX_FOUNDATION_HX_MUTEX_SHARED_H

#include <pthread.h>

#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 MUTEX_SHARED_MAG1 = 0xF5DD92C7;
inline constexpr u32 MUTEX_SHARED_MAG2 = 0x8B378218;

// Lock modes (mutex_shared_lock_type).
inline constexpr u32 MUTEX_SHARED_UNLOCKED = 0x076C84A3;
inline constexpr u32 MUTEX_SHARED_LOCK_SHARED = 0x076C84A4;
inline constexpr u32 MUTEX_SHARED_LOCK_EXCLUSIVE = 0x076C84A5;

struct mutex_shared {
  u32 mag1;                 // MUTEX_SHARED_MAG1 while usable
  const char* name;         // the caller's text, not copied; may be NULL
  pthread_rwlock_t rwlock;  // default attributes
  hx_mutex gate;            // same name; held by a writer from lock to unlock
  u32 mag2;                 // MUTEX_SHARED_MAG2 while usable
};

// "unlocked", "lock shared" or "lock exclusive"; any other code asserts
// "Unknown lock type %d." and answers "".
const char* mutex_shared_lock_type_text(u32 type);

// Sets up an embedded shared mutex (a NULL object asserts "NULL shared mutex
// object."). False when the system refuses the reader/writer lock. The
// level is not used.
bool mutex_shared_init(mutex_shared* ms, const char* name, u32 level);
// Allocates and sets up; NULL (nothing left allocated) on refusal.
mutex_shared* mutex_shared_create(const char* name, u32 level);

// Asserts "mutex_shared is NULL.", "Magic1 is wrong." or "Magic2 is
// wrong."; run on entry to every operation below. True when all is well.
bool mutex_shared_check(const mutex_shared* ms);

// Ends an embedded shared mutex (unlocked, no longer in use); stores the
// complements of the guard words.
void mutex_shared_finalise(mutex_shared* ms);
// Finalises and frees.
void mutex_shared_destroy(mutex_shared* ms);

// Blocks until held in `type` (shared or exclusive). Another code asserts
// "Trying to lock shared mutex \"%s\" with %s."; a failure of the system
// asserts "Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.".
void mutex_shared_lock(mutex_shared* ms, u32 type);
// Takes `type` at once or returns false (gate or lock busy).
bool mutex_shared_trylock(mutex_shared* ms, u32 type);
// Releases a hold taken in `type`. A failure asserts "Trying to unlock
// shared mutex \"%p\" has failed. Err: %d.".
void mutex_shared_unlock(mutex_shared* ms, u32 type);

// Statements of the lock state a caller requires; they check nothing.
inline void mutex_shared_check_state(mutex_shared*, u32) {}
inline void mutex_shared_verify_state(mutex_shared*, u32) {}

const char* mutex_shared_get_name(const mutex_shared* ms);

#endif
