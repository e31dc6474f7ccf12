#include "zarnel/znp4/zn_znp4_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_compress_header.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/filter/zn_filter.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/znp4/zn_znp4_compress_pool.h"
#include "zarnel/znp4/zn_znp4_msg.h"

namespace {

constexpr u32 kMag1 = ZN_KIND_ZNP;  // 0x7C167F11
constexpr u32 kMag2 = 0x3A5C02E9u;

constexpr u32 kTagModeHash = 0;
constexpr u32 kTagModeHashOfHashes = 1;

// Memory that blocklet data of menus still outstanding after a write lives
// in: a write's parse buffer, or copies of blocklets that lived in the
// parser's own memory. Each holder (the stream while the chunk is its parse
// buffer or copy target, and each menu pointing into it) counts one pin.
struct data_chunk {
  u8* bytes = nullptr;
  u64 capacity = 0;
  u64 used = 0;  // copies: bytes taken
  u32 pins = 0;
};

// A menu sent and not yet answered, or being built.
struct sent_menu {
  zn_znp4_menu_request request;
  u64 bytes = 0;  // its blocklets' lengths: what the server may ask for
  u64 kept = 0;   // blocklets whose data no longer depends on the parser
  std::vector<data_chunk*> pins;

  sent_menu() { zn_znp4_menu_request_initialise(&request); }
  ~sent_menu() { zn_znp4_menu_request_finalise(&request); }
  sent_menu(const sent_menu&) = delete;
  sent_menu& operator=(const sent_menu&) = delete;
  u64 count() const { return zn_znp4_menu_request_count(&request); }
  const zn_parsed_blocklet* get(u64 i) const { return zn_znp4_menu_request_get(&request, i); }
};

// Free chunks kept for reuse (fresh memory costs a page fault per page):
// this many, or more while their bytes stay within a full window's data
// (slices make many small chunks).
constexpr size_t kChunksKept = 8;
constexpr u64 kKeptBytes = ZN_ZNP4_CLIENT_WINDOW_BYTES;
// Chunks a destroyed stream leaves to the next one: a backup stores one
// BLOB after another, and each new stream would otherwise fault in a
// window's worth of fresh pages. At most kKeptBytes (or kChunksKept
// chunks) stay in the process between stores; any thread's stream takes
// from them.
struct spare_chunks {
  std::mutex mutex;                 // guards the two below
  std::vector<data_chunk*> chunks;  // free, unpinned
  u64 bytes = 0;                    // their capacities
};

spare_chunks& spares() {
  // Never destroyed, so a stream destroyed during the process's exit still
  // finds it; built in the library's own storage rather than on the heap,
  // so that once zn_znp4_client_release_spares has emptied it nothing of
  // it is left on the heap when the library is unloaded.
  alignas(spare_chunks) static unsigned char storage[sizeof(spare_chunks)];
  static spare_chunks* const s = new (storage) spare_chunks;
  return *s;
}

// Parcels the package's send thread may hold while it encrypts and writes:
// 2 MiB of 256 KiB parcels, enough to keep it busy between the caller's
// writes, and kept with the package, so a BLOB's stream faults in nothing.
constexpr u32 kSendBehindParcels = 8;

// Copies of blocklet data go into chunks of this size.
constexpr u64 kCopyChunk = 4 << 20;
// The most bytes of a write parsed at once: the slice and the hashing's
// reading of it stay in a core's cache.
constexpr u64 kSlice = 1 << 20;

}  // namespace

struct zn_znp4_client_stream {
  u32 mag1;                     // kMag1
  transact_t* t;                // the connection's package (not owned)
  const zn_settings* settings;  // the pool's settings (not owned)
  log_object* log;              // may be NULL (not owned)
  u64 wait_ms;                  // longest wait for the server
  zn_blob_parser* parser;       // owned
  u8* buffer;                   // carried bytes, a held byte, then new bytes (chunk's)
  u64 capacity;                 // bytes at buffer
  data_chunk* chunk;            // the parse buffer's chunk
  data_chunk* copies;           // where kept blocklets from the parser's memory go, or NULL
  data_chunk* strip;            // lent to a filtering parser for data without meta-data, or NULL
  bool filtering;               // the parser strips meta-data: it is lent `strip`
  const u8* input;              // the caller's bytes of the write in progress, or NULL
  u64 input_length;             // bytes at input
  u64 input_carried;            // unconsumed bytes at the end of the last in-place parse
  bool in_place;                // the last parse read input, not the parse buffer
  std::vector<data_chunk*>* free_chunks;  // for reuse (owned)
  u64 kept_bytes;                         // their capacities
  std::deque<sent_menu*>* outstanding;    // sent, oldest first (owned)
  std::vector<sent_menu*>* spare_menus;   // for reuse (owned)
  u64 in_flight;                          // bytes of the outstanding menus' blocklets
  u32 window;                             // most menus outstanding
  u64 window_bytes;                       // most bytes outstanding (one menu always may be)
  sent_menu* gathered;            // blocklets of data writes waiting for a fuller menu, or NULL
  u64 start;                      // where the live bytes begin in buffer
  u64 buffered;                   // live bytes in buffer
  u8 held;                        // 1: buffer's last byte is a held-back low byte of a word
  u16 shift;                      // added to the BLOB's little-endian 16-bit words
  u64 offered;                    // blocklets sent in menus; the next menu's first index
  signature* sig;                 // tag modes Hash and HashOfHashes (owned), else NULL
  u32 tag_mode;                   // BLOBTag
  u64 tag_width;                  // the pool's tag width
  bool tagged;                    // tag holds the settled tag
  u8 tag[ZN_ZNP4_WIDTH_MAX];      // the settled tag
  u64 stream_length;              // bytes given to the parser plus bytes stitched
  u32 state;                      // ZN_ZNP4_CLIENT_*
  u8 skip_compression;            // the caller's: menu bit 2, no blocklet compression
  u32 version;                    // ZNP4 version in use
  u32 menu_size;                  // blocklets per menu
  u32 compression;                // compression id on requested blocklets, 0 for none
  u32 header_version;             // compressed-block header version
  u8* work;                       // compression input: length prefix and bytes (owned)
  u64 work_size;                  // bytes at work
  u8* compressed;                 // compression output (owned)
  u64 compressed_size;            // bytes at compressed
  u32 workers;                    // the link's compress workers
  bool sending_behind;            // this stream started the package's send thread
  zn_znp4_compress_pool* pool;    // with workers and a compression (owned), else NULL
  std::vector<u64>* answer;       // the menu entries a request names (owned)
  zn_operation_statistics stats;  // the server's, from the last reply carrying them
  zn_znp4_client_sent sent;       // blocklet replies written so far
  zn_parsed_blocklet lookahead;   // the blocklet after a full menu
  bool have_lookahead;            // lookahead holds one
  u32 mag2;                       // kMag2
};

namespace {

void check(const zn_znp4_client_stream* s) {
  HX_GUARD_CHECK(s, kMag1, kMag2, "ZNP4 client stream is NULL.", "ZNP4 client stream MAG1.",
                 "ZNP4 client stream MAG2.");
}

u64 protocol(const char* text) { return es_create(ZN_ERROR_ZNP4_PROTOCOL, "%s", text); }

// The cancel reply is waited for 90 seconds, never longer than any wait.
i32 cancel_wait(const zn_znp4_client_stream* s) {
  return static_cast<i32>(std::min<u64>(s->wait_ms * 1000, ZN_ZNP4_CANCEL_WAIT_US));
}

// ------------------------------------------------------------------ waiting

// Receives parcels until ready() holds. The server's EOT first is 10031
// (unless until_eot: then it is what is waited for); the wait limit
// passing is 10032; the package's failures are 10021.
template <class Ready>
u64 wait_for(zn_znp4_client_stream* s, Ready ready, const char* what, bool until_eot = false) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(s->wait_ms);
  for (;;) {
    if (tr_has_error(s->t)) return zn_trans_exception_error(s->t);
    if (ready()) return 0;
    if (tr_eot_received(s->t)) {
      if (until_eot) return 0;
      return es_create(ZN_ERROR_ZNP4_PROTOCOL, "The ZNP4 server ended the transaction while %s.",
                       what);
    }
    const clock::time_point now = clock::now();
    if (now >= deadline) {
      return es_create(ZN_ERROR_TIMED_OUT, "Timeout waiting for the ZNP4 server while %s.", what);
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    const i32 step = static_cast<i32>(std::min<i64>(left.count(), 1000000));
    bool got = false;
    u64 es = tr_wait_receive(s->t, step, &got);
    if (es) {
      es_free(es);
      return zn_trans_exception_error(s->t);
    }
  }
}

// ------------------------------------------------------------------ ending

// Ends the transaction with both EOTs so the connection serves the next
// one. A transaction that already failed is left as it is.
u64 end_transaction(zn_znp4_client_stream* s) {
  if (tr_has_error(s->t)) return 0;
  u64 es = tr_send_eot(s->t);
  if (es == 0)
    es = wait_for(
        s, [] { return false; }, "ending the transaction", true);
  if (es == 0) es = tr_end(s->t);
  if (es && es_code(es) != ZN_ERROR_TIMED_OUT) zn_trans_mark_network_error(&es);
  return es;
}

// Tells the server (unless the package failed, or the error says the
// connection or the protocol state is gone), fails the stream, ends the
// transaction. Returns es.
u64 fail(zn_znp4_client_stream* s, u64 es) {
  // A server silent for the whole wait limit is treated as lost: a cancel
  // would only wait as long again.
  const u32 code = es_code(es);
  if (!tr_has_error(s->t) && code != ZN_ERROR_NETWORK && code != ZN_ERROR_PROTOCOL &&
      code != ZN_ERROR_TIMED_OUT) {
    u64 cancel =
        zn_znp4_cancel_wait_after_replies(s->t, es, cancel_wait(s), s->outstanding->size(), s->log);
    if (cancel) es_free(cancel);
  }
  s->state = ZN_ZNP4_CLIENT_FAILED;
  u64 ended = end_transaction(s);
  if (ended) {
    // The transaction could not be ended (the server is silent or out of
    // step): the connection cannot carry another one, so every later call
    // on it fails at once instead of writing into this one.
    tr_fail(s->t, ended);
  } else if (code == ZN_ERROR_TIMED_OUT) {
    tr_fail(s->t, es_copy(es));
  }
  return es;
}

// ------------------------------------------------------------------ data

void free_chunk(data_chunk* c) {
  mb_free(c->bytes);
  delete c;
}

// The smallest spare chunk of at least `wanted` bytes, or NULL.
data_chunk* take_spare(u64 wanted) {
  spare_chunks& sp = spares();
  std::lock_guard<std::mutex> hold(sp.mutex);
  size_t best = sp.chunks.size();
  for (size_t i = 0; i < sp.chunks.size(); i++) {
    if (sp.chunks[i]->capacity >= wanted &&
        (best == sp.chunks.size() || sp.chunks[i]->capacity < sp.chunks[best]->capacity))
      best = i;
  }
  if (best == sp.chunks.size()) return nullptr;
  data_chunk* c = sp.chunks[best];
  sp.chunks.erase(sp.chunks.begin() + static_cast<std::ptrdiff_t>(best));
  sp.bytes -= c->capacity;
  return c;
}

// Leaves free chunks to the next stream, within the bound; frees the rest.
void leave_spares(std::vector<data_chunk*>* chunks) {
  spare_chunks& sp = spares();
  std::lock_guard<std::mutex> hold(sp.mutex);
  for (data_chunk* c : *chunks) {
    if (sp.chunks.size() < kChunksKept || sp.bytes + c->capacity <= kKeptBytes) {
      sp.bytes += c->capacity;
      sp.chunks.push_back(c);
    } else {
      free_chunk(c);
    }
  }
  chunks->clear();
}

}  // namespace

void zn_znp4_client_release_spares() {
  spare_chunks& sp = spares();
  std::lock_guard<std::mutex> hold(sp.mutex);
  for (data_chunk* c : sp.chunks) free_chunk(c);
  sp.chunks.clear();
  sp.chunks.shrink_to_fit();
  sp.bytes = 0;
}

namespace {

// A chunk of at least `wanted` bytes with one pin: the smallest free one
// of the stream's, else of the spares, else a new one.
data_chunk* take_chunk(zn_znp4_client_stream* s, u64 wanted) {
  std::vector<data_chunk*>& pool = *s->free_chunks;
  size_t best = pool.size();
  for (size_t i = 0; i < pool.size(); i++) {
    if (pool[i]->capacity >= wanted &&
        (best == pool.size() || pool[i]->capacity < pool[best]->capacity))
      best = i;
  }
  data_chunk* c = nullptr;
  if (best < pool.size()) {
    c = pool[best];
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
    s->kept_bytes -= c->capacity;
  } else {
    c = take_spare(wanted);
  }
  if (c == nullptr) {
    c = new data_chunk;
    c->capacity = wanted;
    c->bytes = static_cast<u8*>(mb_allocate(wanted));
  }
  c->used = 0;
  c->pins = 1;
  return c;
}

void unpin(zn_znp4_client_stream* s, data_chunk* c) {
  HX_ASSERT(c->pins > 0, "ZNP4 client chunk pins.");
  if (--c->pins > 0) return;
  if (s->free_chunks->size() < kChunksKept || s->kept_bytes + c->capacity <= kKeptBytes) {
    s->kept_bytes += c->capacity;
    s->free_chunks->push_back(c);
  } else {
    free_chunk(c);
  }
}

// Room for `wanted` live bytes at the start of the parse buffer. Menus
// still outstanding may point into it: then the carried bytes move to
// another chunk and the old one stays theirs.
void reserve(zn_znp4_client_stream* s, u64 wanted) {
  data_chunk* c = s->chunk;
  if (c->pins > 1) {
    data_chunk* next = take_chunk(s, std::max(wanted, c->capacity));
    if (s->buffered) std::memcpy(next->bytes, c->bytes + s->start, s->buffered);
    unpin(s, c);
    c = s->chunk = next;
  } else if (s->start) {
    std::memmove(c->bytes, c->bytes + s->start, s->buffered);
  }
  s->start = 0;
  if (wanted > c->capacity) {
    u64 capacity = std::max<u64>(c->capacity, 4096);
    while (capacity < wanted) capacity += capacity / 2;
    mb_reallocate(reinterpret_cast<void**>(&c->bytes), capacity);
    c->capacity = capacity;
  }
  s->buffer = c->bytes;
  s->capacity = c->capacity;
}

// ------------------------------------------------------------------ menus

sent_menu* take_menu(zn_znp4_client_stream* s) {
  if (s->spare_menus->empty()) return new sent_menu;
  sent_menu* m = s->spare_menus->back();
  s->spare_menus->pop_back();
  return m;
}

// Drops a menu's pins and keeps it for reuse.
void recycle(zn_znp4_client_stream* s, sent_menu* m) {
  for (data_chunk* c : m->pins) unpin(s, c);
  m->pins.clear();
  zn_znp4_menu_request_clear(&m->request);
  m->bytes = 0;
  m->kept = 0;
  s->spare_menus->push_back(m);
}

// Whether `size` bytes at `data` lie in chunk c (NULL: none).
bool inside(const data_chunk* c, const u8* data, u64 size) {
  return c != nullptr && data >= c->bytes && data + size <= c->bytes + c->capacity;
}

// Pins c for m unless m holds it already.
void pin_for(sent_menu* m, data_chunk* c) {
  if (std::find(m->pins.begin(), m->pins.end(), c) != m->pins.end()) return;
  m->pins.push_back(c);
  c->pins++;
}

// Whether `size` bytes at `data` lie in the caller's bytes of the write in
// progress.
bool in_input(const zn_znp4_client_stream* s, const u8* data, u64 size) {
  return s->input != nullptr && data >= s->input && data + size <= s->input + s->input_length;
}

// Copies blocklet b's data into the stream's copy chunk, pinned for m.
void copy_out(zn_znp4_client_stream* s, sent_menu* m, zn_parsed_blocklet* b, u64 size) {
  data_chunk* c = s->copies;
  if (c == nullptr || c->capacity - c->used < size) {
    if (c) unpin(s, c);
    c = s->copies = take_chunk(s, std::max(kCopyChunk, size));
  }
  if (m->pins.empty() || m->pins.back() != c) {
    m->pins.push_back(c);
    c->pins++;
  }
  std::memcpy(c->bytes + c->used, b->data, size);
  b->data = c->bytes + c->used;
  c->used += size;
}

// Makes an outstanding menu's data outlive the parse that produced it:
// blocklets in the parse buffer or the lent strip buffer pin its chunk,
// the rest (the parser's own memory: meta-data blocklets) are copied.
// Blocklets in the caller's bytes stay there until the write returns
// (keep_input): most are answered before then and never copied.
void keep(zn_znp4_client_stream* s, sent_menu* m) {
  bool in_buffer = false;
  bool in_strip = false;
  const u64 n = m->count();
  const u64 from = m->kept;
  m->kept = n;
  for (u64 i = from; i < n; i++) {
    zn_parsed_blocklet* b = zn_znp4_menu_request_get(&m->request, i);
    const u64 size = b->compressed_length ? b->compressed_length : b->length;
    if (b->data == nullptr || size == 0) continue;
    if (inside(s->chunk, b->data, size)) {
      in_buffer = true;
      continue;
    }
    if (inside(s->strip, b->data, size)) {
      in_strip = true;
      continue;
    }
    if (in_input(s, b->data, size)) continue;
    copy_out(s, m, b, size);
  }
  if (in_buffer) pin_for(m, s->chunk);
  if (in_strip) pin_for(m, s->strip);
}

// Before a write returns: the blocklets of menus still outstanding that
// point into the caller's bytes are copied, since the caller may reuse
// them at once.
void keep_input(zn_znp4_client_stream* s, sent_menu* m) {
  const u64 n = m->count();
  for (u64 i = 0; i < n; i++) {
    zn_parsed_blocklet* b = zn_znp4_menu_request_get(&m->request, i);
    const u64 size = b->compressed_length ? b->compressed_length : b->length;
    if (b->data != nullptr && size != 0 && in_input(s, b->data, size)) copy_out(s, m, b, size);
  }
}

// Adds the shift to the little-endian 16-bit words of buffer[start,
// buffered), counting words from the BLOB's start (buffer[start] lies at
// BLOB offset stream_length), so a BLOB does not depend on the sizes of the
// writes that brought it. A low byte at the end waits for its partner
// (returns 1: hold it back from the parser) unless the parse is final,
// where it stays unchanged; so does a high byte whose low byte went out
// unpaired before a stitch.
u8 shift_words(zn_znp4_client_stream* s, u64 start, bool final) {
  u64 i = start;
  if (s->stream_length & 1) i++;
  for (; i + 1 < s->buffered; i += 2) {
    const u16 word = static_cast<u16>(s->buffer[i] | (s->buffer[i + 1] << 8));
    const u16 shifted = static_cast<u16>(word + s->shift);
    s->buffer[i] = static_cast<u8>(shifted);
    s->buffer[i + 1] = static_cast<u8>(shifted >> 8);
  }
  return i < s->buffered && !final ? 1 : 0;
}

// A copy of `b` compressed with the stream's compression when that pays,
// else flagged incompressible; the copy's data then lives in
// s->compressed. A compressor failure sends the blocklet plain.
zn_parsed_blocklet compress_copy(zn_znp4_client_stream* s, const zn_parsed_blocklet& b) {
  return zn_znp4_compress_copy(&b, s->compression, s->header_version, s->work, s->work_size,
                               s->compressed, s->compressed_size);
}

// A failure of a message writer or reader: the package's own failure
// becomes 10021 like every other; the reader's refusals stand.
u64 wire(zn_znp4_client_stream* s, u64 es) {
  if (es && tr_has_error(s->t)) {
    es_free(es);
    return zn_trans_exception_error(s->t);
  }
  return es;
}

u64 flush(zn_znp4_client_stream* s, u16 ch) { return wire(s, tr_flush(s->t, ch)); }

// The menu entry a requested hash names, scanning forward from `from`;
// the count of the menu when there is none. The length is compared too:
// two blocklets of one hash and different lengths are different blocklets
// to the server.
u64 find(const sent_menu* m, const zn_parsed_blocklet* want, u64 from) {
  const u64 n = m->count();
  for (u64 j = from; j < n; j++) {
    const zn_parsed_blocklet* b = m->get(j);
    if (b->length == want->length && zn_blocklet_hash_is_equal(&b->hash, &want->hash)) return j;
  }
  return n;
}

// How many of a request's entries (from its first) m holds in order.
u64 held_in_order(const sent_menu* m, const array_t* wanted, u64 count) {
  u64 next = 0;
  for (u64 i = 0; i < count; i++) {
    const auto* want = static_cast<const zn_parsed_blocklet*>(array_get_element(wanted, i));
    const u64 j = find(m, want, next);
    if (j == m->count()) return i;
    next = j + 1;
  }
  return count;
}

// Receives what the socket already holds, without waiting, so the server
// never stalls writing to a client that is busy writing itself.
u64 poll_input(zn_znp4_client_stream* s) {
  for (int i = 0; i < 64; i++) {
    if (tr_has_error(s->t)) return zn_trans_exception_error(s->t);
    if (tr_eot_received(s->t)) return 0;
    bool got = false;
    if (u64 es = tr_wait_receive(s->t, 0, &got)) {
      es_free(es);
      return zn_trans_exception_error(s->t);
    }
    if (!got) return 0;
  }
  return 0;
}

// Answers one blocklet request. A request names entries of one menu, in
// order, and does not say which: it is the oldest outstanding menu holding
// all of them in order (else the one holding most). Every entry found is
// answered, scanning forward from the previous match; the first entry not
// found ends the answer.
u64 serve_request(zn_znp4_client_stream* s) {
  zn_znp4_blocklet_request request;
  zn_znp4_blocklet_request_initialise(&request, 0, nullptr, nullptr);
  u64 es = wire(s, zn_znp4_blocklet_request_read(&request, s->t, ZN_ZNP4_CHANNEL_BLOCKLET, s->log));
  const u16 flags = zn_znp4_blocklet_request_flags(&request);
  const bool compress = !s->skip_compression && s->compression != COMPRESS_NONE &&
                        (flags & ZN_ZNP4_BLOCKLET_COMPRESSED_ACCEPTED) != 0;
  const u64 count = es ? 0 : array_get_length(request.blocklets);
  const sent_menu* owner = nullptr;
  u64 best = 0;
  for (const sent_menu* m : *s->outstanding) {
    if (count == 0) break;
    const u64 held = held_in_order(m, request.blocklets, count);
    if (held > best) {
      best = held;
      owner = m;
    }
    if (held == count) break;
  }
  std::vector<u64>& answer = *s->answer;
  answer.clear();
  u64 next = 0;
  for (u64 i = 0; i < best; i++) {
    const auto* want =
        static_cast<const zn_parsed_blocklet*>(array_get_element(request.blocklets, i));
    const u64 j = find(owner, want, next);
    next = j + 1;
    answer.push_back(j);
  }
  // With workers, the blocklets ahead are compressed while the ones before
  // them are written; the replies keep the request's order.
  zn_znp4_compress_pool* pool = compress ? s->pool : nullptr;
  u64 submitted = 0;
  for (u64 i = 0; i < best && es == 0; i++) {
    const zn_parsed_blocklet* b = owner->get(answer[i]);
    zn_parsed_blocklet copy;
    if (pool != nullptr) {
      while (submitted < best && !zn_znp4_compress_pool_full(pool))
        zn_znp4_compress_pool_submit(pool, owner->get(answer[submitted++]));
      copy = zn_znp4_compress_pool_take(pool);
    } else {
      copy = compress ? compress_copy(s, *b) : *b;
    }
    zn_znp4_blocklet_reply reply;
    zn_znp4_blocklet_reply_initialise(&reply, zn_znp4_blocklet_reply_flags(flags), 0, &copy);
    es = wire(s, zn_znp4_blocklet_reply_write(&reply, s->version, s->t, ZN_ZNP4_CHANNEL_BLOCKLET,
                                              nullptr, s->log));
    zn_znp4_blocklet_reply_finalise(&reply);
    if (es == 0) {
      s->sent.blocklets++;
      if (b->flags & ZN_BLOCKLET_META_DATA) s->sent.meta_data_blocklets++;
      s->sent.bytes += b->length;
      s->sent.payload_bytes += copy.compressed_length != 0 ? copy.compressed_length : copy.length;
      if ((i & 15) == 15) es = poll_input(s);
    }
  }
  // A failed reply leaves blocklets submitted: no worker may read them once
  // the menu is gone.
  if (pool != nullptr && zn_znp4_compress_pool_pending(pool) > 0) zn_znp4_compress_pool_drain(pool);
  zn_znp4_blocklet_request_release(&request);
  if (es == 0 && count > 0) es = flush(s, ZN_ZNP4_CHANNEL_BLOCKLET);
  return es;
}

// Takes the tag of a reply, or settles it from the signature.
u64 settle_tag(zn_znp4_client_stream* s, const zn_blob_tag* tag, bool settles) {
  if (tag != nullptr) {
    const u64 width = zn_blob_tag_get_width(tag);
    if (width != s->tag_width) {
      return es_create(ZN_ERROR_ZNP4_PROTOCOL,
                       "Unexpected BLOB tag width %lu in a menu reply; the pool's is %lu.",
                       static_cast<unsigned long>(width), static_cast<unsigned long>(s->tag_width));
    }
    if (!s->tagged) {
      std::memcpy(s->tag, zn_blob_tag_get_bytes(tag), width);
      s->tagged = true;
    } else if (std::memcmp(s->tag, zn_blob_tag_get_bytes(tag), width) != 0) {
      return protocol("Unexpected BLOB tag.");
    }
    return 0;
  }
  if (!settles || s->tagged) return 0;
  if (s->sig == nullptr) return protocol("Unexpected BLOB tag.");
  std::memcpy(s->tag, sg_get_answer(s->sig), s->tag_width);
  s->tagged = true;
  return 0;
}

// Reads the next menu reply: it answers the oldest outstanding menu (the
// server answers in order), which is then done.
u64 complete_oldest(zn_znp4_client_stream* s) {
  zn_znp4_menu_reply reply;
  zn_znp4_menu_reply_initialise(&reply);
  u64 es = wire(s, zn_znp4_menu_reply_read(&reply, s->t, ZN_ZNP4_CHANNEL_MENU, s->log));
  if (es == 0 && reply.error) {
    es = reply.error;
    reply.error = 0;
  }
  sent_menu* m = s->outstanding->front();
  const u64 count = m->count();
  if (es == 0 && (reply.first_index != m->request.first_index || reply.count != count)) {
    es = es_create(ZN_ERROR_ZNP4_PROTOCOL,
                   "The menu reply [%lu at %lu] does not answer the menu [%lu at %lu].",
                   static_cast<unsigned long>(reply.count),
                   static_cast<unsigned long>(reply.first_index), static_cast<unsigned long>(count),
                   static_cast<unsigned long>(m->request.first_index));
  }
  if (es == 0 && reply.statistics.valid) zn_operation_statistics_copy(&s->stats, &reply.statistics);
  if (es == 0) {
    const bool settles = (m->request.flags & (ZN_ZNP4_MENU_TAG | ZN_ZNP4_MENU_FINISH)) || reply.end;
    es = settle_tag(s, reply.tag, settles);
  }
  zn_znp4_menu_reply_finalise(&reply);
  if (es) return es;
  s->outstanding->pop_front();
  s->in_flight -= m->bytes;
  recycle(s, m);
  return 0;
}

// Serves blocklet requests and takes menu replies: whatever has arrived,
// then, waiting, until done() holds.
template <class Done>
u64 pump(zn_znp4_client_stream* s, Done done) {
  for (;;) {
    u64 es = poll_input(s);
    if (es) return es;
    if (tr_bytes_available(s->t, ZN_ZNP4_CHANNEL_BLOCKLET) > 0) {
      es = serve_request(s);
    } else if (!s->outstanding->empty() && tr_bytes_available(s->t, ZN_ZNP4_CHANNEL_MENU) > 0) {
      es = complete_oldest(s);
    } else if (done()) {
      return 0;
    } else {
      es = wait_for(
          s,
          [&] {
            return tr_bytes_available(s->t, ZN_ZNP4_CHANNEL_BLOCKLET) > 0 ||
                   tr_bytes_available(s->t, ZN_ZNP4_CHANNEL_MENU) > 0;
          },
          "waiting for a menu reply");
    }
    if (es) return es;
  }
}

// Every outstanding menu answered.
u64 settle_all(zn_znp4_client_stream* s) {
  return pump(s, [&] { return s->outstanding->empty(); });
}

// Sends the blocklets of the current parse in menus, keeping up to the
// window outstanding (and never more bytes than window_bytes but for one
// menu); a tag or finish write's last menu settles the tag, and every
// write but a data write returns with no menu outstanding. `last`: this
// parse holds the end of the write; before it a part menu always waits for
// the next piece, so slicing a write adds no menu.
u64 send_menus(zn_znp4_client_stream* s, u32 type, bool last) {
  for (;;) {
    sent_menu* m = s->gathered != nullptr ? s->gathered : take_menu(s);
    s->gathered = nullptr;
    u64 n = m->count();
    zn_parsed_blocklet b;
    while (n < s->menu_size) {
      if (s->have_lookahead) {
        b = s->lookahead;
        s->have_lookahead = false;
      } else if (zn_blob_parser_next_blocklet(s->parser, &b) == 0) {
        break;
      }
      zn_znp4_menu_request_append(&m->request, &b);
      m->bytes += b.length;
      n++;
      if (s->tag_mode == kTagModeHashOfHashes) sg_add_block(s->sig, b.hash.bytes, b.hash.width);
    }
    bool more = false;
    if (n == s->menu_size) {
      more = zn_blob_parser_next_blocklet(s->parser, &s->lookahead) != 0;
      s->have_lookahead = more;
    }
    if (n == 0 && (type == ZN_ZNP4_WRITE_DATA || type == ZN_ZNP4_WRITE_FLUSH)) {
      recycle(s, m);
      break;
    }
    if (n < s->menu_size && (!last || (type == ZN_ZNP4_WRITE_DATA && s->window > 1))) {
      // With menus in flight a part menu saves no wait: it waits for the
      // next write's blocklets, so small writes still make full menus.
      s->gathered = m;
      break;
    }

    u16 flags = ZN_ZNP4_MENU_STORE;
    if (type == ZN_ZNP4_WRITE_FINISH && last && !more) flags |= ZN_ZNP4_MENU_FINISH;
    if (type == ZN_ZNP4_WRITE_TAG && last && !more) flags |= ZN_ZNP4_MENU_TAG;
    if (s->state == ZN_ZNP4_CLIENT_ACTIVE && s->offered == 0) flags |= ZN_ZNP4_MENU_OPEN;
    if (s->skip_compression) flags |= ZN_ZNP4_MENU_SKIP_COMPRESSION;
    if (s->compression != COMPRESS_NONE) flags |= ZN_ZNP4_MENU_COMPRESSED_ENABLED;
    m->request.flags = flags;
    m->request.first_index = s->offered;
    m->request.blob_length = s->stream_length;
    // The signature's answer so far; taking it does not end the signature.
    if (s->sig != nullptr) {
      zn_znp4_menu_request_set_tag(&m->request, sg_get_answer(s->sig), s->tag_width);
    }
    const u64 bytes = m->bytes;
    u64 es = pump(s, [&] {
      return s->outstanding->empty() ||
             (s->outstanding->size() < s->window && s->in_flight + bytes <= s->window_bytes);
    });
    if (es == 0) {
      es = wire(s, zn_znp4_menu_request_write(&m->request, s->version, s->t, ZN_ZNP4_CHANNEL_MENU,
                                              s->log, nullptr));
    }
    if (es == 0) es = flush(s, ZN_ZNP4_CHANNEL_MENU);
    if (es) {
      recycle(s, m);
      return es;
    }
    s->outstanding->push_back(m);
    s->in_flight += bytes;
    s->offered += m->count();
    if (!more) break;
  }
  // With one menu outstanding each write completes its menus, as a server
  // that queues one menu expects.
  if (last && (type != ZN_ZNP4_WRITE_DATA || s->window == 1)) return settle_all(s);
  // What has arrived is served; the rest waits for the next write.
  return pump(s, [] { return true; });
}

// Hands one piece of a write to the parser and sends its blocklets; `last`
// is the write's last piece (only it may be final).
u64 parse_piece(zn_znp4_client_stream* s, const u8* data, u64 length, u32 type, bool last) {
  const bool final = last && type != ZN_ZNP4_WRITE_DATA;
  reserve(s, s->buffered + length);
  if (length) std::memcpy(s->buffer + s->buffered, data, length);
  const u64 start = s->buffered - s->held;
  s->buffered += length;
  s->held = s->shift ? shift_words(s, start, final) : 0;
  const u64 fresh = s->buffered - start - s->held;
  if (s->tag_mode == kTagModeHash) sg_add_block(s->sig, s->buffer + start, fresh);
  if (fresh == 0 && !final) return 0;
  if (s->filtering) {
    // The data without its meta-data goes where outstanding menus can pin
    // it (a chunk of their own while they point into the last one), so it
    // is not copied again for them.
    if (s->strip == nullptr || s->strip->pins > 1 || s->strip->capacity < s->buffered) {
      if (s->strip) unpin(s, s->strip);
      s->strip = take_chunk(s, std::max(s->buffered, s->chunk->capacity));
    }
    zn_blob_parser_lend_strip_buffer(s->parser, s->strip->bytes, s->strip->capacity);
  }
  zn_blob_parser_set_position(s->parser, s->stream_length);
  u64 es = zn_blob_parser_parse(s->parser, s->buffer, start, fresh, final);
  s->stream_length += fresh;
  if (es == 0) es = send_menus(s, type, last);
  if (es) return es;
  // Menus still outstanding outlive this parse; while they point into
  // the buffer, the carried bytes are moved at the next write.
  for (sent_menu* m : *s->outstanding) keep(s, m);
  if (s->gathered) keep(s, s->gathered);
  const u64 consumed = zn_blob_parser_get_consumed(s->parser);
  if (s->chunk->pins > 1) {
    s->start = consumed;
  } else {
    std::memmove(s->buffer, s->buffer + consumed, s->buffered - consumed);
  }
  s->buffered -= consumed;
  return 0;
}

// The next slice of a write parsed where the caller's bytes lie: the bytes
// the last parse left unconsumed are the ones just before the slice, in the
// same write. The parser gets the bytes and the boundaries parse_piece
// would give it, so the blocklets, menus and tags are the same; only the
// copy into the parse buffer is saved.
// REQUIRES: the stream does not shift words; s->input holds the slice and
// the s->input_carried bytes before it.
u64 parse_in_place(zn_znp4_client_stream* s, const u8* slice, u64 length, u32 type, bool last) {
  const bool final = last && type != ZN_ZNP4_WRITE_DATA;
  const u64 carried = s->input_carried;
  const u64 total = carried + length;
  HX_ASSERT(s->shift == 0 && in_input(s, slice - carried, total), "ZNP4 in-place parse.");
  if (s->tag_mode == kTagModeHash) sg_add_block(s->sig, slice, length);
  if (s->filtering) {
    if (s->strip == nullptr || s->strip->pins > 1 || s->strip->capacity < total) {
      if (s->strip) unpin(s, s->strip);
      s->strip = take_chunk(s, std::max(total, s->chunk->capacity));
    }
    zn_blob_parser_lend_strip_buffer(s->parser, s->strip->bytes, s->strip->capacity);
  }
  zn_blob_parser_set_position(s->parser, s->stream_length);
  u64 es = zn_blob_parser_parse(s->parser, slice - carried, carried, length, final);
  s->stream_length += length;
  if (es == 0) es = send_menus(s, type, last);
  if (es) return es;
  for (sent_menu* m : *s->outstanding) keep(s, m);
  if (s->gathered) keep(s, s->gathered);
  s->input_carried = total - zn_blob_parser_get_consumed(s->parser);
  return 0;
}

// Parses a write a slice at a time: each slice's bytes are hashed while
// they are still in the cache, and the memory kept for outstanding menus
// comes in small chunks that their replies free, so a store touches little
// fresh memory (a page fault per page). Data blocklets do not depend on
// where a parse ends; filtered meta-data blocklets do, and with slices a
// large write gives the ones that writes of a slice each would.
//
// A slice is parsed in the caller's bytes once what the last parse left
// lies there too (from the write's first slice when nothing is carried
// into it, else from its second); only a stream that shifts words, which
// rewrites the bytes, copies every slice. Before the write returns, what
// is left unconsumed and the outstanding blocklets still in the caller's
// bytes move to the stream's own memory. The client does not wait for
// replies to spare that copy: the blocklets still outstanding are those a
// server behind the client has not taken yet, and waiting would leave it
// idle until the next write's first menu (about a write's length of
// blocklets) is parsed; the copy costs the client only while it has time
// to spare.
u64 parse_write(zn_znp4_client_stream* s, const u8* bytes, u64 length, u32 type) {
  const bool may_lend = s->shift == 0 && length > 0;
  if (may_lend) {
    s->input = bytes;
    s->input_length = length;
    s->input_carried = 0;
    s->in_place = false;
  }
  u64 es = 0;
  u64 done = 0;
  do {
    const u64 piece = std::min(length - done, kSlice);
    const bool last = done + piece == length;
    if (may_lend && !s->in_place && s->held == 0 && s->buffered <= done) {
      // The parse buffer's live bytes are the end of this write's bytes
      // parsed so far: from here on they are read where they lie.
      s->in_place = true;
      s->input_carried = s->buffered;
      s->buffered = 0;
      s->start = 0;
    }
    es = s->in_place ? parse_in_place(s, bytes + done, piece, type, last)
                     : parse_piece(s, bytes + done, piece, type, last);
    if (es == 0) done += piece;
  } while (es == 0 && done < length);
  if (!may_lend) return es;
  if (s->in_place && es == 0) {
    reserve(s, s->input_carried);
    std::memcpy(s->buffer, bytes + length - s->input_carried, s->input_carried);
    s->buffered = s->input_carried;
  }
  // Even a failed stream keeps nothing that points into the caller's bytes.
  for (sent_menu* m : *s->outstanding) keep_input(s, m);
  if (s->gathered) keep_input(s, s->gathered);
  s->input = nullptr;
  s->input_length = 0;
  s->input_carried = 0;
  s->in_place = false;
  return es;
}

// ------------------------------------------------------------------ open steps

u64 read_greeting(zn_znp4_client_stream* s, u16* version) {
  u64 es = wait_for(
      s, [&] { return tr_eoc_received(s->t, ZN_ZNP4_CHANNEL_NAME); }, "waiting for the greeting");
  if (es == 0) es = wire(s, zn_znp4_read_greeting(s->t, version));
  return es;
}

u64 check_version(u16 version) {
  if (version == 0 || version > ZN_ZNP4_VERSION_MAX) {
    return protocol("Incompatible ZNP4 version.");
  }
  if (version < ZN_ZNP4_VERSION_EXACT) {
    return protocol("ZNP4 store unsupported by remote server.");
  }
  return 0;
}

// 401, when the server sent one; the defaults stand otherwise. The client
// uses the menu size and the header version, and believes neither beyond
// what it can act on.
u64 read_configuration(zn_znp4_client_stream* s) {
  // The server writes 401 right after its greeting; any input ends the
  // wait, and without data on channel 6 the defaults stand.
  u32 before = 0, sent = 0;
  u64 es = tr_get_parcel_numbers(s->t, &before, &sent);
  if (es) es_free(es);
  es = wait_for(
      s,
      [&] {
        u32 received = 0, out = 0;
        u64 e = tr_get_parcel_numbers(s->t, &received, &out);
        if (e) es_free(e);
        return tr_bytes_available(s->t, ZN_ZNP4_CHANNEL_CONTROL) > 0 || received != before;
      },
      "waiting for the server configuration");
  if (es) return es;
  if (tr_bytes_available(s->t, ZN_ZNP4_CHANNEL_CONTROL) == 0) return 0;
  u32 pending = ZN_ZNP4_DEFAULT_PENDING_MENUS;
  u32 menu_count = ZN_ZNP4_DEFAULT_MENU_COUNT;
  u32 header_version = ZN_ZNP4_DEFAULT_HEADER_VERSION;
  es = wire(s, zn_znp4_read_server_configuration(s->t, ZN_ZNP4_CHANNEL_CONTROL, &pending,
                                                 &menu_count, &header_version));
  if (es == 0) es = zn_znp4_check_server_configuration(menu_count, &header_version);
  if (es) return es;
  s->menu_size = menu_count;
  s->header_version = header_version;
  s->window = zn_znp4_client_window(pending);
  return 0;
}

// The socket's send buffer holds a full menu's blocklets at the pool's mean
// length at least: the system's automatic sizing stops well short of that,
// and the client then waits in its writes while the server stores a batch
// instead of handing over the next one and parsing on.
void raise_send_buffer(zn_znp4_client_stream* s) {
  cs_t* cs = tr_get_cs(s->t);
  hx_socket_t* so = cs != nullptr ? cs_get_socket(cs) : nullptr;
  const i64 mean = zn_settings_get_integer(s->settings, ZN_SETTING_MeanBlockletLength);
  if (so != nullptr && mean > 0)
    hx_socket_raise_buffer(so, HX_SOCKOPT_SNDBUF, u64{s->menu_size} * static_cast<u64>(mean));
}

void choose_compression(zn_znp4_client_stream* s, u8 skip_source_compression, u64 set) {
  s->compression = COMPRESS_NONE;
  const i64 wanted = zn_settings_get_integer(s->settings, ZN_SETTING_CompressionFunction);
  if (s->skip_compression || skip_source_compression || wanted == COMPRESS_NONE ||
      zn_settings_get_integer(s->settings, ZN_SETTING_ClusterRunSize) != 0)
    return;
  if (wanted > 0 && wanted < COMPRESS_UNKNOWN && compress_is_supported(static_cast<u32>(wanted))) {
    s->compression = static_cast<u32>(wanted);
  } else if (hx_compress_set_contains(set, COMPRESS_LZ_JB)) {
    s->compression = COMPRESS_LZ_JB;
  }
  if (s->compression == COMPRESS_NONE) return;
  const u64 maximum =
      static_cast<u64>(zn_settings_get_integer(s->settings, ZN_SETTING_MaximumBlockletLength));
  s->work_size = maximum + COMPRESS_HEADER_V2PLUS_SIZE;
  s->compressed_size = maximum + COMPRESS_HEADER_V2PLUS_SIZE + 4;
  s->work = static_cast<u8*>(mb_allocate(s->work_size));
  s->compressed = static_cast<u8*>(mb_allocate(s->compressed_size));
  std::memset(s->work, 0, s->work_size);
  std::memset(s->compressed, 0, s->compressed_size);
  if (s->workers > 0) {
    // Without threads the stream still works: on the caller's thread.
    const u64 es = zn_znp4_compress_pool_create(s->workers, s->compression, s->header_version,
                                                maximum, &s->pool);
    if (es) {
      log_errstack(s->log, LOG_WARNING, nullptr, nullptr, 0, es);
      es_free(es);
    }
  }
}

void free_stream(zn_znp4_client_stream* s) {
  // The transaction ended (or failed) already: what the thread held is out,
  // or the package holds the failure.
  if (s->sending_behind) {
    u64 es = tr_send_behind_stop(s->t);
    if (es) es_free(es);
  }
  for (sent_menu* m : *s->outstanding) recycle(s, m);
  if (s->gathered) recycle(s, s->gathered);
  for (sent_menu* m : *s->spare_menus) delete m;
  if (s->copies) unpin(s, s->copies);
  if (s->strip) unpin(s, s->strip);
  unpin(s, s->chunk);
  leave_spares(s->free_chunks);
  delete s->outstanding;
  delete s->spare_menus;
  delete s->free_chunks;
  if (s->parser) zn_blob_parser_destroy(s->parser);
  if (s->sig) sg_destroy(s->sig);
  zn_znp4_compress_pool_destroy(s->pool);
  delete s->answer;
  mb_free(s->work);
  mb_free(s->compressed);
  s->mag1 = ~kMag1;
  s->mag2 = ~kMag2;
  delete s;
}

}  // namespace

// ------------------------------------------------------------------ life

zn_znp4_link zn_znp4_link_of(const zn_client* client) {
  return zn_znp4_link{zn_client_get_transaction_package(client), zn_client_get_settings(client),
                      zn_client_get_compression_set(client), zn_client_get_stall_limit_ms(client),
                      zn_client_get_compress_workers(client)};
}

u64 zn_znp4_client_store_open(const zn_znp4_link* link, u8 filter_type, u8 skip_compression,
                              u8 skip_source_compression, u8 option, u16 shift, log_object* log,
                              u64 buffer_size, zn_znp4_client_stream** out) {
  HX_ASSERT(link != nullptr && link->transaction != nullptr && link->settings != nullptr,
            "ZNP4 link is incomplete.");
  HX_ASSERT(out != nullptr, "Output stream is NULL.");
  *out = nullptr;
  auto* s = new zn_znp4_client_stream{};
  s->mag1 = kMag1;
  s->mag2 = kMag2;
  s->t = link->transaction;
  s->settings = link->settings;
  s->log = log;
  s->wait_ms = link->wait_limit_ms ? link->wait_limit_ms : ZN_ZNP4_CLIENT_WAIT_MS;
  s->free_chunks = new std::vector<data_chunk*>;
  s->outstanding = new std::deque<sent_menu*>;
  s->spare_menus = new std::vector<sent_menu*>;
  s->answer = new std::vector<u64>;
  s->workers = link->compress_workers;
  // The multi-threaded library's stores encrypt and write on the package's
  // send thread, so the caller's thread parses and answers meanwhile; the
  // bytes on the wire are the same. Without it the stream is serial.
  if (s->workers > 0) s->sending_behind = tr_send_behind_start(s->t, kSendBehindParcels);
  // Sliced writes need room for a slice and the carried bytes (mostly less
  // than two of the longest blocklets; the buffer grows for more).
  const u64 longest =
      static_cast<u64>(zn_settings_get_integer(s->settings, ZN_SETTING_MaximumBlockletLength));
  buffer_size = std::min(buffer_size, kSlice + 2 * longest + 64);
  s->chunk = take_chunk(s, std::max<u64>(buffer_size, 1));
  s->buffer = s->chunk->bytes;
  s->capacity = s->chunk->capacity;
  // Without a server configuration nothing says how many menus it queues.
  s->window = 1;
  s->window_bytes = ZN_ZNP4_CLIENT_WINDOW_BYTES;
  s->shift = shift;
  s->filtering = filter_type != ZN_FILTER_TYPE_NONE;
  s->skip_compression = skip_compression;
  s->state = ZN_ZNP4_CLIENT_CREATED;
  s->menu_size = ZN_ZNP4_DEFAULT_MENU_COUNT;
  s->header_version = ZN_ZNP4_DEFAULT_HEADER_VERSION;
  zn_operation_statistics_initialise(&s->stats);
  s->tag_mode = static_cast<u32>(zn_settings_get_integer(s->settings, ZN_SETTING_BLOBTag));
  s->tag_width = zn_settings_get_tag_width(s->settings);
  if (s->tag_mode == kTagModeHash || s->tag_mode == kTagModeHashOfHashes) {
    s->sig = sg_create(zn_settings_get_hash_function(s->settings));
  }
  u64 es = zn_blob_parser_create(s->settings, nullptr, 0, log, filter_type, nullptr, &s->parser);
  if (es) {
    free_stream(s);
    return es;
  }

  // 402 goes out (flushed) before the name: a server that finds channel 6
  // empty when the name arrives speaks version 2, which cannot store.
  const u32 options = (option ? ZN_ZNP4_OPTION_SKIP_COMPACTION : 0u) |
                      (skip_compression ? ZN_ZNP4_OPTION_SKIP_COMPRESSION : 0u);
  es = wire(s, zn_znp4_write_version(s->t, ZN_ZNP4_CHANNEL_CONTROL, options, ZN_ZNP4_VERSION_MAX));
  if (es == 0) es = flush(s, ZN_ZNP4_CHANNEL_CONTROL);
  if (es == 0) es = wire(s, zn_znp4_write_name(s->t, ZN_ZNP4_SERVER_NAME));
  if (es) {
    free_stream(s);
    return es;
  }
  s->state = ZN_ZNP4_CLIENT_ACTIVE;

  u16 version = 0;
  es = read_greeting(s, &version);
  if (es && es_code(es) == ZN_ERROR_CANCELLED) {
    // The server has ended its half already: a cancel would wait for a
    // reply that never comes.
    s->state = ZN_ZNP4_CLIENT_FAILED;
    u64 ended = end_transaction(s);
    if (ended) es_free(ended);
    free_stream(s);
    return es;
  }
  if (es == 0) es = check_version(version);
  if (!tr_has_error(s->t)) es = es_merge(es, tr_reset_channel(s->t, ZN_ZNP4_CHANNEL_NAME));
  s->version = version;
  if (es == 0) es = read_configuration(s);
  if (es) {
    fail(s, es);
    free_stream(s);
    return es;
  }
  choose_compression(s, skip_source_compression, link->compression_set);
  raise_send_buffer(s);
  *out = s;
  return 0;
}

void zn_znp4_client_check(const zn_znp4_client_stream* stream) { check(stream); }

void zn_znp4_client_destroy(zn_znp4_client_stream* stream) {
  if (stream == nullptr) return;
  check(stream);
  if (stream->state == ZN_ZNP4_CLIENT_ACTIVE || stream->state == ZN_ZNP4_CLIENT_TAGGED) {
    u64 es = zn_znp4_client_cancel(stream);
    if (es) es_free(es);
  }
  free_stream(stream);
}

// ------------------------------------------------------------------ writes

u64 zn_znp4_client_store(zn_znp4_client_stream* s, const void* data, u64 length, u32 type) {
  check(s);
  HX_ASSERT(type == ZN_ZNP4_WRITE_DATA || type == ZN_ZNP4_WRITE_FLUSH ||
                type == ZN_ZNP4_WRITE_TAG || type == ZN_ZNP4_WRITE_FINISH,
            "Unexpected write type.");
  HX_ASSERT(s->state == ZN_ZNP4_CLIENT_ACTIVE ||
                (type == ZN_ZNP4_WRITE_FINISH && s->state == ZN_ZNP4_CLIENT_TAGGED && length == 0),
            "Invalid store ZNP4 state.");
  HX_ASSERT(data != nullptr || length == 0, "Missing data to store.");
  if (type == ZN_ZNP4_WRITE_DATA && length == 0) return 0;

  u64 es = 0;
  if (s->state == ZN_ZNP4_CLIENT_ACTIVE) {
    es = parse_write(s, static_cast<const u8*>(data), length, type);
  } else {
    // A tagged stream: the data is all sent; the empty finish menu remains.
    es = send_menus(s, type, true);
  }
  if (es) return fail(s, es);
  if (type == ZN_ZNP4_WRITE_TAG) {
    HX_ASSERT(s->tagged, "ZNP4 client stream is not tagged #1.");
    s->state = ZN_ZNP4_CLIENT_TAGGED;
  } else if (type == ZN_ZNP4_WRITE_FINISH) {
    HX_ASSERT(s->tagged, "ZNP4 client stream is not tagged #2.");
    s->state = ZN_ZNP4_CLIENT_FINISHED;
    es = end_transaction(s);
    if (es) {
      log_errstack(s->log, LOG_WARNING, nullptr, nullptr, 0, es);
      es_free(es);
    }
  }
  return 0;
}

u64 zn_znp4_client_tag(zn_znp4_client_stream* s) {
  check(s);
  HX_ASSERT(s->state == ZN_ZNP4_CLIENT_ACTIVE, "Invalid ZNP4 stream state.");
  return zn_znp4_client_store(s, nullptr, 0, ZN_ZNP4_WRITE_TAG);
}

u64 zn_znp4_client_finish(zn_znp4_client_stream* s) {
  check(s);
  if (zn_znp4_client_is_done(s)) return 0;
  return zn_znp4_client_store(s, nullptr, 0, ZN_ZNP4_WRITE_FINISH);
}

u64 zn_znp4_client_stitch(zn_znp4_client_stream* s, const u8* source_tag, u64 width, u8 flag,
                          u64 offset, u64 length, u64* stitched, u8* out_flag) {
  check(s);
  HX_ASSERT(s->state == ZN_ZNP4_CLIENT_ACTIVE, "Invalid store ZNP4 state.");
  HX_ASSERT(stitched != nullptr && out_flag != nullptr, "Stitch outputs are NULL.");
  HX_ASSERT(width <= ZN_ZNP4_WIDTH_MAX, "BLOB tag larger than maximum BLOB tag width.");
  *stitched = 0;
  *out_flag = 0;
  u64 es = zn_znp4_client_store(s, nullptr, 0, ZN_ZNP4_WRITE_FLUSH);
  if (es) return es;
  zn_znp4_stitch_request request;
  zn_znp4_stitch_request_initialise(&request, flag & ZN_ZNP4_STITCH_FLAG, source_tag, width, offset,
                                    length);
  es = wire(s, zn_znp4_stitch_request_write(&request, s->t, ZN_ZNP4_CHANNEL_MENU));
  if (es == 0) es = flush(s, ZN_ZNP4_CHANNEL_MENU);
  if (es == 0) {
    es = wait_for(
        s, [&] { return tr_bytes_available(s->t, ZN_ZNP4_CHANNEL_MENU) > 0; },
        "waiting for a stitch reply");
  }
  zn_znp4_stitch_reply reply;
  zn_znp4_stitch_reply_initialise(&reply);
  if (es == 0) es = wire(s, zn_znp4_stitch_reply_read(&reply, s->t, ZN_ZNP4_CHANNEL_MENU));
  if (es == 0 && reply.error) {
    es = reply.error;
    reply.error = 0;
  }
  const u64 done = reply.length;
  const u8 corrupt = static_cast<u8>(reply.flag & ZN_ZNP4_STITCH_FLAG);
  zn_znp4_stitch_reply_finalise(&reply);
  if (es) return fail(s, es);
  *stitched = done;
  *out_flag = corrupt;
  s->stream_length += done;
  return 0;
}
u64 zn_znp4_client_cancel(zn_znp4_client_stream* s) {
  check(s);
  HX_ASSERT(s->state == ZN_ZNP4_CLIENT_ACTIVE || s->state == ZN_ZNP4_CLIENT_TAGGED,
            "Stream must be active.");
  u64 es = wire(s, zn_znp4_cancel_wait_after_replies(s->t, 0, cancel_wait(s),
                                                     s->outstanding->size(), s->log));
  if (es) {
    s->state = ZN_ZNP4_CLIENT_FAILED;
    u64 ended = end_transaction(s);
    if (ended) es_free(ended);
    return es;
  }
  s->state = ZN_ZNP4_CLIENT_CANCELLED;
  return end_transaction(s);
}

// ------------------------------------------------------------------ accessors

void zn_znp4_client_get_tag(const zn_znp4_client_stream* s, u8* out, u64* width) {
  check(s);
  HX_ASSERT(s->tagged, "ZNP4 client stream is not tagged #3.");
  std::memcpy(out, s->tag, s->tag_width);
  *width = s->tag_width;
}

u64 zn_znp4_client_get_length(const zn_znp4_client_stream* s) {
  check(s);
  return s->stream_length + s->held;
}

u64 zn_znp4_client_get_operation_statistics(const zn_znp4_client_stream* s,
                                            zn_operation_statistics* out) {
  check(s);
  if (!s->stats.valid) return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
  zn_operation_statistics_copy(out, &s->stats);
  return 0;
}

zn_znp4_client_sent zn_znp4_client_get_sent(const zn_znp4_client_stream* s) {
  check(s);
  return s->sent;
}

u32 zn_znp4_client_get_state(const zn_znp4_client_stream* s) {
  check(s);
  return s->state;
}

void zn_znp4_client_set_wait_limit(zn_znp4_client_stream* s, u64 wait_limit_ms) {
  check(s);
  s->wait_ms = wait_limit_ms ? wait_limit_ms : ZN_ZNP4_CLIENT_WAIT_MS;
}

bool zn_znp4_client_is_active(const zn_znp4_client_stream* s) {
  return zn_znp4_client_get_state(s) == ZN_ZNP4_CLIENT_ACTIVE;
}

bool zn_znp4_client_is_done(const zn_znp4_client_stream* s) {
  const u32 state = zn_znp4_client_get_state(s);
  return state == ZN_ZNP4_CLIENT_CANCELLED || state == ZN_ZNP4_CLIENT_FAILED ||
         state == ZN_ZNP4_CLIENT_FINISHED;
}

u32 zn_znp4_client_get_version(const zn_znp4_client_stream* s) {
  check(s);
  return s->version;
}

u32 zn_znp4_client_get_menu_size(const zn_znp4_client_stream* s) {
  check(s);
  return s->menu_size;
}

u32 zn_znp4_client_get_blocklet_compression(const zn_znp4_client_stream* s) {
  check(s);
  return s->compression;
}

u32 zn_znp4_client_get_header_version(const zn_znp4_client_stream* s) {
  check(s);
  return s->header_version;
}

u32 zn_znp4_client_window(u32 pending) {
  return std::clamp<u32>(pending, 1, ZN_ZNP4_CLIENT_PENDING_MAX);
}

u32 zn_znp4_client_get_window(const zn_znp4_client_stream* s) {
  check(s);
  return s->window;
}
