// The cycle writer: one background thread ("index_writer") per index cache
// that runs the write-backs of full hybrid write caches, so that the thread
// storing blocklets goes on while a cycle is read and rewritten.
//
// A job is the caller's record, usually the first member of a larger one
// from which its run function takes what it works on. Jobs run one at a
// time, in the order submitted. From submit until wait returns (or until
// is_pending answers false) the writer reads the job: the submitter changes
// nothing run reads and frees nothing run uses. Once wait has returned, or
// is_pending has answered false, everything run wrote is visible to the
// caller.
//
// Readers: what a job writes (a cycle on disk) may be read beside it while
// the job only reads or has not started; only its write would tear a read.
// A job's run calls begin_write before it writes; a reader brackets its
// read with begin_read and end_read over the jobs that may write what it
// reads. begin_read waits while one of them is writing (until that job
// ends), then keeps each from beginning to write until end_read. The
// writing job is marked before it waits for readers, so a reader arriving
// later waits for the job instead of starving it.
//
// Holding is a test seam: while held the writer starts no job, so a test
// sees a write-back pending at a point of its choosing, without timing.
//
// Thread safety: every function but create and destroy from any thread.
// The writer's mutex ("index writer mutex") is a leaf: run is called
// without it, and the writer takes no other lock of the index, so a waiter
// may hold cycle locks and the index's mutexes. A job's run must not wait
// for another job ("The index writer cannot wait for its own jobs.").
//
// Errors: create fails with code 10009 when the system refuses a thread.
// Misuse asserts: "Index writer is NULL.", "Index writer mag1.", "Index
// writer mag2.", "Index write job is already pending.", "Index write job
// has no work.", "Index writer is held.", "Index write job is not
// pending.", "Index write job has no reader.".
#ifndef ZARNEL_INDEX_ZN_CYCLE_WRITER_H
#define ZARNEL_INDEX_ZN_CYCLE_WRITER_H

#include "halvex/foundation/hx_types.h"

struct zn_cycle_writer;  // opaque

struct zn_cycle_write_job {
  void (*run)(zn_cycle_write_job* job);  // the work, on the writer's thread
  zn_cycle_write_job* next;              // the writer's queue link
  u8 pending;                            // submitted and not yet run to its end
  u8 writing;                            // its run has begun to write (until it ends)
  u32 readers;                           // readers keeping it from beginning to write
};

// A running writer with an empty queue. On error *out is NULL.
u64 zn_cycle_writer_create(zn_cycle_writer** out);
// Runs what is queued (a hold ends), ends the thread and frees. NULL:
// nothing.
void zn_cycle_writer_destroy(zn_cycle_writer* writer);
void zn_cycle_writer_check(const zn_cycle_writer* writer);

// Queues the job. REQUIRES: run set, the job not pending.
void zn_cycle_writer_submit(zn_cycle_writer* writer, zn_cycle_write_job* job);
// Returns once the job has run (at once when it is not pending).
// REQUIRES: not held while the job waits its turn.
void zn_cycle_writer_wait(zn_cycle_writer* writer, zn_cycle_write_job* job);
// Whether the job is submitted and has not yet run to its end.
bool zn_cycle_writer_is_pending(zn_cycle_writer* writer, const zn_cycle_write_job* job);

// On the writer's thread, in the job's run, before it writes: marks the job
// writing until it ends and returns once no reader keeps it from writing.
void zn_cycle_writer_begin_write(zn_cycle_writer* writer, zn_cycle_write_job* job);
// Before reading what `count` jobs may write: waits while one of them is
// writing, then keeps each of them from beginning to write until
// end_read with the same jobs. Jobs not pending are counted all the same,
// and cost nothing. REQUIRES: not on the writer's thread.
void zn_cycle_writer_begin_read(zn_cycle_writer* writer, zn_cycle_write_job* const* jobs,
                                u32 count);
void zn_cycle_writer_end_read(zn_cycle_writer* writer, zn_cycle_write_job* const* jobs, u32 count);

// Test seam: hold keeps the writer from starting another job (one running
// runs to its end); release lets it go on.
void zn_cycle_writer_hold(zn_cycle_writer* writer);
void zn_cycle_writer_release(zn_cycle_writer* writer);
// Returns once no job is queued or running. REQUIRES: not held.
void zn_cycle_writer_drain(zn_cycle_writer* writer);

#endif
