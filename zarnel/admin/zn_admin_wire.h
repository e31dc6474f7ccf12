// What the maintenance transactions of this folder share on the wire:
// big-endian integers written to and read from a channel, a channel read
// only when it holds exactly the bytes expected, and the two ways a server
// half answers with an error (the code and text on a pair of channels, or
// the error record inside one), each logged before it is sent.
//
// Errors: functions ending in _x raise the transaction package's TR_ERROR
// (meant for the inside of a zn_trans_*_frame); the readers never wait,
// so call them after the peer's EOT or the channel's EOC.
//
// Thread safety: as the transaction's: one thread at a time.
#ifndef ZARNEL_ADMIN_ZN_ADMIN_WIRE_H
#define ZARNEL_ADMIN_ZN_ADMIN_WIRE_H

#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;

// The value of the first `n` bytes (at most 8) of `b`, big-endian.
u64 zn_admin_get_be(const u8* b, u32 n);
// Stores `v` as `n` (at most 8) big-endian bytes at `b`.
void zn_admin_put_be(u8* b, u64 v, u32 n);
// Writes `v` as `n` (at most 8) big-endian bytes, then flushes the channel.
void zn_admin_write_be_x(transact_t* t, u16 ch, u64 v, u32 n);

// True when exactly `n` bytes stand queued on the channel; they are read
// into `b`. Otherwise nothing is read.
bool zn_admin_read_exact_x(transact_t* t, u16 ch, u8* b, u64 n);
// The u32 of a channel that holds exactly four bytes; false otherwise.
bool zn_admin_read_u32_x(transact_t* t, u16 ch, u32* out);
// A start tag: every byte queued on the channel (none: from the first
// BLOB, `tag` left empty). Any other length than the store's `width` is
// 10018 "The specified tag was an incorrect length. Expected %lu
// characters.": a listing must never start at bytes the client did not
// send. 0 on success; the package's error when the read fails.
u64 zn_admin_read_start_tag(transact_t* t, u16 ch, u64 width, std::vector<u8>* tag);
// Up to ZN_TRANS_WORD_LIMIT queued bytes of the channel (a yes/no word);
// the rest stays queued.
std::string zn_admin_read_word_x(transact_t* t, u16 ch);

// Sends *es as the code and text on the two channels (success for 0),
// logging it first; frees it and sets *es to 0.
void zn_admin_send_status_x(transact_t* t, log_object* log, u64* es, u16 code_channel,
                            u16 text_channel);
// Writes *es as an error record on the channel (a success record for 0),
// logging it first; frees it and sets *es to 0.
void zn_admin_write_record_x(transact_t* t, log_object* log, u64* es, u16 ch);

#endif
