// The array file queue: reads, writes and syncs of array files run on a
// fixed set of worker threads, so that one caller can drive several files
// at once. The disk array owns one per array of two or more files.
//
// Groups: a caller takes a new group number, queues the jobs of one
// operation under it, does its own share on its own thread, then waits for
// the group and gets one merged error. Several groups may be pending at
// once; each wait sees only its own group.
//
//   u64 g = hx_array_file_queue_new_group(q);
//   hx_array_file_queue_write(q, g, file_a, st_a, 0, 0, buf_a, len_a);
//   u64 es = hx_array_file_write_in_block(file_b, st_b, 0, 0, buf_b, len_b);
//   es = es_merge(hx_array_file_queue_wait(q, g), es);  // the group's error wins
//
// Ownership: the queue never owns the array files, statistics records,
// buffers or short flags a job names; they must outlive the job's group
// wait. A failing job's error stays in the queue until its group is waited
// for; the wait hands the first one (in queue order) to the caller and frees
// the others.
//
// Thread safety: every operation may be called from any thread. Array files
// have no lock for their sizes, so one group must not hold two jobs that
// change the same array file.
//
// Failures: a worker that cannot be started makes create fail (50010,
// "Error launching thread."); programming errors assert ("Array file queue
// is NULL.", "Array file queue MAG1.", "Array file queue MAG2.", "Thread
// count is 0.", "Job is still active.").
#ifndef HALVEX_DISK_HX_ARRAY_FILE_QUEUE_H
#define HALVEX_DISK_HX_ARRAY_FILE_QUEUE_H

#include "halvex/foundation/hx_types.h"

struct hx_array_file;
struct hx_array_file_queue;
struct iostat;
struct log_object;

inline constexpr u32 HX_ARRAY_FILE_QUEUE_MAG1 = 0xEB6B825C;
inline constexpr u32 HX_ARRAY_FILE_QUEUE_MAG2 = 0xDDEDCE9B;

// Starts thread_count workers named "array_file_queue" and returns the queue
// in *out (NULL on failure). The mutex is named "Array File Queue Mutex
// (<name>)". REQUIRES: thread_count > 0.
u64 hx_array_file_queue_create(log_object* log, u32 thread_count, const char* name,
                               hx_array_file_queue** out);
// Stops the workers (after the running jobs end; queued jobs are dropped
// unrun) and frees the queue. REQUIRES: no caller waits on it.
void hx_array_file_queue_destroy(hx_array_file_queue* queue);
// Asserts the guard words.
void hx_array_file_queue_check(const hx_array_file_queue* queue);

// The next group number: 1, 2, ...
u64 hx_array_file_queue_new_group(hx_array_file_queue* queue);

// Queue one job of `group`. The read runs hx_array_file_read_in_block with
// short_flag (may be NULL: no short reads); the write
// hx_array_file_write_in_block; the sync hx_array_file_sync.
void hx_array_file_queue_read(hx_array_file_queue* queue, u64 group, hx_array_file* file,
                              iostat* statistics, u64 block, u32 offset, bool* short_flag,
                              void* buffer, u64 length);
void hx_array_file_queue_write(hx_array_file_queue* queue, u64 group, hx_array_file* file,
                               iostat* statistics, u64 block, u32 offset, const void* buffer,
                               u64 length);
void hx_array_file_queue_sync(hx_array_file_queue* queue, u64 group, hx_array_file* file);

// Waits until no job of `group` is queued or running, then returns the error
// of its first failed job in queue order (0 when all succeeded, or when the
// group has no jobs) and forgets the group.
u64 hx_array_file_queue_wait(hx_array_file_queue* queue, u64 group);

// For tests: jobs of any group that are queued, running or kept failed.
u64 hx_array_file_queue_get_job_count(hx_array_file_queue* queue);

#endif
