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
struct zn_znp_blob_properties;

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
// engine's option byte. The outcome is in the request. Neither side here
// writes the operation-log line: the caller does (zn_trans_replicate_log_blob).
void zn_znp4_client_replicate_push(zn_session_handle* session, zn_client* client,
                                   zn_replicate_request* request, u32 option, log_object* log,
                                   hx_observe_t* observe);

// Pull: the remote server of `client` is the source; the BLOB lands in the
// store of `session` through the target loop. The outcome is in the
// request (its result tag the stored one); the log line is the caller's,
// as for push.
void zn_znp4_client_replicate_open(zn_session_handle* session, zn_client* client,
                                   zn_replicate_request* request, u32 option, log_object* log,
                                   hx_observe_t* observe);

// ---------------------------------------------------------------- server side

// The handler of ZNP4Source (transaction 50, "ZNP4 Source"): the source of
// a pulling client, over the connection's engine session on `pool` and the
// pool's settings and operation logging (the link). Reads the pull request
// (601), answers 602 and runs the source transfer, or answers 701 with the
// failure (a request without a tag is 10031). With the link's operation
// logging on, a BLOB taken is logged "... to <peer>". Results as
// zn_znp4_server_store's.
int zn_znp4_server_replicate(zn::pool_port* pool, const zn_znp4_server_link& link, transact_t* t,
                             log_object* log);

// ---------------------------------------------------------------- source transfer

// The source of one replication on a transaction whose target runs: the
// tag phase (BLOBTag below 2), then the menu pump. `session` is a local
// session handle on the link's session; `props` the BLOB's, as read
// before. buffer_size: the blocklet server's. The outcome is in the
// request; a lost transport is 10029.
void zn_znp4_replicate_source(zn_session_handle* session, const zn_znp4_server_link& link,
                              transact_t* t, u32 version, zn_replicate_request* request,
                              u32 menu_count, u32 pending, const zn_znp_blob_properties& props,
                              u64 buffer_size, hx_observe_t* observe, log_object* log);

// The menu pump: menus of up to menu_count blocklets, up to `pending`
// unanswered, fed from the BLOB's parsed retrieval; blocklet requests
// answered by the blocklet server meanwhile. A BLOB whose tree holds fewer
// blocklets than its header says is code 6. A failure goes to the target
// as a cancel while blocklets remain unoffered and the transport works.
u64 zn_replicate_parsed_run(zn_session_handle* session, const zn_znp4_server_link& link,
                            transact_t* t, u32 version, u32 menu_count, u32 pending,
                            u64 buffer_size, zn_replicate_request* request, bool skipped_filter,
                            log_object* log, hx_observe_t* observe);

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
