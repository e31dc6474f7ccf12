// The index disk cache file: its bytes derived from the format (MD5 by
// OpenSSL), records written, read with and without keep and in batches,
// consumption that survives a reopen, a table of damaged files, applying
// a record to a cycle and to a write cache, a write cache larger than a
// 16-bit count, crashes at every write, and seeded damage.
#include "zarnel/index/zn_index_disk_cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_index_write_cache.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "testsupport/test_size.h"

namespace zn_index_disk_cache_test {

using hx_disk_test::CapturedLog;
using zn_settings_small_testing::SmallSettings;

// The small profile: IndexCycleWriteCacheSize_ 1024 gives M = 113, R = 1400.
constexpr u32 kM = 113;
constexpr u64 kR = 12 * kM + 44;

using Bytes = std::vector<u8>;
using Entries = std::vector<zn_cycle_entry>;

// Stores v low byte first: put(b, 8, 1400, 4) writes 78 05 00 00, since 1400 is 0x578. Bytes of v
// above `width` are dropped. The vector never grows here, so the caller must have sized it to at
// least at + width.
void put(Bytes& b, u64 at, u64 v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// The digest goes through a local array because EVP_Digest may need up to EVP_MAX_MD_SIZE bytes of
// room; of these MD5 fills 16, and just those are copied. `b` must already reach at + 16.
void md5_into(Bytes& b, u64 from, u64 length, u64 at) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data() + from, length, digest, &n, EVP_md5(), nullptr);
  std::memcpy(b.data() + at, digest, 16);
}

// A header slot and a record slot as the format defines them.
Bytes header_slot(u32 version, u32 flag, u32 r, u32 m, u64 slot) {
  // `slot` is the length of the bytes built and is separate from `r`, the record size the header
  // claims, so a test can build a header naming one size in a slot of another. It must be at least
  // 160, the end of the digest.
  Bytes b(slot, 0);
  put(b, 0, version, 4);
  put(b, 4, flag, 4);
  put(b, 8, r, 4);
  put(b, 12, m, 4);
  // Runs last, as the digest covers the four fields put above and the zeros up to byte 143. A
  // field changed later needs a new digest.
  md5_into(b, 0, 144, 144);
  return b;
}

// Builds the record independently of the code under test, so the two can be compared byte for
// byte. The slot must hold 44 + 12 * (additions + removals) bytes: two additions and one removal
// end at byte 80, and the rest stays zero.
Bytes record_slot(u32 cycle, const Entries& added, const Entries& removed, u64 slot = kR) {
  Bytes b(slot, 0);
  put(b, 0, cycle, 4);
  put(b, 4, added.size(), 4);
  put(b, 8, removed.size(), 4);
  // Covers bytes 0 to 27 only, so it can be taken before the entries are written, and entries may
  // be altered later without breaking it.
  md5_into(b, 0, 28, 28);
  u64 at = 44;
  // Additions come before removals on disk whatever the version; the version only changes the
  // order in which they are applied.
  for (const Entries* list : {&added, &removed}) {
    for (const zn_cycle_entry& e : *list) {
      put(b, at, e.key, 8);
      put(b, at + 8, e.cluster, 4);
      at += 12;
    }
  }
  return b;
}

// A missing file gives an empty vector rather than an error, because the stream iterator of a file
// that did not open equals the end iterator at once.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole file, so nothing longer from an earlier case is left behind it. The stream's
// destructor flushes and closes the file before the caller opens it again.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Compares in order, so a list with the same pairs in another order is different. The sizes must
// be compared first: this form of std::equal takes no end for `b` and would read past a shorter
// one.
bool same(const Entries& a, const Entries& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
           return x.key == y.key && x.cluster == y.cluster;
         });
}

// The keys of these lists differ in their top bits and are used for several cycle numbers. That
// works because storing and reading a record does not hold keys against a cycle's mask; only
// applying one does.
const Entries kAdded = {{0x1111222233334444ull, 7}, {0x0000000000000005ull, 9}};
const Entries kRemoved = {{0x8000000000000001ull, 3}};

class DiskCache : public hx_disk_test::MemoryScratchTest {
 protected:
  // Leaves stats_ and cache_ null when the base class skips the test, which is why TearDown checks
  // both before releasing them.
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    stats_ = zn_statistics_create();
    prefix_ = p("");
    path_ = prefix_ + "index_cache.dat";
  }
  void TearDown() override {
    // Disarmed first, so that the close below does its I/O without meeting a fault a test left
    // armed.
    hx_crash_seam_disarm();
    // The cache goes before the statistics, because it was opened with a pointer to them.
    if (cache_ != nullptr) {
      EXPECT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
    }
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    hx_disk_test::ScratchTest::TearDown();
  }
  // Closes the cache of the previous open first, which syncs and releases the file, so a second
  // call in one test acts as a close followed by a restart. The result is returned unchecked for
  // tests that expect an error; such a caller frees it.
  u64 open(log_object* log = nullptr) {
    if (cache_ != nullptr) {
      EXPECT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
    }
    cache_ = nullptr;
    return zn_index_disk_cache_open(settings_, stats_, log, prefix_.c_str(), &cache_);
  }
  void reopen() { ASSERT_EQ(open(), 0u); }
  // Writes cycle n's record holding `added` then `removed`.
  void write(u32 n, const Entries& added, const Entries& removed) {
    zn_index_write_cache wc;
    zn_index_write_cache_init(&wc, settings_, n);
    // The write cache takes the cluster first and the key second, the reverse of the field order
    // in zn_cycle_entry.
    for (const auto& e : added) zn_index_write_cache_add(&wc, e.cluster, e.key);
    // The write cache lists removals newest first: record them reversed.
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
      zn_index_write_cache_remove(&wc, it->cluster, it->key);
    }
    EXPECT_EQ(zn_index_disk_cache_write_cycle(cache_, nullptr, n, &wc), 0u);
    zn_index_write_cache_finalise(&wc);
  }
  // Plain copies of one read's result, which stay valid after the image they came from has been
  // finalised.
  struct Got {
    u64 es;
    Entries added, removed;
    bool additions_first;
  };
  // The read initialises the image also when it fails, so copying and finalising need no check of
  // g.es. The caller judges the code; with `keep` false a second call for the same cycle finds
  // nothing.
  Got read(u32 n, bool keep, log_object* log = nullptr) {
    zn_disk_cache_cycle image;
    Got g;
    g.es = zn_index_disk_cache_read_cycle(cache_, log, n, keep, &image);
    g.added = image.additions;
    g.removed = image.removals;
    g.additions_first = image.additions_first != 0;
    zn_disk_cache_cycle_finalise(&image);
    return g;
  }
  // Asks the file system rather than the cache, so a test can tell a deleted file from one that is
  // merely counted as empty.
  bool exists() const { return access(path_.c_str(), F_OK) == 0; }

  SmallSettings settings_;
  zn_statistics* stats_ = nullptr;
  // Owned by the fixture and null while no cache is open. A test that closes it directly must set
  // it to null, or open() and TearDown would close it a second time.
  zn_index_disk_cache* cache_ = nullptr;
  std::string prefix_;
  std::string path_;
};

TEST_F(DiskCache, CycleFiveInANewFileIsTheFormatsBytes) {
  reopen();
  EXPECT_TRUE(zn_index_disk_cache_fits(cache_, kM));
  EXPECT_FALSE(zn_index_disk_cache_fits(cache_, kM + 1));
  write(5, kAdded, kRemoved);
  // Cycle 5 lives in slot 6, so the file has seven slots, 9800 bytes: the header, empty records
  // for cycles 0 to 4, and the record itself. The fillers carry their own cycle numbers and valid
  // digests.
  Bytes expected = header_slot(2, 1, kR, kM, kR);
  for (u32 c = 0; c < 5; c++) expected = cat({expected, record_slot(c, {}, {})});
  expected = cat({expected, record_slot(5, kAdded, kRemoved)});
  EXPECT_EQ(zn_index_disk_cache_get_size(cache_), 7 * kR);
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), static_cast<i64>(7 * kR));
  // Closed before the comparison, so that the bytes compared are those a finished file holds.
  ASSERT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
  cache_ = nullptr;
  EXPECT_EQ(read_file(path_), expected);
}

TEST_F(DiskCache, AnEmptyWriteCacheBeyondTheEndWritesNothing) {
  reopen();
  // Opening creates no file and an empty write cache beyond the end has no old record to cancel,
  // so there is nothing to put on disk.
  write(3, {}, {});
  EXPECT_FALSE(exists());
  EXPECT_TRUE(zn_index_disk_cache_is_empty(cache_));
  EXPECT_EQ(zn_index_disk_cache_get_size(cache_), 0u);
}

TEST_F(DiskCache, KeepLeavesTheRecordAndTheLastConsumptionDeletesTheFile) {
  reopen();
  write(1, kAdded, kRemoved);
  // Cycles 0, 2 and 3 become fillers, so two records count as present. The read with keep leaves
  // both, the consuming read of cycle 1 leaves one, and cycle 4's takes the last and the file with
  // it.
  write(4, {}, kRemoved);
  Got kept = read(1, true);
  EXPECT_TRUE(same(kept.added, kAdded) && same(kept.removed, kRemoved));
  EXPECT_FALSE(kept.additions_first);  // version 2: removals go first
  EXPECT_TRUE(same(read(1, false).added, kAdded));
  EXPECT_TRUE(read(1, false).added.empty());  // consumed
  EXPECT_TRUE(read(2, false).added.empty());  // a filler record, never present
  EXPECT_FALSE(zn_index_disk_cache_is_empty(cache_));
  EXPECT_TRUE(same(read(4, false).removed, kRemoved));
  EXPECT_TRUE(zn_index_disk_cache_is_empty(cache_));
  EXPECT_FALSE(exists());
  // Deleting the file must also give its bytes back to the disk statistic, which had counted six
  // slots.
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 0);
}

// Consumption used to live in memory only: a reopened file gave every
// record back, replaying additions and removals already applied.
TEST_F(DiskCache, AConsumedRecordStaysConsumedAcrossAReopen) {
  reopen();
  write(0, kAdded, {});
  write(2, {}, kRemoved);
  write(3, kAdded, kRemoved);
  // Closes and opens between writing and reading, so the records come back from the file and not
  // from anything the first cache remembered.
  reopen();
  EXPECT_TRUE(same(read(0, false).added, kAdded));
  // Two slots, for cycles 2 and 3. With cycle 0 read singly, both ways of consuming are used, and
  // no record holding changes is left when the cache is opened again. Cycle 1 was a filler
  // throughout.
  zn_index_disk_cache_buffer* buffer = zn_index_disk_cache_buffer_create(settings_, 2);
  ASSERT_EQ(zn_index_disk_cache_buffer_fill(cache_, nullptr, 2, 2, buffer), 0u);
  reopen();
  for (u32 c = 0; c < 4; c++) {
    Got g = read(c, true);
    EXPECT_TRUE(g.added.empty() && g.removed.empty()) << "cycle " << c;
  }
  zn_index_disk_cache_buffer_destroy(buffer);
}

// Filler and consumed records are empty: a reopened file does not count
// them, so it goes with its last real record, or at once.
TEST_F(DiskCache, AReopenedFileCountsOnlyRecordsHoldingChanges) {
  reopen();
  write(1, kAdded, {});
  write(3, {}, kRemoved);
  // Consumed before the reopen, so the file then holds an emptied record for cycle 1, fillers for
  // 0 and 2, and changes for cycle 3 alone. Counting any of the first three would keep the file
  // alive after cycle 3 is read.
  EXPECT_TRUE(same(read(1, false).added, kAdded));
  reopen();
  EXPECT_FALSE(zn_index_disk_cache_is_empty(cache_));
  EXPECT_TRUE(same(read(3, false).removed, kRemoved));
  EXPECT_TRUE(zn_index_disk_cache_is_empty(cache_));
  EXPECT_FALSE(exists());

  // A well-formed file whose records are all empty: the open itself has to delete it, as no later
  // read would consume a last record.
  write_file(path_,
             cat({header_slot(2, 1, kR, kM, kR), record_slot(0, {}, {}), record_slot(1, {}, {})}));
  reopen();
  EXPECT_TRUE(zn_index_disk_cache_is_empty(cache_));
  EXPECT_FALSE(exists());
  EXPECT_EQ(zn_index_disk_cache_get_size(cache_), 0u);
}

TEST_F(DiskCache, AnEmptyWriteCacheCancelsTheCyclesRecord) {
  reopen();
  write(1, kAdded, {});
  write(3, kAdded, {});
  // Cycle 1 lies within the file's four records, so the empty write cache must overwrite the old
  // record. Writing nothing, as beyond the end, would bring back changes that no longer apply.
  write(1, {}, {});
  EXPECT_TRUE(read(1, true).added.empty());
  EXPECT_TRUE(same(read(3, false).added, kAdded));
  EXPECT_FALSE(exists());  // cycle 3's was the last record holding changes
}

// A file keeps the record size its header names, whatever the settings
// say now: records are read, written and batch-read at that size.
TEST_F(DiskCache, AFileKeepsItsOwnRecordSize) {
  // Half the settings' 113 entries or less: records of 644 bytes instead of 1400. Using the
  // settings' size anywhere would look for the records at wrong offsets.
  constexpr u32 m = 50;
  constexpr u64 r = 12 * m + 44;
  write_file(path_, cat({header_slot(2, 1, r, m, r), record_slot(0, kAdded, {}, r)}));
  reopen();
  EXPECT_TRUE(zn_index_disk_cache_fits(cache_, m));
  EXPECT_FALSE(zn_index_disk_cache_fits(cache_, m + 1));
  // Extends the file at its own size: slot 2 becomes a filler for cycle 1 and slot 3 holds cycle
  // 2, so four slots of 644 bytes make 2576.
  write(2, {}, kRemoved);
  EXPECT_EQ(zn_index_disk_cache_get_size(cache_), 4 * r);
  // The buffer is created from the settings, before it meets the file, so the fill has to cope
  // with a record size other than the one the settings give.
  zn_index_disk_cache_buffer* buffer = zn_index_disk_cache_buffer_create(settings_, 3);
  ASSERT_EQ(zn_index_disk_cache_buffer_fill(cache_, nullptr, 0, 3, buffer), 0u);
  zn_disk_cache_cycle image;
  zn_index_disk_cache_buffer_get_cycle(buffer, nullptr, 0, &image);
  EXPECT_TRUE(same(image.additions, kAdded));
  zn_disk_cache_cycle_finalise(&image);
  // Taking a cycle needs the buffer alone, so the changes remain available although the fill has
  // already consumed both records and the file with them.
  zn_index_disk_cache_buffer_get_cycle(buffer, nullptr, 2, &image);
  EXPECT_TRUE(same(image.removals, kRemoved));
  zn_disk_cache_cycle_finalise(&image);
  zn_index_disk_cache_buffer_destroy(buffer);
  EXPECT_FALSE(exists());
}

TEST_F(DiskCache, ABufferFillReadsTheSpanOnceAndPlacesEachCycleInItsSlot) {
  reopen();
  write(12, kAdded, {});
  write(15, kAdded, {});
  zn_disk_cache_cycle image;
  // Taken after the writes, so that the difference below counts the reads of the fill alone.
  const i64 reads = zn_statistics_get(stats_, ZN_STAT_READ_COUNT);
  zn_index_disk_cache_buffer* buffer = zn_index_disk_cache_buffer_create(settings_, 10);
  // Asks for cycles 10 to 19 although the file ends with cycle 15. The part beyond the end is no
  // error and simply leaves its slots without changes.
  ASSERT_EQ(zn_index_disk_cache_buffer_fill(cache_, nullptr, 10, 10, buffer), 0u);
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_READ_COUNT) - reads, 1);
  for (u32 i = 0; i < 10; i++) {
    zn_index_disk_cache_buffer_get_cycle(buffer, nullptr, i, &image);
    // The conditional covers the whole `||`: slots 2 and 5 (cycles 12 and 15, less the first cycle
    // 10) hold the additions and the other slots none.
    EXPECT_EQ(image.additions.size(), i == 2 || i == 5 ? kAdded.size() : 0u) << "slot " << i;
    zn_disk_cache_cycle_finalise(&image);
  }
  EXPECT_TRUE(zn_index_disk_cache_is_empty(cache_));
  EXPECT_FALSE(exists());
  zn_index_disk_cache_buffer_destroy(buffer);
}

// The damaged-file table: a header the open discards, a record dropped.
struct Damage {
  const char* name;
  Bytes file;
  u64 open_code;        // what the open returns
  bool file_kept;       // false: deleted as corrupt
  const char* warning;  // a Warning that must appear ("" none)
};

TEST_F(DiskCache, DamagedFilesAreDroppedNeverAsserted) {
  const Bytes good_header = header_slot(2, 1, kR, kM, kR);
  const Bytes record = record_slot(0, kAdded, {});
  // Sets one header field and renews the digest at byte 144 over bytes 0 to 143. Without that each
  // forged header would fail as a bad digest, and the checks of the single values would not be
  // reached.
  auto forged = [&](u64 offset, u32 width, u64 value) {
    Bytes b = cat({good_header, record});
    hx_crash::mutate_field(b, offset, width, value, hx_crash::Edit::set, {{0, 144, 144}});
    return b;
  };
  Bytes bad_digest = cat({good_header, record});
  // Byte 150 lies inside the stored digest, so the fields stay valid and only the comparison of
  // digests can reject this header.
  bad_digest[150] ^= 1;
  // R is 12 * 60000 + 44 = 720044 and agrees with M, so the header passes the size rule and falls
  // only to the limit of 58253 entries.
  Bytes bad_m_big = cat({header_slot(2, 1, 12 * 60000 + 44, 60000, kR), record});
  const char* corrupt = "The index disk cache is corrupt. Fixed.";
  // Version 3 is the one case that returns an error and keeps the file: a newer program may still
  // read it, so it must not be deleted as damage. The damaged headers are repaired and the open
  // succeeds.
  const std::vector<Damage> table = {
      {"short header", Bytes(good_header.begin(), good_header.begin() + 100), 0, false, corrupt},
      {"digest", bad_digest, 0, false, corrupt},
      {"version 3", forged(0, 4, 3), 10004, true, ""},
      {"flag 2", forged(4, 4, 2), 0, false, corrupt},
      {"R not 12M + 44", forged(8, 4, kR + 12), 0, false, corrupt},
      {"M 0", forged(12, 4, 0), 0, false, corrupt},
      {"M 60000", bad_m_big, 0, false, corrupt},
  };
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    write_file(path_, d.file);
    CapturedLog log;
    const u64 es = open(log.get());
    EXPECT_EQ(es_code_or_zero(es), d.open_code);
    if (es != 0) {
      // The text is checked before es_free releases the error it belongs to.
      EXPECT_NE(std::string(es_text(es, 3)).find("Unknown index disk cache file format."),
                std::string::npos);
      es_free(es);
      cache_ = nullptr;
    } else {
      EXPECT_TRUE(zn_index_disk_cache_is_empty(cache_));
    }
    EXPECT_EQ(exists(), d.file_kept);
    if (*d.warning != 0) {
      EXPECT_TRUE(log.has(LOG_WARNING, d.warning));
    }
  }
}

TEST_F(DiskCache, DamagedRecordsGiveNoChanges) {
  const Bytes header = header_slot(2, 1, kR, kM, kR);
  // Claims 113 additions and 1 removal. Each count alone is within M, their sum of 114 is not, so
  // a check of the single counts would let it through. The digest is renewed so that the counts
  // are what decides.
  Bytes too_many = record_slot(0, kAdded, {});
  put(too_many, 4, kM, 4);
  put(too_many, 8, 1, 4);
  md5_into(too_many, 0, 28, 28);
  // The first entry is good and the second has cluster 0. The record must go whole, so the good
  // entry may not come back either.
  Bytes cluster_zero = record_slot(0, {{5, 7}, {6, 0}}, {});
  Bytes entry_flipped = record_slot(0, kAdded, {});
  // Byte 20 is among the zeros between the counts and the digest. No field changes its value, so
  // only the digest can show this damage.
  entry_flipped[20] ^= 1;  // digest no longer matches
  struct Case {
    const char* name;
    Bytes record;
  } table[] = {
      {"another cycle's number", record_slot(1, kAdded, {})},
      {"A + D above M", too_many},
      {"cluster 0", cluster_zero},
      {"head digest", entry_flipped},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    write_file(path_, cat({header, c.record}));
    // The open must count a damaged record as present. Were it taken for empty, the file would be
    // deleted here and the read below would have nothing to warn about.
    reopen();
    CapturedLog log;
    Got g = read(0, false, log.get());
    EXPECT_EQ(g.es, 0u);
    EXPECT_TRUE(g.added.empty() && g.removed.empty());
    EXPECT_TRUE(log.has(LOG_WARNING, "Index disk cache cycle 0 is corrupt."));
    EXPECT_FALSE(exists());  // consumed as the last record
  }
}

TEST_F(DiskCache, AShortFileWarnsNamingTheFirstCycleNotReadWhole) {
  reopen();
  Entries many;
  // Starts at 1 because a cluster of 0 marks a record as corrupt. Thirty entries take 44 + 360 =
  // 404 bytes, more than the 200 that the cut below leaves.
  for (u64 i = 1; i <= 30; i++) many.push_back({i, static_cast<u32>(i)});
  for (u32 c = 0; c < 4; c++) write(c, many, {});
  ASSERT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
  cache_ = nullptr;
  Bytes b = read_file(path_);
  // Cycle 3's record cut inside its entries, yet long enough to count.
  b.resize(b.size() - kR + 200);
  write_file(path_, b);
  reopen();
  CapturedLog log;
  zn_index_disk_cache_buffer* buffer = zn_index_disk_cache_buffer_create(settings_, 4);
  ASSERT_EQ(zn_index_disk_cache_buffer_fill(cache_, log.get(), 0, 4, buffer), 0u);
  EXPECT_TRUE(log.has(LOG_WARNING, "Index disk cache cycle 3 is shorter than expected."));
  zn_disk_cache_cycle image;
  zn_index_disk_cache_buffer_get_cycle(buffer, log.get(), 3, &image);
  EXPECT_TRUE(image.additions.empty());  // its entries read as zeros: cluster 0
  zn_disk_cache_cycle_finalise(&image);
  // The record before the cut must come through complete: a short read costs only the cycle that
  // it cuts.
  zn_index_disk_cache_buffer_get_cycle(buffer, log.get(), 2, &image);
  EXPECT_TRUE(same(image.additions, many));
  zn_disk_cache_cycle_finalise(&image);
  zn_index_disk_cache_buffer_destroy(buffer);
}

// A version-1 file: additions first, and read as written.
TEST_F(DiskCache, AVersionOneFileAppliesAdditionsFirst) {
  // The slots are laid out as in version 2; only the number in the header tells the reader to set
  // the order flag.
  write_file(path_, cat({header_slot(1, 1, kR, kM, kR), record_slot(0, kAdded, kRemoved)}));
  reopen();
  Got g = read(0, false);
  EXPECT_TRUE(g.additions_first);
  EXPECT_TRUE(same(g.added, kAdded) && same(g.removed, kRemoved));
}

// ------------------------------------------------------------ applying a record

class Apply : public ::testing::Test {
 protected:
  // Cycle 0 with the top bit as its hash mask: keys such as 0x8000000000000010 belong to it, while
  // 0x10 does not. The tests below pick their keys by this.
  void SetUp() override { cycle_ = zn_cycle_create(settings_, 0, 1, 0x8000000000000000ull); }
  void TearDown() override { zn_cycle_destroy(cycle_); }
  // Fills the lists directly, without a file, so a test can hand over contents a record would not
  // normally have. The caller finalises the image it gets.
  zn_disk_cache_cycle image(bool additions_first, const Entries& added, const Entries& removed) {
    zn_disk_cache_cycle i;
    zn_disk_cache_cycle_init(&i, additions_first);
    i.additions = added;
    i.removals = removed;
    return i;
  }
  SmallSettings settings_;
  u8* cycle_ = nullptr;
};

TEST_F(Apply, TheOrderFlagDecidesWhetherAnAddedAndRemovedPairStays) {
  const Entries pair = {{0x8000000000000010ull, 4}};
  for (bool additions_first : {true, false}) {
    // Each pass must start from an empty cycle, or a pair left by the pass before would decide the
    // result.
    zn_cycle_reset(cycle_, settings_, 0, 1, 0x8000000000000000ull);
    zn_disk_cache_cycle i = image(additions_first, pair, pair);
    zn_disk_cache_cycle_apply_to_cycle(&i, nullptr, cycle_);
    // With additions first the pair is inserted and then removed, so it is gone. With removals
    // first the removal finds nothing and the pair stays.
    EXPECT_EQ(zn_cycle_find(cycle_, 4, pair[0].key) >= 0, !additions_first);
    EXPECT_EQ(zn_disk_cache_cycle_get_count(&i), 0u);
    zn_disk_cache_cycle_finalise(&i);
  }
}

TEST_F(Apply, AnAdditionTheCycleHoldsIsNotInsertedTwice) {
  zn_cycle_insert(cycle_, nullptr, 4, 0x8000000000000010ull);
  zn_disk_cache_cycle i = image(false, {{0x8000000000000010ull, 4}}, {});
  // False tells the caller that the cycle is unchanged and need not be written; the count below
  // shows that the pair was not doubled.
  EXPECT_FALSE(zn_disk_cache_cycle_apply_to_cycle(&i, nullptr, cycle_));
  EXPECT_EQ(zn_cycle_count_entries(cycle_), 1u);
  zn_disk_cache_cycle_finalise(&i);
}

// The record digest does not cover the entries: a key the cycle's mask
// does not own is damage, and the record goes whole.
TEST_F(Apply, AKeyOutsideTheCyclesMaskDropsTheRecord) {
  CapturedLog log;
  // The good key stands before the bad one, so an apply that checked keys only while inserting
  // would leave one entry behind. The count of 0 requires the keys to be checked before anything
  // is changed.
  zn_disk_cache_cycle i = image(false, {{0x8000000000000010ull, 4}, {0x10, 5}}, {});
  EXPECT_FALSE(zn_disk_cache_cycle_apply_to_cycle(&i, log.get(), cycle_));
  EXPECT_EQ(zn_cycle_count_entries(cycle_), 0u);
  EXPECT_TRUE(log.has(LOG_WARNING, "Index disk cache cycle 0 is corrupt."));
  zn_index_write_cache wc;
  zn_index_write_cache_init(&wc, settings_, 0);
  // The failed apply emptied the image but left it initialised, so it can be refilled without
  // another init.
  i.additions = {{0x10, 5}};
  zn_disk_cache_cycle_apply_to_write_cache(&i, log.get(), cycle_, &wc);
  EXPECT_EQ(zn_index_write_cache_get_count(&wc), 0u);
  zn_index_write_cache_finalise(&wc);
  zn_disk_cache_cycle_finalise(&i);
}

TEST_F(Apply, IntoAWriteCacheAnAdditionBecomesPendingOnlyWhenItChangesSomething) {
  const u64 held = 0x8000000000000010ull;
  const u64 fresh = 0x8000000000000020ull;
  zn_cycle_insert(cycle_, nullptr, 4, held);
  zn_index_write_cache wc;
  zn_index_write_cache_init(&wc, settings_, 0);
  // The cycle holds `held` and lacks `fresh`. With removals first, `held` becomes a pending
  // removal, which is what then lets its addition become pending as well; `fresh` is added because
  // the cycle lacks it.
  zn_disk_cache_cycle i = image(false, {{held, 4}, {fresh, 6}}, {{held, 4}});
  zn_disk_cache_cycle_apply_to_write_cache(&i, nullptr, cycle_, &wc);
  // The removal went first, so the held pair is pending again after it.
  EXPECT_EQ(zn_index_write_cache_get_added_count(&wc), 2u);
  // The later addition of the same pair does not cancel the pending removal: both stay listed.
  EXPECT_EQ(zn_index_write_cache_get_removed_count(&wc), 1u);
  zn_index_write_cache_finalise(&wc);
  zn_disk_cache_cycle_finalise(&i);
}

// A write cache of 512 KiB holds more than a 16-bit count of changes; the
// record keeps them all and gives them all back.
TEST_F(DiskCache, AWriteCacheAbove32767EntriesRoundTrips) {
  // Must be set before the cache is opened, because a new file takes its record size from the
  // settings.
  zn_settings_set_integer(settings_, ZN_SETTING_IndexCycleWriteCacheSize_, 512 * 1024);
  reopen();
  zn_index_write_cache wc;
  zn_index_write_cache_init(&wc, settings_, 3);
  const u32 n = zn_index_write_cache_get_capacity(settings_, 3) - 2;
  ASSERT_GT(n, 32767u);
  // The multiplier is odd, so different values of i give different 64-bit keys even when the
  // product wraps. Clusters run from 1 to n and avoid 0, which would make the record corrupt on
  // reading.
  for (u32 i = 0; i < n; i++) zn_index_write_cache_add(&wc, i + 1, u64{i} * 0x9E3779B97F4A7C15ull);
  ASSERT_TRUE(zn_index_disk_cache_fits(cache_, zn_index_write_cache_get_count(&wc)));
  ASSERT_EQ(zn_index_disk_cache_write_cycle(cache_, nullptr, 3, &wc), 0u);
  zn_index_write_cache_finalise(&wc);
  reopen();
  Got g = read(3, false);
  ASSERT_EQ(g.added.size(), n);
  // The last entry is checked besides the size, so a count cut to 16 bits or a list out of order
  // would show.
  EXPECT_EQ(g.added[n - 1].cluster, n);
}

// ------------------------------------------------------------ crashes

// Cycles 0..2 hold these records before a crash test's workload runs.
Entries changes_of(u32 c) { return {{0x100 + c, c + 1}, {0x200 + c, c + 11}}; }

// What a reopened cache gives for cycle c: its changes whole, or nothing.
bool whole_or_nothing(const Entries& got, u32 c) { return got.empty() || same(got, changes_of(c)); }

class DiskCacheCrash : public DiskCache {
 protected:
  // Cycles 0..2 hold their changes; `alone`: only cycle 1 does.
  void write_all(bool alone = false) {
    reopen();
    // With `alone`, cycle 0's empty write cache lies beyond a file that does not exist yet and
    // writes nothing. Cycle 1 then creates the file with a filler for cycle 0, and cycle 2 is
    // beyond the end again.
    for (u32 c = 0; c < 3; c++) write(c, alone && c != 1 ? Entries{} : changes_of(c), {});
    // The close syncs, so the starting records are durable before any fault is armed and a power
    // cut cannot take them.
    ASSERT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
    cache_ = nullptr;
  }
  // Reopens what the crash left and reads every cycle once.
  std::vector<Entries> reopened() {
    // A failed open gives three empty lists, which the whole-or-nothing checks accept. The reads
    // consume, so this can be asked once per crash. cache_ is left open for the caller to close.
    std::vector<Entries> out(3);
    if (open() != 0) return out;
    for (u32 c = 0; c < 3; c++) out[c] = read(c, false).added;
    return out;
  }
  // A small file, present before the run, that the workload writes and
  // syncs once the changes are its own: after a power cut it says whether
  // they were handed over.
  std::string marker() const { return p("handed"); }
  static int mark(const std::string& path) {
    file_object* f = nullptr;
    if (file_open(&f, path.c_str(), FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED) != 0) return 2;
    u64 written = 0;
    u64 es = file_write(f, "1", 1, &written);
    // The mark counts only once it is synced. The consumption was synced before the changes were
    // handed over, so a mark that survives a power cut implies that the consumption survived too.
    if (es == 0) es = file_sync_data(f);
    file_close(f);
    return es == 0 ? 0 : 3;
  }
  // The marker holds '0' before each run, so a run that stopped before the write, or a missing
  // marker, reads as not handed over.
  bool handed() const { return read_file(marker()) == Bytes{'1'}; }
};

TEST_F(DiskCacheCrash, WritingRecordsAtCloseGivesEachCycleWholeOrNotAtAll) {
  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO, HX_SEAM_SHORT_WRITE}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = dir_;
    o.fault = fault;
    o.seeds = {1, 2, 3, 4, 5, 6};
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { std::remove(path_.c_str()); },
        [&] {
          zn_index_disk_cache* c = nullptr;
          if (zn_index_disk_cache_open(settings_, nullptr, nullptr, prefix_.c_str(), &c) != 0)
            return 1;
          for (u32 n = 0; n < 3; n++) {
            zn_index_write_cache wc;
            zn_index_write_cache_init(&wc, settings_, n);
            for (const auto& e : changes_of(n)) zn_index_write_cache_add(&wc, e.cluster, e.key);
            const u64 es = zn_index_disk_cache_write_cycle(c, nullptr, n, &wc);
            zn_index_write_cache_finalise(&wc);
            if (es != 0) {
              // The workload frees its error and still closes the cache, then reports the failure
              // by its number. Only a result of 0 obliges the check to find all the records.
              es_free(es);
              zn_index_disk_cache_close(c, nullptr);
              return 4;
            }
          }
          return zn_index_disk_cache_close(c, nullptr) == 0 ? 0 : 5;
        },
        [&](const hx_crash::Outcome& out) {
          const std::vector<Entries> got = reopened();
          for (u32 n = 0; n < 3; n++) {
            EXPECT_TRUE(whole_or_nothing(got[n], n)) << "k " << out.k << " seed " << out.seed;
            // After a fault a cycle may have lost its changes, as the index is a cache, but may
            // not have a part of them. A run that finished without error must have kept them all.
            if (out.completed && out.result == 0) {
              EXPECT_TRUE(same(got[n], changes_of(n)));
            }
          }
          // Null when reopened() could not open the file.
          if (cache_ != nullptr) {
            EXPECT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
          }
          cache_ = nullptr;
        });
    EXPECT_NE(ops, HX_NONE64);
  }
}

// A cycle's pending record replaced by another nearly as long, killed,
// failed or cut at each write: the reopened file gives the old record, the
// new one, or nothing, never the new head over the old one's last entries.
TEST_F(DiskCacheCrash, ARecordRewrittenOverAPendingOneIsOldNewOrNothing) {
  // A cycle whose write cache holds 100 entries: a record of 1244 bytes,
  // beyond a half-written or 512-byte-torn prefix of the 1400-byte slot.
  u32 n = 0;
  while (zn_index_write_cache_get_capacity(settings_, n) < 102) n++;
  auto entries = [](u64 base, u32 count) {
    Entries out;
    for (u32 i = 0; i < count; i++) out.push_back({base + i, 1 + i});
    return out;
  };
  const Entries old_entries = entries(0x500, 100);
  // 95 entries end at byte 1184, where the old record goes on to 1244. The keys run from 0x500 and
  // from 0x900 and do not overlap, while the clusters repeat, so the keys show a mixture. The
  // record digest would not, as it leaves the entries out.
  const Entries new_entries = entries(0x900, 95);
  auto write_cache_of = [&](zn_index_write_cache* wc, const Entries& list) {
    zn_index_write_cache_init(wc, settings_, n);
    for (const auto& e : list) zn_index_write_cache_add(wc, e.cluster, e.key);
  };
  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO, HX_SEAM_SHORT_WRITE}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = dir_;
    o.fault = fault;
    o.seeds = {1, 2, 3, 4, 5, 6, 7, 8};
    const u64 ops = hx_crash::run_each_operation(
        o,
        [&] {
          reopen();
          write(n, old_entries, {});
          ASSERT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
          cache_ = nullptr;
        },
        [&] {
          zn_index_disk_cache* c = nullptr;
          if (zn_index_disk_cache_open(settings_, nullptr, nullptr, prefix_.c_str(), &c) != 0)
            return 1;
          zn_index_write_cache wc;
          write_cache_of(&wc, new_entries);
          u64 es = zn_index_disk_cache_write_cycle(c, nullptr, n, &wc);
          zn_index_write_cache_finalise(&wc);
          if (es != 0) es_free(es);
          // Closes also after a failed write, and reports success only when both steps worked.
          // After es_free the code is merely compared with 0.
          return zn_index_disk_cache_close(c, nullptr) == 0 && es == 0 ? 0 : 4;
        },
        [&](const hx_crash::Outcome& out) {
          // No fault may leave a file that cannot be opened: the header was valid before the
          // rewrite and has to be so afterwards.
          ASSERT_EQ(open(), 0u);
          const Entries got = read(n, false).added;
          EXPECT_TRUE(got.empty() || same(got, old_entries) || same(got, new_entries))
              << "k " << out.k << " seed " << out.seed << " got " << got.size();
          if (out.completed && out.result == 0) {
            EXPECT_TRUE(same(got, new_entries)) << "k " << out.k;
          }
          EXPECT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
          cache_ = nullptr;
        });
    EXPECT_NE(ops, HX_NONE64);
  }
}

// Consumed by a read without keep, or by a batch fill of cycle 1 alone;
// and as the file's last record, when the file is deleted behind it (a
// power cut may bring the file back: never its consumed record).
TEST_F(DiskCacheCrash, AConsumedRecordNeverComesBackAfterACrash) {
  struct Way {
    bool by_fill, alone;
  };
  // The three ways are a single read and a batch fill with other records left, and a single read
  // of the last record, which also deletes the file.
  for (Way way : {Way{false, false}, Way{true, false}, Way{false, true}})
    for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO}) {
      const bool by_fill = way.by_fill;
      SCOPED_TRACE(std::string(by_fill ? "fill " : "read ") + (way.alone ? "alone " : "") +
                   std::to_string(fault));
      hx_crash::Options o;
      o.root = dir_;
      o.fault = fault;
      o.seeds = {1, 2, 3, 4, 5, 6};
      const u64 ops = hx_crash::run_each_operation(
          o,
          [&] {
            write_all(way.alone);
            // One byte, replaced in place by the workload's one byte, so the file reads as either
            // '0' or '1' and never as both.
            write_file(marker(), {'0'});
          },
          [&] {
            zn_index_disk_cache* c = nullptr;
            if (zn_index_disk_cache_open(settings_, nullptr, nullptr, prefix_.c_str(), &c) != 0)
              return 1;
            zn_disk_cache_cycle image;
            u64 es = 0;
            if (by_fill) {
              zn_index_disk_cache_buffer* b = zn_index_disk_cache_buffer_create(settings_, 1);
              es = zn_index_disk_cache_buffer_fill(c, nullptr, 1, 1, b);
              // Called also after a failed fill: the buffer then holds nothing, and the image
              // still gets initialised, as the finalise below requires.
              zn_index_disk_cache_buffer_get_cycle(b, nullptr, 0, &image);
              // The image keeps its own entries, so the buffer may go before they are compared.
              zn_index_disk_cache_buffer_destroy(b);
            } else {
              es = zn_index_disk_cache_read_cycle(c, nullptr, 1, false, &image);
            }
            const bool got = es == 0 && same(image.additions, changes_of(1));
            zn_disk_cache_cycle_finalise(&image);
            if (es != 0) es_free(es);
            // Marks the changes as handed over only when the read succeeded and gave them whole,
            // the point from which they must not come back.
            int result = got ? mark(marker()) : 6;
            // A failed close replaces only a success, so an earlier failure keeps its own number.
            if (zn_index_disk_cache_close(c, nullptr) != 0 && result == 0) result = 5;
            return result;
          },
          [&](const hx_crash::Outcome& out) {
            const bool was_handed = handed();
            const std::vector<Entries> got = reopened();
            // Consuming cycle 1 may not touch its neighbours: cycles 0 and 2 must return complete
            // after each crash, or empty when they held nothing to begin with.
            for (u32 n : {0u, 2u}) {
              EXPECT_TRUE(same(got[n], way.alone ? Entries{} : changes_of(n))) << "k " << out.k;
            }
            EXPECT_TRUE(whole_or_nothing(got[1], 1)) << "k " << out.k;
            // Without the mark, finding the record or not is equally right, as the crash may have
            // come before or after the consumption reached the disk. With it, a record that came
            // back would be applied twice.
            if (was_handed) {
              EXPECT_TRUE(got[1].empty()) << "k " << out.k << " seed " << out.seed;
            }
            if (cache_ != nullptr) {
              EXPECT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
            }
            cache_ = nullptr;
          });
      EXPECT_NE(ops, HX_NONE64);
    }
}

// ------------------------------------------------------------ seeded damage

// Files forged from a valid one, digests recomputed where the damage hit a
// digested range: open, a read of every cycle and a batch fill answer with
// codes, never an assertion or a read outside their buffers.
TEST_F(DiskCache, SeededDamageMeetsOnlyCodes) {
  reopen();
  // Cycles 0 to 3 get the changes numbered 0, 1, 2 and 0. Cycle 2 has a removal too, so the damage
  // can also meet a second list.
  for (u32 c = 0; c < 4; c++) write(c, changes_of(c % 3), c == 2 ? kRemoved : Entries{});
  ASSERT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
  cache_ = nullptr;
  const Bytes good = read_file(path_);
  // A fixed seed, so that a failing round can be repeated.
  std::mt19937_64 random(20261215);
  const int rounds = test_size::Rounds(600);
  for (int round = 0; round < rounds; round++) {
    Bytes b = good;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; e++) {
      const u64 slot = random() % 5;
      // Two in three edits fall in the first 60 bytes of a slot, which for a record covers its
      // head and its first entry (bytes 44 to 55). The others fall anywhere in the slot.
      const u64 offset = slot * kR + (random() % 3 == 0 ? random() % kR : random() % 60);
      const u32 width = 1 + static_cast<u32>(random() % 4);
      // Two in three values are below 70000, near enough to the real counts, sizes and limits to
      // pass some of the checks; the others are arbitrary 64-bit numbers.
      const u64 value = random() % 3 == 0 ? random() : random() % 70000;
      if (slot == 0) {
        // With the digest renewed, the damage gets past the digest check and tries the checks
        // behind it; the records below are treated the same way.
        hx_crash::mutate_field(b, offset, width, value, hx_crash::Edit::set, {{0, 144, 144}});
      } else {
        hx_crash::mutate_field(b, offset, width, value, hx_crash::Edit::set,
                               {{slot * kR, 28, slot * kR + 28}});
      }
    }
    // About one file in five is cut at a random length, possibly to 0 bytes or inside the header,
    // after the edits were made.
    if (random() % 5 == 0) b.resize(random() % b.size());
    write_file(path_, b);
    const u64 es = open();
    if (es != 0) {
      // The only error allowed is the unknown version, which the edits can produce in the header's
      // first field. Other header damage must be repaired by the open.
      EXPECT_EQ(es_code(es), ZN_INDEX_DISK_CACHE_UNKNOWN_FORMAT) << "round " << round;
      es_free(es);
      cache_ = nullptr;
      continue;
    }
    if (round % 2 == 0) {
      // Even rounds read singly, every other one of them with keep. Cycles 4 and 5 lie beyond the
      // four records written and must give no error either.
      for (u32 c = 0; c < 6; c++) EXPECT_EQ(read(c, round % 4 == 0).es, 0u);
    } else {
      zn_index_disk_cache_buffer* buffer = zn_index_disk_cache_buffer_create(settings_, 6);
      EXPECT_EQ(zn_index_disk_cache_buffer_fill(cache_, nullptr, 0, 6, buffer), 0u);
      zn_disk_cache_cycle image;
      for (u32 i = 0; i < 6; i++) {
        zn_index_disk_cache_buffer_get_cycle(buffer, nullptr, i, &image);
        EXPECT_LE(zn_disk_cache_cycle_get_count(&image), u64{kM});
        zn_disk_cache_cycle_finalise(&image);
      }
      zn_index_disk_cache_buffer_destroy(buffer);
    }
  }
}

}  // namespace zn_index_disk_cache_test
