#include "halvex/net/hx_transact_receive.h"

#include <isa-l/crc.h>

#include <atomic>
#include <cstring>

#include "halvex/containers/hx_queue.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact_send.h"

namespace {

constexpr u32 CHANNEL_MAG1 = 0xd2601e37;
constexpr u32 CHANNEL_MAG2 = 0xf515823d;
constexpr u64 LARGE_FREE_MAX = 4;
constexpr u64 HEADER_MAX = 64;

struct parcel_block {
  u64 capacity;  // the accounted size: 65536, or n + 23
  u64 length;    // valid data bytes
  u64 arrival;   // the parcel's place among the data parcels read, from 1
  u8* data() { return reinterpret_cast<u8*>(this + 1); }
};

struct channel_queue {
  u32 mag1;
  u32 number;
  hx_queue_t* blocks;  // of parcel_block *
  std::atomic<bool> eoc;
  hx_mutex lock;
  parcel_block* current;
  u64 offset;
  bool wake;
  condition cond;
  std::atomic<u64> queued;
  u64 parcels_received;
  u64 bytes_received;
  u64 last_arrival;  // the arrival of the parcel the last byte read came from
  u32 mag2;
};

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }

}  // namespace

struct transact_receive_t {
  u32 mag1;
  cs_t* cs;
  transact_byte_source* source;  // instead of cs (tests), or NULL
  u32 last_parcel;
  bool decompress[TRANSACT_CHANNELS];
  encryption* dec;
  u64 prefix;         // P
  u64 block_length;   // B
  u64 header_length;  // P + 20
  u8 header[HEADER_MAX];
  u8 decrypted[HEADER_MAX];
  // parcel manager
  std::atomic<u32> transaction;
  hx_mutex parcel_lock;
  u64 arrivals_numbered;  // data parcels queued so far (under the parcel lock)
  parcel_block* small_free[PARCEL_SMALL_FREE_MAX];
  u64 small_free_count;
  parcel_block* large_free[LARGE_FREE_MAX];
  u64 large_free_count;
  channel_queue channels[TRANSACT_CHANNELS];
  u64 queued_parcels;
  mutex_variable* data_indicator;
  // Parcels taken in since creation (threaded mode), and how many of them
  // the last ready wait had seen: a wait reports what came after it, not
  // what still sits unread in a queue, or a reader waiting for one channel
  // spins on another channel's old parcel.
  mutex_variable* arrivals;
  std::atomic<u64> arrivals_seen;
  mutex_variable* memory;
  std::atomic<u64> limit;
  std::atomic<bool> eot_received;
  std::atomic<u64> blocks_allocated;
  // receive thread
  bool threaded;  // set before the thread starts
  hx_thread* thread;
  std::atomic<bool> stop;
  std::atomic<bool> finished;
  hx_mutex thread_lock;
  std::atomic<u64> error_flag;
  u64 thread_error;
  mutex_variable* eot_variable;
  // Read-ahead (a thread started on a direct receive half between
  // parcels): the thread reads while fewer than `ahead` parcels wait
  // unread, and beyond that only for what the blocked reader waits for,
  // one parcel at a time, as a direct read would. The reader names it
  // under the parcel lock; `room` wakes the thread when that, the unread
  // parcels or the memory in use change.
  u32 ahead;  // 0: the thread created with the half (no gate)
  condition room;
  u32 want;          // WANT_*: what the blocked reader waits for
  u16 want_channel;  // its channel (WANT_BYTES, WANT_EOC)
  u64 want_seen;     // the arrivals it has seen (WANT_ARRIVAL)
  bool memory_wait;  // the thread waits for memory: every return wakes it
  // Bytes the thread took from the connection, so a stop can tell whether
  // it came between parcels (nothing lost) or inside one.
  u64 consumed;
  bool lost;  // the thread stopped inside a parcel
  u32 mag2;
};

namespace {

enum : u32 { WANT_NONE = 0, WANT_BYTES = 1, WANT_EOC = 2, WANT_ARRIVAL = 3 };

void check_channel(const channel_queue* c) {
  HX_GUARD_CHECK(c, CHANNEL_MAG1, CHANNEL_MAG2, "Object is NULL.", "Mag1.", "Mag2.");
}

channel_queue* channel_of(transact_receive_t* r, u16 channel) {
  HX_ASSERT(channel < TRANSACT_CHANNELS, "Channel out of range!");
  return &r->channels[channel % TRANSACT_CHANNELS];
}

// Under the parcel lock.
void update_indicator_locked(transact_receive_t* r) {
  if (mutex_variable_get(r->data_indicator) == 3) return;
  mutex_variable_set(r->data_indicator, (r->queued_parcels > 0 || r->eot_received) ? 1 : 0);
}

parcel_block* allocate_block(transact_receive_t* r, u64 size) {
  auto* b = static_cast<parcel_block*>(mb_try_allocate(sizeof(parcel_block) + size));
  if (b == nullptr) return nullptr;
  b->capacity = size;
  b->length = 0;
  r->blocks_allocated++;
  return b;
}

u64 out_of_space() { return es_create(ES_OUT_OF_RESOURCES, "Out of parcel space."); }

// Under the parcel lock: the blocked reader waits for what only a parcel
// not yet read can bring.
bool reader_needs_more_locked(transact_receive_t* r) {
  if (r->eot_received) return false;
  switch (r->want) {
    case WANT_BYTES: {
      const channel_queue& c = r->channels[r->want_channel];
      return c.queued == 0 && !c.eoc;
    }
    case WANT_EOC:
      return !r->channels[r->want_channel].eoc;
    case WANT_ARRIVAL:
      return mutex_variable_get(r->arrivals) <= r->want_seen;
    default:
      return false;
  }
}

// Read-ahead, between parcels: waits until the next parcel may be read.
// Once full it waits until readers have taken half of what it holds, not
// for every parcel they return: woken per parcel, the thread would cost a
// hand-off for each. False on a stop request.
bool wait_for_room(transact_receive_t* r) {
  hx_mutex_lock(&r->parcel_lock);
  if (r->queued_parcels >= r->ahead) {
    while (!r->stop && r->queued_parcels > r->ahead / 2 && !reader_needs_more_locked(r))
      condition_wait(&r->room);
  }
  const bool go = !r->stop;
  hx_mutex_unlock(&r->parcel_lock);
  return go;
}

// Read-ahead: a block that does not fit waits for readers to return
// memory while they have what they wait for; once the reader waits for
// more, the parcel fails as a direct read of it would have.
u64 wait_for_memory_ahead(transact_receive_t* r, u64 size) {
  u64 es = 0;
  hx_mutex_lock(&r->parcel_lock);
  for (;;) {
    const u64 limit = r->limit;
    if (size >= limit) {
      es = out_of_space();
      break;
    }
    if (mutex_variable_get(r->memory) + size < limit) break;
    if (reader_needs_more_locked(r)) {
      es = out_of_space();
      break;
    }
    if (r->stop) {
      es = es_create(ES_TERMINATED, "Receive stopped while waiting for parcel memory.");
      break;
    }
    r->memory_wait = true;
    condition_wait(&r->room);
    r->memory_wait = false;
  }
  hx_mutex_unlock(&r->parcel_lock);
  return es;
}

// The reader names what its wait is for (read-ahead only).
void set_want(transact_receive_t* r, u32 want, u16 channel, u64 seen) {
  if (r->ahead == 0) return;
  hx_mutex_lock(&r->parcel_lock);
  r->want = want;
  r->want_channel = channel;
  r->want_seen = seen;
  condition_broadcast(&r->room);
  hx_mutex_unlock(&r->parcel_lock);
}

// Threaded mode: waits until the block fits under the limit. Ends on a stop
// request, on termination and at the connection's deadline, so destroying
// a transaction never hangs behind it.
u64 wait_for_memory(transact_receive_t* r, u64 size) {
  for (;;) {
    u64 limit = r->limit;
    if (size >= limit) return out_of_space();
    if (mutex_variable_timed_wait_below(r->memory, 1000, limit - size)) return 0;
    if (r->stop)
      return es_create(ES_TERMINATED, "Receive stopped while waiting for parcel memory.");
    u64 es = ms_check_termination();
    if (es) return es;
    if (r->cs != nullptr && cs_is_expired(r->cs)) {
      return es_create(ES_TRANSACTION,
                       "Connection deadline passed while waiting for parcel memory.");
    }
  }
}

u64 take_block(transact_receive_t* r, u64 n, parcel_block** out) {
  *out = nullptr;
  u64 size = n + PARCEL_BLOCK_OVERHEAD <= 65535 ? PARCEL_SMALL_BLOCK : n + PARCEL_BLOCK_OVERHEAD;
  if (r->threaded) {
    u64 es = r->ahead ? wait_for_memory_ahead(r, size) : wait_for_memory(r, size);
    if (es) return es;
  }
  hx_mutex_lock(&r->parcel_lock);
  parcel_block* b = nullptr;
  if (size != PARCEL_SMALL_BLOCK) {
    // Reuse a large block whose capacity fits without wasting half of it.
    u64 best = r->large_free_count;
    for (u64 i = 0; i < r->large_free_count; i++) {
      u64 cap = r->large_free[i]->capacity;
      if (cap >= size && cap - size <= size &&
          (best == r->large_free_count || cap < r->large_free[best]->capacity)) {
        best = i;
      }
    }
    u64 account = best < r->large_free_count ? r->large_free[best]->capacity : size;
    if (mutex_variable_get(r->memory) + account >= r->limit) {
      hx_mutex_unlock(&r->parcel_lock);
      return out_of_space();
    }
    if (best < r->large_free_count) {
      b = r->large_free[best];
      r->large_free[best] = r->large_free[--r->large_free_count];
    } else {
      b = allocate_block(r, size);
      if (b == nullptr) {
        hx_mutex_unlock(&r->parcel_lock);
        return out_of_space();
      }
    }
  } else {
    if (r->small_free_count == 0 && mutex_variable_get(r->memory) + PARCEL_SMALL_BLOCK < r->limit) {
      parcel_block* fresh = allocate_block(r, PARCEL_SMALL_BLOCK);
      if (fresh != nullptr) r->small_free[r->small_free_count++] = fresh;
    }
    if (r->small_free_count == 0) {
      hx_mutex_unlock(&r->parcel_lock);
      return out_of_space();
    }
    b = r->small_free[--r->small_free_count];
  }
  b->length = n;
  mutex_variable_add(r->memory, b->capacity);
  hx_mutex_unlock(&r->parcel_lock);
  *out = b;
  return 0;
}

void return_block(transact_receive_t* r, parcel_block* b, bool by_reader) {
  if (b == nullptr) return;
  hx_mutex_lock(&r->parcel_lock);
  mutex_variable_subtract(r->memory, b->capacity);
  if (b->capacity == PARCEL_SMALL_BLOCK && r->small_free_count < PARCEL_SMALL_FREE_MAX) {
    r->small_free[r->small_free_count++] = b;
  } else if (b->capacity != PARCEL_SMALL_BLOCK && r->large_free_count < LARGE_FREE_MAX) {
    r->large_free[r->large_free_count++] = b;
  } else {
    mb_free(b);
  }
  if (by_reader) r->queued_parcels--;
  update_indicator_locked(r);
  if (r->ahead && (r->queued_parcels <= r->ahead / 2 || r->memory_wait))
    condition_broadcast(&r->room);
  hx_mutex_unlock(&r->parcel_lock);
}

// Reads exactly n bytes; *got < n without an error means the peer closed.
u64 read_exact(transact_receive_t* r, void* buffer, u64 n, u64* got) {
  *got = 0;
  if (r->source != nullptr) {
    transact_byte_source* s = r->source;
    u64 k = s->length - s->position;
    if (k > n) k = n;
    std::memcpy(buffer, s->bytes + s->position, k);
    s->position += k;
    *got = k;
    return 0;
  }
  if (!r->threaded) {
    i64 k = cs_read(r->cs, buffer, i64(n));
    if (k == i64(n)) {
      *got = n;
      return 0;
    }
    *got = k > 0 ? u64(k) : 0;
    return cs_read_error(r->cs);
  }
  while (*got < n) {
    if (r->stop) return es_create(ES_TERMINATED, "Receive stopped.");
    i64 count = 0;
    i64 rc =
        cs_read_timeout(r->cs, static_cast<u8*>(buffer) + *got, i64(n - *got), 1000000, &count);
    if (count > 0) *got += u64(count);
    if (count > 0) r->consumed += u64(count);
    if (rc == 0) return 0;
    if (rc != -2) return cs_read_error(r->cs);
  }
  return 0;
}

u64 parcel_error(const char* message) { return es_create(ES_TRANSACTION, "%s", message); }

void mark_eoc(transact_receive_t* r, channel_queue* c) {
  hx_mutex_lock(&c->lock);
  c->eoc = true;
  condition_broadcast(&c->cond);
  hx_mutex_unlock(&c->lock);
  (void)r;
}

u64 thread_error_copy(transact_receive_t* r) {
  if (r->error_flag == 0) return 0;
  hx_mutex_lock(&r->thread_lock);
  u64 es = r->thread_error ? es_copy(r->thread_error) : 0;
  hx_mutex_unlock(&r->thread_lock);
  return es;
}

void receive_thread(void* arg) {
  auto* r = static_cast<transact_receive_t*>(arg);
  u64 error = 0;
  while (!r->stop) {
    while (!r->stop && !mutex_variable_timed_wait_below(r->eot_variable, 1000, 2)) {
    }
    if (r->stop) break;
    if (r->ahead && !wait_for_room(r)) break;
    i64 w = cs_wait_readable(r->cs, 10000);
    if (w < 0) {
      error = cs_read_error(r->cs);
      HX_ASSERT(error != 0, "Client server read error not set.");
      break;
    }
    if (w == 0) continue;
    u32 transaction = 0;
    bool eot = false;
    const u64 before = r->consumed;
    error = transact_receive_read_parcel(r, &transaction, &eot);
    if (error && r->stop) {
      // Asked to stop: between parcels nothing is lost.
      r->lost = r->consumed != before;
      if (!r->lost) {
        es_free(error);
        error = 0;
      }
    }
    if (error) break;
  }
  r->finished = true;
  hx_mutex_lock(&r->thread_lock);
  r->thread_error = error;
  r->error_flag = 1;
  hx_mutex_unlock(&r->thread_lock);
  for (channel_queue& c : r->channels) {
    hx_mutex_lock(&c.lock);
    c.wake = true;
    condition_broadcast(&c.cond);
    hx_mutex_unlock(&c.lock);
  }
  mutex_variable_set(r->data_indicator, 3);
  mutex_variable_increment(r->arrivals);
}

u64 create(cs_t* cs, transact_byte_source* source, bool with_thread, transact_receive_t** out) {
  *out = nullptr;
  auto* r = static_cast<transact_receive_t*>(mb_allocate(sizeof(transact_receive_t)));
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  new (&r->transaction) std::atomic<u32>(1);
  r->cs = cs;
  r->source = source;
  r->prefix = 4;
  r->block_length = 8;
  r->header_length = 24;
  r->limit = PARCEL_MEMORY_DEFAULT;
  hx_mutex_init(&r->parcel_lock, "transact receive parcel lock", HX_MUTEX_NO_LEVEL);
  hx_mutex_init(&r->thread_lock, "transact_rx", HX_MUTEX_NO_LEVEL);
  condition_init(&r->room, &r->parcel_lock);
  for (u32 i = 0; i < TRANSACT_CHANNELS; i++) {
    channel_queue& c = r->channels[i];
    c.number = i;
    c.blocks = hx_queue_create(sizeof(parcel_block*));
    hx_mutex_init(&c.lock, "transact receive channel mutex", HX_MUTEX_NO_LEVEL);
    condition_init(&c.cond, &c.lock);
    hx_guard_set(&c, CHANNEL_MAG1, CHANNEL_MAG2);
  }
  r->data_indicator = mutex_variable_create(0, "parcel manager data blocked mutex");
  r->memory = mutex_variable_create(0, "parcel manager memory allocated variable");
  r->eot_variable = mutex_variable_create(1, "transact receive eot variable");
  r->arrivals = mutex_variable_create(0, "transact receive parcel arrivals");
  hx_guard_set(r, TRANSACT_RECEIVE_MAG1, TRANSACT_RECEIVE_MAG2);
  if (r->data_indicator == nullptr || r->memory == nullptr || r->eot_variable == nullptr ||
      r->arrivals == nullptr) {
    transact_receive_destroy(r);
    return es_create(ES_OUT_OF_RESOURCES, "Failed to create the parcel manager's variables.");
  }
  if (with_thread) {
    r->threaded = true;
    r->thread = hx_thread_create(receive_thread, r, "trans_receive");
    if (r->thread == nullptr) {
      transact_receive_destroy(r);
      return es_create(ES_NO_CODE, "Receive thread creation error.");
    }
    hx_thread_set_priority(r->thread, 1);
  }
  *out = r;
  return 0;
}

}  // namespace

void p_transact_receive(const transact_receive_t* r) {
  HX_GUARD_CHECK(r, TRANSACT_RECEIVE_MAG1, TRANSACT_RECEIVE_MAG2,
                 "p_transact_receive: Object is NULL.", "p_transact_receive: Mag1.",
                 "p_transact_receive: Mag2.");
}

u64 transact_receive_create(cs_t* cs, bool with_thread, transact_receive_t** out) {
  return create(cs, nullptr, with_thread, out);
}

u64 transact_receive_create_over_bytes(transact_byte_source* source, transact_receive_t** out) {
  return create(nullptr, source, false, out);
}

namespace {

// Stops the receive thread and waits for it: wakes it from a full queue
// and from its wait for the end of the transaction.
void join_thread(transact_receive_t* r) {
  r->stop = true;
  hx_mutex_lock(&r->parcel_lock);
  condition_broadcast(&r->room);
  hx_mutex_unlock(&r->parcel_lock);
  mutex_variable_set(r->eot_variable, 0);
  hx_thread_join(r->thread);
  r->thread = nullptr;
}

}  // namespace

void transact_receive_destroy(transact_receive_t* r) {
  p_transact_receive(r);
  if (r->thread != nullptr) {
    join_thread(r);
    if (r->thread_error) es_free(r->thread_error);
  }
  for (channel_queue& c : r->channels) {
    if (c.current) mb_free(c.current);
    while (c.blocks && hx_queue_get_count(c.blocks) > 0) {
      parcel_block* b = nullptr;
      hx_queue_pop(c.blocks, &b);
      mb_free(b);
    }
    if (c.blocks) hx_queue_destroy(c.blocks);
    condition_finalise(&c.cond);
    hx_mutex_finalise(&c.lock);
    c.mag1 = c.mag2 = 0;
  }
  for (u64 i = 0; i < r->small_free_count; i++) mb_free(r->small_free[i]);
  for (u64 i = 0; i < r->large_free_count; i++) mb_free(r->large_free[i]);
  if (r->data_indicator) mutex_variable_destroy(r->data_indicator);
  if (r->memory) mutex_variable_destroy(r->memory);
  if (r->eot_variable) mutex_variable_destroy(r->eot_variable);
  if (r->arrivals) mutex_variable_destroy(r->arrivals);
  encrypt_destroy(r->dec);
  condition_finalise(&r->room);
  hx_mutex_finalise(&r->parcel_lock);
  hx_mutex_finalise(&r->thread_lock);
  r->mag1 = r->mag2 = 0;
  mb_free(r);
}

u64 transact_receive_read_parcel(transact_receive_t* r, u32* transaction, bool* eot_out) {
  p_transact_receive(r);
  *eot_out = false;
  u64 got = 0;
  u64 hl = r->header_length;
  u64 es = read_exact(r, r->header, hl, &got);
  if (es) return es;
  if (got < hl) return parcel_error("Remote server closed connection while reading header.");
  const u8* h = r->header;
  if (r->dec != nullptr) {
    u64 written = 0;
    es = encrypt_process(r->dec, r->header, hl, r->decrypted, sizeof r->decrypted, &written);
    HX_ASSERT(es == 0 && written == hl, "Decrypted wrong number of bytes.");
    if (es) return es;
    h = r->decrypted;
  }
  u64 p = r->prefix;
  u32 number = be32(h + p);
  u32 txn = be32(h + p + 4);
  u16 channel = be16(h + p + 8);
  u16 flags = be16(h + p + 10);
  u32 length = be32(h + p + 12);
  u32 crc = crc32_gzip_refl(0, h, p + 16);
  if (u32(crc) != be32(h + p + 16)) return parcel_error("Inbound parcel header CRC check failed.");
  bool data_crc = !(flags & PARCEL_FLAG_NO_DATA_CRC);
  if (data_crc) crc = crc32_gzip_refl(crc, h + p + 16, 4);
  r->last_parcel++;
  if (number != r->last_parcel) return parcel_error("Parcel has bad parcel num.");
  if (txn != r->transaction) return parcel_error("Parcel has bad transact number.");
  if (channel >= TRANSACT_CHANNELS) return parcel_error("Parcel has bad channel number.");
  bool eot = flags & PARCEL_FLAG_EOT;
  bool compressed = flags & PARCEL_FLAG_COMPRESSED;
  *eot_out = eot;
  if (eot) {
    if (length != 0) return parcel_error("Parcel has EOT + non-zero block length.");
    if (flags & PARCEL_FLAG_EOC) return parcel_error("Parcel has EOT + EOC.");
    if (compressed) return parcel_error("Parcel has EOT + Compress.");
  } else {
    if (compressed && !r->decompress[channel]) {
      return parcel_error("Received compressed inbound parcel for an uncompressed channel.");
    }
    if (!compressed && r->decompress[channel]) {
      return parcel_error("Received uncompressed inbound parcel for a compressed channel.");
    }
    if (length > PARCEL_MAX_DATA)
      return parcel_error("Parcel has length that is too big (sanity check).");
  }
  u64 q = parcel_pad(u64(length) + 4, r->block_length);
  u64 n = u64(length) + q + 4;
  parcel_block* block = nullptr;
  es = take_block(r, n, &block);
  if (es) return es;
  es = read_exact(r, block->data(), n, &got);
  if (es == 0 && got < n)
    es = parcel_error("Remote server closed connection while reading data block+crc.");
  if (es) {
    return_block(r, block, false);
    return es;
  }
  if (r->dec != nullptr) {
    // In place: the chain continues from the header as one call over the
    // whole parcel would.
    u64 written = 0;
    es = encrypt_process(r->dec, block->data(), n, block->data(), n, &written);
    HX_ASSERT(es == 0 && written == n, "Decrypted wrong number of bytes.");
    if (es) {
      return_block(r, block, false);
      return es;
    }
  }
  if (data_crc) {
    crc = crc32_gzip_refl(crc, block->data(), n - 4);
    if (u32(crc) != be32(block->data() + n - 4)) {
      return_block(r, block, false);
      return parcel_error("Inbound parcel trailer CRC check failed.");
    }
  }
  u64 data_length = length;
  if (!eot && r->decompress[channel]) {
    // The block header is checked with its CRC, and its length bounded,
    // before a block is taken for the decompressed data: otherwise a
    // 100-byte parcel could make us allocate up to the memory limit.
    u64 uncompressed = 0, stored = 0;
    es = compress_header_verify(block->data(), length);
    if (es == 0)
      es = compress_header_get_block_lengths(block->data(), length, &uncompressed, &stored);
    if (es == 0 && uncompressed > PARCEL_MAX_DATA) {
      es = parcel_error("Parcel has length that is too big (sanity check).");
    }
    parcel_block* plain = nullptr;
    if (es == 0) es = take_block(r, uncompressed, &plain);
    if (es == 0) {
      u64 out_length = 0;
      es =
          compress_decompress_this(block->data(), length, plain->data(), uncompressed, &out_length);
      if (es == 0) {
        plain->length = out_length;
        data_length = out_length;
      }
    }
    return_block(r, block, false);
    block = plain;
    if (es) {
      es_add(es, "Inbound parcel did not decompress properly.");
      return_block(r, block, false);
      return es;
    }
  } else {
    block->length = data_length;
  }
  channel_queue* c = &r->channels[channel];
  // A parcel of data that ends nothing is counted before its channel's lock
  // lets a reader see it: a reader that takes the parcel then finds its
  // arrival counted, and a wait woken by the count finds the parcel. A
  // parcel that also ends its channel or the transaction is counted once,
  // after those marks, so that a wait never wakes before them.
  bool counted = false;
  if (data_length != 0) {
    hx_mutex_lock(&r->parcel_lock);
    hx_mutex_lock(&c->lock);
    if (c->eoc) {
      hx_mutex_unlock(&c->lock);
      hx_mutex_unlock(&r->parcel_lock);
      return_block(r, block, false);
      return es_create(ES_NO_CODE, "Channel has EOC set.");
    }
    r->queued_parcels++;
    block->arrival = ++r->arrivals_numbered;
    hx_queue_push(c->blocks, &block);
    c->queued += data_length;
    c->bytes_received += data_length;
    c->parcels_received++;
    if (r->threaded && !(flags & PARCEL_FLAG_EOC) && !eot) {
      mutex_variable_increment(r->arrivals);
      counted = true;
    }
    condition_broadcast(&c->cond);
    hx_mutex_unlock(&c->lock);
    update_indicator_locked(r);
    hx_mutex_unlock(&r->parcel_lock);
  } else {
    return_block(r, block, false);
  }
  hx_mutex_lock(&r->parcel_lock);
  if ((flags & PARCEL_FLAG_EOC) && !c->eoc) mark_eoc(r, c);
  if (eot && !r->eot_received) {
    r->eot_received = true;
    for (channel_queue& each : r->channels) mark_eoc(r, &each);
    update_indicator_locked(r);
    if (r->threaded) mutex_variable_increment(r->eot_variable);
  }
  *transaction = r->transaction;
  hx_mutex_unlock(&r->parcel_lock);
  if (r->threaded && !counted) mutex_variable_increment(r->arrivals);
  return 0;
}

u64 transact_receive_any(transact_receive_t* r, u32* transaction, bool* eot) {
  p_transact_receive(r);
  if (!r->threaded) {
    bool parcel_eot = false;
    u64 es = transact_receive_read_parcel(r, transaction, &parcel_eot);
    if (es) return es;
    *transaction = r->transaction;
    *eot = r->eot_received;
    return 0;
  }
  // A parcel that came after the last one reported (by this or a ready
  // wait): waiting for any queued data instead would return at once while
  // another channel holds unread parcels, and the caller waiting for its
  // EOT would spin.
  const u64 seen = r->arrivals_seen;
  if (!r->eot_received && !r->finished) {
    set_want(r, WANT_ARRIVAL, 0, seen);
    mutex_variable_wait_above(r->arrivals, seen);
    set_want(r, WANT_NONE, 0, 0);
  }
  const u64 now = mutex_variable_get(r->arrivals);
  r->arrivals_seen = now;
  *transaction = r->transaction;
  *eot = r->eot_received;
  // What came before a failure is the caller's to look at first, as a
  // direct read meets the failure only at the parcel that has it.
  return now > seen ? 0 : thread_error_copy(r);
}

u64 transact_receive_for_channel(transact_receive_t* r, u16 channel, u32* transaction, bool* eot) {
  p_transact_receive(r);
  channel_queue* c = channel_of(r, channel);
  if (!r->threaded) {
    if (c->queued == 0 && !transact_receive_eoc_state(r, channel)) {
      bool parcel_eot = false;
      u64 es = transact_receive_read_parcel(r, transaction, &parcel_eot);
      if (es) return es;
    }
  } else if (!r->finished) {
    set_want(r, WANT_BYTES, channel, 0);
    hx_mutex_lock(&c->lock);
    while (c->queued == 0 && !c->eoc && !r->eot_received && !c->wake && !r->finished)
      condition_wait(&c->cond);
    c->wake = false;
    hx_mutex_unlock(&c->lock);
    set_want(r, WANT_NONE, 0, 0);
  }
  *transaction = r->transaction;
  *eot = r->eot_received;
  // The channel's bytes before a failure are read first (a direct read
  // meets it only at the parcel that has it).
  if (c->queued > 0 || c->eoc || r->eot_received) return 0;
  return r->threaded ? thread_error_copy(r) : 0;
}

u64 transact_receive_wait_eoc(transact_receive_t* r, u16 channel, bool* done) {
  p_transact_receive(r);
  channel_queue* c = channel_of(r, channel);
  *done = false;
  if (!r->threaded) {
    while (!r->eot_received && !c->eoc) {
      u32 transaction = 0;
      bool eot = false;
      u64 es = transact_receive_any(r, &transaction, &eot);
      if (es) return es;
    }
  } else {
    set_want(r, WANT_EOC, channel, 0);
    hx_mutex_lock(&c->lock);
    while (!c->eoc && !r->eot_received && !c->wake && !r->finished) condition_wait(&c->cond);
    c->wake = false;
    hx_mutex_unlock(&c->lock);
    set_want(r, WANT_NONE, 0, 0);
    if (!c->eoc && !r->eot_received) {
      u64 es = thread_error_copy(r);
      if (es) return es;
    }
  }
  *done = r->eot_received || c->eoc;
  return 0;
}

u64 transact_receive_poll(transact_receive_t* r, bool* ready) {
  p_transact_receive(r);
  *ready = false;
  if (r->source != nullptr) {
    *ready = r->source->position < r->source->length;
    return 0;
  }
  if (r->threaded) {
    // The connection's read state is the thread's: its failure comes as
    // the thread's error.
    for (channel_queue& c : r->channels) *ready = *ready || c.queued > 0;
    return *ready ? 0 : thread_error_copy(r);
  }
  *ready = cs_poll(r->cs) == 1;
  if (!*ready && cs_has_read_error(r->cs)) {
    return es_create(ES_NO_CODE, "Client server read error detected during receive poll");
  }
  return 0;
}

u64 transact_receive_wait(transact_receive_t* r, i32 time_us, bool* ready) {
  p_transact_receive(r);
  *ready = false;
  if (r->source != nullptr) {
    *ready = r->source->position < r->source->length;
    return 0;
  }
  if (r->threaded) {
    // A thread that ended stays ready, so the reader collects its error.
    // The connection's read state is the thread's.
    const u64 seen = r->arrivals_seen;
    if (time_us != 0) set_want(r, WANT_ARRIVAL, 0, seen);
    *ready = r->finished ||
             mutex_variable_timed_wait_above(r->arrivals, time_us < 0 ? -1 : time_us / 1000, seen);
    if (time_us != 0) set_want(r, WANT_NONE, 0, 0);
    if (!*ready) return 0;
    const u64 now = mutex_variable_get(r->arrivals);
    r->arrivals_seen = now;
    // Ready for the thread's end with nothing new: its failure. Parcels
    // that came before it are the caller's to look at first.
    return now > seen ? 0 : thread_error_copy(r);
  } else if (time_us < 0) {
    for (;;) {
      i64 w = cs_wait_readable(r->cs, 1000000);
      if (w != 0) {
        *ready = w == 1;
        break;
      }
      if (ms_is_terminating()) break;
    }
  } else {
    *ready = cs_wait_readable(r->cs, u64(time_us)) == 1;
  }
  if (!*ready && cs_has_read_error(r->cs)) {
    return es_create(ES_NO_CODE, "Client server read error detected during receive poll");
  }
  return 0;
}

u64 transact_receive_bytes_queued(transact_receive_t* r, u16 channel) {
  p_transact_receive(r);
  return channel_of(r, channel)->queued;
}

bool transact_receive_eoc_state(transact_receive_t* r, u16 channel) {
  p_transact_receive(r);
  channel_queue* c = channel_of(r, channel);
  return r->eot_received || c->eoc;
}

bool transact_receive_eot_received(transact_receive_t* r) {
  p_transact_receive(r);
  return r->eot_received;
}

u32 transact_receive_get_parcel_number(const transact_receive_t* r) {
  p_transact_receive(r);
  return r->last_parcel;
}

u32 transact_receive_get_transaction_number(const transact_receive_t* r) {
  p_transact_receive(r);
  return r->transaction;
}

namespace {

u64 take_bytes(transact_receive_t* r, u16 channel, void* buffer, u64 n) {
  p_transact_receive(r);
  channel_queue* c = channel_of(r, channel);
  check_channel(c);
  u64 done = 0;
  while (done < n) {
    hx_mutex_lock(&c->lock);
    if (c->current == nullptr) {
      if (hx_queue_get_count(c->blocks) == 0) {
        HX_ASSERT(c->queued == 0,
                  buffer ? "Retrieve data still on channel." : "Discard data still on channel.");
        hx_mutex_unlock(&c->lock);
        break;
      }
      hx_queue_pop(c->blocks, &c->current);
      c->offset = 0;
    }
    parcel_block* b = c->current;
    u64 take = b->length - c->offset;
    if (take > n - done) take = n - done;
    if (take != 0) c->last_arrival = b->arrival;
    if (buffer) std::memcpy(static_cast<u8*>(buffer) + done, b->data() + c->offset, take);
    c->queued -= take;
    c->offset += take;
    done += take;
    bool used_up = c->offset == b->length;
    if (used_up) {
      c->current = nullptr;
      c->offset = 0;
    }
    hx_mutex_unlock(&c->lock);
    if (used_up) return_block(r, b, true);
  }
  return done;
}

}  // namespace

u64 transact_receive_read(transact_receive_t* r, u16 channel, void* buffer, u64 n) {
  return take_bytes(r, channel, buffer, n);
}

u64 transact_receive_discard(transact_receive_t* r, u16 channel, u64 n) {
  return take_bytes(r, channel, nullptr, n);
}

void transact_receive_reset_channel(transact_receive_t* r, u16 channel) {
  channel_queue* c = channel_of(r, channel);
  take_bytes(r, channel, nullptr, HX_NONE64);
  hx_mutex_lock(&c->lock);
  c->eoc = false;
  c->offset = 0;
  c->current = nullptr;
  c->bytes_received = 0;
  c->parcels_received = 0;
  c->last_arrival = 0;
  hx_mutex_unlock(&c->lock);
}

u64 transact_receive_next_arrival(transact_receive_t* r, u16 channel) {
  p_transact_receive(r);
  channel_queue* c = channel_of(r, channel);
  check_channel(c);
  hx_mutex_lock(&c->lock);
  u64 arrival = HX_NONE64;
  if (c->current != nullptr && c->offset < c->current->length) {
    arrival = c->current->arrival;
  } else if (hx_queue_get_count(c->blocks) != 0) {
    arrival = reinterpret_cast<parcel_block*>(hx_queue_peek(c->blocks))->arrival;
  }
  hx_mutex_unlock(&c->lock);
  return arrival;
}

u64 transact_receive_last_arrival(transact_receive_t* r, u16 channel) {
  p_transact_receive(r);
  channel_queue* c = channel_of(r, channel);
  check_channel(c);
  hx_mutex_lock(&c->lock);
  const u64 arrival = c->last_arrival;
  hx_mutex_unlock(&c->lock);
  return arrival;
}

void transact_receive_discard_all(transact_receive_t* r) {
  p_transact_receive(r);
  for (u16 i = 0; i < TRANSACT_CHANNELS; i++) take_bytes(r, i, nullptr, HX_NONE64);
  hx_mutex_lock(&r->parcel_lock);
  HX_ASSERT(r->queued_parcels == 0, "Data still in parcel manager.");
  update_indicator_locked(r);
  hx_mutex_unlock(&r->parcel_lock);
}

void transact_receive_enable_decompression(transact_receive_t* r, u16 channel) {
  p_transact_receive(r);
  channel_queue* c = channel_of(r, channel);
  HX_ASSERT(!r->decompress[channel], "Twice.");
  HX_ASSERT(c->queued == 0, "Decompression cannot be turned on with data waiting.");
  hx_mutex_lock(&r->parcel_lock);
  r->decompress[channel] = true;
  hx_mutex_unlock(&r->parcel_lock);
}

bool transact_receive_decompresses(transact_receive_t* r, u16 channel) {
  p_transact_receive(r);
  return channel < TRANSACT_CHANNELS && r->decompress[channel];
}

void transact_receive_reset_decompression(transact_receive_t* r) {
  p_transact_receive(r);
  hx_mutex_lock(&r->parcel_lock);
  for (bool& d : r->decompress) d = false;
  hx_mutex_unlock(&r->parcel_lock);
}

void transact_receive_decrypt(transact_receive_t* r, u32 cipher_id, const void* key,
                              u64 key_length) {
  p_transact_receive(r);
  hx_mutex_lock(&r->parcel_lock);
  HX_ASSERT(r->dec == nullptr, "Decryption already on.");
  r->dec = encrypt_create(cipher_id, ENCRYPT_DIRECTION_DECRYPT, key, key_length);
  r->block_length = encrypt_block_length(r->dec);
  r->prefix = parcel_pad(20, r->block_length);
  r->header_length = r->prefix + 20;
  hx_mutex_unlock(&r->parcel_lock);
}

void transact_receive_set_memory_limit(transact_receive_t* r, u64 bytes) {
  p_transact_receive(r);
  r->limit = bytes > PARCEL_MEMORY_MINIMUM ? bytes : PARCEL_MEMORY_MINIMUM;
}

void transact_receive_wake_channel(transact_receive_t* r, u16 channel) {
  p_transact_receive(r);
  HX_ASSERT(r->threaded, "Transact receive threads not enabled");
  channel_queue* c = channel_of(r, channel);
  hx_mutex_lock(&c->lock);
  c->wake = true;
  condition_broadcast(&c->cond);
  hx_mutex_unlock(&c->lock);
}

void transact_receive_end_transaction(transact_receive_t* r) {
  p_transact_receive(r);
  if (!r->eot_received) return;
  for (u16 i = 0; i < TRANSACT_CHANNELS; i++) transact_receive_reset_channel(r, i);
  u64 in_use = mutex_variable_get(r->memory);
  HX_ASSERT(in_use == 0, "Memory not accounted for: %lu bytes.", in_use);
  hx_mutex_lock(&r->parcel_lock);
  r->eot_received = false;
  r->transaction++;
  update_indicator_locked(r);
  hx_mutex_unlock(&r->parcel_lock);
  if (r->threaded && mutex_variable_get(r->eot_variable) > 0)
    mutex_variable_decrement(r->eot_variable);
}

bool transact_receive_is_threaded(const transact_receive_t* r) {
  p_transact_receive(r);
  return r->threaded;
}

u64 transact_receive_memory_in_use(transact_receive_t* r) {
  p_transact_receive(r);
  return mutex_variable_get(r->memory);
}

u64 transact_receive_blocks_allocated(const transact_receive_t* r) {
  p_transact_receive(r);
  return r->blocks_allocated;
}

u64 transact_receive_start_ahead(transact_receive_t* r, u32 parcels) {
  p_transact_receive(r);
  HX_ASSERT(!r->threaded && r->thread == nullptr, "Receive thread already running.");
  HX_ASSERT(r->cs != nullptr, "Reading ahead needs a connection.");
  HX_ASSERT(parcels > 0, "Read ahead of no parcel.");
  r->ahead = parcels;
  r->want = WANT_NONE;
  r->stop = false;
  r->finished = false;
  r->lost = false;
  r->error_flag = 0;
  r->thread_error = 0;
  // Parcels already queued count as seen: a wait reports what the thread
  // brings.
  r->arrivals_seen = mutex_variable_get(r->arrivals);
  mutex_variable_set(r->eot_variable, r->eot_received ? 2 : 1);
  r->threaded = true;
  r->thread = hx_thread_create(receive_thread, r, "trans_receive");
  if (r->thread == nullptr) {
    r->threaded = false;
    r->ahead = 0;
    return es_create(ES_NO_CODE, "Receive thread creation error.");
  }
  return 0;
}

u64 transact_receive_stop_ahead(transact_receive_t* r) {
  p_transact_receive(r);
  if (r->thread == nullptr || r->ahead == 0) return 0;
  join_thread(r);
  r->threaded = false;
  r->ahead = 0;
  r->want = WANT_NONE;
  u64 es = r->thread_error;
  r->thread_error = 0;
  r->error_flag = 0;
  if (es == 0 && r->lost) es = es_create(ES_TERMINATED, "Receive stopped inside a parcel.");
  r->stop = false;
  r->finished = false;
  for (channel_queue& c : r->channels) {
    hx_mutex_lock(&c.lock);
    c.wake = false;
    hx_mutex_unlock(&c.lock);
  }
  hx_mutex_lock(&r->parcel_lock);
  // The thread's end marked the indicator for good; direct reads go on.
  if (es == 0) mutex_variable_set(r->data_indicator, 0);
  update_indicator_locked(r);
  hx_mutex_unlock(&r->parcel_lock);
  return es;
}
