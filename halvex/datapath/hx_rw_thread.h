// Write and read threads: one background thread each that performs one
// file transfer at a time for its owner. The owner hands a buffer over,
// goes on with its own work, and later waits for the result.
//
// Life cycle: idle -> busy (after write / load) -> idle (transfer done).
// A failed transfer sets the error flag for good: the thread leaves its
// loop, the next wait returns the error once (later waits return no error at
// once), and a further write or load asserts. A read of 0 bytes ends the
// reader the same way (end of file). Destroy is allowed in every state: it
// lets a handed-over transfer finish first, then stops and joins the thread.
//
// The buffers belong to the caller and must stay valid until the matching
// wait (or destroy) returns. The file and statistics must outlive the
// thread object.
//
// Thread safety: one owner thread per object; the owner and the worker meet
// only through the awake variable and atomic flags.
#ifndef HALVEX_DATAPATH_HX_RW_THREAD_H
#define HALVEX_DATAPATH_HX_RW_THREAD_H

#include "halvex/foundation/hx_types.h"

struct file_object;
struct iostat;
struct write_thread;
struct read_thread;

// Starts the "write_thread" thread. On failure (code 50010) *out is left
// unwritten and nothing is left behind.
u64 write_thread_create(write_thread** out, iostat* stats, file_object* f);
// Hands one buffer over and returns at once. Busy asserts "write_thread_write:
// Attempt to write when thread is busy."; after a failure "write_thread_write:
// Attempt to write when thread is in error.".
void write_thread_write(write_thread* wt, const void* buffer, u64 length);
// Waits until idle (not after a failure); returns the failed write's error
// stack once, else 0.
u64 write_thread_wait(write_thread* wt);
u64 write_thread_get_length(write_thread* wt);  // of the last buffer handed over
void write_thread_destroy(write_thread* wt);
void write_thread_check(const write_thread* wt);

// Starts the "read_thread" thread.
u64 read_thread_create(read_thread** out, iostat* stats, file_object* f);
// Asks for up to length bytes into buffer and returns at once. Busy, in
// error or at end of file assert ("Attempt to load when thread is busy.",
// "Attempt to load when thread is in error.", "Attempt to load after
// reaching EOF.").
void read_thread_load(read_thread* rt, void* buffer, u64 length);
// Waits until idle; unless the read failed stores the bytes read and the
// end-of-file flag. Returns the error once, else 0.
u64 read_thread_wait(read_thread* rt, u64* bytes_read, bool* eof);
void read_thread_destroy(read_thread* rt);
void read_thread_check(const read_thread* rt);

#endif
