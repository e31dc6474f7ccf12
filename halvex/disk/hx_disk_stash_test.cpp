// The disk stash and its journal: the files laid out by hand from the
// format and compared byte for byte, what each damaged field answers (with
// both files left as they were), the journal's life (commit, sequence,
// overflow lists, growth, replay), recovery of a torn header area, reads
// out of range, renames and the file-level helpers. Blocks of 100 to 512
// bytes on a real disk (one smoke test at the default 4096).
#include "halvex/disk/hx_disk_stash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"

namespace {
namespace hx_disk_stash_test {

using Bytes = std::vector<u8>;

// Reads the whole file as raw bytes. The text goes through a string with a length, so zero bytes
// inside the file survive and two images can be compared with ==.
Bytes file_bytes(const std::string& path) {
  std::string text = hx_disk_test::read_text(path);
  return Bytes(text.begin(), text.end());
}

void set_file_bytes(const std::string& path, const Bytes& b) {
  hx_disk_test::write_text(path, std::string(b.begin(), b.end()));
}

// Writes v little-endian, lowest byte first, which is the order of the stash format's integers.
// The bytes must already exist: b is not grown, and at + width past its end is out of bounds.
// put(b, 4, 512, 4) leaves 00 02 00 00 at offset 4.
void put(Bytes& b, u64 at, u64 v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// The reverse of put: starting at the highest byte, each step shifts the value up by eight bits
// and adds the next lower byte. Bytes 00 02 00 00 read back as 512.
u64 get(const Bytes& b, u64 at, int width) {
  u64 v = 0;
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | b[at + i];
  return v;
}

// Puts the MD5 of [from, from + length - 16) into the last 16 bytes.
void seal(Bytes& b, u64 from, u64 length) {
  // The digest does not cover its own 16 bytes, so an edited region can be sealed again in place.
  // length must be at least 16, or the unsigned subtraction wraps. seal(b, 0, 108) hashes bytes 0
  // to 91 and stores the result at 92.
  sf_md5_buffer(b.data() + from, length - 16, b.data() + from + length - 16);
}

// Message 0 names the cause; a commit that fails adds its general message after it. Zero, meaning
// success, gives "", so a table row with an empty message stands for an open that works.
std::string first_message(u64 es) { return es ? es_message(es, 0) : ""; }

// A header area laid out from the format's tables.
Bytes header_area(u32 block_size, u32 hb, u32 user_size, u64 block_count, const Bytes& user,
                  u32 capacity, const std::vector<u64>& entries, u64 overflow = 0, u32 ocap = 0,
                  u32 oactive = 0) {
  // Starts out all zero, and everything not put below stays so: the word at 12, bytes 28 to 91,
  // and the unused list entries. The digests cover these bytes too, so a stray nonzero byte there
  // shows up in a comparison.
  Bytes a(u64{hb} * block_size, 0);
  put(a, 0, 2, 4);
  put(a, 4, block_size, 4);
  put(a, 8, hb, 4);
  put(a, 16, user_size, 4);
  put(a, 20, block_count, 8);
  // The primary header is the first 108 bytes, with its digest at 92. It is sealed apart from the
  // rest, so damage can be confined to one of the two headers.
  seal(a, 0, 108);
  std::copy(user.begin(), user.end(), a.begin() + 108);
  // The main free list follows the user header directly: a 24-byte head, then 8 bytes for each
  // entry. With the 108 bytes in front and the 16-byte digest behind, this makes the 148 bytes of
  // overhead in the capacity sums of these tests.
  u64 list = 108 + user_size;
  put(a, list, capacity, 4);
  put(a, list + 4, entries.size(), 4);
  // The head names the first overflow block along with that list's capacity and active count.
  // Index 0 lies in the header area, so it can stand for no overflow.
  put(a, list + 8, overflow, 8);
  put(a, list + 16, ocap, 4);
  put(a, list + 20, oactive, 4);
  for (size_t i = 0; i < entries.size(); i++) put(a, list + 24 + 8 * i, entries[i], 8);
  // The extended header runs from 108 to the end of the header area, its digest in the last 16
  // bytes. At block size 512 with one header block the digest sits at 496.
  seal(a, 108, a.size() - 108);
  return a;
}

// The owner of the tests' stashes: its user header holds a commit counter,
// and each block it writes holds the counter and the block's index.
class StashTest : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    // A skip in the base class does not stop this function by itself, so it has to be asked for
    // before a path is built.
    if (IsSkipped()) return;
    prefix_ = p("st");
  }
  void TearDown() override {
    // A test that ends early through an ASSERT may leave its stash open, so it is closed here,
    // before the base class tears down.
    if (stash_ != nullptr) hx_disk_stash_close(stash_, nullptr, log_.get());
    // The limit is set without naming a stash, so it would carry over into the next test. 0
    // restores the default.
    hx_disk_stash_set_journal_limit(0);
    hx_disk_test::ScratchTest::TearDown();
  }

  std::string data() const { return prefix_ + ".dat"; }
  std::string journal() const { return prefix_ + "_journal.dat"; }

  void create(u32 block_size, u32 user_size, u32 free_list_size, u32 initial_free) {
    Bytes user(user_size, 0);
    // An empty user header is passed as a null address with length 0, as the test with U 0 at
    // block size 100 needs.
    hx_block header{user.empty() ? nullptr : user.data(), user.size()};
    u64 size = 0;
    u64 es = hx_disk_stash_create(nullptr, nullptr, prefix_.c_str(), &header, block_size,
                                  free_list_size, initial_free, nullptr, &size, log_.get());
    // A failing ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(es, 0u) << es_text(es, ES_LAYOUT_LINE);
  }

  // Opens into stash_; the headers handed out are kept.
  u64 open(bool recover = false, u32 target = 1000, u32 growth = 0) {
    // Both headers start out null, so whatever the open does not hand out ends as empty Bytes: a
    // journal that cannot be read gives an empty journal_header_.
    hx_block user{nullptr, 0};
    hx_block jheader{nullptr, 0};
    bool existed = false;
    u64 es =
        hx_disk_stash_open(nullptr, prefix_.c_str(), recover, target, growth, "test stash", nullptr,
                           log_.get(), &stash_, &user, &existed, &used_journal_, &jheader);
    journal_existed_ = existed;
    // The headers are copied before their blocks are freed below, so the members stay usable after
    // the stash is closed or opened again.
    user_header_ =
        Bytes(static_cast<u8*>(user.address), static_cast<u8*>(user.address) + user.length);
    journal_header_ = Bytes(static_cast<u8*>(jheader.address),
                            static_cast<u8*>(jheader.address) + jheader.length);
    if (user.address != nullptr) hx_block_free_data(&user);
    if (jheader.address != nullptr) hx_block_free_data(&jheader);
    return es;
  }

  void close() {
    hx_disk_stash_close(stash_, nullptr, log_.get());
    // Cleared so that TearDown does not close the same stash a second time.
    stash_ = nullptr;
  }

  static u8 block_byte(u64 counter, u64 index, u64 j) {
    // The value runs from 1 to 251 and is not zero, so a written block can't be mistaken for one
    // that was never written. Counter 3, index 2, byte 0 gives (93 + 14 + 0) % 251 + 1 = 108.
    return static_cast<u8>((counter * 31 + index * 7 + j) % 251 + 1);
  }

  // One commit of the owner: allocates `allocate` blocks, frees `frees`,
  // writes the counter into the user header and every allocated block.
  u64 commit(u64 counter, u32 allocate, const std::vector<u64>& frees,
             std::vector<u64>* allocated = nullptr,
             hx_disk_stash_commit_state* state_out = nullptr) {
    // Allocation comes before the frees, so a block freed in this commit is not handed out again
    // by it. If the free list runs dry here, the stash grows in memory and the commit carries the
    // new count.
    std::vector<u64> got(allocate);
    for (u64& index : got) hx_disk_stash_allocate(stash_, &index);
    for (u64 index : frees) hx_disk_stash_free(stash_, index);
    // Announces how many blocks will be staged; the slots 0 to allocate - 1 are filled in the loop
    // below.
    hx_disk_stash_prepare(stash_, allocate);
    hx_block region;
    hx_disk_stash_get_user_header(stash_, &region);
    // The whole user header is rewritten, so the bytes after the counter are known to be zero and
    // can be compared with an image built by hand.
    if (region.length != 0) std::memset(region.address, 0, region.length);
    // A user header under 8 bytes has no room for the counter; with U 0 the commit goes ahead
    // without one.
    if (region.length >= 8) put_counter(static_cast<u8*>(region.address), counter);
    for (u32 i = 0; i < allocate; i++) {
      // The slot i gives the block's place in the journal, got[i] its place in the data file. The
      // region handed back is filled before the commit writes it to both.
      hx_disk_stash_set_modified_block(stash_, i, got[i], &region);
      auto* b = static_cast<u8*>(region.address);
      for (u64 j = 0; j < region.length; j++) b[j] = block_byte(counter, got[i], j);
    }
    hx_disk_stash_commit_state state = HX_DISK_STASH_COMMIT_DONE;
    u64 es = hx_disk_stash_commit(stash_, nullptr, log_.get(), &state);
    if (state_out != nullptr) *state_out = state;
    if (allocated != nullptr) *allocated = got;
    return es;
  }

  // The same little-endian layout as put, on the stash's own memory instead of a Bytes. Tests read
  // it back with get(user_header_, 0, 8).
  static void put_counter(u8* at, u64 v) {
    for (int i = 0; i < 8; i++) at[i] = static_cast<u8>(v >> (8 * i));
  }

  // A failed read is reported but does not end the test; the zeros the buffer started with, or
  // whatever the read left there, are returned.
  Bytes read_block(u64 index) {
    Bytes b(hx_disk_stash_get_block_size(stash_));
    hx_block buffer{b.data(), b.size()};
    u64 es = hx_disk_stash_read(stash_, nullptr, index, &buffer);
    EXPECT_EQ(es, 0u) << es_text(es, ES_LAYOUT_LINE);
    if (es) es_free(es);
    return b;
  }

  std::string prefix_;
  hx_disk_test::CapturedLog log_;
  // Owned by the fixture from open to close. A test that ends the stash in another way must set
  // this to null itself.
  hx_disk_stash* stash_ = nullptr;
  Bytes user_header_;
  Bytes journal_header_;
  // False also when the journal file is there but empty, as it is after a create.
  bool journal_existed_ = false;
  // True when the open had to apply the journal to get a readable stash; false after an open of an
  // intact one.
  bool used_journal_ = false;
};

// ------------------------------------------------------------ the files, byte for byte

TEST_F(StashTest, CreateAtDefaultSizesLaysOutTheHeaderArea) {
  // The block count is one header block plus the ten free ones, 11, but the data file ends after
  // the header area: no free block has been written yet.
  create(4096, 84, 10, 10);
  Bytes user(84, 0);
  // The main list: capacity (4096 - 84 - 148) / 8 = 483, run [1, 11) pushed
  // from the top so that 1 comes out first.
  EXPECT_EQ(file_bytes(data()),
            header_area(4096, 1, 84, 11, user, 483, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(hx_disk_test::exists_nofollow(journal()));
  EXPECT_TRUE(file_bytes(journal()).empty());

  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(hx_disk_stash_get_header_blocks(stash_), 1u);
  EXPECT_EQ(hx_disk_stash_get_block_count(stash_), 11u);
  EXPECT_EQ(user_header_, user);
  EXPECT_FALSE(journal_existed_);
  // Entries are taken from the end of the stored array, so the order 10 to 1 on disk comes out as
  // 1 to 10.
  for (u64 want = 1; want <= 10; want++) {
    u64 index = 0;
    hx_disk_stash_allocate(stash_, &index);
    EXPECT_EQ(index, want);
  }
}

TEST_F(StashTest, CreateRefusesTooSmallSizes) {
  u64 size = 0;
  // These are assertions on the caller's arguments, not error sets, so the message is caught
  // instead of a code. The 3 below is one short of the list size 4 that other tests create with.
  EXPECT_EQ(hx::assertion_message([&] {
              hx_disk_stash_create(nullptr, nullptr, prefix_.c_str(), nullptr, 64, 10, 0, nullptr,
                                   &size, log_.get());
            }),
            "Block size too small.");
  EXPECT_EQ(hx::assertion_message([&] {
              hx_disk_stash_create(nullptr, nullptr, prefix_.c_str(), nullptr, 512, 3, 0, nullptr,
                                   &size, log_.get());
            }),
            "Free list size too small.");
  // Both refusals come before a file is made: neither the data file nor the journal is there.
  EXPECT_TRUE(hx_disk_stash_is_absent(prefix_.c_str()));
}

TEST_F(StashTest, JournalImageOfThreeUserBlocks) {
  create(4096, 84, 10, 10);
  ASSERT_EQ(open(), 0u);
  std::vector<u64> got;
  ASSERT_EQ(commit(1, 3, {}, &got), 0u);
  ASSERT_EQ(got, (std::vector<u64>{1, 2, 3}));

  // hb 1, c 0, n 3: P = (24 + 107) / 4096 + 1 = 1, L = 4096 × 5 = 20480.
  Bytes user(84, 0);
  put(user, 0, 1, 8);
  // The image opens with the header area as it will be after the commit: the counter is in the
  // user header, and 1, 2 and 3 are gone from the free list, which leaves seven entries.
  Bytes want = header_area(4096, 1, 84, 11, user, 483, {10, 9, 8, 7, 6, 5, 4});
  want.resize(20480, 0);
  const u64 h = 4096;
  put(want, h + 0, 1, 8);       // sequence
  put(want, h + 8, 11, 8);      // count before
  put(want, h + 16, 11, 8);     // count after
  put(want, h + 24, 20480, 4);  // L
  put(want, h + 92, 1, 8);      // sequence again
  put(want, h + 100, 0, 4);     // c
  put(want, h + 104, 3, 4);     // n
  for (u64 i = 0; i < 3; i++) put(want, h + 108 + 8 * i, i + 1, 8);
  // The blocks start after one header block and one preamble block, at (1 + 1) × 4096 = 8192, in
  // the order of the index list. Slot 0 holds block 1.
  for (u64 slot = 0; slot < 3; slot++)
    for (u64 j = 0; j < 4096; j++) want[8192 + 4096 * slot + j] = block_byte(1, slot + 1, j);
  // The digest at h + 60 covers the header area and the preamble up to itself; the one at h + 76
  // covers everything from the second sequence number to L. Neither lies in the other's range, so
  // their order does not matter.
  sf_md5_buffer(want.data(), h + 60, want.data() + h + 60);
  sf_md5_buffer(want.data() + h + 92, 20480 - h - 92, want.data() + h + 76);
  EXPECT_EQ(file_bytes(journal()), want);

  // The data file: the same header area, then the blocks at their indexes.
  Bytes stored = file_bytes(data());
  // Header area plus blocks 1 to 3: the file ends after the last block written, though the count
  // is 11.
  ASSERT_EQ(stored.size(), 4096u * 4);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 4096, stored.begin()));
  EXPECT_TRUE(std::equal(want.begin() + 8192, want.end(), stored.begin() + 4096));
  EXPECT_EQ(hx_disk_stash_get_sequence(stash_), 1u);
}

TEST_F(StashTest, ImageLengthCountsPreambleBlocks) {
  struct {
    u32 block_size;
    u32 hb;
    u64 blocks;
    u64 length;
  } cases[] = {
      {4096, 1, 0, 8192},   // hb + 1
      {4096, 1, 3, 20480},  // hb + 1 + 3
      {100, 2, 0, 400},     // 107 / 100 = 1: P(0) = 2
      {100, 2, 1, 500},     // 115 / 100 + 1 = 2
      {512, 1, 51, 27648},  // (408 + 107) / 512 + 1 = 2
  };
  // The preamble takes 108 bytes and 8 for each index, rounded up to whole blocks; adding 107
  // before the division does the rounding. At B 512, 50 indexes need 508 bytes and fit one block,
  // while 51 need 516 and take a second.
  for (const auto& c : cases)
    EXPECT_EQ(hx_disk_stash_image_length(c.block_size, c.hb, c.blocks), c.length)
        << c.block_size << " " << c.blocks;

  // An empty commit at B = 100 writes hb + 2 blocks.
  create(100, 0, 4, 2);
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(hx_disk_stash_get_header_blocks(stash_), 2u);
  ASSERT_EQ(commit(0, 0, {}), 0u);
  EXPECT_EQ(file_bytes(journal()).size(), 400u);
}

// ------------------------------------------------------------ damaged data files

struct HeaderDamage {
  const char* name;
  std::function<void(Bytes&)> edit;  // on the data file of B 512, U 16, F 10, I 10
  // Recomputes the digest at 92 after the edit. Without it a changed field would be refused by the
  // digest check, and the check meant for that field would not be reached.
  bool reseal_primary;
  // The same for the digest of the extended header, which covers the user header and the main free
  // list.
  bool reseal_extended;
  const char* message;  // "" when the open succeeds
};

class StashHeaderDamage : public StashTest, public ::testing::WithParamInterface<HeaderDamage> {};

TEST_P(StashHeaderDamage, OpenAnswers601AndChangesNoFile) {
  const HeaderDamage& c = GetParam();
  create(512, 16, 10, 10);
  Bytes b = file_bytes(data());
  c.edit(b);
  // The length is fixed at one block of 512, not taken from the edited header, whose size fields
  // may now be nonsense.
  if (c.reseal_extended) seal(b, 108, 512 - 108);
  if (c.reseal_primary) seal(b, 0, 108);
  set_file_bytes(data(), b);
  Bytes journal_before = file_bytes(journal());

  // Recovery is asked for, but the journal is still empty after the create, so there is nothing to
  // repair from and the header's own error must come out first.
  u64 es = open(true);
  EXPECT_EQ(first_message(es), c.message);
  if (es) {
    EXPECT_EQ(es_code(es), HX_DISK_STASH_CORRUPT);
    es_free(es);
  }
  EXPECT_EQ(file_bytes(data()), b);
  EXPECT_EQ(file_bytes(journal()), journal_before);
}

// The stash has U 16 and N 11, so the user header is at 108, the list head at 124 and its first
// entry at 148. Valid block indexes are 1 to 10: entry 0 is too low and overflow index 11 too big.
// The huge list capacity, 0x20000000 entries of 8 bytes, is 2^32 bytes, which is 0 in 32 bits.
// With a count of 5 the untouched entries 5 to 10 lie too high.
INSTANTIATE_TEST_SUITE_P(
    Table, StashHeaderDamage,
    ::testing::Values(
        HeaderDamage{"PrimaryDigest", [](Bytes& b) { b[30] ^= 1; }, false, false,
                     "Disk stash primary header corrupt."},
        HeaderDamage{"PrimaryDigestItself", [](Bytes& b) { b[100] ^= 1; }, false, false,
                     "Disk stash primary header corrupt."},
        HeaderDamage{"ZeroWord", [](Bytes& b) { put(b, 12, 1, 4); }, true, false,
                     "Disk stash primary header contains invalid magic number."},
        // U + 180 wraps to 179 in 32 bits and would pass.
        HeaderDamage{"UserSizeWraps", [](Bytes& b) { put(b, 16, 0xFFFFFFFF, 4); }, true, false,
                     "Disk stash header size mismatch."},
        HeaderDamage{"HeaderShorterThanUser", [](Bytes& b) { put(b, 16, 400, 4); }, true, false,
                     "Disk stash header size mismatch."},
        HeaderDamage{"BlockSizeTiny",
                     [](Bytes& b) {
                       // Ten header blocks of 71 bytes make 710, enough for the user header and a
                       // small list, so the size check passes and the block size itself is what
                       // gets refused.
                       put(b, 4, 71, 4);
                       put(b, 8, 10, 4);
                     },
                     true, false, "Disk stash header corrupt, blocks too small."},
        // hb·B is 2 TiB: refused on the file's size, nothing allocated.
        HeaderDamage{"HeaderBlocksPastFile",
                     [](Bytes& b) {
                       put(b, 8, 0xFFFFFFFF, 4);
                       // The count is raised to 2^32 so that it stays above the header block
                       // count, and the file's size is left as the thing that is wrong.
                       put(b, 20, u64{1} << 32, 8);
                     },
                     true, false, "Disk stash corrupt, too small."},
        HeaderDamage{"BlockCountZero", [](Bytes& b) { put(b, 20, 0, 8); }, true, false,
                     "Disk stash header corrupt, block count out of range."},
        HeaderDamage{"BlockCountBytesOverflow", [](Bytes& b) { put(b, 20, u64{1} << 60, 8); }, true,
                     false, "Disk stash header corrupt, block count out of range."},
        HeaderDamage{"BlockCountBelowEntries", [](Bytes& b) { put(b, 20, 5, 8); }, true, false,
                     "Free list contains entry too high."},
        HeaderDamage{"ExtendedDigest", [](Bytes& b) { b[300] ^= 1; }, false, false,
                     "Disk stash extended header corrupt."},
        HeaderDamage{"UserHeaderByte", [](Bytes& b) { b[110] ^= 1; }, false, false,
                     "Disk stash extended header corrupt."},
        HeaderDamage{"ListCapacityHuge", [](Bytes& b) { put(b, 124, 0x20000000, 4); }, false, true,
                     "Free list creation failed, length error."},
        HeaderDamage{"ListEntryInHeaderArea", [](Bytes& b) { put(b, 124 + 24, 0, 8); }, false, true,
                     "Free list contains entry too low."},
        HeaderDamage{"ListOverflowPastCount", [](Bytes& b) { put(b, 124 + 8, 11, 8); }, false, true,
                     "Overflow index too big."},
        HeaderDamage{"VersionIsCarried", [](Bytes& b) { put(b, 0, 7, 4); }, true, false, ""}),
    [](const ::testing::TestParamInfo<HeaderDamage>& info) {
      return std::string(info.param.name);
    });

TEST_F(StashTest, ExcessTrailingBytesAreCutWithAWarning) {
  struct {
    const char* name;
    u64 extra;
  } cases[] = {{"partial block", 100}, {"blocks past N", 512 * 12 + 20}};
  // The limit for the second case is 11 × 512 = 5632 bytes: the file starts at 512, grows to 6676,
  // and so goes past the count as well as ending in a part of a block.
  for (const auto& c : cases) {
    create(512, 16, 10, 10);  // N = 11
    Bytes b = file_bytes(data());
    b.resize(b.size() + c.extra, 0x5A);
    set_file_bytes(data(), b);
    ASSERT_EQ(open(), 0u) << c.name;
    EXPECT_TRUE(log_.has(LOG_WARNING, "Ignoring excess trailing bytes in test stash.")) << c.name;
    close();
    u64 size = file_bytes(data()).size();
    EXPECT_EQ(size % 512, 0u) << c.name;
    EXPECT_LE(size, 512u * 11) << c.name;
    // Each round starts again from a fresh pair of files.
    hx_disk_stash_delete_files(prefix_.c_str());
  }
}

// ------------------------------------------------------------ damaged journals

// A journal of B 512, hb 1, U 16 holding a commit of user blocks 1, 2, 3:
// P = 1, L = 2560, user blocks at 1024, 1536, 2048.
struct JournalDamage {
  const char* name;
  std::function<void(Bytes&)> edit;
  bool reseal;  // recompute every digest after the edit
  const char* message;
  // Applied just before the damaged journal is opened, after the commit that wrote it. 2048 lies
  // below this journal's 2560 bytes, so an undamaged image is refused for its size alone.
  u64 limit = 0;  // journal limit for the case (0: the default)
};

// Needs at least the header area and the start of the preamble to be present, so the row that cuts
// the journal to 512 bytes leaves reseal off. The offsets are those of the journal as written,
// whatever the edit did to its size fields.
void reseal_journal(Bytes& j) {
  const u64 h = 512;
  // The header's two digests go first, because the preamble's digest below covers them: sealing
  // them later would spoil it.
  seal(j, 0, 108);
  seal(j, 108, h - 108);
  // An edited length may reach past the buffer (3072 against 2560 bytes), so the hash stops at the
  // end of the file.
  u64 length = std::min<u64>(get(j, h + 24, 4), j.size());
  // A length of 512 ends before the hashed part starts at 604; the subtraction would wrap, so the
  // body digest is left alone.
  if (length > h + 92) sf_md5_buffer(j.data() + h + 92, length - h - 92, j.data() + h + 76);
  sf_md5_buffer(j.data(), h + 60, j.data() + h + 60);
}

class StashJournalDamage : public StashTest, public ::testing::WithParamInterface<JournalDamage> {};

TEST_P(StashJournalDamage, ApplyAnswers601AndChangesNoFile) {
  const JournalDamage& c = GetParam();
  create(512, 16, 10, 10);
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(commit(1, 3, {}), 0u);
  close();
  Bytes j = file_bytes(journal());
  ASSERT_EQ(j.size(), 2560u);
  c.edit(j);
  if (c.reseal) reseal_journal(j);
  set_file_bytes(journal(), j);
  // Taken after the commit reached the data file. Comparing with it later shows that a refused
  // journal wrote nothing, not even the blocks that were in order.
  Bytes data_before = file_bytes(data());

  hx_disk_stash_set_journal_limit(c.limit);
  ASSERT_EQ(open(), 0u);  // a journal that does not read is only logged
  EXPECT_TRUE(log_.has(LOG_DEBUG, "test stash journal error: "));
  // The open succeeds from the intact data file, but a journal that fails its checks hands out no
  // user header.
  EXPECT_TRUE(journal_header_.empty());
  u64 es = hx_disk_stash_apply_journal(stash_, nullptr, log_.get());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), HX_DISK_STASH_CORRUPT);
  EXPECT_EQ(first_message(es), c.message);
  es_free(es);
  close();
  EXPECT_EQ(file_bytes(data()), data_before);
  EXPECT_EQ(file_bytes(journal()), j);
}

const u64 kH = 512;  // the preamble's offset in these journals

// With one preamble block and three user blocks, L is 5 × 512 = 2560. Setting n to 4 asks for 3072
// and no longer matches, and a length of 512 is below the 1024 of an empty image. The count is 11,
// so user index 11 is one too high, and a new count of 12 contradicts the header area in the same
// journal.
INSTANTIATE_TEST_SUITE_P(
    Table, StashJournalDamage,
    ::testing::Values(
        JournalDamage{"TooSmall", [](Bytes& j) { j.resize(512); }, false,
                      "Disk stash journal too small."},
        JournalDamage{"PrimaryDigest", [](Bytes& j) { j[40] ^= 1; }, false,
                      "Disk stash primary header corrupt."},
        JournalDamage{"BlockSize", [](Bytes& j) { put(j, 4, 1024, 4); }, true,
                      "Journal block size mismatch."},
        JournalDamage{"HeaderBlocks", [](Bytes& j) { put(j, 8, 2, 4); }, true,
                      "Journal header block count mismatch."},
        JournalDamage{"UserHeaderSize", [](Bytes& j) { put(j, 16, 8, 4); }, true,
                      "Journal user header size mismatch."},
        JournalDamage{"ExtendedDigest", [](Bytes& j) { j[300] ^= 1; }, false,
                      "Disk stash journal extended header corrupt."},
        JournalDamage{"PreambleDigest", [](Bytes& j) { j[kH + 8] ^= 1; }, false,
                      "Disk stash journal corrupt."},
        JournalDamage{"LengthPastFile", [](Bytes& j) { put(j, kH + 24, 3072, 4); }, true,
                      "Disk stash journal incomplete."},
        JournalDamage{"LengthOverLimit", [](Bytes&) {}, false, "Disk stash journal too big.", 2048},
        JournalDamage{"LengthBelowEmptyImage", [](Bytes& j) { put(j, kH + 24, 512, 4); }, true,
                      "Journal length mismatch."},
        JournalDamage{"LengthNotWholeBlocks", [](Bytes& j) { put(j, kH + 24, 2559, 4); }, true,
                      "Journal length mismatch."},
        JournalDamage{"BodyDigest", [](Bytes& j) { j[1500] ^= 1; }, false,
                      "Disk stash journal corrupt."},
        JournalDamage{"SequenceMismatch", [](Bytes& j) { put(j, kH + 92, 99, 8); }, true,
                      "Disk stash journal incomplete, ID mismatch."},
        JournalDamage{"CountsDisagreeWithLength", [](Bytes& j) { put(j, kH + 104, 4, 4); }, true,
                      "Journal length mismatch."},
        JournalDamage{"NewCountBelowHeader",
                      [](Bytes& j) {
                        // Both copies of the new count are zeroed, so they agree with each other
                        // and the range check has to refuse them.
                        put(j, kH + 16, 0, 8);
                        put(j, 20, 0, 8);
                      },
                      true, "Disk stash journal block count out of range."},
        JournalDamage{"NewCountDisagreesWithHeader", [](Bytes& j) { put(j, kH + 16, 12, 8); }, true,
                      "Disk stash journal block count out of range."},
        JournalDamage{"UserIndexAtNewCount", [](Bytes& j) { put(j, kH + 108 + 8, 11, 8); }, true,
                      "Disk stash journal has user blocks out of range."},
        // Replayed, it would write over the header area.
        JournalDamage{"UserIndexInHeaderArea", [](Bytes& j) { put(j, kH + 108, 0, 8); }, true,
                      "Disk stash journal has user blocks out of range."},
        JournalDamage{"OverflowIndexInHeaderArea",
                      [](Bytes& j) {
                        put(j, kH + 100, 1, 4);  // c 1, n 2: the same length
                        put(j, kH + 104, 2, 4);
                        // Overflow indexes come before user indexes in the list, so with c 1 the
                        // first entry is now the overflow block.
                        put(j, kH + 108, 0, 8);
                      },
                      true, "Disk stash journal has overflow blocks out of range."},
        JournalDamage{"DuplicateUserBlocks", [](Bytes& j) { put(j, kH + 108 + 16, 1, 8); }, true,
                      "Disk stash journal has duplicate blocks."},
        JournalDamage{"OverflowDuplicatesUserBlock",
                      [](Bytes& j) {
                        put(j, kH + 100, 1, 4);
                        put(j, kH + 104, 2, 4);
                        // The list becomes 1, 1, 3: the first is the overflow block and the second
                        // a user block, so the duplicate is only found when both groups are
                        // checked together.
                        put(j, kH + 108 + 8, 1, 8);
                      },
                      true, "Disk stash journal has duplicate blocks."}),
    [](const ::testing::TestParamInfo<JournalDamage>& info) {
      return std::string(info.param.name);
    });

// ------------------------------------------------------------ damaged overflow blocks

struct OverflowDamage {
  const char* name;
  std::function<void(Bytes& block, u64 index)> edit;  // the 128-byte block
  bool reseal;
  const char* message;
};

class StashOverflowDamage : public StashTest,
                            public ::testing::WithParamInterface<OverflowDamage> {};

TEST_P(StashOverflowDamage, OpenAnswers601AndChangesNoFile) {
  const OverflowDamage& c = GetParam();
  create(128, 8, 4, 0);
  ASSERT_EQ(open(false, 1000, 12), 0u);
  std::vector<u64> got;
  // Starting from a count of 2, two growths of 12 give 26, and the commit uses up every block from
  // 2 to 25. The list is empty when the frees begin.
  ASSERT_EQ(commit(1, 24, {}, &got), 0u);  // [2, 26)
  got.resize(13);
  // Twelve frees fill the main list. The thirteenth turns one free block into the overflow block,
  // and the other twelve indexes are split as 7 and 5.
  ASSERT_EQ(commit(2, 0, got), 0u);  // main 7, one overflow of 5
  // Read while the stash is still open; main_list goes away with the close.
  u64 overflow = hx_free_list_get_overflow_index(stash_->main_list);
  ASSERT_NE(overflow, 0u);
  close();
  Bytes b = file_bytes(data());
  Bytes block(b.begin() + overflow * 128, b.begin() + (overflow + 1) * 128);
  c.edit(block, overflow);
  // An overflow block ends in a digest like the header areas do, over its first 112 bytes. Sealing
  // it again lets the edited field be reached.
  if (c.reseal) seal(block, 0, 128);
  std::copy(block.begin(), block.end(), b.begin() + overflow * 128);
  set_file_bytes(data(), b);
  Bytes journal_before = file_bytes(journal());

  // The target of 1000 matters: with a target the main list already meets, the open would read no
  // overflow block and would not notice the damage.
  u64 es = open(false, 1000, 12);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), HX_DISK_STASH_CORRUPT);
  EXPECT_EQ(first_message(es), c.message);
  es_free(es);
  EXPECT_EQ(file_bytes(data()), b);
  EXPECT_EQ(file_bytes(journal()), journal_before);
}

// The block holds its capacity, its count, then the next block's index, capacity and count, and
// entries from 24. Capacity 11 fills it exactly, 40 + 88 = 128, so 12 is one too many. Index 26
// equals the block count and is the first one out of range.
INSTANTIATE_TEST_SUITE_P(
    Table, StashOverflowDamage,
    ::testing::Values(
        OverflowDamage{"Digest", [](Bytes& b, u64) { b[40] ^= 1; }, false,
                       "Disk stash free list overflow corrupt."},
        // Loading such a chain would go round for ever.
        OverflowDamage{"ChainNamesItself",
                       [](Bytes& b, u64 self) {
                         put(b, 8, self, 8);
                         put(b, 16, 11, 4);
                         put(b, 20, 0, 4);
                       },
                       true, "Disk stash free list corrupt, overflow chain names a block twice."},
        // Allocated from both lists, one block would get two owners.
        OverflowDamage{"EntryIsItsOwnBlock", [](Bytes& b, u64 self) { put(b, 24, self, 8); }, true,
                       "Disk stash free list corrupt, an index is listed twice."},
        OverflowDamage{"EntryPastCount", [](Bytes& b, u64) { put(b, 24, 26, 8); }, true,
                       "Free list contains entry too high."},
        OverflowDamage{"CapacityPastBlock", [](Bytes& b, u64) { put(b, 0, 12, 4); }, true,
                       "Free list creation failed, length error."}),
    [](const ::testing::TestParamInfo<OverflowDamage>& info) {
      return std::string(info.param.name);
    });

// A commit cut short in its block writes can leave a user block where the
// old header area names an overflow list; with recover, the open finishes
// that commit from its journal.
TEST_F(StashTest, OverwrittenOverflowIsRepairedFromTheJournal) {
  create(128, 8, 4, 0);
  ASSERT_EQ(open(false, 1000, 12), 0u);
  std::vector<u64> got;
  ASSERT_EQ(commit(1, 24, {}, &got), 0u);
  got.resize(13);
  ASSERT_EQ(commit(2, 0, got), 0u);
  u64 overflow = hx_free_list_get_overflow_index(stash_->main_list);
  close();
  Bytes good = file_bytes(data());
  Bytes b = good;
  // The header area stays intact, so the open gets as far as loading the lists before it finds the
  // damage.
  std::fill_n(b.begin() + overflow * 128, 128, 0x77);
  set_file_bytes(data(), b);
  ASSERT_EQ(open(true, 1000, 12), 0u);
  EXPECT_TRUE(used_journal_);
  EXPECT_TRUE(log_.has(LOG_WARNING, "test stash free list corrupt. Attempting to apply journal."));
  EXPECT_EQ(get(user_header_, 0, 8), 2u);
  close();
  // The journal of commit 2 holds the overflow block, so replay restores the file to the last
  // byte.
  EXPECT_EQ(file_bytes(data()), good);
}

TEST_F(StashTest, EmptyJournalIsRefusedAndTrailingBytesIgnored) {
  create(512, 16, 10, 10);
  ASSERT_EQ(open(), 0u);
  u64 es = hx_disk_stash_apply_journal(stash_, nullptr, log_.get());
  EXPECT_EQ(first_message(es), "Disk stash journal empty.");
  if (es) es_free(es);

  // A long image, then a short one: the journal keeps the long one's tail.
  ASSERT_EQ(commit(1, 5, {}), 0u);
  ASSERT_EQ(commit(2, 1, {}), 0u);
  close();
  EXPECT_GT(file_bytes(journal()).size(), 512u * 3);
  ASSERT_EQ(open(), 0u);
  EXPECT_TRUE(journal_existed_);
  // The header comes from the newer image at the front, not from the tail left by commit 1.
  EXPECT_EQ(get(journal_header_, 0, 8), 2u);
  // Only the header area and the first preamble block, then L = 1536
  // bytes are read: never the older tail.
  iostat* counts = iostat_create();
  es = hx_disk_stash_apply_journal(stash_, counts, log_.get());
  EXPECT_EQ(es, 0u) << es_text(es, ES_LAYOUT_LINE);
  // 1024 bytes to find and check the length, then the image of 1536: 2560 in total, against a file
  // of 3584.
  EXPECT_EQ(iostat_get_read_bytes(counts), 512 * 2 + 1536);
  iostat_destroy(counts);
}

// ------------------------------------------------------------ the journal's life

TEST_F(StashTest, SequenceSurvivesReopen) {
  create(512, 16, 10, 10);
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(hx_disk_stash_get_sequence(stash_), 0u);
  ASSERT_EQ(commit(1, 1, {}), 0u);
  ASSERT_EQ(commit(2, 1, {}), 0u);
  EXPECT_EQ(hx_disk_stash_get_sequence(stash_), 2u);
  close();
  ASSERT_EQ(open(), 0u);
  // The data file's header area has no sequence field, so after a reopen the number has to come
  // from the journal.
  EXPECT_EQ(hx_disk_stash_get_sequence(stash_), 2u);
  EXPECT_EQ(get(user_header_, 0, 8), 2u);
  // Both files carry the same header area after a finished commit, so equal user headers mean the
  // data file has taken the latest image.
  EXPECT_EQ(journal_header_, user_header_);
}

TEST_F(StashTest, ReplayTwiceIsByteIdentical) {
  create(512, 16, 10, 10);
  ASSERT_EQ(open(), 0u);
  std::vector<u64> got;
  ASSERT_EQ(commit(1, 4, {}, &got), 0u);
  // The second commit mixes new blocks with frees, so the replay has to set the free list as well
  // as the block contents.
  ASSERT_EQ(commit(2, 2, {got[0], got[1]}), 0u);
  ASSERT_EQ(hx_disk_stash_apply_journal(stash_, nullptr, log_.get()), 0u);
  Bytes once = file_bytes(data());
  // The image holds whole blocks and the header area, not changes to them, so applying it again
  // writes the same bytes to the same places.
  ASSERT_EQ(hx_disk_stash_apply_journal(stash_, nullptr, log_.get()), 0u);
  EXPECT_EQ(file_bytes(data()), once);
}

// Frees past the main list's capacity make an overflow block; the commit
// journals it ahead of the user blocks and replay writes it again.
TEST_F(StashTest, OverflowListIsJournaledAndReplayed) {
  // B 128, U 8, F 4: hb 2, main capacity (256 - 8 - 148) / 8 = 12,
  // overflow capacity (128 - 40) / 8 = 11; growth is capped at 12.
  create(128, 8, 4, 0);
  ASSERT_EQ(open(true, 1000, 30), 0u);
  ASSERT_EQ(hx_disk_stash_get_header_blocks(stash_), 2u);
  std::vector<u64> got;
  ASSERT_EQ(commit(1, 30, {}, &got), 0u);  // grows three times: [2, 38)
  EXPECT_EQ(hx_disk_stash_get_block_count(stash_), 38u);
  // Six free in the main list; the seventh free finds it full.
  std::vector<u64> frees(got.begin(), got.begin() + 7);
  // The list held 32 to 37. Blocks 2 to 7 fill it up to 12, and freeing 8 then takes the top
  // entry, 7, as the overflow block.
  ASSERT_EQ(commit(2, 0, frees), 0u);
  Bytes j = file_bytes(journal());
  const u64 h = 256;
  EXPECT_EQ(get(j, h + 100, 4), 1u);  // c
  EXPECT_EQ(get(j, h + 104, 4), 0u);  // n
  u64 overflow = get(j, h + 108, 8);
  EXPECT_EQ(get(j, 20, 8), 38u);
  // The overflow block as journaled, at H + P(1)·B: its list, its digest.
  Bytes block(j.begin() + h + 128, j.begin() + h + 256);
  Bytes digest(16);
  sf_md5_buffer(block.data(), 112, digest.data());
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), block.begin() + 112));
  EXPECT_EQ(get(block, 0, 4), 11u);
  EXPECT_EQ(get(block, 4, 4), 5u);
  Bytes data_now = file_bytes(data());
  ASSERT_GE(data_now.size(), (overflow + 1) * 128);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), data_now.begin() + overflow * 128));

  // Spoil the overflow block in the data file: replay writes it back.
  Bytes spoiled = data_now;
  // Byte 30 falls into the list's first entry, so the digest in the data file no longer fits until
  // the replay puts the block back.
  spoiled[overflow * 128 + 30] ^= 0xFF;
  set_file_bytes(data(), spoiled);
  ASSERT_EQ(hx_disk_stash_apply_journal(stash_, nullptr, log_.get()), 0u);
  EXPECT_EQ(file_bytes(data()), data_now);

  // The overflow block was one of the freed indexes; once the lists are
  // spent it is free again, so every free index comes back out once.
  EXPECT_NE(std::find(frees.begin(), frees.end(), overflow), frees.end());
  close();
  ASSERT_EQ(open(false, 1000, 30), 0u);
  std::vector<u64> want(frees);
  for (u64 i = 32; i < 38; i++) want.push_back(i);
  std::vector<u64> again;
  // Exactly as many allocations as free blocks, seven freed and six left over. If the overflow
  // block were lost, the last allocation would grow the stash and return 38, which is not in want.
  for (size_t i = 0; i < want.size(); i++) {
    u64 index = 0;
    hx_disk_stash_allocate(stash_, &index);
    again.push_back(index);
  }
  std::sort(again.begin(), again.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(again, want);
}

// A commit that grew the stash and put an overflow list into one of the new
// blocks, then a crash before the data file took it: the journal must
// replay, also though the chain reaches past the data file's old count.
TEST_F(StashTest, ReplayReachesOverflowInGrownBlocks) {
  create(128, 8, 4, 0);
  ASSERT_EQ(open(true, 1000, 12), 0u);
  std::vector<u64> got;
  ASSERT_EQ(commit(1, 12, {}, &got), 0u);  // [2, 14)
  // Kept as the crash state: count 14, with the free list empty and no block beyond 13.
  Bytes data_at_one = file_bytes(data());
  std::vector<u64> more;  // grows to 26 in memory
  for (int i = 0; i < 12; i++) {
    u64 index = 0;
    hx_disk_stash_allocate(stash_, &index);
    more.push_back(index);
  }
  std::vector<u64> frees(more);  // the twelfth becomes the overflow block
  frees.insert(frees.end(), got.begin(), got.end());
  // The 24 freed indexes fit exactly: 12 in the main list, 11 in the overflow list, and one used
  // as the overflow block itself. No second overflow block is needed.
  ASSERT_EQ(commit(2, 0, frees), 0u);
  Bytes j = file_bytes(journal());
  ASSERT_EQ(get(j, 256 + 100, 4), 1u);
  EXPECT_EQ(get(j, 256 + 108, 8), 25u);
  close();

  // The data file as the commit found it; the journal complete.
  set_file_bytes(data(), data_at_one);
  ASSERT_EQ(open(false, 1000, 12), 0u);
  // The data file alone is consistent, so the open succeeds at commit 1. The newer counter in the
  // journal's header is what tells the owner that a commit is waiting to be applied.
  EXPECT_EQ(get(user_header_, 0, 8), 1u);
  EXPECT_EQ(get(journal_header_, 0, 8), 2u);
  u64 es = hx_disk_stash_apply_journal(stash_, nullptr, log_.get());
  ASSERT_EQ(es, 0u) << es_text(es, ES_LAYOUT_LINE);
  // The count grows from 14 to 26 with the replay, and with it block 25, which holds the overflow
  // list, comes into range.
  EXPECT_EQ(hx_disk_stash_get_block_count(stash_), 26u);
  close();
  Bytes replayed = file_bytes(data());

  // The header area torn as well: the open recovers from the journal.
  Bytes torn = data_at_one;
  torn[50] ^= 1;
  set_file_bytes(data(), torn);
  ASSERT_EQ(open(true, 1000, 12), 0u);
  EXPECT_TRUE(used_journal_);
  EXPECT_TRUE(log_.has(LOG_WARNING, "test stash header corrupt. Attempting to apply journal."));
  EXPECT_TRUE(log_.has(LOG_NOTICE, "test stash journal applied."));
  EXPECT_EQ(get(user_header_, 0, 8), 2u);
  EXPECT_EQ(hx_disk_stash_get_block_count(stash_), 26u);
  close();
  // Recovery during the open and an explicit apply end in the same data file.
  EXPECT_EQ(file_bytes(data()), replayed);
  ASSERT_EQ(open(), 0u);
  // The repair was written to disk: the next open, without recover, finds an intact header and
  // does not need the journal.
  EXPECT_FALSE(used_journal_);
}

TEST_F(StashTest, TornHeaderAreaWithoutRecoverFails) {
  create(512, 16, 10, 10);
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(commit(1, 2, {}), 0u);
  close();
  // The journal holds a complete commit that could repair this. Without recover it must not be
  // used, and the error of the torn header is returned instead.
  Bytes b = file_bytes(data());
  b[50] ^= 1;
  set_file_bytes(data(), b);
  u64 es = open(false);
  EXPECT_EQ(first_message(es), "Disk stash primary header corrupt.");
  EXPECT_EQ(es_code(es), HX_DISK_STASH_CORRUPT);
  es_free(es);
  EXPECT_EQ(file_bytes(data()), b);
}

TEST_F(StashTest, CommitRefusesBeforeWritingAnything) {
  struct {
    const char* name;
    std::function<void(hx_disk_stash*)> stage;
    u64 limit;
    u32 code;
    const char* message;
  } cases[] = {
      {"image over the limit",
       [](hx_disk_stash* s) {
         u64 index = 0;
         hx_disk_stash_allocate(s, &index);
         hx_disk_stash_prepare(s, 1);
         hx_block r;
         hx_disk_stash_set_modified_block(s, 0, index, &r);
       },
       1024, HX_DISK_STASH_WRITE, "Disk stash journal too big."},
      {"index in the header area",
       [](hx_disk_stash* s) {
         hx_disk_stash_prepare(s, 1);
         hx_block r;
         hx_disk_stash_set_modified_block(s, 0, 0, &r);
       },
       0, HX_DISK_STASH_CORRUPT, "Disk stash journal has user blocks out of range."},
      {"index past the count",
       [](hx_disk_stash* s) {
         hx_disk_stash_prepare(s, 1);
         hx_block r;
         hx_disk_stash_set_modified_block(s, 0, 11, &r);
       },
       0, HX_DISK_STASH_CORRUPT, "Disk stash journal has user blocks out of range."},
      {"index staged twice",
       [](hx_disk_stash* s) {
         hx_disk_stash_prepare(s, 2);
         hx_block r;
         hx_disk_stash_set_modified_block(s, 0, 5, &r);
         hx_disk_stash_set_modified_block(s, 1, 5, &r);
       },
       0, HX_DISK_STASH_CORRUPT, "Disk stash journal has duplicate blocks."},
  };
  for (const auto& c : cases) {
    create(512, 16, 10, 10);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(commit(1, 1, {}), 0u);
    Bytes data_before = file_bytes(data());
    Bytes journal_before = file_bytes(journal());
    // Set after the first commit, whose own image of 1536 bytes would already be over the limit of
    // 1024.
    hx_disk_stash_set_journal_limit(c.limit);
    c.stage(stash_);
    // Starts as DONE, so the NOT_WRITTEN expected below must have been set by the failing commit.
    hx_disk_stash_commit_state state = HX_DISK_STASH_COMMIT_DONE;
    u64 es = hx_disk_stash_commit(stash_, nullptr, log_.get(), &state);
    ASSERT_NE(es, 0u) << c.name;
    EXPECT_EQ(es_code(es), c.code) << c.name;
    EXPECT_EQ(first_message(es), c.message) << c.name;
    // The general message is the last in the set and the cause is the first, so both have to be
    // looked up by position.
    EXPECT_EQ(std::string(es_message(es, es_count(es) - 1)), "Unable to write disk stash.");
    EXPECT_EQ(state, HX_DISK_STASH_COMMIT_NOT_WRITTEN) << c.name;
    es_free(es);
    EXPECT_EQ(file_bytes(data()), data_before) << c.name;
    EXPECT_EQ(file_bytes(journal()), journal_before) << c.name;
    // Reset before the next round, whose first commit has to go through.
    hx_disk_stash_set_journal_limit(0);
    close();
    hx_disk_stash_delete_files(prefix_.c_str());
  }
}

// ------------------------------------------------------------ allocation

TEST_F(StashTest, GrowthAndTheFirstOverflow) {
  // B 128, U 8, F 4, I 4: hb 2, main capacity 12, N 6.
  create(128, 8, 4, 4);
  ASSERT_EQ(open(false, 1000, 0), 0u);
  EXPECT_EQ(stash_->growth_blocks, 12u);  // 0 asks for the list's capacity
  std::vector<u64> got;
  for (int i = 0; i < 5; i++) {
    u64 index = 0;
    hx_disk_stash_allocate(stash_, &index);
    got.push_back(index);
  }
  // Four free blocks, then growth by 12 that hands out N (6) first.
  EXPECT_EQ(got, (std::vector<u64>{2, 3, 4, 5, 6}));
  // 6 + 12 = 18. The growth is in memory only; nothing in this test is committed.
  EXPECT_EQ(hx_disk_stash_get_block_count(stash_), 18u);

  // 11 free now: the 12th fills the main list, the 13th finds it full and
  // takes the list's top (the 12th) as the new overflow block, modified,
  // at the front of the records.
  hx_disk_stash_free(stash_, 2);
  ASSERT_TRUE(stash_->overflows.empty());
  hx_disk_stash_free(stash_, 3);
  ASSERT_EQ(stash_->overflows.size(), 1u);
  EXPECT_TRUE(stash_->overflows.front()->modified);
  EXPECT_EQ(stash_->overflows.front()->index, 2u);
  EXPECT_EQ(stash_->main_list->overflow_index, 2u);
}

TEST_F(StashTest, LoadingStopsAtTheCacheTarget) {
  // Three overflow lists on disk: 24 + 24 + 26 indexes freed in turn.
  create(128, 8, 4, 0);
  ASSERT_EQ(open(false, 1000, 12), 0u);
  std::vector<u64> got;
  ASSERT_EQ(commit(1, 60, {}, &got), 0u);
  ASSERT_EQ(commit(2, 0, got), 0u);
  // The record count and main_active are noted before the close, because both are read from the
  // open stash.
  size_t records = stash_->overflows.size();
  ASSERT_GE(records, 3u);
  u32 main_active = stash_->main_list->active;
  close();

  struct {
    // Loading goes on until the indexes in memory reach the target. A target equal to the main
    // list's own count therefore reads nothing, and one more than that needs exactly one overflow
    // list.
    u64 target;
    size_t records;  // overflow lists read
  } cases[] = {{0, 0}, {main_active, 0}, {main_active + 1u, 1}, {1000, records}};
  for (const auto& c : cases) {
    ASSERT_EQ(open(false, static_cast<u32>(c.target), 12), 0u);
    EXPECT_EQ(stash_->overflows.size(), c.records) << c.target;
    close();
  }
  // Opened with target 0 no overflow list is read; raising the target later must load as far as an
  // open with that target would.
  ASSERT_EQ(open(false, 0, 12), 0u);
  ASSERT_EQ(hx_disk_stash_set_cache_target(stash_, main_active + 1u, nullptr, log_.get()), 0u);
  EXPECT_EQ(stash_->overflows.size(), 1u);
}

// ------------------------------------------------------------ reads

TEST_F(StashTest, ReadRefusesIndexesOutsideTheStash) {
  create(512, 16, 10, 10);
  ASSERT_EQ(open(true, 1000, 5), 0u);
  std::vector<u64> got;
  ASSERT_EQ(commit(3, 2, {}, &got), 0u);
  Bytes b = read_block(got[1]);
  EXPECT_EQ(b[0], block_byte(3, got[1], 0));
  // Block 9 is below the committed count but past the last block written, and still reads as a
  // full block.
  EXPECT_EQ(read_block(9), Bytes(512, 0));  // free, never written: zeros

  // Grown in memory, not yet committed: past the file's reservation.
  for (int i = 0; i < 9; i++) {
    u64 index = 0;
    hx_disk_stash_allocate(stash_, &index);
  }
  ASSERT_EQ(hx_disk_stash_get_block_count(stash_), 16u);
  // 0 lies in the header area and 16 equals the count in memory. 12 is below that count but not
  // below the 11 last committed, so it is refused until a commit takes in the growth.
  for (u64 index : {u64{0}, u64{12}, u64{16}, ~u64{0}}) {
    Bytes out(512);
    hx_block buffer{out.data(), out.size()};
    u64 es = hx_disk_stash_read(stash_, nullptr, index, &buffer);
    EXPECT_EQ(es_code_or_zero(es), HX_DISK_STASH_CORRUPT) << index;
    EXPECT_EQ(first_message(es), "Disk stash read out of range.") << index;
    if (es) es_free(es);
  }
}

// ------------------------------------------------------------ files

TEST_F(StashTest, RenameMovesBothFilesAndUnwindsWhenTheJournalCannotMove) {
  create(512, 16, 10, 10);
  ASSERT_EQ(open(), 0u);
  std::string moved = p("moved");
  ASSERT_EQ(hx_disk_stash_rename(stash_, moved.c_str(), log_.get()), 0u);
  EXPECT_TRUE(hx_disk_stash_is_absent(prefix_.c_str()));
  EXPECT_TRUE(hx_disk_test::exists_nofollow(moved + ".dat"));
  EXPECT_TRUE(hx_disk_test::exists_nofollow(moved + "_journal.dat"));
  ASSERT_EQ(commit(1, 1, {}), 0u);  // still writes through the moved files

  // A non-empty directory where the journal would go: the data file's
  // rename is undone.
  std::string blocked = p("blocked");
  ASSERT_EQ(mkdir((blocked + "_journal.dat").c_str(), 0755), 0);
  hx_disk_test::write_text(blocked + "_journal.dat/x", "x");
  u64 es = hx_disk_stash_rename(stash_, blocked.c_str(), log_.get());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), HX_DISK_STASH_WRITE);
  es_free(es);
  EXPECT_TRUE(log_.has(LOG_ERROR, "Renaming disk stash journal from"));
  EXPECT_TRUE(hx_disk_test::exists_nofollow(moved + ".dat"));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(blocked + ".dat"));
  // After the failed rename the stash still works on the files under the moved prefix.
  ASSERT_EQ(commit(2, 1, {}), 0u);
  close();
  // open and the path helpers go by prefix_, which the rename of the stash did not change.
  prefix_ = moved;
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(get(user_header_, 0, 8), 2u);
}

TEST_F(StashTest, FileHelpersByPrefix) {
  EXPECT_TRUE(hx_disk_stash_is_absent(prefix_.c_str()));
  // Starts nonzero, so the 0 below must come from the call: a missing file counts as size 0, not
  // as an error.
  u64 bytes = 1;
  ASSERT_EQ(hx_disk_stash_get_size_by_name(prefix_.c_str(), &bytes), 0u);
  EXPECT_EQ(bytes, 0u);
  create(512, 16, 10, 10);
  bool exists = false;
  ASSERT_EQ(hx_disk_stash_data_exists(prefix_.c_str(), nullptr, log_.get(), &exists), 0u);
  EXPECT_TRUE(exists);
  ASSERT_EQ(hx_disk_stash_get_size_by_name(prefix_.c_str(), &bytes), 0u);
  // One header block in the data file; the journal is still empty and has nothing to add.
  EXPECT_EQ(bytes, 512u);

  // Only the journal left: not absent.
  ASSERT_EQ(unlink(data().c_str()), 0);
  EXPECT_FALSE(hx_disk_stash_is_absent(prefix_.c_str()));

  // Works although the old journal is still in place, so a leftover of half a pair does not block
  // a create.
  create(512, 16, 10, 10);
  std::string other = p("other");
  ASSERT_EQ(hx_disk_stash_rename_files(prefix_.c_str(), other.c_str()), 0u);
  EXPECT_TRUE(hx_disk_stash_is_absent(prefix_.c_str()));
  EXPECT_FALSE(hx_disk_stash_is_absent(other.c_str()));
  // The source files are gone after the first rename, so the second reports a write error and
  // leaves the files under the other prefix in place.
  u64 es = hx_disk_stash_rename_files(prefix_.c_str(), other.c_str());
  EXPECT_EQ(es_code_or_zero(es), HX_DISK_STASH_WRITE);
  if (es) es_free(es);
  hx_disk_stash_delete_files(other.c_str());
  EXPECT_TRUE(hx_disk_stash_is_absent(other.c_str()));
}

TEST_F(StashTest, ReconstructBringsBackVanishedFiles) {
  create(512, 16, 10, 10);
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(commit(1, 2, {}), 0u);
  Bytes data_before = file_bytes(data());
  Bytes journal_before = file_bytes(journal());
  // unlink takes away only the names; a file's contents last as long as something still has it
  // open.
  ASSERT_EQ(unlink(data().c_str()), 0);
  ASSERT_EQ(unlink(journal().c_str()), 0);
  ASSERT_EQ(hx_disk_stash_reconstruct(stash_, nullptr), 0u);
  EXPECT_EQ(file_bytes(data()), data_before);
  EXPECT_EQ(file_bytes(journal()), journal_before);
  ASSERT_EQ(commit(2, 1, {}), 0u);  // and it goes on writing the new files
  close();
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(get(user_header_, 0, 8), 2u);
}

TEST_F(StashTest, CloseAndDeleteRemovesBothFiles) {
  create(512, 16, 10, 10);
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(commit(1, 2, {}), 0u);
  hx_disk_stash_close_and_delete(stash_, nullptr, log_.get());
  // The stash is already closed, so the pointer is cleared to keep TearDown from closing it again.
  stash_ = nullptr;
  EXPECT_TRUE(hx_disk_stash_is_absent(prefix_.c_str()));
}

}  // namespace hx_disk_stash_test
}  // namespace
