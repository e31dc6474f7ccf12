// The cluster header log: the entry's bytes from the layout, the sizes, the
// writing of runs (guard, roll-over, states), the open (tail scan, state
// fixes, what a torn or failed run leaves, index rebuilds, body counts),
// loading with its checks and reconstruction, and the iterator.
#include "zarnel/cluster/zn_cluster_header_log.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_log_record.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_header_index.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"
#include "zarnel/cluster/zn_cluster_header_log_testing.h"
#include "zarnel/cluster/zn_cluster_log_record_testing.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_states.h"

namespace {
namespace zn_cluster_header_log_test {

using zn_cluster_header_log_testing::Bytes;
using zn_cluster_header_log_testing::Store;
using zn_cluster_header_log_testing::take_text;
namespace rec = zn_cluster_log_record_testing;

std::vector<u32> range(u32 first, u32 last) {
  std::vector<u32> out;
  for (u32 c = first; c <= last; c++) out.push_back(c);
  return out;
}

// `n` numbers cycling through 1..k.
std::vector<u32> cycle(u32 k, u32 n) {
  std::vector<u32> out;
  for (u32 i = 0; i < n; i++) out.push_back(i % k + 1);
  return out;
}

// Loads cluster c: true when its entry is sound, names it, and loads
// without any Warning (no reconstruction).
bool loads_soundly(Store& s, u32 c, u64* offset) {
  s.captured().clear();
  u8* entry = nullptr;
  zn_cluster* cluster = nullptr;
  const u64 es = zn_cluster_header_log_load(s.log(), s.logger(), c, &entry, offset, &cluster);
  zn_cluster_log_record r = {};
  const bool sound = es == 0 && entry != nullptr && zn_cluster_log_record_decode(entry, &r) &&
                     r.cluster == c && cluster != nullptr && zn_cluster_get_number(cluster) == c &&
                     !s.captured().has(LOG_WARNING, "");
  if (es != 0) es_free(es);
  delete[] entry;
  if (cluster != nullptr) zn_cluster_pool_put(s.pool(), cluster);
  return sound;
}

// The files of `before` as a power cut after `records` leaves them when it
// drops the writes to `dropped_file` in [from, to) made since that file's
// last sync, and keeps everything else.
std::map<std::string, Bytes> cut_image(const hx_crash::Snapshot& before,
                                       const std::vector<hx_crash::Record>& records,
                                       const std::string& dropped_file, u64 from, u64 to) {
  std::map<std::string, Bytes> out;
  const u64 dropped_ino = before.inos.at(dropped_file);
  size_t last_sync = 0;
  for (size_t i = 0; i < records.size(); i++)
    if (records[i].op == HX_SEAM_SYNC && records[i].ino == dropped_ino) last_sync = i + 1;
  for (const auto& f : before.files) {
    const u64 ino = before.inos.at(f.first);
    Bytes bytes = f.second;
    bool touched = false;
    for (size_t i = 0; i < records.size(); i++) {
      const hx_crash::Record& r = records[i];
      if (r.ino != ino || (r.op != HX_SEAM_WRITE && r.op != HX_SEAM_SET_LENGTH)) continue;
      touched = true;
      if (ino == dropped_ino && i >= last_sync && r.op == HX_SEAM_WRITE && r.offset < to &&
          r.offset + r.length > from)
        continue;
      hx_crash::detail::apply(bytes, r, r.length);
    }
    if (touched) out[f.first] = bytes;
  }
  return out;
}

Bytes head_of(const Bytes& entry) { return Bytes(entry.begin(), entry.begin() + 64); }

// True when no entry in [from, from + n) of the log has a sound header with
// a time stamp at or above `stamp`.
bool nothing_newer(Store& s, u64 from, u64 n, u64 stamp) {
  for (u64 p = from; p < from + n && p < s.log()->count + n; p++) {
    const Bytes e = s.raw_entry(p);
    zn_cluster_log_record r;
    if (zn_cluster_log_record_decode(e.data(), &r) && r.time_stamp >= stamp) return false;
  }
  return true;
}

TEST(HeaderLog, FreshStoreOpensEmptyWithoutScan) {
  Store s;
  ASSERT_TRUE(s.ready());
  zn_cluster_header_log* l = s.log();
  EXPECT_EQ(l->count, 0u);
  EXPECT_EQ(l->tail, 0u);
  EXPECT_EQ(l->next_time_stamp, 1u);
  EXPECT_EQ(l->head, ZN_CLUSTER_HEADER_LOG_NO_HEAD);
  EXPECT_EQ(zn_cluster_header_log_get_cluster_count(l), 0u);
  EXPECT_FALSE(s.captured().has(LOG_WARNING, "cluster header log"));
}

// An entry's first 64 bytes, field by field from the layout, with the
// first 8 bytes of OpenSSL's MD5 of bytes 0-55.
TEST(HeaderLog, EntryHeaderGoldenBytes) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write({5, 6})), "");
  ASSERT_EQ(take_text(s.write({6}, 7)), "");
  EXPECT_EQ(s.raw_entry(0), [&] {
    Bytes e = s.entry_of(5);
    const Bytes h = rec::record(0, 1, 5, 0, 0);
    std::copy(h.begin(), h.end(), e.begin());
    return e;
  }());
  const Bytes third = s.raw_entry(2);
  EXPECT_EQ(Bytes(third.begin(), third.begin() + 64), rec::record(2, 3, 6, 7, 0));
  EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 3);
  EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 3);
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 6), 2u);
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 5), 0u);
  EXPECT_EQ(s.log()->head, 0u);
  EXPECT_EQ(s.stat(ZN_STAT_CLUSTER_HEADER_WRITE_COUNT), 3);
  EXPECT_EQ(s.stat(ZN_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT), 1);
  EXPECT_EQ(s.stat(ZN_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH), 2);
  u64 byte_offset = 0;
  const std::string file = zn_cluster_header_log_get_entry_location(s.log(), 6, &byte_offset);
  EXPECT_EQ(s.read_raw(file, byte_offset, 64), rec::record(2, 3, 6, 7, 0));
  EXPECT_EQ(zn_cluster_header_log_get_entry_location(s.log(), 9, &byte_offset), "");
  EXPECT_GE(zn_cluster_header_log_get_disk_size(s.log()), 3u * 2048);
}

// The sizes in entries at the defaults (32 KiB entries) and on the small
// profile (2 KiB): capacity M, low L, critical K, gap G, ring B, and the
// minimum read R of the read-ahead.
TEST(HeaderLog, SizesInEntries) {
  struct Row {
    bool defaults;
    u32 e;
    u64 m, l, k, g, b, r;
  };
  const Row rows[] = {
      {true, 32768, 65536, 32768, 3200, 64, 1280, 64},
      {false, 2048, 192, 128, 32, 4, 32, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.defaults ? "defaults" : "small profile");
    Store s(true, false, [&](zn_settings* settings) {
      if (row.defaults) zn_settings_set_defaults(settings);
    });
    ASSERT_TRUE(s.ready());
    zn_cluster_header_log* l = s.log();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(zn_cluster_header_log_get_entry_size(l), row.e);
    EXPECT_EQ(l->capacity, row.m);
    EXPECT_EQ(l->low, row.l);
    EXPECT_EQ(l->critical, row.k);
    EXPECT_EQ(l->gap, row.g);
    EXPECT_EQ(l->buffer_entries, row.b);
    const u64 min_read = static_cast<u64>(
        zn_settings_get_integer(s.settings(), ZN_SETTING_ClusterHeaderMinReadSize_));
    EXPECT_EQ((min_read + row.e - 1) / row.e, row.r);
  }
}

TEST(HeaderLog, CapacityGrowsWithClustersAndRefusesTooSmallRatio) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 100))), "");
  EXPECT_EQ(s.log()->capacity, 128u + 150u);  // L + 150% of 100 live clusters
  zn_settings_set_integer(s.settings(), ZN_SETTING_ClusterHeaderRatio, 99);
  hx::MutexLocker held(s.log()->mutex);
  const u64 es = zn_cluster_header_log_compute_capacity(s.log(), s.logger(), 1);
  EXPECT_EQ(es_code(es), 9u);
  EXPECT_NE(std::string(es_text(es, 1)).find("ratio is too small"), std::string::npos);
  es_free(es);
  EXPECT_EQ(s.log()->capacity, 278u);
}

TEST(HeaderLog, ValidateSettings) {
  struct Row {
    const char* what;
    i64 low, critical, buffer;
    const char* message;  // nullptr: valid
  };
  const Row rows[] = {
      {"small profile", 262144, 65536, 65536, nullptr},
      {"critical equals low", 65536, 65536, 65536,
       "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value "
       "consistent with your other settings is "},
      {"buffer below an entry", 262144, 65536, 1024,
       "The ClusterHeaderBufferSize settings is too small. The minimum safe value consistent "
       "with your other settings is "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Store s(false);
    ASSERT_TRUE(s.ready());
    zn_settings_set_integer(s.settings(), ZN_SETTING_ClusterHeaderLowSpaceThreshold, row.low);
    zn_settings_set_integer(s.settings(), ZN_SETTING_ClusterHeaderCriticalSpaceThreshold,
                            row.critical);
    zn_settings_set_integer(s.settings(), ZN_SETTING_ClusterHeaderBufferSize, row.buffer);
    const u64 es = zn_cluster_header_log_validate_settings(s.settings(), s.states(), s.logger());
    if (row.message == nullptr) {
      EXPECT_EQ(take_text(es), "");
      continue;
    }
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), 9u);
    EXPECT_NE(std::string(es_text(es, 1)).find(row.message), std::string::npos) << es_text(es, 1);
    es_free(es);
    EXPECT_NE(take_text(s.create()), "");  // create validates first
  }
}

// The tail scan: states that lag behind the log, and damaged last entries
// (a broken digest, flags of 2, a header written for another offset), which
// are skipped with their Warning and never asserted on.
TEST(HeaderLog, TailScanFixesStatesAndSkipsDamage) {
  struct Row {
    const char* what;
    u64 damage_at;  // offset of the damaged entry, or ~0
    int damage;     // 0 digest, 1 flags 2, 2 offset
    i64 tail_state, stamp_state;
    u64 tail;  // T found
    const char* warning;
  };
  const u64 kNo = ~0ull;
  const Row rows[] = {
      {"states lag by 20", kNo, 0, 100, 100, 120,
       "The cluster header log tail offset state 100 is invalid. Found 120. Fixed."},
      {"last entry's digest broken", 119, 0, 120, 120, 119,
       "Corrupt cluster header log entry found at offset 119. Ignoring."},
      {"last entry with flags 2", 119, 1, 120, 120, 119,
       "Corrupt cluster header log entry found at offset 119. Ignoring."},
      {"last entry written for another offset", 119, 2, 120, 120, 119,
       "Cluster log entry at offset 119 expected to be at offset 7. Ignoring."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Store s;
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(take_text(s.write(range(1, 120))), "");
    if (row.damage_at != kNo) {
      u64 at = 0;
      const std::string path = s.path_of(row.damage_at, &at);
      Bytes h = head_of(s.raw_entry(row.damage_at));
      if (row.damage == 0) h[56] ^= 0xFF;
      if (row.damage == 1) h = rec::forged(h, 24, 2, 4);
      if (row.damage == 2) h = rec::forged(h, 0, 7, 8);
      s.close();
      s.write_raw(path, at, h);
    } else {
      s.close();
    }
    s.set_state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, row.tail_state);
    s.set_state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, row.stamp_state);
    s.captured().clear();
    ASSERT_EQ(take_text(s.open()), "");
    EXPECT_EQ(s.log()->tail, row.tail);
    EXPECT_EQ(s.log()->next_time_stamp, row.tail + 1);
    EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), static_cast<i64>(row.tail));
    EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), static_cast<i64>(row.tail));
    EXPECT_TRUE(s.captured().has(LOG_WARNING, row.warning));
    if (row.damage_at == kNo) {
      EXPECT_TRUE(s.captured().has(
          LOG_WARNING,
          "The cluster header log time stamp state 101 is invalid. Found 121. Fixed."));
    }
    EXPECT_EQ(zn_cluster_header_log_get_cluster_count(s.log()), row.tail);
  }
}

// A run that would pass the guard (entries that died since the last
// flush) forces a sync first; reaching M rolls over to offset 0.
TEST(HeaderLog, GuardFlushAndRollOver) {
  Store s(true, false, [](zn_settings* settings) {
    zn_settings_set_integer(settings, ZN_SETTING_ClusterHeaderLogRollOverDump_, 1);
    // Index batches larger than the log: only the wrap makes the index
    // write (and the log sync before it) between the flushes.
    zn_settings_set_integer(settings, ZN_SETTING_OptimumBlockTransferSize, 1 << 20);
  });
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(cycle(10, 20))), "");
  ASSERT_EQ(s.log()->head, 10u);
  ASSERT_EQ(take_text(zn_cluster_header_log_flush(s.log(), s.logger(), true)), "");
  EXPECT_EQ(s.log()->guard, 10u);
  ASSERT_EQ(take_text(s.write(cycle(10, 172))), "");
  EXPECT_EQ(s.log()->tail, 192u);
  EXPECT_EQ(s.stat(ZN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 0);
  ASSERT_EQ(take_text(s.write(cycle(10, 5))), "");  // rolls over, stays before the guard
  EXPECT_EQ(s.log()->tail, 5u);
  EXPECT_EQ(s.stat(ZN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 1);
  EXPECT_EQ(s.stat(ZN_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT), 0);
  // The wrap's index write made the log sync first: the guard is the
  // head of then.
  EXPECT_EQ(s.log()->guard, 182u);
  ASSERT_EQ(take_text(s.write(cycle(10, 170))), "");  // up to 175, just before the guard
  EXPECT_EQ(s.stat(ZN_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT), 0);
  ASSERT_EQ(take_text(s.write(cycle(10, 10))), "");  // 175 + 10 passes the guard at 182
  EXPECT_EQ(s.stat(ZN_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT), 1);
  EXPECT_EQ(s.log()->guard, 165u);  // the head before the forced sync
  EXPECT_EQ(s.log()->tail, 185u);
  EXPECT_EQ(s.log()->head, 175u);
  EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 185);
  EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 20 + 172 + 5 + 170 + 10);
  EXPECT_TRUE(s.captured().has(LOG_DEBUG, "Cluster header log has rolled over."));
  std::error_code ec;
  u32 dumps = 0;
  for (const auto& f : std::filesystem::directory_iterator(s.root() + "cluster_headers_dump", ec))
    dumps += f.path().filename().string().rfind("cluster_header_log_dump", 0) == 0 ? 1 : 0;
  EXPECT_EQ(dumps, 1u);
  s.reopen();  // the wrapped log opens at the same place
  EXPECT_EQ(s.log()->tail, 185u);
  EXPECT_EQ(s.log()->head, 175u);
}

TEST(HeaderLog, LoadOfUnknownClusterWithoutBodyIsFreshAndSilent) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write({1})), "");
  s.captured().clear();
  zn_cluster* c = nullptr;
  u8* entry = reinterpret_cast<u8*>(1);
  u64 offset = 0;
  ASSERT_EQ(take_text(zn_cluster_header_log_load(s.log(), s.logger(), 9, &entry, &offset, &c)), "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zn_cluster_get_number(c), 9u);
  EXPECT_EQ(zn_cluster_get_blocklet_count(c), 0u);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(offset, ZN_CLUSTER_HEADER_LOG_NONE);
  EXPECT_TRUE(s.captured().lines().empty());
  zn_cluster_pool_put(s.pool(), c);
}

// A header whose record fails its checksum is preserved in a quarantine
// event and rebuilt from the cluster's body.
TEST(HeaderLog, DamagedHeaderIsRebuiltFromTheBody) {
  for (const bool quarantine_refuses : {false, true}) {
    SCOPED_TRACE(quarantine_refuses ? "quarantine refuses" : "quarantine takes it");
    Store s;
    ASSERT_TRUE(s.ready());
    if (quarantine_refuses) {
      s.close();
      s.bench().close_tree();
      s.bench().limit_quarantine(0);
      ASSERT_EQ(take_text(s.open()), "");
    }
    zn_cluster* original = s.cluster_with_body(3, 5);
    std::vector<Bytes> entries;
    u8* e = zn_cluster_header_log_make_entry(s.log(), original);
    entries.emplace_back(e, e + s.log()->entry_size);
    delete[] e;
    zn_cluster_pool_put(s.pool(), original);
    ASSERT_EQ(take_text(s.write({3}, 0, &entries)), "");
    u64 at = 0;
    const std::string path = s.path_of(0, &at);
    s.write_raw(path, at + 64 + 10, {0x5A, 0xA5});
    const i64 quarantined = s.bench().quarantined();
    zn_cluster* c = nullptr;
    ASSERT_EQ(take_text(zn_cluster_header_log_read(s.log(), s.logger(), 3, &c)), "");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zn_cluster_get_blocklet_count(c), 5u);
    EXPECT_FALSE(zn_cluster_is_complete(c));
    EXPECT_TRUE(s.captured().has(LOG_WARNING, "Cluster header 3 is corrupt, failed"));
    if (quarantine_refuses) {
      // Evidence is a courtesy: the header is rebuilt all the same.
      EXPECT_TRUE(
          s.captured().has(LOG_WARNING, "Error collecting corruption forensics for cluster 3."));
    } else {
      EXPECT_GT(s.bench().quarantined(), quarantined);
      EXPECT_GT(s.stat(ZN_STAT_QUARANTINE_DISK), 0);
    }
    zn_cluster_pool_put(s.pool(), c);
  }
}

// The quarantine entry: the raw entry with a slice of its file, or an empty
// attachment saying the index has no entry.
TEST(HeaderLog, QuarantineEntry) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write({4})), "");
  for (const u32 cluster : {4u, 8u}) {
    SCOPED_TRACE(cluster);
    hx_quarantine_event* event = nullptr;
    ASSERT_EQ(take_text(hx_quarantine_event_create(s.bench().quarantine(), s.logger(), 0,
                                                   "header log test", &event)),
              "");
    EXPECT_EQ(take_text(zn_cluster_header_log_quarantine_entry(s.log(), event, cluster, true,
                                                               s.logger())),
              "");
    const std::string directory = hx_quarantine_event_get_directory(event);
    std::string descriptions;
    u64 bytes = 0;
    for (const auto& f : std::filesystem::directory_iterator(directory)) {
      if (f.path().extension() == ".txt") {
        std::ifstream in(f.path());
        descriptions += std::string(std::istreambuf_iterator<char>(in), {});
      } else {
        bytes += f.file_size();
      }
    }
    hx_quarantine_event_destroy(event, s.logger(), nullptr);
    if (cluster == 4) {
      EXPECT_NE(descriptions.find("original cluster header log entry for cluster 4"),
                std::string::npos);
      EXPECT_NE(descriptions.find("Slice from CHL."), std::string::npos);
      EXPECT_GE(bytes, 2u * 2048);
    } else {
      EXPECT_NE(descriptions.find("Unable to find cluster 8 in the cluster header log index."),
                std::string::npos);
      EXPECT_EQ(bytes, 0u);
    }
  }
}

// Which path a load takes, and what the extra checks of the log header
// say (logged only): rows of damage to entry 0 (cluster 1).
TEST(HeaderLog, LoadPaths) {
  struct Row {
    const char* what;
    bool analysis, extra;
    int damage;           // 0 none, 1 log header digest, 2 log header offset, 3 record, 4 record of
                          // another cluster, 5 log header flags 2
    const char* warning;  // nullptr: no Warning
    bool has_header;      // the returned cluster holds the stored header
  };
  const Row rows[] = {
      {"sound entry", false, true, 0, nullptr, true},
      {"damaged log header, extra checks", false, true, 1,
       "Corrupt cluster header log entry found at offset 0. Ignoring.", true},
      {"damaged log header, no extra checks", false, false, 1, nullptr, true},
      {"log header with flags 2, extra checks", false, true, 5,
       "Corrupt cluster header log entry found at offset 0. Ignoring.", true},
      {"log header for another offset", false, true, 2,
       "Cluster log entry at offset 0 expected to be at offset 5. Ignoring.", true},
      {"damaged record, extra checks", false, true, 3, "contains a corrupt cluster header, failed",
       false},
      {"damaged record in an Analysis store", true, false, 3,
       "Cluster header 1 is corrupt. Unable to repair in BAT.", false},
      {"record of another cluster", false, false, 4,
       "Cluster header 1 is corrupt. Expected 1 but found 2.", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Store s(true, false, [&](zn_settings* settings) {
      if (row.analysis) zn_settings_set_integer(settings, ZN_SETTING_PoolType_, 1);
      zn_settings_set_integer(settings, ZN_SETTING_ClusterHeaderExtraChecking, row.extra ? 1 : 0);
    });
    ASSERT_TRUE(s.ready());
    zn_cluster* original = s.pool() != nullptr ? zn_cluster_pool_get(s.pool(), 1, false) : nullptr;
    zn_cluster_set_integrity_tag(original, 0x1234);
    std::vector<Bytes> entries;
    u8* e = zn_cluster_header_log_make_entry(s.log(), original);
    entries.emplace_back(e, e + s.log()->entry_size);
    delete[] e;
    zn_cluster_pool_put(s.pool(), original);
    ASSERT_EQ(take_text(s.write({1, 2}, 0, &entries)), "");
    u64 at = 0;
    const std::string path = s.path_of(0, &at);
    Bytes entry = s.raw_entry(0);
    if (row.damage == 1) entry[60] ^= 0xFF;
    if (row.damage == 2) {
      const Bytes h = rec::forged(rec::forged(head_of(entry), 0, 5, 8), 8, 50, 8);
      std::copy(h.begin(), h.end(), entry.begin());
    }
    if (row.damage == 3) entry[64 + 20] ^= 0xFF;
    if (row.damage == 5) {
      const Bytes h = rec::forged(head_of(entry), 24, 2, 4);
      std::copy(h.begin(), h.end(), entry.begin());
    }
    if (row.damage == 4) {
      const Bytes other = s.raw_entry(1);
      std::copy(other.begin() + 64, other.end(), entry.begin() + 64);
    }
    s.write_raw(path, at, entry);
    s.captured().clear();
    zn_cluster* c = nullptr;
    ASSERT_EQ(take_text(zn_cluster_header_log_read(s.log(), s.logger(), 1, &c)), "");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zn_cluster_get_number(c), 1u);
    EXPECT_EQ(zn_cluster_get_integrity_tag(c) == 0x1234, row.has_header);
    if (row.warning != nullptr) {
      EXPECT_TRUE(s.captured().has(LOG_WARNING, row.warning));
    } else {
      EXPECT_FALSE(s.captured().has(LOG_WARNING, ""));
    }
    zn_cluster_pool_put(s.pool(), c);
  }
}

// The index rebuilt at open: the newest 50 records lost (partial), the
// whole file lost (complete), and a complete rebuild of a wrapped log,
// which starts at T after placeholders for the offsets before it.
TEST(HeaderLog, IndexRebuilds) {
  struct Row {
    const char* what;
    std::vector<u32> clusters;
    i64 keep_records;  // -1: the index file deleted
    const char* warning;
  };
  const Row rows[] = {
      {"partial", range(1, 100), 50,
       "Partial cluster header log index rebuild finished. 50 index entries rebuilt."},
      {"complete", range(1, 100), -1,
       "Complete cluster header log index rebuild finished. 100 index entries rebuilt."},
      {"complete, wrapped", cycle(20, 250), -1,
       "Complete cluster header log index rebuild finished. 192 index entries rebuilt."},
      {"complete, an entry with flags 2", range(1, 100), -1,
       "Cluster 50 log entry header is corrupt at offset 49. Ignored."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Store s;
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(take_text(s.write(row.clusters)), "");
    std::set<u32> distinct(row.clusters.begin(), row.clusters.end());
    std::vector<u32> offsets;
    for (u32 c : distinct) offsets.push_back(zn_cluster_header_log_get_offset(s.log(), c));
    if (std::string(row.what).find("flags 2") != std::string::npos) {
      u64 at = 0;
      const std::string path = s.path_of(49, &at);
      s.write_raw(path, at, rec::forged(head_of(s.raw_entry(49)), 24, 2, 4));
    }
    const u64 tail = s.log()->tail, head = s.log()->head;
    s.close();
    const std::string index = s.root() + "cluster_header_index.dat";
    if (row.keep_records < 0)
      std::filesystem::remove(index);
    else
      std::filesystem::resize_file(index, static_cast<u64>(row.keep_records) * 64);
    s.captured().clear();
    ASSERT_EQ(take_text(s.open()), "");
    EXPECT_TRUE(s.captured().has(LOG_WARNING, row.warning));
    u64 i = 0;
    for (u32 c : distinct) EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), c), offsets[i++]);
    EXPECT_EQ(s.log()->tail, tail);
    EXPECT_EQ(s.log()->head, head);
    s.captured().clear();
    s.reopen();  // the rebuilt index is current
    EXPECT_FALSE(s.captured().has(LOG_WARNING, "rebuild"));
  }
}

// The memory the header index's maps and pending records hold.
u64 index_memory(Store& s) {
  zn_memory_report report = {};
  zn_cluster_header_index_get_memory(s.log()->index, &report);
  return report.cluster_header_log;
}

// A record of the index file forged to name cluster 0x7FFFFFF0 with its
// digest recomputed: under the default tree's bound of 2^32 the index grew
// its maps to it (8 GiB) and the open hung. It is damage now: the index is
// emptied and rebuilt from the log, every cluster keeps its offset, and
// the maps stay small.
TEST(HeaderLog, AForgedIndexRecordIsDamage) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 40))), "");
  std::vector<u32> offsets;
  for (u32 c = 1; c <= 40; c++) offsets.push_back(zn_cluster_header_log_get_offset(s.log(), c));
  const u64 p = zn_cluster_header_log_get_offset(s.log(), 20);
  s.close();
  const std::string index = s.root() + "cluster_header_index.dat";
  Bytes bytes = rec::read_file(index);
  ASSERT_GE(bytes.size(), (p + 1) * 64);
  rec::forge_cluster(&bytes, p * 64, 0x7FFFFFF0);
  rec::write_file(index, bytes);
  s.captured().clear();
  ASSERT_EQ(take_text(s.open()), "");
  EXPECT_TRUE(s.captured().has(LOG_WARNING, "names cluster 2147483632"));
  EXPECT_TRUE(s.captured().has(LOG_WARNING, "Complete cluster header log index rebuild finished."));
  for (u32 c = 1; c <= 40; c++)
    EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), c), offsets[c - 1]) << c;
  EXPECT_EQ(zn_cluster_header_log_get_highest_cluster(s.log()), 40u);
  EXPECT_LT(index_memory(s), u64{1} << 20);
}

// The same forge in a log entry's own record, met by a complete rebuild's
// replay: the record's number is ignored, the header record behind it
// (with digests of its own) names the cluster, and no map grows to it.
TEST(HeaderLog, AForgedEntryRecordIsReplayedByItsHeader) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 40))), "");
  const u64 p = zn_cluster_header_log_get_offset(s.log(), 20);
  u64 at = 0;
  const std::string path = s.path_of(p, &at);
  Bytes head = head_of(s.raw_entry(p));
  s.close();
  rec::forge_cluster(&head, 0, 0x7FFFFFF0);
  s.write_raw(path, at, head);
  std::filesystem::remove(s.root() + "cluster_header_index.dat");
  s.captured().clear();
  ASSERT_EQ(take_text(s.open()), "");
  EXPECT_TRUE(s.captured().has(LOG_WARNING, "names cluster 2147483632, above the"));
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 20), p);
  EXPECT_EQ(zn_cluster_header_log_get_highest_cluster(s.log()), 40u);
  EXPECT_LT(index_memory(s), u64{1} << 20);
}

// A partial rebuild over a damaged log: every newer copy of cluster 9 was
// lost, so the index still maps it at offset 8 when the replay reaches the
// entry written there after the wrap. That entry cannot take the offset of
// a live one: it is ignored with a Warning instead of an assertion.
TEST(HeaderLog, PartialRebuildKeepsALiveOffsetWhoseNewerCopiesWereLost) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 40))), "");
  s.close();
  const std::string index = s.root() + "cluster_header_index.dat";
  const Bytes lagging = rec::read_file(index);
  const i64 lagging_tail = s.state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
  ASSERT_EQ(take_text(s.open()), "");
  ASSERT_EQ(take_text(s.write(cycle(40, 160))), "");   // 40..191, then 0..7
  ASSERT_EQ(take_text(s.write(range(201, 204))), "");  // 8..11
  ASSERT_EQ(s.log()->tail, 12u);
  std::vector<std::pair<std::string, u64>> copies_of_9;
  for (u64 p : {48, 88, 128, 168}) {
    u64 at = 0;
    const std::string path = s.path_of(p, &at);
    copies_of_9.emplace_back(path, at);
  }
  s.close();
  for (const auto& [path, at] : copies_of_9) s.write_raw(path, at, Bytes(2048, 0));
  rec::write_file(index, lagging);
  s.set_state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, lagging_tail);
  s.captured().clear();
  ASSERT_EQ(take_text(s.open()), "");
  EXPECT_TRUE(s.captured().has(LOG_WARNING, "Partial cluster header log index rebuild finished."));
  EXPECT_TRUE(s.captured().has(
      LOG_WARNING, "Cluster 201 log entry at offset 8 is over the live entry of cluster 9."));
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 9), 8u);
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 201), ZN_CLUSTER_HEADER_LOG_NONE);
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 202), 9u);
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 10), 169u);
}

TEST(HeaderLog, IteratorGoesInLogOrderThenByNumber) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write({5, 3, 9})), "");
  ASSERT_EQ(take_text(s.write({3})), "");
  s.reopen();  // the guard at T
  struct Row {
    bool all;
    std::vector<u32> expected;
  };
  const Row rows[] = {
      {true, {5, 9, 3, 1, 2, 4, 6, 7, 8, 10, 11, 12}},
      {false, {5, 9, 3}},
  };
  for (const Row& row : rows) {
    zn_cluster_header_log_iterator* it =
        zn_cluster_header_log_iterator_create(s.log(), 12, row.all);
    std::vector<u32> got;
    for (u32 c; (c = zn_cluster_header_log_iterator_next(it)) != 0;) got.push_back(c);
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(zn_cluster_header_log_iterator_get_count(it), 12u);
    zn_cluster_header_log_iterator_destroy(it);
  }
}

// More bodies than headers raise the index's highest cluster; fewer are
// reconciled cluster by cluster and the body count follows the index.
TEST(HeaderLog, BodyCountsAboveAndBelowTheIndex) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 5))), "");
  s.close();
  ASSERT_EQ(take_text(zn_cluster_body_tree_prepare(s.bench().tree(), s.logger(), 30)), "");
  s.captured().clear();
  ASSERT_EQ(take_text(s.open()), "");
  EXPECT_TRUE(s.captured().has(LOG_WARNING,
                               "Index had 5 log entries, changed it to match the number of "
                               "cluster bodies of 30."));
  EXPECT_EQ(zn_cluster_header_log_get_highest_cluster(s.log()), 30u);
  s.close();

  Store fewer;
  ASSERT_TRUE(fewer.ready());
  ASSERT_EQ(take_text(fewer.write(range(1, 5))), "");
  ASSERT_EQ(take_text(fewer.write(range(6, 10))), "");
  fewer.close();
  fewer.bench().close_tree();
  hx_disk_test::remove_tree(fewer.root() + "cluster_bodies");
  fewer.captured().clear();
  ASSERT_EQ(take_text(fewer.open()), "");
  EXPECT_TRUE(fewer.captured().has(LOG_WARNING,
                                   "Changed the cluster body count from 0 to match the cluster "
                                   "header log count of 10."));
  EXPECT_EQ(zn_cluster_body_tree_get_highest_cluster(fewer.bench().tree()), 10u);
}

// A cluster above the body count whose stored header does not describe its
// body (an empty header over a body of three blocklets) gets its header
// rebuilt and appended again during the open.
TEST(HeaderLog, BodyCountBelowTheIndexAppendsARebuiltHeader) {
  Store s;
  ASSERT_TRUE(s.ready());
  zn_cluster* with_body = s.cluster_with_body(7, 3);
  zn_cluster_pool_put(s.pool(), with_body);
  ASSERT_EQ(take_text(s.write(range(1, 9))), "");  // cluster 7's entry: an empty header
  ASSERT_EQ(zn_cluster_header_log_get_offset(s.log(), 7), 6u);
  s.close();
  zn_cluster_body_tree_set_highest_cluster(s.bench().tree(), 5);
  s.captured().clear();
  ASSERT_EQ(take_text(s.open()), "");
  EXPECT_TRUE(s.captured().has(LOG_WARNING,
                               "Changed the cluster body count from 5 to match the cluster "
                               "header log count of 9."));
  EXPECT_EQ(s.log()->tail, 10u);
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 7), 9u);
  zn_cluster* c = nullptr;
  ASSERT_EQ(take_text(zn_cluster_header_log_read(s.log(), s.logger(), 7, &c)), "");
  EXPECT_EQ(zn_cluster_get_blocklet_count(c), 3u);
  zn_cluster_pool_put(s.pool(), c);
}

// A power cut drops a run while a later run lands. The later run's index
// append wrote a full batch holding the dropped run's records; the log was
// synced before that write, so the dropped run was durable after all, and
// no record on disk maps a flushed cluster to an entry the cut took.
TEST(HeaderLog, NoIndexRecordReachesTheDiskBeforeItsEntry) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 20))), "");
  ASSERT_EQ(take_text(zn_cluster_header_log_flush(s.log(), s.logger(), true)), "");
  const hx_crash::Snapshot before = hx_crash::take_snapshot(s.root());
  u64 from = 0, to = 0;
  const std::string log_file = s.path_of(20, &from);
  ASSERT_EQ(s.path_of(24, &to), log_file);
  const std::string record_file = s.root() + "seam_records";
  const int fd = ::open(record_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const hx_seam_plan plan = {0, HX_SEAM_FAIL_EIO, fd};
  hx_crash_seam_arm(&plan);
  const u64 dropped = s.write({5, 6, 7, 8});  // 20..23: four records pending of a batch of 8
  const u64 landed = s.write({9, 10});        // 24..25: the batch 16..23 is written first
  hx_crash_seam_disarm();
  ::close(fd);
  ASSERT_EQ(take_text(dropped), "");
  ASSERT_EQ(take_text(landed), "");
  const std::vector<hx_crash::Record> records = hx_crash::read_records(record_file);
  const u32 ids[] = {ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET,
                     ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                     ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET};
  std::vector<i64> states;
  for (u32 id : ids) states.push_back(s.state(id));
  s.close();
  for (const auto& f : cut_image(before, records, log_file, from, to)) {
    std::ofstream out(f.first, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.second.data()),
              static_cast<std::streamsize>(f.second.size()));
  }
  for (size_t i = 0; i < states.size(); i++) s.set_state(ids[i], states[i]);
  ASSERT_EQ(take_text(s.open()), "");
  for (u32 c = 5; c <= 10; c++) {
    u64 offset = 0;
    EXPECT_TRUE(loads_soundly(s, c, &offset)) << c << " at " << offset;
  }
}

// A power cut after a flush keeps the first 512 bytes of a new run's first
// entry (a sound log header over a torn record) and the run's later
// entries. The torn entry ends the newest stretch, the rest of the run is
// cleared, and the flushed header of its cluster stays current.
TEST(HeaderLog, ATornEntryIsNotTheNewest) {
  Store s;
  ASSERT_TRUE(s.ready());
  zn_cluster* body = s.cluster_with_body(5, 3);
  std::vector<Bytes> entries;
  for (u32 c = 1; c <= 20; c++) {
    if (c != 5) {
      entries.push_back(s.entry_of(c));
      continue;
    }
    u8* e = zn_cluster_header_log_make_entry(s.log(), body);
    entries.emplace_back(e, e + s.log()->entry_size);
    delete[] e;
  }
  zn_cluster_pool_put(s.pool(), body);
  ASSERT_EQ(take_text(s.write(range(1, 20), 0, &entries)), "");
  ASSERT_EQ(take_text(zn_cluster_header_log_flush(s.log(), s.logger(), true)), "");
  const hx_crash::Snapshot before = hx_crash::take_snapshot(s.root());
  const i64 tail = s.state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
  const i64 stamp = s.state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
  const i64 index_tail = s.state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
  ASSERT_EQ(take_text(s.write({5, 21, 22})), "");  // 20..22; cluster 5 now empty
  u64 at = 0;
  const std::string log_file = s.path_of(20, &at);
  s.close();
  // The log as the cut left it; the index file and the states as flushed.
  for (const auto& f : before.files) {
    if (f.first == log_file) continue;
    std::ofstream out(f.first, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.second.data()),
              static_cast<std::streamsize>(f.second.size()));
  }
  // Entry 20 keeps its first sector; the rest is what the file held.
  const Bytes& old = before.files.at(log_file);
  Bytes rest(zn_cluster_header_log_testing::kEntrySize - 512, 0);
  for (u64 i = 0; i < rest.size(); i++)
    if (at + 512 + i < old.size()) rest[i] = old[at + 512 + i];
  s.write_raw(log_file, at + 512, rest);
  s.set_state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, tail);
  s.set_state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, stamp);
  s.set_state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, index_tail);
  s.captured().clear();
  ASSERT_EQ(take_text(s.open()), "");
  EXPECT_TRUE(s.captured().has(LOG_WARNING,
                               "Cluster log entry at offset 20 contains a corrupt "
                               "cluster header, failed"));
  EXPECT_EQ(s.log()->tail, 20u);
  EXPECT_EQ(s.log()->next_time_stamp, 21u);
  EXPECT_TRUE(nothing_newer(s, 20, 3, 21));
  u64 offset = 0;
  EXPECT_TRUE(loads_soundly(s, 5, &offset));
  EXPECT_EQ(offset, 4u);
  zn_cluster* c = nullptr;
  ASSERT_EQ(take_text(zn_cluster_header_log_read(s.log(), s.logger(), 5, &c)), "");
  EXPECT_EQ(zn_cluster_get_blocklet_count(c), 3u);  // the flushed header
  zn_cluster_pool_put(s.pool(), c);
  for (u32 c : {21u, 22u})
    EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), c), ZN_CLUSTER_HEADER_LOG_NONE) << c;
}

// A run that reached the disk only in part (here: its third entry
// lost) leaves entries past the found tail with newer time stamps. Open
// zeroes them, so a later shorter run cannot make them current.
TEST(HeaderLog, OpenInvalidatesWhatATornRunLeftPastTheTail) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 30))), "");
  ASSERT_EQ(take_text(zn_cluster_header_log_flush(s.log(), s.logger(), true)), "");
  ASSERT_EQ(take_text(s.write(range(31, 40))), "");
  u64 at = 0;
  const std::string path = s.path_of(32, &at);
  s.close();
  // Offset 32 still holds what it held before the run: an older entry.
  Bytes old = rec::record(32, 5, 5);
  s.write_raw(path, at, old);
  s.set_state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 30);
  s.set_state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 30);
  ASSERT_EQ(take_text(s.open()), "");
  EXPECT_EQ(s.log()->tail, 32u);
  EXPECT_EQ(s.log()->next_time_stamp, 33u);
  EXPECT_TRUE(nothing_newer(s, 33, 8, 33));
  ASSERT_EQ(take_text(s.write({50})), "");  // at 32: the old stretch now follows it
  s.reopen();
  EXPECT_EQ(s.log()->tail, 33u);
  for (u32 c = 34; c <= 40; c++)
    EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), c), ZN_CLUSTER_HEADER_LOG_NONE) << c;
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 50), 32u);
}

// A power cut that drops the run ending the log and keeps the next one,
// at offset 0, with the states never saved: the dropped run's offsets still
// hold the older lap. The scan must end at the last synced entry, before
// the hole, and the kept run is invalidated; starting among the hole's
// entries would take the kept run as the newest and the hole's old entries
// as newer than the flushed ones.
TEST(HeaderLog, ARunKeptPastADroppedOneAtTheWrapIsNotTheNewest) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 10))), "");
  const u64 end = s.log()->capacity;
  // One entry at a time through a lap and on to two short of the end.
  for (u32 i = 0; s.log()->count < end || s.log()->tail != end - 2; i++)
    ASSERT_EQ(take_text(s.write({i % 10 + 1})), "");
  ASSERT_EQ(take_text(zn_cluster_header_log_flush(s.log(), s.logger(), true)), "");
  std::map<u32, u32> flushed;
  for (u32 c = 1; c <= 10; c++) flushed[c] = zn_cluster_header_log_get_offset(s.log(), c);
  const u64 stamp = s.log()->next_time_stamp;
  const hx_crash::Snapshot before = hx_crash::take_snapshot(s.root());
  // Run A at the last two offsets, run B at 0..2 after the roll-over.
  ASSERT_EQ(take_text(s.write({1, 2, 3, 4, 5})), "");
  ASSERT_EQ(s.log()->tail, 3u);
  std::vector<Bytes> kept;
  std::vector<std::pair<std::string, u64>> where;
  for (u64 p = 0; p < 3; p++) {
    kept.push_back(s.raw_entry(p));
    u64 at = 0;
    where.emplace_back(s.path_of(p, &at), at);
  }
  s.close();
  // Every file as flushed, then run B's entries again.
  for (const auto& f : before.files) {
    std::ofstream out(f.first, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.second.data()),
              static_cast<std::streamsize>(f.second.size()));
  }
  for (u64 p = 0; p < 3; p++) s.write_raw(where[p].first, where[p].second, kept[p]);
  for (u32 id : {ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                 ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET})
    s.set_state(id, 0);
  ASSERT_EQ(take_text(s.open()), "");
  EXPECT_EQ(s.log()->tail, end - 2);
  EXPECT_EQ(s.log()->next_time_stamp, stamp);
  EXPECT_TRUE(nothing_newer(s, 0, 3, stamp));
  for (u32 c = 1; c <= 10; c++) {
    EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), c), flushed[c]) << c;
    u64 offset = 0;
    EXPECT_TRUE(loads_soundly(s, c, &offset)) << c;
  }
}

// A run that failed after some of it reached the disk is zeroed
// before the next write; while the zeroing fails, writes fail.
TEST(HeaderLog, FailedRunIsInvalidatedBeforeTheNextWrite) {
  struct Row {
    const char* what;
    hx_seam_fault fault;
    u32 code;
  };
  const Row rows[] = {
      {"half written", HX_SEAM_SHORT_WRITE, 10007},
      {"EIO", HX_SEAM_FAIL_EIO, 10007},
      {"ENOSPC", HX_SEAM_FAIL_ENOSPC, 10014},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Store s;
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(take_text(s.write(range(1, 20))), "");
    const std::vector<u32> run = range(21, 28);
    // The run's entries, then the failure at its first file operation.
    const hx_seam_plan plan = {1, row.fault, -1};
    std::vector<Bytes> entries;
    for (u32 c : run) entries.push_back(s.entry_of(c));
    hx_crash_seam_arm(&plan);
    const u64 es = s.write(run, 0, &entries);
    hx_crash_seam_disarm();
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), row.code);
    es_free(es);
    EXPECT_EQ(s.log()->tail, 20u);
    EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 20);
    EXPECT_TRUE(s.log()->damaged_run);
    // The zeroing fails too: the write fails and the range stays marked.
    hx_crash_seam_arm(&plan);
    const u64 again = s.write({60});
    hx_crash_seam_disarm();
    EXPECT_NE(again, 0u);
    es_free(again);
    EXPECT_TRUE(s.log()->damaged_run);
    EXPECT_EQ(s.log()->tail, 20u);
    // Then a shorter run succeeds after the range was zeroed.
    ASSERT_EQ(take_text(s.write({61, 62})), "");
    EXPECT_FALSE(s.log()->damaged_run);
    EXPECT_TRUE(nothing_newer(s, 22, 6, 21));
    s.reopen();
    EXPECT_EQ(s.log()->tail, 22u);
    for (u32 c : run)
      EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), c), ZN_CLUSTER_HEADER_LOG_NONE);
  }
}

// Loads on two threads beside a writer rewriting the same clusters: the
// log mutex is released around every read and write, and the locked-
// cluster set keeps each entry single-user, so every load finds a sound
// entry of its cluster.
TEST(HeaderLogThreads, LoadsBesideWrites) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 20))), "");
  s.captured().clear();
  std::atomic<bool> writing{true};
  std::atomic<u32> failures{0};
  auto loader = [&](u32 first) {
    for (u32 round = 0; writing.load() || round < 20; round++) {
      const u32 c = first + round % 10;
      zn_cluster* out = nullptr;
      const u64 es = zn_cluster_header_log_read(s.log(), nullptr, c, &out);
      if (es != 0 || out == nullptr || zn_cluster_get_number(out) != c) failures++;
      if (es != 0) es_free(es);
      if (out != nullptr) zn_cluster_pool_put(s.pool(), out);
    }
  };
  std::thread a(loader, 1), b(loader, 11);
  u64 es = 0;
  for (u32 round = 0; round < 12 && es == 0; round++) es = s.write(range(1, 20));
  writing = false;
  a.join();
  b.join();
  EXPECT_EQ(take_text(es), "");
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_FALSE(s.captured().has(LOG_WARNING, ""));
}

// Under the log mutex the index agrees with T and H while runs are written
// on another thread: every mapped cluster lies in the live stretch [H, T),
// the head's offset holds a cluster, and T's offset (once written) none
// while any entry is free.
TEST(HeaderLogThreads, TheIndexMovesWithTheTailUnderTheMutex) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write(range(1, 20))), "");
  zn_cluster_header_log* l = s.log();
  std::atomic<bool> writing{true};
  std::atomic<u32> disagreements{0}, checks{0};
  auto live = [](u64 p, u64 head, u64 tail) {
    return head < tail ? (p >= head && p < tail) : (p >= head || p < tail);
  };
  std::thread checker([&] {
    while (writing.load() || checks.load() < 50) {
      hx::MutexLocker held(l->mutex);
      const u64 head = l->head, tail = l->tail % l->capacity;
      bool ok = head != ZN_CLUSTER_HEADER_LOG_NO_HEAD &&
                zn_cluster_header_index_get_cluster(l->index, head) != 0;
      if (ok && zn_cluster_header_log_free_count(l) > 0 && tail < l->count)
        ok = zn_cluster_header_index_get_cluster(l->index, tail) == 0;
      for (u32 c = 1; ok && c <= 20; c++)
        ok = live(zn_cluster_header_index_lookup(l->index, c), head, tail);
      if (!ok) disagreements++;
      checks++;
    }
  });
  u64 es = 0;
  for (u32 round = 0; round < 12 && es == 0; round++) es = s.write(range(1, 20));
  writing = false;
  checker.join();
  EXPECT_EQ(take_text(es), "");
  EXPECT_EQ(disagreements.load(), 0u);
}

}  // namespace zn_cluster_header_log_test
}  // namespace
