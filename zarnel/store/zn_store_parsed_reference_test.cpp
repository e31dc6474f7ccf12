// The parsed store's operations for callers that know more than the data:
// storing by hash (with and without a cluster hint), in a cluster a peer
// names (tolerating missing blocklets or not), probing without storing,
// and adding references to a BLOB stored already. The fixture is the
// rig's pool over fake clusters, index and matcher; what each case
// expects follows from the storing rules: a reference raises the stored
// copy's count by one, a miss stores nothing and moves nothing, a blocklet
// a named cluster lacks is code 6 and leaves the store usable.
#include "zarnel/store/zn_store_parsed.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/store/zn_parsed_store_testing.h"

namespace {
namespace zn_store_parsed_reference_test {

using zn_parsed_store_testing::Blocklet;
using zn_parsed_store_testing::Bytes;
using zn_parsed_store_testing::code_of;
using zn_parsed_store_testing::text_kept;

// The rig supplies the pool, its transaction_ and the fakes behind it; the helpers here build
// states a plain store does not give, such as a copy without its data or a finished BLOB to add
// references to. Each case gets a fresh rig, so numbers such as cluster 1 and a starting count of
// 1 hold only within one case.
class StoreParsedReference : public zn_parsed_store_testing::Rig {
 protected:
  // Runs on the rig's one transaction, which carries one store at a time, so a case ends or
  // finishes its store before it creates another. The check is an EXPECT because a fatal assertion
  // cannot be used in a function that returns a value.
  zn_store_parsed* create(bool check_data = false) {
    zn::parsed_store_options options;
    options.check_data = check_data;
    zn_store_parsed* s = nullptr;
    EXPECT_EQ(code_of(zn_store_parsed_create(transaction_, &options, nullptr, &s)), 0u);
    return s;
  }

  // Cancels only a store still running, since one that finished or failed has already ended, and
  // then destroys it in both cases.
  void end(zn_store_parsed* s) {
    if (!zn_store_parsed_has_ended(s)) {
      EXPECT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
    }
    zn_store_parsed_destroy(s);
  }

  // Marks b's copy in cluster `c` as a placeholder: the cluster has lost
  // its data.
  void lose_data(u32 c, const Blocklet& b) {
    // The view argument can be null because the rig's fake answers for the view. The check-out is
    // paired with the check-in below, so the flag is set on the cluster the later calls will meet.
    zn_cluster* cluster = nullptr;
    ASSERT_EQ(code_of(zn_cluster_view_check_out(nullptr, nullptr, c, 1, &cluster)), 0u);
    // The index is signed because a negative value means the hash is not in the cluster; it is
    // tested before the cast to unsigned.
    const i64 at = zn_cluster_find_blocklet(cluster, b.parsed.hash.bytes);
    ASSERT_GE(at, 0);
    // The entry itself stays, with its hash and its count. That is why the flagged rows below
    // still expect a count of 1 where an absent blocklet has 0.
    zn_cluster_set_blocklet_flags(cluster, static_cast<u32>(at), ZN_BLOCKLET_FLAG_PLACEHOLDER,
                                  true);
    ASSERT_EQ(code_of(zn_cluster_view_check_in(nullptr, cluster, 0)), 0u);
  }

  // A finished BLOB of `blocklets` under `tag`.
  void store_blob(const Bytes& tag, std::vector<Blocklet*> blocklets) {
    // Leaves a BLOB with one reference. A blocklet passed to two calls is stored once and referred
    // to twice, so its own count follows the number of BLOBs that use it.
    zn_store_parsed* s = create();
    for (Blocklet* b : blocklets)
      ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, b->ptr())), 0u);
    ASSERT_EQ(code_of(zn_store_parsed_finish(s, nullptr, tag.data())), 0u);
    zn_store_parsed_destroy(s);
  }

  // Returns the raw error so that a case can read its text before code_of takes the code. The
  // argument between skip_verify and keep is fixed at true; the concurrent case below calls the
  // function directly and passes false there.
  u64 increment(const Bytes& tag, u32 count, bool skip_verify = false, bool keep = false,
                zn_operation_statistics* statistics = nullptr) {
    return zn_store_parsed_increment_reference_count(transaction_, nullptr, tag.data(), count,
                                                     skip_verify, true, keep, statistics);
  }
};

// ------------------------------------------------------------ by hash and in a cluster

// Where the blocklet is before the call.
enum class Held { nowhere, indexed, in_hint_only, flagged };

// One row gives the state before the call and all that may change after it. For `held`, indexed
// means in the cluster and in the index, in_hint_only means in the cluster with no index entry,
// and flagged means indexed with the data then lost.
struct PeerCase {
  const char* name;
  bool in_cluster;        // zn_store_parsed_in_cluster, else zn_store_parsed_hashes
  Held held;              // where the pool holds the blocklet
  bool tolerate_missing;  // in_cluster only
  u32 code;               // expected
  bool stored;            // an element was appended and the offset moved
  // Read in the cluster the row set up, where a copy starts at 1: 2 means a reference was added, 1
  // that the copy was left alone, 0 that the cluster has no such entry.
  u32 count_after;        // the stored copy's count afterwards
  bool corrupt;           // the BLOB marked possibly corrupt
};

TEST_F(StoreParsedReference, PeerBlockletsByHashAndInANamedCluster) {
  // Missing data is an ordinary miss by hash (code 0, nothing stored) but an error in a named
  // cluster, unless tolerated. Tolerated, the element is appended and the BLOB marked corrupt,
  // even where no copy exists to count; a flagged copy still gains its reference, from 1 to 2.
  const PeerCase cases[] = {
      {"hash held", false, Held::indexed, false, 0, true, 2, false},
      {"hash lacking", false, Held::nowhere, false, 0, false, 0, false},
      {"hash in the hinted cluster only", false, Held::in_hint_only, false, 0, true, 2, false},
      {"hash whose copy lost its data", false, Held::flagged, false, 0, false, 1, false},
      {"cluster holds it", true, Held::indexed, false, 0, true, 2, false},
      {"cluster lacks it", true, Held::nowhere, false, ZN_ERROR_CORRUPTION, false, 0, false},
      {"cluster lacks it, tolerated", true, Held::nowhere, true, 0, true, 0, true},
      {"cluster copy flagged", true, Held::flagged, false, ZN_ERROR_CORRUPTION, false, 1, false},
      {"cluster copy flagged, tolerated", true, Held::flagged, true, 0, true, 2, true},
  };
  // The rows share one pool, so each needs data of its own: a blocklet left by an earlier row
  // would turn a "nowhere" row into a match. Nine rows use seeds 501 to 509, 601 to 609 and 702 to
  // 710, which do not overlap.
  u32 seed = 1;
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Blocklet first = data(3000, 500 + seed);
    Blocklet b = data(2000, 600 + seed);
    seed++;
    // A cluster the peer names, holding b unless it is held nowhere.
    const u32 cluster = stored({&first});
    if (c.held != Held::nowhere) clusters_->add_blocklet(cluster, b.data);
    if (c.held == Held::indexed || c.held == Held::flagged)
      index_->seed(b.parsed.hash.bytes, cluster);
    // Comes after the blocklet was added, since the flag is set on an entry found by its hash.
    if (c.held == Held::flagged) lose_data(cluster, b);
    // 0 is no hint. The indexed rows pass 0 as well, so their match has to come from the index,
    // while the hinted row has no index entry to help it.
    const u32 hint = c.held == Held::in_hint_only ? cluster : 0;

    zn_store_parsed* s = create();
    // Gives the BLOB one element of 3000 bytes, so that a miss shows as an offset still at 3000
    // and a stored element of 2000 as 5000.
    ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, first.ptr())), 0u);
    ASSERT_EQ(code_of(zn_store_parsed_flush(s, nullptr)), 0u);
    u64 es = 0;
    bool said = false;
    if (c.in_cluster)
      es = zn_store_parsed_in_cluster(s, nullptr, b.hash(), cluster, c.tolerate_missing, &said);
    else
      es = zn_store_parsed_hashes(s, nullptr, b.hash(), hint, &said);
    if (c.code == ZN_ERROR_CORRUPTION) {
      const std::string text = text_kept(es);
      EXPECT_NE(text.find("does not contain blocklet: '"), std::string::npos) << text;
      EXPECT_NE(text.find("BLOB or blocklet data is missing or corrupt."), std::string::npos);
      // The prefix belongs to errors that end the store. Its absence goes with the store staying
      // usable, which the last step of the row checks.
      EXPECT_EQ(text.find("Error storing BLOB."), std::string::npos);
    }
    EXPECT_EQ(code_of(es), c.code);
    // The flag has two meanings: in a named cluster it tells that the copy was found flagged,
    // whether tolerated or not; by hash it tells that the blocklet matched and was stored.
    if (c.in_cluster)
      EXPECT_EQ(said, c.held == Held::flagged);
    else
      EXPECT_EQ(said, c.stored);
    EXPECT_EQ(zn_store_parsed_get_offset(s), c.stored ? 5000u : 3000u);
    EXPECT_EQ(zn_store_parsed_get_length(s), c.stored ? 5000u : 3000u);
    EXPECT_EQ(zn_store_parsed_get_blocklet_count(s), c.stored ? 2u : 1u);
    EXPECT_EQ(count_of(b, cluster), c.count_after);
    EXPECT_EQ((zn_store_parsed_get_blob_flags(s) & ZN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0, c.corrupt);
    // The store stays usable either way: the caller may send the data.
    Blocklet more = data(1000, 700 + seed);
    EXPECT_EQ(code_of(zn_store_parsed_data(s, nullptr, more.ptr())), 0u);
    end(s);
  }
}

TEST_F(StoreParsedReference, ToleratedMissingBlockletIsFinishedIntoACorruptBlob) {
  Blocklet a = data(2500, 1);
  Blocklet gone = data(1500, 2);
  const u32 cluster = stored({&a});
  zn_store_parsed* s = create();
  bool flagged = false;
  ASSERT_EQ(code_of(zn_store_parsed_in_cluster(s, nullptr, a.hash(), cluster, true, &flagged)), 0u);
  // No cluster holds this blocklet, yet the call succeeds and appends its element. Finish must
  // then accept the BLOB and carry the corrupt flag into the stored header.
  ASSERT_EQ(code_of(zn_store_parsed_in_cluster(s, nullptr, gone.hash(), cluster, true, &flagged)),
            0u);
  const Bytes tag = tag_of(0x31);
  ASSERT_EQ(code_of(zn_store_parsed_finish(s, nullptr, tag.data())), 0u);
  zn_store_parsed_destroy(s);
  u32 references = 0;
  u32 flags = 0;
  ASSERT_EQ(stored_blob(tag, &references, &flags), 0u);
  EXPECT_NE(flags & ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
  EXPECT_EQ(count_of(a, cluster), 2u);
}

TEST_F(StoreParsedReference, ZeroPatternByHashTouchesNoCluster) {
  // The hash alone is enough for the zero pattern: the element gets its length of 4096 and cluster
  // 0, so neither a cluster nor a search is needed.
  Blocklet zero = zeros(4096);
  zn_store_parsed* s = create();
  bool matched = false;
  ASSERT_EQ(code_of(zn_store_parsed_hashes(s, nullptr, zero.hash(), 0, &matched)), 0u);
  EXPECT_TRUE(matched);
  EXPECT_EQ(zn_store_parsed_get_offset(s), 4096u);
  EXPECT_EQ(clusters_->cluster_count(), 0u);
  EXPECT_EQ(matcher_->counts().calls, 0u);
  end(s);
}

TEST_F(StoreParsedReference, MatchTellsWithoutStoring) {
  Blocklet held = data(3000, 11);
  Blocklet lacking = data(3000, 12);
  Blocklet zero = zeros(4096);
  const u32 cluster = stored({&held});
  zn_store_parsed* s = create();
  // The held blocklet is asked for again at the end, to show that the probes between changed
  // nothing. A zero pattern is found but has cluster 0, so `found` and not the cluster number
  // tells a match.
  struct {
    Blocklet* blocklet;
    bool found;
    u32 cluster;
  } const rows[] = {
      {&held, true, cluster}, {&lacking, false, 0}, {&zero, true, 0}, {&held, true, cluster}};
  for (const auto& row : rows) {
    // Both outputs start with wrong values, so a call that leaves one unwritten fails the row.
    bool found = !row.found;
    u32 in = 99;
    ASSERT_EQ(code_of(zn_store_parsed_match(s, nullptr, row.blocklet->ptr(), &found, &in)), 0u);
    EXPECT_EQ(found, row.found);
    EXPECT_EQ(in, row.cluster);
  }
  EXPECT_EQ(zn_store_parsed_get_blocklet_count(s), 0u);
  EXPECT_EQ(zn_store_parsed_get_offset(s), 0u);
  EXPECT_EQ(count_of(held, cluster), 1u);
  end(s);
}

// ------------------------------------------------------------ references to a stored BLOB

TEST_F(StoreParsedReference, IncrementCasesAndTheirCodes) {
  Blocklet a = data(3000, 21);
  Blocklet b = data(2000, 22);
  const Bytes good = tag_of(0x41);
  const Bytes bad = tag_of(0x42);
  // b goes into both BLOBs, a into this one only, which is why the closing check on blocklet
  // counts uses a.
  store_blob(good, {&a, &b});
  store_blob(bad, {&b});
  {
    zn_blob* blob = nullptr;
    ASSERT_EQ(code_of(zn_local_session_find_blob(port(), bad.data(), ZN_BLOB_LOCK_WRITE, nullptr,
                                                 &blob, nullptr)),
              0u);
    // The flag is first set on the BLOB in hand and then written with its header, so that the
    // increments below meet it when they look the tag up.
    zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    ASSERT_EQ(code_of(zn_blob_write_header(blob, false, false, nullptr)), 0u);
    zn_blob_destroy(blob);
  }
  struct Row {
    const char* name;
    Bytes tag;
    u32 count;
    bool skip_verify;
    u32 code;
    const char* text;
    u32 references_after;
  };
  // The rows run in order on the same two BLOBs: good goes 1 + 3 = 4 and stays at 4 with 0 added;
  // bad is refused at 1, then 1 + 2 = 3, which also shows that the refused row added nothing.
  const Row rows[] = {
      {"adds its count", good, 3, false, 0, "", 4},
      {"zero only checks", good, 0, false, 0, "", 4},
      {"unknown tag", tag_of(0x43), 1, false, ZN_ERROR_BLOB_NOT_FOUND, "is not in the zarnel.", 0},
      {"corrupt refused", bad, 1, false, ZN_ERROR_CORRUPTION, "Blob corrupt flag set.", 1},
      {"corrupt allowed", bad, 2, true, 0, "", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zn_operation_statistics statistics;
    zn_operation_statistics_initialise(&statistics);
    const u64 es = increment(row.tag, row.count, row.skip_verify, false, &statistics);
    const std::string text = text_kept(es);
    EXPECT_EQ(code_of(es), row.code);
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
    if (row.code != 0) {
      std::string shown;
      // Spells the tag as the error text does, in lower-case hex with the high half of each byte
      // first: 0x5a becomes "5a".
      for (u8 byte : row.tag)
        shown += std::string(1, "0123456789abcdef"[byte >> 4]) + "0123456789abcdef"[byte & 15];
      EXPECT_NE(text.find("Error storing BLOB " + shown + "."), std::string::npos) << text;
      continue;
    }
    u32 references = 0;
    u32 flags = 0;
    ASSERT_EQ(stored_blob(row.tag, &references, &flags), 0u);
    EXPECT_EQ(references, row.references_after);
    // A count of 0 runs the checks but adds nothing, and so leaves the statistics invalid.
    EXPECT_EQ(statistics.valid, row.count != 0);
  }
  // The blocklets keep their counts: the BLOB carries the references.
  EXPECT_EQ(count_of(a, 1), 1u);
}

TEST_F(StoreParsedReference, SequenceTagsRefuseIncrements) {
  set(ZN_SETTING_BLOBTag, 2);
  // No BLOB has this tag, yet the answer is "not supported" and not "not found": the pool's tag
  // setting decides.
  const u64 es = increment(tag_of(1), 1);
  const std::string text = text_kept(es);
  EXPECT_EQ(code_of(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_NE(text.find("not supported for Zarnels using BLOB sequence tags."), std::string::npos);
}

TEST_F(StoreParsedReference, ABlockletLostFromACorruptClusterRefusesTheIncrement) {
  Blocklet a = data(3000, 31);
  Blocklet b = data(2000, 32);
  const Bytes tag = tag_of(0x51);
  store_blob(tag, {&a, &b});
  // Sets the table's flag alone, with no data lost. The flag by itself does not refuse an
  // increment; a blocklet missing from the cluster does.
  clusters_->set_table_flags(1, ZN_CLUSTER_TABLE_CORRUPT);
  EXPECT_EQ(code_of(increment(tag, 1)), 0u);  // every blocklet still there
  lose_data(1, b);
  const u64 es = increment(tag, 1);
  const std::string text = text_kept(es);
  EXPECT_EQ(code_of(es), ZN_ERROR_CORRUPTION);
  EXPECT_NE(text.find("Cluster 1 does not contain blocklet with partial hash"), std::string::npos)
      << text;
  EXPECT_EQ(code_of(increment(tag, 1, true)), 0u);  // skip-verify does not look
  u32 references = 0;
  u32 flags = 0;
  ASSERT_EQ(stored_blob(tag, &references, &flags), 0u);
  // The stored reference, the increment before the loss and the one that skipped verification make
  // 1 + 1 + 1 = 3; the refused one added none.
  EXPECT_EQ(references, 3u);
}

TEST_F(StoreParsedReference, ConcurrentIncrementsOfOneTagAddUp) {
  const Bytes tag = tag_of(0x61);
  Blocklet a = data(2000, 41);
  store_blob(tag, {&a});
  constexpr u32 kThreads = 4;
  constexpr u32 kEach = 25;
  // Each thread needs a session and transaction of its own, so that the threads share only the
  // pool and the BLOB.
  std::vector<zn_session_handle*> sessions(kThreads, nullptr);
  std::vector<zn_transaction*> transactions(kThreads, nullptr);
  for (u32 i = 0; i < kThreads; i++) {
    ASSERT_EQ(code_of(zn_session_handle_create(handle_, nullptr, &sessions[i])), 0u);
    ASSERT_EQ(code_of(zn_session_handle_get_local_transaction(sessions[i], &transactions[i])), 0u);
  }
  // One slot for each thread, written by that thread alone and read after the joins, so it needs
  // no lock.
  std::vector<u32> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (u32 i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      for (u32 k = 0; k < kEach; k++)
        if (code_of(zn_store_parsed_increment_reference_count(transactions[i], nullptr, tag.data(),
                                                              1, false, false, false, nullptr)))
          failures[i]++;
    });
  for (std::thread& t : threads) t.join();
  for (u32 i = 0; i < kThreads; i++) {
    EXPECT_EQ(failures[i], 0u);
    EXPECT_EQ(code_of(zn_session_handle_destroy(sessions[i], nullptr)), 0u);
  }
  u32 references = 0;
  u32 flags = 0;
  ASSERT_EQ(stored_blob(tag, &references, &flags), 0u);
  // 1 + 4 * 25 = 101; a lost update between two threads would leave fewer.
  EXPECT_EQ(references, 1 + kThreads * kEach);
}

// The file operations of `work` by kind (hx_seam_op), through the crash
// seam's records.
std::map<u32, u64> file_operations(const std::string& scratch, const std::function<void()>& work) {
  const std::string path = scratch + "seam-records";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // The work is expected to succeed under this plan: the seam serves here to write a record of
  // each file operation to fd.
  const hx_seam_plan plan{0, HX_SEAM_FAIL_EIO, fd};
  hx_crash_seam_arm(&plan);
  work();
  hx_crash_seam_disarm();
  std::map<u32, u64> out;
  ::lseek(fd, 0, SEEK_SET);
  hx_seam_record_header h;
  // Each record is a fixed header, then its two paths and, for a write, the data written. Only the
  // header is read and the rest is skipped: paths of 20 and 0 bytes with a write of 4096 skip
  // 4116. A short read ends the loop.
  while (::read(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h)) {
    out[h.op]++;
    const u64 skip = h.path_length + h.path2_length + (h.op == HX_SEAM_WRITE ? h.length : 0);
    ::lseek(fd, static_cast<off_t>(skip), SEEK_CUR);
  }
  ::close(fd);
  ::unlink(path.c_str());
  // A kind of operation that did not happen has no key, and at() would throw for it.
  return out;
}

TEST_F(StoreParsedReference, KeepFlagLeavesTheFlushToTheCaller) {
  const Bytes tag = tag_of(0x71);
  Blocklet a = data(2000, 51);
  store_blob(tag, {&a});
  // Both increments do the same work on the same BLOB and differ only in the keep flag, so their
  // operation counts can be compared.
  const std::map<u32, u64> flushed =
      file_operations(root_, [&] { EXPECT_EQ(code_of(increment(tag, 1, false, false)), 0u); });
  const std::map<u32, u64> kept =
      file_operations(root_, [&] { EXPECT_EQ(code_of(increment(tag, 1, false, true)), 0u); });
  // The kept increment skips the sub-tree's flush: a sync fewer.
  EXPECT_LT(kept.at(HX_SEAM_SYNC), flushed.at(HX_SEAM_SYNC));
  // Readers see the kept change at once; the caller's flush writes it.
  u32 references = 0;
  u32 flags = 0;
  ASSERT_EQ(stored_blob(tag, &references, &flags), 0u);
  EXPECT_EQ(references, 3u);
  const std::map<u32, u64> later = file_operations(
      root_, [&] { EXPECT_EQ(code_of(zn_blob_tree_flush(pool_->blob_tree, nullptr, true)), 0u); });
  // What the keep flag left out is exactly what that flush does.
  for (const u32 op : {HX_SEAM_WRITE, HX_SEAM_SYNC}) {
    SCOPED_TRACE(op);
    // Looked up with count() first, because a flush with nothing to do would leave no key; the
    // next check then fails the case instead of an exception.
    const u64 left = later.count(op) != 0 ? later.at(op) : 0;
    EXPECT_GT(left, 0u);
    // If the flushing increment made 3 syncs and the kept one 2, the later flush has to make
    // exactly 1: work is put off, neither dropped nor done twice.
    EXPECT_EQ(kept.at(op) + left, flushed.at(op));
  }
}

}  // namespace zn_store_parsed_reference_test
}  // namespace
