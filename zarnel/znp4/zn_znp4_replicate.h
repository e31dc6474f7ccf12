// ZNP4 replication: one stored BLOB copied between a local store and a
// remote block-store server so that only the blocklets the target lacks
// travel. Push: the local store is the source and the remote server runs
// its target (ZNP4Server); pull: the remote server is the source
// (ZNP4Source, transaction 50) and the local store the target.
//
// The caller (admin/zn_handle_replicate) builds a replicate request, runs
// push or pull, reads the request's state, error and result tag, and
// destroys it. The server's handler of transaction 50 runs the source side
// for a pulling client.
//
// Errors: error stacks the caller owns (0 on success). A replication's
// outcome is in its request (state, error); the functions that fill a
// request return nothing.
//
// Thread safety: one replication runs on one thread per side.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_REPLICATE_H
#define ZARNEL_ZNP4_ZN_ZNP4_REPLICATE_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/znp4/zn_znp4_server_link.h"

struct hx_observe_t;
struct log_object;
struct transact_t;
struct zn_client;
struct zn_operation_statistics;
struct zn_session_handle;
struct zn_settings;
struct zn_replicate_request;

namespace zn {
class pool_port;
}

// Request states.
inline constexpr u32 ZN_REPLICATE_NOT_STARTED = 0;
inline constexpr u32 ZN_REPLICATE_TAG_PHASE = 1;
inline constexpr u32 ZN_REPLICATE_SETTLED_BY_TAG = 2;
inline constexpr u32 ZN_REPLICATE_TAG_PHASE_FAILED = 3;
inline constexpr u32 ZN_REPLICATE_TRANSFERRING = 4;
inline constexpr u32 ZN_REPLICATE_TRANSFERRED = 5;
inline constexpr u32 ZN_REPLICATE_TRANSFER_FAILED = 6;

// ---------------------------------------------------------------- request

// A request for the BLOB of `tag` (tag_width bytes). compression_set: the
// compression ids the target accepts (all ones: compressed blocklets not
// enabled); reference_count: references to add on the target.
zn_replicate_request* zn_replicate_request_create(const u8* tag, u32 tag_width, u64 compression_set,
                                                  bool skip_compression, u32 reference_count,
                                                  bool pattern_blocklets);
void zn_replicate_request_destroy(zn_replicate_request* request);
void zn_replicate_request_check(const zn_replicate_request* request);
u32 zn_replicate_request_get_state(const zn_replicate_request* request);
bool zn_replicate_request_is_started(const zn_replicate_request* request);
// A copy of the request's error (0: none), the caller's.
u64 zn_replicate_request_get_error(const zn_replicate_request* request);
// The tag the target settled (tag width bytes), "" before.
std::string zn_replicate_request_get_result_tag(const zn_replicate_request* request);
// The operation statistics the target reported, when it did (valid false
// otherwise); as the ZNP4 client's.
bool zn_replicate_request_get_statistics(const zn_replicate_request* request,
                                         zn_operation_statistics* out);

// ---------------------------------------------------------------- client sides

// Push: `session` (a local session handle) is the source; `client` a
// connected remote client whose server runs the target. option: the
// engine's option byte. The outcome is in the request.
void zn_znp4_client_replicate_push(zn_session_handle* session, zn_client* client,
                                   zn_replicate_request* request, u32 option, log_object* log,
                                   hx_observe_t* observe);

// Pull: the remote server of `client` is the source; the BLOB lands in the
// store of `session` through the target loop. The outcome is in the
// request (its result tag the stored one).
void zn_znp4_client_replicate_open(zn_session_handle* session, zn_client* client,
                                   zn_replicate_request* request, u32 option, log_object* log,
                                   hx_observe_t* observe);

// ---------------------------------------------------------------- server side

// The handler of ZNP4Source (transaction 50, "ZNP4 Source"): the source of
// a pulling client, over the connection's engine session and its pool's
// settings and operation logging (the link). Results as
// zn_znp4_server_store's.
int zn_znp4_server_replicate(const zn_znp4_server_link& link, transact_t* t, log_object* log);

// ---------------------------------------------------------------- support

// Adds "Failed to replicate BLOB %s." (the tag's hex; "Failed to
// replicate." when `tag_hex` is empty) to `es` (not 0) and returns it.
u64 zn_trans_replicate_add_failure(const char* tag_hex, u64 es);
u64 zn_trans_replicate_add_failure_bytes(const u8* tag, u32 tag_width, u64 es);

// The operation log's line of a replicated BLOB, written only when
// `operation_logging` (the pool's) is on: "Replicated new" / "Replicated
// skip reference" / "Replicated matching", "from" or "to", the peer of `t`;
// `tag_b` (may be NULL) the other side's tag; `counts` (may be NULL) the
// figures' text.
void zn_trans_replicate_log_blob(bool operation_logging, log_object* log, transact_t* t, bool from,
                                 bool skip_reference, bool is_new, const u8* tag_a, const u8* tag_b,
                                 u32 tag_width, const char* counts);
// "Replicated file %s %s %s." with the path, "from"/"to" and the peer.
void zn_trans_replicate_log_file(log_object* log, transact_t* t, const char* path, bool from);

#endif
