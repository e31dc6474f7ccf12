// A store directory for the cluster header log's tests: the body-tree bench
// (settings of the small profile with the header log's small sizes: 2 KiB
// entries, L 128, K 32, B 32, a capacity of at least 192), a cluster pool,
// the body tree, a quarantine store and a captured log, and the header log
// created and opened in it. Entries are written as an append with plenty of
// space writes them (runs cut at the end of the log, rolled over between
// runs) straight through write_entries, so these helpers need no reader
// thread. Raw entries are reached through their file and byte offset.
// Header-only; tests include it.
//
//   zn_cluster_header_log_testing::Store s;
//   ASSERT_TRUE(s.ready());
//   s.write({1, 2, 3});            // three new headers at T
//   s.reopen();                    // destroy and open again
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_LOG_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_LOG_TESTING_H

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/datapath/hx_signature.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_body_tree_testing.h"
#include "zarnel/cluster/zn_cluster_header_index.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"
#include "zarnel/cluster/zn_cluster_log_record_testing.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_cluster_header_log_testing {

using zn_cluster_body_tree_testing::Bench;
using zn_cluster_body_tree_testing::Shape;
using zn_cluster_body_tree_testing::take_text;
using Bytes = std::vector<u8>;

inline constexpr u32 kEntrySize = 2048;  // the small profile's record size

class Store {
 public:
  // on_disk: the disk-backed scratch (benchmarks); else /tmp. `tweak`
  // changes the settings before anything is made.
  explicit Store(bool create_and_open = true, bool on_disk = false,
                 const std::function<void(zn_settings*)>& tweak = nullptr)
      : bench_(Shape::kDefault, on_disk) {
    zn_settings_small_testing::apply_cluster_header_log(bench_.settings());
    if (tweak) tweak(bench_.settings());
    if (bench_.root().empty()) return;
    EXPECT_EQ(take_text(zn_cluster_pool_create(bench_.settings(), bench_.states(), 4, bench_.log(),
                                               &pool_)),
              "");
    if (create_and_open) {
      EXPECT_EQ(take_text(create()), "");
      EXPECT_EQ(take_text(open()), "");
    }
  }
  ~Store() {
    close();
    if (pool_ != nullptr) zn_cluster_pool_destroy(pool_, bench_.log());
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool ready() const { return !bench_.root().empty() && pool_ != nullptr; }
  Bench& bench() { return bench_; }
  zn_cluster_header_log* log() const { return log_; }
  log_object* logger() const { return bench_.log(); }
  zn_cluster_testing::Log& captured() { return bench_.captured(); }
  zn_cluster_pool* pool() const { return pool_; }
  zn_settings* settings() const { return bench_.settings(); }
  zn_states* states() const { return bench_.states(); }
  i64 stat(u32 id) const { return bench_.stat(id); }
  i64 state(u32 id) const { return zn_states_get(bench_.states(), id); }
  void set_state(u32 id, i64 v) { zn_states_set(bench_.states(), id, v); }
  const std::string& root() const { return bench_.root(); }

  u64 create() {
    return zn_cluster_header_log_create(bench_.statistics(), bench_.settings(), bench_.states(),
                                        bench_.log(), bench_.root().c_str());
  }
  // Opens the body tree (when closed) and the log.
  u64 open() {
    if (bench_.tree() == nullptr && bench_.open_tree() == nullptr) return es_create(1, "body tree");
    return zn_cluster_header_log_open(bench_.tree(), pool_, bench_.quarantine(), bench_.log(),
                                      bench_.settings(), bench_.states(), bench_.statistics(),
                                      bench_.root().c_str(), &log_);
  }
  void close() {
    if (log_ != nullptr) {
      EXPECT_EQ(take_text(zn_cluster_header_log_destroy(log_, bench_.log())), "");
    }
    log_ = nullptr;
  }
  void reopen() {
    close();
    EXPECT_EQ(take_text(open()), "");
  }

  // A serialised header of an empty cluster `c` in an entry-size buffer.
  Bytes entry_of(u32 c) {
    zn_cluster* cluster = zn_cluster_pool_get(pool_, c, false);
    u8* e = zn_cluster_header_log_make_entry(log_, cluster);
    Bytes out(e, e + log_->entry_size);
    delete[] e;
    zn_cluster_pool_put(pool_, cluster);
    return out;
  }

  // Writes one new header per number, as an append with plenty of space
  // would: runs cut at the end of the log and at the free count, rolled
  // over between them (no rewrites: when no entry is free, an error). The
  // body directories are prepared as the cache prepares them for new
  // clusters, so the open finds as many bodies as headers. `entries`
  // (optional) gives the buffers to write instead of empty headers.
  u64 write(const std::vector<u32>& clusters, u32 rewrite_count = 0,
            const std::vector<Bytes>* entries = nullptr) {
    std::vector<Bytes> buffers;
    if (entries != nullptr) buffers = *entries;
    for (u64 i = buffers.size(); i < clusters.size(); i++) buffers.push_back(entry_of(clusters[i]));
    const u32 highest = *std::max_element(clusters.begin(), clusters.end());
    if (highest > zn_cluster_body_tree_get_highest_cluster(bench_.tree())) {
      const u64 es = zn_cluster_body_tree_prepare(bench_.tree(), logger(), highest);
      if (es != 0) return es;
    }
    std::vector<zn_cluster_header_log_element> elements;
    for (u64 i = 0; i < clusters.size(); i++)
      elements.push_back({clusters[i], 0, buffers[i].data(), rewrite_count, 0});
    hx::MutexLocker held(log_->mutex);
    u64 fresh = 0;
    for (u64 i = 0; i < elements.size(); i++) {
      bool earlier = false;
      for (u64 j = 0; j < i; j++) earlier = earlier || elements[j].cluster == elements[i].cluster;
      const bool known = zn_cluster_header_index_lookup(log_->index, elements[i].cluster) !=
                         ZN_CLUSTER_HEADER_INDEX_NONE;
      elements[i].kind = (!known && !earlier) ? ZN_CLUSTER_HEADER_LOG_KIND_NEW : 0;
      if (elements[i].kind == ZN_CLUSTER_HEADER_LOG_KIND_NEW) fresh++;
    }
    if (fresh > 0) {
      const u64 es = zn_cluster_header_log_compute_capacity(log_, logger(), fresh);
      if (es != 0) return es;
    }
    for (u64 done = 0; done < elements.size();) {
      zn_cluster_header_log_roll_over(log_, logger());
      // Without rewrites a run may only take free entries.
      const u64 n = std::min<u64>({elements.size() - done, log_->capacity - log_->tail,
                                   zn_cluster_header_log_free_count(log_)});
      if (n == 0) return es_create(1, "The test's plain writes would overwrite live entries.");
      const u64 es = zn_cluster_header_log_write_entries(log_, logger(), nullptr, 0,
                                                         elements.data() + done, n, true);
      if (es != 0) return es;
      done += n;
    }
    return 0;
  }

  // A cluster with `blocklets` blocklets of text data, its body written
  // through the body tree; returned complete (the caller puts it back).
  zn_cluster* cluster_with_body(u32 c, u32 blocklets) {
    zn_cluster* cluster = zn_cluster_pool_get(pool_, c, true);
    for (u32 i = 0; i < blocklets; i++) {
      const Bytes data = zn_cluster_testing::text_data(3000, c * 100 + i);
      signature* sg = sg_create(zn_settings_get_hash_function(bench_.settings()));
      Bytes hash(sg_get_width(sg));
      sg_whole(sg, data.data(), data.size(), hash.data());
      sg_destroy(sg);
      EXPECT_EQ(zn_cluster_add_blocklet(cluster, nullptr, ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                                        static_cast<u32>(data.size()),
                                        static_cast<u32>(data.size()), hash.data(), 0, 1, nullptr),
                1u);
    }
    zn_cluster_pad_body(cluster);
    EXPECT_EQ(take_text(zn_cluster_body_tree_prepare(bench_.tree(), logger(), c)), "");
    i64 change = static_cast<i64>(zn_cluster_get_body_length(cluster));
    EXPECT_EQ(take_text(zn_cluster_body_tree_write(bench_.tree(), logger(), c,
                                                   zn_cluster_get_body(cluster), false, &change)),
              "");
    zn_cluster_set_stored_body_length(cluster, zn_cluster_get_body_length(cluster));
    return cluster;
  }

  // Where log offset p lies (the log open).
  std::string path_of(u64 p, u64* byte_offset) const {
    char* path = hx_disk_array_get_block_location(log_->array, p, byte_offset);
    std::string out = path;
    mb_free(path);
    return out;
  }
  Bytes read_raw(const std::string& path, u64 at, u64 n) const {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    Bytes out(n);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return out;
  }
  void write_raw(const std::string& path, u64 at, const Bytes& bytes) const {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  // The raw entry at offset p (the log open).
  Bytes raw_entry(u64 p) const {
    u64 at = 0;
    const std::string path = path_of(p, &at);
    return read_raw(path, at, log_->entry_size);
  }

 private:
  Bench bench_;
  zn_cluster_pool* pool_ = nullptr;
  zn_cluster_header_log* log_ = nullptr;
};

}  // namespace zn_cluster_header_log_testing

#endif
