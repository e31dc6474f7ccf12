#include "halvex/containers/hx_metrics.h"

#include <libcuckoo/cuckoohash_map.hh>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_stdstring.h"
#include "halvex/foundation/hx_stream.h"

namespace {

using hx::metrics::Metric;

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

using Map = libcuckoo::cuckoohash_map<hx::String, Metric, hx::string::Hash, hx::string::IsEqual,
                                      MapAllocator<std::pair<const hx::String, Metric>>, 4>;

// Starting size in slots: 64 buckets of 4. Doubling as needed.
inline constexpr std::size_t kInitialSlots = 256;

struct Registry {
  u32 mag1;
  Map map;
  u32 mag2;
  Registry() : mag1(HX_METRICS_MAG1), map(kInitialSlots), mag2(HX_METRICS_MAG2) {}
};

std::atomic<Registry*> g_registry{nullptr};

Registry* check() {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr) {
    HX_FAIL("Must have already initialised metrics.");
    return nullptr;
  }
  HX_ASSERT(r->mag1 == HX_METRICS_MAG1, "Metrics MAG1.");
  HX_ASSERT(r->mag2 == HX_METRICS_MAG2, "Metrics MAG2.");
  return r;
}

u64 saturating_add(u64 a, u64 b) {
  u64 s;
  if (__builtin_add_overflow(a, b, &s) || s == ~u64{0}) return ~u64{0};
  return s;
}

void add_duration(Registry* r, const char* name, u64 d) {
  try {
    r->map.upsert(
        name,
        [d](Metric& m) {
          m.count++;
          m.sum = saturating_add(m.sum, d);
          m.min = std::min(m.min, d);
          m.max = std::max(m.max, d);
        },
        Metric{1, d, d, d});
  } catch (const std::exception& e) {
    HX_FAIL("Unexpected libcuckoo exception: %s.", e.what());
  }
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
  r->~Registry();
  mb_aligned_free(r);
}

bool hx_metrics_is_initialised() { return g_registry.load(std::memory_order_acquire) != nullptr; }

u64 hx_metrics_get_time() { return dt_monotonic_ns(); }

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
  try {
    r->map.insert(name, Metric{});
  } catch (const std::exception& e) {
    HX_FAIL("Unexpected libcuckoo exception: %s.", e.what());
  }
}

bool hx_metrics_get(const char* name, hx::metrics::Metric* out) {
  Registry* r = check();
  return r != nullptr && r->map.find(name, *out);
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
      copies.emplace_back(kv.first, kv.second);
      if (reset) kv.second = Metric{};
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
