// Parcels and the send half of a transaction (`transact_send`).
//
// A parcel is the unit in which a transaction moves bytes over a
// connection. Wire layout (integers big-endian; B = the cipher's block
// length when encryption is on, else 8; L = data length as sent):
//
//   0          P   random prefix, P = (B - 20 % B) % B (4 when B = 8)
//   P          4   parcel number: 1 for the connection's first, then +1
//   P+4        4   transaction number (low 32 bits)
//   P+8        2   channel, 0..31
//   P+10       2   flags: 1 compressed (one v2 compressed block), 2 EOC,
//                  4 EOT (channel 0, L = 0), 8 data not under the trailer CRC
//   P+12       4   L
//   P+16       4   header CRC: CRC-32 of bytes 0..P+15
//   P+20       L   data
//   P+20+L     Q   random padding, Q = (B - (L + 4) % B) % B
//   P+20+L+Q   4   trailer CRC: CRC-32 over bytes 0..P+19, then (without
//                  flag 8) the data and padding
//
// With encryption on, the whole parcel is AES-CBC encrypted (zero IV, the
// chain running on across parcels for the connection's life, no MAC beyond
// the CRCs): the peer expects exactly this. CRC-32 is zlib's crc32,
// computed with ISA-L's carry-less multiplication (same values).
//
// Prefix and padding come from RAND_bytes, drawn a few KiB at a time:
// nothing reads them, but a predictable generator would let an observer
// rebuild its state from the plain parcels sent before encryption went on.
//
// Errors: error stacks (code 50004) for a failed connection write; an empty
// parcel asked of a channel with compression (which no receiver accepts)
// sends nothing, keeps the parcel number and gives 50003. Misuse asserts.
//
// Sending behind (transact_send_start_behind): send_parcel builds the plain
// parcel (number, prefix, CRCs, compression) on the caller's thread into one
// of a fixed ring of parcel buffers, reused for the half's life, and a
// thread of the half's own ("trans_send") encrypts and writes them in the
// order built, so the bytes on the wire are those of the direct mode. A
// full ring makes send_parcel wait for the thread: memory in flight is the
// ring, whatever the producer's speed. The first failed write is kept: the
// thread drops what is queued behind it, and every later send_parcel,
// drain and stop returns a copy of it (the half is dead, as after a direct
// write failure). Nothing reaches the peer faster for being flushed: the
// thread writes each parcel as soon as it is handed over; a caller about
// to wait for the peer drains first, so a failed write is seen there
// rather than as a silent peer.
//
// Thread safety: used by the one thread that drives the transaction; while
// sending behind, the connection's writes (and the cipher) are the send
// thread's, and a plain connection's reads may go on beside them on the
// owner's thread or a receive thread (hx_clientsv.h). Not under TLS.
#ifndef HALVEX_NET_HX_TRANSACT_SEND_H
#define HALVEX_NET_HX_TRANSACT_SEND_H

#include "halvex/foundation/hx_types.h"

struct cs_t;
struct encryption;

inline constexpr u32 TRANSACT_SEND_MAG1 = 0xd401d24f;
inline constexpr u32 TRANSACT_SEND_MAG2 = 0xe3e19a23;
inline constexpr u32 TRANSACT_CHANNELS = 32;

enum : u32 {
  PARCEL_FLAG_COMPRESSED = 1,
  PARCEL_FLAG_EOC = 2,
  PARCEL_FLAG_EOT = 4,
  PARCEL_FLAG_NO_DATA_CRC = 8,
};
inline constexpr u64 PARCEL_HEADER_FIELDS = 16;    // number .. length
inline constexpr u64 PARCEL_MAX_DATA = 0x1000000;  // receiver's sanity bound on L

struct transact_send_t;

// The random source of prefix and padding (tests: a fixed pattern, so golden
// parcels are byte-exact). NULL restores RAND_bytes. Process-wide.
typedef void (*transact_random_fn)(void* buffer, u64 length);
void transact_send_set_random_source(transact_random_fn fn);

// `cs` may be NULL for a send half used only through transact_send_build.
u64 transact_send_create(cs_t* cs, transact_send_t** out);
void transact_send_destroy(transact_send_t* s);
void p_transact_send(const transact_send_t* s);

// Builds, protects and writes one parcel (flags 0, EOC or EOT).
u64 send_parcel(transact_send_t* s, u16 channel, u64 transaction, u32 flags, const void* data,
                u32 length);
// Builds the parcel as send_parcel would (parcel number raised, encrypted
// when on) without writing it; *parcel points into the send half's buffer
// until the next call. Same refusals as send_parcel.
u64 transact_send_build(transact_send_t* s, u16 channel, u64 transaction, u32 flags,
                        const void* data, u32 length, const u8** parcel, u64* total);

u32 transact_send_get_parcel_number(const transact_send_t* s);
void transact_send_set_compression(transact_send_t* s, u16 channel, u32 compression_id);
u32 transact_send_get_compression(const transact_send_t* s, u16 channel);
void transact_send_reset_compression(transact_send_t* s);
void transact_send_disable_data_crc(transact_send_t* s, u16 channel);
void transact_send_reset_data_crc(transact_send_t* s);
// Encryption stays on for the connection's life. REQUIRES: not sending
// behind (the send thread owns the cipher).
void transact_send_encrypt(transact_send_t* s, u32 cipher_id, const void* key, u64 key_length);
bool transact_send_is_encrypting(const transact_send_t* s);

// Starts sending behind with a ring of `parcels` (> 0) parcel buffers.
// REQUIRES: a connection not under TLS, not sending behind already. Error:
// the thread could not start (the half stays direct).
u64 transact_send_start_behind(transact_send_t* s, u32 parcels);
// Waits until every parcel handed over is written: 0, or a copy of the
// failed write (at once when one failed). 0 at once when not sending behind.
u64 transact_send_drain(transact_send_t* s);
// Drains, then joins the thread; the half is direct again (and dead when a
// write failed: the returned error). 0 at once when not sending behind.
u64 transact_send_stop_behind(transact_send_t* s);
// The connection is being abandoned: parcels queued and not yet started
// are dropped instead of written (a write in progress ends as it ends).
void transact_send_abandon(transact_send_t* s);
bool transact_send_is_behind(const transact_send_t* s);
// True once a write of the send thread failed (cheap: an atomic flag; the
// failure itself comes from drain or stop).
bool transact_send_has_failed(const transact_send_t* s);

// Padding of n up to a multiple of b.
inline u64 parcel_pad(u64 n, u64 b) { return b - 1 - ((n + b - 1) % b); }

#endif
