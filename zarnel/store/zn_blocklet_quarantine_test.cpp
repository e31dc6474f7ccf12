// The blocklet quarantine on a real pool (the local engine rig's real
// assembly): nothing on disk until a low blocklet; the event's files in
// their order with the summary naming each blocklet by hash; one
// header-log entry per cluster; the bytes counted; and every capture that
// fails (a quota or an event limit on the quarantine store) logged while
// the operation goes on.
#include "zarnel/store/zn_blocklet_quarantine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_file_path.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/store/zn_retrieve_stream.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace {
namespace zn_blocklet_quarantine_test {

namespace fs = std::filesystem;
using zn_local_stream_testing::code_of;

constexpr const char* kReason = "Blocklet reference counts were found to be low";

// Every line logged, with its level.
class Lines {
 public:
  static void keep(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                   const char* message) {
    auto* self = static_cast<Lines*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(level, message);
  }
  // How many Warning lines hold `text`.
  u64 warnings(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.first == LOG_WARNING && l.second.find(text) != std::string::npos;
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<u32, std::string>> lines_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One capture of an event: the name it was attached under, the event's
// own description (both from the capture's description file) and its data.
struct Capture {
  std::string name;
  std::string event;
  std::string data;
};

// The text between `open` and the next `close` after it ("" when absent).
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t from = text.find(open);
  if (from == std::string::npos) return "";
  const size_t start = from + open.size();
  const size_t end = text.find(close, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

class BlockletQuarantine : public ::testing::Test, protected zn_local_stream_testing::StreamRig {
 protected:
  void SetUp() override {
    zn_session_testing::start_halvex();
    ASSERT_TRUE(zn_local_stream_testing::make_root("zn_quarantine_XXXXXX", &root_));
    ASSERT_EQ(code_of(open_rig(root_, zn_store_testing::LocalEngineOptions{}, false)), 0u);
    pool_ = engine_->opened_pool();
    log_ = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log_, Lines::keep, &lines_);
    store_blocklets();
    if (HasFatalFailure()) return;
    ASSERT_EQ(
        code_of(zn_blob_tree_new_blob(zn_zarnel_get_blob_tree(pool_), nullptr, 0, false, &blob_)),
        0u);
    std::vector<u8> tag(zn_blob_get_tag_width(blob_), 0x5C);
    zn_blob_set_tag(blob_, tag.data());
    ASSERT_EQ(code_of(zn_transaction_create(pool_, log_, &transaction_)), 0u);
    ASSERT_EQ(code_of(zn_transaction_start_operation(transaction_, log_, ZN_ACCESS_SHARED_READ,
                                                     ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
              0u);
  }

  void TearDown() override {
    if (transaction_ != nullptr) {
      if (zn_transaction_in_operation(transaction_)) zn_transaction_finish_operation(transaction_);
      EXPECT_EQ(code_of(zn_transaction_destroy(transaction_, log_)), 0u);
    }
    if (blob_ != nullptr) zn_blob_destroy(blob_);
    if (own_store_ != nullptr) {
      pool_->quarantine = saved_store_;
      hx_quarantine_destroy(own_store_);
    }
    EXPECT_EQ(code_of(close_rig()), 0u);
    log_destroy(log_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Three blocklets in real clusters through the store path: where each
  // went and its hash as hex text.
  void store_blocklets() {
    zn_view_testing::StorePool* store = engine_->opened_store();
    ASSERT_NE(store, nullptr);
    zn_view_testing::StoreStream stream(*store);
    ASSERT_EQ(stream.open_error(), "");
    for (u32 seed = 1; seed <= 3; seed++) {
      std::vector<u8> data(1500 + seed);
      for (u64 i = 0; i < data.size(); i++)
        data[i] = static_cast<u8>('a' + (i * seed + i / 7) % 26);
      const zn_blocklet_hash h = store->hash(data.data(), data.size());
      zn_parsed_blocklet parsed{};
      zn_parsed_blocklet_initialise_checked(&parsed, data.data(), data.size(), 0, data.size(),
                                            data.size(), ZN_BLOCKLET_SKIPPED_FILTER, 0, 0, h.bytes,
                                            h.width);
      zn_view_testing::StoreStream::Stored s;
      ASSERT_EQ(code_of(stream.store(&parsed, &s)), 0u);
      rope* hex = rope_create("");
      misc_bintohex(h.bytes, h.width, hex);
      stored_.push_back(
          {s.cluster, s.index, hex->buffer, data, std::vector<u8>(h.bytes, h.bytes + h.width)});
      rope_destroy(hex);
    }
    ASSERT_EQ(code_of(stream.flush()), 0u);
    ASSERT_EQ(code_of(stream.close()), 0u);
  }

  // Puts a quarantine store of its own, with this quota and event limit,
  // behind the pool for the rest of the test.
  void limit_store(i64 quota, i64 events, u32 round) {
    if (own_store_ != nullptr) {
      pool_->quarantine = saved_store_;
      hx_quarantine_destroy(own_store_);
      own_store_ = nullptr;
    }
    const std::string directory = root_ + "limited_quarantine_" + std::to_string(round);
    ASSERT_EQ(
        code_of(hx_quarantine_create(nullptr, 0, directory.c_str(), quota, events, &own_store_)),
        0u);
    saved_store_ = pool_->quarantine;
    pool_->quarantine = own_store_;
  }

  // The event directories of the pool's quarantine store.
  std::vector<fs::path> events() const {
    std::vector<fs::path> out;
    const fs::path top = hx_file_path_get_string(&zn_zarnel_get_quarantine(pool_)->directory);
    for (const auto& entry : fs::directory_iterator(top))
      if (entry.is_directory()) out.push_back(entry.path());
    return out;
  }

  // The captures of an event in the order they were made.
  static std::vector<Capture> captures(const fs::path& event) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(event))
      if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    std::vector<Capture> out;
    for (const std::string& n : names) {
      const std::string description = read_file(event / (n + ".txt"));
      out.push_back({between(description, "Attaching \"", "\" for event"),
                     between(description, "for event \"", "\".\n"),
                     read_file(event / (n + ".dat"))});
    }
    return out;
  }

  i64 stat(u32 id) { return zn_statistics_get(zn_zarnel_get_statistics(pool_), id); }

  // Records stored blocklet `which` as its callers do: holding its cluster.
  void record(zn_blocklet_quarantine* q, u64 which, const char* detail) {
    zn_cluster* held = hold(which);
    ASSERT_NE(held, nullptr);
    zn_blocklet_quarantine_record(q, log_, held, stored_[which].index, kReason,
                                  rope_create(detail));
    release(held);
  }
  // Stored blocklet `which`'s cluster, checked out through the
  // transaction's view (header only); NULL on failure.
  zn_cluster* hold(u64 which) {
    zn_cluster* cluster = nullptr;
    EXPECT_EQ(code_of(zn_cluster_view_check_out(zn_transaction_get_cluster_view(transaction_), log_,
                                                stored_[which].cluster, 0, &cluster)),
              0u);
    return cluster;
  }
  void release(zn_cluster* cluster) {
    EXPECT_EQ(code_of(zn_cluster_view_check_in(zn_transaction_get_cluster_view(transaction_),
                                               cluster, 0)),
              0u);
  }

  struct Placed {
    u32 cluster;
    u32 index;
    std::string hash;         // hex
    std::vector<u8> data;     // plain
    std::vector<u8> hash_of;  // the full hash
  };

  std::string root_;
  zn_zarnel* pool_ = nullptr;
  log_object* log_ = nullptr;
  Lines lines_;
  std::vector<Placed> stored_;
  zn_blob* blob_ = nullptr;
  zn_transaction* transaction_ = nullptr;
  hx_quarantine* own_store_ = nullptr;    // limit_store's
  hx_quarantine* saved_store_ = nullptr;  // the pool's own, while limited
};

TEST_F(BlockletQuarantine, WithoutALowBlockletNothingIsKept) {
  const i64 disk = stat(ZN_STAT_DISK);
  zn_blocklet_quarantine* q = nullptr;
  ASSERT_EQ(code_of(zn_blocklet_quarantine_create(transaction_, blob_, log_, &q)), 0u);
  EXPECT_FALSE(zn_blocklet_quarantine_has_event(q));
  zn_blocklet_quarantine_report_low_references(q);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(stat(ZN_STAT_QUARANTINE_DISK), 0);
  EXPECT_EQ(stat(ZN_STAT_DISK), disk);
}

// Two low blocklets in one cluster and one in another: one event, the
// pool's state and the BLOB first, one header-log entry per cluster, the
// summary by cluster, and the event's bytes counted twice.
TEST_F(BlockletQuarantine, AnEventKeepsTheStoryInOrder) {
  ASSERT_EQ(stored_[0].cluster, stored_[1].cluster) << "the rig fills one cluster first";
  const i64 disk = stat(ZN_STAT_DISK);
  zn_blocklet_quarantine* q = nullptr;
  ASSERT_EQ(code_of(zn_blocklet_quarantine_create(transaction_, blob_, log_, &q)), 0u);
  record(q, 1, "reference count was 0 and we tried to decrement by 1");
  EXPECT_TRUE(zn_blocklet_quarantine_has_event(q));
  record(q, 0, "attempt to retrieve a blocklet with zero reference count.");
  zn_blocklet_quarantine_report_low_references(q);

  const std::vector<fs::path> found = events();
  ASSERT_EQ(found.size(), 1u);
  const std::vector<Capture> c = captures(found[0]);
  std::vector<std::string> described;
  for (const Capture& k : c) described.push_back(k.name);
  char header[96];
  std::snprintf(header, sizeof header, "original cluster header log entry for cluster %u",
                stored_[0].cluster);
  ASSERT_GE(described.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(described.begin(), described.begin() + 4),
            (std::vector<std::string>{"serialized settings", "serialized states",
                                      "serialized statistics", "BLOB dump"}))
      << "then the working copy";
  EXPECT_EQ(std::count_if(described.begin(), described.end(),
                          [&](const std::string& d) { return d.rfind(header, 0) == 0; }),
            1);
  EXPECT_EQ(described.back(), "Summary");
  EXPECT_EQ(c[3].data, "") << "this store's dumps write nothing";

  char expected[1024];
  std::snprintf(expected, sizeof expected,
                "Cluster %u had the following blocklets with low reference counts:\n"
                "  Blocklet number %u, hash %s, is low: reference count was 0 and we tried to "
                "decrement by 1.\n"
                "  Blocklet number %u, hash %s, is low: attempt to retrieve a blocklet with zero "
                "reference count..\n",
                stored_[0].cluster, stored_[1].index, stored_[1].hash.c_str(), stored_[0].index,
                stored_[0].hash.c_str());
  EXPECT_EQ(c.back().data, expected);

  const i64 used = hx_quarantine_get_disk_usage(zn_zarnel_get_quarantine(pool_));
  EXPECT_GT(used, 0);
  EXPECT_EQ(stat(ZN_STAT_QUARANTINE_DISK), used);
  EXPECT_EQ(stat(ZN_STAT_DISK), disk + used);
}

// The report needs no cluster: a caller that still holds the one it
// recorded in (a stitched store's source read ends while the store holds
// its current cluster) gets its summary, hashes and all, without waiting
// on itself.
TEST_F(BlockletQuarantine, AReportWhileTheRecordedClusterIsHeldNeedsNoCluster) {
  zn_blocklet_quarantine* q = nullptr;
  ASSERT_EQ(code_of(zn_blocklet_quarantine_create(transaction_, blob_, log_, &q)), 0u);
  zn_cluster* held = hold(0);
  ASSERT_NE(held, nullptr);
  zn_blocklet_quarantine_record(q, log_, held, stored_[0].index, kReason, rope_create("d"));
  zn_blocklet_quarantine_report_low_references(q);
  release(held);
  const std::vector<fs::path> found = events();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(captures(found[0]).back().data.find(stored_[0].hash), std::string::npos);
}

// The event is described by its first low blocklet: the reason, the
// cluster and the BLOB.
TEST_F(BlockletQuarantine, TheEventIsDescribedByItsFirstBlocklet) {
  zn_blocklet_quarantine* q = nullptr;
  ASSERT_EQ(code_of(zn_blocklet_quarantine_create(transaction_, blob_, log_, &q)), 0u);
  record(q, 2, "d");
  record(q, 0, "d");
  zn_blocklet_quarantine_report_low_references(q);
  ASSERT_EQ(events().size(), 1u);
  std::string tag;
  for (u64 i = 0; i < zn_blob_get_tag_width(blob_); i++) tag += "5C";
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "%s in cluster %u while processing BLOB %s with serial %u and sequence number "
                "%lu, from BLOB tree %u.",
                kReason, stored_[2].cluster, tag.c_str(), zn_blob_get_serial_number(blob_),
                zn_blob_get_sequence_number(blob_), zn_blob_get_sub_tree_id(blob_));
  const std::vector<Capture> c = captures(events()[0]);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].event, expected);
}

// A retrieve that meets a zero count keeps it: the read delivers the data,
// and its quarantine, reported at the stream's end (holding no cluster),
// leaves an event whose summary names the blocklet.
TEST_F(BlockletQuarantine, ARetrieveOfAZeroCountLeavesAnEvent) {
  const Placed& zero = stored_[1];
  {
    zn_view_testing::StoreStream stream(*engine_->opened_store());
    ASSERT_EQ(stream.open_error(), "");
    zn_cluster* c = nullptr;
    ASSERT_EQ(code_of(zn_cluster_view_check_out(stream.view(), log_, zero.cluster,
                                                ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c)),
              0u);
    zn_cluster_set_reference_count(c, zn_zarnel_get_statistics(pool_), log_, zero.index, 0);
    ASSERT_EQ(code_of(zn_cluster_view_check_in(stream.view(), c, 0)), 0u);
    ASSERT_EQ(code_of(stream.flush()), 0u);
    ASSERT_EQ(code_of(stream.close()), 0u);
  }
  // A BLOB of the three blocklets, in order.
  zn_blob* blob = nullptr;
  ASSERT_EQ(
      code_of(zn_blob_tree_new_blob(zn_zarnel_get_blob_tree(pool_), nullptr, 0, false, &blob)), 0u);
  std::vector<u8> expected;
  for (const Placed& p : stored_) {
    ASSERT_EQ(
        code_of(zn_blob_add_blocklet(blob, expected.size(), p.cluster, 0, p.hash_of.data(),
                                     zn_blob_get_hash_width(blob), static_cast<u32>(p.data.size()),
                                     static_cast<u32>(p.data.size()), 0, nullptr)),
        0u);
    expected.insert(expected.end(), p.data.begin(), p.data.end());
  }
  const std::vector<u8> tag(zn_blob_get_tag_width(blob), 0x7A);
  zn_blob_set_tag(blob, tag.data());
  zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
  ASSERT_EQ(code_of(zn_blob_tree_insert_blob(zn_zarnel_get_blob_tree(pool_), nullptr, false, blob,
                                             ZN_BLOB_LOCK_WRITE, nullptr)),
            0u);
  zn_blob_destroy(blob);

  zn_retrieve_stream* r = nullptr;
  ASSERT_EQ(code_of(zn_retrieve_stream_create(port(), log_, tag.data(), tag.size(),
                                              ZN_RETRIEVE_STREAM_DIRECT, nullptr, &r)),
            0u);
  std::vector<u8> read(expected.size() + 1);
  u64 bytes = 0;
  EXPECT_EQ(code_of(zn_retrieve_stream_read(r, log_, read.data(), read.size(), &bytes)), 0u);
  read.resize(bytes);
  EXPECT_EQ(read, expected);
  EXPECT_EQ(code_of(zn_retrieve_stream_destroy(r)), 0u);

  const std::vector<fs::path> found = events();
  ASSERT_EQ(found.size(), 1u);
  const std::vector<Capture> c = captures(found[0]);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back().name, "Summary");
  char line[256];
  std::snprintf(line, sizeof line,
                "  Blocklet number %u, hash %s, is low: attempt to retrieve a blocklet with zero "
                "reference count..\n",
                zero.index, zero.hash.c_str());
  EXPECT_NE(c.back().data.find(line), std::string::npos) << c.back().data;
  EXPECT_GT(stat(ZN_STAT_QUARANTINE_DISK), 0);
}

// Each capture failing in turn is logged at Warning with the stage's
// text; the recording goes on, and after a first-stage failure nothing
// more is kept.
TEST_F(BlockletQuarantine, EachFailedCaptureIsLoggedAndTheOperationGoesOn) {
  constexpr const char* kInitial = "Error collecting initial corruption forensics.";
  constexpr const char* kSubsequent = "Error collecting subsequent corruption forensics.";
  constexpr const char* kFinal = "Error collecting final corruption forensics.";
  // A run without limits gives each capture's name, its size (data and
  // description) and its data's.
  std::vector<std::string> names;
  std::vector<u64> sizes, datas;
  {
    zn_blocklet_quarantine* q = nullptr;
    ASSERT_EQ(code_of(zn_blocklet_quarantine_create(transaction_, blob_, log_, &q)), 0u);
    record(q, 0, "d");
    zn_blocklet_quarantine_report_low_references(q);
    ASSERT_EQ(events().size(), 1u);
    const fs::path event = events()[0];
    for (const Capture& k : captures(event)) names.push_back(k.name);
    sizes.assign(names.size(), 0);
    datas.assign(names.size(), 0);
    for (const auto& entry : fs::directory_iterator(event)) {
      const u64 n = std::stoul(entry.path().stem().string().substr(0, 2));
      ASSERT_LT(n, names.size());
      sizes[n] += fs::file_size(entry.path());
      if (entry.path().extension() == ".dat") datas[n] = fs::file_size(entry.path());
    }
    std::error_code ignored;
    fs::remove_all(event, ignored);
  }
  // The first capture whose name starts with `prefix`.
  auto capture = [&](const std::string& prefix) {
    for (u64 i = 0; i < names.size(); i++)
      if (names[i].rfind(prefix, 0) == 0) return i;
    ADD_FAILURE() << "no capture " << prefix;
    return u64{0};
  };
  struct Row {
    const char* what;
    i64 events;                       // the store's event limit
    u64 fail_capture;                 // the first capture past the quota (~0 none)
    std::vector<const char*> logged;  // each logged once at Warning
    bool event;                       // an event directory is left
    bool summary;                     // with a "Summary" naming the blocklets
  };
  // Past the quota everything after fails too, but the summary, smaller
  // than a header-log entry, fits in what that entry left: it shows the
  // blocklets recorded after the entry was lost. The BLOB dump is empty:
  // no quota refuses it.
  ASSERT_LT(datas[capture("Summary")], datas[capture("original cluster header log entry")]);
  const Row rows[] = {
      {"event refused", 0, ~u64{0}, {kInitial}, false, false},
      {"settings",
       HX_QUARANTINE_EVENTS_UNLIMITED,
       capture("serialized settings"),
       {kInitial},
       true,
       false},
      {"statistics",
       HX_QUARANTINE_EVENTS_UNLIMITED,
       capture("serialized statistics"),
       {kInitial},
       true,
       false},
      {"working copy",
       HX_QUARANTINE_EVENTS_UNLIMITED,
       capture("BLOB dump") + 1,
       {kInitial},
       true,
       false},
      {"header-log entry",
       HX_QUARANTINE_EVENTS_UNLIMITED,
       capture("original cluster header log entry"),
       {kSubsequent},
       true,
       true},
      {"summary", HX_QUARANTINE_EVENTS_UNLIMITED, capture("Summary"), {kFinal}, true, false},
      {"none", HX_QUARANTINE_EVENTS_UNLIMITED, ~u64{0}, {}, true, true},
  };
  u32 round = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Room for what comes before the failing capture, one byte short of it
    // (a capture reserves its data first; descriptions follow it).
    i64 quota = INT64_MAX;
    if (r.fail_capture != ~u64{0}) {
      quota = 0;
      for (u64 i = 0; i < r.fail_capture; i++) quota += static_cast<i64>(sizes[i]);
      quota += static_cast<i64>(datas[r.fail_capture]) - 1;
    }
    limit_store(quota, r.events, round++);
    std::vector<u64> before;
    for (const char* text : {kInitial, kSubsequent, kFinal})
      before.push_back(lines_.warnings(text));
    zn_blocklet_quarantine* q = nullptr;
    ASSERT_EQ(code_of(zn_blocklet_quarantine_create(transaction_, blob_, log_, &q)), 0u);
    record(q, 0, "first");
    EXPECT_TRUE(zn_blocklet_quarantine_has_event(q)) << "a failed one counts as having one";
    record(q, 2, "second");
    zn_blocklet_quarantine_report_low_references(q);
    u64 i = 0;
    for (const char* text : {kInitial, kSubsequent, kFinal}) {
      const bool expected = std::find(r.logged.begin(), r.logged.end(), text) != r.logged.end();
      EXPECT_EQ(lines_.warnings(text), before[i++] + (expected ? 1 : 0)) << text;
    }
    const std::vector<fs::path> found = events();
    ASSERT_EQ(found.size(), r.event ? 1u : 0u);
    if (!r.event) continue;
    const std::vector<Capture> c = captures(found[0]);
    const bool summary = !c.empty() && c.back().name == "Summary" &&
                         c.back().data.find("Blocklet number") != std::string::npos;
    EXPECT_EQ(summary, r.summary);
  }
}

}  // namespace zn_blocklet_quarantine_test
}  // namespace
