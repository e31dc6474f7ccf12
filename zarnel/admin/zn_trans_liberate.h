// Liberate, client half: one transaction per call on the client's
// transaction package. A start transaction ("Liberate") leaves the server
// inside its half, serving the follow-ups of the same connection: status,
// cancel (any number) and one final wait. The follow-ups carry no wire
// name, only their command word on channel 1.
//
// Wire (integers big-endian):
//   start:     channel 0 "Liberate" + EOC; channel 3 the u64 entry count,
//              then each cluster number as u32 (u64 0: every cluster);
//              channel 2 the u16 flags (bit 0: verify only). Answer: the
//              error record on channel 1.
//   follow-up: channel 1 the u32 command. Answer: the error record on
//              channel 1; status and wait add the status record on
//              channel 2 when they succeed.
//   status record: u32 length (56), then seven u64 in the order of
//              zn::liberation_status (the state word widened).
//
// Errors: u64 results are error stacks the caller owns (0 on success). A
// transaction-package failure is 10021 "Network connection lost."; the
// connection is then dead. The server's refusal comes back as its stack.
//
// Thread safety: one thread uses a transaction package at a time.
#ifndef ZARNEL_ADMIN_ZN_TRANS_LIBERATE_H
#define ZARNEL_ADMIN_ZN_TRANS_LIBERATE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine_maintenance.h"

struct transact_t;

// The follow-up commands (channel 1).
enum : u32 {
  ZN_LIBERATE_COMMAND_STATUS = 0x0cdffa98,
  ZN_LIBERATE_COMMAND_CANCEL = 0x0faa00a4,
  ZN_LIBERATE_COMMAND_WAIT = 0x08ca20d5,
};

// The status record's counted length: seven u64.
inline constexpr u32 ZN_LIBERATE_STATUS_LENGTH = 56;

// The start flag of a verify-only liberation (holds computed, nothing
// changed).
inline constexpr u16 ZN_LIBERATE_FLAG_VERIFY_ONLY = 1;

// Starts a liberation of `clusters` (NULL or count 0: every cluster).
u64 zn_trans_liberate_start_client(transact_t* t, const u32* clusters, u64 count, u16 flags);
// The running liberation's status into *out. When the server answers an
// error, or the connection fails, *out is left as it was (the server sends
// no status with an error); a malformed status zeroes it.
u64 zn_trans_liberate_status_client(transact_t* t, zn::liberation_status* out);
// Asks the liberation to stop; a wait must still follow.
u64 zn_trans_liberate_cancel_client(transact_t* t);
// Waits for the liberation to end: its result (10017 "Liberate cancelled
// by user." after a cancel); *out gets the final status when it succeeded
// and is left as status leaves it otherwise. The server leaves its half
// after this one.
u64 zn_trans_liberate_wait_client(transact_t* t, zn::liberation_status* out);

// Reads one status record from channel 2 (after the server's EOT: reads
// only what is queued). A length below 56, or a record that ends early, is
// 10021 "Incomplete liberate status returned."; bytes beyond the seven
// fields are discarded. On any failure *out is zeroed.
u64 zn_trans_liberate_receive_status(transact_t* t, zn::liberation_status* out);
// Writes one status record on channel 2.
u64 zn_trans_liberate_send_status(transact_t* t, const zn::liberation_status& status);

#endif
