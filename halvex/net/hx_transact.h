// The transaction package (`tr_`): channelled conversations between two
// peers over one connection (hx_clientsv.h).
//
// A conversation is a sequence of transactions. Within one, each side
// writes bytes to up to 32 channels (16 in use at creation), ends a channel
// with an end-of-channel mark (EOC) and its own half with an
// end-of-transaction mark (EOT); the other side reads each channel in order.
// Once both EOTs have crossed, both sides call tr_end_x and the next
// transaction starts with the number raised by one. Calling order:
//   1. settings per channel while unused (count, buffering, compression);
//   2. writes, each channel ended by an EOC form or left to the EOT;
//   3. reads (they receive parcels as needed);
//   4. tr_send_eot_x and tr_wait_eot_x in either order; encryption or TLS
//      may be switched on only here, after both EOTs;
//   5. tr_end_x.
//
// Output is buffered per channel by regime (65 none, 78 line, 92 2 KiB,
// 106 20 KiB (default), 128 128 KiB, 256 256 KiB) and leaves in parcels of
// up to 256 KiB; tr_write_direct bypasses the buffer.
//
// Errors: entries ending in _x raise TR_ERROR ("tr_error: Transaction
// package error.") through _exrai after storing the cause in the
// transaction; the others return error stacks (a copy of the transaction's
// error, which the caller frees). Raises happen after the output stream's
// call has returned, never inside the channel sink (the stream holds its
// mutex there). Once a transaction holds an error it is dead for data:
// raising forms raise at once, error-stack forms return a copy, writes are
// dropped, tr_bytes_available reports 0; only destruction is useful. The
// error is never cleared: drop the connection.
//
// Calls out of step with the transaction - writing after EOC, a second
// EOC or EOT, ending before both EOTs - are what a caller reaches when it
// carries on after an earlier transaction was left unfinished (a silent
// peer, a broken protocol): they become the transaction's error ("Transaction
// out of step: ..."), never an assertion, so a broken connection cannot
// abort the process that holds it.
//
// Misuse asserts: channel out of range, and tr_poll_receive_x /
// tr_wait_receive / tr_poll after the peer's EOT - the peer decides when
// that comes, so check tr_eot_received first.
//
// Kept for the peer: CBC with a zero IV, the chain continuing across
// parcels for the connection's life, no MAC beyond the CRCs. A channel
// nobody reads fills the parcel memory limit (256 MiB by default), then
// "Out of parcel space.": that bound is what stops a peer.
//
// The receive half runs in direct mode: parcels are read on the calling
// thread when a read needs one, unless the caller starts reading ahead
// for the rest of a transaction (tr_receive_ahead_start). The send half
// writes each parcel on the calling thread, unless the caller starts
// sending behind (tr_send_behind_start). A transaction is used by one
// thread at a time.
#ifndef HALVEX_NET_HX_TRANSACT_H
#define HALVEX_NET_HX_TRANSACT_H

#include "halvex/foundation/hx_types.h"

struct cs_t;
struct hx_observe_t;
struct hx_secure_context_t;
struct o_stream;
struct rope;
struct transact_t;

// The exception id, compared by address.
extern const char TR_ERROR[];

inline constexpr u32 TRANSACT_MAG1 = 0x881c6a04;
inline constexpr u32 TRANSACT_MAG2 = 0xfc7559a1;
inline constexpr u32 TRANSACT_PARCEL_DATA_LIMIT = 0x40000;

enum : u32 {
  TR_REGIME_NONE = 65,
  TR_REGIME_LINE = 78,
  TR_REGIME_2K = 92,
  TR_REGIME_20K = 106,
  TR_REGIME_128K = 128,
  TR_REGIME_256K = 256,
};

// ---- creation and settings
// Always returns an object; test tr_has_error afterwards.
transact_t* tr_create(cs_t* cs);
void tr_destroy(transact_t* t);
u32 tr_set_channel_count(transact_t* t, u32 n);
u32 tr_get_channel_count(transact_t* t);
void tr_set_connection_id(transact_t* t, const char* id);
const char* tr_get_connection_id(transact_t* t);
cs_t* tr_get_cs(transact_t* t);
hx_observe_t* tr_get_observe(transact_t* t);
o_stream* tr_get_output_stream(transact_t* t, u16 ch);
void tr_set_buffering(transact_t* t, u16 ch, u32 regime, u64 extra);
void tr_touch(transact_t* t);
u64 tr_get_error(transact_t* t);  // not a copy
bool tr_has_error(transact_t* t);
// Marks the connection broken with `es` (taken; dropped when an error is
// already held): every later call fails with the held error and nothing
// more goes on the wire. For a caller that gave up on its peer (a time-out)
// in the middle of a transaction.
void tr_fail(transact_t* t, u64 es);
u64 tr_get_parcel_numbers(transact_t* t, u32* received, u32* sent);
void tr_set_parcel_memory_limit(transact_t* t, u64 bytes);
u64 tr_get_parcel_memory_in_use(transact_t* t);
// Parcel blocks the receive half took from the allocator so far (the
// benchmark's steady-state figure).
u64 tr_get_parcel_blocks_allocated(transact_t* t);
u64 tr_get_number(transact_t* t);

// ---- writing
void tr_write_x(transact_t* t, u16 ch, const void* data, u64 n);
u64 tr_write(transact_t* t, u16 ch, const void* data, u64 n);
void tr_write_string_x(transact_t* t, u16 ch, const char* text);
u64 tr_write_string(transact_t* t, u16 ch, const char* text);
u64 tr_write_u8(transact_t* t, u16 ch, u8 v);
u64 tr_write_u16(transact_t* t, u16 ch, u16 v);
u64 tr_write_u32(transact_t* t, u16 ch, u32 v);
u64 tr_write_u64(transact_t* t, u16 ch, u64 v);
void tr_write_rope_x(transact_t* t, u16 ch, const rope* r);
u64 tr_write_rope(transact_t* t, u16 ch, const rope* r);
u64 tr_write_direct(transact_t* t, u16 ch, const void* data, u32 n, bool flush_first);
void tr_flush_x(transact_t* t, u16 ch);
u64 tr_flush(transact_t* t, u16 ch);
void tr_send_eoc_x(transact_t* t, u16 ch);
u64 tr_send_eoc(transact_t* t, u16 ch);
void tr_write_eoc_x(transact_t* t, u16 ch, const void* data, u64 n);
void tr_write_string_eoc_x(transact_t* t, u16 ch, const char* text);
u64 tr_write_string_eoc(transact_t* t, u16 ch, const char* text);
void tr_send_eot_x(transact_t* t);
u64 tr_send_eot(transact_t* t);
u64 tr_reset_channel(transact_t* t, u16 ch);

// ---- reading and waiting
u64 tr_bytes_available(transact_t* t, u16 ch);
// The order in which the peer's data parcels arrived, across channels
// (numbered from 1 in the order they came off the connection, whether
// read ahead or not): the number of the parcel holding ch's next unread
// byte (HX_NONE64 when nothing is queued on ch), and of the parcel ch's
// last byte read came from (0 before any). A reader that must know whether
// bytes of one channel came before or after a message of another compares
// these instead of what happens to be queued.
u64 tr_next_arrival(transact_t* t, u16 ch);
u64 tr_last_arrival(transact_t* t, u16 ch);
u64 tr_read(transact_t* t, u16 ch, void* buffer, u64 n);
void tr_skip_x(transact_t* t, u16 ch, u64 n);
// NULL when nothing is queued; else length + 1 bytes (NUL behind) from the
// library allocator, freed by the caller.
void* tr_read_available_x(transact_t* t, u16 ch, u64* length);
// Exactly n bytes (a NULL buffer discards them), receiving parcels as
// needed. n = 0 completes at once. Incomplete without error: the channel
// ended early (returns 0, *complete false).
u64 tr_read_exact(transact_t* t, u16 ch, void* buffer, u64 n, bool* complete, u64* count);
u64 tr_read_u8(transact_t* t, u16 ch, u8* v);
u64 tr_read_u16(transact_t* t, u16 ch, u16* v);
u64 tr_read_u32(transact_t* t, u16 ch, u32* v);
u64 tr_read_u64(transact_t* t, u16 ch, u64* v);
u64 tr_read_queued_u32(transact_t* t, u16 ch, u32* v);
bool tr_wait_for_bytes_x(transact_t* t, u16 ch, u64 n);
// The rope must be empty. A channel that ends before the length or the
// bytes arrive raises without storing an error; tr_read_rope then returns
// 50004 "Channel ended before the rope was complete.".
void tr_read_rope_x(transact_t* t, u16 ch, rope* r);
u64 tr_read_rope(transact_t* t, u16 ch, rope* r);
void tr_receive_parcel_x(transact_t* t);
u64 tr_receive_parcel(transact_t* t);
void tr_poll_receive_x(transact_t* t);
u64 tr_wait_receive(transact_t* t, i32 time_us, bool* ready);
i64 tr_poll(transact_t* t);
bool tr_eoc_received(transact_t* t, u16 ch);
i32 tr_get_channel_state(transact_t* t, u16 ch);
u64 tr_wait_eoc(transact_t* t, u16 ch);
void tr_wait_eoc_x(transact_t* t, u16 ch);
bool tr_eot_received(transact_t* t);
void tr_wait_eot_x(transact_t* t);
u64 tr_wait_eot(transact_t* t);
void tr_discard_input_x(transact_t* t);
void tr_wake_channel(transact_t* t, u16 ch);

// ---- ending and securing
void tr_end_x(transact_t* t);
u64 tr_end(transact_t* t);
void tr_enable_compression_x(transact_t* t, u16 ch, u32 compression_id);
void tr_enable_decompression_x(transact_t* t, u16 ch);
u64 tr_disable_data_crc(transact_t* t, u16 ch);
void tr_enable_encryption_x(transact_t* t, u32 cipher_id, const void* key, u64 key_length);
// TLS between transactions (after both EOTs). The accepting side reads the
// peer's EOT before sending its own, so no handshake byte can have been
// read ahead.
u64 tr_secure_client(transact_t* t, hx_secure_context_t* context);
u64 tr_secure_server(transact_t* t, hx_secure_context_t* context);
// True when what the package sends from now on is protected: its parcels
// are encrypted, or its socket runs under TLS.
bool tr_is_protected(transact_t* t);

// ---- reading ahead
// A thread of the package's own ("trans_receive") reads the peer's parcels
// from the connection, decrypts and checks them and queues their data
// while the caller works, for the rest of the current transaction: at most
// `parcels` wait unread before it waits for the caller, and it reads on
// beyond them only while the caller is blocked waiting for what the next
// parcel may bring, one parcel at a time, as a direct read would. Readers
// see the same bytes, and a failure of the thread (the peer gone, a bad
// parcel, a failed decryption, memory refused) becomes the transaction's
// error with the text a direct read gives, at the read or wait that meets
// it. False, and the package stays direct, when it holds an error, the
// connection is under TLS (one TLS session cannot read on one thread and
// write on another), the peer's EOT is in, it reads ahead already, or the
// thread cannot start. Turning encryption on ends the thread (it comes
// after the peer's EOT, where the thread waits between parcels); turning
// a channel's decompression on while it runs asserts (the thread may have
// read the channel's first parcel already); tr_poll and
// tr_get_parcel_numbers are for a package that does not read ahead.
bool tr_receive_ahead_start(transact_t* t, u32 parcels);
// Joins the thread; the package reads directly again. tr_end_x / tr_end
// (after the peer's EOT, so nothing is lost) and tr_destroy do it too.
// Stopped inside a parcel, or after its failure, the transaction holds
// that error and is dead. Nothing happens when no thread reads ahead.
void tr_receive_ahead_stop(transact_t* t);
bool tr_receiving_ahead(transact_t* t);

// ---- sending behind
// A thread of the package's own ("trans_send") encrypts and writes the
// parcels the caller finishes, in order, for the rest of the current
// transaction, while the caller goes on: the caller builds each parcel
// into one of `parcels` buffers (reused, kept for the package's life) and
// waits only while all of them are queued. The bytes on the wire are those
// of the direct mode. A flush or EOC hands its parcels over and returns;
// every call that waits for the peer (a receive, a wait with a time, the
// EOT's wait, a read that needs the next parcel) first waits until the
// thread has written everything, since the peer may need it to answer. A
// failed write becomes the transaction's error at the caller's next call
// (the transaction is dead, as after a direct write's failure); parcels
// queued behind it are dropped. tr_fail drops what is queued. False, and
// the package stays direct, when it holds an error, has no connection, the
// connection is under TLS (one TLS session cannot be written on one thread
// and read on another), it sends behind already, or the thread cannot
// start. Turning encryption or TLS on ends the thread first, everything
// written.
bool tr_send_behind_start(transact_t* t, u32 parcels);
// Waits until every parcel handed over is written, then joins the thread;
// the package writes directly again. 0 when nothing was lost; else a copy
// of the transaction's error, which a failed write has become. tr_end_x /
// tr_end and tr_destroy do it too (a dead transaction's destroy drops what
// is queued). 0 at once when the package does not send behind.
u64 tr_send_behind_stop(transact_t* t);
bool tr_sending_behind(transact_t* t);

#endif
