// Blocklet lists and blocklets: stored elements against bytes built here
// from the layout, the field rules and ranges as tables, reading stored
// elements that promise more than the bytes hold, and the partial-hash
// match of a parsed blocklet.
#include "zarnel/blob/zn_blob_blocklet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

namespace {
namespace zn_blob_blocklet_test {

using Bytes = std::vector<u8>;

// One element as the tests describe it.
struct Element {
  u64 offset;
  // The hash's own length doubles as the width handed to zn_blob_blocklet_list_add, so a case that
  // needs a wrong width gives a hash of another size.
  Bytes hash;
  u32 cluster;
  // A well-formed element leaves either this or the cluster at 0; both exist so that a blocklet's
  // two getters can be compared with them directly.
  u32 pattern;
  u32 data_length;
  // Given to the list in both modes, but it reaches the stored bytes only when the list carries
  // lengths.
  u32 unfiltered;
  u8 flags;
};

// Consecutive byte values make a swapped or shifted hash byte show up in a comparison. The cast
// keeps the low eight bits: width 20 from 0x70 ends at 0x83.
Bytes hash_of(u64 width, u8 first) {
  Bytes h(width);
  for (u64 i = 0; i < width; i++) h[i] = static_cast<u8>(first + i);
  return h;
}

// Shifting takes the bytes lowest first whatever the host's own byte order, so the expected bytes
// do not lean on the code being tested. The offset 120 in 8 bytes becomes 0x78 followed by seven
// zeros.
void put_le(Bytes& b, u64 value, int size) {
  for (int i = 0; i < size; i++) b.push_back(static_cast<u8>(value >> (8 * i)));
}

// The stored element from the layout table.
Bytes stored(const Element& e, bool carries_length) {
  Bytes b;
  put_le(b, e.offset, 8);
  // One straight copy is enough for both hash fields of the layout: bytes 0..7 end at offset 16,
  // exactly where bytes 8..w-1 begin.
  b.insert(b.end(), e.hash.begin(), e.hash.end());
  // One u32 serves both meanings and the flag alone tells them apart: the second element of
  // three() writes 0x41414141 here, the first writes 7.
  put_le(b, (e.flags & ZN_BLOB_BLOCKLET_FLAG_PATTERN) != 0 ? e.pattern : e.cluster, 4);
  put_le(b, e.data_length, 4);
  b.push_back(e.flags);
  if (carries_length) put_le(b, e.unfiltered, 4);
  return b;
}

// A list, destroyed at the end.
struct List {
  zn_blob_blocklet_list* l;
  List(u64 width, bool carries) : l(zn_blob_blocklet_list_create(width, carries)) {}
  explicit List(zn_blob_blocklet_list* list) : l(list) {}
  // Copying is ruled out because two wrappers of one list would both destroy it.
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { zn_blob_blocklet_list_destroy(l); }
  // Lends the raw pointer so the wrapper can be passed straight to the list functions; ownership
  // stays with the wrapper.
  operator zn_blob_blocklet_list*() const { return l; }
  void add(const Element& e) {
    zn_blob_blocklet_list_add(l, e.offset, e.hash.data(), e.hash.size(), e.cluster, e.pattern,
                              e.data_length, e.unfiltered, e.flags);
  }
  // The buffer is sized by the list's own answer, and the cursor check then holds the writer to
  // that answer: a size function and a writer that disagree fail here even when the bytes look
  // right.
  Bytes serialise() const {
    Bytes out(zn_blob_blocklet_list_serialised_size(l));
    u8* cursor = out.data();
    zn_blob_blocklet_list_serialise(l, &cursor);
    EXPECT_EQ(cursor, out.data() + out.size());
    return out;
  }
};

// A blocklet, destroyed at the end.
struct Blocklet {
  zn_blob_blocklet* b;
  explicit Blocklet(u64 width) : b(zn_blob_blocklet_create(width)) {}
  Blocklet(const Blocklet&) = delete;
  // As with List, one owner per blocklet, so that it is destroyed once.
  Blocklet& operator=(const Blocklet&) = delete;
  ~Blocklet() { zn_blob_blocklet_destroy(b); }
  operator zn_blob_blocklet*() const { return b; }
};

// One element of each kind: data in a cluster, a pattern without a cluster, and meta-data with the
// largest cluster number. The offsets follow from the unfiltered lengths, 0 + 120 = 120 and 120 +
// 64 = 184; the meta-data element adds 0.
std::vector<Element> three(u64 width) {
  return {
      {0, hash_of(width, 0x10), 7, 0, 100, 120, ZN_BLOB_BLOCKLET_FLAG_NEW},
      {120, hash_of(width, 0x40), 0, 0x41414141, 4, 64, ZN_BLOB_BLOCKLET_FLAG_PATTERN},
      {184, hash_of(width, 0x70), 0xFFFFFFFF, 0, 9, 0,
       ZN_BLOB_BLOCKLET_FLAG_METADATA | ZN_BLOB_BLOCKLET_FLAG_BUDGET_LIMITED},
  };
}

// ------------------------------------------------------------------ stored elements

TEST(ZnBlobBlocklet, StoredElementSizes) {
  // The sizes are the sum of the fields: width 20 with lengths is 8 + 20 + 4 + 4 + 1 + 4 = 41, and
  // width 8 without them is 8 + 8 + 4 + 4 + 1 = 25.
  const struct {
    u64 width;
    bool carries;
    u64 size;
  } cases[] = {{8, false, 25}, {8, true, 29}, {20, false, 37}, {20, true, 41}, {32, true, 53}};
  for (const auto& c : cases) {
    EXPECT_EQ(zn_blob_blocklet_disk_element_size(c.width, c.carries), c.size) << c.width;
    List list(c.width, c.carries);
    // With a single element in the list, its serialised size must equal one element's size.
    list.add({1, hash_of(c.width, 1), 1, 0, 1, 1, 0});
    EXPECT_EQ(zn_blob_blocklet_list_serialised_size(list), c.size);
    EXPECT_EQ(zn_blob_blocklet_element_size(c.width), c.width + 24);
  }
}

TEST(ZnBlobBlocklet, ElementsWriteTheLayoutAndReadBackEqual) {
  // Width 8 has no hash bytes beyond the partial hash, width 20 has twelve, so both shapes of the
  // element are written.
  for (u64 width : {8, 20}) {
    for (bool carries : {false, true}) {
      SCOPED_TRACE(std::to_string(width) + (carries ? " with lengths" : " without lengths"));
      List list(width, carries);
      Bytes expected;
      for (const Element& e : three(width)) {
        list.add(e);
        const Bytes one = stored(e, carries);
        expected.insert(expected.end(), one.begin(), one.end());
      }
      const Bytes got = list.serialise();
      EXPECT_EQ(got, expected);
      if (width == 20) {
        // Three elements of 41 bytes with lengths, or of 37 without.
        EXPECT_EQ(got.size(), carries ? 123u : 111u);
      }

      // Read back inside a larger block: the cursor stops after the last.
      Bytes block = got;
      // Nine bytes of filler are fewer than an element needs. Having more available than asked for
      // is no error, and the filler must stay unread.
      block.resize(got.size() + 9, 0xEE);
      List back(width, carries);
      const u8* cursor = block.data();
      ASSERT_EQ(zn_blob_blocklet_list_deserialise(back, 3, &cursor, block.size()), 0u);
      EXPECT_EQ(cursor, block.data() + got.size());
      Blocklet b(width);
      const std::vector<Element> elements = three(width);
      for (u64 i = 0; i < 3; i++) {
        const Element& e = elements[i];
        zn_blob_blocklet_list_get(back, i, b);
        EXPECT_EQ(zn_blob_blocklet_get_offset(b), e.offset);
        EXPECT_EQ(zn_blob_blocklet_get_data_length(b), e.data_length);
        // Without carried lengths the 120 and 64 given to add are not in the stored bytes, so the
        // element read back reports 0.
        EXPECT_EQ(zn_blob_blocklet_get_length(b), carries ? e.unfiltered : 0u);
        EXPECT_EQ(zn_blob_blocklet_get_flags(b), e.flags);
        EXPECT_EQ(zn_blob_blocklet_get_cluster_number(b), e.cluster);
        EXPECT_EQ(zn_blob_blocklet_get_pattern(b), e.pattern);
        Bytes hash(width);
        zn_blob_blocklet_get_hash(b, hash.data(), width);
        EXPECT_EQ(hash, e.hash);
      }
      // Equality compares the elements in memory. The original still holds the unfiltered lengths
      // 120 and 64 while a copy read from bytes without lengths holds 0, so the two lists match
      // only when lengths are carried.
      EXPECT_EQ(zn_blob_blocklet_list_equal(list, back), carries);
    }
  }
}

TEST(ZnBlobBlocklet, PartialHashIsTheFirstEightBytesLittleEndian) {
  List list(8, false);
  const Bytes hash = {1, 2, 3, 4, 5, 6, 7, 8};
  list.add({0, hash, 3, 0, 1, 1, 0});
  // Byte 0 is the least significant, so 01 02 .. 08 reads as 0x08..01, while the stored bytes
  // checked below keep their original order.
  EXPECT_EQ(zn_blob_blocklet_list_get_partial_hash(list, 0), 0x0807060504030201u);
  const Bytes got = list.serialise();
  // The hash starts behind the 8-byte offset, hence the range 8 to 16.
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 16), hash);
  Bytes out(8);
  zn_blob_blocklet_list_get_hash(list, 0, out.data(), 8);
  EXPECT_EQ(out, hash);
}

TEST(ZnBlobBlocklet, StoredElementsThatPromiseTooMuchAreRefused) {
  const Bytes one = stored(three(8)[0], false);
  const struct {
    u64 count;
    u64 available;
  } cases[] = {
      {2, 25},                      // one short
      {1, 24},                      // one byte short
      {u64{1} << 62, 25},           // the product wraps in 64 bits
      {0xFFFFFFFFFFFFFFFFull, 25},  // so does this
  };
  for (const auto& c : cases) {
    List list(8, false);
    // An element is already in the list, so a refused read must leave the count at 1; starting
    // from an empty list would not show whether earlier elements survive.
    list.add(three(8)[0]);
    // The copy holds just the bytes the case declares, so a reader that goes further leaves the
    // buffer instead of finding more valid data.
    Bytes exact(one.begin(), one.begin() + c.available);
    const u8* cursor = exact.data();
    const u64 es = zn_blob_blocklet_list_deserialise(list, c.count, &cursor, exact.size());
    ASSERT_NE(es, 0u) << c.count;
    EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
    EXPECT_STREQ(es_message(es, 0), "Blocklet list is too short.");
    // The message belongs to the stack, so it is compared before the stack is freed.
    es_free(es);
    EXPECT_EQ(cursor, exact.data());
    EXPECT_EQ(zn_blob_blocklet_list_get_count(list), 1u) << "nothing appended";
  }
  List list(8, false);
  // Zero elements need zero bytes, so even a null cursor is accepted.
  const u8* cursor = nullptr;
  EXPECT_EQ(zn_blob_blocklet_list_deserialise(list, 0, &cursor, 0), 0u);
}

TEST(ZnBlobBlocklet, DeserialiseAppendsRecordAfterRecord) {
  List source(20, true);
  for (const Element& e : three(20)) source.add(e);
  const Bytes all = source.serialise();
  const u64 size = zn_blob_blocklet_disk_element_size(20, true);
  List back(20, true);
  for (u64 i = 0; i < 3; i++) {
    // Each call is told about one 41-byte element and has to append behind what earlier calls
    // read, the way a list split over several records is put together.
    const u8* cursor = all.data() + i * size;
    ASSERT_EQ(zn_blob_blocklet_list_deserialise(back, 1, &cursor, size), 0u);
  }
  EXPECT_TRUE(zn_blob_blocklet_list_equal(source, back));
}

// Random lists of every width from 8 to 32 read back equal after their
// stored bytes, and every cut of those bytes short of a whole element is
// refused.
TEST(ZnBlobBlocklet, RandomListsSurviveStoringAndCutsAreRefused) {
  // The fixed seed makes a failure repeat with the same lists.
  std::mt19937_64 random(102);
  for (u64 width = 8; width <= 32; width++) {
    List list(width, true);
    // Between 0 and 39 elements; an empty list goes through the round trip too and is left out of
    // the cut below, which needs at least one byte.
    const u64 n = random() % 40;
    for (u64 i = 0; i < n; i++) {
      Bytes hash(width);
      for (u8& b : hash) b = static_cast<u8>(random());
      const bool pattern = random() % 4 == 0;
      // The fields stay within add's rules: a cluster is drawn from 1 to 0xFFFFFFFE because 0
      // would assert, and the mask 0xF7 clears the random pattern bit so that it is set exactly
      // when a pattern is given.
      list.add(
          {random(), hash, pattern ? 0 : 1 + static_cast<u32>(random() % 0xFFFFFFFE),
           pattern ? static_cast<u32>(random()) : 0, static_cast<u32>(random()),
           static_cast<u32>(random()),
           static_cast<u8>((random() & 0xF7) | (pattern ? ZN_BLOB_BLOCKLET_FLAG_PATTERN : 0))});
    }
    const Bytes bytes = list.serialise();
    List back(width, true);
    const u8* cursor = bytes.data();
    ASSERT_EQ(zn_blob_blocklet_list_deserialise(back, n, &cursor, bytes.size()), 0u);
    EXPECT_TRUE(zn_blob_blocklet_list_equal(list, back)) << width;
    if (n == 0) continue;
    // The cut is at most one byte less than the whole, so the last element is incomplete at the
    // least.
    const u64 cut = random() % bytes.size();
    Bytes short_copy(bytes.begin(), bytes.begin() + cut);
    List refused(width, true);
    cursor = short_copy.data();
    const u64 es = zn_blob_blocklet_list_deserialise(refused, n, &cursor, short_copy.size());
    EXPECT_NE(es, 0u) << width;
    if (es != 0) es_free(es);
    EXPECT_EQ(zn_blob_blocklet_list_get_count(refused), 0u);
  }
}

// ------------------------------------------------------------------ field rules and ranges

TEST(ZnBlobBlocklet, AddRefusesFieldsThatBreakTheRules) {
  // An empty message marks a case that must be accepted. Width 7 breaks two rules against a list
  // of width 8, and expecting "Hash too narrow." fixes that this rule is tested before the
  // mismatch.
  const struct {
    u64 width;
    u32 cluster, pattern;
    u8 flags;
    const char* message;
  } cases[] = {
      {8, 5, 0x41, ZN_BLOB_BLOCKLET_FLAG_PATTERN, "Expecting no cluster number."},
      {8, 0, 0, 0, "Expecting cluster number."},
      {8, 5, 7, 0, "Expecting no pattern."},
      {7, 5, 0, 0, "Hash too narrow."},
      {20, 5, 0, 0, "Hash width mismatch."},
      {8, 0, 0x41, ZN_BLOB_BLOCKLET_FLAG_PATTERN, ""},
      {8, 5, 0, 0, ""},
  };
  for (const auto& c : cases) {
    List list(8, false);
    const Bytes hash = hash_of(c.width, 1);
    EXPECT_EQ(hx::assertion_message([&] {
                zn_blob_blocklet_list_add(list, 0, hash.data(), c.width, c.cluster, c.pattern, 1, 1,
                                          c.flags);
              }),
              c.message);
  }
  EXPECT_EQ(hx::assertion_message([] { zn_blob_blocklet_list_create(7, false); }),
            "Hash length too short.");
  EXPECT_EQ(hx::assertion_message([] { zn_blob_blocklet_create(7); }), "Hash width too small.");
  // Elements of 31 bytes where width 8 needs 8 + 24 = 32.
  array_t* wrong = array_create(8 + 23);
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_blocklet_list_wrap(8, false, wrong); }),
            "Array inconsistent with hash width.");
  // The refused wrap has not taken the array over, so it is still the test's to destroy.
  array_destroy(wrong);
}

TEST(ZnBlobBlocklet, RangesCopyWhatTheyAreAskedFor) {
  List source(8, false);
  // The offsets 0, 10, 20, 30 and 40 name the source elements, so the lists below can be read as
  // sequences of offsets.
  for (u64 i = 0; i < 5; i++) source.add({i * 10, hash_of(8, static_cast<u8>(i)), 1, 0, 1, 1, 0});
  auto offsets = [](const zn_blob_blocklet_list* l) {
    std::vector<u64> out;
    for (u64 i = 0; i < zn_blob_blocklet_list_get_count(l); i++)
      out.push_back(zn_blob_blocklet_list_get_offset(l, i));
    return out;
  };
  {
    List d(8, false);
    zn_blob_blocklet_list_append_range(d, source, 4, 0);  // first = count − 1: one element
    EXPECT_EQ(offsets(d), (std::vector<u64>{40}));
    zn_blob_blocklet_list_append_range(d, source, 1, 2);
    EXPECT_EQ(offsets(d), (std::vector<u64>{40, 10, 20}));
    zn_blob_blocklet_list_insert_range(d, 1, source, 0, 1);
    EXPECT_EQ(offsets(d), (std::vector<u64>{40, 0, 10, 20}));
    // Source and destination are one list. Elements 2 and 3 mean those before the gap opens, 10
    // and 20, although opening it moves them.
    zn_blob_blocklet_list_insert_range(d, 0, d, 2, 2);  // from itself
    EXPECT_EQ(offsets(d), (std::vector<u64>{10, 20, 40, 0, 10, 20}));
    zn_blob_blocklet_list_delete_range(d, 1, 3);
    EXPECT_EQ(offsets(d), (std::vector<u64>{10, 10, 20}));
    // A count of 0 stands for the three elements present at the call, not for a list that grows
    // while it is copied.
    zn_blob_blocklet_list_append_range(d, d, 0, 0);
    EXPECT_EQ(offsets(d), (std::vector<u64>{10, 10, 20, 10, 10, 20}));
  }
  List d(8, false);
  // The first case starts exactly at the end, where a count of 0 has nothing to take. In the last
  // one first + count wraps to 0 in 64 bits, so comparing a plain sum with the source count would
  // let it through.
  const struct {
    u64 first, count;
  } too_few[] = {{5, 0}, {6, 0}, {4, 2}, {0, 6}, {1, 0xFFFFFFFFFFFFFFFFull}};
  for (const auto& c : too_few)
    EXPECT_EQ(hx::assertion_message(
                  [&] { zn_blob_blocklet_list_append_range(d, source, c.first, c.count); }),
              "Too few elements in array to copy.")
        << c.first << " " << c.count;
  List wide(20, false);
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_blocklet_list_append_range(wide, source, 0, 1); }),
            "Hash width mismatch.");
}

TEST(ZnBlobBlocklet, BufferCapacity) {
  const u64 unlimited = ~u64{0};
  // Width 8 takes 32 bytes per element: 1048576 / 32 = 32768, and 16 / 32 = 0 is raised to 1.
  // Width 20 takes 44, so 175 bytes hold 3.
  const struct {
    u64 width, cap, bytes, capacity;
  } cases[] = {
      {8, unlimited, 1048576, 32768}, {8, unlimited, 16, 1},           {8, unlimited, 0, 1},
      {8, 100, 1048576, 100},         {20, unlimited, 44 * 3 + 43, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zn_blob_blocklet_buffer_capacity(c.width, c.cap, c.bytes), c.capacity) << c.bytes;
  List list(20, true);
  EXPECT_EQ(zn_blob_blocklet_list_buffer_capacity(list, unlimited, 440), 10u);
}

TEST(ZnBlobBlocklet, CountsAndReservations) {
  List list(8, true);
  zn_blob_blocklet_list_reserve(list, 64);
  EXPECT_GE(zn_blob_blocklet_list_get_reserved(list), 64u);
  // Growing by count alone must give zeroed elements, which the offset of the last one shows.
  zn_blob_blocklet_list_set_count(list, 3);
  EXPECT_EQ(zn_blob_blocklet_list_get_count(list), 3u);
  EXPECT_EQ(zn_blob_blocklet_list_get_offset(list, 2), 0u) << "new elements are zero";
  zn_blob_blocklet_list_set_count(list, 0);
  EXPECT_EQ(zn_blob_blocklet_list_get_count(list), 0u);
  EXPECT_TRUE(zn_blob_blocklet_list_carries_length(list));
  EXPECT_EQ(zn_blob_blocklet_list_get_hash_width(list), 8u);
  List copy(zn_blob_blocklet_list_duplicate(list));
  EXPECT_TRUE(zn_blob_blocklet_list_equal(list, copy));
}

// ------------------------------------------------------------------ blocklets

TEST(ZnBlobBlocklet, BlockletsCopyOutAndCompareByPatternClusterAndPartialHash) {
  List list(20, false);
  for (const Element& e : three(20)) list.add(e);
  Element near = three(20)[0];
  // This copy becomes element 3 and differs in offset, length and hash byte 19, none of which the
  // comparison looks at.
  near.offset = 999;
  near.data_length = 1;
  near.hash[19] ^= 0xFF;  // beyond the partial hash
  list.add(near);
  Element other_cluster = three(20)[0];
  other_cluster.cluster = 8;
  list.add(other_cluster);
  Element other_partial = three(20)[0];
  other_partial.hash[0] ^= 1;
  list.add(other_partial);

  Blocklet a(20), b(20);
  zn_blob_blocklet_list_get(list, 0, a);
  // Elements 4 and 5 differ from element 0 in the cluster and in the partial hash; element 1 is
  // the pattern, so its pattern bit differs as well.
  const struct {
    u64 n;
    bool same;
  } cases[] = {{0, true}, {3, true}, {4, false}, {5, false}, {1, false}};
  for (const auto& c : cases) {
    zn_blob_blocklet_list_get(list, c.n, b);
    EXPECT_EQ(zn_blob_blocklet_same(a, b), c.same) << c.n;
  }

  // Appending a copied blocklet keeps its bytes.
  List copy(20, false);
  zn_blob_blocklet_list_append(copy, a);
  EXPECT_EQ(copy.serialise(), stored(three(20)[0], false));
  // The blocklet carries NEW but not PATTERN: a mask of both is true because one set bit is
  // enough.
  EXPECT_TRUE(
      zn_blob_blocklet_test_flag(a, ZN_BLOB_BLOCKLET_FLAG_NEW | ZN_BLOB_BLOCKLET_FLAG_PATTERN));
  EXPECT_FALSE(zn_blob_blocklet_test_flag(a, ZN_BLOB_BLOCKLET_FLAG_PATTERN));

  zn_blob_blocklet_clear(a);
  EXPECT_TRUE(zn_blob_blocklet_is_empty(a));
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_blocklet_get_offset(a); }), "Blocklet empty.");
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_blocklet_list_append(copy, a); }),
            "Blocklet empty.");
  Blocklet narrow(8);
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_blocklet_list_get(list, 0, narrow); }),
            "Hash width mismatch.");
  Bytes hash(8);
  zn_blob_blocklet_list_get(list, 0, b);
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_blocklet_get_hash(b, hash.data(), 8); }),
            "Hash length mismatch.");
}

TEST(ZnBlobBlocklet, AParsedBlockletMatchesByItsFirstEightHashBytes) {
  const Bytes hash = hash_of(20, 0x21);
  List list(20, false);
  list.add({0, hash, 4, 0, 10, 10, 0});
  Blocklet stored_blocklet(20);
  zn_blob_blocklet_list_get(list, 0, stored_blocklet);
  const u8 data[10] = {};
  // Byte 7 is the last one in the partial hash and byte 8 the first outside it, so the two cases
  // around that border expect opposite answers.
  const struct {
    u64 changed_byte;  // 20: none
    bool matches;
  } cases[] = {{20, true}, {19, true}, {8, true}, {7, false}, {0, false}};
  for (const auto& c : cases) {
    Bytes h = hash;
    // Flipping a single bit is enough to spoil a match; index 20 lies past the hash and leaves it
    // untouched.
    if (c.changed_byte < h.size()) h[c.changed_byte] ^= 0x80;
    zn_parsed_blocklet parsed;
    zn_parsed_blocklet_initialise_checked(&parsed, data, 10, 0, 10, 10, 0, 4, 0, h.data(), 20);
    EXPECT_EQ(zn_parsed_blocklet_partial_hash_matches(&parsed, stored_blocklet), c.matches)
        << c.changed_byte;
  }
}

}  // namespace zn_blob_blocklet_test
}  // namespace
