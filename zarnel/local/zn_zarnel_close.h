// Closing an open pool: every member the opening code filled is handled and
// cleared in a fixed order (the registry entry, threads and queues, the
// data structures, the states and statistics saved on request, the lock
// file, the access object and the work queue), so that afterwards the pool
// object holds only what zn_zarnel_create made and may be destroyed or
// opened again.
//
// Every step runs even after a failure, and a member that is not there (a
// pool opened only in part) is skipped without error. The steps:
//    1. the pool leaves the pool registry;
//    2. the pending-work thread is joined (it is never started);
//    3. the verify scrub (never made);
//    4. the work queue is terminated (destroyed at step 19);
//    5. the retrieve queue, 6. the BLOB tree, 7. the blocklet parsing
//       context are destroyed;
//    8. the cluster cache is closed (written back and flushed);
//    9. the integrity object, 10. the blocklet extractor are destroyed;
//   11. the master journal is destroyed; 12. the blocklet index is closed;
//   13. the quarantine store is destroyed;
//   14. with `save`, the states are written (not forced), then destroyed;
//   15. with `save`, the statistics are written, then destroyed;
//   16. the lock file is released and deleted (only released, the file
//       left, when an earlier step failed), and the root leaves this
//       process's set of open roots;
//   17. the pattern blocklet matcher is destroyed; 18. the blocklet filter
//       (a pool without reference counts has one) is destroyed;
//   19. the access object (it must hold no grant), then the work queue;
//   20. the open time becomes 0.
// The registry lets go of the pool first: a low-memory reclaim on another
// thread asks each registered pool for its index's cycles, and must not
// find one whose index is being closed.
//
// The lock file goes after the states and statistics are written, as the
// last step that touches the disk: while another process could take it,
// nothing of this one writes the admin files any more. And a lock file
// left behind means the process that held it never got that far: the next
// open treats the stop as unclean. A close with a failed step did not get
// that far either (its states or a structure may be stale), so it leaves
// the file too.
//
// Errors: the first failing step's error with the later ones merged into
// it, and "Error closing the Zarnel." added; 0 when every step succeeded.
// A record carrying a pending-work thread or a verify scrub asserts
// ("Pending-work thread is not supported.", "Verify scrub is not
// supported."): nothing makes them.
//
// Thread safety: one thread, with no transaction left on the pool.
#ifndef ZARNEL_LOCAL_ZN_ZARNEL_CLOSE_H
#define ZARNEL_LOCAL_ZN_ZARNEL_CLOSE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_zarnel;

// Closes the pool as described above (`save`: write the states and the
// statistics files). A pool never opened, or closed already, closes
// without error.
u64 zn_zarnel_close(zn_zarnel* pool, bool save, log_object* log);

// As zn_zarnel_close without saving, leaving the lock file in place even
// when every step succeeds: for an open that fails after finding the file
// left by an unclean stop, so that the next open still sees that stop.
u64 zn_zarnel_close_keeping_lock_file(zn_zarnel* pool, log_object* log);

// ------------------------------------------------------------ test seam
// Test-only; process-wide. Called with each step's number (1 to 20) just
// before the step runs; NULL turns it off.
typedef void (*zn_zarnel_close_step_fn)(void* arg, zn_zarnel* pool, u32 step);
void zn_zarnel_close_set_step_hook(zn_zarnel_close_step_fn hook, void* arg);

#endif
