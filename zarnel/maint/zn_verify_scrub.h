// The verify scrub: a local store verifying itself in the background, over
// and over. One scheduling thread ("scrub_scheduling_thread") per scrub type
// queues that type's job on the pool's work queue at low priority, waits
// for it to end, and queues the next one an interval later:
//
//   type 0 "ClustersFast"  a verify-clusters job ("SCF", maint/zn_verify_work.h)
//   type 1 "BLOBsFast"     a verify-BLOBs job ("SBF")
//
// Which types run is the run-time setting ScrubTypes (bit 1 << type), read
// at create and again by zn_verify_scrub_set_types; ScrubInterval is the
// wait in seconds between runs. A thread whose type is disabled sleeps
// until a settings change enables it.
//
//   zn_verify_scrub* scrub = nullptr;
//   es = zn_verify_scrub_create(pool, log, &scrub);  // after the work queue exists
//   ... zn_zarnel_update_settings: zn_verify_scrub_set_types(scrub, log) ...
//   zn_verify_scrub_destroy(scrub);                  // before the queue terminates
//
// Resume by the states: each type's last run keeps its start and finish
// (packed local date-times, ZN_STATES_VERIFY_SCRUB_*_TIME 32-35, set by the
// jobs). A run started and not finished is resumed: a resumed ClustersFast
// keeps the clusters' verified flags (the job skips what it verified
// before), a new one clears them first; BLOBsFast always starts at the
// lowest tag. The first pass after create queues at once unless the last
// run finished; then, with finish F, interval I and now N (in seconds:
// the packed dates placed on the calendar with the zone's daylight saving,
// so minute, hour, day and saving-time boundaries count as the seconds
// they are): F in the future waits I, N - F below I waits F + I - N,
// otherwise no wait. Every later pass waits I.
//
// Time: every wait and every "now" go through a zn_work_queue_clock, by
// default the pool's work queue's, so tests drive the scrub without
// sleeping. A wait answered "woken" before its time starts the pass again.
//
// Errors: create returns error stacks (the caller frees them); failures of
// the threads (creating, queueing or waiting for a job) are logged and the
// thread tries again at the next interval. Misuse asserts.
//
// Threads and locks: the scrub's mutex "Verify scrub mutex" (level 39,
// after the work queue's 38) guards the enabled mask, the running-work
// table and the stop flag; it is never held while a thread creates a job,
// waits for one or cancels one, so it never nests the queue's mutex.
// set_types and destroy may run on any thread (the pool serialises them);
// destroy joins the threads and returns whatever the jobs are doing: a
// running job is cancelled, and its thread's wait ends with it.
#ifndef ZARNEL_MAINT_ZN_VERIFY_SCRUB_H
#define ZARNEL_MAINT_ZN_VERIFY_SCRUB_H

#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_verify_scrub;
struct zn_work_queue_clock;
struct zn_zarnel;

inline constexpr u32 ZN_VERIFY_SCRUB_MAG2 = 0x9bf128ac;
inline constexpr u32 ZN_VERIFY_SCRUB_THREAD_MAG2 = 0xc9d800d8;
inline constexpr u32 ZN_VERIFY_SCRUB_MUTEX_LEVEL = 39;

// Creates the scrub of `pool` (its settings, states, statistics and work
// queue, which must outlive the scrub) and starts one scheduling thread per
// type. A thread that cannot be started is logged ("Failed to schedule
// \"%s\" verify scrubbing work. No \"%s\" scrubbing will run.") and its
// type never runs; create still succeeds. A failure of the mutex or the
// condition is returned with nothing left and *out NULL.
// REQUIRES: the pool's work queue exists.
u64 zn_verify_scrub_create(zn_zarnel* pool, log_object* log, zn_verify_scrub** out);
// The same on `clock` (copied; NULL: the work queue's clock).
u64 zn_verify_scrub_create_with_clock(zn_zarnel* pool, log_object* log,
                                      const zn_work_queue_clock* clock, zn_verify_scrub** out);
// Stops and joins the threads, cancelling the running jobs (their waiters
// receive 10017), and frees the scrub. NULL is ignored.
void zn_verify_scrub_destroy(zn_verify_scrub* scrub);
// Asserts on a damaged scrub.
void zn_verify_scrub_check(const zn_verify_scrub* scrub);

// Applies the pool's current ScrubTypes: a newly enabled type is logged
// ("Verify scrub type \"%s\" has been enabled.") and its thread woken; a
// newly disabled one has its running job cancelled and is logged
// ("Verify scrub type \"%s\" has been disabled."). An unchanged mask does
// nothing.
void zn_verify_scrub_set_types(zn_verify_scrub* scrub, log_object* log);

// The seconds the first pass waits after a run that finished at
// `finished` (valid), at `now` (valid), with `interval` seconds; the whole
// interval when the system cannot place either date.
u64 zn_verify_scrub_first_wait(hx_datetime finished, hx_datetime now, u64 interval);

// ------------------------------------------------------------ test seam

// What a scheduling thread tells the hook, with the scrub's mutex held (the
// hook must not call the scrub): its type asleep on a disabled type; a job
// queued and recorded (`job`); the wait for that job over (`job`, with the
// code of the error the job gave, 0 for none); a pass that queued nothing
// (no cluster, a failure to prepare or create the job). And one without
// the mutex: a pass about to build its job, where a hook may hold the
// thread while the test changes the settings or destroys the scrub on
// another thread.
enum : u32 {
  ZN_VERIFY_SCRUB_EVENT_ASLEEP = 0,
  ZN_VERIFY_SCRUB_EVENT_QUEUED = 1,
  ZN_VERIFY_SCRUB_EVENT_FINISHED = 2,
  ZN_VERIFY_SCRUB_EVENT_SKIPPED = 3,
  ZN_VERIFY_SCRUB_EVENT_BUILDING = 4,
};
typedef void (*zn_verify_scrub_event_fn)(void* arg, u32 type, u32 event, u64 job, u32 code);
// Sets the hook of every scrub of the process (NULL: none).
void zn_verify_scrub_set_event_hook(zn_verify_scrub_event_fn hook, void* arg);

#endif
