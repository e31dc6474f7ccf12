#include "halvex/net/hx_transact_send.h"

#include <openssl/rand.h>
#include <isa-l/crc.h>

#include <atomic>
#include <cstring>
#include <new>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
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

// One parcel handed to the send thread: plain on the way in, encrypted in
// place by the thread.
struct parcel_slot {
  area bytes;
  u64 length;  // of the parcel in bytes
};

// Sending behind: a ring of slots between the caller and the send thread.
// Slots [head, head + queued) are the thread's, the rest the caller's; the
// head stays queued while it is written, so an empty ring means everything
// handed over is on the connection.
struct send_behind {
  hx_mutex lock;
  condition work;  // the thread: a parcel was handed over, or stop
  condition room;  // the caller: a slot came free, or the thread failed
  parcel_slot* slots;
  u32 ring;      // slots in use for this start (at most `capacity`)
  u32 capacity;  // slots allocated; kept across starts with their buffers
  u32 head;      // under lock
  u32 queued;    // under lock
  bool stop;     // under lock
  u64 error;     // under lock: the first failed write, then nothing more is written
  std::atomic<bool> failed;
  std::atomic<bool> abandon;
  hx_thread* thread;
};

}  // namespace

struct transact_send_t {
  u32 mag1;
  cs_t* cs;
  u32 parcel_number;
  u32 compression[TRANSACT_CHANNELS];
  bool data_crc[TRANSACT_CHANNELS];
  encryption* enc;
  u64 block;  // B: the cipher's block length, 8 without one
  u8 random[RANDOM_POOL];
  u64 random_used;  // bytes of `random` handed out
  area parcel, compressed, encrypted;
  send_behind* behind;  // NULL until sending behind first starts
  bool sending_behind;  // the send thread runs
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
  s->block = 8;
  hx_guard_set(s, TRANSACT_SEND_MAG1, TRANSACT_SEND_MAG2);
  *out = s;
  return 0;
}

void transact_send_destroy(transact_send_t* s) {
  p_transact_send(s);
  u64 es = transact_send_stop_behind(s);
  if (es) es_free(es);
  if (send_behind* b = s->behind) {
    for (u32 i = 0; i < b->capacity; i++) b->slots[i].bytes.release();
    mb_free(b->slots);
    condition_finalise(&b->work);
    condition_finalise(&b->room);
    hx_mutex_finalise(&b->lock);
    b->~send_behind();
    mb_free(b);
  }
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

// Builds one parcel into `target` (or, for a large plain one with
// allow_split, its header and trailer around the caller's data), encrypted
// when `encrypt` and the half encrypts.
u64 build(transact_send_t* s, u16 channel, u64 transaction, u32 flags, const void* data, u32 length,
          bool allow_split, bool encrypt, area* target, pieces* out_pieces) {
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

  // Read from the half, not the cipher: the send thread may be using it.
  u64 b = s->block;
  u64 p = parcel_pad(20, b);
  u64 q = parcel_pad(p + length + 24, b);
  u64 total = p + length + q + 24;
  HX_ASSERT(total % b == 0, "transact_send.send_parcel: Length.");
  HX_ASSERT(q < b, "transact_send.send_parcel: Padding.");
  bool split = allow_split && s->enc == nullptr && length >= SPLIT_THRESHOLD;
  target->reserve(split ? p + 24 + q : total);
  u8* out = target->data;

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

  if (s->enc && encrypt) {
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

// Writes one built parcel to the connection.
u64 write_parcel(transact_send_t* s, const pieces& p) {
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

// The send thread: encrypts and writes the ring's parcels in order until
// asked to stop with the ring empty, or until a write fails.
void send_thread(void* arg) {
  auto* s = static_cast<transact_send_t*>(arg);
  send_behind* b = s->behind;
  hx_mutex_lock(&b->lock);
  for (;;) {
    while (b->queued == 0 && !b->stop) condition_wait(&b->work);
    if (b->queued == 0) break;
    parcel_slot* slot = &b->slots[b->head];
    hx_mutex_unlock(&b->lock);
    u64 es = 0;
    if (!b->abandon) {
      u8* bytes = slot->bytes.data;
      if (s->enc) {
        // In place: CBC over whole blocks may overwrite what it reads.
        u64 written = 0;
        es = encrypt_process(s->enc, bytes, slot->length, bytes, slot->length, &written);
        HX_ASSERT(es == 0 && written == slot->length,
                  "transact_send.send_parcel: Encrypted data wrong size.");
        if (es) es_free(es);
      }
      es = write_parcel(s, pieces{{bytes, nullptr, nullptr}, {slot->length, 0, 0}, 1});
    }
    hx_mutex_lock(&b->lock);
    if (es) {
      // What is queued behind a failed write never goes out: the stream
      // position is lost, as after a direct write's failure.
      b->error = es;
      b->queued = 0;
      b->failed = true;
      condition_broadcast(&b->room);
      break;
    }
    b->head = (b->head + 1) % b->ring;
    b->queued--;
    condition_broadcast(&b->room);
  }
  hx_mutex_unlock(&b->lock);
}

// Builds the parcel into the next free slot of the ring and hands it to the
// send thread; waits while the ring is full.
u64 send_behind_parcel(transact_send_t* s, u16 channel, u64 transaction, u32 flags,
                       const void* data, u32 length) {
  send_behind* b = s->behind;
  hx_mutex_lock(&b->lock);
  while (b->error == 0 && b->queued == b->ring) condition_wait(&b->room);
  u64 es = b->error ? es_copy(b->error) : 0;
  const u32 at = (b->head + b->queued) % b->ring;
  hx_mutex_unlock(&b->lock);
  if (es) return es;
  // The slot outside [head, head + queued) is the caller's alone.
  parcel_slot* slot = &b->slots[at];
  pieces p{};
  es = build(s, channel, transaction, flags, data, length, false, false, &slot->bytes, &p);
  if (es) return es;
  slot->length = p.length[0];
  hx_mutex_lock(&b->lock);
  if (b->error) {
    es = es_copy(b->error);
  } else {
    b->queued++;
    condition_signal(&b->work);
  }
  hx_mutex_unlock(&b->lock);
  return es;
}

}  // namespace

u64 transact_send_build(transact_send_t* s, u16 channel, u64 transaction, u32 flags,
                        const void* data, u32 length, const u8** parcel, u64* total_out) {
  pieces p{};
  u64 es = build(s, channel, transaction, flags, data, length, false, true, &s->parcel, &p);
  if (es) return es;
  *parcel = p.at[0];
  *total_out = p.length[0];
  return 0;
}

u64 send_parcel(transact_send_t* s, u16 channel, u64 transaction, u32 flags, const void* data,
                u32 length) {
  if (s->sending_behind) return send_behind_parcel(s, channel, transaction, flags, data, length);
  pieces p{};
  u64 es = build(s, channel, transaction, flags, data, length, true, true, &s->parcel, &p);
  if (es) return es;
  return write_parcel(s, p);
}

u64 transact_send_start_behind(transact_send_t* s, u32 parcels) {
  p_transact_send(s);
  HX_ASSERT(s->cs != nullptr, "Sending behind needs a connection.");
  HX_ASSERT(!cs_is_secure(s->cs), "Sending behind under TLS.");
  HX_ASSERT(!s->sending_behind, "Send thread already running.");
  HX_ASSERT(parcels > 0, "Send behind of no parcel.");
  send_behind* b = s->behind;
  if (b == nullptr) {
    b = static_cast<send_behind*>(mb_allocate(sizeof(send_behind)));
    new (b) send_behind{};
    hx_mutex_init(&b->lock, "transact_tx", HX_MUTEX_NO_LEVEL);
    condition_init(&b->work, &b->lock);
    condition_init(&b->room, &b->lock);
    s->behind = b;
  }
  if (parcels > b->capacity) {
    // The buffers of earlier starts stay: their pages are faulted in once.
    auto* slots = static_cast<parcel_slot*>(mb_allocate(sizeof(parcel_slot) * parcels));
    std::memset(static_cast<void*>(slots), 0, sizeof(parcel_slot) * parcels);
    for (u32 i = 0; i < b->capacity; i++) slots[i] = b->slots[i];
    mb_free(b->slots);
    b->slots = slots;
    b->capacity = parcels;
  }
  b->ring = parcels;
  b->head = 0;
  b->queued = 0;
  b->stop = false;
  b->error = 0;
  b->failed = false;
  b->abandon = false;
  s->sending_behind = true;
  b->thread = hx_thread_create(send_thread, s, "trans_send");
  if (b->thread == nullptr) {
    s->sending_behind = false;
    return es_create(ES_NO_CODE, "Send thread creation error.");
  }
  return 0;
}

u64 transact_send_drain(transact_send_t* s) {
  p_transact_send(s);
  if (!s->sending_behind) return 0;
  send_behind* b = s->behind;
  hx_mutex_lock(&b->lock);
  while (b->error == 0 && b->queued > 0) condition_wait(&b->room);
  u64 es = b->error ? es_copy(b->error) : 0;
  hx_mutex_unlock(&b->lock);
  return es;
}

u64 transact_send_stop_behind(transact_send_t* s) {
  p_transact_send(s);
  if (!s->sending_behind) return 0;
  send_behind* b = s->behind;
  hx_mutex_lock(&b->lock);
  b->stop = true;
  condition_signal(&b->work);
  hx_mutex_unlock(&b->lock);
  // The thread ends once the ring is empty: everything handed over is
  // written (or dropped behind a failure) before the join returns.
  hx_thread_join(b->thread);
  b->thread = nullptr;
  s->sending_behind = false;
  u64 es = b->error;
  b->error = 0;
  return es;
}

void transact_send_abandon(transact_send_t* s) {
  p_transact_send(s);
  if (s->behind) s->behind->abandon = true;
}

bool transact_send_is_behind(const transact_send_t* s) {
  p_transact_send(s);
  return s->sending_behind;
}

bool transact_send_has_failed(const transact_send_t* s) {
  p_transact_send(s);
  return s->sending_behind && s->behind->failed;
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
  HX_ASSERT(!s->sending_behind, "transact_send_encrypt: Sending behind.");
  s->enc = encrypt_create(cipher_id, ENCRYPT_DIRECTION_ENCRYPT, key, key_length);
  if (s->enc) s->block = encrypt_block_length(s->enc);
}

bool transact_send_is_encrypting(const transact_send_t* s) {
  p_transact_send(s);
  return s->enc != nullptr;
}
