// The BLOB tag calculator over real BLOBs of a sub-tree: the tag of hashes
// reached in any arrival order equals the digest of the blocklet hashes in
// offset order (meta-data before the data of its offset, a trailing
// meta-data blocklet last), also across flushed blocklet records; the tag
// of bytes under two hash functions; a sequence pool naming a new BLOB
// once; the misuse the calculator refuses; and the two failures it
// returns (no hash thread, a blocklet that cannot be read back).
#include "zarnel/store/zn_tag_calculator.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/parse/zn_blocklet_hash.h"

namespace {
namespace zn_tag_calculator_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::tag_of;

constexpr u64 kMd5Width = 16;

// One blocklet as a store reports it: where, how long, meta-data or not.
struct Piece {
  u64 offset;
  u32 length;
  bool meta;
};

// The digest of `length` bytes under signature function `id`.
Bytes digest(u32 id, const void* data, u64 length) {
  signature* s = sg_create(id);
  Bytes answer(sg_get_width(s));
  sg_add_block(s, data, length);
  sg_retrieve(s, answer.data());
  sg_destroy(s);
  return answer;
}

// The blocklet hash of piece `n`: an MD5 of the number, as wide as the
// pool's hashes.
Bytes piece_hash(u64 n) { return digest(SG_MD5, &n, sizeof n); }

class TagCalculator : public zn_blob_store_testing::BlobObjectTest {
 protected:
  void SetUp() override {
    BlobObjectTest::SetUp();
    if (IsSkipped()) return;
    // Full hashes in the BLOB's list, as a pool that stores out of order
    // keeps them; small records so that long lists are flushed.
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBStoresFullHash, 1);
    zn_settings_set_integer(settings_, ZN_SETTING_BlockletBufferSize, 1024);
  }
  void TearDown() override {
    zn_tag_calculator_destroy(calculator_);
    for (zn_blob* b : blobs_) zn_blob_destroy(b);
    if (pool_ != nullptr) zn_settings_destroy(pool_);
    BlobObjectTest::TearDown();
  }

  // A calculator of BLOBTag `algorithm` and HashFunction `function`.
  zn_tag_calculator* calculator(i64 algorithm, i64 function = 0) {
    pool_ = zn_settings_create();
    zn_settings_set_defaults(pool_);
    zn_settings_set_integer(pool_, ZN_SETTING_BLOBTag, algorithm);
    zn_settings_set_integer(pool_, ZN_SETTING_HashFunction, function);
    EXPECT_EQ(code_of(zn_tag_calculator_create(pool_, nullptr, &calculator_)), 0u);
    return calculator_;
  }

  // A new BLOB of the sub-tree, full hashes, lengths carried.
  zn_blob* fresh() {
    blobs_.push_back(
        zn_blob_create(settings_, statistics_, nullptr, space_, tree_, kMd5Width, true));
    return blobs_.back();
  }

  // Adds the pieces to the BLOB and reports them to the calculator, in the
  // order given; piece i carries piece_hash(i) of `numbers` (its own index
  // unless given).
  void store(zn_blob* b, const std::vector<Piece>& pieces, std::vector<u64> numbers = {}) {
    if (numbers.empty()) {
      for (u64 i = 0; i < pieces.size(); i++) numbers.push_back(i);
    }
    for (u64 i = 0; i < pieces.size(); i++) {
      const Piece& p = pieces[i];
      const Bytes h = piece_hash(numbers[i]);
      const u8 flags = p.meta ? ZN_BLOB_BLOCKLET_FLAG_METADATA : 0;
      ASSERT_EQ(code_of(zn_blob_add_blocklet(b, p.offset, 1, 0, h.data(), kMd5Width,
                                             p.meta ? 40 : p.length, p.length, flags, nullptr)),
                0u);
      zn_blocklet_hash hash;
      zn_blocklet_hash_initialise(&hash, h.data(), kMd5Width);
      zn_tag_calculator_add_blocklet(calculator_, &hash, p.length, p.offset);
      zn_blocklet_hash_finalise(&hash);
    }
  }

  // The tag of hashes derived from the pieces alone: MD5 over the hashes
  // sorted by offset, meta-data first at an offset.
  static Bytes expected_tag(const std::vector<Piece>& pieces) {
    std::vector<u64> order(pieces.size());
    for (u64 i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](u64 a, u64 b) {
      if (pieces[a].offset != pieces[b].offset) return pieces[a].offset < pieces[b].offset;
      return pieces[a].meta && !pieces[b].meta;
    });
    Bytes all;
    for (u64 i : order) {
      const Bytes h = piece_hash(i);
      all.insert(all.end(), h.begin(), h.end());
    }
    return digest(SG_MD5, all.data(), all.size());
  }

  Bytes complete(zn_blob* b) {
    Bytes tag(zn_tag_calculator_get_tag_width(calculator_));
    EXPECT_EQ(code_of(zn_tag_calculator_add_blocklets(calculator_, b, nullptr, tag.data())), 0u);
    return tag;
  }

  zn_settings* pool_ = nullptr;  // the calculator's pool settings
  zn_tag_calculator* calculator_ = nullptr;
  std::vector<zn_blob*> blobs_;
};

// Offsets 0, 100, 200 of 100 bytes in every arrival the stores make; the
// meta-data cases put a zero-length blocklet before the data at 100 and at
// the very end, where only the post-store pass can reach them. A store
// adds a meta-data blocklet next to the data blocklet it goes with (the
// parser hands them over together), as these arrivals do.
TEST_F(TagCalculator, HashOfHashesIsTheSameInEveryArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;  // arrival order
  };
  const std::vector<Case> cases = {
      {"empty BLOB", {}},
      {"in order", {{0, 100, false}, {100, 100, false}, {200, 100, false}}},
      {"middle last", {{0, 100, false}, {200, 100, false}, {100, 100, false}}},
      {"reversed", {{200, 100, false}, {100, 100, false}, {0, 100, false}}},
      {"meta-data before data, both late",
       {{200, 100, false}, {100, 0, true}, {100, 100, false}, {0, 100, false}}},
      {"meta-data in order before late data",
       {{0, 100, false}, {200, 100, false}, {100, 0, true}, {100, 100, false}}},
      {"two meta-data at one offset",
       {{100, 0, true}, {100, 0, true}, {100, 100, false}, {0, 100, false}}},
      {"trailing meta-data after late data", {{100, 100, false}, {200, 0, true}, {0, 100, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calculator(ZN_TAG_ALGORITHM_HASH_OF_HASHES);
    zn_blob* b = fresh();
    store(b, c.pieces);
    EXPECT_EQ(complete(b), expected_tag(c.pieces));
    zn_tag_calculator_destroy(calculator_);
    calculator_ = nullptr;
    zn_settings_destroy(pool_);
    pool_ = nullptr;
  }
}

// Hundreds of blocklets in a shuffled order fill and flush several
// blocklet records: the pass reads them back from disk and from the
// buffer alike.
TEST_F(TagCalculator, AShuffledLongStoreReadsFlushedRecordsBack) {
  std::mt19937_64 random(53);
  std::vector<Piece> pieces;
  u64 offset = 0;
  for (int i = 0; i < 400; i++) {
    if (i % 9 == 4) pieces.push_back({offset, 0, true});
    const u32 length = 1 + static_cast<u32>(random() % 5000);
    pieces.push_back({offset, length, false});
    offset += length;
  }
  // Shuffle whole offsets, keeping a meta-data blocklet before its data.
  std::vector<std::vector<u64>> groups;
  for (u64 i = 0; i < pieces.size(); i++) {
    if (i > 0 && pieces[i - 1].meta) {
      groups.back().push_back(i);
    } else {
      groups.push_back({i});
    }
  }
  std::shuffle(groups.begin(), groups.end(), random);
  std::vector<Piece> arrival;
  std::vector<u64> numbers;
  for (const auto& g : groups) {
    for (u64 i : g) {
      arrival.push_back(pieces[i]);
      numbers.push_back(i);
    }
  }
  calculator(ZN_TAG_ALGORITHM_HASH_OF_HASHES);
  zn_blob* b = fresh();
  store(b, arrival, numbers);
  ASSERT_TRUE(zn_blob_is_written(b));  // records reached the disk
  EXPECT_EQ(complete(b), expected_tag(pieces));
}

// The tag of bytes is the digest of the whole stream under the pool's
// function, its width that function's.
TEST_F(TagCalculator, HashIsTheDigestOfTheBytesInOrder) {
  struct Case {
    i64 function;  // HashFunction
    u32 id;        // its signature function
    u64 width;
  };
  Bytes data(300);
  for (u64 i = 0; i < data.size(); i++) data[i] = static_cast<u8>(i * 7 + 3);
  for (const Case& c : {Case{0, SG_MD5, 16}, Case{11, SG_SHA256, 32}}) {
    SCOPED_TRACE(c.function);
    calculator(ZN_TAG_ALGORITHM_HASH, c.function);
    EXPECT_EQ(zn_tag_calculator_get_tag_width(calculator_), c.width);
    zn_blob* b = fresh();
    store(b, {{0, 100, false}, {100, 200, false}});
    zn_tag_calculator_add_data(calculator_, data.data(), 100, 0);
    zn_tag_calculator_add_data(calculator_, data.data() + 100, 200, 100);
    EXPECT_EQ(complete(b), digest(c.id, data.data(), data.size()));
    zn_tag_calculator_destroy(calculator_);
    calculator_ = nullptr;
    zn_settings_destroy(pool_);
    pool_ = nullptr;
  }
}

// A store stream hashes its one buffer while it parses the next data into
// it only after waiting: every round's bytes reach the digest, none twice.
TEST_F(TagCalculator, OneReusedBufferIsHashedRoundByRound) {
  calculator(ZN_TAG_ALGORITHM_HASH);
  constexpr u64 kRound = 4096;
  constexpr u64 kRounds = 64;
  Bytes buffer(kRound);
  Bytes all;
  zn_blob* b = fresh();
  for (u64 r = 0; r < kRounds; r++) {
    zn_tag_calculator_wait(calculator_);
    for (u64 i = 0; i < kRound; i++) buffer[i] = static_cast<u8>(r * 31 + i * 7);
    all.insert(all.end(), buffer.begin(), buffer.end());
    store(b, {{r * kRound, static_cast<u32>(kRound), false}}, {r});
    zn_tag_calculator_add_data(calculator_, buffer.data(), kRound, r * kRound);
  }
  EXPECT_EQ(complete(b), digest(SG_MD5, all.data(), all.size()));
}

// A sequence pool names a new BLOB once, from the sub-tree's counter; a
// BLOB that has a tag keeps it. Data and blocklets change nothing.
TEST_F(TagCalculator, SequenceNamesANewBlobOnceAndKeepsAGivenTag) {
  calculator(ZN_TAG_ALGORITHM_SEQUENCE);
  EXPECT_EQ(zn_tag_calculator_get_tag_width(calculator_), 16u);
  const Bytes zero(16, 0);
  zn_blob* first = fresh();
  store(first, {{0, 100, false}, {200, 100, false}});
  zn_tag_calculator_add_data(calculator_, zero.data(), 16, 5000);
  const Bytes a = complete(first);
  EXPECT_NE(a, zero);
  Bytes on_blob(16);
  zn_blob_get_tag(first, on_blob.data());
  EXPECT_EQ(on_blob, a);
  EXPECT_EQ(complete(first), a);  // named already: not renamed

  const Bytes b = complete(fresh());
  EXPECT_NE(b, zero);
  EXPECT_NE(b, a);

  zn_blob* named = fresh();
  zn_blob_set_tag(named, tag_of(7).data());
  EXPECT_EQ(complete(named), tag_of(7));
}

// What the calculator refuses: each row one misuse, by its message.
TEST_F(TagCalculator, MisuseIsRefusedByAssertion) {
  struct Case {
    const char* message;
    i64 algorithm;
    std::vector<Piece> blob;      // the BLOB's blocklets
    std::vector<Piece> reported;  // what the calculator is told (blocklets)
    u64 data_bytes;               // bytes reported as data, from offset 0
    u64 seek;                     // a further data report at this offset, when data_bytes
  };
  const std::vector<Case> cases = {
      {"BLOB tag algorithm Hash does support seeks.",
       ZN_TAG_ALGORITHM_HASH,
       {{0, 100, false}},
       {},
       200,
       300},
      {"Not all bytes have been tagged.",
       ZN_TAG_ALGORITHM_HASH,
       {{0, 100, false}, {100, 100, false}},
       {},
       100,
       0},
      {"Not all bytes have been tagged.",
       ZN_TAG_ALGORITHM_HASH_OF_HASHES,
       {{0, 100, false}, {100, 100, false}},
       {{0, 100, false}},
       0,
       0},
      {"Blocklets missed when tagging a linear store.",
       ZN_TAG_ALGORITHM_HASH_OF_HASHES,
       {{0, 100, false}, {100, 100, false}},
       {{0, 200, false}},
       0,
       0},
  };
  Bytes data(400, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    calculator(c.algorithm);
    zn_blob* b = fresh();
    for (const Piece& p : c.blob) {
      const Bytes h = piece_hash(p.offset);
      ASSERT_EQ(code_of(zn_blob_add_blocklet(b, p.offset, 1, 0, h.data(), kMd5Width, p.length,
                                             p.length, 0, nullptr)),
                0u);
    }
    for (const Piece& p : c.reported) {
      zn_blocklet_hash hash;
      zn_blocklet_hash_initialise(&hash, piece_hash(p.offset).data(), kMd5Width);
      zn_tag_calculator_add_blocklet(calculator_, &hash, p.length, p.offset);
      zn_blocklet_hash_finalise(&hash);
    }
    if (c.data_bytes > 0) {
      zn_tag_calculator_add_data(calculator_, data.data(), 100, 0);
      zn_tag_calculator_add_data(calculator_, data.data() + 100, c.data_bytes - 100, 100);
    }
    Bytes tag(16);
    EXPECT_EQ(hx::assertion_message([&] {
                if (c.seek > 0) zn_tag_calculator_add_data(calculator_, data.data(), 10, c.seek);
                (void)zn_tag_calculator_add_blocklets(calculator_, b, nullptr, tag.data());
              }),
              c.message);
    zn_tag_calculator_destroy(calculator_);
    calculator_ = nullptr;
    zn_settings_destroy(pool_);
    pool_ = nullptr;
  }
  EXPECT_EQ(hx::assertion_message([] { zn_tag_calculator_check(nullptr); }),
            "Tag calculator is NULL.");
}

// Without a hash thread there is no "Hash" calculator: 10009, nothing made;
// the other algorithms need none.
TEST_F(TagCalculator, CreationFailsOnlyWhereAHashThreadIsNeeded) {
  zn_settings* pool = zn_settings_create();
  zn_settings_set_defaults(pool);
  zn_wrap_set_test_creators_fail(true);
  for (i64 algorithm : {0, 1, 2}) {
    SCOPED_TRACE(algorithm);
    zn_settings_set_integer(pool, ZN_SETTING_BLOBTag, algorithm);
    zn_tag_calculator* c = nullptr;
    EXPECT_EQ(code_of(zn_tag_calculator_create(pool, nullptr, &c)), algorithm == 0 ? 10009u : 0u);
    EXPECT_EQ(c == nullptr, algorithm == 0);
    if (c != nullptr) {
      EXPECT_EQ(zn_tag_calculator_get_algorithm(c), static_cast<u64>(algorithm));
    }
    zn_tag_calculator_destroy(c);
  }
  zn_wrap_set_test_creators_fail(false);
  zn_settings_destroy(pool);
}

// A post-store pass that meets a hole where the reports said a blocklet
// was gives the BLOB's read error back and writes no tag.
TEST_F(TagCalculator, AReadErrorOfThePassIsReturnedWithoutATag) {
  calculator(ZN_TAG_ALGORITHM_HASH_OF_HASHES);
  zn_blob* b = fresh();
  store(b, {{200, 100, false}, {0, 100, false}});
  zn_blocklet_hash hash;
  zn_blocklet_hash_initialise(&hash, piece_hash(9).data(), kMd5Width);
  zn_tag_calculator_add_blocklet(calculator_, &hash, 100, 150);  // never stored
  zn_blocklet_hash_finalise(&hash);
  ASSERT_EQ(zn_blob_get_length(b), 300u);
  Bytes tag(16, 0xEE);
  const u64 es = zn_tag_calculator_add_blocklets(calculator_, b, nullptr, tag.data());
  EXPECT_EQ(code_of(es), 6u);
  EXPECT_EQ(tag, Bytes(16, 0xEE));
}

}  // namespace zn_tag_calculator_test
}  // namespace
