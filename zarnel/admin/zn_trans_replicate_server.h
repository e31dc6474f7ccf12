// ReplicateBLOB (row 32) and ReplicateBLOBV2 (row 42), server halves: the
// source server copies a BLOB of the connection's store, or a file beneath
// its FileWriteRoot, to the target its remote client is connected to. The
// halves run the handle operations (zn_handle_replicate) over a borrowed
// session handle on the connection's engine session, so a client's request
// ends in the same code a local caller runs.
//
// ReplicateBLOB: the tag is every byte of channel 1; more than 32 bytes
// (the widest BLOB tag) is logged at Severe "The server received a
// malformed tag." and ends the transaction without an answer
// (ZN_TRANS_CLOSE). Options on channels 2 to 6, compared case-sensitively.
//
// ReplicateBLOBV2: a source or target kind other than "BLOB" or "File"
// ends the connection (ZN_TRANS_CLOSE). Block sizes of 0 read as 512; with
// direct I/O they must pass zn_check_block_size (code 8). A File source
// must be absolute and beneath `file_root` (session/zn_file_root, code
// 11). BLOB to BLOB is code 7 "ZNP3 has been removed and can no longer be
// selected."; the file kinds need the target's
// ZN_SERVER_FEATURES_REPLICATE_BLOB_V2 (7 "Replicate file not supported.").
//
// Both: a lost target (10021) is answered as 10029 and closes the
// connection; without a connected remote client the answer is 7. The
// observed values go back on channel 3 (ReplicateBLOB) or 4 (V2) when asked
// and nothing failed.
//
// Returns ZN_TRANS_DONE, or ZN_TRANS_CLOSE as above; a package failure is
// logged and raised on to the server loop.
#ifndef ZARNEL_ADMIN_ZN_TRANS_REPLICATE_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_REPLICATE_SERVER_H

struct log_object;
struct transact_t;
struct zn_client;
namespace zn {
class pool_port;
class session_port;
}  // namespace zn

// `pool` and `session`: the connection's (session_pool, session); `remote`:
// its remote client (may be NULL).
int zn_trans_replicate_blob_server(transact_t* t, log_object* log, zn::pool_port* pool,
                                   zn::session_port* session, zn_client* remote);

// `file_root`: the virtual server's FileWriteRoot ("" when none).
int zn_trans_replicate_blob_v2_server(transact_t* t, log_object* log, zn::pool_port* pool,
                                      zn::session_port* session, zn_client* remote,
                                      const char* file_root);

#endif
