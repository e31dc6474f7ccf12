// The store stream handle (object kind "store stream handle"): the one
// object through which a new BLOB is written, whatever stands behind the
// session. It picks its back end once, at creation, from the session
// handle's type:
//   local session  - a store stream of the engine (the session's local
//                    transaction, zn::session_port::create_store_stream);
//   remote session - a StreamBLOB transaction in create mode, write-only,
//                    on the session's client connection (zn_trans_stream).
// Every later operation goes to that back end; what the back end cannot do
// is refused with code 7 ("Internal reference #<ref>.", the text, "This
// operation is not supported."). The ZNP4 back end (hashes first, only the
// data the server lacks) joins with the ZNP4 client; until then a store is
// always ZNP version 0.
//
// Link statistics (remote only): four u64 in this order - bytes written
// (data handed to the stream plus what range writes report), a second
// counter that nothing adds to (always 0), and the bytes sent and received
// on the connection since the handle was created. They are refreshed after
// every successful remote write, partial write, shared write, range write,
// finish and cancel, and never after a failure; cancel sets bytes written
// and the second counter to 0.
//
// Lifecycle: created (back end open) -> writes, partial writes, range
// writes and seeks -> finish (the tag is delivered) or cancel -> destroy.
// get_tag may come before finish where can_tag_before_finish says so.
// Destroying a handle neither finished nor cancelled cancels its store
// first (the engine's stream drops what was written; a remote stream is
// aborted, so the connection is left between transactions).
//
// Errors: u64 error stacks the caller owns, 0 on success. Back-end errors
// come back unchanged. Misuse asserts: a NULL or damaged handle ("Store
// stream handle is NULL.", "Store stream handle mag1.", "Store stream
// handle mag2.", no back end "Store stream is NULL.", more than one "Store
// stream is mixed."), a session of neither type ("Invalid handle type."),
// link statistics of a local store ("Link statistics are only available on
// remote stores."), a remote partial write with carried bytes ("Not
// supported."), a source tag of another width ("Inconsistent BLOB tag
// width.").
//
// Ownership: the session handle is not owned and must outlive the store
// stream handle; so must its client connection (remote) or its engine
// session (local).
//
// Thread safety: none of its own; one caller at a time, and on a remote
// session only one transaction runs on the connection at a time.
#ifndef ZARNEL_STREAM_ZN_HANDLE_STORE_STREAM_H
#define ZARNEL_STREAM_ZN_HANDLE_STORE_STREAM_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/engine/zn_engine.h"

struct hx_observe_t;
struct log_object;
struct rope;
struct zn_blob_tag;
struct zn_handle_store_stream;
struct zn_operation_statistics;
struct zn_session_handle;

inline constexpr u32 ZN_HANDLE_STORE_STREAM_MAG1 = ZN_KIND_STORE_STREAM_HANDLE;
inline constexpr u32 ZN_HANDLE_STORE_STREAM_MAG2 = 0xD39827AAu;

// The link statistics, in their order.
struct zn_store_link_statistics {
  u64 bytes_written;   // data handed to the stream, plus the bytes range writes report
  u64 second_counter;  // not counted: always 0
  u64 bytes_sent;      // on the connection since the handle was created
  u64 bytes_received;  // on the connection since the handle was created
};

// ------------------------------------------------------------------ life

// Opens the back end: local, an engine store stream made with `options`
// and `observe`; remote, a StreamBLOB create (write-only, buffering mode
// 1) with the filter type, filter argument (low 16 bits), non-blocking
// stitch request and the four store options that travel. `colocated`
// allows shared-memory writes. `log` may be NULL. On failure *out is NULL
// and the back end's error is returned: for example, skip compaction over
// a connection of 16 channels or fewer is code 7 "The server does not
// support the skip compaction request.\nTry upgrading the server.", before
// anything is sent.
u64 zn_handle_store_stream_create(zn_session_handle* session, log_object* log,
                                  const zn::store_stream_options& options, bool colocated,
                                  hx_observe_t* observe, zn_handle_store_stream** out);

// A ZNP store (client-side deduplication). The store options are checked
// first, each code 8: check data ("Cannot specify both ZNP and check
// data."), an initial reference count other than 1 ("ZNP currently does
// not support this feature.") and skip de-duplication ("Cannot specify both
// ZNP and skip de-dupe."). A session that did not negotiate ZNP4 (a local
// one included) then gets the store of zn_handle_store_stream_create. A
// ZNP4 session answers code 7, reference "3C5E91D7", "ZNP4 stores are not
// available in this client." until the ZNP4 client store joins;
// `skip_source_compression` is for that store and unused until then.
u64 zn_handle_store_stream_create_znp(zn_session_handle* session, log_object* log,
                                      const zn::store_stream_options& options,
                                      bool skip_source_compression, bool colocated,
                                      hx_observe_t* observe, zn_handle_store_stream** out);

// Frees the handle and its back end. A store neither finished nor
// cancelled is cancelled first; that cancel's error is the result. `log`
// may be NULL.
u64 zn_handle_store_stream_destroy(zn_handle_store_stream* stream, log_object* log);

// Asserts on a NULL or damaged handle or back end; true otherwise.
bool zn_handle_store_stream_check(const zn_handle_store_stream* stream);

// ------------------------------------------------------------------ writing

// Appends `length` bytes at the stream's offset. Remote writes are not
// acknowledged: a failure on the server shows at this or a later call.
u64 zn_handle_store_stream_write(zn_handle_store_stream* stream, log_object* log, const void* data,
                                 u64 length);

// A write that may keep a tail for later. `data` holds `carried` bytes
// handed in before and not consumed, followed by `length` new ones. The
// back end consumes bytes from the start; *consumed says how many, and the
// caller hands the rest in again, first, with its next call. A local
// store may keep an unfinished tail until the call with `final` set, which
// consumes everything; a remote store consumes everything at once, so its
// carried count must be 0 ("Not supported.").
u64 zn_handle_store_stream_write_partial(zn_handle_store_stream* stream, log_object* log,
                                         const void* data, u64 carried, u64 length, bool final,
                                         u64* consumed);

// Writes `length` bytes from a shared-memory segment of the server's host.
// Local: code 7, reference "7EA3F829", "The shared memory interface is not
// supported in local mode.".
u64 zn_handle_store_stream_write_shared(zn_handle_store_stream* stream, const rope* key,
                                        u32 segment_type, u64 segment_offset, u64 length);

// Copies `length` bytes from `source_offset` of the stored BLOB `source`
// (of the store's tag width) into the new BLOB. A source marked corrupt
// fails with code 6 "Source BLOB is corrupt." unless `allow_corrupt`, when
// it is copied, the new BLOB is marked corrupt too and *source_corrupt is
// set. *written is the bytes copied (on failure both outputs are 0).
u64 zn_handle_store_stream_write_blob_range(zn_handle_store_stream* stream, log_object* log,
                                            const zn_blob_tag* source, bool allow_corrupt,
                                            u64 source_offset, u64 length, u64* written,
                                            bool* source_corrupt);

// Releases a shared-memory segment the server holds (remote). Local: code
// 7, reference "D3F35864", the local-mode text above.
u64 zn_handle_store_stream_set_shared_memory(zn_handle_store_stream* stream, const rope* key);

// Moves the stream's offset. What a back end accepts is its own: the
// engine's stores and the server behind a remote one take only the current
// end; a remote seek to the current offset sends nothing.
u64 zn_handle_store_stream_seek(zn_handle_store_stream* stream, log_object* log, u64 offset);

// The stream's offset.
u64 zn_handle_store_stream_tell(zn_handle_store_stream* stream);

// Local: hands pending blocklets to the store. Remote: nothing.
u64 zn_handle_store_stream_flush(zn_handle_store_stream* stream, log_object* log);

// The length stored so far.
u64 zn_handle_store_stream_get_length(zn_handle_store_stream* stream);

// Drops the store (remote: the transaction is aborted and ends).
u64 zn_handle_store_stream_cancel(zn_handle_store_stream* stream, log_object* log);

// ------------------------------------------------------------------ the tag

// Whether get_tag may come before finish: local always; remote when the
// server has ZN_SERVER_FEATURES_TAG_AND_FINISH.
bool zn_handle_store_stream_can_tag_before_finish(zn_handle_store_stream* stream);

// The tag of what was written so far; *tag is initialised in place with
// the store's tag width. Remote without the feature: code 7 "The server
// does not support access to the tag without closing the stream.".
u64 zn_handle_store_stream_get_tag(zn_handle_store_stream* stream, log_object* log,
                                   zn_blob_tag* tag);

// Ends the BLOB and gives its tag (initialised in place). A tag already
// stored gains a reference instead of a second copy. Remote: the
// transaction ends whatever happens.
u64 zn_handle_store_stream_finish(zn_handle_store_stream* stream, log_object* log,
                                  zn_blob_tag* tag);

// ------------------------------------------------------------------ state and statistics

// The store operation's statistics into *out (an initialised record).
// Remote: what the server reported (code 7 where it reports none).
u64 zn_handle_store_stream_get_operation_statistics(zn_handle_store_stream* stream,
                                                    zn_operation_statistics* out);

// Local: the engine's stream is in error, finished or cancelled. Remote:
// the transaction has ended.
bool zn_handle_store_stream_is_finished(zn_handle_store_stream* stream);

// The four counters (remote only).
void zn_handle_store_stream_get_link_statistics(zn_handle_store_stream* stream,
                                                zn_store_link_statistics* out);

bool zn_handle_store_stream_is_colocated(const zn_handle_store_stream* stream);

#endif
