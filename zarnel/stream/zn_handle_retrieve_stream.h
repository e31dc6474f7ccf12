// The retrieve stream handle (object kind "retrieve stream handle"): reads
// the bytes of one stored BLOB, named by its tag, whatever stands behind
// the session. It picks its back end once, at creation, from the session
// handle's type:
//   local session  - a retrieve stream of the engine (the session's local
//                    transaction, zn::session_port::create_retrieve_stream);
//   remote session - a StreamBLOB transaction opening the BLOB read-only
//                    on the session's client connection (zn_trans_stream).
// Every later operation goes to that back end; what only the other back
// end has is refused with code 7 ("Internal reference #<ref>.", the text,
// "This operation is not supported.") or, where the caller cannot have
// meant it, asserted.
//
// Lifecycle: created (the BLOB open, offset 0) -> reads and seeks -> at
// end or not -> destroyed. Destroy closes a remote transaction the caller
// left open.
//
// Errors: u64 error stacks the caller owns, 0 on success; back-end errors
// come back unchanged. Misuse asserts: a NULL or damaged handle ("Retrieve
// stream is NULL.", "Retrieve stream mag1.", "Retrieve stream mag2.";
// neither or both back ends "Retrieve stream is mixed."), a session of
// neither type ("Invalid handle type."), a tag of another width than the
// store's ("Inconsistent BLOB tag width."), a plain read on a colocated
// remote stream or a shared read on one that is not ("Calling
// non-colocated retrieve for colocated retrieve.", "Calling colocated
// retrieve for non-colocated retrieve.").
//
// Ownership: the session handle is not owned and must outlive the retrieve
// stream handle; so must its client connection or engine session.
//
// Thread safety: none of its own; one caller at a time.
#ifndef ZARNEL_STREAM_ZN_HANDLE_RETRIEVE_STREAM_H
#define ZARNEL_STREAM_ZN_HANDLE_RETRIEVE_STREAM_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hx_observe_t;
struct log_object;
struct rope;
struct zn_handle_retrieve_stream;
struct zn_session_handle;
namespace zn {
struct retrieve_request;
}  // namespace zn

inline constexpr u32 ZN_HANDLE_RETRIEVE_STREAM_MAG1 = ZN_KIND_RETRIEVE_STREAM_HANDLE;
inline constexpr u32 ZN_HANDLE_RETRIEVE_STREAM_MAG2 = 0xCE26F521u;

// ------------------------------------------------------------------ life

// Opens the BLOB named by `tag_length` bytes at `tag` (the store's tag
// width). `buffer_mode` 1 lets the back end read ahead (0 or 1);
// `colocated` (remote) makes the stream read into shared-memory segments
// only. `log` may be NULL. An unknown tag fails here with the back end's
// error (code 5 "BLOB %s is not in the zarnel."); on failure *out is NULL.
u64 zn_handle_retrieve_stream_create(zn_session_handle* session, log_object* log, const u8* tag,
                                     u64 tag_length, u32 buffer_mode, bool colocated,
                                     hx_observe_t* observe, zn_handle_retrieve_stream** out);

// Frees the handle and its back end; a remote transaction still open is
// closed first (without a tag) and that close's error is the result.
u64 zn_handle_retrieve_stream_destroy(zn_handle_retrieve_stream* stream, log_object* log);

// Asserts on a NULL or damaged handle; true otherwise.
bool zn_handle_retrieve_stream_check(const zn_handle_retrieve_stream* stream);

// ------------------------------------------------------------------ reading

// Reads up to `length` bytes at the offset into `buffer`; *count is what
// came, fewer at the end of the BLOB (0 there). The offset advances by it.
u64 zn_handle_retrieve_stream_read(zn_handle_retrieve_stream* stream, log_object* log, void* buffer,
                                   u64 length, u64* count);

// The same into a shared-memory segment on the server's host (remote,
// colocated). Local: code 7, reference "84E041AC", "The shared memory
// interface is not supported in local mode.".
u64 zn_handle_retrieve_stream_read_shared(zn_handle_retrieve_stream* stream, const rope* key,
                                          u32 segment_type, u64 segment_offset, u64 length,
                                          u64* count);

// Moves the offset (within the BLOB; the back end refuses beyond it).
u64 zn_handle_retrieve_stream_seek(zn_handle_retrieve_stream* stream, log_object* log, u64 offset);
u64 zn_handle_retrieve_stream_tell(zn_handle_retrieve_stream* stream);
u64 zn_handle_retrieve_stream_get_length(zn_handle_retrieve_stream* stream);
// The offset has reached the BLOB's length.
bool zn_handle_retrieve_stream_at_end(zn_handle_retrieve_stream* stream);

// ------------------------------------------------------------------ asynchronous retrieve

// Plain-buffer requests (zn::retrieve_request, engine/zn_engine.h): the
// caller fills blob_offset, length and the buffer (data, end, offset), owns
// the requests and keeps them alive until next hands each back. Issue
// gives each a token; next waits up to `wait` (ms; the server's measure
// remotely) for one to complete and returns it with data_length bytes at
// its buffer's offset and its own error (now the caller's); cancel makes
// an outstanding one complete with an error. Remotely the server needs
// ZN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE (else code 7), a request's
// length must fit its buffer, and at most 1024 go in one issue. On a
// failed issue the caller keeps its requests, tokens 0.
u64 zn_handle_retrieve_stream_issue_request(zn_handle_retrieve_stream* stream,
                                            zn::retrieve_request* const* requests, u64 count);
u64 zn_handle_retrieve_stream_next_request(zn_handle_retrieve_stream* stream, u32 wait,
                                           log_object* log, zn::retrieve_request** out);
u64 zn_handle_retrieve_stream_cancel_request(zn_handle_retrieve_stream* stream, u64 token);

// ------------------------------------------------------------------ checks

// Local: the BLOB's header has every bit of `flag` (zn::ZN_BLOB_FLAG_*).
// Remote: the header is not sent, so asking asserts "Invalid handle type.".
bool zn_handle_retrieve_stream_test_blob_flag(zn_handle_retrieve_stream* stream, u32 flag);

// The final hash check of a read BLOB. Local: the engine compares
// `computed` (the caller's hash of every byte read, tag-width bytes; NULL
// makes it rehash the BLOB) with the BLOB's tag and answers code 6 on a
// difference (`expected` and `length` are not used). Remote: `computed`
// equals `expected` over `length` bytes, else code 6 "Internal reference
// #F134D537.", "Final hash check failed.", "BLOB or blocklet data is
// missing or corrupt.".
u64 zn_handle_retrieve_stream_check_hash(zn_handle_retrieve_stream* stream, log_object* log,
                                         const u8* computed, const u8* expected, u64 length);

#endif
