// The repair of a BLOB sub-tree. Each corruption code is made the way it
// arises, by damaging the files of a populated sub-tree (the index deleted
// or overwritten, the heap deleted or its header zeroed, the files
// closed under it, the directory moved away), and the repair must bring
// every BLOB whose heap header is intact back with its records and its
// counts: the heap's when trusted, the tenure threshold otherwise. The
// rebuilt index entries are compared with fixed parts built here from the
// header layout tables, versions 1 and 2 included.
#include <openssl/evp.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/disk/hx_strand.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_repair.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_blob_repair_test {

using hx_disk_test::CapturedLog;
using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;
using zn_blob_store_testing::Header;
using zn_blob_store_testing::header_of;
using zn_blob_store_testing::kSubTree;
using zn_blob_store_testing::List;
using zn_blob_store_testing::list_of;
using zn_blob_store_testing::open_store;
using zn_blob_store_testing::read_all;
using zn_blob_store_testing::serialised_list;
using zn_blob_store_testing::small_settings;
using zn_blob_store_testing::tag_of;

constexpr u32 kTenure = 4000;
constexpr u64 kBlobs = 12;
constexpr u64 kPartlyDeleted = 50;  // its BLOB count went to 0 before the damage
constexpr u64 kTorn = 60;           // its heap header fails its digest

Bytes md5_of(const Bytes& b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), digest, &n, EVP_md5(), nullptr);
  return Bytes(digest, digest + n);
}

void be(Bytes& b, u64 v, int width) {
  for (int i = width - 1; i >= 0; i--) b.push_back(static_cast<u8>(v >> (8 * i)));
}

// The counts BLOB n is stored with.
u32 blob_count_of(u64 n) { return static_cast<u32>(n + 1); }
u32 blocklet_count_of(u64 n) { return static_cast<u32>(2 * n + 3); }

// The version 3 fixed part of header_of(n) with counts, from the layout
// table.
Bytes v3_fixed(u64 n, u32 blob_count, u32 blocklet_count) {
  Bytes b = {0xEA, 0xEB, 0xE8, 0x4E};
  be(b, 3, 4);
  be(b, 1000 * n + 17, 8);  // length
  be(b, 0, 8);              // blocklet count
  be(b, blob_count, 4);
  be(b, 2, 4);       // unique clusters
  be(b, 10 + n, 4);  // lowest
  be(b, 20 + n, 4);  // highest
  be(b, 100 + n, 8);
  be(b, blocklet_count, 4);
  be(b, 0, 8);    // metadata blocklets
  be(b, 0, 8);    // metadata length
  be(b, 128, 4);  // flags: "Support non-linear"
  be(b, 0, 8);    // non-linear segments
  b.resize(104, 0);
  return b;
}

// A version 1 or 2 fixed part (41 or 81 bytes) with one reference count;
// `magic` false is the form written before the magic existed.
Bytes old_fixed(u32 version, bool magic, u64 n, u32 references) {
  Bytes b;
  if (magic) {
    b = {0xEA, 0xEB, 0xE8, 0x4E};
    be(b, version, 4);
  } else {
    b.assign(8, 0);
  }
  be(b, 500 + n, 8);  // length
  be(b, 0, 8);        // blocklet count
  be(b, references, 4);
  b.push_back(0x80);  // flags, low eight bits
  be(b, 1, 4);        // unique clusters
  be(b, 30 + n, 4);
  be(b, 40 + n, 4);
  if (version == 2) {
    be(b, 900 + n, 8);
    b.resize(81, 0);
  }
  return b;
}

// An old part as the index holds it: widened to 104 bytes, the magic and
// its version in front, zeros after.
Bytes widened(Bytes fixed, u32 version) {
  const Bytes head = {0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, static_cast<u8>(version)};
  std::copy(head.begin(), head.end(), fixed.begin());
  fixed.resize(104, 0);
  return fixed;
}

Bytes tagged(const Bytes& fixed, const Bytes& tag) {
  Bytes b = fixed;
  b.insert(b.end(), tag.begin(), tag.end());
  const Bytes digest = md5_of(b);
  b.insert(b.end(), digest.begin(), digest.end());
  return b;
}

struct Entry {
  Bytes tag, user_data;
  u64 address;
  bool operator==(const Entry& o) const {
    return tag == o.tag && user_data == o.user_data && address == o.address;
  }
};

void remove_file(const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0) << path; }

void overwrite(const std::string& path, u64 offset, u64 length, u8 value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(static_cast<std::streamoff>(offset));
  const std::string bytes(length, static_cast<char>(value));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& f : files_below(path)) out.push_back(f);
    } else {
      out.push_back(path);
    }
  }
  ::closedir(d);
  return out;
}

Bytes contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class BlobRepair : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    settings_ = small_settings();
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBTenureThreshold_, kTenure);
    zn_settings_set_integer(settings_, ZN_SETTING_StoreBlobReferenceCountsInHeap, 1);
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBTreeRepairBatchBlocks, 16);
    states_ = zn_states_create();
    statistics_ = zn_statistics_create();
    blob_dir_ = dir_ + "/blobs/";
    live_ = blob_dir_ + "00000005/";
    ASSERT_EQ(code_of(zn_blob_bplus_tree_create_empty(blob_dir_.c_str(), kSubTree, settings_,
                                                      nullptr, nullptr)),
              0u);
    ASSERT_EQ(open(), 0u);
  }
  void TearDown() override {
    if (tree_ != nullptr) zn_blob_bplus_tree_close(tree_, nullptr);
    if (states_ != nullptr) zn_states_destroy(states_);
    if (statistics_ != nullptr) zn_statistics_destroy(statistics_);
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  u32 open() {
    EXPECT_EQ(code_of(zn_blob_bplus_tree_create(&tree_, nullptr, kSubTree, blob_dir_.c_str(),
                                                settings_, states_, statistics_, nullptr, 0,
                                                &Handler::call, &handler_)),
              0u);
    return code_of(zn_blob_bplus_tree_open(tree_, nullptr));
  }
  void close() {
    zn_blob_bplus_tree_close(tree_, nullptr);
    tree_ = nullptr;
  }
  u32 reopen() {
    close();
    return open();
  }

  // BLOB n: header_of(n) with its counts, a record of three blocklets and
  // one of two (so its strand has data past the header).
  void store(u64 n) {
    Header h(header_of(settings_, n));
    zn_blob_header_set_reference_counts(h, blob_count_of(n), blocklet_count_of(n));
    List first(list_of(0, 3)), second(list_of(3, 2));
    zn_blob_store* s = nullptr;
    ASSERT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree_, h, first, nullptr, &s)), 0u);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 3, second, nullptr)), 0u);
    zn_blob_bplus_tree_free_blob_store(s);
  }

  void populate(u64 count = kBlobs) {
    for (u64 n = 1; n <= count; n++) store(n);
  }

  // A BLOB whose delete had begun: its BLOB count is 0 in the heap.
  void store_partly_deleted() {
    store(kPartlyDeleted);
    zn_blob_store* s = nullptr;
    ASSERT_EQ(code_of(open_store(tree_, tag_of(kPartlyDeleted), &s)), 0u);
    Header h(zn_blob_bplus_tree_store_get_header(s));
    zn_blob_header_set_reference_counts(h, 0, 1);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_write_header(s, h, false, nullptr)), 0u);
    zn_blob_bplus_tree_free_blob_store(s);
  }

  // A strand whose first segment is a tagged header with a wrong digest
  // (a torn write the heap's own checks cannot see); its bytes.
  Bytes plant_torn() {
    const Bytes tag = tag_of(kTorn);
    Bytes head = tagged(v3_fixed(kTorn, 1, 1), tag);
    head.back() ^= 0x5A;
    plant(tag, v3_fixed(kTorn, 1, 1), {head});
    return head;
  }

  void plant(Bytes tag, Bytes user_data, std::vector<Bytes> segments) {
    std::vector<hx_block> blocks;
    for (Bytes& b : segments) blocks.push_back({b.data(), b.size()});
    hx_block k{tag.data(), tag.size()}, u{user_data.data(), user_data.size()};
    hx_strand* s = nullptr;
    ASSERT_EQ(code_of(hx_strand_create(tree_->strands, &k, &u, blocks, nullptr, &s)), 0u);
    hx_strand_close(s);
  }

  // Runs a whole repair; its start's and finish's codes.
  std::pair<u32, u32> repair(log_object* log, hx_quarantine* quarantine = nullptr,
                             u32 threads = 1) {
    struct zn_blob_bplus_tree_repair* r = zn_blob_bplus_tree_repair_create(tree_);
    zn_blob_bplus_tree_repair_set_quarantine(r, quarantine);
    const u32 started = code_of(zn_blob_bplus_tree_repair(r, log));
    u32 finished = started;
    if (started == 0) {
      // Batches on several threads at once, as the work queue runs them;
      // a thread told to wait lets the others hold the work.
      auto run = [r, threads, log] {
        bool wait = false;
        while (!zn_blob_bplus_tree_repair_batch(r, threads == 1 ? log : nullptr, &wait)) {
          if (wait) std::this_thread::yield();
        }
      };
      std::vector<std::thread> pool;
      for (u32 t = 1; t < threads; t++) pool.emplace_back(run);
      run();
      for (std::thread& t : pool) t.join();
      finished = code_of(zn_blob_bplus_tree_repair_finish(r, log));
    }
    zn_blob_bplus_tree_repair_destroy(r);
    return {started, finished};
  }

  // Every index entry in key order.
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    zn_blob_bplus_tree_iterator* it = nullptr;
    EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_FROM,
                                                         ZN_BLOB_FORWARD, nullptr, nullptr, &it)),
              0u);
    if (it == nullptr) return out;
    while (!zn_blob_bplus_tree_iterator_at_end(it)) {
      const u8* k = zn_blob_bplus_tree_iterator_get_key(it);
      const u8* u = zn_blob_bplus_tree_iterator_get_user_data(it);
      out.push_back(
          {Bytes(k, k + 16), Bytes(u, u + 104), zn_blob_bplus_tree_iterator_get_address(it)});
      if (code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)) != 0) break;
    }
    zn_blob_bplus_tree_iterator_destroy(it);
    return out;
  }

  bool present(u64 n) {
    for (const Entry& e : entries())
      if (e.tag == tag_of(n)) return true;
    return false;
  }

  // BLOB n reads back with both records and the counts given.
  void expect_back(u64 n, u32 blob_count, u32 blocklet_count) {
    SCOPED_TRACE(n);
    zn_blob_store* s = nullptr;
    ASSERT_EQ(code_of(open_store(tree_, tag_of(n), &s)), 0u);
    Header h(zn_blob_bplus_tree_store_get_header(s));
    EXPECT_EQ(zn_blob_header_get_blob_reference_count(h), blob_count);
    EXPECT_EQ(zn_blob_header_get_blocklet_reference_count(h), blocklet_count);
    EXPECT_EQ(zn_blob_header_get_length(h), 1000 * n + 17);
    List all(zn_blob_blocklet_list_create(8, true)), expected(list_of(0, 5));
    EXPECT_EQ(code_of(read_all(s, all)), 0u);
    EXPECT_EQ(serialised_list(all), serialised_list(expected));
    zn_blob_bplus_tree_free_blob_store(s);
  }

  void expect_all_back(bool trusted, u64 count = kBlobs) {
    for (u64 n = 1; n <= count; n++)
      expect_back(n, trusted ? blob_count_of(n) : kTenure, blocklet_count_of(n));
  }

  void expect_healthy() {
    EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));
    EXPECT_EQ(tree_->corruption_code.load(), 0u);
    EXPECT_FALSE(tree_->corruption_reported.load());
  }

  zn_settings* settings_ = nullptr;
  zn_states* states_ = nullptr;
  zn_statistics* statistics_ = nullptr;
  std::string blob_dir_, live_;
  Handler handler_;
  zn_blob_bplus_tree* tree_ = nullptr;
};

// ------------------------------------------------------------ by code

// Each code made from its damage; the repair brings every BLOB back with
// its records and counts, and the sub-tree serves again. The heap deleted
// (332) leaves nothing to bring back: the sub-tree comes back empty.
TEST_F(BlobRepair, EachCodeComesBackFromItsDamage) {
  struct Case {
    const char* damage;
    u32 code;
    bool blobs_survive;
  };
  const std::vector<Case> cases = {
      {"index deleted", 331, true},         {"index overwritten", 211, true},
      {"heap header zeroed", 311, true},    {"heap deleted", 332, false},
      {"files closed under it", 351, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    populate();
    const std::string damage = c.damage;
    if (damage == "files closed under it") {
      // The files go away under a running sub-tree; the next change meets
      // a heap that is not open.
      ASSERT_EQ(code_of(hx_strand_system_detach(tree_->strands, nullptr)), 0u);
      Header h(header_of(settings_, 99));
      zn_blob_store* s = nullptr;
      EXPECT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree_, h, nullptr, nullptr, &s)),
                static_cast<u32>(ZN_ERROR_TEMPORARILY_UNAVAILABLE));
    } else {
      close();
      if (damage == "index deleted") {
        remove_file(live_ + "blob_index.dat");
        remove_file(live_ + "blob_index_journal.dat");
      } else if (damage == "index overwritten") {
        overwrite(live_ + "blob_index.dat", 0, 4096, 0xA5);
      } else if (damage == "heap header zeroed") {
        overwrite(live_ + "blob_data.dat", 0, 64, 0);
      } else {
        remove_file(live_ + "blob_data.dat");
      }
      EXPECT_EQ(open(), static_cast<u32>(ZN_ERROR_TEMPORARILY_UNAVAILABLE));
    }
    ASSERT_EQ(tree_->corruption_code.load(), c.code);
    CapturedLog log;
    EXPECT_EQ(repair(log.get()), std::make_pair(0u, 0u));
    EXPECT_TRUE(log.has(LOG_INFORMATION, "repair succeeded."));
    expect_healthy();
    if (c.blobs_survive) {
      expect_all_back(true);
    } else {
      EXPECT_TRUE(entries().empty());
    }
    // The repaired sub-tree opens as it was left.
    ASSERT_EQ(reopen(), 0u);
    EXPECT_EQ(entries().size(), c.blobs_survive ? kBlobs : 0u);
    // The next case starts afresh.
    close();
    hx_disk_test::remove_tree(live_);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_create_empty(blob_dir_.c_str(), kSubTree, settings_,
                                                      nullptr, nullptr)),
              0u);
    ASSERT_EQ(open(), 0u);
  }
}

// A sub-tree whose directory was reported missing but is whole again (an
// interrupted swap's copy put back by the directory recovery) comes back
// without a rebuild: the index is the one it had, entry for entry.
TEST_F(BlobRepair, ADirectoryFoundWholeAgainIsReattachedWithoutARebuild) {
  populate();
  const std::vector<Entry> before = entries();
  const std::string temp = blob_dir_ + "00000005_temp";
  ASSERT_EQ(::rename(live_.c_str(), temp.c_str()), 0);
  // What an operation that found the directory gone leaves behind.
  tree_->corruption_code = ZN_BLOB_CORRUPTION_DIRECTORY_MISSING;
  tree_->corruption_reported = true;
  CapturedLog log;
  EXPECT_EQ(repair(log.get()), std::make_pair(0u, 0u));
  EXPECT_TRUE(log.has(LOG_WARNING, "Recovering from " + temp));
  EXPECT_FALSE(log.has(LOG_INFORMATION, "Recovered keys"));
  expect_healthy();
  EXPECT_EQ(entries(), before);
  expect_all_back(true);
}

// The directory gone with everything in it: an empty sub-tree is made and
// serves again.
TEST_F(BlobRepair, ADirectoryGoneForGoodComesBackEmpty) {
  populate();
  hx_disk_test::remove_tree(live_);
  tree_->corruption_code = ZN_BLOB_CORRUPTION_DIRECTORY_MISSING;
  tree_->corruption_reported = true;
  CapturedLog log;
  EXPECT_EQ(repair(log.get()), std::make_pair(0u, 0u));
  // Whether the directory is made again by the recovery or the index's
  // own files come back first, the heap is new and nothing is left to
  // find in it.
  EXPECT_TRUE(log.has(LOG_WARNING, "data reported missing and recreated."));
  expect_healthy();
  EXPECT_TRUE(entries().empty());
  store(1);
  expect_back(1, blob_count_of(1), blocklet_count_of(1));
}

// A code the repair does not know is refused and stays.
TEST_F(BlobRepair, AnUnknownCodeIsNotRepairable) {
  tree_->corruption_code = 999;
  tree_->corruption_reported = true;
  CapturedLog log;
  EXPECT_EQ(repair(log.get()).first, static_cast<u32>(ZN_ERROR_STORE_INTERNAL));
  EXPECT_TRUE(log.has(LOG_ERROR, "Error code 999 is not repairable."));
  EXPECT_EQ(tree_->corruption_code.load(), 999u);
}

// A repair finished before its scan ended is cancelled: the code and the
// reported flag stay (no second handler call), the sub-tree stays out of
// service, and a new repair brings it back.
TEST_F(BlobRepair, ACancelledRepairKeepsTheCodeAndMayRunAgain) {
  populate();
  close();
  remove_file(live_ + "blob_index.dat");
  remove_file(live_ + "blob_index_journal.dat");
  ASSERT_EQ(open(), static_cast<u32>(ZN_ERROR_TEMPORARILY_UNAVAILABLE));
  const u32 calls = handler_.calls;
  struct zn_blob_bplus_tree_repair* r = zn_blob_bplus_tree_repair_create(tree_);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_repair(r, nullptr)), 0u);
  u64 done = 0, remaining = 0;
  zn_blob_bplus_tree_repair_get_progress(r, &done, &remaining);
  EXPECT_GT(remaining, 0u);
  CapturedLog log;
  EXPECT_EQ(code_of(zn_blob_bplus_tree_repair_finish(r, log.get())),
            static_cast<u32>(ZN_ERROR_CANCELLED));
  zn_blob_bplus_tree_repair_destroy(r);
  EXPECT_TRUE(log.has(LOG_ERROR, "repair cancelled."));
  EXPECT_NE(tree_->corruption_code.load(), 0u);
  EXPECT_TRUE(tree_->corruption_reported.load());
  EXPECT_FALSE(zn_blob_bplus_tree_is_available(tree_));
  EXPECT_EQ(handler_.calls, calls);

  EXPECT_EQ(repair(nullptr), std::make_pair(0u, 0u));
  expect_healthy();
  expect_all_back(true);
}

// ------------------------------------------------------------ what comes back

// Counts are the heap's only when the heap keeps them (the setting) and
// they were never lost (the state); otherwise every BLOB gets tenure and
// the state records that the counts are not to be trusted.
TEST_F(BlobRepair, CountsAreTheHeapsOnlyWhenTrusted) {
  struct Case {
    i64 in_heap, trusted_state;
    bool trusted;
  };
  const std::vector<Case> cases = {{1, 1, true}, {0, 1, false}, {1, 0, false}, {0, 0, false}};
  populate();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in heap " << c.in_heap << ", state " << c.trusted_state);
    zn_settings_set_integer(settings_, ZN_SETTING_StoreBlobReferenceCountsInHeap, c.in_heap);
    zn_states_set(states_, ZN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, c.trusted_state);
    zn_states_set(states_, ZN_STATES_BLOB_REFERENCE_COUNTS_INVALID, 0);
    close();
    remove_file(live_ + "blob_index.dat");
    remove_file(live_ + "blob_index_journal.dat");
    ASSERT_EQ(open(), static_cast<u32>(ZN_ERROR_TEMPORARILY_UNAVAILABLE));
    CapturedLog log;
    ASSERT_EQ(repair(log.get()), std::make_pair(0u, 0u));
    expect_all_back(c.trusted);
    EXPECT_EQ(zn_states_get(states_, ZN_STATES_BLOB_REFERENCE_COUNTS_INVALID), c.trusted ? 0 : 1);
    EXPECT_EQ(log.has(LOG_WARNING, "Giving all BLOBs tenure."), !c.trusted);
    // Put the heap's counts back for the next case.
    close();
    hx_disk_test::remove_tree(live_);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_create_empty(blob_dir_.c_str(), kSubTree, settings_,
                                                      nullptr, nullptr)),
              0u);
    ASSERT_EQ(open(), 0u);
    zn_settings_set_integer(settings_, ZN_SETTING_StoreBlobReferenceCountsInHeap, 1);
    populate();
  }
}

// A BLOB whose delete had begun stays deleted, with its line; a header
// that fails its digest is skipped with a Warning naming its address and
// kept in a quarantine event, and everything else still comes back.
TEST_F(BlobRepair, PartlyDeletedAndTornHeadersDoNotStopTheRest) {
  populate();
  store_partly_deleted();
  const Bytes torn = plant_torn();
  u64 torn_address = 0;
  for (const Entry& e : entries())
    if (e.tag == tag_of(kTorn)) torn_address = e.address;
  close();
  remove_file(live_ + "blob_index.dat");
  remove_file(live_ + "blob_index_journal.dat");
  ASSERT_EQ(open(), static_cast<u32>(ZN_ERROR_TEMPORARILY_UNAVAILABLE));

  const std::string qdir = dir_ + "/quarantine";
  hx_quarantine* q = nullptr;
  ASSERT_EQ(code_of(hx_quarantine_create(nullptr, 0, qdir.c_str(), 1 << 20,
                                         HX_QUARANTINE_EVENTS_UNLIMITED, &q)),
            0u);
  CapturedLog log;
  EXPECT_EQ(repair(log.get(), q), std::make_pair(0u, 0u));
  hx_quarantine_destroy(q);

  expect_healthy();
  expect_all_back(true);
  EXPECT_FALSE(present(kPartlyDeleted));
  EXPECT_FALSE(present(kTorn));
  EXPECT_TRUE(log.has(LOG_WARNING, "repair not recovering partially deleted BLOB " +
                                       std::string("7A0000000000000000000000000000") + "32"));
  EXPECT_TRUE(log.has(LOG_WARNING, "at address " + std::to_string(torn_address)));
  // The torn header's bytes are the one capture of the quarantine.
  std::vector<Bytes> captured;
  for (const std::string& f : files_below(qdir))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".dat") == 0) captured.push_back(contents(f));
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], torn);
}

// Batches of 16 heap blocks on four threads at once rebuild the same index
// as one thread does, and a repeated repair gives it again.
TEST_F(BlobRepair, BatchesOnSeveralThreadsRebuildTheSameIndex) {
  populate(48);
  const std::vector<Entry> before = entries();
  for (u32 threads : {4u, 1u}) {
    SCOPED_TRACE(threads);
    close();
    overwrite(live_ + "blob_index.dat", 0, 4096, 0xA5);
    ASSERT_EQ(open(), static_cast<u32>(ZN_ERROR_TEMPORARILY_UNAVAILABLE));
    ASSERT_EQ(tree_->corruption_code.load(), 211u);
    EXPECT_EQ(repair(nullptr, nullptr, threads), std::make_pair(0u, 0u));
    expect_healthy();
    EXPECT_EQ(entries(), before);
  }
  expect_all_back(true, 48);
}

// ------------------------------------------------------------ golden entries

// Rebuilt entries equal fixed parts built from the layout tables: version
// 3 as it was written, versions 1 and 2 (with the magic and from before
// it) widened to 104 bytes; with untrusted counts the BLOB count field is
// the tenure threshold and nothing else moves.
TEST_F(BlobRepair, RebuiltEntriesAreTheFixedPartsOfTheTables) {
  struct Old {
    u64 n;
    u32 version;
    bool magic;
  };
  const std::vector<Old> olds = {{70, 1, true}, {71, 2, true}, {72, 1, false}, {73, 2, false}};
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    zn_states_set(states_, ZN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, trusted ? 1 : 0);
    populate(3);
    std::vector<std::pair<Bytes, Bytes>> expected;  // tag, entry
    for (u64 n = 1; n <= 3; n++)
      expected.emplace_back(
          tag_of(n), v3_fixed(n, trusted ? blob_count_of(n) : kTenure, blocklet_count_of(n)));
    for (const Old& o : olds) {
      const Bytes fixed = old_fixed(o.version, o.magic, o.n, 6);
      plant(tag_of(o.n), widened(fixed, o.version), {tagged(fixed, tag_of(o.n))});
      expected.emplace_back(
          tag_of(o.n), widened(old_fixed(o.version, true, o.n, trusted ? 6 : kTenure), o.version));
    }
    close();
    remove_file(live_ + "blob_index.dat");
    remove_file(live_ + "blob_index_journal.dat");
    ASSERT_EQ(open(), static_cast<u32>(ZN_ERROR_TEMPORARILY_UNAVAILABLE));
    ASSERT_EQ(repair(nullptr), std::make_pair(0u, 0u));
    const std::vector<Entry> got = entries();
    ASSERT_EQ(got.size(), expected.size());
    for (u64 i = 0; i < got.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].tag, expected[i].first);
      EXPECT_EQ(got[i].user_data, expected[i].second);
    }
    close();
    hx_disk_test::remove_tree(live_);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_create_empty(blob_dir_.c_str(), kSubTree, settings_,
                                                      nullptr, nullptr)),
              0u);
    ASSERT_EQ(open(), 0u);
  }
}

// A sub-tree whose open failed before reading its last sequence number
// hands out tags after the recovered ones once repaired.
TEST_F(BlobRepair, NewTagsFollowTheRecoveredOnes) {
  u8 tag[16];
  for (int i = 0; i < 3; i++) zn_blob_bplus_tree_next_sequence_tag(tree_, tag);
  Header h(header_of(settings_, 1));
  zn_blob_header_set_tag(h, tag);
  zn_blob_store* s = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree_, h, nullptr, nullptr, &s)), 0u);
  zn_blob_bplus_tree_free_blob_store(s);
  close();
  remove_file(live_ + "blob_index.dat");
  remove_file(live_ + "blob_index_journal.dat");
  ASSERT_EQ(open(), static_cast<u32>(ZN_ERROR_TEMPORARILY_UNAVAILABLE));
  ASSERT_EQ(repair(nullptr), std::make_pair(0u, 0u));
  u8 next[16];
  zn_blob_bplus_tree_next_sequence_tag(tree_, next);
  EXPECT_EQ(next[15], tag[15] + 1);
}

}  // namespace zn_blob_repair_test
}  // namespace
