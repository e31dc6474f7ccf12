// The cluster cache's services over a real cache on the small profile
// (64 KiB bodies, 512-byte transfers, a gap limit of 8 KiB unless a case
// sets another), with fake calls into the store above and the queue's disk
// seam wrapped so that every body read is seen and one can be failed.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_body_tree_testing.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_calls.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_queue.h"
#include "zarnel/cluster/zn_cluster_queue_testing.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace {
namespace zn_cluster_cache_services_test {

using zn_cluster_body_tree_testing::Shape;
using zn_cluster_body_tree_testing::take_text;
using zn_cluster_testing::Bytes;

constexpr u64 kMiB = 1048576;

// ------------------------------------------------------------ runs

// The gap rule: a blocklet joins a run when the bytes between them are at
// most the gap limit, on either side; the run then covers both.
TEST(CacheServiceRuns, GapRule) {
  struct Case {
    u64 start, length;          // the run
    u64 offset, size;           // the blocklet
    u64 gap;                    // RetrieveMaxGapSize
    bool joins;                 // expected
    u64 new_start, new_length;  // the run afterwards (when it joins)
  };
  const Case cases[] = {
      // After the run.
      {0, 100, 100, 50, 0, true, 0, 150},    // adjacent
      {0, 100, 101, 50, 0, false, 0, 0},     // one byte apart, no gap allowed
      {0, 100, 300, 50, 200, true, 0, 350},  // exactly the gap
      {0, 100, 301, 50, 200, false, 0, 0},   // one past the gap
      {0, 100, 40, 20, 0, true, 0, 100},     // inside the run
      {0, 100, 90, 50, 0, true, 0, 140},     // overlapping its end
      // Before the run.
      {1000, 100, 900, 100, 0, true, 900, 200},    // adjacent
      {1000, 100, 800, 100, 100, true, 800, 300},  // exactly the gap
      {1000, 100, 799, 100, 100, false, 0, 0},     // one short of it
      {1000, 100, 950, 200, 0, true, 950, 200},    // covering the run
      // The default limit of 2 MiB: 1 MiB apart joins, 3 MiB apart does not.
      {0, 4096, 4096 + kMiB, 4096, 2 * kMiB, true, 0, 2 * 4096 + kMiB},
      {0, 4096, 4096 + 3 * kMiB, 4096, 2 * kMiB, false, 0, 0},
      {3 * kMiB + 4096, 4096, 0, 4096, 2 * kMiB, false, 0, 0},
      {kMiB + 4096, 4096, 0, 4096, 2 * kMiB, true, 0, kMiB + 2 * 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "run " << c.start << "+" << c.length << ", blocklet "
                                    << c.offset << "+" << c.size << ", gap " << c.gap);
    zn_cluster_cache_run run{c.start, c.length, 3, 1};
    EXPECT_EQ(zn_cluster_cache_run_join(&run, c.offset, c.size, c.gap), c.joins);
    if (c.joins) {
      EXPECT_EQ(run.start, c.new_start);
      EXPECT_EQ(run.length, c.new_length);
    } else {
      EXPECT_EQ(run.start, c.start);
      EXPECT_EQ(run.length, c.length);
    }
    EXPECT_EQ(run.first, 3u);
    EXPECT_EQ(run.count, 1u);
  }
}

// A run is read in whole transfer units, never past the body's end.
TEST(CacheServiceRuns, AlignmentAndClipping) {
  struct Case {
    u64 start, length, transfer, body;
    u64 read_start, read_length;
  };
  const Case cases[] = {
      {0, 512, 512, 65536, 0, 512},          // already aligned
      {100, 10, 512, 65536, 0, 512},         // inside one unit
      {500, 24, 512, 65536, 0, 1024},        // across a unit boundary
      {1024, 1, 512, 65536, 1024, 512},      // one byte at a unit's start
      {65000, 400, 512, 65400, 64512, 888},  // the last unit cut at the body's end
      {4096, 100, 4096, 4196, 4096, 100},    // a body ending inside its last unit
      {0, 65536, 512, 65536, 0, 65536},      // the whole body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.start << "+" << c.length << " transfer " << c.transfer << " body " << c.body);
    u64 start = 0;
    u64 length = 0;
    zn_cluster_cache_run_align(zn_cluster_cache_run{c.start, c.length, 0, 1}, c.transfer, c.body,
                               &start, &length);
    EXPECT_EQ(start, c.read_start);
    EXPECT_EQ(length, c.read_length);
  }
  EXPECT_EQ(hx::assertion_message([] {
              u64 start = 0;
              u64 length = 0;
              zn_cluster_cache_run_align(zn_cluster_cache_run{1000, 100, 0, 1}, 512, 1050, &start,
                                         &length);
            }),
            "Attempt to read past end of cluster body.");
}

TEST(CacheServiceForensics, Description) {
  EXPECT_EQ(zn_cluster_cache_forensics_description(12, 3, 3),
            "Corruption detection flag is set on cluster 12 with a corrupt blocklet count of 3");
  EXPECT_EQ(zn_cluster_cache_forensics_description(12, 2, 0),
            "Corrupt blocklet count in cluster 12 changed from 2 to 0");
  EXPECT_EQ(zn_cluster_cache_forensics_description(7, 0, 1),
            "Corrupt blocklet count in cluster 7 changed from 0 to 1");
}

// ------------------------------------------------------------ the rig

// The store above, faked: the extractor copies each requested element out
// of the bytes it is given (so a read of the wrong range shows) and records
// every hand-over; the filter sets the counts of `holds`; the integrity
// object wants checks of `due` and counts its stamps.
struct Above {
  struct Extraction {
    u64 offset, length, first, count;
    bool operator==(const Extraction& o) const {
      return offset == o.offset && length == o.length && first == o.first && count == o.count;
    }
  };
  std::vector<Extraction> extractions;
  std::map<u32, u32> holds;  // blocklet index -> reference count
  u32 stamps = 0;

  static Above* of(void* p) { return static_cast<Above*>(p); }

  static u64 get_data(zn_blocklet_extractor* extractor, log_object*, zn_cluster_header* header,
                      hx_compress_set, zn_cluster_context*, const u8* data, u64 data_offset,
                      u64 data_length, array_t* requests, u64 first, u64 count) {
    of(extractor)->extractions.push_back({data_offset, data_length, first, count});
    const zn_cluster_blocklets* table = zn_cluster_header_get_blocklets(header);
    for (u64 i = first; i < first + count; ++i) {
      auto* r = static_cast<zn_cluster_blocklet_request*>(array_get_element(requests, i));
      const u64 at = zn_cluster_blocklets_get_offset(table, r->index);
      const u64 n = zn_cluster_blocklets_get_serialised_length(table, r->index);
      if (at < data_offset || at + n > data_offset + data_length || n > r->buffer_size)
        return es_create(1, "Request %lu lies outside the bytes given.", i);
      std::copy(data + (at - data_offset), data + (at - data_offset) + n, r->buffer);
      r->length = static_cast<u32>(n);
    }
    return 0;
  }
  static void filter_apply(zn_blocklet_filter* filter, zn_cluster* cluster, log_object* log,
                           zn_statistics* statistics) {
    for (const auto& [index, count] : of(filter)->holds) {
      if (zn_cluster_get_reference_count(cluster, index) != count)
        zn_cluster_set_reference_count(cluster, statistics, log, index, count);
    }
  }
  static bool needs_check(zn_integrity*, zn_cluster*) { return false; }
  static void mark_checked(zn_integrity* integrity, zn_cluster*) { ++of(integrity)->stamps; }

  zn_cluster_cache_calls table{get_data, filter_apply, needs_check, mark_checked};
  zn_blocklet_extractor* extractor() { return reinterpret_cast<zn_blocklet_extractor*>(this); }
  zn_blocklet_filter* filter() { return reinterpret_cast<zn_blocklet_filter*>(this); }
  zn_integrity* integrity() { return reinterpret_cast<zn_integrity*>(this); }
};

// The queue's disk: the header log and body tree as the queue's defaults
// call them, with the body reads recorded and the next random reads
// failable.
struct Disk {
  zn_cluster_body_tree* tree = nullptr;
  zn_cluster_header_log* log = nullptr;
  std::vector<std::pair<u64, u64>> ranges;  // random reads: offset, length
  u32 whole_reads = 0;                      // whole-body reads
  u32 fail_ranges = 0;                      // random reads still to fail

  static Disk* of(void* p) { return static_cast<Disk*>(p); }
  static u64 append(void* a, log_object* l, zn_cluster_header_log_element* e, u64 n) {
    return zn_cluster_header_log_append(of(a)->log, l, e, n);
  }
  static u64 read_header(void* a, log_object* l, u32 c, zn_cluster** out) {
    return zn_cluster_header_log_read(of(a)->log, l, c, out);
  }
  static zn_cluster* parse_entry(void* a, u32 c, const u8* e) {
    return zn_cluster_header_log_parse_entry(of(a)->log, c, e);
  }
  static u8* make_entry(void* a, const zn_cluster* c) {
    return zn_cluster_header_log_make_entry(of(a)->log, c);
  }
  static u64 flush_log(void* a, log_object* l) {
    return zn_cluster_header_log_flush(of(a)->log, l, false);
  }
  static u64 body_read(void* a, log_object* l, u32 c, zn_cluster_body* b) {
    ++of(a)->whole_reads;
    return zn_cluster_body_tree_read(of(a)->tree, l, c, b);
  }
  static u64 body_read_range(void* a, log_object* l, u32 c, u64 offset, u64 length, u8* buffer,
                             u64* got) {
    Disk* d = of(a);
    if (d->fail_ranges > 0) {
      --d->fail_ranges;
      return es_create(10007, "Injected read failure.");
    }
    d->ranges.emplace_back(offset, length);
    return zn_cluster_body_tree_read_range(d->tree, l, c, offset, length, buffer, got);
  }
  static u64 body_write(void* a, log_object* l, u32 c, const zn_cluster_body* b, bool t,
                        i64* change) {
    return zn_cluster_body_tree_write(of(a)->tree, l, c, b, t, change);
  }
  static u64 body_truncate(void* a, log_object* l, u32 c, u64 n, i64 change) {
    return zn_cluster_body_tree_truncate(of(a)->tree, l, c, n, change);
  }
  static u64 body_shrink(void* a, log_object* l, u32 c) {
    return zn_cluster_body_tree_shrink(of(a)->tree, l, c);
  }
  static u64 body_commit(void* a, log_object* l, u32 c, u64 length) {
    return zn_cluster_body_tree_commit(of(a)->tree, l, c, length);
  }
  static u64 body_finish_cut(void* a, log_object* l, u32 c, u64 length) {
    return zn_cluster_body_tree_finish_cut(of(a)->tree, l, c, length);
  }
  static u64 body_replace(void* a, log_object* l, u32 c) {
    return zn_cluster_body_tree_replace(of(a)->tree, l, c);
  }
  static u64 body_exists(void* a, log_object* l, u32 c, bool* exists) {
    return zn_cluster_body_tree_exists(of(a)->tree, l, c, false, exists);
  }
  static u64 body_sync(void* a, log_object* l) { return zn_cluster_body_tree_sync(of(a)->tree, l); }

  zn_cluster_queue_io io() {
    return zn_cluster_queue_io{append,        read_header, parse_entry,     make_entry,
                               flush_log,     body_read,   body_read_range, body_write,
                               body_truncate, body_shrink, body_commit,     body_finish_cut,
                               body_replace,  body_exists, body_sync,       this};
  }
  void clear() {
    ranges.clear();
    whole_reads = 0;
  }
};

// One blocklet of a cluster the rig makes: its data size and reference
// count.
struct Blocklet {
  u32 size;
  u32 count;
};

// A started cache over a fresh store directory: the small profile with the
// header log's small sizes, no compression (an element is its data and 4
// bytes), the fakes above and the recording disk.
class Rig : public zn_cluster_cache_testing::RigBase {
 public:
  // `events`: the quarantine store's event limit (0: every event fails);
  // `index`: with the cluster cache index.
  explicit Rig(const std::function<void(zn_settings*)>& tweak = nullptr,
               i64 events = HX_QUARANTINE_EVENTS_UNLIMITED, bool index = false) {
    zn_cluster_body_tree_testing::apply_shape(settings(), Shape::kSmall);
    zn_settings_small_testing::apply_cluster_header_log(settings());
    set(ZN_SETTING_CompressionFunction, 0);
    set(ZN_SETTING_ClusterCacheIndexMode, index ? 1 : 0);
    // Sixteen cached clusters: the pool makes its objects up front.
    set_header_slots(16);
    if (tweak) tweak(settings());
    if (!make_scratch()) return;
    EXPECT_EQ(take_text(make_quarantine(events)), "");
    const char* at = root().c_str();
    EXPECT_EQ(take_text(zn_cluster_body_tree_create_directory(statistics(), log(), at)), "");
    EXPECT_EQ(
        take_text(zn_cluster_header_log_create(statistics(), settings(), states(), log(), at)), "");
    start();
  }
  // Destroys the cache (writing everything back) and starts another over
  // the same store.
  void restart() {
    ASSERT_EQ(take_text(close_cache()), "");
    start();
  }
  void start() {
    EXPECT_EQ(
        take_text(zn_cluster_cache_create_with(
            &cache_, log(), statistics(), states(), root().c_str(), settings(), above_.integrity(),
            quarantine(), above_.extractor(), &above_.table, false, nullptr)),
        "");
    if (cache_ == nullptr) return;
    io_ = disk_.io();
    zn_cluster_cache_set_queue_io(cache_, &io_);
    zn_cluster_body_tree* tree = nullptr;
    EXPECT_EQ(take_text(zn_cluster_cache_get_body_tree(cache_, &tree)), "");
    disk_.tree = tree;
    disk_.log = cache_->header_log;
  }
  ~Rig() { EXPECT_EQ(take_text(close_cache()), ""); }

  bool ready() const { return cache_ != nullptr && disk_.tree != nullptr; }
  Above& above() { return above_; }
  Disk& disk() { return disk_; }

  // The data of blocklet i of cluster c.
  static Bytes data(u32 c, u32 i, u32 size) {
    return zn_cluster_testing::random_data(size, c * 1000 + i);
  }

  // Makes cluster `c` (the next new number) with these blocklets, writes
  // it to disk and evicts it, so that it is read again from there.
  void make(u32 c, const std::vector<Blocklet>& blocklets) {
    zn_cluster* cluster = check_out(c, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    for (u32 i = 0; i < blocklets.size(); ++i) {
      const Bytes d = data(c, i, blocklets[i].size);
      const Bytes h = hash(d);
      ASSERT_EQ(zn_cluster_add_blocklet(cluster, statistics(), ZN_CLUSTER_OWN_COMPRESSION, d.data(),
                                        static_cast<u32>(d.size()), static_cast<u32>(d.size()),
                                        h.data(), 0, blocklets[i].count, log()),
                1u)
          << "blocklet " << i;
    }
    check_in(cluster);
    flush(c);
    ASSERT_EQ(take_text(zn_cluster_cache_evict_clean(cache_, log())), "");
    disk_.clear();
  }
  zn_cluster* check_out(u32 c, u32 flags) {
    zn_cluster* cluster = nullptr;
    EXPECT_EQ(take_text(zn_cluster_cache_check_out_unlimited(cache_, log(), c, flags, &cluster)),
              "");
    return cluster;
  }
  void check_in(zn_cluster* cluster, u32 flags = 0) {
    EXPECT_EQ(take_text(zn_cluster_cache_check_in(cache_, cluster, flags)), "");
  }
  void flush(u32 c) {
    array_t* numbers = array_create(sizeof(u32));
    array_append(numbers, &c);
    EXPECT_EQ(take_text(zn_cluster_cache_flush_clusters(cache_, log(), numbers)), "");
    array_destroy(numbers);
  }
  // Where the body of cluster c lies.
  std::string path(u32 c) const {
    rope* r = zn_cluster_body_tree_get_path(disk_.tree, c);
    std::string out = rope_cstr(r);
    rope_destroy(r);
    return out;
  }
  // The element of blocklet i as the body holds it.
  static Bytes element(u32 c, u32 i, u32 size) {
    return zn_cluster_testing::plain_element(data(c, i, size));
  }

 private:
  Above above_;
  Disk disk_;
  zn_cluster_queue_io io_{};
};

// Requests for blocklets `indices`, each with a buffer of its own.
class Requests {
 public:
  explicit Requests(const std::vector<u32>& indices)
      : array_(array_create(sizeof(zn_cluster_blocklet_request))), buffers_(indices.size()) {
    for (u64 i = 0; i < indices.size(); ++i) {
      buffers_[i].resize(16384);
      zn_cluster_blocklet_request r{};
      r.buffer = buffers_[i].data();
      r.buffer_size = buffers_[i].size();
      r.index = indices[i];
      array_append(array_, &r);
    }
  }
  ~Requests() { array_destroy(array_); }
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;
  array_t* get() const { return array_; }
  Bytes got(u64 i) const {
    const auto* r = static_cast<const zn_cluster_blocklet_request*>(array_get_element(array_, i));
    return Bytes(r->buffer, r->buffer + r->length);
  }

 private:
  array_t* array_;
  std::vector<Bytes> buffers_;
};

// ------------------------------------------------------------ blocklet extraction

// Eight blocklets of 4000 bytes (elements of 4004): offsets 4004 x i.
const std::vector<Blocklet> kEight(8, Blocklet{4000, 1});

TEST(CacheServiceBlocklets, CompleteClusterReadsNothing) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  zn_cluster* cluster = r.check_out(1, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
  ASSERT_NE(cluster, nullptr);
  r.disk().clear();
  Requests q({6, 0, 3});
  EXPECT_EQ(
      take_text(zn_cluster_cache_get_blocklets(r.cache(), r.log(), cluster, 0, nullptr, q.get())),
      "");
  EXPECT_TRUE(r.disk().ranges.empty());
  EXPECT_EQ(r.disk().whole_reads, 0u);
  EXPECT_EQ(r.stat(ZN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS), 3);
  EXPECT_EQ(r.stat(ZN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS), 3);
  const std::vector<Above::Extraction> whole = {{0, zn_cluster_get_body_length(cluster), 0, 3}};
  EXPECT_EQ(r.above().extractions, whole);
  EXPECT_EQ(q.got(0), Rig::element(1, 6, 4000));
  EXPECT_EQ(q.got(2), Rig::element(1, 3, 4000));
  r.check_in(cluster);
}

// An incomplete cluster: requests merge into runs by the gap rule in array
// order, each run read once, aligned, and handed over with its requests.
TEST(CacheServiceBlocklets, PartialReadsByTheGapRule) {
  struct Case {
    const char* name;
    std::vector<u32> indices;
    std::vector<std::pair<u64, u64>> reads;  // offset, length
    std::vector<std::pair<u64, u64>> runs;   // first request, count
  };
  // Elements of 4004 bytes: blocklet i lies at 4004 i; a gap of 8 KiB
  // bridges at most two elements.
  const Case cases[] = {
      {"one", {2}, {{7680, 4608}}, {{0, 1}}},
      {"neighbours", {2, 3}, {{7680, 8704}}, {{0, 2}}},
      {"two apart joins", {0, 3}, {{0, 16384}}, {{0, 2}}},
      {"three apart splits", {0, 4}, {{0, 4096}, {15872, 4608}}, {{0, 1}, {1, 1}}},
      {"backwards joins", {3, 1}, {{3584, 12800}}, {{0, 2}}},
      {"back and forth", {7, 0, 1}, {{27648, 4608}, {0, 8192}}, {{0, 1}, {1, 2}}},
  };
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn_cluster* cluster = r.check_out(1, 0);
    ASSERT_NE(cluster, nullptr);
    ASSERT_FALSE(zn_cluster_is_complete(cluster));
    r.disk().clear();
    r.above().extractions.clear();
    Requests q(c.indices);
    EXPECT_EQ(
        take_text(zn_cluster_cache_get_blocklets(r.cache(), r.log(), cluster, 0, nullptr, q.get())),
        "");
    EXPECT_EQ(r.disk().ranges, c.reads);
    ASSERT_EQ(r.above().extractions.size(), c.runs.size());
    for (u64 k = 0; k < c.runs.size(); ++k) {
      EXPECT_EQ(r.above().extractions[k].offset, c.reads[k].first);
      EXPECT_EQ(r.above().extractions[k].length, c.reads[k].second);
      EXPECT_EQ(r.above().extractions[k].first, c.runs[k].first);
      EXPECT_EQ(r.above().extractions[k].count, c.runs[k].second);
    }
    for (u64 i = 0; i < c.indices.size(); ++i)
      EXPECT_EQ(q.got(i), Rig::element(1, c.indices[i], 4000)) << "request " << i;
    r.check_in(cluster);
  }
}

// The thread's run buffer: kept from one partial read to the next, grown
// to a power of two only when a longer run comes, and given back on
// release, after which a read maps a fresh one; the data read is the same
// either way.
TEST(CacheServiceBlocklets, RunBufferKeptGrownAndReleased) {
  struct Step {
    const char* name;
    std::vector<u32> indices;
    bool release_first;
    u64 kept;  // the thread's buffer after the read
  };
  // Runs (see PartialReadsByTheGapRule): one element 4608 bytes, two
  // neighbours 8704, elements 0 to 3 16384.
  const Step steps[] = {
      {"one element", {2}, false, 8192},
      {"a shorter run keeps it", {5}, false, 8192},
      {"a longer one grows it", {0, 3}, false, 16384},
      {"a shorter one again", {2, 3}, false, 16384},
      {"after a release: mapped afresh", {2}, true, 8192},
  };
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  zn_cluster_cache_release_thread_run_buffer();
  EXPECT_EQ(zn_cluster_cache_thread_run_buffer_size(), 0u);
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.release_first) {
      zn_cluster_cache_release_thread_run_buffer();
      EXPECT_EQ(zn_cluster_cache_thread_run_buffer_size(), 0u);
    }
    zn_cluster* cluster = r.check_out(1, 0);
    ASSERT_NE(cluster, nullptr);
    Requests q(st.indices);
    EXPECT_EQ(
        take_text(zn_cluster_cache_get_blocklets(r.cache(), r.log(), cluster, 0, nullptr, q.get())),
        "");
    for (u64 i = 0; i < st.indices.size(); ++i)
      EXPECT_EQ(q.got(i), Rig::element(1, st.indices[i], 4000)) << "request " << i;
    EXPECT_EQ(zn_cluster_cache_thread_run_buffer_size(), st.kept);
    r.check_in(cluster);
  }
  zn_cluster_cache_release_thread_run_buffer();
  EXPECT_EQ(zn_cluster_cache_thread_run_buffer_size(), 0u);
}

TEST(CacheServiceBlocklets, PlaceholderRequested) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  zn_cluster* cluster = r.check_out(1, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
  ASSERT_NE(cluster, nullptr);
  const Bytes h = zn_cluster_testing::random_data(16, 77);
  ASSERT_EQ(zn_cluster_add_placeholder_hash(cluster, r.log(), 4000, h.data(), false, 1), 1u);
  r.check_in(cluster);
  r.flush(1);
  ASSERT_EQ(take_text(zn_cluster_cache_evict_clean(r.cache(), r.log())), "");
  cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  r.disk().clear();
  r.above().extractions.clear();
  Requests q({1, 8});
  const u64 es = zn_cluster_cache_get_blocklets(r.cache(), r.log(), cluster, 0, nullptr, q.get());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 6u);
  EXPECT_STREQ(es_message(es, 0), "Internal reference #1AD947DD.");
  es_free(es);
  EXPECT_TRUE(r.above().extractions.empty());
  r.check_in(cluster);
}

// ------------------------------------------------------------ compaction

// Blocklets of 4000 bytes (elements of 4004) with these reference counts.
std::vector<Blocklet> counted(const std::vector<u32>& counts) {
  std::vector<Blocklet> out;
  for (const u32 c : counts) out.push_back({4000, c});
  return out;
}

bool table_flag(Rig& r, u32 cluster, u32 flag) {
  bool out = false;
  EXPECT_EQ(take_text(zn_cluster_table_get_flag(zn_cluster_cache_get_cluster_table(r.cache()),
                                                cluster, flag, true, &out)),
            "");
  return out;
}

// The data of every blocklet as the cluster reads it back, in index order.
std::vector<Bytes> contents(Rig& r, zn_cluster* cluster) {
  std::vector<Bytes> out;
  for (u32 i = 0; i < zn_cluster_get_blocklet_count(cluster); ++i) {
    Bytes b(8192);
    EXPECT_EQ(take_text(zn_cluster_get_blocklet_data(cluster, r.log(), nullptr, i, b.data(),
                                                     static_cast<u32>(b.size()))),
              "");
    zn_cluster_blocklet_entry e;
    zn_cluster_get_blocklet_entry(cluster, i, &e);
    b.resize(e.length);
    out.push_back(b);
  }
  return out;
}

// The three answers that need no body: disabled, nothing to drop, and a
// cluster whose counts are being rebuilt.
TEST(CacheServiceCompact, AnswersWithoutTheBody) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, counted({1, 0, 1}));
  r.make(2, counted({1, 1, 1}));
  zn_cluster* cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  u64 bytes = 99;
  bool done = true;

  zn_states_set(r.states(), ZN_STATES_COMPACT_DISABLED, 1);
  u64 es = zn_cluster_cache_compact(r.cache(), r.log(), cluster, &bytes, &done);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 17u);
  EXPECT_STREQ(es_message(es, 0), "Compact operations are temporarily unavailable.");
  es_free(es);
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(done);
  zn_states_set(r.states(), ZN_STATES_COMPACT_DISABLED, 0);

  // A blocklet marked by the reference verification while it rebuilds.
  zn_cluster_set_blocklet_flags(cluster, 1, ZN_BLOCKLET_FLAG_RCVOL, true);
  zn_states_set(r.states(), ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_REBUILDING);
  EXPECT_EQ(take_text(zn_cluster_cache_compact(r.cache(), r.log(), cluster, &bytes, &done)), "");
  EXPECT_FALSE(done);
  EXPECT_EQ(zn_cluster_get_blocklet_count(cluster), 3u);
  EXPECT_EQ(r.stat(ZN_STAT_CLUSTER_COMPACT_COUNT), 0);
  zn_states_set(r.states(), ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_IDLE);
  zn_cluster_set_blocklet_flags(cluster, 1, ZN_BLOCKLET_FLAG_RCVOL, false);
  r.check_in(cluster);

  // Nothing unreferenced: the table's stale bit goes, nothing is read.
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(r.cache());
  ASSERT_EQ(take_text(zn_cluster_table_set_flag(table, 2, ZN_CLUSTER_TABLE_COMPACT, true,
                                                ZN_CLUSTER_TABLE_REASON_UPDATE)),
            "");
  cluster = r.check_out(2, 0);
  ASSERT_NE(cluster, nullptr);
  r.disk().clear();
  EXPECT_EQ(take_text(zn_cluster_cache_compact(r.cache(), r.log(), cluster, &bytes, &done)), "");
  EXPECT_TRUE(done);
  EXPECT_FALSE(table_flag(r, 2, ZN_CLUSTER_TABLE_COMPACT));
  EXPECT_TRUE(r.disk().ranges.empty());
  EXPECT_EQ(r.disk().whole_reads, 0u);
  EXPECT_EQ(r.stat(ZN_STAT_CLUSTER_COMPACT_COUNT), 0);
  r.check_in(cluster);
}

// Compacts `cluster`, expecting success and the compaction done; the
// bytes it dropped.
u64 compact_done(Rig& r, zn_cluster* cluster) {
  u64 bytes = 0;
  bool done = false;
  EXPECT_EQ(take_text(zn_cluster_cache_compact(r.cache(), r.log(), cluster, &bytes, &done)), "");
  EXPECT_TRUE(done);
  return bytes;
}

// A referenced head and an unreferenced tail: cut off without reading the
// body; the stored body stays whole until write-back (its header still
// names the tail) and is shorter once flushed.
TEST(CacheServiceCompact, Truncation) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, counted({1, 2, 0, 0}));
  const std::string path = r.path(1);
  ASSERT_EQ(zn_cluster_body_tree_testing::file_size(path), 16384);
  zn_cluster* cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(compact_done(r, cluster), 2u * 4004);
  EXPECT_EQ(zn_cluster_get_blocklet_count(cluster), 2u);
  EXPECT_FALSE(zn_cluster_is_complete(cluster));
  EXPECT_TRUE(r.disk().ranges.empty());
  EXPECT_EQ(r.disk().whole_reads, 0u);
  EXPECT_EQ(r.stat(ZN_STAT_CLUSTER_COMPACT_COUNT), 1);
  EXPECT_EQ(zn_cluster_body_tree_testing::file_size(path), 16384);
  r.check_in(cluster);
  r.flush(1);
  EXPECT_EQ(zn_cluster_body_tree_testing::file_size(path), 2 * 4004);
  cluster = r.check_out(1, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(contents(r, cluster),
            (std::vector<Bytes>{Rig::data(1, 0, 4000), Rig::data(1, 1, 4000)}));
  r.check_in(cluster);
}

// Twelve blocklets, referenced 0, 1, 6 and 11: unreferenced ones between
// them, so no truncation. Only the referenced runs are read: [0, 8008),
// [24024, 28028) and [44044, 48048), each aligned to 512 bytes.
const std::vector<u32> kScattered = {1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

std::vector<Bytes> scattered_data() {
  return {Rig::data(1, 0, 4000), Rig::data(1, 1, 4000), Rig::data(1, 6, 4000),
          Rig::data(1, 11, 4000)};
}

TEST(CacheServiceCompact, PartialBodyReadsOnlyReferencedRuns) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, counted(kScattered));
  zn_cluster* cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(compact_done(r, cluster), 8u * 4004);
  const std::vector<std::pair<u64, u64>> reads = {{0, 8192}, {23552, 4608}, {44032, 4096}};
  EXPECT_EQ(r.disk().ranges, reads);
  EXPECT_EQ(r.disk().whole_reads, 0u);
  ASSERT_TRUE(zn_cluster_is_complete(cluster));
  EXPECT_EQ(contents(r, cluster), scattered_data());
  r.check_in(cluster);
  // What was written back reads the same from disk.
  r.flush(1);
  ASSERT_EQ(take_text(zn_cluster_cache_evict_clean(r.cache(), r.log())), "");
  cluster = r.check_out(1, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(contents(r, cluster), scattered_data());
  r.check_in(cluster);
}

// A failed random read gives up the partial body for the whole one.
TEST(CacheServiceCompact, WholeBodyAfterAFailedRead) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, counted(kScattered));
  zn_cluster* cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  r.disk().fail_ranges = 1;
  EXPECT_EQ(compact_done(r, cluster), 8u * 4004);
  EXPECT_TRUE(r.disk().ranges.empty());
  EXPECT_EQ(r.disk().whole_reads, 1u);
  EXPECT_EQ(contents(r, cluster), scattered_data());
  r.check_in(cluster);
}

// A stored body shorter than its header says: a random read pads the rest,
// which the partial body must not take for referenced data. The whole body
// is read instead and its failure is the answer; nothing is compacted.
TEST(CacheServiceCompact, ShortStoredBodyIsNotCompactedFromPadding) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, counted(kScattered));
  std::filesystem::resize_file(r.path(1), 44544);  // inside blocklet 11
  zn_cluster* cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  u64 bytes = 0;
  bool done = false;
  const u64 es = zn_cluster_cache_compact(r.cache(), r.log(), cluster, &bytes, &done);
  EXPECT_EQ(r.disk().ranges.size(), 3u);
  EXPECT_EQ(r.disk().whole_reads, 1u);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 6u);
  EXPECT_NE(std::string(es_text(es, 3)).find("Body size does not match header body size"),
            std::string::npos);
  es_free(es);
  EXPECT_FALSE(done);
  EXPECT_FALSE(zn_cluster_is_complete(cluster));
  EXPECT_EQ(zn_cluster_get_blocklet_count(cluster), 12u);
  r.check_in(cluster);
}

// ------------------------------------------------------------ verification

// Flips one byte of blocklet `i`'s data in the stored body.
void damage(Rig& r, u32 cluster, u64 offset) {
  std::fstream f(r.path(cluster), std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x5A);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}

TEST(CacheServiceVerify, SoundAndCorrupt) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  r.make(2, kEight);
  damage(r, 2, 2 * 4004 + 100);
  for (const u32 c : {1u, 2u}) {
    SCOPED_TRACE(c);
    zn_cluster* cluster = r.check_out(c, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    const u32 stamps = r.above().stamps;
    bool corrupt = c == 1;
    EXPECT_EQ(take_text(zn_cluster_cache_verify_cluster(r.cache(), r.log(), nullptr, cluster, 1,
                                                        &corrupt)),
              "");
    EXPECT_EQ(corrupt, c == 2);
    EXPECT_EQ(r.above().stamps, stamps + 1);
    EXPECT_EQ(zn_cluster_get_placeholder_count(cluster), c == 2 ? 1u : 0u);
    r.check_in(cluster);
  }
}

// ------------------------------------------------------------ corruption forensics

// The descriptions of one quarantine event's captures, and its bytes.
struct Event {
  std::string texts;
  u64 bytes = 0;
  u32 count = 0;
};
std::vector<Event> events(Rig& r) {
  std::vector<Event> out;
  const std::string root = r.quarantine_directory();
  if (!std::filesystem::exists(root)) return out;
  for (const auto& d : std::filesystem::directory_iterator(root)) {
    if (!d.is_directory()) continue;
    Event e;
    for (const auto& f : std::filesystem::directory_iterator(d.path())) {
      e.bytes += f.file_size();
      if (f.path().extension() == ".txt") {
        std::ifstream in(f.path());
        e.texts += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
        ++e.count;
      }
    }
    out.push_back(e);
  }
  return out;
}

// A placeholder added since the last look: the check-in collects the
// stored body, the header-log entry, settings, states, statistics and the
// new header in one event, counted as quarantine and disk bytes.
TEST(CacheServiceForensics, EventContents) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  zn_cluster* cluster = r.check_out(1, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
  ASSERT_NE(cluster, nullptr);
  const Bytes h = zn_cluster_testing::random_data(16, 77);
  ASSERT_EQ(zn_cluster_add_placeholder_hash(cluster, r.log(), 4000, h.data(), false, 1), 1u);
  const i64 disk = r.stat(ZN_STAT_DISK);
  r.check_in(cluster);
  const std::vector<Event> found = events(r);
  ASSERT_EQ(found.size(), 1u);
  const std::string& t = found[0].texts;
  for (const char* part : {"original cluster header log entry for cluster 1",
                           "serialized statistics", "new cluster header 1", "new cluster body 1"}) {
    EXPECT_NE(t.find(part), std::string::npos) << part << " in\n" << t;
  }
  EXPECT_GE(found[0].count, 7u);  // body, entry, settings, states, statistics, header, body
  EXPECT_GT(r.stat(ZN_STAT_QUARANTINE_DISK), 0);
  EXPECT_EQ(r.stat(ZN_STAT_DISK) - disk, r.stat(ZN_STAT_QUARANTINE_DISK));
  // The flag was taken: a second check-in of the unchanged count collects
  // nothing more.
  cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  zn_cluster_mark_modified(cluster, ZN_CLUSTER_CACHE_HEADER_CHANGED);
  r.check_in(cluster);
  EXPECT_EQ(events(r).size(), 1u);
}

// Forensics never fail a check-in: a quarantine refusing every event, or
// a quota of 0, leaves a Warning at most.
TEST(CacheServiceForensics, NeverFailACheckIn) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    Rig r(
        [&](zn_settings* s) {
          if (disabled) zn_settings_set_integer(s, ZN_SETTING_ClusterBodyQuarantineQuota, 0);
        },
        disabled ? HX_QUARANTINE_EVENTS_UNLIMITED : 0);
    ASSERT_TRUE(r.ready());
    r.make(1, kEight);
    zn_cluster* cluster = r.check_out(1, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    const Bytes h = zn_cluster_testing::random_data(16, 77);
    ASSERT_EQ(zn_cluster_add_placeholder_hash(cluster, r.log(), 4000, h.data(), false, 1), 1u);
    r.check_in(cluster);
    EXPECT_EQ(r.captured().has(LOG_WARNING, "Error collecting corruption forensics for cluster 1."),
              !disabled);
    EXPECT_TRUE(events(r).empty());
  }
}

// ------------------------------------------------------------ liberation

u64 cached_count(Rig& r) { return zn_cluster_cache_get_counts(r.cache(), nullptr, nullptr); }

// The filter's verdicts on an uncached cluster, with and without keep.
TEST(CacheServiceLiberate, FilterVerdicts) {
  struct Case {
    const char* name;
    std::map<u32, u32> holds;
    bool keep;
    bool modified, candidate, stays_cached;
    i64 liberated;
  };
  const Case cases[] = {
      {"unchanged", {{0, 1}, {1, 1}}, false, false, false, false, 0},
      {"one freed", {{1, 0}}, false, true, false, false, 4004},
      {"one freed, kept", {{1, 0}}, true, true, true, true, 4004},
      {"raised only", {{2, 5}}, true, true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.ready());
    r.make(1, kEight);
    ASSERT_EQ(cached_count(r), 0u);
    r.above().holds = c.holds;
    bool modified = !c.modified;
    bool candidate = !c.candidate;
    zn_statistics* s = zn_statistics_create();
    EXPECT_EQ(take_text(zn_cluster_cache_liberate_cluster(r.cache(), r.above().filter(), r.log(), 1,
                                                          s, c.keep, &modified, &candidate)),
              "");
    EXPECT_EQ(modified, c.modified);
    EXPECT_EQ(candidate, c.candidate);
    EXPECT_EQ(zn_statistics_get(s, ZN_STAT_LIBERATE_CLUSTERS_PROCESSED), 1);
    EXPECT_EQ(zn_statistics_get(s, ZN_STAT_LIBERATE_CLUSTERS_MODIFIED), c.modified ? 1 : 0);
    EXPECT_EQ(zn_statistics_get(s, ZN_STAT_LIBERATE_BYTES_LIBERATED), c.liberated);
    zn_statistics_destroy(s);
    EXPECT_EQ(cached_count(r), c.stays_cached ? 1u : 0u);
    EXPECT_EQ(table_flag(r, 1, ZN_CLUSTER_TABLE_COMPACT), c.liberated != 0);
    // The new counts were written back (or are in the cache).
    r.above().holds.clear();
    zn_cluster* cluster = r.check_out(1, 0);
    ASSERT_NE(cluster, nullptr);
    for (const auto& [index, count] : c.holds)
      EXPECT_EQ(zn_cluster_get_reference_count(cluster, index), count) << index;
    r.check_in(cluster);
  }
}

// A cluster another thread holds is skipped at once: nothing counted,
// nothing changed.
TEST(CacheServiceThreads, LiberationSkipsABusyCluster) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  r.above().holds = {{1, 0}};
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    zn_cluster* cluster = r.check_out(1, 0);
    held.set_value();
    release.get_future().wait();
    r.check_in(cluster);
  });
  held.get_future().wait();
  bool modified = true;
  zn_statistics* s = zn_statistics_create();
  EXPECT_EQ(take_text(zn_cluster_cache_liberate_cluster(r.cache(), r.above().filter(), r.log(), 1,
                                                        s, true, &modified, nullptr)),
            "");
  release.set_value();
  holder.join();
  EXPECT_FALSE(modified);
  EXPECT_EQ(zn_statistics_get(s, ZN_STAT_LIBERATE_CLUSTERS_PROCESSED), 0);
  zn_statistics_destroy(s);
  zn_cluster* cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(zn_cluster_get_reference_count(cluster, 1), 1u);
  r.check_in(cluster);
}

TEST(CacheServiceLiberate, ModifiedOutputIsRequired) {
  Rig r;
  ASSERT_TRUE(r.ready());
  EXPECT_EQ(hx::assertion_message([&] {
              const u64 es =
                  zn_cluster_cache_liberate_cluster(r.cache(), r.above().filter(), r.log(), 1,
                                                    r.statistics(), false, nullptr, nullptr);
              es_free(es);
            }),
            "NULL output parameter \"p_is_modified\"");
}

// A cluster already modified in the cache counts as changed only when the
// filter moves a count.
TEST(CacheServiceLiberate, CachedModifiedCluster) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  zn_cluster* cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  zn_cluster_set_reference_count(cluster, r.statistics(), r.log(), 3, 2);
  r.check_in(cluster);  // modified, cached
  for (const bool moves : {false, true}) {
    SCOPED_TRACE(moves);
    r.above().holds = moves ? std::map<u32, u32>{{3, 0}} : std::map<u32, u32>{{3, 2}};
    bool modified = !moves;
    zn_statistics* s = zn_statistics_create();
    EXPECT_EQ(take_text(zn_cluster_cache_liberate_cluster(r.cache(), r.above().filter(), r.log(), 1,
                                                          s, false, &modified, nullptr)),
              "");
    EXPECT_EQ(modified, moves);
    EXPECT_EQ(zn_statistics_get(s, ZN_STAT_LIBERATE_CLUSTERS_MODIFIED), moves ? 1 : 0);
    zn_statistics_destroy(s);
    EXPECT_EQ(cached_count(r), 1u);
  }
}

// ------------------------------------------------------------ the statistics upgrade

// Clusters with and without unreferenced blocklets, rebuilt after a restart
// with the three upgrade states set: each cluster counts once however often
// it is checked out (or evicted and read again), and after the finish calls
// nothing more is counted.
TEST(CacheServiceUpgrade, CountsEachClusterOnce) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, counted({1, 0, 1, 0}));
  r.make(2, counted({1, 1}));
  r.make(3, counted({0, 1, 1}));
  zn_states_set(r.states(), ZN_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 1);
  zn_states_set(r.states(), ZN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 1);
  zn_states_set(r.states(), ZN_STATES_CLUSTER_UPGRADE_USAGE_STATS, 1);
  zn_statistics_set(r.statistics(), r.log(), ZN_STAT_DELETED_BYTES, 999999);
  zn_statistics_set(r.statistics(), r.log(), ZN_STAT_DELETED_CLUSTERS, 99);
  r.restart();
  ASSERT_TRUE(r.ready());
  EXPECT_EQ(r.stat(ZN_STAT_DELETED_BYTES), 0);
  EXPECT_EQ(r.stat(ZN_STAT_DELETED_CLUSTERS), 0);
  const u32 usage = zn_statistics_cluster_usage_id(ZN_STAT_CLUSTER_USAGE_SERIALSED, 0);
  EXPECT_EQ(r.stat(usage), 0);
  auto visit = [&](u32 c, u32 flags) {
    zn_cluster* cluster = r.check_out(c, flags);
    ASSERT_NE(cluster, nullptr);
    r.check_in(cluster);
  };
  visit(1, 0);
  visit(1, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
  visit(2, 0);
  ASSERT_EQ(take_text(zn_cluster_cache_evict_clean(r.cache(), r.log())), "");
  visit(1, 0);
  visit(3, 0);
  visit(2, 0);
  EXPECT_EQ(r.stat(ZN_STAT_DELETED_BYTES), 3 * 4004);
  EXPECT_EQ(r.stat(ZN_STAT_DELETED_CLUSTERS), 2);
  EXPECT_EQ(r.stat(usage), 3);  // all three under 1 MiB
  zn_cluster_cache_finish_deleted_bytes_upgrade(r.cache());
  zn_cluster_cache_finish_deleted_clusters_upgrade(r.cache());
  EXPECT_NE(r.cache()->upgrade_bitmap, nullptr);
  zn_cluster_cache_finish_usage_upgrade(r.cache());
  EXPECT_EQ(r.cache()->upgrade_bitmap, nullptr);
  // A cluster read after the finish is not counted again (its own check-in
  // keeps the count in step).
  r.make(4, counted({0, 1}));
  const i64 deleted = r.stat(ZN_STAT_DELETED_CLUSTERS);
  const i64 bytes = r.stat(ZN_STAT_DELETED_BYTES);
  visit(4, 0);
  EXPECT_EQ(r.stat(ZN_STAT_DELETED_CLUSTERS), deleted);
  EXPECT_EQ(r.stat(ZN_STAT_DELETED_BYTES), bytes);
}

// ------------------------------------------------------------ the header entry's quarantine

TEST(CacheServiceQuarantine, HeaderEntry) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  hx_quarantine_event* event = nullptr;
  ASSERT_EQ(take_text(hx_quarantine_event_create(r.quarantine(), r.log(), 0, "services", &event)),
            "");
  EXPECT_EQ(take_text(zn_cluster_cache_quarantine_header_entry(r.cache(), event, 1, r.log())), "");
  hx_quarantine_event_destroy(event, r.log(), nullptr);
  const std::vector<Event> found = events(r);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].texts.find("original cluster header log entry for cluster 1"),
            std::string::npos);
  EXPECT_GT(found[0].bytes, zn_cluster_header_log_get_entry_size(r.cache()->header_log));
}

// ------------------------------------------------------------ the cluster cache index

// The key the index files a blocklet under: its hash's first 8 bytes.
u64 key_of(Rig& r, u32 c, u32 i) {
  const Bytes h = r.hash(Rig::data(c, i, 4000));
  u64 key = 0;
  for (u32 b = 0; b < 8; ++b) key |= static_cast<u64>(h[b]) << (8 * b);
  return key;
}

std::vector<u32> found_in(Rig& r, u64 key) {
  array_t* clusters = array_create(sizeof(u32));
  const u64 count = zn_cluster_cache_find_blocklet(r.cache(), r.statistics(), key, clusters);
  EXPECT_EQ(count, array_get_length(clusters));
  std::vector<u32> out;
  for (u64 k = 0; k < array_get_length(clusters); ++k)
    out.push_back(*static_cast<u32*>(array_get_element(clusters, k)));
  array_destroy(clusters);
  return out;
}

// Compaction takes the dropped blocklets out of the index and leaves the
// kept ones; verification puts every blocklet back after its rebuild.
TEST(CacheServiceIndex, CompactionAndVerification) {
  Rig r(nullptr, HX_QUARANTINE_EVENTS_UNLIMITED, true);
  ASSERT_TRUE(r.ready());
  r.make(1, counted(kScattered));
  zn_cluster* cluster = r.check_out(1, 0);
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(found_in(r, key_of(r, 1, 2)), std::vector<u32>{1});
  bool done = false;
  EXPECT_EQ(take_text(zn_cluster_cache_compact(r.cache(), r.log(), cluster, nullptr, &done)), "");
  EXPECT_TRUE(done);
  for (u32 i = 0; i < kScattered.size(); ++i) {
    EXPECT_EQ(found_in(r, key_of(r, 1, i)),
              kScattered[i] != 0 ? std::vector<u32>{1} : std::vector<u32>{})
        << i;
  }
  bool corrupt = true;
  EXPECT_EQ(
      take_text(zn_cluster_cache_verify_cluster(r.cache(), r.log(), nullptr, cluster, 1, &corrupt)),
      "");
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(found_in(r, key_of(r, 1, 6)), std::vector<u32>{1});
  EXPECT_EQ(zn_cluster_cache_get_index_count(r.cache()), 4u);
  r.check_in(cluster);
}

// A cluster liberation keeps in the cache comes with its referenced
// blocklets in the index.
TEST(CacheServiceIndex, LiberationKeepsReferencedBlocklets) {
  Rig r(nullptr, HX_QUARANTINE_EVENTS_UNLIMITED, true);
  ASSERT_TRUE(r.ready());
  r.make(1, kEight);
  ASSERT_EQ(zn_cluster_cache_get_index_count(r.cache()), 0u);
  r.above().holds = {{2, 0}, {5, 0}};
  bool modified = false;
  bool candidate = false;
  EXPECT_EQ(
      take_text(zn_cluster_cache_liberate_cluster(r.cache(), r.above().filter(), r.log(), 1,
                                                  r.statistics(), true, &modified, &candidate)),
      "");
  EXPECT_TRUE(candidate);
  EXPECT_EQ(zn_cluster_cache_get_index_count(r.cache()), 6u);
  for (u32 i = 0; i < 8; ++i) {
    EXPECT_EQ(found_in(r, key_of(r, 1, i)),
              i == 2 || i == 5 ? std::vector<u32>{} : std::vector<u32>{1})
        << i;
  }
}

}  // namespace zn_cluster_cache_services_test
}  // namespace
