// Compact, client half: a long transaction that starts, stops and watches
// a compaction of the store behind a remote session. The transaction stays
// open from create to close; control bytes go on channel 2 ('S' start, 'P'
// stop, 'T' figures) and the server answers status bytes on channel 0 ('S'
// started, 'P' stopped) and figures on channels 3, 4, 5. Closing (EOT)
// ends the compaction on the server; its error comes back on channels 1/2.
//
// Errors: every u64 is an error stack the caller owns: the server's error
// once it ended the transaction, code 0xFFFFFFFF "Client received unknown
// status code %u." for a status byte it does not know, or 10021 "Network
// connection lost." when the transaction fails. Misuse asserts (a closed
// object used, an unknown flag or command byte).
//
// Ownership: the object borrows the transaction package, which must
// outlive it; it is destroyed only once closed.
//
// Thread safety: one thread at a time, as the transaction.
#ifndef ZARNEL_ADMIN_ZN_TRANS_COMPACT_H
#define ZARNEL_ADMIN_ZN_TRANS_COMPACT_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct transact_t;

inline constexpr u32 ZN_TRANS_COMPACT_MAG1 = ZN_KIND_COMPACT_TRANSACTION;  // 0xDFC22BDB
inline constexpr u32 ZN_TRANS_COMPACT_MAG2 = 0xEEC0CB9Fu;

// Control bytes (client to server) and status bytes (server to client).
inline constexpr u8 ZN_TRANS_COMPACT_START = 'S';
inline constexpr u8 ZN_TRANS_COMPACT_STOP = 'P';
inline constexpr u8 ZN_TRANS_COMPACT_FIGURES = 'T';
// The unknown-status and unknown-control code (-1 on the wire).
inline constexpr u32 ZN_TRANS_COMPACT_UNKNOWN_CODE = 0xFFFFFFFFu;

struct zn_trans_compact {
  u32 mag1;        // ZN_TRANS_COMPACT_MAG1; ~ once destroyed
  transact_t* t;   // borrowed
  bool closed;     // the transaction ended (or the package was dead at creation)
  u8 last_status;  // the last status byte received ('P' at creation)
  u32 mag2;        // ZN_TRANS_COMPACT_MAG2; ~ once destroyed
};

struct zn_trans_compact_statistics {
  u64 reclaimed = 0;  // bytes reclaimed
  u32 compacted = 0;  // clusters compacted
  u32 remaining = 0;  // clusters left to compact
};

// Sends the request (channel 1 "K" when flag bit 0 is set, else empty;
// "Compact" on channel 0) and makes the object (*out, always, to be
// destroyed once closed). `flags` is 0 or 1 ("Unknown compact flags.").
// A package already failed gives a closed object and its error.
u64 zn_trans_compact_create(transact_t* t, u32 flags, zn_trans_compact** out);
// Asserts on NULL and damaged guard words.
void zn_trans_compact_check(const zn_trans_compact* c);

// 'S' / 'P' through zn_trans_compact_send_command.
u64 zn_trans_compact_start(zn_trans_compact* c);
u64 zn_trans_compact_stop(zn_trans_compact* c);
// Writes the control byte and waits for its status byte on channel 0 (left
// there for zn_trans_compact_receive_status); 'T' waits for the figures and
// drops them (the server answers it with figures, not a status). Then
// zn_trans_compact_check_end.
u64 zn_trans_compact_send_command(zn_trans_compact* c, u8 byte);
// Takes in at most one waiting parcel (never blocks); the last status byte
// that came is stored ('S', 'T' or 'P'; anything else ends the transaction
// with the unknown-status error). Then zn_trans_compact_check_end.
// *started: no error and the last status is 'S'.
u64 zn_trans_compact_receive_status(zn_trans_compact* c, bool* started);
// When the server's EOT came: sends EOT, closes the object and returns the
// server's error (channels 1/2). Else 0.
u64 zn_trans_compact_check_end(zn_trans_compact* c);
// Asks for the figures ('T') and reads them; a compacted or remaining
// value of 0xFFFFFFFF or more reads as 0. A server that ends instead gives
// its error (10021 "Error receiving compact statistics." without one).
u64 zn_trans_compact_get_statistics(zn_trans_compact* c, zn_trans_compact_statistics* out);
// Ends the transaction (EOT), which ends the compaction; the server's
// error. The object is closed whatever the answer.
u64 zn_trans_compact_close(zn_trans_compact* c);
// REQUIRES: closed ("Compact transaction must be closed.").
void zn_trans_compact_destroy(zn_trans_compact* c);
bool zn_trans_compact_is_closed(const zn_trans_compact* c);

// Runs a whole compaction: create with flag 1, start, then watch the
// status every 500 ms until it is no longer 'S' ('P' when the server ran
// out of work, or 'T'); a termination of this process sets *interrupted
// and ends the watch. Closes and destroys the object in every case.
u64 zn_trans_compact_run(transact_t* t, bool* interrupted);

#endif
