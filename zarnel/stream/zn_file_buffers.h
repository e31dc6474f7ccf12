// The two alternating buffers of a whole-file store or retrieve
// (zn_handle_file.h, zn_handle_file_retrieve.h), from the huge-page pool,
// and one spare pair the process keeps for its next file operation.
//
// Why a spare: without configured huge pages the buffers are plain memory,
// and a fresh pair (2 x 20 MiB at the default RetrieveBufferSize) is faulted
// in, zeroed and unmapped again on every call: on a loaded machine that
// cost the retrieve of 256 MiB into a file about a quarter of its speed,
// all of it on the thread that receives the data. One pair per process, not
// per session, bounds what is kept; pairs beyond ZN_FILE_BUFFERS_SPARE_LIMIT
// bytes each are never kept.
//
// Ownership: a taken pair is the caller's until it is given back (or freed
// by zn_file_buffers_give's refusal). The contents of a taken pair are
// whatever the last user left: callers read only what they wrote.
//
// Thread safety: take, give and release may run on any thread; the spare is
// guarded by a mutex of this module.
#ifndef ZARNEL_STREAM_ZN_FILE_BUFFERS_H
#define ZARNEL_STREAM_ZN_FILE_BUFFERS_H

#include "halvex/foundation/hx_types.h"

// The largest buffer (each of the two) the spare keeps.
inline constexpr u64 ZN_FILE_BUFFERS_SPARE_LIMIT = 64ull << 20;

struct zn_file_buffers {
  u8* a = nullptr;  // first buffer, `size` bytes; NULL when none is held
  u8* b = nullptr;  // second buffer, `size` bytes
  u64 size = 0;     // of each buffer
};

// Two buffers of `size` bytes (REQUIRES: size > 0, huge pages initialised):
// the spare when its buffers have that size; otherwise fresh ones (a spare
// of another size is freed), advised to take transparent huge pages.
zn_file_buffers zn_file_buffers_take(u64 size);

// Gives a pair back and clears *buffers: it becomes the spare when none is
// kept and its size is within the limit, else it is freed. An empty pair
// is nothing to give.
void zn_file_buffers_give(zn_file_buffers* buffers);

// Frees the spare, if any (the API's finalise, before the huge-page pool
// goes). Whether a spare is kept, and its size; for tests.
void zn_file_buffers_release();
u64 zn_file_buffers_spare_size();

#endif
