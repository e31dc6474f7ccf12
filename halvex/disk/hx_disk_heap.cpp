/*
 * Keeps a heap of fixed-size blocks in one file: a header, then spans of consecutive blocks
 * holding either data or lists of free runs. read_at and write_at carry span and header traffic
 * and keep registered memory buffers in step with the file. Allocation takes runs from h->current,
 * the one free list held in memory. When that list is empty the code moves along the chain of
 * lists or grows the file, and when it is full a freed run starts a new list. A heap must reach
 * STATE_WRITABLE through hx_disk_heap_open before it may allocate or flush. Several changes stay
 * in memory until the list or header is written, at the latest by hx_disk_heap_close_file.
 */
#include "halvex/disk/hx_disk_heap.h"

#include <algorithm>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "halvex/disk/hx_disk_heap_internal.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"

using namespace dh_internal;

// ------------------------------------------------------------ counters

namespace dh_internal {

// Entry i names stats.counter[i], so the order here has to follow the DHC_ indices; a counter
// added in the middle shifts the names after it.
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

// Relaxed order is enough because the counters are independent tallies and nothing else is
// published through them.
void count(disk_heap* h, u32 index, u64 by) {
  h->stats.counter[index].fetch_add(by, std::memory_order_relaxed);
}

// Lists of fewer than DH_DISTRIBUTION_THRESHOLD blocks leave all of these figures untouched, so
// the averages, extremes and buckets describe the same set of lists.
void record_allocation(dh_stats* s, u64 blocks, u64 spans) {
  if (blocks < DH_DISTRIBUTION_THRESHOLD) return;
  s->counter[DHC_LISTS_RECORDED].fetch_add(1, std::memory_order_relaxed);
  s->counter[DHC_LIST_BLOCKS].fetch_add(blocks, std::memory_order_relaxed);
  s->counter[DHC_LIST_SPANS].fetch_add(spans, std::memory_order_relaxed);
  // Zero stands for "no minimum yet". A failed compare_exchange_weak reloads seen, so the loop
  // ends either when this value is stored or when another thread has stored one at least as small.
  u64 seen = s->counter[DHC_MIN_SPANS].load(std::memory_order_relaxed);
  while ((seen == 0 || spans < seen) &&
         !s->counter[DHC_MIN_SPANS].compare_exchange_weak(seen, spans, std::memory_order_relaxed)) {
  }
  seen = s->counter[DHC_MAX_SPANS].load(std::memory_order_relaxed);
  while (spans > seen &&
         !s->counter[DHC_MAX_SPANS].compare_exchange_weak(seen, spans, std::memory_order_relaxed)) {
  }
  // Buckets double in width: 1 span falls in bucket 0, 2 and 3 in bucket 1, 4 to 7 in bucket 2.
  // The last bucket takes everything larger.
  u32 bucket = 0;
  while (bucket < DH_BUCKETS - 1 && spans >= (u64{2} << bucket)) ++bucket;
  s->bucket[bucket].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace dh_internal

// An index out of range gives an empty string, and hx_disk_heap_counter gives 0 for it, so a
// caller may probe past the end without a test of its own.
const char* hx_disk_heap_counter_name(u32 index) {
  return index < DH_COUNTERS ? COUNTER_NAMES[index] : "";
}

u64 hx_disk_heap_counter(const dh_stats* s, u32 index) {
  return index < DH_COUNTERS ? s->counter[index].load(std::memory_order_relaxed) : 0;
}

// ------------------------------------------------------------ geometry

u64 hx_disk_heap_span_capacity(u32 block_size, bool list_header, u32 blocks) {
  // The first block loses 28 bytes to the span header and 8 to the record's marker and trailer, or
  // 80 in all when a list header follows. Later blocks lose only the 8. With 4096-byte blocks, two
  // blocks without a list header hold 4060 + 4088 = 8148 bytes.
  if (blocks == 0) return 0;
  u64 first = block_size - (list_header ? 80u : 36u);
  return first + u64{blocks - 1} * (block_size - 8);
}

// The inverse of hx_disk_heap_span_capacity; hx_disk_heap_read_span demands exactly this count.
// With 4096-byte blocks and no list header, 4060 bytes need 1 block, 4061 need 2 + 0 / 4088 = 2,
// and 8149 need 2 + 4088 / 4088 = 3. An empty span still takes one block, and a count beyond 32
// bits is held at the maximum.
u32 hx_disk_heap_blocks_needed(u32 block_size, bool list_header, u64 length) {
  u64 first = block_size - (list_header ? 80u : 36u);
  if (length <= first) return 1;
  u64 n = 2 + (length - first - 1) / (block_size - 8);
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n);
}

// The 60 fixed bytes are the span header (28), the list's count, block count and next address (16)
// and its MD5 digest (16); each entry takes 12. One 4096-byte block gives (4088 - 60) / 12 = 335.
// Insertion keeps one slot unused, so such a list holds at most 334 runs.
u32 hx_disk_heap_free_list_capacity(u32 block_size, u32 blocks) {
  if (blocks == 0) return 0;
  u64 bytes = u64{blocks} * (block_size - 8);
  if (bytes < 60) return 0;
  u64 cap = (bytes - 60) / 12;
  return cap > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(cap);
}

// Two is the smallest useful capacity, since insertion stops one short of it: 84 is the 60 fixed
// bytes plus two entries of 12, rounded up here to whole blocks.
u32 hx_disk_heap_min_free_list_blocks(u32 block_size) {
  // Capacity 2 needs N × (B − 8) ≥ 84.
  return (84 + (block_size - 8) - 1) / (block_size - 8);
}

// ------------------------------------------------------------ errors

namespace dh_internal {

// A file-layer failure as a heap error: no space and no memory keep their
// meaning, anything else becomes the operation's code.
u64 recode(u64 es, u32 code) {
  // Zero passes through, which lets callers wrap a call directly. Otherwise the code is changed on
  // the same error object, so a caller that already holds es may ignore the return value.
  if (es == 0) return 0;
  u32 c = es_code(es);
  es_set_code(es, c == ES_OUT_OF_SPACE       ? DH_NO_SPACE
                  : c == ES_OUT_OF_RESOURCES ? DH_NO_MEMORY
                                             : code);
  return es;
}

// Damage met while reading a data span is reported apart from damage to the heap's own structures,
// which concerns every list in the file.
u32 corrupt_code(dh_mode mode) { return mode == DH_MODE_DATA ? DH_CORRUPT_DATA : DH_CORRUPT_HEAP; }

// Spans start on block boundaries counted from the end of the header, not from the start of the
// file. The address file_end itself passes, so a caller about to read or hand out blocks also
// needs run_inside.
bool valid_span_address(const disk_heap* h, u64 a) {
  return a >= DH_HEADER_SIZE && a <= h->file_end && (a - DH_HEADER_SIZE) % h->block_size == 0;
}

// Whether `blocks` blocks from `a` lie inside the file (no overflow).
bool run_inside(const disk_heap* h, u64 a, u64 blocks) {
  // The range test comes first because file_end - a is unsigned and would wrap for an address past
  // the end. Dividing the remaining bytes, rather than multiplying blocks, avoids an overflow.
  if (a < DH_HEADER_SIZE || a > h->file_end) return false;
  return blocks <= (h->file_end - a) / h->block_size;
}

// Resets only what the header stores. The block size, the state and h->current stay as they are,
// so hx_disk_heap_open drops the free list separately.
void reset_defaults(disk_heap* h, u64 file_end) {
  h->version = 2;
  h->growth = h->requested_growth;
  h->file_end = file_end;
  h->first_data_list = h->current_free_list = 0;
  h->allocated = h->initial_lists = h->subsequent_lists = h->stored = h->slack = h->free_lists = 0;
}

// q is the number of blocks in 1 MiB: 256 for 4096-byte blocks. A growth of 0 means 10 MiB, here
// 2560 blocks, which is also the ceiling. The floor is one block more than the smallest usable
// free list, so that a first growth can hold a list and still leave something to allocate.
void set_effective_growth(disk_heap* h) {
  u32 q = 0xFFFFF / h->block_size + 1;
  u32 g = h->growth == 0 ? 10 * q : h->growth;
  if (g > 10 * q) g = 10 * q;
  u32 floor = hx_disk_heap_min_free_list_blocks(h->block_size) + 1;
  h->effective_growth = g < floor ? floor : g;
}

}  // namespace dh_internal

// ------------------------------------------------------------ object

disk_heap* hx_disk_heap_new(const char* description, u32 block_size, u32 growth_blocks,
                            u32 free_list_blocks, const char* path) {
  // The new object touches no file: it stays STATE_UNAVAILABLE, without a handle or a free list,
  // until hx_disk_heap_open. The block size given here is the one the stored header must match.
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
  // Zero selects 100 blocks per free list; a smaller request is raised until the list can take at
  // least one run.
  u32 fl = free_list_blocks == 0 ? 100 : free_list_blocks;
  u32 min_fl = hx_disk_heap_min_free_list_blocks(block_size);
  h->free_list_blocks = fl < min_fl ? min_fl : fl;
  h->leaked = 0;
  reset_defaults(h, 0);
  if (h->growth == 0) h->growth = 10 * (0xFFFFF / block_size + 1);
  set_effective_growth(h);
  return h;
}

namespace dh_internal {

// hx_disk_heap_close inverts both marks before it deletes the object, so a stale or foreign
// pointer is likely to stop here.
void check(const disk_heap* h) {
  HX_ASSERT(h != nullptr, "Disk heap NULL.");
  HX_ASSERT(h->mag1 == DH_MAG1, "Disk heap MAG1 incorrect.");
  HX_ASSERT(h->mag2 == DH_MAG2, "Disk heap MAG2 incorrect.");
}

}  // namespace dh_internal

// A writable heap counts as readable too. Readable alone is the state hx_disk_heap_open leaves
// when the file opened but its header or free list could not be used.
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
// The pointer is borrowed and short-lived: allocating, freeing, opening and closing can each
// replace or drop the list behind it.
const dh_free_list* hx_disk_heap_current_free_list(const disk_heap* h) { return h->current.get(); }

dh_header_fields hx_disk_heap_header(const disk_heap* h) {
  return {h->version,   h->block_size,      h->growth,
          h->file_end,  h->first_data_list, h->current_free_list,
          h->allocated, h->initial_lists,   h->subsequent_lists,
          h->stored,    h->slack,           h->free_lists};
}

// Answers true only when the check itself worked and found nothing. A failed check counts as "not
// missing", so a caller does not take an unreachable file for an absent one.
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

namespace dh_internal {

// The file is written first and the registered buffers are patched afterwards, so a failed write
// leaves them as they were. The registry lock is shared because the list itself does not change;
// each buffer's own lock is exclusive while its bytes are replaced.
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
    // The first case is a write that starts inside the buffer, the second a buffer that starts
    // inside the write. For a buffer holding 4096 to 8192 and a write of 1024 to 5120, the second
    // copies 1024 bytes from bytes + 3072 to the buffer's start. Only held bytes count, since the
    // rest was never filled.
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
        // A buffer may cover just the front of the request. With 1000 bytes left in it and 4096
        // wanted, done is 1000 and the file supplies the other 3096 from address + 1000.
        done = std::min(b->address + b->held - address, length);
        std::memcpy(bytes, b->data + (address - b->address), done);
        b->hits.fetch_add(1, std::memory_order_relaxed);
        b->served.fetch_add(done, std::memory_order_relaxed);
        break;
      }
    }
  }
  // A request met wholly from a buffer returns here and does not count as a disk read; only the
  // buffer's hits and served record it.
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

u64 sync_file(disk_heap* h) {
  u64 es = hx_file_parallel_flush(h->file);
  if (es) {
    es_add(es, "Unable to flush disk heap to disk.");
    return recode(es, DH_WRITE_ERROR);
  }
  es = hx_file_parallel_sync(h->file);
  if (es) {
    es_add(es, "Unable to sync disk heap to disk.");
    return recode(es, DH_WRITE_ERROR);
  }
  return 0;
}

// Fields are placed one by one, so the layout does not depend on struct padding. Bytes 92 to 107
// stay zero but are covered by the digest of the first 108 bytes, stored at 108. hx_disk_heap_open
// checks the same range, so a field added there must be written before the digest is taken.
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

}  // namespace dh_internal

// Fills the caller's memory from the file and registers it by pointer. The memory must stay valid
// until hx_disk_heap_buffer_remove, because later reads copy from it and later writes copy into
// it.
u64 hx_disk_heap_buffer_add(disk_heap* h, u64 address, u64 length, u8* buffer) {
  check(h);
  HX_ASSERT(buffer != nullptr, "NULL buffer.");
  if (h->file == nullptr) return es_create(DH_READ_ERROR, "Disk heap file is not open.");
  u64 got = 0;
  u64 es = hx_file_parallel_read_at(h->file, buffer, address, length, &got);
  if (es) return recode(es, DH_READ_ERROR);
  auto b = std::make_unique<dh_buffer>();
  b->data = buffer;
  // The file may end before the requested length; lookups go by held, so the unread tail is never
  // served.
  b->held = got;
  b->requested = length;
  b->address = address;
  std::unique_lock<std::shared_mutex> registry(h->buffers_lock);
  h->buffers.push_back(std::move(b));
  return 0;
}

u64 hx_disk_heap_buffer_remove(disk_heap* h, const u8* buffer, u64* hits, u64* served) {
  check(h);
  // Readers and writers hold this lock shared while they use a buffer. Taking it exclusively waits
  // them out, so the caller may reuse the memory once this returns.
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
  // While header_held is set the request is counted and answered with success, yet nothing reaches
  // the file. The changed fields live in memory until a later call made without the hold.
  if (h->header_held) return 0;
  u8 b[DH_HEADER_SIZE];
  serialise_header(h, b);
  u64 es = write_at(h, 0, b, sizeof b);
  if (es) return es;
  count(h, DHC_HEADER_WRITES);
  return 0;
}

// ------------------------------------------------------------ span I/O

namespace dh_internal {

u64 span_error(u32 code, u64 address, const char* what) {
  return es_create(code, "%s at %" PRIu64 ".", what, address);
}

void log_error(log_object* lg, u32 level, u64 es, const char* format, ...) {
  if (lg == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The finished line goes through "%s", so a percent sign in a path or description is not read as
  // a second format. Lines longer than 511 characters are cut.
  log_printf_errstack(lg, level, es, nullptr, nullptr, 0, "%s", line);
}

// Whether a block holds a record of `take` data bytes at `offset`: its
// marker, and its trailer right after the data, inside the block.
bool record_ok(const u8* block, u32 block_size, u32 offset, u32 take) {
  // The two 4-byte marks account for the 8. Widening to 64 bits keeps the sum from wrapping, and
  // failing here first keeps both comparisons inside the block.
  if (u64{offset} + 8 + take > block_size) return false;
  return std::memcmp(block + offset, BLOCK_MARK, 4) == 0 &&
         std::memcmp(block + offset + 4 + take, BLOCK_TRAILER, 4) == 0;
}

}  // namespace dh_internal

// Reads one block, proves the span header from it, and only then sizes the buffer for the rest, so
// a damaged count cannot cause a huge allocation or a read past the file. client marks an address
// supplied from outside, whose failure is DH_BAD_ADDRESS instead of corruption. *out changes only
// on success.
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
  // Number 1 opens a chain and is the only span with a list header. This is deduced from the
  // number alone, so a writer must set has_list_header for number 1 and for no other.
  s.has_list_header = s.number == 1;
  // Writers fill every block but the last, so the block count is the one
  // the data bytes need; holding to it bounds the read before it happens
  // and makes a later span of no data (a loop that never ends) impossible.
  bool free_list = s.number == DH_FREE_LIST_SPAN;
  // A free-list span must also be filled to its full capacity, as hx_disk_heap_write_free_list
  // pads it: two 4096-byte blocks have to claim 2 * 4088 - 28 = 8148 bytes. Only the first span of
  // a data list may be empty.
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
      // This code is DH_CORRUPT_DATA whatever the mode; hx_disk_heap_open turns it into
      // DH_CORRUPT_HEAP when it was reading a free list.
      return span_error(DH_CORRUPT_DATA, address, "Invalid data_list header");
    }
    offset = DH_DATA_LIST_HEADER_END;
  }
  u64 left = data_bytes;
  u32 take = static_cast<u32>(left < B - offset - 8 ? left : B - offset - 8);
  // Checking the first record now refuses a damaged span before the larger buffer is allocated and
  // the remaining blocks are read.
  if (!record_ok(b, B, offset, take)) return span_error(bad, address, "Invalid disk_block");
  // The span's blocks land in the buffer that becomes its data: each
  // record's bytes move down in place (never past their own block), so a
  // span costs one buffer, not a buffer and a copy.
  std::vector<u8> buf(u64{s.blocks} * B);
  std::memcpy(buf.data(), b, B);
  if (s.blocks >= 2) {
    // The first block is already in hand, so the rest comes in a single read, and a one-block span
    // needs no second read.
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
    // The ranges can overlap, hence memmove. With 4096-byte blocks and no list header, block 0
    // gives 4060 bytes from offset 32, and block 1's data moves from 4100 to 4060. The target may
    // run over this block's own marks, so its record is checked before the move; later blocks are
    // not touched.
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

// s.blocks must be exactly what the data needs. The assertion below only catches too few blocks; a
// span with spare ones would be written, but hx_disk_heap_read_span refuses it.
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
  // The buffer only grows, and it may hold bytes of an earlier span; that is harmless because
  // nothing past used goes to the file.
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
    // The test stands at the end so that a span without data still gets one record, marker and
    // trailer back to back, which the reader expects. Space after the last trailer keeps whatever
    // the file held.
    if (done == s.data.size()) break;
  }
  return write_at(h, s.address, b, used);
}

// ------------------------------------------------------------ free lists

u64 hx_disk_heap_free_list_insert(dh_free_list* list, u32 B, u64 a, u32 n, bool* inserted) {
  *inserted = false;
  // Entries are kept sorted by address and disjoint, with touching runs merged unless the sum
  // would pass 32 bits. *inserted false with no error means the list has no room, and the caller
  // must place the run elsewhere. A merge needs no slot, so it succeeds even in a full list.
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
  // A run beyond the last entry with a gap between is simply appended. One that touches the last
  // entry goes through the loop to be merged.
  if (a > last.address + u64{last.blocks} * B) {
    if (room) {
      e.push_back({a, n});
      *inserted = true;
    }
    return 0;
  }
  for (size_t i = 0; i < e.size(); ++i) {
    u64 e_end = e[i].address + u64{e[i].blocks} * B;
    // The run ends where entry i begins, so the entry is extended downwards. A run that also
    // touched entry i - 1 would have been handled one step earlier, so no merge on the left is
    // missed here.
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
      // Growing entry i upwards must not run into its neighbour, so the next entry is tested
      // before anything changes.
      if (has_f && e[i + 1].address < end) return overlap();
      if (fits(e[i].blocks, n)) {
        e[i].blocks += n;
        // The freed run may close the gap exactly. With blocks 0 to 1 and 4 to 5 free, freeing 2
        // to 3 first gives 4 blocks, then joins the next entry for 6 and releases its slot.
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
    // A block cannot be free twice, so an overlap means a double free or a damaged list and is
    // reported rather than merged.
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

// An exact fit wins, since it removes an entry and splits nothing. Otherwise the choice is the
// first entry or the largest. With runs of 2, 8 and 5 blocks, asking for 5 gives index 2, asking
// for 4 gives index 0, or index 1 with largest. The chosen run can be smaller than n.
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

// The data always fills the span's whole capacity, padded with zeros, because
// hx_disk_heap_read_span insists on that length for free lists. The count, block count and next
// address take 16 bytes, entries follow at 12 bytes each.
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
  // The digest sits directly after the last entry, so its place moves with the count; the padding
  // behind it is not covered.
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
  // The count comes from the file and fixes where the digest lies, so it is bounded before
  // hashing. Computing digest_at in 64 bits keeps a huge count from wrapping to a small offset.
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
    // Rebuilding through the normal insertion, instead of copying the entries, restores the sorted
    // and disjoint order and exposes overlapping runs as corruption.
    es = hx_disk_heap_free_list_insert(&list, B, a, n, &inserted);
    if (es) return es;
    if (!inserted) return bad("Entry refused");
  }
  // The entries themselves were sound: the list goes back with the error,
  // so an owner walking the chain still sees what the damaged link held.
  u64 late = 0;
  if (!valid_span_address(h, address)) {
    late = es_create(DH_CORRUPT_HEAP, "Invalid free_list address.");
  } else if (next == address) {
    late = es_create(DH_CORRUPT_HEAP, "Freelist circular reference");
  } else if (next != 0 && !valid_span_address(h, next)) {
    late = es_create(DH_CORRUPT_HEAP, "Invalid next free_list address %" PRIu64 ".", next);
  }
  *out = std::move(list);
  return late;
}

namespace dh_internal {

// Extends the file by effective_growth blocks and, with add, offers them as one free run.
// hx_disk_heap_open refuses a file whose length differs from the recorded file_end, so each growth
// ends with a header write.
u64 grow(disk_heap* h, bool add) {
  const u32 B = h->block_size;
  if (add && h->current && h->current->capacity != 0) {
    // Checked before the file is touched: a full list could not record the new blocks once they
    // existed.
    HX_ASSERT(h->current->entries.size() + 1 < h->current->capacity,
              "Attempt to extend disk heap with full free list.");
  }
  u64 add_bytes = u64{B} * h->effective_growth;
  u64 new_end = h->file_end + add_bytes;
  // Also catches a sum that wraps past 64 bits.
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

}  // namespace dh_internal

// Grants at most n adjacent blocks from one run. The grant can be smaller than n, so the caller
// must look at *granted and ask again for the rest. With write false the changed list exists only
// in memory, and the caller has to see that it is written later.
u64 hx_disk_heap_allocate(disk_heap* h, bool write, u32 n, bool largest, u64* address,
                          u32* granted) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for allocate.");
  *address = 0;
  *granted = 0;
  const u32 B = h->block_size;
  dh_free_list* cur = h->current.get();
  // An empty current list is refilled in one of three ways: step to the next list and hand it the
  // old list's own blocks, borrow a run from the next list if that one is full, or grow the file
  // when the chain ends here.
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
        // Held at zero because the count was loaded from the file and may be smaller than the
        // list's span.
        h->allocated = h->allocated > cur->blocks ? h->allocated - cur->blocks : 0;
        h->current = std::move(next);
        h->current_free_list = h->current->address;
        es = hx_disk_heap_write_header(h);
        if (es) return es;
      } else {
        // The next list is full, so the current list stays at the head and takes over one run. The
        // shortened next list is written before the run is used, so that the file does not keep
        // offering those blocks there.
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
    // The list cur pointed to may have been replaced and destroyed above.
    cur = h->current.get();
  }
  u32 i = hx_disk_heap_free_list_pick(*cur, n, largest);
  // e refers into the vector and dies with the erase below, so the address and the size are copied
  // out first.
  dh_run& e = cur->entries[i];
  u32 g = e.blocks < n ? e.blocks : n;
  *address = e.address;
  *granted = g;
  count(h, DHC_ALLOC_REQUESTS);
  count(h, DHC_ALLOC_BLOCKS_WANTED, n);
  count(h, DHC_ALLOC_BLOCKS_GRANTED, g);
  if (e.blocks >= n) count(h, DHC_ALLOC_FULL);
  // A larger run is cut from its front. From 10 blocks at address a, a request for 3 returns a and
  // leaves 7 blocks at a + 3 * B, which keeps the entries in order.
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

// Returns blocks to the current list, and when that is full, takes some free blocks to hold a new
// list at the head of the chain. h->allocated is not lowered by n here.
u64 hx_disk_heap_free_run(disk_heap* h, u64 a, u32 n, log_object* lg) {
  check(h);
  HX_ASSERT(n != 0, "Attempt to add a zero length entry.");
  const u32 B = h->block_size;
  bool inserted = false;
  u64 es = hx_disk_heap_free_list_insert(h->current.get(), B, a, n, &inserted);
  // In the common case the run is now in the list in memory only; nothing has been written yet.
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
    hx_disk_log(lg, LOG_WARNING,
                "Disk heap %s left %u blocks at %" PRIu64
                " out of its free lists (no room for a new list); a repair recovers them.",
                h->description.c_str(), n, a);
    return hx_disk_heap_write_free_list(h, *h->current);
  }
  auto fresh = std::make_unique<dh_free_list>();
  fresh->address = span;
  fresh->blocks = g;
  fresh->capacity = hx_disk_heap_free_list_capacity(B, g);
  // The old head becomes the second list, so hx_disk_heap_allocate reaches it once the new one is
  // empty. The blocks holding the new list were added to h->allocated by the allocation above, and
  // are subtracted again when the list is retired.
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

// Puts the first free list at the start of the first growth and frees what is left behind it. With
// 4096-byte blocks and default sizes, 2560 blocks are added, the list takes 100 and a run of 2460
// follows. If the list takes the whole growth it starts empty, and the first allocation grows the
// file again.
u64 init_free_list(disk_heap* h) {
  const u32 B = h->block_size;
  u64 e0 = h->file_end;
  // No list can take the new blocks yet, so grow must not try to insert them.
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
  // A failed check counts as "exists", so an unknown file is never created over.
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
    // Growth starts at file_end, so this places the first block directly behind the header.
    h->file_end = DH_HEADER_SIZE;
    h->state = STATE_WRITABLE;
    es = init_free_list(h.get());
    // grow wrote a header before the first list existed; the list's address, the list count and
    // the allocated count reach the file only with this write.
    if (es == 0) es = hx_disk_heap_write_header(h.get());
    // The caller may rely on the new heap at once: make it and its name
    // durable before answering.
    if (es == 0) es = recode(hx_file_parallel_sync(h->file), DH_WRITE_ERROR);
    if (es == 0) es = recode(file_sync_parent_directory(path), DH_WRITE_ERROR);
  }
  *file_end = h->file_end;
  // The file is closed on the failure path as well. The earlier error is the one returned, and a
  // close error is then freed so that it does not leak.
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
    // A missing file counts as a damaged heap, not as a failed open, so callers meet one code for
    // "there is no usable heap here".
    return recode(es, es_code(es) == ES_NOT_FOUND ? DH_CORRUPT_HEAP : DH_OPEN_ERROR);
  }
  return 0;
}

}  // namespace

// On success the heap is STATE_WRITABLE. A bad header, a length mismatch or an unreadable free
// list leaves it STATE_READABLE with the file still open, and a block size mismatch closes it
// again. A repeated call on a writable heap does nothing.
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
    // file_end becomes the real file length, so address checks still work on a heap whose header
    // could not be used.
    reset_defaults(h, length);
    h->current.reset();
    return e;
  };
  if (got < DH_HEADER_SIZE)
    return corrupt(es_create(DH_CORRUPT_HEAP, "Disk heap header is short."));
  u8 md5[16];
  sf_md5_buffer(b, 108, md5);
  // The digest and both marks are checked before any field is used; past this point a mismatch
  // concerns a header that was written whole.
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
  // A growth given by the caller overrides the stored one, and the next header write records it.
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
    // hx_disk_heap_allocate and hx_disk_heap_free_run use h->current without a null test, so an
    // empty list object stands in.
    h->current = std::make_unique<dh_free_list>();
    h->state = STATE_WRITABLE;
    return 0;
  }
  auto list = std::make_unique<dh_free_list>();
  es = hx_disk_heap_read_free_list(h, list.get(), h->current_free_list);
  if (es) {
    // The state stays STATE_READABLE, so nothing can be allocated from a chain whose head is
    // damaged, and closing will not write over it.
    h->free_lists = 0;
    if (!h->current) h->current = std::make_unique<dh_free_list>();
    if (es_code(es) == DH_CORRUPT_DATA) es_set_code(es, DH_CORRUPT_HEAP);
    return es;
  }
  h->current = std::move(list);
  h->state = STATE_WRITABLE;
  return 0;
}

// Makes earlier writes durable, including the current free list when asked. The header is not
// written here, so a caller that changed its fields calls hx_disk_heap_write_header as well.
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
      // open_file clears h->file when it fails, so the old handle, kept open until now, is put
      // back and the heap stays usable.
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
  es = sync_file(h);
  if (es) return es;
  count(h, DHC_FLUSHES);
  return 0;
}

// Ends in STATE_UNAVAILABLE with no file and no list even when a step fails, so the object can be
// opened again or deleted.
u64 hx_disk_heap_close_file(disk_heap* h) {
  check(h);
  u64 es = 0;
  // Only a writable heap is written back. After a damaged open the fields are defaults or were
  // never confirmed, and storing them would destroy what the file still holds.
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
      // The new code is set on the same error object, so the result needs no assignment.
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

// Takes ownership of h and accepts NULL. The caller gets no error back: a failure to write or
// close is only logged, or dropped when lg is NULL, so code that must know calls
// hx_disk_heap_close_file first.
void hx_disk_heap_close(disk_heap* h, log_object* lg) {
  if (h == nullptr) return;
  check(h);
  u64 es = hx_disk_heap_close_file(h);
  if (es) {
    log_error(lg, LOG_INFORMATION, es, "Error closing %s", h->description.c_str());
    es_free(es);
  }
  h->mag1 = ~DH_MAG1;
  h->mag2 = ~DH_MAG2;
  delete h;
}
