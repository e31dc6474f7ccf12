// The local parsed store: the zn::parsed_store_port (engine/
// zn_engine_parsed.h) of a local pool, over the parsed store
// (zn_store_parsed.h) of the session's transaction, made by the local
// session's create_parsed_store. What the ZNP4 target hands it is a peer's
// blocklets, so every entry asks the store first whether it would take a
// blocklet (zn_store_parsed_refuse): a blocklet the store would assert on
// is code 8 with the rule's text, nothing stored for it, and the store
// goes on as before.
//
// How each entry stores: add_hashes by hash, the blocklet's cluster a
// hint, stopping at the first one the pool lacks; add_blocklet as new
// without matching (the store's add-as-new path, which marks the blocklet
// budget limited); add_blocklet_matched matched and stored by reference
// or as new, or as new alone without `match`; add_received as those two,
// a new blocklet's cluster taking the source's compressed block as it came
// when it is the block the cluster would write (zn_store_parsed_data),
// while the tag and the match read the plain bytes; add_cluster_blocklets in the
// named cluster, tolerating missing blocklets on request (the BLOB then
// marked possibly corrupt). lookup and find_blocklet read the BLOB map of
// the BLOB being stored.
//
// The tag (get_tag) follows the pool's BLOBTag: the hash of the blocklet
// hashes in offset order (1), the BLOB's sequence tag (2), or the hash of
// the BLOB's bytes (0), which needs them: a store that took a blocklet
// without its plain bytes (by hash, in a cluster, compressed, meta-data)
// or out of order answers code 7. The tag is taken once; a blocklet stored
// after it is code 7 at the next get_tag.
//
// store_data cuts plain stream bytes as an unfiltered store stream does
// (zn_store_stream_store_segment: the segment's end ends its last
// blocklet) and stores each blocklet matched. stitch writes the range at
// once through a stitch master without deferral (zn_stitch_master.h), so
// the offset has moved past it on return; a failed stitch ends the port
// as a failed add does (cancel only).
//
// After finish, cancel or a failed add, every entry but is_done, the
// offset, the length and destroy answers code 10010 with the store's
// wording ("The file has already been stored/cancelled.", "Attempt to
// continue on error.").
//
// Ownership and threads: the session's transaction outlives the port,
// which holds its access-lock operation from create to destroy; one thread
// at a time uses a port.
#ifndef ZARNEL_STORE_ZN_LOCAL_PARSED_STORE_H
#define ZARNEL_STORE_ZN_LOCAL_PARSED_STORE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine_parsed.h"

struct log_object;

// A parsed store for a new BLOB of the local session's pool, on its
// transaction (a local session, else assertion). *out must be
// NULL; it gets the port (the caller's until destroy) or stays NULL with
// the store's error (10013 over the disk limit, 17 when the BLOB tree is
// out of service, 10010 when the transaction is in an operation).
u64 zn_local_parsed_store_create(zn::session_port* session, const zn::parsed_store_options& options,
                                 log_object* log, zn::parsed_store_port** out);

#endif
