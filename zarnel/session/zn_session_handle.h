// Session handles (object kind "session handle"): one session of work
// against the pool behind a handle (session/zn_handle.h). Every store,
// retrieve and query runs inside one.
//
// Remote: a thin record over the handle's client connection. Start and
// finish send TransactionStart and TransactionFinish; the stream
// transactions run between them on the client's transaction package.
// Local: owns a session of the store engine (engine/zn_engine.h
// session_port) begun on the handle's opened pool; operations (one store or
// retrieve at a time) are started and finished on it, BLOBs looked up by
// tag, and the stream ports created from it.
//
// Lifecycle: created -> (remote) started -> finished -> ... -> destroyed.
// A local session handle has no start or finish of its own (both succeed
// and do nothing); its engine session carries the state. Destroying a
// local one finishes a still-running operation and ends the engine session
// (REQUIRES: the streams made from it are destroyed).
//
// Errors: u64 results are error stacks the caller owns (0 on success).
// Misuse is an assertion: a NULL or damaged session handle ("NULL session
// handle", "Corrupt Magic 1", "Corrupt Magic 2") and an operation of one
// type on the other (the texts below).
//
// Ownership: the session handle borrows its handle (which must outlive it)
// and, when remote, the handle's client; it owns its engine session when
// local. What the accessors return belongs to the handle or the session
// handle.
//
// Thread safety: none of its own. One caller at a time (the API holds the
// handle's mutex); the engine serialises sessions of one pool.
#ifndef ZARNEL_SESSION_ZN_SESSION_HANDLE_H
#define ZARNEL_SESSION_ZN_SESSION_HANDLE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hx_observe_t;
struct log_object;
struct o_stream;
struct zn_blob_tag;
struct zn_client;
struct zn_handle;
struct zn_report_counts;
struct zn_session_handle;
struct zn_settings;
struct zn_znp_blob_properties;

namespace zn {
struct blob_properties;
class pool_port;
class session_port;
}  // namespace zn

inline constexpr u32 ZN_SESSION_HANDLE_MAG1 = ZN_KIND_SESSION_HANDLE;  // 0xE67D40E9
inline constexpr u32 ZN_SESSION_HANDLE_MAG2 = 0xd2c1bd64;

inline constexpr u32 ZN_SESSION_HANDLE_TYPE_REMOTE = 0x0c8d50e0;
inline constexpr u32 ZN_SESSION_HANDLE_TYPE_LOCAL = 0x0b856030;

// ------------------------------------------------------------------ life

// A session handle on `handle`. Remote (the handle connected): records the
// client, the ZNP version the handle negotiated at its connect and the
// client's link compression; nothing is sent. Local (the handle's pool
// opened; "Not connected." asserts before the connect): begins an engine
// session with `log`; its failure comes back with "Error starting new
// transaction." added and no session handle. Another handle type asserts
// "Invlaid handle type.". On success *out is the caller's, freed by
// zn_session_handle_destroy; on failure *out is NULL.
u64 zn_session_handle_create(zn_handle* handle, log_object* log, zn_session_handle** out);

// A local session handle over an engine session its caller owns (a server
// half's connection session on `pool`), so that the handle operations run
// on the session a client's transaction opened. No handle stands behind
// it: the pool, its settings and tag width, and `log` answer the
// accessors. Its destroy frees only the record: the session and any
// operation on it stay the caller's. Always succeeds.
u64 zn_session_handle_create_borrowed(zn::pool_port* pool, zn::session_port* session,
                                      log_object* log, zn_session_handle** out);

// Local: finishes a running operation and ends the engine session; the
// operation's error is the result, else the ending's (the session's work
// not made durable). Remote: forgets the client (nothing is
// sent: finish first). Frees the session handle in every case; `log` is
// accepted for the local store's sake and may be NULL.
u64 zn_session_handle_destroy(zn_session_handle* session, log_object* log);

// Asserts on NULL and on bad guard words; true otherwise.
bool zn_session_handle_check(const zn_session_handle* session);

// ------------------------------------------------------------------ bracket

// Remote: TransactionStart and TransactionFinish on the client's
// transaction package (a failed finish adds "Unable to finish the current
// transaction."); a broken connection is 10021. Local: success.
u64 zn_session_handle_start(zn_session_handle* session);
u64 zn_session_handle_finish(zn_session_handle* session);

// Ends a session after an operation whose error is `error` (taken over; 0
// when it succeeded). An error is written to `out` with `counts`
// (base/zn_error.h zn_error_write_stack: "S: " or "E: ") and freed. After a
// network error (10021) the connection is gone: nothing is sent and the
// result is success. Otherwise the result is zn_session_handle_finish's.
// `out` may be NULL only when `error` is 0; `counts` may be NULL.
u64 zn_session_handle_finish_after_error(zn_session_handle* session, u64 error, o_stream* out,
                                         zn_report_counts* counts);

// ------------------------------------------------------------------ local operations

// Starts an operation on the engine session, asking the pool's access
// grant with `mode` (ZN_ACCESS_*), `operation` (ZN_OPERATION_*) and
// `wait_style` (ZN_ACCESS_WAIT or ZN_ACCESS_TRY_ONCE; engine/zn_access_mode.h):
// code 10010 "Already in operation." while one runs, the grant's refusal
// when trying once. Remote asserts "Cannot start operation on remote
// session handle!".
u64 zn_session_handle_start_operation(zn_session_handle* session, log_object* log, u32 mode,
                                      u32 operation, u32 wait_style);
// Whether an operation runs. Remote asserts "Cannot check operation on
// remote session handle!".
bool zn_session_handle_in_operation(zn_session_handle* session);
// Releases the operation. Remote asserts "Cannot finish operation on
// remote session handle!".
u64 zn_session_handle_finish_operation(zn_session_handle* session);

// Adds `amount` to the pool's statistic `id` (base/zn_statistics ids).
// Remote asserts "Cannot add statisitics to remote session handle!".
u64 zn_session_handle_add_statistics(zn_session_handle* session, log_object* log, u32 id,
                                     i64 amount);

// Looks `tag` up in the pool: *out gets its reference count, length,
// header flags and lookup flag. A tag that is not stored is code 5 with
// "Internal reference #0896D5CD." and "BLOB %s is not in the zarnel." (the
// tag's hex at the pool's tag width); *out is then left alone. Remote
// asserts "Cannot find BLOB on remote session handle!".
u64 zn_session_handle_find_blob(zn_session_handle* session, const zn_blob_tag* tag, log_object* log,
                                zn::blob_properties* out);

// What the ZNP4 source reports of a BLOB (client/zn_znp.h record), read in
// an operation of its own: starts one (its failure, such as code 10010
// while another runs, is returned), looks the tag up, fills the record
// (tag hex, reference count, length, header flags, lookup flag) when the
// BLOB is found, and finishes the operation. The result is the look-up's
// error, else the finish's. A NULL record asserts "NULL blob
// properties object.". Local only, as zn_session_handle_start_operation.
u64 zn_znp_get_blob_properties(zn_session_handle* session, log_object* log, const zn_blob_tag* tag,
                               zn_znp_blob_properties* out);

// Local: the observe object handed to the streams the session makes
// (NULL: none; not owned). Remote asserts "Cannot set observe on remote
// session handle!".
void zn_session_handle_set_observe(zn_session_handle* session, hx_observe_t* observe);
// Local only ("Not a local session handle!").
hx_observe_t* zn_session_handle_get_observe(const zn_session_handle* session);

// ------------------------------------------------------------------ remote queries

// Whether the server's feature set has `feature` (ZN_SERVER_FEATURES_*).
// Local asserts "Cannot check supported features on a local session
// handle".
bool zn_session_handle_has_feature(const zn_session_handle* session, u32 feature);

// ------------------------------------------------------------------ accessors

// ZN_SESSION_HANDLE_TYPE_REMOTE or _LOCAL.
u32 zn_session_handle_get_type(const zn_session_handle* session);
zn_handle* zn_session_handle_get_handle(const zn_session_handle* session);
// Local only ("Not a local session handle!"): the engine session, the
// place the stream ports are created.
zn::session_port* zn_session_handle_get_transaction(const zn_session_handle* session);
// Remote only ("Not a remote session handle!").
zn_client* zn_session_handle_get_client(const zn_session_handle* session);
// Remote: the ZNP version negotiated at the handle's connect; local: 0.
u32 zn_session_handle_get_difference_protocol(const zn_session_handle* session);
// Remote: the client's link compression id; local: 0.
u32 zn_session_handle_get_compression(const zn_session_handle* session);
// Through the handle: the host pool (remote asserts "Cannot get host
// zarnel on remote handle!"), the settings, the tag width, the log.
zn::pool_port* zn_session_handle_get_zarnel(const zn_session_handle* session);
zn_settings* zn_session_handle_get_settings(const zn_session_handle* session);
u64 zn_session_handle_get_tag_length(const zn_session_handle* session);
log_object* zn_session_handle_get_log(const zn_session_handle* session);

#endif
