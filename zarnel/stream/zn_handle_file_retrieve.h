// Stored BLOBs into files, and what a session handle can be asked about a
// stored BLOB, whatever stands behind the session.
//
// Retrieves: a retrieve stream handle is read in chunks into two
// alternating huge-page buffers while a write thread writes the other to
// the file (and, for a verified whole retrieve, a hash thread hashes it).
// The buffers are the process's spare pair when it has one of their size
// (zn_file_buffers.h), and become it again afterwards.
// The file is described by store's file record (zn_handle_file.h); "-" is
// standard output, flushed before a retrieve reports success.
//
// A stream that hands back 0 bytes before the end it announced is a
// failure naming the offset (code 6 on a local session, 10021 on a remote
// one), never a loop. A record with `exclusive` opens the file only when it
// does not exist yet: an existing one is code 2.
//
// Queries: local sessions ask the engine's query ports, remote ones run
// QueryBLOB or QueryBLOBLength (the latter only on servers with
// ZN_SERVER_FEATURES_QUERY_BLOB_LENGTH; others are asked the full query).
//
// Errors: u64 error stacks the caller owns; every retrieve failure carries
// "Error retrieving BLOB to file \"%s\"." and leaves no file, thread or
// stream open. What was written before a failure stays in the file.
//
// Thread safety: one caller per session handle; the write and hash threads
// are the call's own and end before it returns.
#ifndef ZARNEL_STREAM_ZN_HANDLE_FILE_RETRIEVE_H
#define ZARNEL_STREAM_ZN_HANDLE_FILE_RETRIEVE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/stream/zn_handle_file.h"

struct file_object;
struct hx_observe_t;
struct log_object;
struct zn_session_handle;
struct zn_statistics;

// Opens the output of a retrieve of `length` bytes: "-" is standard output;
// otherwise the file is opened for writing (created when missing, direct
// I/O when asked and both `length` and the record's offset are multiples
// of 512), cut after offset + length when the record's truncate flag is set
// and the file is longer, and sought to the record's offset.
u64 zn_handle_retrieve_file_open_output(zn_statistics* file_statistics, log_object* log,
                                        const zn_file_record* record, u64 length,
                                        file_object** out);

// The whole BLOB of `tag` (`tag_length` bytes) into the record's file.
// `verify` hashes what is written and checks it against the tag when the
// pool's BLOBTag is Hash (0): a mismatch is code 6 "Final hash check
// failed.". With `observe`, its value "Destination" names the path while
// the retrieve runs.
u64 retrieve_complete_file(zn_session_handle* session, log_object* log,
                           zn_statistics* file_statistics, const u8* tag, u64 tag_length,
                           const zn_file_record* record, bool verify, hx_observe_t* observe);

// `length` bytes from `blob_offset` of the BLOB into the record's file, cut
// at the BLOB's end (an offset at or beyond it writes nothing). Never
// truncates, never verifies.
u64 zn_handle_retrieve_file_range(zn_session_handle* session, log_object* log,
                                  zn_statistics* file_statistics, const u8* tag, u64 tag_length,
                                  const zn_file_record* record, u64 blob_offset, u64 length,
                                  hx_observe_t* observe);

// The attributes of the BLOB of `tag`: reference count, length, flags,
// cluster figures and the last value. A tag the pool does not hold is no
// error: every figure 0 and the last value all ones.
u64 zn_handle_query_blob(zn_session_handle* session, log_object* log, const u8* tag, u64 tag_length,
                         zn::blob_query* out);

// Whether the BLOB of `tag` (the session's tag width) is stored, and its
// length (0 when not). A missing BLOB is no error.
u64 zn_handle_query_blob_length(zn_session_handle* session, log_object* log, const u8* tag,
                                bool* exists, u64* length);

#endif
