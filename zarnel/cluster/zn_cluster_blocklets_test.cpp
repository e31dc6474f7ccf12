// The blocklet table on the small profile (40 entries of 26 bytes, 2048-byte
// records): field widths, the record's bytes against an encoder of the
// tests' own, the counters through every kind of change, compacted entries
// at the top, the override, the digests, and serialise then load over
// random tables.
#include "zarnel/cluster/zn_cluster_blocklets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_record_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace {
namespace zn_cluster_blocklets_test {

using zn_cluster_record_testing::Entry;
using zn_cluster_record_testing::hash_of;
using zn_cluster_record_testing::Layout;
using zn_settings_small_testing::SmallSettings;

// A table of the small profile, destroyed at the end.
struct Table {
  // Members are built in declaration order, so the settings and states exist before the table is
  // created from them. At the end the destructor body frees the table first, then the states, and
  // the settings go last, since both must outlive the table. Reordering these three lines breaks
  // construction.
  SmallSettings settings;
  zn_states* states = zn_states_create();
  zn_cluster_blocklets* t = zn_cluster_blocklets_create(settings, states);
  Table() = default;
  // A copy would hold the same two pointers and destroy them a second time.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    zn_cluster_blocklets_destroy(t);
    zn_states_destroy(states);
  }
  // The offset can stay 0 in tests that don't look at it: it never reaches the record, and a load
  // works it out from the serialised lengths.
  void add(const Entry& e, u32 offset = 0) {
    zn_cluster_blocklets_add(t, e.reference_count, e.length, e.data_length, offset,
                             e.serialised_length, e.flags, e.hash.data());
  }
  std::vector<u8> record() {
    // The table writes only from byte 168, so the first 168 bytes keep the 0xAA filler. Two
    // results of this helper can therefore be compared whole, while a comparison with other bytes
    // has to start at 168. The filler also shows that the zero fill is really written and not left
    // over from a zeroed buffer.
    std::vector<u8> out(zn_cluster_blocklets_get_record_size(settings, states), 0xAA);
    zn_cluster_blocklets_serialise(t, out.data() + ZN_CLUSTER_RECORD_BLOCKLETS);
    return out;
  }
};

// The counters recomputed by a scan, to hold the running ones against.
struct Counters {
  u32 placeholders = 0, skipped_compression = 0, skipped_dedupe = 0, rcvol = 0;
  // These two are disjoint: both have reference count 0, and the SUSPECT flag decides which one an
  // entry falls into.
  u32 unreferenced = 0, suspect = 0;
  u64 unreferenced_length = 0, suspect_length = 0;
  bool operator==(const Counters& o) const {
    return placeholders == o.placeholders && skipped_compression == o.skipped_compression &&
           skipped_dedupe == o.skipped_dedupe && rcvol == o.rcvol &&
           unreferenced == o.unreferenced && suspect == o.suspect &&
           unreferenced_length == o.unreferenced_length && suspect_length == o.suspect_length;
  }
};

// The getters give either the plain unreferenced figure or the sum with the suspect one, so the
// suspect share comes from a subtraction. With entries of count 0 and lengths 104 (suspect) and 54
// (not), the sums are 2 and 158, which leaves 1 and 104 as suspect.
Counters running(const zn_cluster_blocklets* t) {
  Counters c;
  c.placeholders = zn_cluster_blocklets_get_placeholder_count(t);
  c.skipped_compression = zn_cluster_blocklets_get_skipped_compression_count(t);
  c.skipped_dedupe = zn_cluster_blocklets_get_skipped_dedupe_count(t);
  c.rcvol = zn_cluster_blocklets_get_rcvol_count(t);
  c.unreferenced = zn_cluster_blocklets_get_unreferenced_count(t, true);
  c.suspect = zn_cluster_blocklets_get_unreferenced_count(t, false) - c.unreferenced;
  c.unreferenced_length = zn_cluster_blocklets_get_unreferenced_length(t, true);
  c.suspect_length = zn_cluster_blocklets_get_unreferenced_length(t, false) - c.unreferenced_length;
  return c;
}

// Reads each entry through the accessors and touches none of the running counters, so the two
// results are independent. Counts are read through the override, so the result describes the
// stored counts only while no override is set.
Counters scanned(const zn_cluster_blocklets* t) {
  Counters c;
  for (u32 i = 0; i < zn_cluster_blocklets_get_count(t); i++) {
    const u32 f = zn_cluster_blocklets_get_flags(t, i);
    // Goes by the flag alone, whatever the serialised length. That differs from is_placeholder,
    // which also wants length 0, and it matters once set_flags has put PLACEHOLDER on an entry
    // that has a length.
    c.placeholders += (f & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0;
    c.skipped_compression += (f & ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION) != 0;
    c.skipped_dedupe += (f & ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE) != 0;
    c.rcvol += (f & ZN_BLOCKLET_FLAG_RCVOL) != 0;
    // The four flag counters above apply to referenced entries too, so this exit has to come after
    // them.
    if (zn_cluster_blocklets_get_reference_count(t, i) != 0) continue;
    const u32 s = zn_cluster_blocklets_get_serialised_length(t, i);
    if ((f & ZN_BLOCKLET_FLAG_SUSPECT) != 0) {
      c.suspect++;
      c.suspect_length += s;
    } else {
      c.unreferenced++;
      c.unreferenced_length += s;
    }
  }
  return c;
}

// Each pair of neighbouring cases sits on the two sides of a boundary, so a comparison that is off
// by one fails on one of them.
TEST(ClusterBlockletsSizing, WidthsFollowTheByteBoundaries) {
  const struct {
    u64 value;
    u32 width;
  } cases[] = {{0, 1},     {255, 1},      {256, 2},      {65535, 2},
               {65536, 3}, {16777215, 3}, {16777216, 4}, {0xFFFFFFFF, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(zn_cluster_blocklets_field_width(c.value), c.width) << c.value;
  }
}

TEST(ClusterBlockletsSizing, EntrySizeFollowsTheMaximumBlockletLength) {
  // The serialised-length field holds Max + 4, so it may be one byte wider.
  const struct {
    i64 maximum;
    u32 entry_size;  // w(Max + 4) + 2 w(Max) + 4 + 16
  } cases[] = {{251, 1 + 2 + 20},     {252, 2 + 2 + 20},      {255, 2 + 2 + 20},
               {256, 2 + 4 + 20},     {65531, 2 + 4 + 20},    {65532, 3 + 4 + 20},
               {65536, 3 + 6 + 20},   {16777211, 3 + 6 + 20}, {16777212, 4 + 6 + 20},
               {16777216, 4 + 8 + 20}};
  SmallSettings settings;
  for (const auto& c : cases) {
    // At 251 the value 255 still fits one byte. At 252 it is 256, so that field takes two bytes
    // while both length fields keep one: 2 + 2 + 20 = 24. At 65532 it reaches 65536 and takes
    // three: 3 + 4 + 20 = 27. The 20 is 4 bytes of flags and a 16-byte hash.
    zn_settings_set_integer(settings, ZN_SETTING_MaximumBlockletLength, c.maximum);
    EXPECT_EQ(zn_cluster_blocklets_get_entry_size(settings), c.entry_size) << c.maximum;
  }
}

TEST(ClusterBlockletsSizing, SmallProfileAndDefaults) {
  {
    Table table;
    EXPECT_EQ(zn_cluster_blocklets_get_capacity(table.t), 40u);
    EXPECT_EQ(zn_cluster_blocklets_get_entry_size(table.settings), 26u);
    // 40 entries x (26 + 4) + 200 = 1400 bytes, rounded up to 2048.
    EXPECT_EQ(zn_cluster_blocklets_get_record_size(table.settings, table.states), 2048u);
  }
  const struct {
    i64 compression;
    u32 capacity;
  } cases[] = {{7, 1070}, {0, 535}};
  for (const auto& c : cases) {
    // Each case needs states of its own: asking for the capacity may fix the initial compression
    // function in them, and the value of the first case would then carry over into the second.
    zn_states* states = zn_states_create();
    zn_settings* defaults = zn_settings_create();
    zn_settings_set_defaults(defaults);
    zn_settings_set_integer(defaults, ZN_SETTING_CompressionFunction, c.compression);
    zn_cluster_blocklets* t = zn_cluster_blocklets_create(defaults, states);
    EXPECT_EQ(zn_cluster_blocklets_get_capacity(t), c.capacity);
    EXPECT_EQ(zn_cluster_blocklets_get_count(t), 0u);
    EXPECT_EQ(zn_cluster_blocklets_get_compacted_count(t), 0u);
    if (c.compression != 0) {
      // 1070 x (26 + 4) + 200 = 32300, rounded up to 32768.
      EXPECT_EQ(zn_cluster_blocklets_get_record_size(defaults, states), 32768u);
    }
    // The table goes first because it relies on the settings and states for as long as it lives.
    zn_cluster_blocklets_destroy(t);
    zn_settings_destroy(defaults);
    zn_states_destroy(states);
  }
}

// The record of a plain, a compressed and a placeholder blocklet and one
// compacted entry, from offset 168, equals what the tests' own encoder
// writes from the layout; loading it back rebuilds offsets and counters.
TEST(ClusterBlockletsRecord, GoldenBytesAndLoad) {
  Table table;
  const zn_cluster_record_testing::Record sample = zn_cluster_record_testing::sample_record();
  // All three go in with offset 0. The right offsets appear only in the loaded table below, which
  // shows that they come from the lengths.
  for (const Entry& e : sample.entries) table.add(e);
  const Entry& gone = sample.compacted[0];
  // Compaction passes the blocklet's own flags: compressed and skipped
  // compression go, compacted and placeholder come.
  zn_cluster_blocklets_add_compacted(table.t, gone.length, gone.data_length,
                                     ZN_BLOCKLET_FLAG_META_DATA | ZN_BLOCKLET_FLAG_COMPRESSED,
                                     gone.hash.data());
  const Layout layout = zn_cluster_record_testing::layout_of(table.settings, table.states);
  EXPECT_EQ(layout.width_serialised, 2u);
  EXPECT_EQ(layout.width_length, 2u);
  const std::vector<u8> expected = zn_cluster_record_testing::encode(layout, sample);
  const std::vector<u8> got = table.record();
  // Has to stop the test on a mismatch, because the comparison below reads as many bytes from the
  // expected record as this one has.
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(std::equal(got.begin() + 168, got.end(), expected.begin() + 168));
  // Spot checks a reader can follow: the first packed entry, S 104 = 0x68.
  const u8 first[] = {0x68, 0x00, 0x64, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x11};
  // Three counts take 12 bytes and their digest 16, so the packed entries begin at 184 + 12 = 196.
  // The bytes read as serialised length 0x0068, length and data length 0x0064 (100), four flag
  // bytes of 0, then the first two hash bytes.
  EXPECT_EQ(std::memcmp(got.data() + 184 + 12, first, sizeof first), 0);

  const char* failed = nullptr;
  // Verification and load both take the encoder's bytes rather than the table's own, so the
  // reading side is tested apart from the writing side.
  EXPECT_TRUE(zn_cluster_blocklets_verify_record(expected.data() + 168, 3, nullptr, table.settings,
                                                 table.states, &failed));
  Table loaded;
  // The counts 3 and 1 are passed in because they are kept in the header's summary, ahead of byte
  // 168, and cannot be found in this buffer.
  zn_cluster_blocklets_deserialise(loaded.t, expected.data() + 168, 3, 1);
  const u32 offsets[] = {0, 104, 1338};  // the placeholder shares the end
  // Running sums: the first element takes 104 bytes and the second 1234, so the third entry starts
  // at 1338. An open placeholder adds 0.
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(zn_cluster_blocklets_get_offset(loaded.t, i), offsets[i]);
  EXPECT_EQ(zn_cluster_blocklets_get_placeholder_count(loaded.t), 1u);
  EXPECT_EQ(zn_cluster_blocklets_get_unreferenced_count(loaded.t, true), 1u);
  // Only adding a placeholder raises this flag; loading one that was stored does not.
  EXPECT_FALSE(zn_cluster_blocklets_take_new_placeholder_flag(loaded.t));
  zn_cluster_blocklet_entry e;
  zn_cluster_blocklets_get_compacted_entry(loaded.t, 0, &e);
  EXPECT_EQ(e.length, 7000u);
  EXPECT_EQ(e.data_length, 6000u);
  // 0x80 | 0x20 went in. COMPRESSED (0x20) is removed, COMPACTED (0x400) and PLACEHOLDER (0x2) are
  // set, which gives 0x482.
  EXPECT_EQ(e.flags, 0x482u);
  // Also covers the main digest: the load takes over the stored one as its cache, and the record
  // written from it must still match byte for byte.
  EXPECT_EQ(loaded.record(), got) << "a loaded table writes the same record";
}

TEST(ClusterBlockletsRecord, DigestsNameTheFlippedPart) {
  Table table;
  for (const Entry& e : zn_cluster_record_testing::sample_record().entries) table.add(e);
  const std::vector<u8> good = table.record();
  // With n = 3 the counts lie at 168 to 179, their digest at 180 to 195 and the entries at 196 to
  // 273. Zeros follow up to 2031 and the main digest fills 2032 to 2047, so each offset below
  // falls inside the part its case names.
  const u64 n = 3;
  const struct {
    u64 offset;
    const char* part;
  } cases[] = {
      {168, "blocklet reference"},              // a reference count
      {168 + 4 * n + 3, "blocklet reference"},  // its digest
      {184 + 4 * n + 5, "blocklet main"},       // a packed entry
      {1500, "blocklet main"},                  // the zero fill
      {2048 - 1, "blocklet main"},              // the main digest
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that exactly one bit differs from the good record.
    std::vector<u8> bad = good;
    bad[c.offset] ^= 0x40;
    const char* failed = nullptr;
    EXPECT_FALSE(zn_cluster_blocklets_verify_record(bad.data() + 168, 3, nullptr, table.settings,
                                                    table.states, &failed))
        << c.offset;
    EXPECT_STREQ(failed, c.part) << c.offset;
  }
  // A count whose digest would lie past the record is no digest at all.
  const char* failed = nullptr;
  // Four times this count does not fit 32 bits: it would wrap to 0xFFFFFFFC, so a bounds check in
  // u32 arithmetic could let it through. The call must refuse the count without reading beyond the
  // 1880 bytes that follow offset 168.
  EXPECT_FALSE(zn_cluster_blocklets_verify_record(good.data() + 168, 0xFFFFFFFF, nullptr,
                                                  table.settings, table.states, &failed));
  EXPECT_STREQ(failed, "blocklet reference");
}

TEST(ClusterBlockletsRecord, CountsOnlyChangeKeepsTheMainPart) {
  Table table;
  for (const Entry& e : zn_cluster_record_testing::sample_record().entries) table.add(e);
  const std::vector<u8> first = table.record();
  // The first call leaves the main digest cached, so this one also checks that the cached value is
  // the one computed before.
  EXPECT_EQ(table.record(), first) << "serialising twice gives the same bytes";
  zn_cluster_blocklets_set_reference_count(table.t, 1, 77);
  const std::vector<u8> second = table.record();
  // Past the three counts and their digest nothing moves.
  for (u64 i = 168 + 12 + 16; i < first.size(); i++) {
    EXPECT_EQ(first[i], second[i]) << "byte " << i << " outside the counts";
  }
  // Count 1 is at 168 + 4, little-endian, so its lowest byte holds the whole value 77.
  EXPECT_EQ(second[168 + 4], 77);
}

TEST(ClusterBlockletsTable, FullTableAndCompactedEntries) {
  Table table;
  const u32 capacity = zn_cluster_blocklets_get_capacity(table.t);
  // Fills indices 0 to 37 and leaves 38 and 39 free for the compacted entries.
  for (u32 i = 0; i < capacity - 2; i++) table.add({1, 104, 100, 100, 0, hash_of(i + 1)});
  // Goes to index 39, and the next one to 38, as compacted entries grow downward from the top.
  zn_cluster_blocklets_add_compacted(table.t, 10, 10, 0, hash_of(1000).data());
  zn_cluster_blocklets_add_compacted(table.t, 20, 20, 0, hash_of(1001).data());
  EXPECT_EQ(zn_cluster_blocklets_get_compacted_count(table.t), 2u);
  // Full: another compacted entry does nothing.
  zn_cluster_blocklets_add_compacted(table.t, 30, 30, 0, hash_of(1002).data());
  EXPECT_EQ(zn_cluster_blocklets_get_compacted_count(table.t), 2u);
  // A blocklet takes the slot of the compacted entry added last.
  table.add({1, 104, 100, 100, 0, hash_of(500)});
  EXPECT_EQ(zn_cluster_blocklets_get_compacted_count(table.t), 1u);
  zn_cluster_blocklet_entry e;
  zn_cluster_blocklets_get_compacted_entry(table.t, 0, &e);
  EXPECT_EQ(e.length, 10u) << "the first compacted entry stays";
  // Takes index 39, the last slot, and with it the last compacted entry. The count is now 40, so
  // the next add has nothing left to overwrite.
  table.add({1, 104, 100, 100, 0, hash_of(501)});
  EXPECT_EQ(zn_cluster_blocklets_get_compacted_count(table.t), 0u);
  EXPECT_EQ(hx::assertion_message([&] {
              table.add({1, 104, 100, 100, 0, hash_of(502)});
            }),
            "Blocklet array is full.");
}

TEST(ClusterBlockletsTable, Misuse) {
  Table table;
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"compacted flag",
       [&] {
         table.add({1, 104, 100, 100, ZN_BLOCKLET_FLAG_COMPACTED, hash_of(1)});
       },
       "Must not set compacted flag."},
      {"field too wide",
       [&] {
         // 70000 needs three bytes, but the serialised-length field of this profile has two and
         // ends at 65535.
         table.add({1, 70000, 100, 100, 0, hash_of(1)});
       },
       "Field is out of bounds."},
      {"override range",
       [&] { zn_cluster_blocklets_set_reference_count_override(table.t, 0x100000000ULL); },
       "Reference count override must be within the UINT32 range."},
      {"entry past count",
       [&] {
         zn_cluster_blocklet_entry e;
         // Index 0 is out of bounds only while the table is empty, so this case also relies on the
         // refused adds before it having left the count at 0.
         zn_cluster_blocklets_get_entry(table.t, 0, &e);
       },
       "Blocklet is out of bounds."},
      {"destroyed", [&] { zn_cluster_blocklets_check(nullptr); }, "Cluster_Blocklets is NULL."},
  };
  for (const auto& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.message) << c.name;
  // Added after the loop because the case above needs an empty table. It has no COMPRESSED flag,
  // which is what the next call must object to.
  table.add({1, 104, 100, 100, 0, hash_of(1)});
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_blocklets_get_compressed_length(table.t, 0); }),
            "Blocklet is not compressed.");
}

TEST(ClusterBlockletsTable, SuspectAndOverrideAccounting) {
  Table table;
  table.add({0, 104, 100, 100, ZN_BLOCKLET_FLAG_SUSPECT, hash_of(1)});
  table.add({0, 54, 50, 50, 0, hash_of(2)});
  table.add({4, 24, 20, 20, 0, hash_of(3)});
  EXPECT_EQ(zn_cluster_blocklets_get_unreferenced_count(table.t, true), 1u);
  EXPECT_EQ(zn_cluster_blocklets_get_unreferenced_count(table.t, false), 2u);
  // 104 + 54. The third entry is referenced, so its 24 bytes do not count.
  EXPECT_EQ(zn_cluster_blocklets_get_unreferenced_length(table.t, false), 158u);
  // A suspect blocklet is kept unless its count is judged.
  EXPECT_TRUE(zn_cluster_blocklets_is_referenced(table.t, 0, false));
  EXPECT_FALSE(zn_cluster_blocklets_is_referenced(table.t, 0, true));
  // 40 slots less 3 entries leaves 37. Reclaiming adds the one plain unreferenced entry and makes
  // it 38; the suspect one is never offered as free.
  EXPECT_TRUE(zn_cluster_blocklets_has_room(table.t, 37, false));
  EXPECT_FALSE(zn_cluster_blocklets_has_room(table.t, 38, false));
  EXPECT_TRUE(zn_cluster_blocklets_has_room(table.t, 38, true)) << "one unreferenced to reclaim";

  // With the override at 5 every entry reads 5; a load under it counts
  // nothing unreferenced; removing it restores the stored counts.
  const std::vector<u8> record = table.record();
  zn_cluster_blocklets_set_reference_count_override(table.t, 5);
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(zn_cluster_blocklets_get_reference_count(table.t, i), 5u);
  // A load keeps the override and rebuilds the counters through it, so all three entries count as
  // referenced although two stored counts are 0.
  zn_cluster_blocklets_deserialise(table.t, record.data() + 168, 3, 0);
  EXPECT_EQ(zn_cluster_blocklets_get_unreferenced_count(table.t, false), 0u);
  zn_cluster_blocklets_set_reference_count_override(table.t, ZN_CLUSTER_BLOCKLETS_NO_OVERRIDE);
  // The stored counts came in with the load unchanged; the override only covered them on reads.
  EXPECT_EQ(zn_cluster_blocklets_get_reference_count(table.t, 1), 0u);
  EXPECT_EQ(zn_cluster_blocklets_get_reference_count(table.t, 2), 4u);
}

// Random tables: every change keeps the running counters equal to a scan,
// and serialise then load gives an equal table (entries, compacted entries,
// offsets, counters, the same record).
TEST(ClusterBlockletsProperty, RandomChangesThenSerialiseAndLoad) {
  // The fixed seed makes a failing round and step come up again on the next run of the same build.
  std::mt19937 random(20261215);
  // COMPACTED is left out because adding a blocklet with it asserts.
  const u32 flag_choices[] = {0,
                              ZN_BLOCKLET_FLAG_PLACEHOLDER,
                              ZN_BLOCKLET_FLAG_COMPRESSED,
                              ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION,
                              ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE,
                              ZN_BLOCKLET_FLAG_RCVOL,
                              ZN_BLOCKLET_FLAG_SUSPECT,
                              ZN_BLOCKLET_FLAG_SUSPECT | ZN_BLOCKLET_FLAG_RCVOL,
                              ZN_BLOCKLET_FLAG_DUPLICATE | ZN_BLOCKLET_FLAG_META_DATA};
  for (int round = 0; round < 60; round++) {
    Table table;
    // Gives every generated entry a hash of its own, so an entry loaded into the wrong slot shows
    // up in the hash comparison.
    u64 next_key = 1;
    auto random_entry = [&] {
      Entry e;
      e.flags = flag_choices[random() % std::size(flag_choices)];
      // 64 to 8192, so even a plain element of length + 4 = 8196 bytes fits the two-byte fields.
      e.length = 64 + random() % 8129;
      e.data_length = e.length;
      // An open placeholder has no element. A compressed one takes 5 to length + 4 bytes, that is
      // the 4-byte element header and at least one byte of data; a plain one takes exactly length
      // + 4.
      e.serialised_length = (e.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0  ? 0
                            : (e.flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0 ? 5 + random() % e.length
                                                                           : e.length + 4;
      // Zero is drawn far more often than one time in nine, because the unreferenced and suspect
      // counters only move when a count is 0 or becomes 0.
      e.reference_count = random() % 3 == 0 ? 0 : random() % 9;
      e.hash = hash_of(next_key++);
      return e;
    };
    const int steps = 10 + random() % 80;
    for (int s = 0; s < steps; s++) {
      const u32 count = zn_cluster_blocklets_get_count(table.t);
      switch (random() % 5) {
        // Two of the five choices add, so tables tend to grow, and adds also run into slots held
        // by compacted entries. A full table has to be skipped, as adding to it asserts.
        case 0:
        case 1:
          if (count < zn_cluster_blocklets_get_capacity(table.t)) table.add(random_entry());
          break;
        case 2: {
          const Entry e = random_entry();
          // Needs no check for room: with no free slot the call does nothing.
          zn_cluster_blocklets_add_compacted(table.t, e.length, e.data_length, e.flags,
                                             e.hash.data());
          break;
        }
        case 3:
          if (count != 0) {
            zn_cluster_blocklets_set_reference_count(table.t, random() % count,
                                                     random() % 2 == 0 ? 0 : random() % 9);
          }
          break;
        default:
          if (count != 0) {
            const u32 i = random() % count;
            if (random() % 2 == 0) {
              // Changes the flags under an unchanged count and length, so an entry can turn
              // suspect or plain and its length must move between the two unreferenced sums.
              zn_cluster_blocklets_set_flags(table.t, i,
                                             flag_choices[random() % std::size(flag_choices)]);
            } else {
              Entry e = random_entry();
              zn_cluster_blocklet_entry record;
              record.reference_count = e.reference_count;
              record.offset = 0;
              record.serialised_length = e.serialised_length;
              record.length = e.length;
              record.data_length = e.data_length;
              record.flags = e.flags;
              zn_blocklet_hash_initialise(&record.hash, e.hash.data(), 16);
              // Replaces count, length and flags at once, so the old entry's share must leave
              // every counter before the new one's is added.
              zn_cluster_blocklets_set_entry(table.t, i, &record);
            }
          }
      }
      // Checked after each step and fatal, so the message names the first change that put a
      // counter wrong.
      ASSERT_TRUE(running(table.t) == scanned(table.t)) << "round " << round << " step " << s;
    }
    const std::vector<u8> record = table.record();
    const u32 n = zn_cluster_blocklets_get_count(table.t);
    const u32 c = zn_cluster_blocklets_get_compacted_count(table.t);
    const char* failed = nullptr;
    ASSERT_TRUE(zn_cluster_blocklets_verify_record(record.data() + 168, n, nullptr, table.settings,
                                                   table.states, &failed));
    Table loaded;
    zn_cluster_blocklets_deserialise(loaded.t, record.data() + 168, n, c);
    ASSERT_EQ(zn_cluster_blocklets_get_count(loaded.t), n);
    ASSERT_EQ(zn_cluster_blocklets_get_compacted_count(loaded.t), c);
    // The loaded counters were rebuilt from the entries, the others were kept through all the
    // changes; both ways must agree.
    EXPECT_TRUE(running(loaded.t) == running(table.t)) << round;
    u32 offset = 0;
    for (u32 i = 0; i < n; i++) {
      zn_cluster_blocklet_entry a, b;
      zn_cluster_blocklets_get_entry(table.t, i, &a);
      zn_cluster_blocklets_get_entry(loaded.t, i, &b);
      EXPECT_EQ(a.reference_count, b.reference_count);
      EXPECT_EQ(a.serialised_length, b.serialised_length);
      EXPECT_EQ(a.length, b.length);
      EXPECT_EQ(a.flags, b.flags);
      EXPECT_TRUE(zn_blocklet_hash_is_equal(&a.hash, &b.hash));
      // Only the loaded side is checked, since the first table holds 0 for every offset. An entry
      // of serialised length 0 shares its offset with the one after it.
      EXPECT_EQ(b.offset, offset);
      offset += b.serialised_length;
    }
    // The record stores compacted entries in array order, so the last one added comes first.
    // Numbering from the top must still give the same k in both tables.
    for (u32 k = 0; k < c; k++) {
      zn_cluster_blocklet_entry a, b;
      zn_cluster_blocklets_get_compacted_entry(table.t, k, &a);
      zn_cluster_blocklets_get_compacted_entry(loaded.t, k, &b);
      EXPECT_EQ(a.length, b.length);
      EXPECT_EQ(a.flags, b.flags);
      EXPECT_TRUE(zn_blocklet_hash_is_equal(&a.hash, &b.hash));
    }
    // Covers what the loops leave out, such as the data lengths, the zero fill and both digests.
    EXPECT_EQ(loaded.record(), record);
  }
}

}  // namespace zn_cluster_blocklets_test
}  // namespace
