#include "halvex/disk/hx_disk_heap.h"

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"

namespace {

constexpr u32 STATE_UNAVAILABLE = 0x58762341;
constexpr u32 STATE_READABLE = 0x2837cace;
constexpr u32 STATE_WRITABLE = 0x1010324e;

constexpr u8 SPAN_MARK[4] = {0x6C, 0x50, 0x09, 0xA2};
constexpr u8 SPAN_TRAILER[4] = {0x70, 0x1C, 0xAE, 0x0F};
constexpr u8 KIND_INITIAL[4] = {0x09, 0xAB, 0x81, 0xFE};
constexpr u8 KIND_INITIAL_END[4] = {0x1F, 0x23, 0x4A, 0xB9};
constexpr u8 KIND_SUBSEQUENT[4] = {0xEA, 0x77, 0xC9, 0x0B};
constexpr u8 KIND_SUBSEQUENT_END[4] = {0x60, 0xB2, 0x81, 0xF5};
constexpr u8 BLOCK_MARK[4] = {0x3F, 0x91, 0x8E, 0x56};
constexpr u8 BLOCK_TRAILER[4] = {0x70, 0x1C, 0xAE, 0x0F};

void dh_put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}
void dh_put64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (56 - 8 * i));
}
u32 dh_get32(const u8* p) {
  u32 v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
u64 dh_get64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// A caller's buffer holding a copy of a file range, served to reads from
// memory and kept current by writes.
struct dh_buffer {
  u8* data;                  // the caller's memory
  u64 held;                  // bytes read into it at registration
  u64 requested;             // bytes asked for
  u64 address;               // file address of data[0]
  std::atomic<u64> hits{0};  // reads served from it
  std::atomic<u64> served{0};
  std::shared_mutex lock;  // shared to copy out, exclusive to update
};

struct disk_heap {
  u32 mag1;
  u32 version;
  std::string path;
  u32 state;
  dh_stats stats;
  std::string description;
  file_parallel* file;
  u32 block_size;
  u32 requested_growth;  // 0 keeps the file's value
  u32 growth;            // header field
  u32 effective_growth;  // blocks one extension adds
  u64 file_end;
  u64 first_data_list;
  u32 free_list_blocks;                   // blocks asked for a new free-list span
  u64 current_free_list;                  // header field
  std::unique_ptr<dh_free_list> current;  // head of the chain, or none
  u64 allocated, initial_lists, subsequent_lists, stored, slack, free_lists;
  u64 leaked;  // blocks a free left out of every list (this session)
  std::vector<std::unique_ptr<dh_buffer>> buffers;  // registered buffers, in order
  std::shared_mutex buffers_lock;  // shared by reads and writes, exclusive to register
  std::vector<u8> write_scratch;   // serialised spans, reused by every write
  u32 mag2;
};

// ------------------------------------------------------------ counters

namespace {

const char* const COUNTER_NAMES[DH_COUNTERS] = {
    "Number of times a header write has been requested",
    "Number of times a header write has been successfully completed",
    "Number of times a header read has occurred",
    "Number of times the backing file has been flushed",
    "Total bytes between first and second block stored during a block array store",
    "Total number of array stores successfully completed",
    "Number of reads, including header block and free lists",
    "Total actual size of all successful disk heap reads",
    "Number of writes, including the header block and free lists",
    "Total actual size of all successful disk heap writes",
    "Number of times a free list has been successfully read",
    "Number of times a free list has been successfully written",
    "Number of times a free list request has been issued",
    "Total number of blocks requested at each free list request",
    "Total number of blocks granted at each free list request",
    "Number of free list requests that could be satisified in full",
    "Number of data lists considered for block span usage",
    "Total number of disk blocks needed to store the data lists",
    "Total number of block spans used to store the data lists",
    "Minimum number block spans used to store data list",
    "Maximum number of block spans used to store data list",
};

void count(disk_heap* h, u32 index, u64 by = 1) {
  h->stats.counter[index].fetch_add(by, std::memory_order_relaxed);
}

void record_allocation(dh_stats* s, u64 blocks, u64 spans) {
  if (blocks < DH_DISTRIBUTION_THRESHOLD) return;
  s->counter[DHC_LISTS_RECORDED].fetch_add(1, std::memory_order_relaxed);
  s->counter[DHC_LIST_BLOCKS].fetch_add(blocks, std::memory_order_relaxed);
  s->counter[DHC_LIST_SPANS].fetch_add(spans, std::memory_order_relaxed);
  u64 seen = s->counter[DHC_MIN_SPANS].load(std::memory_order_relaxed);
  while ((seen == 0 || spans < seen) &&
         !s->counter[DHC_MIN_SPANS].compare_exchange_weak(seen, spans, std::memory_order_relaxed)) {
  }
  seen = s->counter[DHC_MAX_SPANS].load(std::memory_order_relaxed);
  while (spans > seen &&
         !s->counter[DHC_MAX_SPANS].compare_exchange_weak(seen, spans, std::memory_order_relaxed)) {
  }
  u32 bucket = 0;
  while (bucket < DH_BUCKETS - 1 && spans >= (u64{2} << bucket)) ++bucket;
  s->bucket[bucket].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

const char* hx_disk_heap_counter_name(u32 index) {
  return index < DH_COUNTERS ? COUNTER_NAMES[index] : "";
}

u64 hx_disk_heap_counter(const dh_stats* s, u32 index) {
  return index < DH_COUNTERS ? s->counter[index].load(std::memory_order_relaxed) : 0;
}

// ------------------------------------------------------------ geometry

u64 hx_disk_heap_span_capacity(u32 block_size, bool list_header, u32 blocks) {
  if (blocks == 0) return 0;
  u64 first = block_size - (list_header ? 80u : 36u);
  return first + u64{blocks - 1} * (block_size - 8);
}

u32 hx_disk_heap_blocks_needed(u32 block_size, bool list_header, u64 length) {
  u64 first = block_size - (list_header ? 80u : 36u);
  if (length <= first) return 1;
  u64 n = 2 + (length - first - 1) / (block_size - 8);
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n);
}

u32 hx_disk_heap_free_list_capacity(u32 block_size, u32 blocks) {
  if (blocks == 0) return 0;
  u64 bytes = u64{blocks} * (block_size - 8);
  if (bytes < 60) return 0;
  u64 cap = (bytes - 60) / 12;
  return cap > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(cap);
}

u32 hx_disk_heap_min_free_list_blocks(u32 block_size) {
  // Capacity 2 needs N × (B − 8) ≥ 84.
  return (84 + (block_size - 8) - 1) / (block_size - 8);
}

// ------------------------------------------------------------ errors

namespace {

// A file-layer failure as a heap error: no space and no memory keep their
// meaning, anything else becomes the operation's code.
u64 recode(u64 es, u32 code) {
  if (es == 0) return 0;
  u32 c = es_code(es);
  es_set_code(es, c == ES_OUT_OF_SPACE       ? DH_NO_SPACE
                  : c == ES_OUT_OF_RESOURCES ? DH_NO_MEMORY
                                             : code);
  return es;
}

u32 corrupt_code(dh_mode mode) { return mode == DH_MODE_DATA ? DH_CORRUPT_DATA : DH_CORRUPT_HEAP; }

bool valid_span_address(const disk_heap* h, u64 a) {
  return a >= DH_HEADER_SIZE && a <= h->file_end && (a - DH_HEADER_SIZE) % h->block_size == 0;
}

// Whether `blocks` blocks from `a` lie inside the file (no overflow).
bool run_inside(const disk_heap* h, u64 a, u64 blocks) {
  if (a < DH_HEADER_SIZE || a > h->file_end) return false;
  return blocks <= (h->file_end - a) / h->block_size;
}

void reset_defaults(disk_heap* h, u64 file_end) {
  h->version = 2;
  h->growth = h->requested_growth;
  h->file_end = file_end;
  h->first_data_list = h->current_free_list = 0;
  h->allocated = h->initial_lists = h->subsequent_lists = h->stored = h->slack = h->free_lists = 0;
}

void set_effective_growth(disk_heap* h) {
  u32 q = 0xFFFFF / h->block_size + 1;
  u32 g = h->growth == 0 ? 10 * q : h->growth;
  if (g > 10 * q) g = 10 * q;
  u32 floor = hx_disk_heap_min_free_list_blocks(h->block_size) + 1;
  h->effective_growth = g < floor ? floor : g;
}

}  // namespace

// ------------------------------------------------------------ object

disk_heap* hx_disk_heap_new(const char* description, u32 block_size, u32 growth_blocks,
                            u32 free_list_blocks, const char* path) {
  HX_ASSERT(block_size >= DH_MIN_BLOCK_SIZE && block_size % 4 == 0, "Block data size too small.");
  auto* h = new disk_heap();
  h->mag1 = DH_MAG1;
  h->mag2 = DH_MAG2;
  h->path = path;
  h->description = description;
  h->state = STATE_UNAVAILABLE;
  for (auto& c : h->stats.counter) c.store(0);
  for (auto& b : h->stats.bucket) b.store(0);
  h->file = nullptr;
  h->block_size = block_size;
  h->requested_growth = growth_blocks;
  u32 fl = free_list_blocks == 0 ? 100 : free_list_blocks;
  u32 min_fl = hx_disk_heap_min_free_list_blocks(block_size);
  h->free_list_blocks = fl < min_fl ? min_fl : fl;
  h->leaked = 0;
  reset_defaults(h, 0);
  if (h->growth == 0) h->growth = 10 * (0xFFFFF / block_size + 1);
  set_effective_growth(h);
  return h;
}

namespace {

void check(const disk_heap* h) {
  HX_ASSERT(h != nullptr, "Disk heap NULL.");
  HX_ASSERT(h->mag1 == DH_MAG1, "Disk heap MAG1 incorrect.");
  HX_ASSERT(h->mag2 == DH_MAG2, "Disk heap MAG2 incorrect.");
}

}  // namespace

bool hx_disk_heap_is_readable(const disk_heap* h) {
  check(h);
  return h->state == STATE_READABLE || h->state == STATE_WRITABLE;
}

bool hx_disk_heap_is_writable(const disk_heap* h) {
  check(h);
  return h->state == STATE_WRITABLE;
}

u64 hx_disk_heap_get_file_size(const disk_heap* h) { return h->file_end; }
const dh_stats* hx_disk_heap_stats(const disk_heap* h) { return &h->stats; }
u32 hx_disk_heap_free_list_span_blocks(const disk_heap* h) { return h->free_list_blocks; }
u32 hx_disk_heap_effective_growth(const disk_heap* h) { return h->effective_growth; }
u64 hx_disk_heap_leaked_blocks(const disk_heap* h) { return h->leaked; }
const dh_free_list* hx_disk_heap_current_free_list(const disk_heap* h) { return h->current.get(); }

dh_header_fields hx_disk_heap_header(const disk_heap* h) {
  return {h->version,   h->block_size,      h->growth,
          h->file_end,  h->first_data_list, h->current_free_list,
          h->allocated, h->initial_lists,   h->subsequent_lists,
          h->stored,    h->slack,           h->free_lists};
}

bool hx_disk_heap_missing(const char* path) {
  bool exists = true;
  u64 es = file_exists(path, &exists);
  if (es) {
    es_free(es);
    return false;
  }
  return !exists;
}

// ------------------------------------------------------------ block I/O

namespace {

u64 write_at(disk_heap* h, u64 address, const u8* bytes, u64 length) {
  if (h->file == nullptr) return es_create(DH_WRITE_ERROR, "Disk heap file is not open.");
  u64 written = 0;
  u64 es = hx_file_parallel_write_at(h->file, bytes, length, address, &written);
  if (es) {
    es_add(es, "Disk heap write at %" PRIu64 " of %" PRIu64 " bytes failed.", address, length);
    return recode(es, DH_WRITE_ERROR);
  }
  count(h, DHC_WRITES);
  count(h, DHC_WRITE_BYTES, length);
  std::shared_lock<std::shared_mutex> registry(h->buffers_lock);
  const u64 end = address + length;
  for (auto& b : h->buffers) {
    const u64 b_end = b->address + b->held;
    if (b->address <= address && address < b_end) {
      std::unique_lock<std::shared_mutex> lock(b->lock);
      std::memcpy(b->data + (address - b->address), bytes, std::min(b_end - address, length));
    } else if (address < b->address && b->address < end) {
      std::unique_lock<std::shared_mutex> lock(b->lock);
      std::memcpy(b->data, bytes + (b->address - address), std::min(end - b->address, b->held));
    }
  }
  return 0;
}

// Reads exactly `length` bytes at `address` (a short read is 132), the
// front from the first registered buffer holding the start, if any.
u64 read_at(disk_heap* h, u64 address, u8* bytes, u64 length) {
  if (h->file == nullptr) return es_create(DH_READ_ERROR, "Disk heap file is not open.");
  u64 done = 0;
  {
    std::shared_lock<std::shared_mutex> registry(h->buffers_lock);
    for (auto& b : h->buffers) {
      if (b->address <= address && address < b->address + b->held) {
        std::shared_lock<std::shared_mutex> lock(b->lock);
        done = std::min(b->address + b->held - address, length);
        std::memcpy(bytes, b->data + (address - b->address), done);
        b->hits.fetch_add(1, std::memory_order_relaxed);
        b->served.fetch_add(done, std::memory_order_relaxed);
        break;
      }
    }
  }
  if (done == length) return 0;
  u64 got = 0;
  u64 es = hx_file_parallel_read_at(h->file, bytes + done, address + done, length - done, &got);
  if (es) return recode(es, DH_READ_ERROR);
  count(h, DHC_READS);
  count(h, DHC_READ_BYTES, got);
  if (address + done == 0) count(h, DHC_HEADER_READS);
  if (done + got != length) {
    u64 e = es_create(DH_READ_ERROR, "Bad read size.");
    es_add(e, "Addr %" PRIu64 " read %" PRIu64 " got %" PRIu64 ".", address, length, done + got);
    return e;
  }
  return 0;
}

void serialise_header(const disk_heap* h, u8* b) {
  std::memset(b, 0, DH_HEADER_SIZE);
  dh_put32(b + 0, h->mag1);
  dh_put32(b + 4, h->version);
  dh_put32(b + 8, h->block_size);
  dh_put32(b + 12, h->growth);
  dh_put64(b + 16, h->file_end);
  dh_put64(b + 24, h->first_data_list);
  dh_put64(b + 32, h->current_free_list);
  dh_put64(b + 40, h->allocated);
  dh_put64(b + 48, h->initial_lists);
  dh_put64(b + 56, h->subsequent_lists);
  dh_put64(b + 64, h->stored);
  dh_put64(b + 72, h->slack);
  dh_put64(b + 80, h->free_lists);
  dh_put32(b + 88, h->mag2);
  sf_md5_buffer(b, 108, b + 108);
}

}  // namespace

u64 hx_disk_heap_buffer_add(disk_heap* h, u64 address, u64 length, u8* buffer) {
  check(h);
  HX_ASSERT(buffer != nullptr, "NULL buffer.");
  if (h->file == nullptr) return es_create(DH_READ_ERROR, "Disk heap file is not open.");
  u64 got = 0;
  u64 es = hx_file_parallel_read_at(h->file, buffer, address, length, &got);
  if (es) return recode(es, DH_READ_ERROR);
  auto b = std::make_unique<dh_buffer>();
  b->data = buffer;
  b->held = got;
  b->requested = length;
  b->address = address;
  std::unique_lock<std::shared_mutex> registry(h->buffers_lock);
  h->buffers.push_back(std::move(b));
  return 0;
}

u64 hx_disk_heap_buffer_remove(disk_heap* h, const u8* buffer, u64* hits, u64* served) {
  check(h);
  std::unique_lock<std::shared_mutex> registry(h->buffers_lock);
  for (auto it = h->buffers.begin(); it != h->buffers.end(); ++it) {
    if ((*it)->data == buffer) {
      if (hits) *hits = (*it)->hits.load();
      if (served) *served = (*it)->served.load();
      h->buffers.erase(it);
      return 0;
    }
  }
  return es_create(ES_INVALID_ARGUMENT, "No such buffer in disk heap.");
}

u64 hx_disk_heap_write_header(disk_heap* h) {
  check(h);
  count(h, DHC_HEADER_WRITE_REQUESTS);
  u8 b[DH_HEADER_SIZE];
  serialise_header(h, b);
  u64 es = write_at(h, 0, b, sizeof b);
  if (es) return es;
  count(h, DHC_HEADER_WRITES);
  return 0;
}

// ------------------------------------------------------------ span I/O

namespace {

u64 span_error(u32 code, u64 address, const char* what) {
  return es_create(code, "%s at %" PRIu64 ".", what, address);
}

// Whether a block holds a record of `take` data bytes at `offset`: its
// marker, and its trailer right after the data, inside the block.
bool record_ok(const u8* block, u32 block_size, u32 offset, u32 take) {
  if (u64{offset} + 8 + take > block_size) return false;
  return std::memcmp(block + offset, BLOCK_MARK, 4) == 0 &&
         std::memcmp(block + offset + 4 + take, BLOCK_TRAILER, 4) == 0;
}

}  // namespace

u64 hx_disk_heap_read_span(disk_heap* h, dh_span* out, u64 address, bool client, dh_mode mode) {
  check(h);
  HX_ASSERT(mode != DH_MODE_HEADER, "No block span in disk heap header block.");
  const u32 B = h->block_size;
  const u32 bad = corrupt_code(mode);
  if (!valid_span_address(h, address) || !run_inside(h, address, 1)) {
    u64 es = es_create(client ? DH_BAD_ADDRESS : bad, "Invalid block span address %" PRIu64 ".",
                       address);
    es_add(es, "Attempt to read past end %s.", h->description.c_str());
    return es;
  }
  // Scratch buffers are filled whole by their reads before anything looks
  // at them: no zeroing (it cost more than the read itself).
  std::unique_ptr<u8[]> first(new u8[B]);
  u64 es = read_at(h, address, first.get(), B);
  if (es) return es;
  const u8* b = first.get();
  dh_span s;
  s.address = address;
  s.next = dh_get64(b + 4);
  s.number = dh_get32(b + 12);
  u32 data_bytes = dh_get32(b + 16);
  s.blocks = dh_get32(b + 20);
  if (std::memcmp(b, SPAN_MARK, 4) != 0 || std::memcmp(b + 24, SPAN_TRAILER, 4) != 0 ||
      s.next == address || (s.next != 0 && !valid_span_address(h, s.next)) || s.number == 0) {
    return span_error(bad, address, "Invalid block_span header");
  }
  s.has_list_header = s.number == 1;
  // Writers fill every block but the last, so the block count is the one
  // the data bytes need; holding to it bounds the read before it happens
  // and makes a later span of no data (a loop that never ends) impossible.
  bool free_list = s.number == DH_FREE_LIST_SPAN;
  bool count_ok = s.blocks >= 1 &&
                  s.blocks == hx_disk_heap_blocks_needed(B, s.has_list_header, data_bytes) &&
                  (!free_list || u64{data_bytes} == u64{s.blocks} * (B - 8) - 28) &&
                  (s.number < 2 || free_list || data_bytes > 0);
  if (!count_ok) return span_error(bad, address, "Invalid block_span block count");
  if (!run_inside(h, address, s.blocks)) {
    u64 e = span_error(bad, address, "Invalid block_span length");
    es_add(e, "Attempt to read past end %s.", h->description.c_str());
    return e;
  }
  u32 offset = DH_SPAN_HEADER_SIZE;
  if (s.has_list_header) {
    const u8* k = b + 28;
    bool initial =
        std::memcmp(k, KIND_INITIAL, 4) == 0 && std::memcmp(b + 68, KIND_INITIAL_END, 4) == 0;
    bool subsequent =
        std::memcmp(k, KIND_SUBSEQUENT, 4) == 0 && std::memcmp(b + 68, KIND_SUBSEQUENT_END, 4) == 0;
    s.initial = initial;
    s.list_spans = dh_get32(b + 36);
    s.list_length = dh_get32(b + 40);
    s.linked = dh_get64(b + 44);
    std::memcpy(s.md5, b + 52, 16);
    if (!(initial || subsequent) || s.linked == address ||
        (s.linked != 0 && !valid_span_address(h, s.linked))) {
      return span_error(DH_CORRUPT_DATA, address, "Invalid data_list header");
    }
    offset = DH_DATA_LIST_HEADER_END;
  }
  u64 left = data_bytes;
  u32 take = static_cast<u32>(left < B - offset - 8 ? left : B - offset - 8);
  if (!record_ok(b, B, offset, take)) return span_error(bad, address, "Invalid disk_block");
  // The span's blocks land in the buffer that becomes its data: each
  // record's bytes move down in place (never past their own block), so a
  // span costs one buffer, not a buffer and a copy.
  std::vector<u8> buf(u64{s.blocks} * B);
  std::memcpy(buf.data(), b, B);
  if (s.blocks >= 2) {
    es = read_at(h, address + B, buf.data() + B, buf.size() - B);
    if (es) return es;
  }
  u64 done = 0;
  for (u32 k = 0; k < s.blocks; ++k) {
    const u32 off = k == 0 ? offset : 0;
    take = static_cast<u32>(left < B - off - 8 ? left : B - off - 8);
    u8* block = buf.data() + u64{k} * B;
    if (!record_ok(block, B, off, take)) {
      return span_error(bad, address + u64{k} * B, "Invalid disk_block");
    }
    std::memmove(buf.data() + done, block + off + 4, take);
    done += take;
    left -= take;
  }
  buf.resize(done);
  s.data = std::move(buf);
  if (left != 0) return span_error(bad, address, "Not all block_span data read by disk_heap");
  *out = std::move(s);
  return 0;
}

u64 hx_disk_heap_write_span(disk_heap* h, const dh_span& s, dh_mode mode) {
  check(h);
  const u32 B = h->block_size;
  HX_ASSERT(s.blocks >= 1, "Empty block_span.");
  if (!valid_span_address(h, s.address)) {
    return es_create(corrupt_code(mode), "Invalid block span address %" PRIu64 ".", s.address);
  }
  HX_ASSERT(s.data.size() <= hx_disk_heap_span_capacity(B, s.has_list_header, s.blocks),
            "Bad serialisation.");
  // Only [0, used) is written, and every byte of it is set below (all
  // blocks but the last are full records). Writers have the heap to
  // themselves, so one scratch buffer serves them all and stays touched.
  const u64 need = u64{s.blocks} * B;
  if (h->write_scratch.size() < need) h->write_scratch.resize(need);
  u8* b = h->write_scratch.data();
  std::memcpy(b, SPAN_MARK, 4);
  dh_put64(b + 4, s.next);
  dh_put32(b + 12, s.number);
  dh_put32(b + 16, static_cast<u32>(s.data.size()));
  dh_put32(b + 20, s.blocks);
  std::memcpy(b + 24, SPAN_TRAILER, 4);
  u32 offset = DH_SPAN_HEADER_SIZE;
  if (s.has_list_header) {
    std::memcpy(b + 28, s.initial ? KIND_INITIAL : KIND_SUBSEQUENT, 4);
    dh_put32(b + 32, B);
    dh_put32(b + 36, s.list_spans);
    dh_put32(b + 40, s.list_length);
    dh_put64(b + 44, s.linked);
    std::memcpy(b + 52, s.md5, 16);
    std::memcpy(b + 68, s.initial ? KIND_INITIAL_END : KIND_SUBSEQUENT_END, 4);
    offset = DH_DATA_LIST_HEADER_END;
  }
  u64 done = 0;
  u64 used = 0;
  for (u32 k = 0; k < s.blocks; ++k) {
    u8* rec = b + u64{k} * B + (k == 0 ? offset : 0);
    u64 room = B - 8 - (k == 0 ? offset : 0);
    u64 take = s.data.size() - done < room ? s.data.size() - done : room;
    std::memcpy(rec, BLOCK_MARK, 4);
    if (take) std::memcpy(rec + 4, s.data.data() + done, take);
    std::memcpy(rec + 4 + take, BLOCK_TRAILER, 4);
    done += take;
    used = static_cast<u64>(rec - b) + 8 + take;
    if (done == s.data.size()) break;
  }
  return write_at(h, s.address, b, used);
}

// ------------------------------------------------------------ free lists

u64 hx_disk_heap_free_list_insert(dh_free_list* list, u32 B, u64 a, u32 n, bool* inserted) {
  *inserted = false;
  auto& e = list->entries;
  const u64 end = a + u64{n} * B;
  const bool room = e.size() + 1 < list->capacity;
  auto fits = [](u64 x, u64 y) { return x + y <= 0xFFFFFFFFu; };
  auto overlap = [&]() {
    return es_create(DH_CORRUPT_HEAP, "Overlapping spans in disk heap free list.");
  };
  if (e.empty()) {
    if (list->capacity >= 2) {
      e.push_back({a, n});
      *inserted = true;
    }
    return 0;
  }
  const dh_run& last = e.back();
  if (a > last.address + u64{last.blocks} * B) {
    if (room) {
      e.push_back({a, n});
      *inserted = true;
    }
    return 0;
  }
  for (size_t i = 0; i < e.size(); ++i) {
    u64 e_end = e[i].address + u64{e[i].blocks} * B;
    if (end == e[i].address) {
      if (fits(e[i].blocks, n)) {
        e[i].address = a;
        e[i].blocks += n;
        *inserted = true;
      } else if (room) {
        e.insert(e.begin() + i, dh_run{a, n});
        *inserted = true;
      }
      return 0;
    }
    if (a == e_end) {
      bool has_f = i + 1 < e.size();
      if (has_f && e[i + 1].address < end) return overlap();
      if (fits(e[i].blocks, n)) {
        e[i].blocks += n;
        if (has_f && e[i + 1].address == end && fits(e[i].blocks, e[i + 1].blocks)) {
          e[i].blocks += e[i + 1].blocks;
          e.erase(e.begin() + i + 1);
        }
        *inserted = true;
      } else if (room) {
        e.insert(e.begin() + i + 1, dh_run{a, n});
        *inserted = true;
      }
      return 0;
    }
    if (a < e_end && end > e[i].address) return overlap();
    if (end < e[i].address) {
      if (room) {
        e.insert(e.begin() + i, dh_run{a, n});
        *inserted = true;
      }
      return 0;
    }
  }
  return 0;  // unreachable: a run past the last entry was handled above
}

u32 hx_disk_heap_free_list_pick(const dh_free_list& list, u32 n, bool largest) {
  HX_ASSERT(!list.entries.empty(), "Free list length zero.");
  for (size_t i = 0; i < list.entries.size(); ++i) {
    if (list.entries[i].blocks == n) return static_cast<u32>(i);
  }
  if (!largest) return 0;
  u32 best = 0;
  for (size_t i = 1; i < list.entries.size(); ++i) {
    if (list.entries[i].blocks > list.entries[best].blocks) best = static_cast<u32>(i);
  }
  return best;
}

u64 hx_disk_heap_write_free_list(disk_heap* h, const dh_free_list& list) {
  check(h);
  const u32 B = h->block_size;
  u64 size = u64{list.blocks} * (B - 8) - 28;
  HX_ASSERT(16 + 12 * u64{list.entries.size()} + 16 <= size, "Bad serialisation.");
  dh_span s;
  s.address = list.address;
  s.blocks = list.blocks;
  s.number = DH_FREE_LIST_SPAN;
  s.data.assign(size, 0);
  u8* b = s.data.data();
  dh_put32(b, static_cast<u32>(list.entries.size()));
  dh_put32(b + 4, list.blocks);
  dh_put64(b + 8, list.next);
  u64 off = 16;
  for (const dh_run& r : list.entries) {
    dh_put64(b + off, r.address);
    dh_put32(b + off + 8, r.blocks);
    off += 12;
  }
  sf_md5_buffer(b, off, b + off);
  u64 es = hx_disk_heap_write_span(h, s, DH_MODE_FREE_LIST);
  if (es) return es;
  count(h, DHC_FREE_LIST_WRITES);
  return 0;
}

u64 hx_disk_heap_read_free_list(disk_heap* h, dh_free_list* out, u64 address) {
  check(h);
  const u32 B = h->block_size;
  dh_span s;
  u64 es = hx_disk_heap_read_span(h, &s, address, false, DH_MODE_FREE_LIST);
  if (es) return es;
  count(h, DHC_FREE_LIST_READS);
  auto bad = [&](const char* why) {
    u64 e = es_create(DH_CORRUPT_HEAP, "Bad free_list deserialisation");
    es_add(e, "%s at %" PRIu64 ".", why, address);
    return e;
  };
  if (s.number != DH_FREE_LIST_SPAN) {
    return es_create(DH_CORRUPT_HEAP, "Attempted to read non-free_list block_span as free_list.");
  }
  const u8* b = s.data.data();
  const u64 size = s.data.size();
  u32 n_entries = dh_get32(b);
  u32 stored_blocks = dh_get32(b + 4);
  u64 next = dh_get64(b + 8);
  u64 digest_at = 16 + 12 * u64{n_entries};
  if (digest_at + 16 > size) return bad("Entry count beyond the data");
  u8 md5[16];
  sf_md5_buffer(b, digest_at, md5);
  if (std::memcmp(md5, b + digest_at, 16) != 0) return bad("Digest mismatch");
  if (stored_blocks != s.blocks) return bad("Block count differs from its span");
  dh_free_list list;
  list.address = address;
  list.blocks = stored_blocks;
  list.capacity = hx_disk_heap_free_list_capacity(B, stored_blocks);
  list.next = next;
  // Insertion keeps at most capacity − 1 entries, and a list that cannot
  // take a run cannot serve the heap.
  if (list.capacity < 2) return bad("Capacity below 2");
  if (n_entries >= list.capacity) return bad("Entry count beyond the capacity");
  for (u32 i = 0; i < n_entries; ++i) {
    u64 a = dh_get64(b + 16 + 12 * u64{i});
    u32 n = dh_get32(b + 24 + 12 * u64{i});
    if (!valid_span_address(h, a) || n == 0 || !run_inside(h, a, n)) return bad("Bad entry");
    bool inserted = false;
    es = hx_disk_heap_free_list_insert(&list, B, a, n, &inserted);
    if (es) return es;
    if (!inserted) return bad("Entry refused");
  }
  if (next != 0 && (next == address || !valid_span_address(h, next))) {
    return es_create(DH_CORRUPT_HEAP, "Freelist circular reference");
  }
  *out = std::move(list);
  return 0;
}

namespace {

u64 grow(disk_heap* h, bool add) {
  const u32 B = h->block_size;
  if (add && h->current && h->current->capacity != 0) {
    HX_ASSERT(h->current->entries.size() + 1 < h->current->capacity,
              "Attempt to extend disk heap with full free list.");
  }
  u64 add_bytes = u64{B} * h->effective_growth;
  u64 new_end = h->file_end + add_bytes;
  if (new_end <= h->file_end) {
    return es_create(DH_CORRUPT_HEAP, "Disk heap %s is too small.", h->path.c_str());
  }
  u64 zeroed = 0, length = 0;
  u64 es = hx_file_parallel_zero_span(h->file, h->file_end, add_bytes, true, &zeroed, &length);
  if (es) return recode(es, DH_WRITE_ERROR);
  u64 old_end = h->file_end;
  h->file_end = new_end;
  if (add) {
    bool inserted = false;
    es =
        hx_disk_heap_free_list_insert(h->current.get(), B, old_end, h->effective_growth, &inserted);
    if (es) return es;
    HX_ASSERT(inserted, "Unable to insert span in free list.");
  }
  return hx_disk_heap_write_header(h);
}

}  // namespace

u64 hx_disk_heap_allocate(disk_heap* h, bool write, u32 n, bool largest, u64* address,
                          u32* granted) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for allocate.");
  *address = 0;
  *granted = 0;
  const u32 B = h->block_size;
  dh_free_list* cur = h->current.get();
  if (cur->entries.empty()) {
    if (cur->next != 0) {
      auto next = std::make_unique<dh_free_list>();
      u64 es = hx_disk_heap_read_free_list(h, next.get(), cur->next);
      if (es) return es;
      bool inserted = false;
      es = hx_disk_heap_free_list_insert(next.get(), B, cur->address, cur->blocks, &inserted);
      if (es) return es;
      if (inserted) {
        // The emptied list's span is free space now: the allocated count
        // keeps meaning the blocks held by data and free-list spans.
        h->free_lists -= 1;
        h->allocated = h->allocated > cur->blocks ? h->allocated - cur->blocks : 0;
        h->current = std::move(next);
        h->current_free_list = h->current->address;
        es = hx_disk_heap_write_header(h);
        if (es) return es;
      } else {
        u32 i = hx_disk_heap_free_list_pick(*next, n, true);
        dh_run moved = next->entries[i];
        next->entries.erase(next->entries.begin() + i);
        es = hx_disk_heap_write_free_list(h, *next);
        if (es) return es;
        cur->entries.push_back(moved);
      }
    } else {
      u64 es = grow(h, true);
      if (es) return es;
    }
    cur = h->current.get();
  }
  u32 i = hx_disk_heap_free_list_pick(*cur, n, largest);
  dh_run& e = cur->entries[i];
  u32 g = e.blocks < n ? e.blocks : n;
  *address = e.address;
  *granted = g;
  count(h, DHC_ALLOC_REQUESTS);
  count(h, DHC_ALLOC_BLOCKS_WANTED, n);
  count(h, DHC_ALLOC_BLOCKS_GRANTED, g);
  if (e.blocks >= n) count(h, DHC_ALLOC_FULL);
  if (e.blocks > n) {
    e.address += u64{n} * B;
    e.blocks -= n;
  } else {
    cur->entries.erase(cur->entries.begin() + i);
  }
  h->allocated += g;
  if (write) return hx_disk_heap_write_free_list(h, *cur);
  return 0;
}

u64 hx_disk_heap_free_run(disk_heap* h, u64 a, u32 n) {
  check(h);
  HX_ASSERT(n != 0, "Attempt to add a zero length entry.");
  const u32 B = h->block_size;
  bool inserted = false;
  u64 es = hx_disk_heap_free_list_insert(h->current.get(), B, a, n, &inserted);
  if (es || inserted) return es;
  u64 span = 0;
  u32 g = 0;
  es = hx_disk_heap_allocate(h, true, h->free_list_blocks, true, &span, &g);
  if (es) return es;
  if (hx_disk_heap_free_list_capacity(B, g) < 2) {
    // Only a small run was left: a list there could never take an entry.
    // The grant goes back and the freed run stays out until a repair.
    es = hx_disk_heap_free_list_insert(h->current.get(), B, span, g, &inserted);
    if (es) return es;
    HX_ASSERT(inserted, "Unable to return a free-list grant.");
    h->allocated -= g;
    h->leaked += n;
    return hx_disk_heap_write_free_list(h, *h->current);
  }
  auto fresh = std::make_unique<dh_free_list>();
  fresh->address = span;
  fresh->blocks = g;
  fresh->capacity = hx_disk_heap_free_list_capacity(B, g);
  fresh->next = h->current_free_list;
  std::unique_ptr<dh_free_list> old = std::move(h->current);
  h->current = std::move(fresh);
  h->current_free_list = span;
  h->free_lists += 1;
  es = hx_disk_heap_write_header(h);
  if (es) return es;
  es = hx_disk_heap_write_free_list(h, *old);
  if (es) return es;
  es = hx_disk_heap_free_list_insert(h->current.get(), B, a, n, &inserted);
  if (es) return es;
  HX_ASSERT(inserted, "Unexpected failure to add span to free list.");
  return hx_disk_heap_write_free_list(h, *h->current);
}

namespace {

u64 init_free_list(disk_heap* h) {
  const u32 B = h->block_size;
  u64 e0 = h->file_end;
  u64 es = grow(h, false);
  if (es) return es;
  u64 m = (h->file_end - e0) / B;
  if (m > 0xFFFFFFFFu) return es_create(DH_CORRUPT_HEAP, "New free space too big.");
  auto list = std::make_unique<dh_free_list>();
  list->address = e0;
  list->blocks = static_cast<u32>(m < h->free_list_blocks ? m : h->free_list_blocks);
  list->capacity = hx_disk_heap_free_list_capacity(B, list->blocks);
  h->current = std::move(list);
  h->current_free_list = e0;
  h->free_lists = 1;
  u32 nb = h->current->blocks;
  h->allocated += nb;
  if (nb != m) {
    es = hx_disk_heap_free_run(h, e0 + u64{nb} * B, static_cast<u32>(m - nb));
    if (es) return es;
  }
  return hx_disk_heap_write_free_list(h, *h->current);
}

}  // namespace

// ------------------------------------------------------------ create, open, close

u64 hx_disk_heap_create(const char* path, u32 block_size, u32 growth_blocks, u32 free_list_blocks,
                        u64* file_end) {
  HX_ASSERT(block_size >= DH_MIN_BLOCK_SIZE, "Block data size too small.");
  HX_ASSERT(block_size % 4 == 0, "Block data size must be a multiple of %lu.", 4ul);
  HX_ASSERT(file_end != nullptr, "Heap size pointer NULL.");
  *file_end = 0;
  std::unique_ptr<disk_heap, void (*)(disk_heap*)> h(
      hx_disk_heap_new("Disk Heap File Creation", block_size, growth_blocks, free_list_blocks,
                       path),
      [](disk_heap* p) { delete p; });
  h->current = std::make_unique<dh_free_list>();
  u64 first = growth_blocks ? u64{growth_blocks} * block_size
                            : u64{10} * block_size * (0xFFFFF / block_size + 1);
  u64 size = first;
  while (size < DH_HEADER_SIZE) size += first;
  bool exists = true;
  u64 es = file_exists(path, &exists);
  if (es || exists) {
    if (es) es_free(es);
    return es_create(DH_EXISTS, "Disk heap create failed - file %s exists.", path);
  }
  es = file_create_sized(path, size, true);
  if (es) return recode(es, DH_OPEN_ERROR);
  es = hx_file_parallel_open(nullptr, &h->file, path, FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
  if (es) return recode(es, DH_OPEN_ERROR);
  u8 zeros[DH_HEADER_SIZE] = {};
  es = write_at(h.get(), 0, zeros, sizeof zeros);
  if (es == 0) {
    h->file_end = DH_HEADER_SIZE;
    h->state = STATE_WRITABLE;
    es = init_free_list(h.get());
    if (es == 0) es = hx_disk_heap_write_header(h.get());
    // The caller may rely on the new heap at once: make it and its name
    // durable before answering.
    if (es == 0) es = recode(hx_file_parallel_sync(h->file), DH_WRITE_ERROR);
    if (es == 0) es = recode(file_sync_parent_directory(path), DH_WRITE_ERROR);
  }
  *file_end = h->file_end;
  u64 ce = recode(hx_file_parallel_close(h->file), DH_WRITE_ERROR);
  h->file = nullptr;
  if (es) {
    if (ce) es_free(ce);
    return es;
  }
  return ce;
}

namespace {

u64 open_file(disk_heap* h) {
  u64 es = hx_file_parallel_open(nullptr, &h->file, h->path.c_str(),
                                 FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
  if (es) {
    h->file = nullptr;
    return recode(es, es_code(es) == ES_NOT_FOUND ? DH_CORRUPT_HEAP : DH_OPEN_ERROR);
  }
  return 0;
}

}  // namespace

u64 hx_disk_heap_open(disk_heap* h) {
  check(h);
  if (h->state == STATE_WRITABLE) return 0;
  if (h->file == nullptr) {
    u64 es = open_file(h);
    if (es) return es;
  }
  u64 length = 0;
  u64 es = hx_file_parallel_get_length(h->file, &length);
  if (es) return recode(es, DH_READ_ERROR);
  h->state = STATE_READABLE;
  const u32 expected_block = h->block_size;
  u8 b[DH_HEADER_SIZE];
  u64 got = 0;
  es = hx_file_parallel_read_at(h->file, b, 0, sizeof b, &got);
  if (es) return recode(es, DH_READ_ERROR);
  count(h, DHC_READS);
  count(h, DHC_READ_BYTES, got);
  count(h, DHC_HEADER_READS);
  auto corrupt = [&](u64 e) {
    reset_defaults(h, length);
    h->current.reset();
    return e;
  };
  if (got < DH_HEADER_SIZE)
    return corrupt(es_create(DH_CORRUPT_HEAP, "Disk heap header is short."));
  u8 md5[16];
  sf_md5_buffer(b, 108, md5);
  if (std::memcmp(md5, b + 108, 16) != 0 || dh_get32(b) != DH_MAG1 || dh_get32(b + 88) != DH_MAG2) {
    u64 e = es_create(DH_CORRUPT_HEAP, "Disk heap header is damaged.");
    es_add(e, "Corrupt disk heap header.");
    return corrupt(e);
  }
  u32 stored_block = dh_get32(b + 8);
  if (stored_block != expected_block) {
    u64 e = es_create(DH_BLOCK_SIZE, "Disk block size mismatches. Stored size %u, expected %u.",
                      stored_block, expected_block);
    corrupt(0);
    h->state = STATE_UNAVAILABLE;
    u64 ce = hx_file_parallel_close(h->file);
    if (ce) es_free(ce);
    h->file = nullptr;
    return e;
  }
  u64 recorded_end = dh_get64(b + 16);
  if (recorded_end != length) {
    return corrupt(es_create(DH_CORRUPT_HEAP,
                             "Disk heap size mismatch. disk file size %" PRIu64
                             ", recorded file size %" PRIu64 ".",
                             length, recorded_end));
  }
  h->version = dh_get32(b + 4);
  h->growth = h->requested_growth ? h->requested_growth : dh_get32(b + 12);
  h->file_end = recorded_end;
  h->first_data_list = dh_get64(b + 24);
  h->current_free_list = dh_get64(b + 32);
  h->allocated = dh_get64(b + 40);
  h->initial_lists = dh_get64(b + 48);
  h->subsequent_lists = dh_get64(b + 56);
  h->stored = dh_get64(b + 64);
  h->slack = dh_get64(b + 72);
  h->free_lists = dh_get64(b + 80);
  set_effective_growth(h);
  if (h->current_free_list == 0) {
    h->current = std::make_unique<dh_free_list>();
    h->state = STATE_WRITABLE;
    return 0;
  }
  auto list = std::make_unique<dh_free_list>();
  es = hx_disk_heap_read_free_list(h, list.get(), h->current_free_list);
  if (es) {
    h->free_lists = 0;
    if (!h->current) h->current = std::make_unique<dh_free_list>();
    if (es_code(es) == DH_CORRUPT_DATA) es_set_code(es, DH_CORRUPT_HEAP);
    return es;
  }
  h->current = std::move(list);
  h->state = STATE_WRITABLE;
  return 0;
}

u64 hx_disk_heap_flush(disk_heap* h, bool write_free_list) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for flush.");
  bool rebuilt = false;
  u64 es = hx_file_parallel_reconstruct(h->file, &rebuilt);
  if (es) return recode(es, DH_WRITE_ERROR);
  if (rebuilt) {
    file_parallel* old = h->file;
    h->file = nullptr;
    es = open_file(h);
    if (es) {
      h->file = old;
      return es;
    }
    u64 ce = hx_file_parallel_close(old);
    if (ce) es_free(ce);
    count(h, DHC_FLUSHES);
    return 0;
  }
  if (write_free_list && h->current && h->current->blocks != 0) {
    es = hx_disk_heap_write_free_list(h, *h->current);
    if (es) return es;
  }
  es = hx_file_parallel_flush(h->file);
  if (es) {
    es_add(es, "Unable to flush disk heap to disk.");
    return recode(es, DH_WRITE_ERROR);
  }
  es = hx_file_parallel_sync(h->file);
  if (es) {
    es_add(es, "Unable to sync disk heap to disk.");
    return recode(es, DH_WRITE_ERROR);
  }
  count(h, DHC_FLUSHES);
  return 0;
}

u64 hx_disk_heap_close_file(disk_heap* h) {
  check(h);
  u64 es = 0;
  if (h->state == STATE_WRITABLE) {
    es = hx_disk_heap_write_header(h);
    if (es == 0 && h->current && h->current->blocks != 0) {
      es = hx_disk_heap_write_free_list(h, *h->current);
    }
  }
  if (h->file != nullptr) {
    u64 ce = hx_file_parallel_close(h->file);
    h->file = nullptr;
    if (ce) {
      es_add(ce, "Unable to close disk heap file.");
      recode(ce, DH_WRITE_ERROR);
      if (es) {
        es_free(ce);
      } else {
        es = ce;
      }
    }
  }
  h->current.reset();
  h->state = STATE_UNAVAILABLE;
  return es;
}

void hx_disk_heap_close(disk_heap* h) {
  if (h == nullptr) return;
  check(h);
  u64 es = hx_disk_heap_close_file(h);
  if (es) es_free(es);
  h->mag1 = ~DH_MAG1;
  h->mag2 = ~DH_MAG2;
  delete h;
}

// ------------------------------------------------------------ data lists

namespace {

u64 sub_floor(u64 a, u64 b) { return a > b ? a - b : 0; }

u64 read_failure_as(u64 es, u32 code) {
  if (es && es_code(es) != DH_READ_ERROR) es_set_code(es, code);
  return es;
}

// The writer behind every store: later spans go out first, each once its
// successor exists, and the first span last, so the data list becomes
// readable only when whole.
// Blocks an array store took ahead of time, handed out in order.
struct prealloc_stash {
  std::vector<dh_run> runs;
  size_t cursor = 0;  // first run that may still hold blocks
};

u32 stash_take(prealloc_stash* st, u32 block_size, u32 n, u64* address) {
  while (st->cursor < st->runs.size() && st->runs[st->cursor].blocks == 0) ++st->cursor;
  if (st->cursor == st->runs.size()) return 0;
  dh_run& r = st->runs[st->cursor];
  u32 taken = std::min(n, r.blocks);
  *address = r.address;
  r.address += u64{taken} * block_size;
  r.blocks -= taken;
  if (r.blocks == 0) r.address = 0;
  return taken;
}

// Blocks for a span: from the stash while it lasts, else the free lists.
u64 grant(disk_heap* h, prealloc_stash* st, u32 n, u64* address, u32* granted) {
  if (st != nullptr) {
    *granted = stash_take(st, h->block_size, n, address);
    if (*granted != 0) return 0;
  }
  return hx_disk_heap_allocate(h, true, n, false, address, granted);
}

u64 store_data_list(disk_heap* h, prealloc_stash* st, const u8* bytes, u32 length, bool initial,
                    u64 linked, u64* out) {
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for store.");
  *out = 0;
  const u32 B = h->block_size;
  if (linked != 0 && !valid_span_address(h, linked)) {
    return es_create(DH_BAD_ADDRESS, "Bad linked address %" PRIu64 ".", linked);
  }
  u64 address = 0;
  u32 granted = 0;
  u64 es = grant(h, st, hx_disk_heap_blocks_needed(B, true, length), &address, &granted);
  if (es) return es;
  u64 blocks = granted, spans = 1;
  dh_span first;
  first.address = address;
  first.blocks = granted;
  first.number = 1;
  first.has_list_header = true;
  first.initial = initial;
  first.linked = linked;
  u64 done = hx_disk_heap_span_capacity(B, true, granted);
  if (done > length) done = length;
  first.data.assign(bytes, bytes + done);
  u64 slack = u64{granted} * B - done;
  dh_span pending;
  bool have_pending = false;
  while (done < length && es == 0) {
    es = grant(h, st, hx_disk_heap_blocks_needed(B, false, length - done), &address, &granted);
    if (es) break;
    blocks += granted;
    ++spans;
    dh_span s;
    s.address = address;
    s.blocks = granted;
    s.number = static_cast<u32>(spans);
    u64 take = hx_disk_heap_span_capacity(B, false, granted);
    if (take > length - done) take = length - done;
    s.data.assign(bytes + done, bytes + done + take);
    done += take;
    slack += u64{granted} * B - take;
    if (have_pending) {
      pending.next = address;
      es = hx_disk_heap_write_span(h, pending, DH_MODE_DATA);
    } else {
      first.next = address;
    }
    pending = std::move(s);
    have_pending = true;
  }
  if (es == 0 && have_pending) es = hx_disk_heap_write_span(h, pending, DH_MODE_DATA);
  if (es == 0) {
    first.list_spans = static_cast<u32>(spans);
    first.list_length = length;
    sf_md5_buffer(bytes, length, first.md5);
    es = hx_disk_heap_write_span(h, first, DH_MODE_DATA);
  }
  record_allocation(&h->stats, blocks, spans);
  if (es) return es;
  (initial ? h->initial_lists : h->subsequent_lists) += 1;
  if (h->first_data_list == 0) h->first_data_list = first.address;
  h->stored += length;
  h->slack += slack;
  *out = first.address;
  return hx_disk_heap_write_header(h);
}

// Frees a chain of spans from `address`: a data list's first span (header
// expected) or the later spans an overwrite no longer needs. `budget` is
// the data the chain may hold at most, so a looping chain stops.
u64 free_spans(disk_heap* h, u64 address, bool client, bool header_first, u64 budget) {
  const u32 B = h->block_size;
  bool first = true;
  u64 seen = 0;
  while (address != 0) {
    dh_span s;
    u64 es = hx_disk_heap_read_span(h, &s, address, first && client, DH_MODE_DATA);
    if (es) return es;
    if (s.has_list_header != (first && header_first) || s.number == DH_FREE_LIST_SPAN) {
      return es_create(DH_CORRUPT_DATA, "Unexpected span kind at %" PRIu64 ".", address);
    }
    if (first && header_first) budget = s.list_length;
    seen += s.data.size();
    if (seen > budget) {
      return es_create(DH_CORRUPT_DATA, "Too much data retrieved for data-list at %" PRIu64 ".",
                       address);
    }
    es = hx_disk_heap_free_run(h, s.address, s.blocks);
    if (es) return es;
    if (s.has_list_header) {
      // No later scan may take the freed span for a data list.
      std::vector<u8> zeros(B, 0);
      es = write_at(h, s.address, zeros.data(), B);
      if (es) return es;
      (s.initial ? h->initial_lists : h->subsequent_lists) =
          sub_floor(s.initial ? h->initial_lists : h->subsequent_lists, 1);
      if (h->first_data_list == s.address) h->first_data_list = 0;
    }
    h->allocated = sub_floor(h->allocated, s.blocks);
    h->slack = sub_floor(h->slack, u64{s.blocks} * B - s.data.size());
    h->stored = sub_floor(h->stored, s.data.size());
    es = hx_disk_heap_write_header(h);
    if (es) return es;
    address = s.next;
    first = false;
  }
  return 0;
}

}  // namespace

u64 hx_disk_heap_store(disk_heap* h, const u8* bytes, u32 length, u64 linked, u64* address) {
  check(h);
  return store_data_list(h, nullptr, bytes, length, true, linked, address);
}

u64 hx_disk_heap_store_array(disk_heap* h, const std::vector<dh_bytes>& strings,
                             std::vector<u64>* addresses) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for store array.");
  HX_ASSERT(!strings.empty(), "No data blocks supplied.");
  const u32 B = h->block_size;
  const size_t c = strings.size();
  addresses->assign(c, 0);
  // Take every block the chain needs first, handing each grant to the
  // strings in storing order, so the lists of one chain lie together.
  std::vector<u64> left(c);
  std::vector<bool> started(c, false), done(c, false);
  for (size_t i = 0; i < c; ++i) left[i] = strings[i].length;
  auto total = [&]() {
    u64 t = 0;
    for (size_t i = 0; i < c; ++i) {
      if (!done[i]) t += hx_disk_heap_blocks_needed(B, !started[i], left[i]);
    }
    return t;
  };
  prealloc_stash st;
  u64 es = 0;
  for (u64 t = total(); t > 0 && es == 0; t = total()) {
    u64 a = 0;
    u32 g = 0;
    es = hx_disk_heap_allocate(h, true, static_cast<u32>(std::min<u64>(t, 0xFFFFFFFFu)), false, &a,
                               &g);
    if (es) break;
    HX_ASSERT(g >= 1 && a >= DH_HEADER_SIZE, "Empty disk heap allocation");
    st.runs.push_back({a, g});
    u32 have = g;
    for (size_t k = c; k-- > 0 && have > 0;) {
      if (done[k]) continue;
      u32 need = hx_disk_heap_blocks_needed(B, !started[k], left[k]);
      if (need <= have) {
        have -= need;
        done[k] = true;
      } else {
        u64 holds = hx_disk_heap_span_capacity(B, !started[k], have);
        left[k] = left[k] > holds ? left[k] - holds : 0;
        started[k] = true;
        have = 0;
      }
    }
  }
  u64 last = 0;
  for (size_t k = c; k-- > 0 && es == 0;) {
    u64 a = 0;
    es = store_data_list(h, &st, strings[k].data, strings[k].length, k == 0, last, &a);
    if (es == 0) {
      (*addresses)[k] = a;
      last = a;
    }
  }
  if (es && last != 0) {
    // The chain is not whole: the list stored last goes again (the caller
    // never learns of it); those before it stay allocated until a repair.
    u64 undo = free_spans(h, last, false, true, 0);
    if (undo) es_free(undo);
  }
  if (es == 0 && c >= 2) {
    count(h, DHC_ARRAY_GAP_BYTES, (*addresses)[1] - (*addresses)[0]);
    count(h, DHC_ARRAY_STORES);
  }
  for (dh_run& r : st.runs) {
    if (r.blocks == 0) continue;
    u64 back = hx_disk_heap_free_run(h, r.address, r.blocks);
    if (back == 0) {
      h->allocated = sub_floor(h->allocated, r.blocks);
    } else if (es == 0) {
      es = back;
    } else {
      es_free(back);
    }
  }
  return es;
}

u64 hx_disk_heap_store_incremental(disk_heap* h, u64* address, const u8* bytes, u32 length) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for incremental store.");
  dh_span s;
  u64 es = hx_disk_heap_read_span(h, &s, *address, true, DH_MODE_DATA);
  if (es) return read_failure_as(es, DH_BAD_ADDRESS);
  if (!s.has_list_header) {
    return es_create(DH_BAD_ADDRESS, "No data_list information found in first block_span");
  }
  if (s.linked != 0) return es_create(DH_BAD_ADDRESS, "Datalist already has linked data_list.");
  u64 fresh = 0;
  es = store_data_list(h, nullptr, bytes, length, false, 0, &fresh);
  if (es) return es;
  s.linked = fresh;
  es = hx_disk_heap_write_span(h, s, DH_MODE_DATA);
  if (es) return es;
  *address = fresh;
  return 0;
}

u64 hx_disk_heap_overwrite(disk_heap* h, u64 address, const u8* bytes, u32 length, bool keep_link) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for overwrite.");
  const u32 B = h->block_size;
  dh_span old;
  u64 es = hx_disk_heap_read_span(h, &old, address, true, DH_MODE_DATA);
  if (es) return es;
  if (!old.has_list_header) {
    return es_create(DH_BAD_ADDRESS, "No data_list information found in first block_span");
  }
  auto too_little = []() { return es_create(DH_BAD_ADDRESS, "Too little data during overwrite"); };
  dh_span first;
  first.address = address;
  first.blocks = old.blocks;
  first.number = 1;
  first.has_list_header = true;
  first.initial = old.initial;
  first.linked = keep_link ? old.linked : 0;
  u64 done = hx_disk_heap_span_capacity(B, true, old.blocks);
  if (done > length) done = length;
  if (hx_disk_heap_blocks_needed(B, true, done) != old.blocks) return too_little();
  first.data.assign(bytes, bytes + done);
  u64 old_bytes = old.data.size();
  u64 budget = old.list_length;
  // An overwrite takes the old span's share of slack back before adding its own.
  u64 slack_off = u64{old.blocks} * B - old.data.size();
  u64 slack_on = u64{old.blocks} * B - done;
  u64 next_old = old.next;
  u64 spans = 1;
  dh_span pending;
  bool have_pending = false;
  auto link = [&](dh_span&& s) -> u64 {
    u64 e = 0;
    if (have_pending) {
      pending.next = s.address;
      e = hx_disk_heap_write_span(h, pending, DH_MODE_DATA);
    } else {
      first.next = s.address;
    }
    pending = std::move(s);
    have_pending = true;
    return e;
  };
  while (done < length && next_old != 0) {
    dh_span o;
    es = hx_disk_heap_read_span(h, &o, next_old, false, DH_MODE_DATA);
    if (es) return es;
    if (o.has_list_header || o.number == DH_FREE_LIST_SPAN || old_bytes + o.data.size() > budget) {
      return es_create(DH_CORRUPT_DATA, "Unexpected span in data list at %" PRIu64 ".", next_old);
    }
    old_bytes += o.data.size();
    dh_span s;
    s.address = o.address;
    s.blocks = o.blocks;
    s.number = static_cast<u32>(++spans);
    u64 take = hx_disk_heap_span_capacity(B, false, o.blocks);
    if (take > length - done) take = length - done;
    if (hx_disk_heap_blocks_needed(B, false, take) != o.blocks) return too_little();
    s.data.assign(bytes + done, bytes + done + take);
    done += take;
    slack_off += u64{o.blocks} * B - o.data.size();
    slack_on += u64{o.blocks} * B - take;
    next_old = o.next;
    es = link(std::move(s));
    if (es) return es;
  }
  while (done < length) {
    u64 a = 0;
    u32 g = 0;
    es = hx_disk_heap_allocate(h, true, hx_disk_heap_blocks_needed(B, false, length - done), false,
                               &a, &g);
    if (es) return es;
    dh_span s;
    s.address = a;
    s.blocks = g;
    s.number = static_cast<u32>(++spans);
    u64 take = hx_disk_heap_span_capacity(B, false, g);
    if (take > length - done) take = length - done;
    s.data.assign(bytes + done, bytes + done + take);
    done += take;
    slack_on += u64{g} * B - take;
    es = link(std::move(s));
    if (es) return es;
  }
  if (next_old != 0) {
    es = free_spans(h, next_old, false, false, sub_floor(budget, old_bytes));
    if (es) return es;
  }
  if (have_pending) {
    pending.next = 0;
    es = hx_disk_heap_write_span(h, pending, DH_MODE_DATA);
    if (es) return es;
  }
  first.list_spans = static_cast<u32>(spans);
  first.list_length = length;
  sf_md5_buffer(bytes, length, first.md5);
  es = hx_disk_heap_write_span(h, first, DH_MODE_DATA);
  if (es) return es;
  h->stored = sub_floor(h->stored + length, old_bytes);
  h->slack = sub_floor(h->slack + slack_on, slack_off);
  return hx_disk_heap_write_header(h);
}

u64 hx_disk_heap_read_data_list(disk_heap* h, u64 address, bool client, std::vector<u8>* out,
                                u64* linked, std::vector<dh_span>* spans) {
  check(h);
  out->clear();
  if (linked) *linked = 0;
  if (h->file == nullptr || h->state == STATE_UNAVAILABLE) {
    return es_create(DH_READ_ERROR, "Disk heap file is not open.");
  }
  dh_span s;
  u64 es = hx_disk_heap_read_span(h, &s, address, client, DH_MODE_DATA);
  if (es) return es;
  if (!s.has_list_header) {
    return es_create(client ? DH_BAD_ADDRESS : DH_CORRUPT_DATA,
                     "No data_list information found in first block_span");
  }
  const u64 length = s.list_length;
  // The length is read from the file: nothing is reserved for it before it
  // is known to fit in the file. Later spans may lie below the first, so
  // the bound is the whole file's blocks, not what follows this address.
  if (length > h->file_end - DH_HEADER_SIZE) {
    return es_create(DH_CORRUPT_DATA,
                     "Data list length %" PRIu64 " beyond the file at %" PRIu64 ".", length,
                     address);
  }
  std::vector<u8> data;
  const u64 linked_address = s.linked;
  u8 want[16];
  std::memcpy(want, s.md5, 16);
  u64 next = s.next;
  for (bool first = true;; first = false) {
    if (!first) {
      es = hx_disk_heap_read_span(h, &s, next, false, DH_MODE_DATA);
      if (es) return es;
      if (s.has_list_header) {
        return es_create(DH_CORRUPT_DATA,
                         "Unexpected data list header found in subsequent block span.");
      }
      if (s.number == DH_FREE_LIST_SPAN) {
        return es_create(DH_CORRUPT_DATA, "Free-list span in a data list at %" PRIu64 ".", next);
      }
      next = s.next;
    }
    if (data.size() + s.data.size() > length) {
      return es_create(DH_CORRUPT_DATA, "Too much data retrieved for data-list");
    }
    if (data.empty() && spans == nullptr) {
      data = std::move(s.data);  // the first span's bytes, taken over whole
      data.reserve(length);
    } else {
      data.insert(data.end(), s.data.begin(), s.data.end());
    }
    if (spans) spans->push_back(std::move(s));
    if (next == 0) break;
  }
  u8 md5[16];
  sf_md5_buffer(data.data(), data.size(), md5);
  if (data.size() != length || std::memcmp(md5, want, 16) != 0) {
    return es_create(DH_CORRUPT_DATA, "Disk heap discovered user data with an incorrect checksum.");
  }
  *out = std::move(data);
  if (linked) *linked = linked_address;
  return 0;
}

u64 hx_disk_heap_read(disk_heap* h, u64 address, std::vector<u8>* out, u64* linked) {
  return hx_disk_heap_read_data_list(h, address, true, out, linked, nullptr);
}

u64 hx_disk_heap_read_first(disk_heap* h, std::vector<u8>* out) {
  check(h);
  out->clear();
  if (h->first_data_list == 0) {
    return es_create(DH_BAD_ADDRESS, "First block not set in disk_heap.");
  }
  return hx_disk_heap_read_data_list(h, h->first_data_list, true, out, nullptr, nullptr);
}

u64 hx_disk_heap_delete(disk_heap* h, u64 address) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for delete.");
  return free_spans(h, address, true, true, 0);
}

u64 hx_disk_heap_delete_incremental(disk_heap* h, u64 address, bool* initial_deleted) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for incremental delete.");
  *initial_deleted = false;
  bool first = true;
  // Each data list's first span is zeroed as it goes, so a chain that loops
  // back ends at the first list already deleted.
  while (address != 0) {
    dh_span s;
    u64 es = hx_disk_heap_read_span(h, &s, address, true, DH_MODE_DATA);
    if (es) return es;
    if (!s.has_list_header || (first && !s.initial)) {
      return es_create(DH_BAD_ADDRESS, "Invalid incremental delete disk_address");
    }
    es = free_spans(h, address, true, true, 0);
    if (es) return es;
    if (s.initial) *initial_deleted = true;
    address = s.linked;
    first = false;
  }
  return 0;
}

// ------------------------------------------------------------ verification

u64 hx_disk_heap_verify_is_start(disk_heap* h, u64 address) {
  check(h);
  HX_ASSERT(hx_disk_heap_is_readable(h), "Not readable for verify is start.");
  if (!valid_span_address(h, address) || !run_inside(h, address, 1)) {
    return es_create(DH_BAD_ADDRESS, "Invalid block span address %" PRIu64 ".", address);
  }
  u8 b[DH_DATA_LIST_HEADER_END];
  u64 got = 0;
  u64 es = hx_file_parallel_read_at(h->file, b, address, sizeof b, &got);
  if (es) return recode(es, DH_READ_ERROR);
  if (got != sizeof b) return es_create(DH_CORRUPT_HEAP, "Disk heap unexpected short read.");
  if (std::memcmp(b, SPAN_MARK, 4) != 0 || std::memcmp(b + 24, SPAN_TRAILER, 4) != 0 ||
      dh_get64(b + 4) == address) {
    return span_error(DH_BAD_ADDRESS, address, "Invalid block_span header");
  }
  if (dh_get32(b + 12) != 1) return es_create(DH_BAD_ADDRESS, "Not first block span.");
  bool initial =
      std::memcmp(b + 28, KIND_INITIAL, 4) == 0 && std::memcmp(b + 68, KIND_INITIAL_END, 4) == 0;
  bool subsequent = std::memcmp(b + 28, KIND_SUBSEQUENT, 4) == 0 &&
                    std::memcmp(b + 68, KIND_SUBSEQUENT_END, 4) == 0;
  u64 linked = dh_get64(b + 44);
  if (!(initial || subsequent) || linked == address ||
      (linked != 0 && !valid_span_address(h, linked))) {
    return span_error(DH_CORRUPT_DATA, address, "Invalid data_list header");
  }
  return 0;
}

u64 hx_disk_heap_scan(disk_heap* h, u64 start, u64 blocks, std::vector<u64>* out) {
  check(h);
  const u32 B = h->block_size;
  if (start < DH_HEADER_SIZE || start >= h->file_end || (start - DH_HEADER_SIZE) % B != 0) {
    return es_create(DH_BAD_ADDRESS, "Bad scan start position during disk heap scan");
  }
  u64 want = h->file_end - start;
  if (blocks < want / B + 1 && blocks * B < want) want = blocks * B;
  if (want > 0xFFFFFFFEu) return es_create(DH_BAD_ADDRESS, "Scan region too large.");
  std::vector<u8> buf(want, 0);
  u64 got = 0;
  u64 es = hx_file_parallel_read_at(h->file, buf.data(), start, want, &got);
  if (es) return recode(es, DH_READ_ERROR);
  for (u64 p = 0; p + DH_DATA_LIST_HEADER_END <= got; p += B) {
    const u8* b = buf.data() + p;
    if (std::memcmp(b, SPAN_MARK, 4) == 0 && std::memcmp(b + 24, SPAN_TRAILER, 4) == 0 &&
        std::memcmp(b + 28, KIND_INITIAL, 4) == 0 &&
        std::memcmp(b + 68, KIND_INITIAL_END, 4) == 0) {
      out->push_back(start + p);
    }
  }
  return 0;
}

namespace {

// Visits the free-list chain from the current list; more lists than the
// header counts means a loop (or a count gone wrong): 121 either way.
template <class Visit>
u64 walk_free_lists(disk_heap* h, Visit visit) {
  u64 address = h->current_free_list;
  u64 seen = 0;
  while (address != 0) {
    if (++seen > h->free_lists) break;
    dh_free_list list;
    u64 es = hx_disk_heap_read_free_list(h, &list, address);
    if (es) return es;
    visit(list);
    address = list.next;
  }
  if (seen != h->free_lists) {
    return es_create(DH_CORRUPT_HEAP, "Free list found does not equal free_list counter");
  }
  return 0;
}

}  // namespace

u64 hx_disk_heap_verify(disk_heap* h) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for verify.");
  u64 length = 0;
  u64 es = hx_file_parallel_get_length(h->file, &length);
  if (es) return recode(es, DH_READ_ERROR);
  if (length != h->file_end) h->file_end = length;
  return walk_free_lists(h, [](const dh_free_list&) {});
}

u64 hx_disk_heap_dump(disk_heap* h, std::string* out) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for dump.");
  u64 length = 0;
  u64 es = hx_file_parallel_get_length(h->file, &length);
  if (es) return recode(es, DH_READ_ERROR);
  char line[512];
  std::snprintf(line, sizeof line,
                "Version:                        %u\nPath:                           %s\n"
                "Description:                    %s\nBlock Size:                     %u\n"
                "Growth Blocks:                  %u\nExpected File Size:             %" PRIu64
                "\n"
                "Actual File Size:               %" PRIu64 "\n",
                h->version, h->path.c_str(), h->description.c_str(), h->block_size, h->growth,
                h->file_end, length);
  *out += line;
  std::snprintf(
      line, sizeof line,
      "First Data List Address:        %" PRIu64 "\nInitial Data Lists:             %" PRIu64
      "\nSubsequent Data Lists:          %" PRIu64 "\nAllocated Blocks:               %" PRIu64
      "\nCurrent Free List Disk Address: %" PRIu64 "\nNumber of Free Lists:           %" PRIu64
      "\n\n",
      h->first_data_list, h->initial_lists, h->subsequent_lists, h->allocated, h->current_free_list,
      h->free_lists);
  *out += line;
  es = walk_free_lists(h, [&](const dh_free_list& list) {
    std::snprintf(line, sizeof line, "FREE_LIST at address %" PRIu64 ": {\n", list.address);
    *out += line;
    for (const dh_run& r : list.entries) {
      std::snprintf(line, sizeof line, "[da %" PRIu64 " ln %u]\n", r.address, r.blocks);
      *out += line;
    }
    *out += "}\n\n";
  });
  if (es) return es;
  *out += hx_disk_heap_statistics_text(h);
  *out += "\n";
  return 0;
}

std::string hx_disk_heap_statistics_text(const disk_heap* h) {
  check(h);
  static const char* const AVG_BLOCKS = "Average number of disk blocks needed per data list";
  static const char* const AVG_SPANS = "Average number of block spans used per data list";
  int width = 0;
  for (const char* name : COUNTER_NAMES) width = std::max<int>(width, std::strlen(name));
  width = std::max<int>(width, std::strlen(AVG_BLOCKS));
  width = std::max<int>(width, std::strlen(AVG_SPANS));
  std::string out = "DISK HEAP STATISTICS\n--------------------\n";
  char line[256];
  for (u32 i = 0; i < DH_COUNTERS; ++i) {
    std::snprintf(line, sizeof line, "%-*s = %" PRId64 "\n", width, COUNTER_NAMES[i],
                  static_cast<i64>(hx_disk_heap_counter(&h->stats, i)));
    out += line;
  }
  u64 lists = hx_disk_heap_counter(&h->stats, DHC_LISTS_RECORDED);
  auto avg = [&](u32 index) -> i64 {
    if (lists < 1) return 0;
    return static_cast<i64>((hx_disk_heap_counter(&h->stats, index) + lists - 1) / lists);
  };
  std::snprintf(line, sizeof line, "%-*s = %" PRId64 "\n", width, AVG_BLOCKS, avg(DHC_LIST_BLOCKS));
  out += line;
  std::snprintf(line, sizeof line, "%-*s = %" PRId64 "\n", width, AVG_SPANS, avg(DHC_LIST_SPANS));
  out += line;
  out +=
      "\nDISK HEAP DATA LIST ALLOCATION DISTRIBUTION\n"
      "-------------------------------------------\n\n";
  std::snprintf(line, sizeof line, "%12s %18s\n", "Block Spans", "Data list count");
  out += line;
  out += "-------------------------------\n";
  for (u32 k = 0; k < DH_BUCKETS; ++k) {
    char label[32];
    if (k < DH_BUCKETS - 1) {
      std::snprintf(label, sizeof label, "%4u to %3u", 1u << k, (2u << k) - 1);
    } else {
      std::snprintf(label, sizeof label, "%4u to %3s", 1u << k, "-");
    }
    std::snprintf(line, sizeof line, "%12s %18u\n", label,
                  h->stats.bucket[k].load(std::memory_order_relaxed));
    out += line;
  }
  out += "\n";
  return out;
}
