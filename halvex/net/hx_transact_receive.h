// The receive half of a transaction and its parcel manager
// (`transact_receive`): reads parcels (format: hx_transact_send.h), checks
// each strictly, undoes encryption and compression, and queues the data on
// 32 channel queues with end-of-channel (EOC) and end-of-transaction (EOT)
// state.
//
// Checks, in order, each failing with code 50004 and its message: header
// CRC ("Inbound parcel header CRC check failed."), parcel number ("Parcel
// has bad parcel num."; the expected number moves on all the same),
// transaction number, channel, EOT with data / EOC / compression,
// compression against the channel's setting, L above 0x1000000 ("Parcel has
// length that is too big (sanity check).") - all before any parcel memory
// is taken - then the trailer CRC (not with flag 8), then the compressed
// block's own header, whose CRC is verified and whose uncompressed length
// must not pass 0x1000000 before a block is taken for it. Data after the
// channel's EOC fails "Channel has EOC set." (code 4294967295); parcel
// memory past the limit fails "Out of parcel space." (50010).
//
// Parcel memory: blocks of 64 KiB serve requests up to 65,512 bytes and are
// kept on a free list of up to 50; larger blocks (every 256 KiB parcel) on
// a small free list taken by capacity. A block on a free list is not in
// use: only blocks handed out count against the limit (256 MiB by default,
// never below 3,276,800), which bounds what a peer can make us hold.
//
// Modes: direct (parcels read on the reader's thread when it asks) or
// threaded (a "trans_receive" thread reads ahead; readers wait on their
// channel's condition). In threaded mode the thread's wait for parcel
// memory ends on a stop request, on termination and at the connection's
// deadline; a block larger than the whole limit fails at once.
// Read-ahead: transact_receive_start_ahead starts the thread on a direct
// half between parcels, for one reader thread; it reads while fewer than
// the given number of parcels wait unread, and beyond that only while the
// blocked reader waits for what only the next parcel can bring, so memory
// in flight is that many parcels beyond what the direct mode holds, and a
// parcel too large for the limit fails "Out of parcel space." when a
// direct read would have read it. transact_receive_stop_ahead joins it;
// between parcels (before a parcel's first byte, or after the EOT, where
// the thread waits for the transaction's end) the half goes on in direct
// mode with nothing lost. Decryption and decompression are set while no
// thread runs.
// transact_receive_any in threaded mode returns once a parcel arrived
// after the last one reported by it or by a ready wait (at once when one
// did, after the EOT, or once the thread has ended).
// transact_receive_wait in threaded mode is ready when a parcel arrived
// since the last wait that reported ready (the first wait counts from
// creation), or once the thread has ended; a parcel still queued from
// before does not make it ready. The poll still reports queued bytes.
//
// After any failure the stream position is unknown: the caller abandons
// the connection. Misuse asserts (texts at each entry).
//
// Thread safety: direct mode is for one thread. Threaded mode: the thread
// fills the queues, any number of readers drain different channels; lock
// order parcel lock, then a channel lock.
#ifndef HALVEX_NET_HX_TRANSACT_RECEIVE_H
#define HALVEX_NET_HX_TRANSACT_RECEIVE_H

#include "halvex/foundation/hx_types.h"

struct cs_t;

inline constexpr u32 TRANSACT_RECEIVE_MAG1 = 0xd4ad15f9;
inline constexpr u32 TRANSACT_RECEIVE_MAG2 = 0xe9fe8a6e;
inline constexpr u64 PARCEL_MEMORY_DEFAULT = 0x10000000;
inline constexpr u64 PARCEL_MEMORY_MINIMUM = 3276800;
inline constexpr u64 PARCEL_SMALL_BLOCK = 65536;
inline constexpr u64 PARCEL_BLOCK_OVERHEAD = 23;
inline constexpr u64 PARCEL_SMALL_FREE_MAX = 50;

struct transact_receive_t;

// A byte source standing in for the connection (tests and fuzzing): the
// receiver reads parcels from `bytes` as it would from a connection that
// closes after the last byte. Direct mode only.
struct transact_byte_source {
  const u8* bytes;
  u64 length;
  u64 position;
};

u64 transact_receive_create(cs_t* cs, bool with_thread, transact_receive_t** out);
u64 transact_receive_create_over_bytes(transact_byte_source* source, transact_receive_t** out);
void p_transact_receive(const transact_receive_t* r);
// Stops the thread (its error is freed), frees everything.
void transact_receive_destroy(transact_receive_t* r);

// Reads and processes exactly one parcel (direct mode).
u64 transact_receive_read_parcel(transact_receive_t* r, u32* transaction, bool* eot);
u64 transact_receive_any(transact_receive_t* r, u32* transaction, bool* eot);
u64 transact_receive_for_channel(transact_receive_t* r, u16 channel, u32* transaction, bool* eot);
u64 transact_receive_wait_eoc(transact_receive_t* r, u16 channel, bool* done);
u64 transact_receive_poll(transact_receive_t* r, bool* ready);
u64 transact_receive_wait(transact_receive_t* r, i32 time_us, bool* ready);

u64 transact_receive_bytes_queued(transact_receive_t* r, u16 channel);
bool transact_receive_eoc_state(transact_receive_t* r, u16 channel);
bool transact_receive_eot_received(transact_receive_t* r);
u32 transact_receive_get_parcel_number(const transact_receive_t* r);
u32 transact_receive_get_transaction_number(const transact_receive_t* r);
u64 transact_receive_read(transact_receive_t* r, u16 channel, void* buffer, u64 n);
u64 transact_receive_discard(transact_receive_t* r, u16 channel, u64 n);
void transact_receive_reset_channel(transact_receive_t* r, u16 channel);
// Arrival order across channels: the data parcels are numbered from 1 in
// the order they were read from the connection (either mode). The number
// of the parcel holding the channel's next unread byte (HX_NONE64 when
// nothing is queued), and of the parcel the last byte read came from (0
// before any, and after a reset of the channel).
u64 transact_receive_next_arrival(transact_receive_t* r, u16 channel);
u64 transact_receive_last_arrival(transact_receive_t* r, u16 channel);
void transact_receive_discard_all(transact_receive_t* r);
void transact_receive_enable_decompression(transact_receive_t* r, u16 channel);
bool transact_receive_decompresses(transact_receive_t* r, u16 channel);
void transact_receive_reset_decompression(transact_receive_t* r);
void transact_receive_decrypt(transact_receive_t* r, u32 cipher_id, const void* key,
                              u64 key_length);
void transact_receive_set_memory_limit(transact_receive_t* r, u64 bytes);
void transact_receive_wake_channel(transact_receive_t* r, u16 channel);
void transact_receive_end_transaction(transact_receive_t* r);
bool transact_receive_is_threaded(const transact_receive_t* r);

// Starts reading ahead (see above): at most `parcels` (> 0) parcels wait
// unread before the thread waits for the reader. REQUIRES: direct mode over
// a connection, between parcels, the connection not under TLS (its reads
// and writes would meet in one TLS session). Error: the thread could not
// start (the half stays direct).
u64 transact_receive_start_ahead(transact_receive_t* r, u32 parcels);
// Stops and joins the read-ahead thread; the half is direct again. 0 when
// nothing was lost; else the thread's failure (what a direct read would
// have returned) or "Receive stopped." (code ES_TERMINATED) when it was
// inside a parcel: the stream position is lost, abandon the connection.
// 0 at once when no read-ahead thread runs.
u64 transact_receive_stop_ahead(transact_receive_t* r);

// Parcel memory handed out and not returned, and blocks allocated from the
// library allocator over the receive half's life (tests and the benchmark).
u64 transact_receive_memory_in_use(transact_receive_t* r);
u64 transact_receive_blocks_allocated(const transact_receive_t* r);

#endif
