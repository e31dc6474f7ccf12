// The retrieve stream: one stored BLOB of a local pool read back as the
// byte stream that was stored, from any offset. A read runs in passes: a
// pass walks the BLOB's blocklet list from the working position until it
// covers the bytes asked for, hands every blocklet read to the pool's
// retrieve queue in one batch, and assembles the bytes.
//
//   zn_retrieve_stream* s = nullptr;
//   u64 es = zn_retrieve_stream_create(session, log, tag, width, 0, nullptr, &s);
//   es = zn_retrieve_stream_read(s, log, buffer, n, &got);   ... as often as needed
//   es = zn_retrieve_stream_check_final_hash(s, log, digest);   (BLOBTag "Hash")
//   zn_retrieve_stream_destroy(s);
//
// Where the bytes land. A blocklet that fits whole in the pass is read
// straight into the caller's memory. A blocklet cut by the pass's start or
// end is read whole into one of two blocklet buffers (MaximumBlockletLength
// bytes each) and copied out in part; the one cut by the end is kept, and
// the next pass takes it from there without reading it again. Buffered
// mode (1) turns reads shorter than RetrieveStreamBufferSize into passes
// of that size into a read-ahead buffer, and serves later reads from it.
//
// Filtered BLOBs. The meta-data the store's filters took out of the stream
// is kept in meta-data blocklets placed before the data blocklet of their
// offset; a pass reads them with the data and puts their records back in
// place, and positioning inside a blocklet first reads the run that
// belongs to it.
//
// Corruption and copies. A pass or a positioning that meets corrupt data
// (code 6) marks the BLOB "Possibly Corrupt" on disk. When a pass fails
// with code 6, 5 or 17 the stream walks the other instances of the tag in
// the pool (skipping unavailable sub-trees and instances already marked),
// switches to the first that positions cleanly, logs the Warning
// "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB
// copy..." and runs the pass again. Stored data that contradicts itself is
// code 6 with its reason, never an assertion: a blocklet list that ends
// short of the header's length, spans with a gap or a meta-data blocklet
// inside a data span ("Unfiltered offset."), a pass that makes no bytes
// ("Returned no data.") or more than asked ("Round length too big."), a
// run positioning finds holding a data blocklet ("Not a meta-data
// blocklet."), a stored length that does not fit its span or the blocklet
// buffer, meta-data that does not fit.
//
// Errors: every u64 result of a call that can fail is an error stack the
// caller owns. Every error leaving a read, seek or positioning carries
// "Error retrieving BLOB %s." (the tag in hex). Creation: code 7 on an
// analysis pool and for a filtered BLOB of a playback-parser pool, code 5
// for a tag not stored, 10010 while the session runs another operation.
// An error other than a recovered one leaves the stream failed: the
// queries, seek and the final hash check assert "Attempt to continue on
// error.", the observed "Length" and "Offset" read "Unavailable"; reads
// still run (they try again from where they are asked to read) and destroy
// frees everything. Misuse asserts: buffer mode other than 0 or 1
// ("Unknown buffer mode."), a damaged stream ("Retrieve stream is NULL.",
// "Retrieve stream mag1.", "Retrieve stream mag2."), the final hash check
// under a BLOBTag other than "Hash" ("Unexpected BLOB tag type.").
//
// Ownership and lifetimes: the stream borrows its session (a local
// session, store/zn_local_session.h), which must outlive it; create starts
// an operation on it and destroy finishes it. The observe object, when
// given, must outlive the stream. The stream owns its tag, its BLOB, its
// buffers and its blocklet quarantine.
//
// Thread safety: the holder's calls are serialised by the stream's inner
// lock; one caller at a time is the expected use. A pass blocks while the
// queue's threads fetch.
#ifndef ZARNEL_STORE_ZN_RETRIEVE_STREAM_H
#define ZARNEL_STORE_ZN_RETRIEVE_STREAM_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

struct hx_observe_t;
struct log_object;
struct zn_retrieve_stream;
struct zn_retrieve_stream_request;
struct zn_server_access;
struct zn_stream_buffer;

inline constexpr u32 ZN_RETRIEVE_STREAM_MAG1 = 0xd348b013;
inline constexpr u32 ZN_RETRIEVE_STREAM_MAG2 = 0xb0135666;

// Buffer modes.
inline constexpr u32 ZN_RETRIEVE_STREAM_DIRECT = 0;
inline constexpr u32 ZN_RETRIEVE_STREAM_BUFFERED = 1;

// ------------------------------------------------------------------ life

// A stream over the BLOB of `tag` (`tag_length` bytes, the pool's tag
// width) on the local `session`. With `observe` (may be NULL) the stream
// attaches itself, sets "Stream Type" to "Retrieve" and registers "BLOB
// Tag", "Length" and "Offset". With the pool's operation logging on, logs
// "Retrieving BLOB %s." at Information. *out is the caller's, freed by
// zn_retrieve_stream_destroy; on failure it is NULL and the session has no
// operation left running. `log` may be NULL.
u64 zn_retrieve_stream_create(zn::session_port* session, log_object* log, const u8* tag,
                              u64 tag_length, u32 buffer_mode, hx_observe_t* observe,
                              zn_retrieve_stream** out);

// Stops and joins the request thread when one was started; requests
// still held (issued, not collected) are destroyed with their buffers
// after the Warning "Retrieve stream destroyed while holding at least one
// retrieve stream request." (once, when the stream has a log). Removes
// the observations (the first of their errors is the result), reports and
// frees the quarantine, finishes the session's operation and frees the
// stream. NULL does nothing.
u64 zn_retrieve_stream_destroy(zn_retrieve_stream* stream);

void zn_retrieve_stream_check(const zn_retrieve_stream* stream);

// ------------------------------------------------------------------ reading

// Reads up to `length` bytes at the reader's offset into `destination`
// and advances the offset by *bytes: the whole length unless the BLOB ends
// first (0 at the end, no error).
u64 zn_retrieve_stream_read(zn_retrieve_stream* stream, log_object* log, void* destination,
                            u64 length, u64* bytes);

// The same at `offset`, leaving the reader's offset alone.
u64 zn_retrieve_stream_read_at(zn_retrieve_stream* stream, log_object* log, void* destination,
                               u64 length, u64 offset, u64* bytes);

// Moves the reader's offset (nothing when it is already there); positions
// at once, so a corrupt meta-data run is met here.
u64 zn_retrieve_stream_seek(zn_retrieve_stream* stream, log_object* log, u64 offset);
u64 zn_retrieve_stream_tell(zn_retrieve_stream* stream);
u64 zn_retrieve_stream_get_length(zn_retrieve_stream* stream);
// The reader's offset is at or past the length.
bool zn_retrieve_stream_is_finished(zn_retrieve_stream* stream);
// True when the BLOB's header has every bit of `flag`.
bool zn_retrieve_stream_test_blob_flag(zn_retrieve_stream* stream, u32 flag);
// The stream has failed (see the failed state above); never asserts.
bool zn_retrieve_stream_has_failed(zn_retrieve_stream* stream);

// ------------------------------------------------------------------ the final hash

// `digest`: the caller's hash of every byte it retrieved. Differing from
// the BLOB's tag (over the tag width): the corrupt flag is set on disk and
// the result is code 6 "Final hash check failed." with "BLOB or blocklet
// data is missing or corrupt."; matching: the flag is cleared on disk. The
// check does not fail the stream.
u64 zn_retrieve_stream_check_final_hash(zn_retrieve_stream* stream, log_object* log,
                                        const u8* digest);

// ------------------------------------------------------------------ asynchronous requests
//
// Besides its synchronous reads a stream serves asynchronous retrieve
// requests (zn_retrieve_stream_request.h): the holder issues batches, one
// "retrieve_stream" thread per stream (started by the first non-empty
// issue) reads them in issue order with zn_retrieve_stream_read_at under
// the inner lock, and the holder collects them one at a time in the same
// order. The queue lock is never held while reading, so the holder's own
// synchronous reads wait only for the read in service.
//
// Settings read once at create: RetrieveStreamRequestLimit (at most that
// many requests issued and not yet collected; the default 0 refuses every
// non-empty issue) and RetrieveStreamNetworkBufferSize (bytes plain
// buffers made by zn_stream_buffer_allocate may hold; -1 no limit).
//
// Thread safety: issue, next and cancel may run on any of the holder's
// threads. The buffer budget has no lock: allocate and release are made by
// the one thread that holds the stream.

// Hands `count` requests to the stream, in array order; each gets the next
// token (tokens start at 1). The stream owns them from here until next
// hands them back (destroy frees those never collected, with their
// buffers). NULL `requests` with a count asserts "NULL array object.";
// count 0 succeeds and starts nothing. Over the limit: 10009 "Retrieve stream queue limit
// reached.", nothing queued. A request thread that cannot be started:
// 10009 with the thread layer's texts, nothing queued, and the next issue
// tries again. A destroyed stream's thread asserts "Retrieve stream thread
// is finished.".
u64 zn_retrieve_stream_issue_request(zn_retrieve_stream* stream,
                                     zn_retrieve_stream_request* const* requests, u64 count);

// The oldest issued request once it has been served: *out (which must be
// NULL on entry, "Request must be NULL.") becomes the caller's, holding the
// bytes read or the request's own error. `timeout_ms` -1 waits without a
// limit; below -1 asserts "Invalid timeout value.". Nothing served within
// the timeout (0: at once): 10032 "Timeout occurred waiting for a retrieve
// stream request."; a hard termination requested: 10017 "Hard terminating,
// operation cancelled.". Either leaves the queue as it was. Nothing issued
// is no error here: the call waits out its timeout (the local port answers
// code 8 instead).
u64 zn_retrieve_stream_next_request(zn_retrieve_stream* stream, i32 timeout_ms,
                                    zn_retrieve_stream_request** out);

// Marks the request of `token`, when still queued, with 10017 "Retrieve
// stream request cancelled by client."; it is still served and collected
// by next in its place, and keeps that error unless its read fails (the
// read's error replaces it). In service or served: nothing.
// Before any issue: code 7 "Retrieve requests may only be cancelled after a
// request has been issued."; a token not outstanding: code 8 "Unknown
// retrieve stream token.".
u64 zn_retrieve_stream_cancel_request(zn_retrieve_stream* stream, u64 token);

// Number of requests issued and not yet collected.
u64 zn_retrieve_stream_outstanding_requests(zn_retrieve_stream* stream);

// A stream buffer for a request, positioned at `offset`. Plain type: a
// buffer owning `length` fresh bytes, counted against the budget until
// zn_stream_buffer_release (over it: 10009 "Request would exceed the
// server's retrieve stream buffer memory limit. Limit %lu, used %lu,
// requested %lu."); a length of 0 or an offset at or past the length is
// code 8 and no buffer. Shared type: a buffer over the segment `key` of
// `shared_memory_type` through `access` (zn_server_access.h), never
// counted. *out is the caller's (release it here); NULL on failure.
u64 zn_stream_buffer_allocate(zn_retrieve_stream* stream, zn_server_access* access, u32 type,
                              u64 length, u64 offset, u32 shared_memory_type, const char* key,
                              zn_stream_buffer** out);

// Gives a plain buffer's bytes back to the budget and destroys the buffer
// (any type); NULL does nothing.
void zn_stream_buffer_release(zn_retrieve_stream* stream, zn_stream_buffer* buffer);

// Bytes of plain buffers allocated through the stream and not released.
u64 zn_stream_buffer_used(const zn_retrieve_stream* stream);

// ------------------------------------------------------------------ the local port

// The local retrieve_stream_port over a retrieve stream, for the local
// session's create_retrieve_stream. check_hash(NULL) rehashes the BLOB
// with the pool's hash function, reading it once more at offsets (the
// reader's offset stays); check_hash under a BLOBTag other than "Hash" is
// code 7. A failed stream answers seek and check_hash with 10010 and
// tell, length, at_end and test_blob_flag with 0, 0, true and false
// rather than asserting. Its destroy() destroys the stream.
//
// The port's asynchronous calls map one to one onto the request service:
// each zn::retrieve_request becomes a request over a plain buffer on the
// caller's memory (not owned) at its offset, counted against
// RetrieveStreamNetworkBufferSize as zn_stream_buffer_allocate counts (its
// 10009) until next hands it back with token, data_length and error
// filled. A buffer of end 0 or with its offset at or past its end is code
// 8, nothing issued. next with nothing outstanding is code 8 "No
// asynchronous request is outstanding." at once; its timeout
// 0xFFFFFFFF waits without a limit, any other value above INT32_MAX is
// taken as INT32_MAX. Requests still held at destroy are freed with the
// stream; the caller's memory is never touched after destroy.
u64 zn_local_retrieve_stream_create(zn::session_port* session, log_object* log, const u8* tag,
                                    u32 buffer_mode, hx_observe_t* observe,
                                    zn::retrieve_stream_port** out);

#endif
