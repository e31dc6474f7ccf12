#include "zarnel/store/zn_blocklet_filter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_cityhash.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"

namespace {

// One map entry: the bitmap the clusters of its residue share. The mutex
// lives as long as the filter; the bitmap as long as the layout.
struct map_entry {
  hx_mutex* mutex;      // "blocklet filter map entry %lu"
  hx_bitmap_t* bitmap;  // NULL while the layout does not use the entry
};

// The table's 16-byte value: where a cluster's bits live.
struct table_value {
  hx_mutex* mutex;
  hx_bitmap_t* bitmap;
};
static_assert(sizeof(table_value) == 16, "the table's values are 16 bytes");

}  // namespace

struct zn_blocklet_filter {
  u32 mag1;             // ZN_BLOCKLET_FILTER_MAG1, complemented by destroy
  mutex_shared lock;    // "Blocklet Filter": exclusive only while rebuilding
  hash_table_t* table;  // cluster number (4 bytes LE) -> table_value; NULL before a rebuild
  map_entry entries[ZN_BLOCKLET_FILTER_ENTRIES];  // the first entry_count have bitmaps
  u64 entry_count;                                // entries of the current layout
  u64 expected_clusters;                          // grows to the longest list seen
  u64 bits_per_cluster;                           // sizing factor, fixed at create
  std::vector<zn_blob*> partial;                  // BLOBs being stored, oldest first
  hx_mutex partial_mutex;  // "Blocklet filter partial BLOB list": guards `partial`
  u32 mag2;                // ZN_BLOCKLET_FILTER_MAG2, complemented by destroy
};

namespace {

void key_of(u32 cluster, u8 key[4]) {
  for (int i = 0; i < 4; ++i) key[i] = static_cast<u8>(cluster >> (8 * i));
}

u64 word_at(const u8* hash, u64 offset) {
  u64 w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | hash[offset + i];
  return w;
}

// The four hash bits of a blocklet in a bitmap of m bits.
void hash_bits(const u8* hash, u64 m, u64 bits[4]) {
  static constexpr u64 kOffsets[4] = {0, 2, 5, 8};
  for (int i = 0; i < 4; ++i) bits[i] = word_at(hash, kOffsets[i]) % m;
}

u64 cluster_bit(u32 cluster, u64 m) {
  u8 key[4];
  key_of(cluster, key);
  return cityhash64(key, sizeof key) % m;
}

void check_width(u64 width) {
  HX_ASSERT(width >= ZN_BLOCKLET_FILTER_MIN_HASH_WIDTH, "Hash width is too small.");
}

// The entry of a covered cluster, or false. REQUIRES: the lock held.
bool find(const zn_blocklet_filter* f, u32 cluster, table_value* out) {
  if (f->table == nullptr) return false;
  u8 key[4];
  key_of(cluster, key);
  const void* value = hash_table_lookup(f->table, key);
  if (value == nullptr) return false;
  std::memcpy(out, value, sizeof *out);
  return true;
}

// Sets the hash bits (and, with `cluster`, the cluster bit) of one
// blocklet. REQUIRES: the entry's mutex held.
void set_bits(const table_value& v, const u8* hash, const u32* cluster) {
  const u64 m = hx_bitmap_get_size(v.bitmap);
  if (cluster != nullptr) hx_bitmap_set_bit(v.bitmap, cluster_bit(*cluster, m));
  u64 bits[4];
  hash_bits(hash, m, bits);
  for (u64 b : bits) hx_bitmap_set_bit(v.bitmap, b);
}

bool has_hash_bits(const table_value& v, const u8* hash) {
  const u64 m = hx_bitmap_get_size(v.bitmap);
  u64 bits[4];
  hash_bits(hash, m, bits);
  for (u64 b : bits)
    if (!hx_bitmap_test_bit(v.bitmap, b)) return false;
  return true;
}

class SharedHold {
 public:
  explicit SharedHold(zn_blocklet_filter* f) : lock_(&f->lock) {
    mutex_shared_lock(lock_, MUTEX_SHARED_LOCK_SHARED);
  }
  ~SharedHold() { mutex_shared_unlock(lock_, MUTEX_SHARED_LOCK_SHARED); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  mutex_shared* lock_;
};

// The rebuild's layout, under the exclusive lock: the table holds exactly
// `clusters`, each with entry i mod e, over fresh clear bitmaps.
void lay_out(zn_blocklet_filter* f, const std::vector<u32>& clusters, bool listed) {
  const u64 n = clusters.size();
  if (listed) {
    f->expected_clusters = std::max(f->expected_clusters, n);
    if (f->table != nullptr && hash_table_get_maximum(f->table) < n) {
      hash_table_destroy(f->table);
      f->table = nullptr;
    }
    if (f->table != nullptr) hash_table_clear(f->table);
  } else {
    HX_ASSERT(f->table == nullptr || hash_table_get_maximum(f->table) >= n, "Filter too small.");
    if (f->table != nullptr) hash_table_clear(f->table);
  }
  if (f->table == nullptr)
    f->table = hash_table_create(HASH_TABLE_LINEAR, f->expected_clusters, 4, sizeof(table_value));

  for (map_entry& e : f->entries) {
    hx_bitmap_destroy(e.bitmap);
    e.bitmap = nullptr;
  }
  // No cluster, no entry: the sizing below would divide by zero, and a
  // filter covering nothing answers "may contain" for everything anyway.
  f->entry_count = std::min<u64>(n, ZN_BLOCKLET_FILTER_ENTRIES);
  if (f->entry_count == 0) return;
  const u64 per_entry = (n * f->bits_per_cluster + f->entry_count - 1) / f->entry_count;
  for (u64 i = 0; i < f->entry_count; ++i) f->entries[i].bitmap = hx_bitmap_create(7 * per_entry);

  for (u64 i = 0; i < n; ++i) {
    const map_entry& e = f->entries[i % f->entry_count];
    const table_value v{e.mutex, e.bitmap};
    u8 key[4];
    key_of(clusters[i], key);
    const bool existed = hash_table_insert(f->table, key, &v);
    HX_ASSERT(!existed, "Duplicate cluster number");
  }
}

}  // namespace

zn_blocklet_filter* zn_blocklet_filter_create(u64 expected_clusters, u64 bits_per_cluster) {
  HX_ASSERT(bits_per_cluster > 0, "Bits per cluster must be above 0.");
  auto* f = new zn_blocklet_filter{};
  const bool initialised = mutex_shared_init(&f->lock, "Blocklet Filter", HX_MUTEX_NO_LEVEL);
  HX_ASSERT(initialised, "Shared mutex initialise.");
  f->table = nullptr;
  for (u64 i = 0; i < ZN_BLOCKLET_FILTER_ENTRIES; ++i) {
    f->entries[i].mutex =
        hx_mutex_create_printf(HX_MUTEX_NO_LEVEL, "blocklet filter map entry %lu", i);
    f->entries[i].bitmap = nullptr;
  }
  f->entry_count = 0;
  f->expected_clusters = expected_clusters;
  f->bits_per_cluster = bits_per_cluster;
  hx_mutex_init(&f->partial_mutex, "Blocklet filter partial BLOB list", HX_MUTEX_NO_LEVEL);
  f->mag1 = ZN_BLOCKLET_FILTER_MAG1;
  f->mag2 = ZN_BLOCKLET_FILTER_MAG2;
  return f;
}

void zn_blocklet_filter_check(const zn_blocklet_filter* f) {
  HX_ASSERT(f != nullptr, "blocklet_filter is NULL.");
  HX_ASSERT(f->mag1 == ZN_BLOCKLET_FILTER_MAG1, "Blocklet filter MAG1.");
  HX_ASSERT(f->mag2 == ZN_BLOCKLET_FILTER_MAG2, "Blocklet filter MAG2.");
}

u64 zn_blocklet_filter_add_clusters(zn_blocklet_filter* f, array_t* clusters, log_object* log) {
  zn_blocklet_filter_check(f);
  // A sorted, duplicate-free copy: a list naming one cluster twice would
  // otherwise give it two entries' worth of table rows, and callers build
  // their lists from sources that do not promise uniqueness.
  std::vector<u32> numbers;
  if (clusters != nullptr) {
    const u64 n = array_get_length(clusters);
    numbers.resize(n);
    for (u64 i = 0; i < n; ++i)
      std::memcpy(&numbers[i], array_get_element(clusters, i), sizeof(u32));
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  }
  mutex_shared_lock(&f->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (clusters == nullptr) {
    numbers.resize(f->expected_clusters);
    for (u64 i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<u32>(i);
  }
  lay_out(f, numbers, clusters != nullptr);
  mutex_shared_unlock(&f->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);

  hx::MutexLocker held(&f->partial_mutex);
  for (zn_blob* blob : f->partial)
    if (u64 es = zn_blocklet_filter_add_blob(f, blob, log)) return es;
  return 0;
}

u64 zn_blocklet_filter_add_blob(zn_blocklet_filter* f, zn_blob* blob, log_object* log) {
  zn_blocklet_filter_check(f);
  zn_blob_blocklet_list* list = nullptr;
  if (u64 es = zn_blob_get_blocklet_list(blob, log, &list)) return es;
  const u64 count = zn_blob_blocklet_list_get_count(list);
  if (count == 0) {
    zn_blob_blocklet_list_destroy(list);
    return 0;
  }
  // A BLOB stored with partial hashes (BLOBStoresFullHash 0 when it was
  // written) cannot be summarised: its blocklets would be absent from the
  // filter and released while referenced. Refused, so the pass that asked
  // stops and releases nothing.
  const u64 width = zn_blob_blocklet_list_get_hash_width(list);
  if (width < ZN_BLOCKLET_FILTER_MIN_HASH_WIDTH) {
    zn_blob_blocklet_list_destroy(list);
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Hash width is too small.");
  }
  zn_blob_blocklet* blocklet = zn_blob_blocklet_list_create_blocklet(list);
  std::vector<u8> hash(width);
  {
    SharedHold shared(f);
    u32 previous = 0;  // pattern blocklets at the front lie in no cluster
    bool holding = false;
    table_value held{};
    for (u64 i = 0; i < count; ++i) {
      zn_blob_blocklet_list_get(list, i, blocklet);
      const u32 cluster = zn_blob_blocklet_get_cluster_number(blocklet);
      zn_blob_blocklet_get_hash(blocklet, hash.data(), width);
      if (cluster != previous) {
        if (holding) hx_mutex_unlock(held.mutex);
        previous = cluster;
        holding = find(f, cluster, &held);
        if (holding) {
          hx_mutex_lock(held.mutex);
          set_bits(held, hash.data(), &cluster);
        }
      } else if (holding) {
        set_bits(held, hash.data(), nullptr);
      }
    }
    if (holding) hx_mutex_unlock(held.mutex);
  }
  zn_blob_blocklet_destroy(blocklet);
  zn_blob_blocklet_list_destroy(list);
  return 0;
}

void zn_blocklet_filter_add_blocklet(zn_blocklet_filter* f, const u8* hash, u64 width,
                                     u32 cluster) {
  zn_blocklet_filter_check(f);
  check_width(width);
  SharedHold shared(f);
  table_value v{};
  if (!find(f, cluster, &v)) return;
  hx::MutexLocker held(v.mutex);
  set_bits(v, hash, &cluster);
}

bool zn_blocklet_filter_may_contain(zn_blocklet_filter* f, const u8* hash, u64 width, u32 cluster) {
  zn_blocklet_filter_check(f);
  check_width(width);
  SharedHold shared(f);
  table_value v{};
  // A cluster the filter was not built for is never released through it.
  if (!find(f, cluster, &v)) return true;
  hx::MutexLocker held(v.mutex);
  const u64 m = hx_bitmap_get_size(v.bitmap);
  return hx_bitmap_test_bit(v.bitmap, cluster_bit(cluster, m)) && has_hash_bits(v, hash);
}

void zn_blocklet_filter_update_cluster(zn_blocklet_filter* f, zn_cluster* cluster, log_object* log,
                                       zn_statistics* statistics) {
  zn_blocklet_filter_check(f);
  const u32 number = zn_cluster_get_number(cluster);
  const u32 count = zn_cluster_get_blocklet_count(cluster);
  const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
  // The verdicts are taken under the entry's mutex and applied after it:
  // the count setter reaches the statistics and the log, which have no
  // business ranking below a filter entry.
  std::vector<bool> contained(count, false);
  {
    SharedHold shared(f);
    table_value v{};
    if (!find(f, number, &v)) return;
    hx::MutexLocker held(v.mutex);
    const u64 m = hx_bitmap_get_size(v.bitmap);
    if (hx_bitmap_test_bit(v.bitmap, cluster_bit(number, m))) {
      zn_cluster_blocklet_entry entry{};
      for (u32 i = 0; i < count; ++i) {
        zn_cluster_blocklets_get_entry(table, i, &entry);
        check_width(entry.hash.width);
        contained[i] = has_hash_bits(v, entry.hash.bytes);
      }
    }
  }
  for (u32 i = 0; i < count; ++i) {
    const u32 references = zn_cluster_get_reference_count(cluster, i);
    if (contained[i] && references == 0) {
      zn_cluster_set_reference_count(cluster, statistics, log, i, 1);
    } else if (!contained[i] && references != 0) {
      zn_cluster_set_reference_count(cluster, statistics, log, i, 0);
    }
  }
}

void zn_blocklet_filter_add_partial_blob(zn_blocklet_filter* f, zn_blob* blob) {
  zn_blocklet_filter_check(f);
  hx::MutexLocker held(&f->partial_mutex);
  HX_ASSERT(std::find(f->partial.begin(), f->partial.end(), blob) == f->partial.end(),
            "BLOB is already in the partial list.");
  f->partial.push_back(blob);
}

void zn_blocklet_filter_remove_partial_blob(zn_blocklet_filter* f, zn_blob* blob) {
  zn_blocklet_filter_check(f);
  hx::MutexLocker held(&f->partial_mutex);
  auto it = std::find(f->partial.begin(), f->partial.end(), blob);
  HX_ASSERT(it != f->partial.end(), "BLOB is not in the partial list.");
  f->partial.erase(it);
}

u64 zn_blocklet_filter_get_cluster_count(zn_blocklet_filter* f) {
  zn_blocklet_filter_check(f);
  SharedHold shared(f);
  return f->table == nullptr ? 0 : hash_table_get_count(f->table);
}

u64 zn_blocklet_filter_get_entry_count(zn_blocklet_filter* f) {
  zn_blocklet_filter_check(f);
  SharedHold shared(f);
  return f->entry_count;
}

u64 zn_blocklet_filter_get_entry_bits(zn_blocklet_filter* f) {
  zn_blocklet_filter_check(f);
  SharedHold shared(f);
  return f->entry_count == 0 ? 0 : hx_bitmap_get_size(f->entries[0].bitmap);
}

u64 zn_blocklet_filter_get_expected_clusters(zn_blocklet_filter* f) {
  zn_blocklet_filter_check(f);
  SharedHold shared(f);
  return f->expected_clusters;
}

u64 zn_blocklet_filter_get_partial_blob_count(zn_blocklet_filter* f) {
  zn_blocklet_filter_check(f);
  hx::MutexLocker held(&f->partial_mutex);
  return f->partial.size();
}

void zn_blocklet_filter_destroy(zn_blocklet_filter* f) {
  if (f == nullptr) return;
  zn_blocklet_filter_check(f);
  if (f->table != nullptr) hash_table_destroy(f->table);
  for (map_entry& e : f->entries) {
    hx_bitmap_destroy(e.bitmap);
    hx_mutex_destroy(e.mutex);
  }
  hx_mutex_finalise(&f->partial_mutex);
  mutex_shared_finalise(&f->lock);
  f->mag1 = ~ZN_BLOCKLET_FILTER_MAG1;
  f->mag2 = ~ZN_BLOCKLET_FILTER_MAG2;
  delete f;
}
