#include "halvex/net/hx_transact_send.h"

#include <openssl/rand.h>
#include <isa-l/crc.h>

#include <atomic>
#include <cstring>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/net/hx_clientsv.h"

namespace {

constexpr u64 RANDOM_POOL = 4096;

std::atomic<transact_random_fn> random_source{nullptr};

// A growable byte area of the library allocator; it only grows.
struct area {
  u8* data = nullptr;
  u64 capacity = 0;
  void reserve(u64 n) {
    if (n <= capacity) return;
    mb_free(data);
    data = static_cast<u8*>(mb_allocate(n));
    capacity = n;
  }
  void release() {
    mb_free(data);
    data = nullptr;
    capacity = 0;
  }
};

void put_be32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}
void put_be16(u8* p, u16 v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}

}  // namespace

struct transact_send_t {
  u32 mag1;
  cs_t* cs;
  u32 parcel_number;
  u32 compression[TRANSACT_CHANNELS];
  bool data_crc[TRANSACT_CHANNELS];
  encryption* enc;
  u8 random[RANDOM_POOL];
  u64 random_used;  // bytes of `random` handed out
  area parcel, compressed, encrypted;
  u32 mag2;
};

namespace {

void random_bytes(transact_send_t* s, u8* out, u64 n) {
  transact_random_fn fn = random_source.load();
  if (fn != nullptr) {
    fn(out, n);
    return;
  }
  while (n > 0) {
    if (s->random_used == RANDOM_POOL) {
      HX_ASSERT(RAND_bytes(s->random, int(RANDOM_POOL)) == 1, "Random number generator failure.");
      s->random_used = 0;
    }
    u64 k = RANDOM_POOL - s->random_used;
    if (k > n) k = n;
    std::memcpy(out, s->random + s->random_used, k);
    s->random_used += k;
    out += k;
    n -= k;
  }
}

}  // namespace

void transact_send_set_random_source(transact_random_fn fn) { random_source.store(fn); }

void p_transact_send(const transact_send_t* s) {
  HX_GUARD_CHECK(s, TRANSACT_SEND_MAG1, TRANSACT_SEND_MAG2, "p_transact_send: Object is NULL.",
                 "p_transact_send: Mag1.", "p_transact_send: Mag2.");
}

u64 transact_send_create(cs_t* cs, transact_send_t** out) {
  auto* s = static_cast<transact_send_t*>(mb_allocate(sizeof(transact_send_t)));
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->cs = cs;
  for (bool& b : s->data_crc) b = true;
  s->random_used = RANDOM_POOL;
  hx_guard_set(s, TRANSACT_SEND_MAG1, TRANSACT_SEND_MAG2);
  *out = s;
  return 0;
}

void transact_send_destroy(transact_send_t* s) {
  p_transact_send(s);
  encrypt_destroy(s->enc);
  s->parcel.release();
  s->compressed.release();
  s->encrypted.release();
  OPENSSL_cleanse(s->random, sizeof s->random);
  hx_guard_clear(s, TRANSACT_SEND_MAG1, TRANSACT_SEND_MAG2);
  mb_free(s);
}

namespace {

// A parcel as up to three pieces for the connection.
struct pieces {
  const u8* at[3];
  u64 length[3];
  u32 count;
};

// Large plain parcels go out as header, the caller's data and trailer in
// one gathered write, saving a copy of the data; the bytes on the wire are
// the same.
constexpr u64 SPLIT_THRESHOLD = 65536;

u64 build(transact_send_t* s, u16 channel, u64 transaction, u32 flags, const void* data, u32 length,
          bool allow_split, pieces* out_pieces) {
  p_transact_send(s);
  HX_ASSERT(channel < TRANSACT_CHANNELS, "Channel out of range!");
  if (flags & PARCEL_FLAG_EOT) {
    HX_ASSERT(!(flags & PARCEL_FLAG_EOC), "transact_send.send_parcel: EOT+EOC.");
    HX_ASSERT(length == 0, "transact.send_parcel: EOT and (blk_len>0).");
  } else if (s->compression[channel] != 0) {
    // No receiver accepts an empty parcel on a compressed channel: refuse
    // it here instead of breaking the connection.
    if (length == 0) {
      return es_create(ES_INVALID_ARGUMENT, "Empty parcel on a channel with compression.");
    }
    s->compressed.reserve(u64(length) + 32);
    u64 block = 0;
    u64 es = compress_compress_this(s->compression[channel], 2, data, length, s->compressed.data,
                                    u64(length) + 32, &block);
    HX_ASSERT(es == 0, "transact_send -> compress_compress_this(): Should never fail.");
    if (es) es_free(es);
    data = s->compressed.data;
    length = u32(block);
    flags |= PARCEL_FLAG_COMPRESSED;
  }
  bool data_crc = s->data_crc[channel];
  if (!data_crc) flags |= PARCEL_FLAG_NO_DATA_CRC;

  u64 b = s->enc ? encrypt_block_length(s->enc) : 8;
  u64 p = parcel_pad(20, b);
  u64 q = parcel_pad(p + length + 24, b);
  u64 total = p + length + q + 24;
  HX_ASSERT(total % b == 0, "transact_send.send_parcel: Length.");
  HX_ASSERT(q < b, "transact_send.send_parcel: Padding.");
  bool split = allow_split && s->enc == nullptr && length >= SPLIT_THRESHOLD;
  s->parcel.reserve(split ? p + 24 + q : total);
  u8* out = s->parcel.data;

  s->parcel_number++;
  random_bytes(s, out, p);
  put_be32(out + p, s->parcel_number);
  put_be32(out + p + 4, u32(transaction));
  put_be16(out + p + 8, channel);
  put_be16(out + p + 10, u16(flags));
  put_be32(out + p + 12, length);
  u32 crc = crc32_gzip_refl(0, out, p + 16);
  put_be32(out + p + 16, u32(crc));
  crc = crc32_gzip_refl(crc, out + p + 16, 4);
  if (split) {
    u8* tail = out + p + 20;
    random_bytes(s, tail, q);
    if (data_crc) {
      crc = crc32_gzip_refl(crc, static_cast<const u8*>(data), length);
      crc = crc32_gzip_refl(crc, tail, q);
    }
    put_be32(tail + q, u32(crc));
    *out_pieces = {{out, static_cast<const u8*>(data), tail}, {p + 20, length, q + 4}, 3};
    return 0;
  }
  if (length) std::memcpy(out + p + 20, data, length);
  random_bytes(s, out + p + 20 + length, q);
  if (data_crc) crc = crc32_gzip_refl(crc, out + p + 20, length + q);
  put_be32(out + p + 20 + length + q, u32(crc));

  if (s->enc) {
    s->encrypted.reserve(total);
    u64 written = 0;
    u64 es = encrypt_process(s->enc, out, total, s->encrypted.data, total, &written);
    HX_ASSERT(es == 0 && written == total, "transact_send.send_parcel: Encrypted data wrong size.");
    if (es) es_free(es);
    out = s->encrypted.data;
  }
  *out_pieces = {{out, nullptr, nullptr}, {total, 0, 0}, 1};
  return 0;
}

}  // namespace

u64 transact_send_build(transact_send_t* s, u16 channel, u64 transaction, u32 flags,
                        const void* data, u32 length, const u8** parcel, u64* total_out) {
  pieces p{};
  u64 es = build(s, channel, transaction, flags, data, length, false, &p);
  if (es) return es;
  *parcel = p.at[0];
  *total_out = p.length[0];
  return 0;
}

u64 send_parcel(transact_send_t* s, u16 channel, u64 transaction, u32 flags, const void* data,
                u32 length) {
  pieces p{};
  u64 es = build(s, channel, transaction, flags, data, length, true, &p);
  if (es) return es;
  const cs_piece pieces[3] = {
      {p.at[0], p.length[0]}, {p.at[1], p.length[1]}, {p.at[2], p.length[2]}};
  if (!cs_write_pieces(s->cs, pieces, p.count)) {
    u64 cause = cs_write_error(s->cs);
    u64 out = 0;
    if (cause) {
      out = es_create(ES_TRANSACTION, "%s", es_text(cause, ES_LAYOUT_LINE));
      es_free(cause);
    }
    return es_create_or_add(out, ES_TRANSACTION, "Error writing parcel to client server.");
  }
  if (!cs_flush(s->cs)) {
    u64 cause = cs_write_error(s->cs);
    return es_create_or_add(cause, ES_TRANSACTION, "Error flushing parcel to client server.");
  }
  return 0;
}

u32 transact_send_get_parcel_number(const transact_send_t* s) {
  p_transact_send(s);
  return s->parcel_number;
}

void transact_send_set_compression(transact_send_t* s, u16 channel, u32 id) {
  p_transact_send(s);
  HX_ASSERT(channel < TRANSACT_CHANNELS, "Channel out of range!");
  HX_ASSERT(id != 0, "Compress type \"none\" not supported.");
  HX_ASSERT(s->compression[channel] == 0, "Enabling compression when already enabled.");
  s->compression[channel] = id;
}

u32 transact_send_get_compression(const transact_send_t* s, u16 channel) {
  p_transact_send(s);
  return channel < TRANSACT_CHANNELS ? s->compression[channel] : 0;
}

void transact_send_reset_compression(transact_send_t* s) {
  p_transact_send(s);
  for (u32& c : s->compression) c = 0;
}

void transact_send_disable_data_crc(transact_send_t* s, u16 channel) {
  p_transact_send(s);
  HX_ASSERT(channel < TRANSACT_CHANNELS, "Channel out of range!");
  s->data_crc[channel] = false;
}

void transact_send_reset_data_crc(transact_send_t* s) {
  p_transact_send(s);
  for (bool& b : s->data_crc) b = true;
}

void transact_send_encrypt(transact_send_t* s, u32 cipher_id, const void* key, u64 key_length) {
  p_transact_send(s);
  HX_ASSERT(s->enc == nullptr, "transact_send_encrypt: Encryption already on.");
  s->enc = encrypt_create(cipher_id, ENCRYPT_DIRECTION_ENCRYPT, key, key_length);
}

bool transact_send_is_encrypting(const transact_send_t* s) {
  p_transact_send(s);
  return s->enc != nullptr;
}
