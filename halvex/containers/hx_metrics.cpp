#include "halvex/containers/hx_metrics.h"

#include <libcuckoo/cuckoohash_map.hh>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_stdstring.h"
#include "halvex/foundation/hx_stream.h"

namespace {

using hx::metrics::Metric;

inline constexpr std::size_t kCacheLine = 64;

// hx::Allocator for the map's storage, with the aligned blocks of the
// allocator for the map's cache-line-aligned bucket locks.
template <class T>
class MapAllocator {
 public:
  using value_type = T;
  MapAllocator() noexcept = default;
  template <class U>
  MapAllocator(const MapAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if constexpr (alignof(T) <= MB_HEADER_SIZE)
      return hx::Allocator<T>().allocate(n);
    else
      return static_cast<T*>(mb_aligned_allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (alignof(T) <= MB_HEADER_SIZE)
      hx::Allocator<T>().deallocate(p, n);
    else
      mb_aligned_free(p);
  }
  template <class U>
  bool operator==(const MapAllocator<U>&) const noexcept {
    return true;
  }
};

// One name's values. Allocated when the name first arrives and never
// moved, so recorders hold its address and update it without any lock; the
// map only finds it. The name (with its hash) sits on its own cache line,
// read by the threads' lookups, away from the counters the recorders write.
struct Record {
  alignas(kCacheLine) hx::String name;
  u64 hash;
  alignas(kCacheLine) std::atomic<u64> count{0};
  std::atomic<u64> sum{0};
  std::atomic<u64> min{~u64{0}};
  std::atomic<u64> max{0};
  Record(std::string_view n, u64 h) : name(n), hash(h) {}
};

using Map = libcuckoo::cuckoohash_map<hx::String, Record*, hx::string::Hash, hx::string::IsEqual,
                                      MapAllocator<std::pair<const hx::String, Record*>>, 4>;

// Starting size in slots: 64 buckets of 4. Doubling as needed.
inline constexpr std::size_t kInitialSlots = 256;

// Tells one registry from the next, so a thread's cache never hands out a
// record of a finalised registry (a new one may sit at the same address).
std::atomic<u64> g_generation{0};

struct Registry {
  u32 mag1;
  u64 generation;
  Map map;
  u32 mag2;
  Registry()
      : mag1(HX_METRICS_MAG1),
        generation(g_generation.fetch_add(1, std::memory_order_relaxed) + 1),
        map(kInitialSlots),
        mag2(HX_METRICS_MAG2) {}
};

std::atomic<Registry*> g_registry{nullptr};

Registry* check() {
  Registry* r = g_registry.load(std::memory_order_acquire);
  HX_GUARD_CHECK(r, HX_METRICS_MAG1, HX_METRICS_MAG2, "Must have already initialised metrics.",
                 "Metrics MAG1.", "Metrics MAG2.");
  return r;
}

Record* new_record(std::string_view name, u64 hash) {
  void* block = mb_aligned_allocate(sizeof(Record), alignof(Record));
  return new (block) Record(name, hash);
}

void free_record(Record* rec) {
  rec->~Record();
  mb_aligned_free(rec);
}

// Even the map's lookup takes the name's two bucket spinlocks, and threads
// recording the same names kept those cache lines bouncing (at 8 threads
// several times slower than one plain mutex). Each thread therefore keeps
// the records it has used in a small table of its own; only a thread's
// first use of a name goes to the map. Records are never freed before the
// registry, and the generation clears a table left from an earlier one.
struct ThreadCache {
  static constexpr u32 kSlots = 64;  // a power of two
  static constexpr u32 kProbes = 4;
  u64 generation;
  Record* slots[kSlots];
};
constinit thread_local ThreadCache t_cache = {0, {}};

bool same_name(const Record* rec, std::string_view name, u64 hash) {
  return rec->hash == hash && std::string_view(rec->name) == name;
}

// The name's record, inserted in its registered state when absent.
Record* find_or_insert(Registry* r, std::string_view name, u64 hash) {
  Record* rec = nullptr;
  try {
    if (r->map.find_fn(name, [&rec](Record* const& found) { rec = found; })) return rec;
    Record* fresh = new_record(name, hash);
    if (r->map.insert(fresh->name, fresh)) return fresh;
    // Another thread inserted the name first; names are never removed.
    free_record(fresh);
    r->map.find_fn(name, [&rec](Record* const& found) { rec = found; });
  } catch (const std::exception& e) {
    HX_FAIL("Unexpected libcuckoo exception: %s.", e.what());
  }
  return rec;
}

Record* lookup(Registry* r, const char* name) {
  const std::string_view view(name);
  const u64 hash = hx::string::Hash()(view);
  ThreadCache& cache = t_cache;
  if (cache.generation != r->generation) {
    for (Record*& slot : cache.slots) slot = nullptr;
    cache.generation = r->generation;
  }
  const u32 home = static_cast<u32>(hash) & (ThreadCache::kSlots - 1);
  // A name goes to the first free slot of its window and slots are freed
  // only all at once, so a free slot ends the search; a full window gives
  // up its first slot.
  u32 slot = home;
  for (u32 i = 0; i < ThreadCache::kProbes; i++) {
    const u32 at = (home + i) & (ThreadCache::kSlots - 1);
    Record* rec = cache.slots[at];
    if (rec == nullptr) {
      slot = at;
      break;
    }
    if (same_name(rec, view, hash)) return rec;
  }
  Record* rec = find_or_insert(r, view, hash);
  cache.slots[slot] = rec;
  return rec;
}

u64 saturating_add(u64 a, u64 b) {
  u64 s;
  if (__builtin_add_overflow(a, b, &s) || s == ~u64{0}) return ~u64{0};
  return s;
}

// Each value is one atomic, so a record racing a dump may land partly in
// that dump and partly in the next (its count here, its duration there);
// with reset, what a dump reads is exactly what it clears, so nothing is
// lost or counted twice.
void add_duration(Registry* r, const char* name, u64 d) {
  Record* rec = lookup(r, name);
  if (rec == nullptr) return;
  rec->count.fetch_add(1, std::memory_order_relaxed);
  u64 sum = rec->sum.load(std::memory_order_relaxed);
  while (sum != ~u64{0} &&
         !rec->sum.compare_exchange_weak(sum, saturating_add(sum, d), std::memory_order_relaxed)) {
  }
  u64 min = rec->min.load(std::memory_order_relaxed);
  while (d < min && !rec->min.compare_exchange_weak(min, d, std::memory_order_relaxed)) {
  }
  u64 max = rec->max.load(std::memory_order_relaxed);
  while (d > max && !rec->max.compare_exchange_weak(max, d, std::memory_order_relaxed)) {
  }
}

Metric read(Record* rec, bool reset) {
  if (!reset) {
    return {rec->count.load(std::memory_order_relaxed), rec->sum.load(std::memory_order_relaxed),
            rec->min.load(std::memory_order_relaxed), rec->max.load(std::memory_order_relaxed)};
  }
  const Metric fresh;
  return {rec->count.exchange(fresh.count, std::memory_order_relaxed),
          rec->sum.exchange(fresh.sum, std::memory_order_relaxed),
          rec->min.exchange(fresh.min, std::memory_order_relaxed),
          rec->max.exchange(fresh.max, std::memory_order_relaxed)};
}

}  // namespace

void hx::metrics::record_duration(const char* name, u64 start_ns) {
  hx_metrics_record_duration(name, start_ns);
}

void hx_metrics_initialise() {
  if (g_registry.load(std::memory_order_acquire) != nullptr) {
    HX_FAIL("Must not already have initialised metrics.");
    return;
  }
  try {
    void* block = mb_aligned_allocate(sizeof(Registry), alignof(Registry));
    g_registry.store(new (block) Registry(), std::memory_order_release);
  } catch (const std::exception& e) {
    HX_FAIL("Unhandled exception: %s", e.what());
  }
}

void hx_metrics_finalise() {
  Registry* r = check();
  if (r == nullptr) return;
  r->mag1 = ~HX_METRICS_MAG1;
  r->mag2 = ~HX_METRICS_MAG2;
  g_registry.store(nullptr, std::memory_order_release);
  {
    auto locked = r->map.lock_table();
    for (auto& kv : locked) free_record(kv.second);
  }
  r->~Registry();
  mb_aligned_free(r);
}

bool hx_metrics_is_initialised() { return g_registry.load(std::memory_order_acquire) != nullptr; }

u64 hx_metrics_get_time() { return dt_monotonic_ns(); }

hx::metrics::Timed::Timed(const char* name)
    : name_(name), start_(hx_metrics_is_initialised() ? hx_metrics_get_time() : 0) {}

hx::metrics::Timed::~Timed() {
  if (start_ != 0 && hx_metrics_is_initialised()) hx_metrics_record_duration(name_, start_);
}

void hx_metrics_record_duration(const char* name, u64 start_ns) {
  const u64 now = dt_monotonic_ns();
  Registry* r = check();
  if (r != nullptr) add_duration(r, name, now - start_ns);
}

void hx_metrics_record(const char* name, u64 duration_ns) {
  Registry* r = check();
  if (r != nullptr) add_duration(r, name, duration_ns);
}

void hx_metrics_register(const char* name) {
  Registry* r = check();
  if (r == nullptr) return;
  lookup(r, name);
}

bool hx_metrics_get(const char* name, hx::metrics::Metric* out) {
  Registry* r = check();
  if (r == nullptr) return false;
  Record* rec = nullptr;
  r->map.find_fn(name, [&rec](Record* const& found) { rec = found; });
  if (rec != nullptr) *out = read(rec, false);
  return rec != nullptr;
}

void hx_metrics_dump(o_stream* out, bool reset) {
  Registry* r = check();
  if (r == nullptr) return;
  using Entry = std::pair<hx::String, Metric>;
  std::vector<Entry, hx::Allocator<Entry>> copies;
  u64 t0, t1;
  {
    auto locked = r->map.lock_table();
    t0 = dt_monotonic_ns();
    // The map's size outside its locks is read from its per-lock counters
    // without synchronisation (a data race under concurrent updates), so
    // the copy is sized here, under the table lock.
    copies.reserve(locked.size());
    for (auto& kv : locked) {
      copies.emplace_back(kv.first, read(kv.second, reset));
    }
    locked.unlock();
    t1 = dt_monotonic_ns();
  }
  add_duration(r, HX_METRICS_DUMP_METRIC, t1 - t0);

  std::sort(copies.begin(), copies.end(),
            [](const Entry& a, const Entry& b) { return a.first < b.first; });
  int name_w = 0, mean_w = 1, min_w = 1, max_w = 1, sum_w = 1, count_w = 1;
  auto mean = [](const Metric& m) { return m.count == 0 ? 0 : m.sum / m.count; };
  for (const Entry& e : copies) {
    name_w = std::max(name_w, static_cast<int>(e.first.size()));
    mean_w = std::max(mean_w, static_cast<int>(misc_decimal_digits(mean(e.second))));
    min_w = std::max(min_w, static_cast<int>(misc_decimal_digits(e.second.min)));
    max_w = std::max(max_w, static_cast<int>(misc_decimal_digits(e.second.max)));
    sum_w = std::max(sum_w, static_cast<int>(misc_decimal_digits(e.second.sum)));
    count_w = std::max(count_w, static_cast<int>(misc_decimal_digits(e.second.count)));
  }
  os_put_string(out, "Times are in nanoseconds.\n");
  for (const Entry& e : copies) {
    const Metric& m = e.second;
    os_printf(out, "%-*s: mean: %*lu  min: %*lu  max: %*lu  sum: %*lu  count: %*lu\n", name_w,
              e.first.c_str(), mean_w, mean(m), min_w, m.min, max_w, m.max, sum_w, m.sum, count_w,
              m.count);
  }
}
