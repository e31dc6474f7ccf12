// The memory interface and the thin allocator.
#include "halvex/foundation/hx_mem.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_object.h"

namespace {

constexpr u8 kFlagMapped = 0x01;
constexpr u8 kFlagNoHeap = 0x02;
constexpr u64 kPage = 4096;
const char kMaxMapCountPath[] = "/proc/sys/vm/max_map_count";

// Lies immediately before every block handed out. The owning bank's slot is
// kept in otherwise unused header bytes, so a free is counted against the
// bank that allocated the block even after the current bank changed.
struct BlockHeader {
  u64 length;  // whole length, header included; mapping length when mapped
  u8 flags;    // kFlagMapped | kFlagNoHeap
  u8 unused1;
  u16 slot;  // owner's index in g_banks
  u32 unused2;
};
static_assert(sizeof(BlockHeader) == MB_HEADER_SIZE);

constexpr u32 kMaxBanks = 4096;

// Serves every entry until a root bank is initialised (and again after the
// last one is finalised), so the library is usable before initialisation.
constinit mb_bank g_process_bank = {
    MB_THIN_MAG1,  "Process", {0}, {0},         {0}, {MB_REASON_NONE},
    nullptr,       {0},       {0}, {0},         {0}, MB_MAP_THRESHOLD,
    MB_MAX_MAPPED, {0},       0,   MB_THIN_MAG2};

// Slot -> bank; NULL for a slot whose bank was finalised.
constinit std::atomic<mb_bank*> g_banks[kMaxBanks] = {&g_process_bank};
u32 g_next_slot = 1;
u64 g_root_banks = 0;
constinit std::atomic<mb_bank*> g_current{&g_process_bank};
constinit std::atomic<u64> g_memory_limit{~u64{0}};
constinit std::atomic<const char*> g_max_map_count_path{nullptr};

BlockHeader* header_of(const void* block) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) -
                                        MB_HEADER_SIZE);
}

void* block_of(BlockHeader* header) { return reinterpret_cast<char*>(header) + MB_HEADER_SIZE; }

void tally_fold_own();

// Banks read by queries: the caller's own tally is folded in first.
const mb_bank* query_bank(const mb_bank* bank) {
  tally_fold_own();
  return bank != nullptr ? bank : g_current.load(std::memory_order_acquire);
}

mb_bank* use_bank(mb_bank* bank) {
  return bank != nullptr ? bank : g_current.load(std::memory_order_acquire);
}

void raise_to(std::atomic<u64>& counter, u64 value) {
  u64 seen = counter.load(std::memory_order_relaxed);
  while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Per-thread accounting. Counting every block with shared atomics makes
// every allocation and free contend for one cache line across all threads
// (two orders of magnitude slower than malloc on 8 threads). Instead each
// thread adds its blocks to a private tally of one bank and folds it into the
// bank's counters when it drifts by more than kFlushBytes, when the thread
// turns to another bank, when it queries a bank, and when it exits.
// Consequences, part of the contract in hx_mem.h:
//   - counters read by one thread are exact for that thread's own work and
//     for threads that have exited; live threads may owe up to kFlushBytes;
//   - while a memory limit is set (not all ones), every request is counted
//     at once against the bank, exactly as without tallies;
//   - the peak is the highest value that a thread saw (its last folded value
//     plus its own tally): exact for one thread, close for many.
constexpr i64 kFlushBytes = 1 << 20;
constexpr u32 kNoSlot = ~u32{0};

struct Tally {
  u32 slot;         // bank slot these counts belong to, or kNoSlot
  bool registered;  // the exit hook is set for this thread
  i64 bytes;        // bytes not yet folded into the bank
  i64 blocks;       // blocks not yet folded into the bank
  i64 base;         // the bank's `allocated` after this thread's last fold
  i64 high;         // highest base + bytes since the last fold
  Tally* prev;      // live tallies, for mb_fold_all_tallies (under g_live_lock)
  Tally* next;
};
constinit thread_local Tally t_tally = {kNoSlot, false, 0, 0, 0, 0, nullptr, nullptr};

// Every live thread's tally, so that the leak report at finalisation can
// count what live threads still owe. Touched once per thread (first count,
// exit), never on the allocation path.
pthread_mutex_t g_live_lock = PTHREAD_MUTEX_INITIALIZER;
Tally* g_live = nullptr;

void tally_fold(Tally& t) {
  if (t.slot == kNoSlot) return;
  if (t.bytes != 0 || t.blocks != 0 || t.high > t.base) {
    mb_bank* bank = g_banks[t.slot].load(std::memory_order_acquire);
    if (bank != nullptr) {
      u64 now = bank->allocated.fetch_add(static_cast<u64>(t.bytes), std::memory_order_relaxed) +
                static_cast<u64>(t.bytes);
      bank->blocks.fetch_add(static_cast<u64>(t.blocks), std::memory_order_relaxed);
      u64 high = t.high > 0 ? static_cast<u64>(t.high) : 0;
      raise_to(bank->peak, now > high ? now : high);
      t.base = static_cast<i64>(now);
    }
  }
  t.bytes = 0;
  t.blocks = 0;
  t.high = t.base;
}

pthread_key_t g_exit_key;
pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;
void fold_at_exit(void*) {
  Tally& t = t_tally;
  pthread_mutex_lock(&g_live_lock);
  tally_fold(t);
  if (t.prev != nullptr)
    t.prev->next = t.next;
  else if (g_live == &t)
    g_live = t.next;
  if (t.next != nullptr) t.next->prev = t.prev;
  t.prev = t.next = nullptr;
  pthread_mutex_unlock(&g_live_lock);
}
void create_exit_key() { pthread_key_create(&g_exit_key, fold_at_exit); }

void tally_fold_own() { tally_fold(t_tally); }

void tally_switch(Tally& t, u32 slot) {
  tally_fold(t);
  if (!t.registered) {
    pthread_once(&g_exit_key_once, create_exit_key);
    pthread_setspecific(g_exit_key, &t);
    t.registered = true;
    pthread_mutex_lock(&g_live_lock);
    t.prev = nullptr;
    t.next = g_live;
    if (g_live != nullptr) g_live->prev = &t;
    g_live = &t;
    pthread_mutex_unlock(&g_live_lock);
  }
  t.slot = slot;
  mb_bank* bank = g_banks[slot].load(std::memory_order_acquire);
  t.base = bank != nullptr ? static_cast<i64>(bank->allocated.load(std::memory_order_relaxed)) : 0;
  t.high = t.base;
}

inline void tally_add(u32 slot, i64 bytes, i64 blocks) {
  Tally& t = t_tally;
  if (t.slot != slot) tally_switch(t, slot);
  t.bytes += bytes;
  t.blocks += blocks;
  if (t.base + t.bytes > t.high) t.high = t.base + t.bytes;
  if (t.bytes > kFlushBytes || t.bytes < -kFlushBytes) tally_fold(t);
}

inline bool limit_active() { return g_memory_limit.load(std::memory_order_relaxed) != ~u64{0}; }

inline void set_reason(mb_bank* bank, u32 reason) {
  // Read first: an unchanged word is not written, so its cache line stays
  // shared between threads.
  if (bank->reason.load(std::memory_order_relaxed) != reason)
    bank->reason.store(reason, std::memory_order_relaxed);
}

// Counts a new block of `length` bytes: false when the memory limit refuses.
// `now` receives the bank's count including it (exact only while counting
// precisely).
bool count_in(mb_bank* bank, u64 length, u64* now) {
  if (!limit_active()) {
    tally_add(bank->slot, static_cast<i64>(length), 1);
    *now = 0;
    return true;
  }
  tally_fold_own();
  *now = bank->allocated.fetch_add(length) + length;
  if (*now > g_memory_limit.load(std::memory_order_relaxed) || *now < length) {
    bank->allocated.fetch_sub(length);
    return false;
  }
  bank->blocks.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Takes back what count_in counted (`length` bytes and one block).
void count_out(mb_bank* bank, u64 length) {
  if (!limit_active()) {
    tally_add(bank->slot, -static_cast<i64>(length), -1);
    return;
  }
  tally_fold_own();
  bank->allocated.fetch_sub(length);
  bank->blocks.fetch_sub(1, std::memory_order_relaxed);
}

// Adjusts the byte count only (page rounding given back, a resize).
void count_bytes(mb_bank* bank, i64 delta) {
  if (!limit_active()) {
    tally_add(bank->slot, delta, 0);
    return;
  }
  tally_fold_own();
  bank->allocated.fetch_add(static_cast<u64>(delta));
}

// Rounds up to whole pages; false on overflow.
bool page_round(u64 total, u64* out) {
  if (total > ~u64{0} - (kPage - 1)) return false;
  *out = (total + kPage - 1) & ~(kPage - 1);
  return true;
}

void write_header(BlockHeader* header, u64 length, u8 flags, u32 slot) {
  header->length = length;
  header->flags = flags;
  header->unused1 = 0;
  header->slot = static_cast<u16>(slot);
  header->unused2 = 0;
}

// The allocation core: the address, or NULL with the bank's reason set.
void* core_allocate(mb_bank* bank, u64 size, bool no_heap) {
  const u64 total = size + MB_HEADER_SIZE;
  if (total <= size) {
    set_reason(bank, MB_REASON_HARD);
    return nullptr;
  }

  bool map = false;
  u64 length = total;
  if (no_heap && total >= bank->map_threshold) {
    u64 count = bank->mapped_count.fetch_add(1) + 1;
    if (count > bank->max_mapped) {
      bank->mapped_count.fetch_sub(1);
      if (bank->over_max_count.fetch_add(1) == 0)
        low_log_printf(LOW_LOG_WARNING, "mem_thin",
                       "Maximum no heap allocation limit of %lu exceeded.",
                       static_cast<unsigned long>(bank->max_mapped));
    } else if (page_round(total, &length)) {
      map = true;
    } else {
      bank->mapped_count.fetch_sub(1);
      set_reason(bank, MB_REASON_HARD);
      return nullptr;
    }
  }

  u64 now = 0;
  if (!count_in(bank, length, &now)) {
    if (map) bank->mapped_count.fetch_sub(1);
    set_reason(bank, MB_REASON_SOFT);
    return nullptr;
  }

  const u8 heap_flags = no_heap ? kFlagNoHeap : 0;
  if (map) {
    void* mapping =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping != MAP_FAILED) {
      raise_to(bank->mapped_peak, bank->mapped_bytes.fetch_add(length) + length);
      raise_to(bank->peak, now);
      auto* header = static_cast<BlockHeader*>(mapping);
      write_header(header, length, kFlagMapped | heap_flags, bank->slot);
      set_reason(bank, MB_REASON_NONE);
      return block_of(header);
    }
    // Silently fall back to the heap, keeping why the mapping failed.
    bank->map_errno.store(errno, std::memory_order_relaxed);
    count_bytes(bank, -static_cast<i64>(length - total));
    if (now != 0) now -= length - total;
    bank->mapped_count.fetch_sub(1);
    length = total;
  }

  auto* header = static_cast<BlockHeader*>(std::malloc(length));
  if (header == nullptr) {
    count_out(bank, length);
    set_reason(bank, MB_REASON_HARD);
    return nullptr;
  }
  raise_to(bank->peak, now);
  write_header(header, length, heap_flags, bank->slot);
  set_reason(bank, MB_REASON_NONE);
  return block_of(header);
}

bool call_emergency(mb_bank* bank, u64 level, u64 requested) {
  if (bank->emergency == nullptr) return false;
  return bank->emergency(level, bank, requested, requested + MB_HEADER_SIZE);
}

void* allocate_or_fail(mb_bank* bank, u64 size, bool no_heap) {
  void* block = core_allocate(bank, size, no_heap);
  while (block == nullptr && call_emergency(bank, MB_EMERGENCY_RECLAIM, size))
    block = core_allocate(bank, size, no_heap);
  if (block != nullptr) return block;
  call_emergency(bank, MB_EMERGENCY_LAST, size);
  HX_FAIL("Out of memory.");
  return nullptr;
}

mb_bank* owner_of(const BlockHeader* header) {
  return header->slot < kMaxBanks ? g_banks[header->slot].load(std::memory_order_acquire) : nullptr;
}

// Moves a block into a new one of the given bank (a change of kind, or a block
// whose bank is gone).
bool move_block(mb_bank* bank, void** block, u64 size, bool no_heap) {
  void* moved = core_allocate(bank, size, no_heap);
  if (moved == nullptr) return false;
  u64 old_usable = mb_get_usable_size(*block);
  std::memcpy(moved, *block, old_usable < size ? old_usable : size);
  mb_free(*block);
  *block = moved;
  return true;
}

bool core_reallocate(void** block, u64 size) {
  if (*block == nullptr) {
    void* fresh = core_allocate(use_bank(nullptr), size, false);
    if (fresh == nullptr) return false;
    *block = fresh;
    return true;
  }
  BlockHeader* header = header_of(*block);
  const bool mapped = (header->flags & kFlagMapped) != 0;
  const bool no_heap = (header->flags & kFlagNoHeap) != 0;
  mb_bank* bank = owner_of(header);
  if (bank == nullptr) return move_block(use_bank(nullptr), block, size, no_heap);

  const u64 total = size + MB_HEADER_SIZE;
  if (total <= size) {
    bank->reason.store(MB_REASON_HARD, std::memory_order_relaxed);
    return false;
  }
  if (mapped && !no_heap) HX_FAIL("Flag incompatibility.");
  u64 length = total;
  if ((mapped || no_heap) && total >= bank->map_threshold && !page_round(total, &length)) {
    bank->reason.store(MB_REASON_HARD, std::memory_order_relaxed);
    return false;
  }
  const u64 old_length = header->length;

  const bool change_kind = (mapped && total < bank->map_threshold) ||
                           (!mapped && no_heap && total >= bank->map_threshold);
  if (change_kind) {
    if (old_length == length) return true;
    return move_block(bank, block, size, no_heap);
  }
  if (old_length == length) return true;

  // Both lengths are counted while the block is resized.
  u64 now = 0;
  if (!count_in(bank, length, &now)) {
    set_reason(bank, MB_REASON_SOFT);
    return false;
  }
  const u8 flags = header->flags;
  const u32 slot = header->slot;
  BlockHeader* resized;
  if (mapped) {
    void* remapped = mremap(header, old_length, length, MREMAP_MAYMOVE);
    if (remapped == MAP_FAILED) {
      count_out(bank, length);
      set_reason(bank, MB_REASON_HARD);
      return false;
    }
    raise_to(bank->mapped_peak, bank->mapped_bytes.fetch_add(length) + length - old_length);
    bank->mapped_bytes.fetch_sub(old_length);
    resized = static_cast<BlockHeader*>(remapped);
  } else {
    resized = static_cast<BlockHeader*>(std::realloc(header, length));
    if (resized == nullptr) {
      count_out(bank, length);
      set_reason(bank, MB_REASON_HARD);
      return false;
    }
  }
  write_header(resized, length, flags, slot);
  *block = block_of(resized);
  raise_to(bank->peak, now);
  count_out(bank, old_length);
  set_reason(bank, MB_REASON_NONE);
  return true;
}

// The process's virtual size in bytes, 0 when unknown.
u64 virtual_size() {
  int fd;
  do {
    fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  char text[64] = {};
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  return std::strtoull(text, nullptr, 10) * static_cast<u64>(sysconf(_SC_PAGESIZE));
}

// Reads vm.max_map_count; false (after logging why) when it cannot.
bool read_max_map_count(u64* value) {
  const char* path = g_max_map_count_path.load();
  if (path == nullptr) path = kMaxMapCountPath;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    low_log_printf(LOW_LOG_SEVERE, "mem_thin", "Unable to open %s, errno=%d", path, errno);
    return false;
  }
  char text[64] = {};
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  int read_errno = n < 0 ? errno : 0;
  bool ok = false;
  if (n > 0) {
    char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    char* end = p;
    errno = 0;
    unsigned long long parsed = std::strtoull(p, &end, 10);
    if (end != p && *p != '-' && errno == 0) {
      *value = parsed;
      ok = true;
    } else if (errno != 0) {
      read_errno = errno;
    }
  }
  if (!ok)
    low_log_printf(LOW_LOG_SEVERE, "mem_thin", "Unable to extract vm.max_map_count, errno=%d.",
                   read_errno);
  if (close(fd) != 0)
    low_log_printf(LOW_LOG_SEVERE, "mem_thin", "Unable to close %s, errno=%d.", path, errno);
  return ok;
}

bool assign_slot(mb_bank* bank) {
  u32 slot = 0;
  if (g_next_slot < kMaxBanks) {
    slot = g_next_slot++;
  } else {
    for (u32 i = 1; i < kMaxBanks && slot == 0; ++i)
      if (g_banks[i].load() == nullptr) slot = i;
    if (slot == 0) return false;
  }
  bank->slot = slot;
  g_banks[slot].store(bank, std::memory_order_release);
  return true;
}

}  // namespace

// ------------------------------------------------------------- allocation

void* mb_allocate(u64 size) { return allocate_or_fail(use_bank(nullptr), size, false); }
void* mb_try_allocate(u64 size) { return core_allocate(use_bank(nullptr), size, false); }
void* mb_allocate_from(mb_bank* bank, u64 size) {
  return allocate_or_fail(use_bank(bank), size, false);
}
void* mb_try_allocate_from(mb_bank* bank, u64 size) {
  return core_allocate(use_bank(bank), size, false);
}
void* mb_allocate_no_heap(u64 size) { return allocate_or_fail(use_bank(nullptr), size, true); }
void* mb_try_allocate_no_heap(u64 size) { return core_allocate(use_bank(nullptr), size, true); }

void mb_reallocate(void** block, u64 size) {
  if (core_reallocate(block, size)) return;
  mb_bank* bank = *block != nullptr ? owner_of(header_of(*block)) : nullptr;
  bank = use_bank(bank);
  while (call_emergency(bank, MB_EMERGENCY_RECLAIM, size))
    if (core_reallocate(block, size)) return;
  call_emergency(bank, MB_EMERGENCY_LAST, size);
  HX_FAIL("Out of memory.");
}

bool mb_try_reallocate(void** block, u64 size) { return core_reallocate(block, size); }

void mb_free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = header_of(block);
  const u64 length = header->length;
  const bool mapped = (header->flags & kFlagMapped) != 0;
  mb_bank* bank = owner_of(header);
  if (bank != nullptr) count_out(bank, length);
  if (!mapped) {
    std::free(header);
    return;
  }
  if (munmap(header, length) != 0) {
    int e = errno;
    HX_FAIL("Failed to unmap memory block. System error %i %s", e, std::strerror(e));
  }
  if (bank != nullptr) {
    bank->mapped_count.fetch_sub(1);
    bank->mapped_bytes.fetch_sub(length);
  }
}

u64 mb_get_usable_size(const void* block) { return header_of(block)->length - MB_HEADER_SIZE; }

u64 mb_round_size(u64 size) { return size; }

char* mb_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  u64 length = std::strlen(text);
  char* copy = static_cast<char*>(mb_allocate(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}

// ------------------------------------------------------------------ banks

bool mb_initialise_bank(mb_bank* bank, const char* name) {
  u64 max_map_count = 0;
  if (!read_max_map_count(&max_map_count)) return false;
  if (max_map_count < MB_MIN_MAX_MAP_COUNT) {
    low_log_printf(LOW_LOG_SEVERE, "mem_thin",
                   "vm.max_map_count of %lu is below the minimum expected  value of %u",
                   static_cast<unsigned long>(max_map_count),
                   static_cast<unsigned>(MB_MIN_MAX_MAP_COUNT));
    return false;
  }

  ::new (static_cast<void*>(bank))
      mb_bank{MB_THIN_MAG1,  name, {0}, {0},         {0}, {MB_REASON_NONE},
              nullptr,       {0},  {0}, {0},         {0}, MB_MAP_THRESHOLD,
              MB_MAX_MAPPED, {0},  0,   MB_THIN_MAG2};
  if (!assign_slot(bank)) {
    low_log_printf(LOW_LOG_SEVERE, "mem_thin", "Too many memory banks.");
    hx_guard_clear(bank, MB_THIN_MAG1, MB_THIN_MAG2);
    return false;
  }
  if (g_root_banks == 0) {
    g_memory_limit.store(~u64{0});
    g_current.store(bank, std::memory_order_release);
  }
  ++g_root_banks;
  return true;
}

void mb_finalise_bank(mb_bank* bank) {
  tally_fold_own();
  if (g_root_banks == 0) {
    HX_FAIL("All root banks are already finalised.");
    return;
  }
  --g_root_banks;
  bank->mag1 = MB_THIN_MAG1_FINALISED;
  bank->mag2 = MB_THIN_MAG2_FINALISED;
  if (bank->slot != 0 && bank->slot < kMaxBanks && g_banks[bank->slot].load() == bank)
    g_banks[bank->slot].store(nullptr, std::memory_order_release);
  // Never leave a finalised bank current.
  mb_bank* expected = bank;
  g_current.compare_exchange_strong(expected, &g_process_bank);
  if (g_root_banks == 0) {
    g_current.store(&g_process_bank, std::memory_order_release);
    g_memory_limit.store(~u64{0});
  }
}

void mb_set_current_bank(mb_bank* bank) {
  g_current.store(bank != nullptr ? bank : &g_process_bank, std::memory_order_release);
}

void mb_set_static_bank(mb_bank*) {}
mb_bank* mb_get_default_bank() { return g_current.load(std::memory_order_acquire); }
mb_bank* mb_get_static_bank() { return g_current.load(std::memory_order_acquire); }

void mb_set_emergency_function(mb_bank* bank, mb_emergency_fn function) {
  bank = use_bank(bank);
  if (bank->emergency != nullptr && function != nullptr)
    HX_FAIL("Emergency function stack not supported!");
  bank->emergency = function;
}

void mb_set_memory_limit(u64 bytes) { g_memory_limit.store(bytes); }
u64 mb_get_memory_limit() { return g_memory_limit.load(); }

void mb_set_max_map_count_path(const char* path) { g_max_map_count_path.store(path); }

// -------------------------------------------------------------- queries

u32 mb_thin_get_reason(const mb_bank* bank) { return query_bank(bank)->reason.load(); }
u64 mb_get_allocated_bytes(const mb_bank* bank) { return query_bank(bank)->allocated.load(); }
u64 mb_get_peak_bytes(const mb_bank* bank) { return query_bank(bank)->peak.load(); }
u64 mb_get_mapped_count(const mb_bank* bank) { return query_bank(bank)->mapped_count.load(); }
u64 mb_get_mapped_bytes(const mb_bank* bank) { return query_bank(bank)->mapped_bytes.load(); }
u64 mb_get_mapped_peak(const mb_bank* bank) { return query_bank(bank)->mapped_peak.load(); }
u64 mb_get_over_max_count(const mb_bank* bank) { return query_bank(bank)->over_max_count.load(); }

void mb_get_statistics(const mb_bank* bank, u64 out[6]) {
  bank = query_bank(bank);
  out[0] = bank->allocated.load();
  out[1] = bank->peak.load();
  out[2] = virtual_size();
  out[3] = bank->mapped_count.load();
  out[4] = bank->mapped_bytes.load();
  out[5] = bank->mapped_peak.load();
}

bool mb_is_empty(const mb_bank* bank) { return query_bank(bank)->allocated.load() == 0; }
u64 mb_get_block_count(const mb_bank* bank) { return query_bank(bank)->blocks.load(); }

void mb_fold_all_tallies() {
  pthread_mutex_lock(&g_live_lock);
  for (Tally* t = g_live; t != nullptr; t = t->next) tally_fold(*t);
  pthread_mutex_unlock(&g_live_lock);
}
void* mb_first_block(mb_bank*) { return nullptr; }
void* mb_next_block(mb_bank*, void*) { return nullptr; }
const char* mb_get_implementation_name() { return "thin"; }
void mb_check_bank(mb_bank*) {}
void mb_report_bank(mb_bank*) {}

void mb_thin_set_mapping_limits(mb_bank* bank, u64 map_threshold, u64 max_mapped) {
  bank = use_bank(bank);
  bank->map_threshold = map_threshold;
  bank->max_mapped = max_mapped;
}

// ------------------------------------ thin-bank names used by the block store

void* mb_thin_allocate(u64 size) { return mb_allocate(size); }
void* mb_thin_try_allocate(u64 size) { return mb_try_allocate(size); }
void mb_thin_free(void* block) { mb_free(block); }
mb_bank* mb_thin_get_default_bank() { return mb_get_default_bank(); }
mb_bank* mb_thin_get_static_bank() { return mb_get_static_bank(); }
u64 mb_thin_get_allocated_bytes(const mb_bank* bank) { return mb_get_allocated_bytes(bank); }
u64 mb_thin_get_peak_bytes(const mb_bank* bank) { return mb_get_peak_bytes(bank); }

// -------------------------------------- callbacks for the compression library

void* mb_bz_allocate(void*, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  return mb_try_allocate(static_cast<u64>(items) * static_cast<u64>(size));
}

void mb_bz_free(void*, void* block) { mb_free(block); }
