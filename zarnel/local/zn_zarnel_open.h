// Making a pool on disk and opening it: the one place that assembles a
// local store from its parts.
//
//   u64 es = zn_zarnel_create_on_disk("/data/pool/", settings, log);  // once
//   zn_zarnel* pool = zn_zarnel_create("/data/pool/");
//   zn_zarnel_open_options options;
//   es = zn_zarnel_open(pool, 0, &options, log);
//   ... local transactions on the pool ...
//   es = zn_zarnel_close(pool, true, log);                   // zn_zarnel_close.h
//   zn_zarnel_destroy(pool);
//
// Create makes every structure with its own create, so that the first open
// finds each one whole and warns about nothing, and writes "admin/" (the
// settings file, the states with their backup, the statistics) last, under
// a temporary name that is renamed into place with the root synced: a root
// is a pool once "admin/" is there (zn_zarnel_check_directory), so an
// interrupted create leaves no pool, and a later create over its leftovers
// removes them (the known sub-directories and the temporary "admin/" only;
// nothing else of the root is touched) and starts again.
//
// Open fills the pool object in a fixed order, each step needing the ones
// before it:
//   1. the directory test (zn_zarnel_check_directory);
//   2. the lock file "admin/file_lock.txt", counted into the statistics
//      object, which is created empty first; a lock file already there
//      means the last process to open the pool did not close it;
//   3. the settings file into the current settings (an older file is
//      upgraded and written back), copied into the pending settings; the
//      extra parameters (INIFilePath);
//   4. the states (falling back to their backup), the statistics;
//   5. the access object and the quarantine store on "quarantine/";
//   6. the blocklet index on "index/", the blocklet extractor, the cluster
//      cache on "clusters/" (not started: it starts on first use), the BLOB
//      tree on "blobs/", the retrieve queue, the blocklet parsing context,
//      the pattern blocklet matcher and, with ReferenceCounting_ 0, the
//      blocklet filter (LiberateClusterCount clusters of a full blocklet
//      table each);
//   7. the master journal on "journal/";
//   8. the integrity object, unclean when step 2 found the lock file, handed
//      to the cluster cache (which then verifies the journal's clusters at
//      check-out); when it checks, the states are written at once, so the
//      run's new integrity tag is on disk before any cluster bears it;
//      then recovery (maint/zn_verify_recovery.h), in one local transaction
//      holding the whole pool: when the integrity object checks, the
//      clean-up after an unclean stop, which ends by emptying the journal
//      and clearing the unclean mark; when the stored compact-clusters
//      state differs from StoreCompactClusters, the reuse table's check. A
//      failed or killed recovery leaves the journal and the mark: the next
//      open repeats it;
//   9. the work queue, the pool registry's entry and the open time.
// The pending-work thread is never started. Both recovery modes act alike:
// the open recovers before it returns.
//
// A failed open has closed what it opened (zn_zarnel_close without saving)
// and released the lock file, leaving the file on disk when step 2 found
// it there (the next open still sees the unclean stop): the pool object
// may be destroyed or opened again. A root that this process holds open already (through any pool
// object) is refused with 10019 before its lock file is touched.
//
// Errors: error stacks the caller owns (0 is success). Misuse asserts: a
// NULL pool or settings, a pool that is open already ("Zarnel is already
// open."), a recovery mode above 1.
//
// Thread safety: create, open and close of one pool run on one thread;
// different roots may be created, opened and closed on several threads at
// once (the set of open roots has its own mutex, taken alone).
#ifndef ZARNEL_LOCAL_ZN_ZARNEL_OPEN_H
#define ZARNEL_LOCAL_ZN_ZARNEL_OPEN_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_settings;
struct zn_zarnel;

// Recovery modes of zn_zarnel_open (the handle's recovery words); they act
// alike.
inline constexpr u32 ZN_ZARNEL_RECOVER_FOREGROUND = 0;
inline constexpr u32 ZN_ZARNEL_RECOVER_BACKGROUND = 1;

// The temporary name "admin/" is written under by create.
inline constexpr const char* ZN_ZARNEL_CREATE_ADMIN_TEMPORARY = "admin.creating/";

struct zn_zarnel_open_options {
  bool operation_logging = false;  // the pool logs every BLOB operation
};

// Makes a pool under root_directory (ending with '/'; made with its parents
// when missing) with `settings`, which must pass every setting's rule and
// the cluster header log's consistency check (code 9 with the rule's text
// otherwise; nothing is made). A root that holds a pool already ("admin/"
// there) is code 2 "A Zarnel already exists in \"%s\."" and is not touched.
// A create first makes its in-progress mark (ZN_ZARNEL_CREATE_ADMIN_TEMPORARY)
// and syncs the root. A root without "admin/" and without that mark that
// holds a directory of a pool structure's name (index/, backup/...) is
// another's: code 2 naming what it holds, nothing touched. Other failures
// are the failing structure's error with "Error creating the Zarnel in
// \"%s\"." added; what was made stays, under the mark, until the next
// create removes it. The settings object is not changed; the pool gets a copy with
// a fresh repository id.
u64 zn_zarnel_create_on_disk(const char* root_directory, const zn_settings* settings,
                             log_object* log);

// Opens the pool object's root as described above. `options` may be NULL
// (the defaults). `log` must not be NULL ("NULL log object.") and must
// outlive the open pool: its members keep it. A root held open in this process: 10019 "The Zarnel
// in
// \"%s\" is already open in this process.". Any other failure is the
// failing step's error with "Error opening the Zarnel." added, after the
// close of what was opened (its own errors are logged at Error and freed).
u64 zn_zarnel_open(zn_zarnel* pool, u32 recovery_mode, const zn_zarnel_open_options* options,
                   log_object* log);

// For zn_zarnel_close: the pool's root leaves this process's set of open
// roots (nothing when the pool holds none).
void zn_zarnel_open_leave_root(const zn_zarnel* pool);

// ------------------------------------------------------------ test seams
// Test-only; process-wide; not a production option.

// Open fails right after step `step` (1 to 9) has done its work, with code
// 8 "Injected failure after open step %u.", as a real failure there would:
// everything opened so far is closed again. 0 turns it off.
void zn_zarnel_open_fail_after_step(u32 step);

// True while the root (ending with '/') is held open by this process.
bool zn_zarnel_open_holds_root(const char* root_directory);

#endif
