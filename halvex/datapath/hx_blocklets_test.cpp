// The blocklets object in its four modes: what it cuts and hashes, the
// batches of mode 0, forced boundaries, the refusals at creation and whole
// files.
#include "halvex/datapath/hx_blocklets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_pf_fixed.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "testsupport/scratch_dir.h"

namespace {

// The seed fixes the content, so a failing run can be repeated with the same cuts.
std::vector<u8> random_bytes(u64 n, u64 seed) {
  std::mt19937_64 rng(seed);
  std::vector<u8> v(n);
  for (u8& b : v) b = static_cast<u8>(rng());
  return v;
}

// Records a blocklet by length and hash. Comparing whole vectors of these checks the cuts, the
// order and the hashes at once.
struct Blocklet {
  u64 length;
  std::vector<u8> hash;
  bool operator==(const Blocklet& o) const { return length == o.length && hash == o.hash; }
};

// What the object must give: the parser's cuts, each hashed on its own.
std::vector<Blocklet> expected(blocklet_parser_fn fn, u32 id, const std::vector<u8>& data) {
  // Parser and signature are separate from those of the object under test, so the expected list
  // does not depend on its batches or threads.
  blocklet_parser* p = blocklet_parser_create(fn);
  signature* s = sg_create(id);
  std::vector<Blocklet> out;
  // Each parse starts where the last blocklet ended and sees all the remaining bytes. The final
  // one ends at the end of the data; empty data gives an empty list.
  for (u64 pos = 0; pos < data.size();) {
    const u64 n = blocklet_parser_parse(p, data.data() + pos, data.size() - pos);
    Blocklet b{n, std::vector<u8>(sg_width_of(id))};
    sg_whole(s, data.data() + pos, n, b.hash.data());
    out.push_back(b);
    pos += n;
  }
  sg_destroy(s);
  blocklet_parser_destroy(p);
  return out;
}

// Reads blocklets as the block store does: until wait_blocklet says no.
std::vector<Blocklet> drain(blocklets* b, u32 id, u64 from = 0) {
  std::vector<Blocklet> out;
  // Numbers run on from the last reset, so `from` lets a caller skip the blocklets of earlier
  // buffers. The loop ends when the parser is idle and number i was not parsed.
  for (u64 i = from; blocklets_wait_blocklet(b, i); ++i) {
    Blocklet bl{0, std::vector<u8>(sg_width_of(id))};
    blocklets_get_blocklet(b, i, &bl.length, bl.hash.data());
    out.push_back(bl);
  }
  return out;
}

// Runs each test between two counts of allocated memory blocks, so a test that leaves a blocklets
// object, parser, array or error stack behind fails in TearDown.
class BlockletsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a test that makes the first error stack would allocate the pool after the
    // baseline was taken, and TearDown would report it as a leak.
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
    blocks_ = mb_get_block_count(nullptr);
  }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }
  // Assertions throw instead of ending the process, which lets hx::assertion_message return their
  // text to the tests.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};

 private:
  u64 blocks_ = 0;
};

// One way to create the object: the mode, the batch size B and the number of hash threads T, which
// is 0 in the modes that have none.
struct ModeCase {
  u32 mode;
  u64 block_count;
  u64 threads;
};

// B = 1 makes every blocklet a full batch, and B = 300 exceeds the 256 records a hash thread takes
// in one round. ParseFileMatchesOneBuffer picks entries 0 and 5 by position, so keep the order
// when adding cases.
const ModeCase kModes[] = {
    {BLOCKLETS_MODE_CALLER, 64, 0},     {BLOCKLETS_MODE_CALLER, 1, 0},
    {BLOCKLETS_MODE_BACKGROUND, 64, 0}, {BLOCKLETS_MODE_FPBH, 64, 1},
    {BLOCKLETS_MODE_FPBH, 16, 3},       {BLOCKLETS_MODE_BPBH, 64, 2},
    {BLOCKLETS_MODE_BPBH, 300, 4},
};

std::string name(const ModeCase& m) {
  return "mode " + std::to_string(m.mode) + " B " + std::to_string(m.block_count) + " T " +
         std::to_string(m.threads);
}

// Every mode gives the parser's blocklets with their own hashes, over
// several buffers, with and without resets between them.
TEST_F(BlockletsTest, EveryModeCutsAndHashesLikeTheParser) {
  const std::vector<u8> a = random_bytes(600000, 1);
  const std::vector<u8> b2 = random_bytes(300001, 2);
  // 700 bytes give far fewer blocklets than a batch of 64, so in the threaded modes their hashing
  // depends on the flush at the end of the buffer.
  const std::vector<u8> small = random_bytes(700, 3);
  for (const ModeCase& m : kModes) {
    for (u32 id : std::vector<u32>{SG_MD5, SG_SHA1, SG_CRC32}) {
      SCOPED_TRACE(name(m) + " id " + std::to_string(id));
      blocklet_parser* parser =
          blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5));
      blocklets* b = nullptr;
      ASSERT_EQ(blocklets_create(nullptr, parser, id, m.mode, m.block_count, m.threads, &b), 0u);
      blocklets_check(b, HX_CHECK_FULL);
      // The small buffer follows the largest one, so counts that survived the reset would show up
      // as extra blocklets.
      for (const std::vector<u8>* in : {&a, &small, &b2}) {
        blocklets_reset(b);
        blocklets_submit(b, in->data(), in->size(), nullptr, 0);
        EXPECT_EQ(drain(b, id),
                  expected(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5), id, *in));
      }
      // Two buffers without a reset: the numbering goes on.
      blocklets_reset(b);
      blocklets_submit(b, a.data(), a.size(), nullptr, 0);
      // Numbering starts at 0, so the count parsed from the first buffer is also the number of the
      // second buffer's first blocklet.
      const u32 first = blocklets_get_parsed_count(b);
      blocklets_submit(b, b2.data(), b2.size(), nullptr, 0);
      // The expected list cuts b2 on its own, so this also checks that the end of a buffer ends a
      // blocklet and no bytes of a are carried over.
      EXPECT_EQ(drain(b, id, first),
                expected(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5), id, b2));
      // The object goes before the parser it was created with; the parser stays the test's to
      // destroy.
      blocklets_destroy(b);
      blocklet_parser_destroy(parser);
    }
  }
}

// A reader on another thread takes each blocklet as soon as it exists,
// while the submitter parses (modes 0 and 2) or the background parser does
// (modes 1 and 3): it must never see a hash before that blocklet's own hash
// is stored.
TEST_F(BlockletsTest, ConcurrentReaderGetsOnlyFinishedHashes) {
  const std::vector<u8> data = random_bytes(400000, 8);
  const std::vector<Blocklet> want =
      expected(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5), SG_MD5, data);
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(name(m));
    blocklet_parser* parser =
        blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5));
    blocklets* b = nullptr;
    ASSERT_EQ(blocklets_create(nullptr, parser, SG_MD5, m.mode, m.block_count, m.threads, &b), 0u);
    // Each round is another chance for the reader and the hashing to interleave differently, and
    // also covers reuse after a reset.
    for (int round = 0; round < 3; ++round) {
      blocklets_reset(b);
      // A background submission marks the parser busy before it returns, so
      // a reader started after it cannot take the idle state before the
      // submission for the end of the data.
      std::vector<Blocklet> got;
      std::thread reader;
      if (m.mode == BLOCKLETS_MODE_BACKGROUND || m.mode == BLOCKLETS_MODE_BPBH) {
        blocklets_submit(b, data.data(), data.size(), nullptr, 0);
        reader = std::thread([&] { got = drain(b, SG_MD5); });
      } else {
        // In the modes that parse on the caller's thread, submit is busy until the buffer is cut,
        // so it needs a thread of its own for the reader to overlap with it.
        std::thread submitter([&] { blocklets_submit(b, data.data(), data.size(), nullptr, 0); });
        // The reader waits for blocklet 0 to exist before draining, so it
        // never mistakes the idle state before the submission for the end.
        while (!blocklets_wait_blocklet(b, 0)) std::this_thread::yield();
        reader = std::thread([&] { got = drain(b, SG_MD5); });
        submitter.join();
      }
      // got is written by the reader alone and compared after this join, so it needs no lock.
      reader.join();
      EXPECT_EQ(got, want);
    }
    blocklets_destroy(b);
    blocklet_parser_destroy(parser);
  }
}

// A parser that watches the object's counts each time it is asked for a
// blocklet: Fixed-01 at 100 bytes underneath.
blocklets* g_watched = nullptr;
// One entry for each parse request: the hashed count at that moment. It has no lock, as its one
// user runs in mode 0, where parsing happens on the submitting thread.
std::vector<u32> g_hashed_seen;

// Passes every operation on to pf_fixed unchanged, so the cuts are not affected; it records only
// parse requests, and only while a test has set g_watched.
u64 watching_parser(u32 op, void* context, u64 a, u64 b) {
  if (op == PARSER_OP_PARSE && g_watched != nullptr) {
    u32 parsed, hashed;
    blocklets_get_counts(g_watched, &parsed, &hashed);
    g_hashed_seen.push_back(hashed);
  }
  return pf_fixed(op, context, a, b);
}

TEST_F(BlockletsTest, ModeZeroHashesInRoundsOfB) {
  blocklet_parser* parser = blocklet_parser_create(watching_parser);
  blocklet_parser_set_mean_length(parser, 100);
  blocklets* b = nullptr;
  ASSERT_EQ(blocklets_create(nullptr, parser, SG_MD5, BLOCKLETS_MODE_CALLER, 64, 0, &b), 0u);
  const std::vector<u8> data = random_bytes(15000, 4);
  // Set only around the submit, so that parser calls made while the object is created or destroyed
  // add no entries.
  g_watched = b;
  g_hashed_seen.clear();
  blocklets_submit(b, data.data(), data.size(), nullptr, 0);
  g_watched = nullptr;
  // 15000 bytes at 100 each make 150 parse requests. It is an ASSERT because the loop below
  // indexes that many entries.
  ASSERT_EQ(g_hashed_seen.size(), 150u);
  // Integer division gives the full rounds done before request p: requests 0 to 63 see 0, 64 to
  // 127 see 64, and 128 to 149 see 128.
  for (u64 p = 0; p < 150; ++p)
    EXPECT_EQ(g_hashed_seen[p], 64 * (p / 64)) << p;  // 64, 64, then the rest
  u32 parsed, hashed;
  blocklets_get_counts(b, &parsed, &hashed);
  EXPECT_EQ(parsed, 150u);
  EXPECT_EQ(hashed, 150u);  // the final round of 22 at the end of the buffer
  u64 length = 0;
  u8 hash[16], want[16];
  blocklets_get_blocklet(b, 149, &length, hash);
  EXPECT_EQ(length, 100u);
  signature* s = sg_create(SG_MD5);
  // Blocklet 149 starts at 149 * 100 = 14900. It belongs to the short last round, so this checks
  // that those hashes are really stored and not just counted.
  sg_whole(s, data.data() + 14900, 100, want);
  sg_destroy(s);
  EXPECT_EQ(std::memcmp(hash, want, 16), 0);
  EXPECT_TRUE(blocklets_wait_blocklet(b, 149));
  // The parser is idle, so waiting for a number past the end answers false instead of blocking,
  // while fetching it asserts.
  EXPECT_FALSE(blocklets_wait_blocklet(b, 150));
  EXPECT_EQ(hx::assertion_message([&] { blocklets_get_blocklet(b, 150, &length, nullptr); }),
            "Blocklet 150 was not parsed.");
  blocklets_destroy(b);
  blocklet_parser_destroy(parser);
}

// Checks how boundaries cut a fixed parser of 2048 bytes over 10000 bytes. With 1000 and 5000 the
// blocklets end at 1000, 3048, 5000, 7048, 9096 and 10000: after a forced cut the parser starts
// counting again from there.
TEST_F(BlockletsTest, ForcedBoundaries) {
  struct {
    const char* what;
    std::vector<u64> boundaries;
    // Measured from the start of the current blocklet. With 1500, boundary 1000 is too near to
    // offset 0; boundary 5000 is beyond the blocklet starting at 2048 and only 904 from the one
    // starting at 4096, so neither cuts.
    u64 gap;
    // In each case the lengths add up to 10000, as boundaries move the cuts but drop no bytes.
    // Keep that when adding a case.
    std::vector<u64> lengths;
  } cases[] = {
      {"none", {}, 0, {2048, 2048, 2048, 2048, 1808}},
      {"nearer than the minimum ends the blocklet there; farther cuts it short",
       {1000, 5000},
       0,
       {1000, 2048, 1952, 2048, 2048, 904}},
      {"boundaries within the gap are passed over",
       {1000, 5000},
       1500,
       {2048, 2048, 2048, 2048, 1808}},
      {"a boundary at the start cuts nothing", {0, 3000}, 0, {2048, 952, 2048, 2048, 2048, 856}},
      {"a boundary beyond the data", {20000}, 0, {2048, 2048, 2048, 2048, 1808}},
      {"consecutive bytes", {1, 2, 3}, 0, {1, 1, 1, 2048, 2048, 2048, 2048, 1805}},
  };
  blocklet_parser* parser = blocklet_parser_create(pf_fixed);
  blocklets* b = nullptr;
  ASSERT_EQ(blocklets_create(nullptr, parser, SG_CRC32, BLOCKLETS_MODE_CALLER, 64, 0, &b), 0u);
  const std::vector<u8> data = random_bytes(10000, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    array_t* bounds = array_create(sizeof(u64));
    for (u64 v : c.boundaries) array_append(bounds, &v);
    // One object serves all the cases, and drain starts at 0, so the numbering has to restart
    // here.
    blocklets_reset(b);
    blocklets_submit(b, data.data(), data.size(), bounds, c.gap);
    std::vector<u64> lengths;
    for (const Blocklet& bl : drain(b, SG_CRC32)) lengths.push_back(bl.length);
    EXPECT_EQ(lengths, c.lengths);
    // Freed after the drain, when the buffer has been parsed to its end and the boundaries are no
    // longer needed.
    array_destroy(bounds);
  }
  blocklets_destroy(b);
  blocklet_parser_destroy(parser);
}

TEST_F(BlockletsTest, EmptyBufferGivesNoBlocklets) {
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(name(m));
    blocklet_parser* parser =
        blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5));
    blocklets* b = nullptr;
    ASSERT_EQ(blocklets_create(nullptr, parser, SG_MD5, m.mode, m.block_count, m.threads, &b), 0u);
    // A real address with length 0, which must be accepted; the null pointer with length 10
    // further down is what asserts.
    const u8 nothing = 0;
    blocklets_submit(b, &nothing, 0, nullptr, 0);
    // Must return false and not block: an empty buffer has to leave the parser idle in the
    // background modes too.
    EXPECT_FALSE(blocklets_wait_blocklet(b, 0));
    EXPECT_EQ(blocklets_get_parsed_count(b), 0u);
    EXPECT_EQ(hx::assertion_message([&] { blocklets_submit(b, nullptr, 10, nullptr, 0); }),
              "NULL input block.");
    // Destroying after the refused submit also checks that the assertion did not leave the object
    // busy.
    blocklets_destroy(b);
    blocklet_parser_destroy(parser);
  }
}

// What may come from a server's reply is refused with an error stack.
TEST_F(BlockletsTest, CreationRefusals) {
  blocklet_parser* parser =
      blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5));
  blocklets* b = nullptr;
  // Ids below 24 must also give the width message; 24 and 1000 need only be refused with the same
  // error code.
  for (u32 id : std::vector<u32>{SG_SUM1, SG_SUM2, SG_FLE, SG_IPC, SG_CHKQD1, 24u, 1000u}) {
    const u64 es = blocklets_create(nullptr, parser, id, BLOCKLETS_MODE_CALLER, 64, 0, &b);
    ASSERT_NE(es, 0u) << id;
    EXPECT_EQ(es_code(es), static_cast<u32>(ES_INVALID_ARGUMENT));
    if (id < 24) {
      EXPECT_STREQ(es_message(es, 0), "Hash width too small.");
    }
    es_free(es);
    // A refusal leaves the output null, so there is no object to destroy and the error stack is
    // all the caller has to free.
    EXPECT_EQ(b, nullptr);
  }
  blocklet_parser_set_mean_length(parser, 515);  // too close to the minimum
  u64 es = blocklets_create(nullptr, parser, SG_MD5, BLOCKLETS_MODE_CALLER, 64, 0, &b);
  ASSERT_NE(es, 0u);
  es_free(es);
  // Back to an accepted mean length, so the calls below fail on their own argument and not on this
  // one.
  blocklet_parser_set_mean_length(parser, 2048);
  // A zero thread or batch count is an assertion, not an error stack. TearDown also requires that
  // these abandoned creations leave no memory allocated.
  EXPECT_EQ(hx::assertion_message(
                [&] { blocklets_create(nullptr, parser, SG_MD5, BLOCKLETS_MODE_FPBH, 64, 0, &b); }),
            "No hash threads for FPBH.");
  EXPECT_EQ(hx::assertion_message(
                [&] { blocklets_create(nullptr, parser, SG_MD5, BLOCKLETS_MODE_BPBH, 64, 0, &b); }),
            "No hash threads for BPBH.");
  EXPECT_EQ(hx::assertion_message([&] {
              blocklets_create(nullptr, parser, SG_MD5, BLOCKLETS_MODE_CALLER, 0, 0, &b);
            }),
            "Zero hash block count.");
  blocklet_parser_destroy(parser);
}

TEST_F(BlockletsTest, DestroyEndsIdleThreads) {
  blocklet_parser* parser =
      blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5));
  blocklets* b = nullptr;
  ASSERT_EQ(blocklets_create(nullptr, parser, SG_MD5, BLOCKLETS_MODE_BPBH, 64, 4, &b), 0u);
  blocklets_destroy(b);  // never used: threads asleep
  ASSERT_EQ(blocklets_create(nullptr, parser, SG_MD5, BLOCKLETS_MODE_BPBH, 64, 4, &b), 0u);
  const std::vector<u8> data = random_bytes(100000, 6);
  blocklets_submit(b, data.data(), data.size(), nullptr, 0);
  // The blocklets are not read here. The test passes when destroy returns and TearDown finds
  // nothing left allocated.
  blocklets_destroy(b);  // mid-buffer: waits for the parser first
  blocklet_parser_destroy(parser);
}

// A file is cut exactly as the same bytes in one buffer.
TEST_F(BlockletsTest, ParseFileMatchesOneBuffer) {
  // Three full steps and a partial fourth, so blocklets span the step edges; a cut made just
  // because a step ended would differ from the one-buffer list.
  const std::vector<u8> data = random_bytes(3 * BLOCKLETS_FILE_STEP + 12345, 7);
  std::string path = test_scratch::path("hx_blocklets_test_XXXXXX");
  // mkstemp replaces the X's in place, so path holds the real file name from here on.
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  // One mode without any extra threads and one with a background parser and two hash threads.
  for (const ModeCase& m : {kModes[0], kModes[5]}) {
    SCOPED_TRACE(name(m));
    blocklet_parser* parser =
        blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5));
    blocklets* b = nullptr;
    ASSERT_EQ(blocklets_create(nullptr, parser, SG_MD5, m.mode, m.block_count, m.threads, &b), 0u);
    ASSERT_EQ(blocklets_parse_file(b, path.c_str()), 0u);
    EXPECT_EQ(drain(b, SG_MD5),
              expected(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5), SG_MD5, data));
    blocklets_reset(b);
    const u64 es = blocklets_parse_file(b, "/nonexistent/hx_blocklets_test");
    EXPECT_NE(es, 0u);
    // EXPECT_NE does not stop the test, so es may still be 0 here.
    if (es != 0) es_free(es);
    // After the failed open the object must be idle with nothing parsed; otherwise this wait would
    // block or report a blocklet.
    EXPECT_FALSE(blocklets_wait_blocklet(b, 0));
    blocklets_destroy(b);
    blocklet_parser_destroy(parser);
  }
  unlink(path.c_str());
}

}  // namespace
