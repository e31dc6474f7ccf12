// The stream transaction ("StreamBLOB"), client side: one transaction of
// the connection's transaction package through which a remote server
// receives the bytes of a new BLOB (create, write-only) or hands out the
// bytes of a stored one (open, read-only). The same module holds the
// pieces both halves share: command bytes, words, the asynchronous
// retrieve record and the bounds on what a peer sends. The session bracket
// around a stream is session/zn_trans_bracket.
//
// The request (client to server, every word closed by EOC):
//   ch 0  "StreamBLOB"            ch 13 buffer mode "Yes" (1) / "No" (0)
//   ch 1  "CreateBLOB"/"OpenBLOB" ch 21 non-blocking stitch "Yes"/"No", only
//                                       when the server has the feature
//   ch 9  create: filter type, 4 bytes 0, 0, 0, low byte of the type
//   ch 10 create: skip compression  ch 11 create: skip de-duplication
//   ch 16 create, more than 16 channels: skip compaction
//   ch 2  "ReadOnly"/"WriteOnly"   ch 3 create: "CheckData"/"DontCheckData"
//   ch 4  create: filter argument, 2 bytes, high byte first
//   ch 5  open: the BLOB tag (tag-width bytes)
// Channels 9, 10, 11, 13, 16 and 21 are written before channels 2 to 4:
// the server reads them without waiting once it has what it waits for on
// 2 to 4. An open then waits for the u64 BLOB length on channel 2.
//
// Commands: one byte on channel 6, arguments on fixed channels (u64 on 7,
// bulk data on 8, asynchronous requests on 20); replies on 2 (counts), 3
// (read data, "Complete"/"BusyBusy"/"NotFound"), 4 (tag), 5 and 6 (range
// write), 7 (operation statistics) and 8 (asynchronous replies). Channels
// 5, 6, 7, 12 (and 16 beyond 16 channels, 19 from 20 channels) are
// unbuffered. With a link compression method the client compresses
// channel 8 and decompresses channel 3; the server does the reverse.
// Integers are big-endian.
//
// Writes and seeks are not acknowledged: a run of writes streams without
// round trips, and a failure on the server surfaces at the next exchange.
// The server ends the transaction with an error at any point by sending
// its status (u32 code on channel 0, text on channel 1) and EOT; after
// every exchange the client looks for that EOT and merges the server's
// error into the operation's result.
//
// Results: error stacks owned by the caller, 0 on success. Any failure of
// the transaction package becomes 10021 with "Network connection lost.".
// After an error from the package or the server the stream is closed; a
// closed stream answers only is-closed, get-operation-statistics (from its
// record) and destroy.
//
// Peer input is never an assertion: an EOT where an exchange expected more
// is 10021 (the stream closes); counts, lengths, record sizes and keys from
// the wire are checked against the bounds below before anything is read or
// allocated by them (errors 8 or 10021). What asserts is misuse by the
// caller: a closed stream, the wrong access, NULL outputs, a tag of
// another width, a shared key together with a buffer.
//
// Thread safety: a stream belongs to one thread at a time, and only one
// transaction runs on a connection at a time.
#ifndef ZARNEL_STREAM_ZN_TRANS_STREAM_H
#define ZARNEL_STREAM_ZN_TRANS_STREAM_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/engine/zn_stream_buffer_type.h"

struct log_object;
struct rope;
struct transact_t;
struct zn_blob_tag;
struct zn_operation_statistics;
struct zn_server_features;
struct zn_settings;

// ------------------------------------------------------------------ wire

inline constexpr const char* ZN_STREAM_TRANSACTION = "StreamBLOB";
inline constexpr const char* ZN_STREAM_WORD_CREATE = "CreateBLOB";
inline constexpr const char* ZN_STREAM_WORD_OPEN = "OpenBLOB";
inline constexpr const char* ZN_STREAM_WORD_READ_ONLY = "ReadOnly";
inline constexpr const char* ZN_STREAM_WORD_WRITE_ONLY = "WriteOnly";
inline constexpr const char* ZN_STREAM_WORD_CHECK_DATA = "CheckData";
inline constexpr const char* ZN_STREAM_WORD_DONT_CHECK_DATA = "DontCheckData";
// The three replies of the shared-memory commands, each read as 8 bytes.
inline constexpr const char* ZN_STREAM_WORD_COMPLETE = "Complete";
inline constexpr const char* ZN_STREAM_WORD_BUSY = "BusyBusy";
inline constexpr const char* ZN_STREAM_WORD_NOT_FOUND = "NotFound";
inline constexpr u64 ZN_STREAM_REPLY_LENGTH = 8;

// The command bytes on channel 6.
enum : u8 {
  ZN_STREAM_COMMAND_READ = 1,               // ch 7 u64 wanted -> ch 3 data, ch 2 u64 count
  ZN_STREAM_COMMAND_WRITE = 2,              // ch 7 u64 length, ch 8 the bytes; no reply
  ZN_STREAM_COMMAND_SEEK = 3,               // ch 7 u64 offset; no reply
  ZN_STREAM_COMMAND_ABORT = 4,              // -> status, EOT
  ZN_STREAM_COMMAND_CLOSE = 5,              // -> create: ch 4 tag; status; ch 7 25 bytes; EOT
  ZN_STREAM_COMMAND_READ_SHARED = 7,        // ch 19, 12, 7, 8 key -> ch 2 u64 count
  ZN_STREAM_COMMAND_WRITE_SHARED = 8,       // ch 7, 19, 12, 8 key -> ch 3 "Complete"
  ZN_STREAM_COMMAND_RELEASE_SEGMENT = 9,    // ch 8 key -> ch 3 one of the three replies
  ZN_STREAM_COMMAND_WRITE_BLOB_RANGE = 10,  // ch 14, 15, 18, 17 -> ch 5 u64, ch 6 "Yes"/"No"
  ZN_STREAM_COMMAND_GET_TAG = 11,           // -> ch 4 the tag
  ZN_STREAM_COMMAND_GET_OPERATION_STATISTICS = 12,  // -> ch 7 three u64
  ZN_STREAM_COMMAND_ISSUE_REQUESTS =
      13,  // ch 20 u32 count, records -> ch 8 count, tokens, error block
  ZN_STREAM_COMMAND_NEXT_RESULT = 14,  // ch 20 u32 time-out -> ch 8 error block, record; ch 3 data
  ZN_STREAM_COMMAND_CANCEL_REQUEST = 15,  // ch 20 u64 token -> ch 8 error block
};

enum : u32 {
  ZN_STREAM_MODE_OPEN = 0,    // retrieve a stored BLOB (needs a tag)
  ZN_STREAM_MODE_CREATE = 1,  // store a new BLOB (no tag)
};
enum : u32 {
  ZN_STREAM_ACCESS_READ_ONLY = 0,
  ZN_STREAM_ACCESS_WRITE_ONLY = 1,
};
// Filter types (only the low byte travels).
enum : u32 {
  ZN_STREAM_FILTER_NONE = 1,
  ZN_STREAM_FILTER_METADATA = 3,
  ZN_STREAM_FILTER_METADATA_RANDOM = 4,
};
// Buffer types of an asynchronous record: ZN_STREAM_BUFFER_PLAIN and
// ZN_STREAM_BUFFER_SHARED (engine/zn_stream_buffer_type.h).
// Shared-memory segment types. Type 2 is named on the wire but served by
// neither half: it is refused like an unknown type.
enum : u32 {
  ZN_STREAM_SEGMENT_TYPE_1 = 1,
  ZN_STREAM_SEGMENT_TYPE_2 = 2,
  ZN_STREAM_SEGMENT_TYPE_3 = 3,
};

// ------------------------------------------------------------------ bounds on peer input

// Requests or results in one asynchronous exchange.
inline constexpr u32 ZN_STREAM_ASYNC_COUNT_LIMIT = 1024;
// The smallest record: the fields after the size (56 bytes) and the empty
// error block (4).
inline constexpr u32 ZN_STREAM_RECORD_MIN_SIZE = 60;
// The largest record a peer is believed; a bigger size is refused before
// any byte it covers is waited for.
inline constexpr u32 ZN_STREAM_RECORD_MAX_SIZE = 0x20000;
// Fixed bytes of a record after its size field, before the shared part.
inline constexpr u32 ZN_STREAM_RECORD_FIXED_SIZE = 56;
// Bytes of a shared-memory segment key.
inline constexpr u64 ZN_STREAM_KEY_LIMIT = 255;

// 0 when `count` asynchronous records may follow in `bytes_present` queued
// bytes: at most ZN_STREAM_ASYNC_COUNT_LIMIT and at most bytes_present /
// ZN_STREAM_RECORD_MIN_SIZE. Otherwise code 8 "The number of asynchronous
// requests %u is not valid." - so nothing is sized from a raw count.
u64 zn_stream_check_request_count(u64 count, u64 bytes_present);

// 0 when a shared-memory transfer of `length` bytes at `offset` lies within
// a segment of `segment_size` bytes of a served type (1 or 3). Otherwise
// code 8: "Unknown buffer type 0x%x." (type 2 included) or "The shared
// memory range %lu + %lu is beyond the segment's %lu bytes." (tested by
// subtraction, so no sum wraps).
u64 zn_stream_check_segment_range(u32 segment_type, u64 offset, u64 length, u64 segment_size);

// ------------------------------------------------------------------ asynchronous record

// One asynchronous retrieve record, the same layout for a request and a
// result (big-endian): u32 size (bytes after this field), u32 buffer type,
// u64 end (the buffer's length), u64 buffer offset, u64 BLOB offset, u64
// length, u64 token (0 in a request), u64 data length (0 in a request),
// for a shared buffer u32 segment type, u32 key length n and the key, then
// the error block (8 bytes when there is no error). size = 56 + (8 + n) +
// L, where L is the error block's counted size; at least 60.
struct zn_stream_record {
  u32 buffer_type;   // ZN_STREAM_BUFFER_PLAIN or ZN_STREAM_BUFFER_SHARED
  u32 end;           // buffer offset plus bytes remaining (low 32 bits on the wire)
  u32 offset;        // buffer offset (low 32 bits)
  u64 blob_offset;   // where the requested bytes start in the BLOB
  u32 length;        // bytes requested (low 32 bits)
  u64 token;         // the server's token; 0 in a request
  u32 data_length;   // bytes delivered; 0 in a request (low 32 bits)
  u32 segment_type;  // shared buffers only
  rope* key;         // shared buffers only: the segment key (not owned; NULL for plain)
  u64 error;         // the request's or result's error stack, 0 for none (not owned by the writer)
  u32 error_size;    // read: the error block's counted size L (4 when it holds only its number)
  u32 error_number;  // read: the error block's number, also when it carries no text
};

// The size field of the record.
u64 zn_stream_record_size(const zn_stream_record* record);
// Writes the record to the channel; raises the package's TR_ERROR. Asserts
// "Invalid buffer type." and "Key too long." (beyond ZN_STREAM_KEY_LIMIT).
void zn_stream_write_record_x(transact_t* t, u16 ch, const zn_stream_record* record);
// Reads one record from the channel (waiting for its bytes) into *record,
// whose key must be NULL or an empty rope to fill, and whose error becomes
// the caller's. Checks, in order: size below 60, code 8 "The request size
// parameter is too small, it is %u, needs to be at least 60."; size above
// ZN_STREAM_RECORD_MAX_SIZE, code 8 "The request size %u is above the limit
// of %lu."; a buffer
// type other than the two, code 8 "Unknown buffer type 0x%x."; for a
// shared buffer, a segment type other than 1 or 3 (code 8, the same text
// with the type) and a key beyond ZN_STREAM_KEY_LIMIT or the room the size
// leaves (code 8 "The shared memory key parameter is too small, ..."); an
// error block larger than the size leaves (code 8, "request size"); bytes
// the size covers beyond the fields are read and discarded. A shared
// record read whole is then refused with code 7 "Asynchronous retrieve into
// shared memory is not supported.". A channel that ends early is 10021
// "Network transaction error.". On failure the received error is freed and
// the key emptied. Returns the read's error; the package's failures marked
// 10021.
u64 zn_stream_read_record(transact_t* t, u16 ch, zn_stream_record* record);

// ------------------------------------------------------------------ what the stream is given

// The connected client a stream runs on: not owned, outliving the stream.
struct zn_stream_link {
  transact_t* transaction;             // the connection's transaction package
  const zn_server_features* features;  // what the server announced
  const zn_settings* settings;         // received by Open: the tag width comes from here
  u32 compression;                     // link compression method; COMPRESS_NONE for none
};

// How a store is filtered.
struct zn_stream_filter_request {
  u32 type;                // ZN_STREAM_FILTER_*; only the low byte is sent
  const rope* options;     // filter options; not sent (NULL from the API)
  u64 argument;            // the data shift given at store start; its low 16 bits are sent
  u8 non_blocking_stitch;  // ask for non-blocking BLOB-range writes
};

// A store's options; only the first four travel.
struct zn_stream_store_options {
  u8 check_data;          // "CheckData" on channel 3
  u8 skip_compaction;     // channel 16; needs more than 16 channels
  u8 skip_compression;    // channel 10
  u8 skip_deduplication;  // channel 11
};

// One asynchronous retrieve request with its plain buffer. The request owns
// its buffer. Issued requests belong to the stream until next-result hands
// one back (or cancel and destroy free them).
struct zn_stream_request {
  u32 mag1;         // ZN_STREAM_REQUEST_MAG1
  u8* buffer;       // `end` bytes, owned
  u64 end;          // the buffer's length
  u64 offset;       // where in the buffer the data goes
  u64 blob_offset;  // where in the BLOB the wanted bytes start
  u64 length;       // bytes wanted
  u64 token;        // the server's token once issued; 0 before
  u64 data_length;  // bytes delivered by the result
  u64 error;        // the result's error stack (owned), 0 for none
  u32 mag2;         // ZN_STREAM_REQUEST_MAG2
};
inline constexpr u32 ZN_STREAM_REQUEST_MAG1 = ZN_KIND_RETRIEVE_STREAM_REQUEST;
inline constexpr u32 ZN_STREAM_REQUEST_MAG2 = 0x4DC07A3Bu;

// A request for `length` bytes at blob_offset into a new buffer of `end`
// bytes at `offset`. Asserts offset + length within end ("Request does not
// fit its buffer.").
zn_stream_request* zn_stream_request_create(u64 end, u64 offset, u64 blob_offset, u64 length);
// Frees the buffer, the error and the request. NULL is ignored.
void zn_stream_request_destroy(zn_stream_request* request);

// ------------------------------------------------------------------ the stream

struct zn_trans_stream;

// Builds the stream and sends the request. mode ZN_STREAM_MODE_OPEN needs a
// tag of the settings' width, ZN_STREAM_MODE_CREATE forbids one ("Stream
// mode and BLOB tag are incompatible."); an unknown mode or access asserts
// ("Unknown mode.", "Unknown access."), create with read-only asserts
// ("Illegal mode/access pair."), a buffer mode other than 0 or 1 asserts
// "Unknown buffering mode.". filter and options are read for a create only
// (NULL for an open). An open waits for the BLOB length.
// Errors: skip compaction over 16 channels or fewer, code 7 "The server
// does not support the skip compaction request.\nTry upgrading the
// server." before anything is sent; the server's error when it ends the
// transaction (an unknown tag: its code 5); 10021 for package failures.
// On failure *out is NULL and nothing needs destroying.
u64 zn_trans_stream_create(const zn_stream_link* link, u32 mode, u32 access,
                           const zn_stream_filter_request* filter,
                           const zn_stream_store_options* options, u32 buffer_mode,
                           const zn_blob_tag* tag, log_object* log, zn_trans_stream** out);
// Asserts the stream is closed ("Transaction stream is still open."); frees
// outstanding requests and the stream. log may be NULL.
void zn_trans_stream_destroy(zn_trans_stream* stream, log_object* log);
bool zn_trans_stream_is_closed(const zn_trans_stream* stream);

// Every operation below asserts the stream is open ("Transaction stream
// already closed.").

// Read access. Reads up to `length` bytes at the position; *count is what
// the server sent (less at the end of the BLOB). The data is copied into
// `buffer` as it arrives, ahead of the count. A server count, or data,
// above `length` is 10021 "Server sent too much data."; fewer bytes than
// its count, or more, 10021 "Internal reference #B2F51D03." and "Error
// detected in the ZNP protocol.". position += *count. On failure the
// buffer may hold some of the data.
u64 zn_trans_stream_read(zn_trans_stream* stream, void* buffer, u64 length, u64* count);
// The same into a shared-memory segment on the server's side: nothing but
// the count comes back. Keys beyond ZN_STREAM_KEY_LIMIT assert.
u64 zn_trans_stream_read_shared(zn_trans_stream* stream, const rope* key, u32 segment_type,
                                u64 segment_offset, u64 length, u64* count);

// Write access. Not acknowledged: an error shows at this or a later call.
// On success position += length and length = max(length, position).
u64 zn_trans_stream_write(zn_trans_stream* stream, const void* buffer, u64 length);
// Acknowledged with "Complete".
u64 zn_trans_stream_write_shared(zn_trans_stream* stream, const rope* key, u32 segment_type,
                                 u64 segment_offset, u64 length);

// Sends a seek only when offset differs from the position; position =
// offset.
u64 zn_trans_stream_seek(zn_trans_stream* stream, u64 offset);
u64 zn_trans_stream_tell(const zn_trans_stream* stream);
// The BLOB's length after an open; the highest offset written by a create.
u64 zn_trans_stream_get_length(const zn_trans_stream* stream);
bool zn_trans_stream_at_end(const zn_trans_stream* stream);

// Write access; the source tag has the stream's width ("Inconsistent BLOB
// tag width."). Copies `length` bytes of the stored BLOB `source` from
// source_offset. *written = bytes copied; *source_corrupt is set when the
// server copied data of a source marked corrupt, which it does only with
// store_corrupt (else it fails with "Source BLOB is corrupt."). The
// corrupt word is waited for. Without waiting (non-blocking stitch and a
// nonzero length) *written = length, *source_corrupt = false. On failure
// both are 0.
u64 zn_trans_stream_write_blob_range(zn_trans_stream* stream, const zn_blob_tag* source,
                                     bool store_corrupt, u64 source_offset, u64 length,
                                     u64* written, bool* source_corrupt);
// "BusyBusy": 10019 "The shared memory segment \"%s\" is currently in
// use."; "NotFound": 50005 "The shared memory segment \"%s\" can not be
// found."; other replies 10021.
u64 zn_trans_stream_release_segment(zn_trans_stream* stream, const rope* key);
// The tag of a create before close (feature 9 and write access; else code
// 7 "The server does not support access to the tag without closing the
// stream." without traffic). tag must not be NULL ("p_blob_tag cannot be
// NULL."); it is initialised in place. A missing tag: 10021 "Internal
// reference #B7E9A711." and "Error retrieving BLOB tag.".
u64 zn_trans_stream_get_tag(zn_trans_stream* stream, zn_blob_tag* tag);
// Open: asks the server (feature 14, create only; else code 7) and keeps
// the numbers in the stream's record. Closed: the record the close
// received. A record that is not valid: code 7 "Zarnel feature is not
// supported.".
u64 zn_trans_stream_get_operation_statistics(zn_trans_stream* stream,
                                             zn_operation_statistics* statistics);
// Ends the transaction (command 5); the stream is closed whatever happens.
// A create's close receives exactly tag-width tag bytes (into *tag when not
// NULL, initialised in place; missing: 10021 "Internal reference
// #A3EB5747." and "Error retrieving BLOB tag.") and, with feature 14, 24
// bytes of statistics and an optional valid byte (fewer: 10026 "Not all
// of the operation statistics have been supplied by the server.").
u64 zn_trans_stream_close(zn_trans_stream* stream, zn_blob_tag* tag);
// Command 4: the server's status comes back, the stream is closed.
u64 zn_trans_stream_abort(zn_trans_stream* stream);

// Asynchronous retrieve (read access, feature 17; else code 7 "The
// asynchronous retrieve operation is not supported by the server.").
// Issue: sends `count` requests (1 to ZN_STREAM_ASYNC_COUNT_LIMIT; "No
// requests.", "Too many requests." assert) and takes them over on success
// (each gets its token). On failure the caller keeps them, tokens cleared;
// errors of code 1 or 8 (a count or token the server should not send) also
// abort the stream.
u64 zn_trans_stream_issue_requests(zn_trans_stream* stream, zn_stream_request** requests,
                                   u64 count);
// Waits up to timeout (the server's measure) for one result; *out gets its
// request back, with the data in its buffer and its error. On failure *out
// is NULL and the request the result named (if any) is freed.
u64 zn_trans_stream_next_result(zn_trans_stream* stream, u32 timeout, log_object* log,
                                zn_stream_request** out);
// Cancels an outstanding request; it stays the stream's until its result
// comes. An unknown token: code 8 "Request token 0x%lx is invalid.".
u64 zn_trans_stream_cancel_request(zn_trans_stream* stream, u64 token);

#endif
