// Whole files through a session handle: a file (or a range of it) stored
// as one BLOB over a store stream handle, the file read on a thread of its
// own into two alternating huge-page buffers while the other is written
// (the process's spare pair when it has one of their size,
// zn_file_buffers.h).
//
// The window: a local store stream may keep an unfinished tail of what it
// was handed (at most the BLOB parser's buffer size, rounded up to the
// block size). Each buffer keeps that many bytes in front of where the
// next read lands, so the tail moves in front of the new bytes and the
// store sees one contiguous area. Remote stores consume everything.
//
// Errors: u64 error stacks the caller owns; every failure carries "Error
// storing file \"%s\"." and leaves no file, thread or stream open. A
// failure whose code asks for a rollback cancels the store at once.
//
// Thread safety: one caller per session handle; the read thread is the
// store's own and ends before the call returns.
#ifndef ZARNEL_STREAM_ZN_HANDLE_FILE_H
#define ZARNEL_STREAM_ZN_HANDLE_FILE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/stream/zn_handle_store_stream.h"

struct hx_observe_t;
struct log_object;
struct zn_blob_tag;
struct zn_operation_statistics;
struct zn_session_handle;
struct zn_statistics;

// What is read or written, and how.
struct zn_file_record {
  const char* path;        // "-": standard input (store) or output (retrieve)
  u64 offset;              // where in the file to start
  u64 length;              // store: bytes to read, 0 to the end of the file
  u32 block_size;          // multiple of 512 with direct I/O; buffers are multiples of it
  bool direct_io;          // with an offset and length that are multiples of 512
  bool socket_allowed;     // the path may name a socket
  bool truncate;           // retrieve of a whole BLOB: cut a longer file
  bool exclusive = false;  // retrieve: the file must not exist yet (code 2)
};

// Stores the file of `record` as one new BLOB: a store stream handle is
// made with `options`, `skip_source_compression`, `colocated`, `znp` and
// `observe` (zn_handle_store_stream_create or _create_znp), fed and
// finished. *tag (initialised in place) receives the BLOB's tag and
// *bytes_read the bytes taken from the file. On success `link` (remote
// only) and `statistics` (an initialised record) are filled when not NULL;
// statistics the store cannot give (code 7) are skipped.
//
// Refused with code 9 "The store buffer size setting is too small." before
// the file is opened when the window leaves no room to read: StoreBufferSize
// divided by 2 (no filtering) or 3, in whole blocks and huge pages, must be
// larger than the window. A file shorter than `length` ends the BLOB at its
// end. `file_statistics` (may be NULL) counts the file operations; `log`
// may be NULL.
u64 zn_handle_store_file(zn_session_handle* session, log_object* log,
                         zn_statistics* file_statistics, const zn_file_record* record,
                         const zn::store_stream_options& options, bool skip_source_compression,
                         bool colocated, bool znp, hx_observe_t* observe, zn_blob_tag* tag,
                         u64* bytes_read, zn_store_link_statistics* link,
                         zn_operation_statistics* statistics);

#endif
