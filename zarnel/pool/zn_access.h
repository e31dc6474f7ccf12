// Access control of one store: which operations may run together.
//
// Every operation on a store runs under a grant of this object. Readers and
// writers share the store; maintenance that rewrites it takes it alone; at
// most one compaction, one repository verification and one liberation run
// at a time. A request is tested against the grants in force under the
// object's mutex and either granted, refused (code 10019, with the reason),
// or made to wait for a release.
//
// Access modes and what a grant of each holds:
//   0 ZN_ACCESS_SHARED_READ      one shared read
//   1 ZN_ACCESS_SHARED_WRITE     one shared read and one shared write
//   2 ZN_ACCESS_EXCLUSIVE_WRITE  exclusive write (shared readers continue)
//   3 ZN_ACCESS_EXCLUSIVE        exclusive read and exclusive write
// Which requests the grants in force refuse (R):
//   request \ in force   shared reads  shared writes  mode 2  mode 3
//   0 shared read                                              R
//   1 shared write                                    R        R
//   2 exclusive write                  R              R        R
//   3 exclusive          R             R              R        R
// Operations: a verify is refused while a verify runs, a compaction while a
// compaction runs, a liberation while a liberation runs, whatever the mode.
//
// No fairness: waiting requests are not queued. After every release each
// waiter tests again and whichever finds its request compatible goes first,
// so exclusive requests can be outrun by a stream of shared ones.
//
// Errors: refusals and creation failures are error stacks the caller frees.
// Unknown modes and wait styles, releases that do not match the state and
// bad guard words are assertions.
//
// Thread safety: every function of the access object may be called from any
// thread; all its state lives under its mutex (lock level 6), which is never
// held while a thread sleeps on a waiter. A grant record belongs to the
// caller between acquire and release.
#ifndef ZARNEL_POOL_ZN_ACCESS_H
#define ZARNEL_POOL_ZN_ACCESS_H

#include <cstddef>

#include "halvex/containers/hx_list.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_access_mode.h"

struct condition;
struct hx_mutex;
struct log_object;

inline constexpr u32 ZN_ACCESS_MUTEX_LEVEL = 6;
inline constexpr u32 ZN_ACCESS_MAG2 = 0xEF5DE000;
inline constexpr u32 ZN_ACCESS_LOCK_MAG2 = 0xE48347F8;
inline constexpr u32 ZN_ACCESS_WAITER_MAG2 = 0xACA8ED6F;

// A grant (object kind "zarnel access lock").
struct zn_access_lock {
  u32 mag1;       // ZN_KIND_ZARNEL_ACCESS_LOCK while alive
  u32 mode;       // the access mode granted
  u32 operation;  // the operation granted
  u64 ticket;     // the grant's number, counted from 1 per access object
  u32 mag2;       // ZN_ACCESS_LOCK_MAG2 while alive
};

// A caller waiting for the grants that were active when it called (object
// kind "zarnel access waiter").
struct zn_access_waiter {
  u32 mag1;            // ZN_KIND_ZARNEL_ACCESS_WAITER while alive
  u64 ticket;          // the last ticket when the waiter was made
  u64 outstanding;     // grants of that time not yet released
  condition* changed;  // signalled when outstanding reaches 0
  hx_mutex* mutex;     // guards outstanding; "access mutex", no lock level
  u32 mag2;            // ZN_ACCESS_WAITER_MAG2 while alive
};

// One zn_access_wait_for_running call in the access object's list; lives
// on the caller's stack.
struct zn_access_waiting {
  zn_access_waiter* waiter;  // the call's waiter
  link_t link;               // in zn_access::waiters
};

inline zn_access_waiting* zn_access_waiting_of(link_t* link) {
  return reinterpret_cast<zn_access_waiting*>(reinterpret_cast<char*>(link) -
                                              offsetof(zn_access_waiting, link));
}

// The access object of a store (object kind "zarnel access").
struct zn_access {
  u32 mag1;             // ZN_KIND_ZARNEL_ACCESS while alive
  log_object* log;      // the store's log (not owned)
  hx_mutex* mutex;      // "access mutex", level 6: guards everything below
  condition* released;  // broadcast on every release
  u64 shared_readers;   // grants of modes 0 and 1
  u64 shared_writers;   // grants of mode 1
  u8 exclusive_read;    // a mode 3 grant is in force
  u8 exclusive_write;   // a mode 2 or 3 grant is in force
  u8 verify_running;    // a verify grant is in force
  u8 compact_running;   // a compaction grant is in force
  u8 liberate_running;  // a liberation grant is in force
  u64 last_ticket;      // ticket of the latest grant (0: none yet)
  u64 active_grants;    // grants not yet released
  link_t waiters;       // zn_access_waiting records of calls in progress
  u32 mag2;             // ZN_ACCESS_MAG2 while alive
};

// ------------------------------------------------------------ access object

// Creates the mutex and the condition, then the object (*out). A failure
// returns the failed creation's stack (code 10009), frees what was made and
// leaves *out NULL.
u64 zn_access_create(zn_access** out, log_object* log);

// Frees the object. A grant still in force asserts "Access still locked."
// (the object is freed all the same when the handler returns). No thread may
// be waiting in it.
void zn_access_destroy(zn_access* access);

// Asserts "NULL.", "Mag1.", "Mag2.".
void zn_access_check(const zn_access* access);

// Asks for a grant of `mode` for `operation`. With ZN_ACCESS_WAIT it returns
// once the request is compatible (0, *grant set); with ZN_ACCESS_TRY_ONCE a
// refusal is returned as a stack of code 10019 naming the reason (*grant
// NULL). Any other wait style asserts "Unknown wait style."; an unknown mode
// asserts "Unknown access mode.". The grant is the caller's until
// zn_access_release.
u64 zn_access_acquire(zn_access* access, u32 mode, u32 operation, u32 wait_style,
                      zn_access_lock** grant);

// Gives a grant back and frees it; wakes the waiting requests and counts
// the grant off every waiter older than it. A release that does not match
// the state asserts ("No shared read operation running.", "No shared write
// operation running.", "No exclusive read operation running.", "No exclusive
// write operation running.", "Verify is not running.", "Compact is not
// running.", "Liberate is not running.").
void zn_access_release(zn_access* access, zn_access_lock* grant);

// Returns once every grant active at the time of the call has been released;
// grants made later are not waited for. 0, or the error of creating the
// waiter (code 10009). The log is used for nothing but is the caller's.
u64 zn_access_wait_for_running(zn_access* access, log_object* log);

// True for mode 0, false for 1 to 3; "Unknown access mode." otherwise.
bool zn_access_mode_is_read_only(u32 mode);

// ------------------------------------------------------------ grant record

// A new grant record (never NULL; allocation failure is the allocator's
// assertion).
zn_access_lock* zn_access_lock_create(u32 mode, u32 operation, u64 ticket);
void zn_access_lock_destroy(zn_access_lock* grant);
// Asserts "NULL.", "Mag1.", "Mag2.".
void zn_access_lock_check(const zn_access_lock* grant);
u32 zn_access_lock_get_mode(const zn_access_lock* grant);
u32 zn_access_lock_get_operation(const zn_access_lock* grant);
u64 zn_access_lock_get_ticket(const zn_access_lock* grant);

// ------------------------------------------------------------ waiter

// A waiter for `outstanding` grants numbered up to `ticket`. *out must be
// NULL on entry ("Null access waiter check."). A failure returns code 10009
// with nothing left behind.
u64 zn_access_waiter_create(u64 ticket, u64 outstanding, log_object* log, zn_access_waiter** out);
// Sleeps until the outstanding count is 0.
void zn_access_waiter_wait(zn_access_waiter* waiter);
// A grant numbered `ticket` was released: one less outstanding when the
// grant is not newer than the waiter; the sleeper is woken at 0.
void zn_access_waiter_notify(zn_access_waiter* waiter, u64 ticket);
// The outstanding count, read under the waiter's mutex.
u64 zn_access_waiter_get_count(zn_access_waiter* waiter);
void zn_access_waiter_destroy(zn_access_waiter* waiter);
// Asserts "access_waiter is NULL.", "Access waiter MAG1.", "Access waiter
// MAG2.".
void zn_access_waiter_check(const zn_access_waiter* waiter);

#endif
