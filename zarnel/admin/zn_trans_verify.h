// The client halves of the four verify transactions: Verify (a repository
// verify by action mask), Verify2 (the same with the skip-compact flag and
// a cluster list, watched while it runs and cancellable), VerifyBLOB (one
// BLOB) and VerifyCluster (one cluster, queued without waiting if asked).
//
//   u32 status = ZN_VERIFY_STATUS_ERROR;
//   es = zn_trans_verify2_run(t, ZN_VERIFY_BLOCKLET_REFERENCES, false, clusters, &status);
//
// Wire: numbers travel as decimal text ended by EOC; the server answers
// its error on channels 0 (4-byte code) and 1 (text) and its status as a
// word on channel 2: "OK", "Corrupt", "Error", "Requested" (VerifyCluster
// only) for the verify statuses, "Valid" / "Fail" for VerifyBLOB. A word
// the client does not know leaves the status at "Error" (2), and a
// VerifyBLOB answer it does not know leaves the BLOB not valid.
//
// Errors: error stacks the caller owns, 0 on success; a transaction
// package failure becomes 10021 "Network connection lost.". The status
// outputs are written in every case.
//
// Verify2's watch: while the server works the client waits for channel 2
// to close, 250 ms at a time, and checks for termination between waits
// (zn_error_check_termination). A termination (10017) sends the cancel
// byte 0x43 on channel 2 and then reads the server's final answer as
// usual; the termination's error is not returned, the server's is.
//
// Thread safety: one thread per transaction package.
#ifndef ZARNEL_ADMIN_ZN_TRANS_VERIFY_H
#define ZARNEL_ADMIN_ZN_TRANS_VERIFY_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct transact_t;

// The byte a Verify2 client writes on channel 2 to cancel the server's
// verify.
inline constexpr u8 ZN_TRANS_VERIFY2_CANCEL = 0x43;

// The status words on channel 2, by verify status (0 to 3).
const char* zn_trans_verify_status_word(u32 status);
// The verify status of a received word; `requested` admits "Requested"
// (VerifyCluster). Anything else is ZN_VERIFY_STATUS_ERROR.
u32 zn_trans_verify_status_parse(const char* word, bool requested);

u64 zn_trans_verify_client(transact_t* t, u32 actions, u32* status);

// Verify2 whole: request, watch, answer. `clusters` (u32 elements) or NULL.
u64 zn_trans_verify2_run(transact_t* t, u32 actions, bool skip_compact, const array_t* clusters,
                         u32* status);
// Its steps. The request (no EOT).
u64 zn_trans_verify2_client(transact_t* t, u32 actions, bool skip_compact, const array_t* clusters);
// Waits up to 250 ms for what the server sends; *running false once the
// server has closed channel 2 (or ended its half).
u64 zn_trans_verify2_poll(transact_t* t, bool* running);
// Writes the cancel byte on channel 2 and flushes it.
u64 zn_trans_verify2_send_cancel(transact_t* t);
// EOT, the server's EOT, its error and status; ends the transaction.
u64 zn_trans_verify2_receive_status(transact_t* t, u32* status);

// `tag` of `tag_length` bytes; *valid 1 when the server answered "Valid".
u64 zn_trans_verify_blob_client(transact_t* t, const u8* tag, u64 tag_length, u32* valid);

u64 zn_trans_verify_cluster_client(transact_t* t, u32 actions, u32 cluster, bool wait, u32* status);

#endif
