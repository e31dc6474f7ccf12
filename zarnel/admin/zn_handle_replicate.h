// Replication of one BLOB through a session handle, the same on a local
// store and on a remote server: a local session replicates its store's
// BLOB with ZNP4 to (push) or from (pull) the server of `remote`; a remote
// session asks its server to do so (ReplicateBLOB forwarded, the server's
// remote client being the target).
//
// Errors: error stacks the caller owns (0 on success). A tag of the wrong
// width is the tag check's error; source and target of the same
// repository is 7 "The source and destination zarnels must not be the
// same."; a pull without the target's ZN_SERVER_FEATURES_REPLICATE_PULL is
// 7 "Replicate pull feature is not supported by remote server." before
// anything is sent; a lost connection is 10021.
//
// Thread safety: as the session handle's: one thread at a time.
#ifndef ZARNEL_ADMIN_ZN_HANDLE_REPLICATE_H
#define ZARNEL_ADMIN_ZN_HANDLE_REPLICATE_H

#include <string>

#include "halvex/foundation/hx_types.h"

struct hx_observe_t;
struct log_object;
struct zn_client;
struct zn_session_handle;

// Push. Local session: ZNP4 push to `remote`'s server (update_references
// is not used: a push adds one reference). Remote session: ReplicateBLOB
// on the session's client (`remote` unused). *target_tag (may be NULL)
// gets the target's tag bytes; observe may be NULL.
u64 zn_handle_replicate_blob(zn_session_handle* session, zn_client* remote, log_object* log,
                             const u8* tag, u32 tag_length, std::string* target_tag,
                             hx_observe_t* observe, bool update_references, bool do_not_compress,
                             bool engine_option);

// Pull: as zn_handle_replicate_blob with the target fetching; needs
// feature 21 on `remote`'s server (local) or the session's (remote).
u64 zn_handle_replicate_blob_pull(zn_session_handle* session, zn_client* remote, log_object* log,
                                  const u8* tag, u32 tag_length, std::string* target_tag,
                                  hx_observe_t* observe, bool update_references,
                                  bool do_not_compress, bool engine_option);

// ReplicateBLOB on a remote session's client with the flag bits of the
// four options.
u64 zn_handle_replicate_forward(zn_session_handle* session, log_object* log, const u8* tag,
                                u32 tag_length, std::string* target_tag, hx_observe_t* observe,
                                bool update_references, bool do_not_compress, bool engine_option,
                                bool pull);

// ZNP4 replication from (push) or into (pull) a local session's store and
// `remote`'s server; the replication's line in the operation log.
u64 zn_handle_replicate_blobs(zn_session_handle* session, log_object* log, const u8* tag,
                              u32 tag_length, std::string* target_tag, zn_client* remote,
                              hx_observe_t* observe, bool do_not_compress, bool engine_option,
                              bool pull);

#endif
