// The cluster header on the small profile: reference counts with their
// statistics and tenure, the suspect marking once per pool, the placeholder
// move, reading blocklet data out of a body segment (plain, compressed
// returned as stored or expanded, corrupt), and the stored record: one
// validation that names each broken rule, then a bounded fuzz of records
// through verify, validate and load.
#include "zarnel/cluster/zn_cluster_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_record_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "testsupport/test_size.h"

namespace {
namespace zn_cluster_header_test {

using zn_cluster_record_testing::Entry;
using zn_cluster_record_testing::hash_of;
using zn_cluster_record_testing::Record;
using zn_settings_small_testing::SmallSettings;

// A log whose lines land in a rope.
struct CapturedLog {
  // The three objects form a chain: the log writes into the stream, which appends to the rope. The
  // constructor therefore attaches the rope before it creates the log, and the destructor takes
  // the chain down from the log end.
  rope* text = rope_create(nullptr);
  o_stream* stream = os_create();
  log_object* log;
  CapturedLog() {
    os_attach_rope(stream, text);
    log = log_create(nullptr, nullptr, stream);
    // Opens the stream facility at debug level 3, so that the counts taken by the tests are not
    // cut short by a higher threshold.
    log_set_level(log, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  }
  // The struct owns three raw pointers that its destructor destroys; a copy would destroy each of
  // them twice.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() {
    log_destroy(log);
    os_destroy(stream);
    rope_destroy(text);
  }
  std::string lines() {
    // The flush comes before the read so that lines still held by the log are in the rope when it
    // is turned into a string.
    log_flush(log);
    return rope_cstr(text);
  }
  // Counts over everything captured since construction, not since the last call. A test that
  // expects a message not to be repeated therefore checks that the count stays at 1.
  int count(const std::string& needle) {
    const std::string all = lines();
    int n = 0;
    // Resumes one character after the last match, so overlapping matches would count separately.
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) n++;
    return n;
  }
};

// A header of cluster 7 on the small profile, with statistics.
struct Header {
  // Declaration order matters: h is created from settings and states, so both must be initialised
  // before it. The destructor body destroys h first, and settings, being a member, goes only after
  // that body has finished.
  SmallSettings settings;
  zn_states* states = zn_states_create();
  zn_statistics* statistics = zn_statistics_create();
  zn_cluster_header* h = zn_cluster_header_create(7, settings, states);
  Header() = default;
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;
  ~Header() {
    zn_cluster_header_destroy(h);
    zn_statistics_destroy(statistics);
    zn_states_destroy(states);
  }
  i64 stat(u32 id) const { return zn_statistics_get(statistics, id); }
};

// Success becomes the empty string, so comparing with "" both checks for success and prints the
// error text on failure. The code is only read, not released: a caller that holds an error still
// has to call es_free on it.
std::string text_of(u64 es) { return es == 0 ? "" : es_text(es, 3); }

// ------------------------------------------------------------------ reference counts

TEST(ClusterHeaderCounts, FiveToZeroToFiveMovesTheStatisticsList) {
  // Takes one blocklet through 5, 0, 5 and 6 references. Only the crossings of zero may move the
  // statistics; the exact count above zero must not matter.
  Header t;
  // A compressed duplicate, budget limited: every line of the list moves.
  const u32 flags =
      ZN_BLOCKLET_FLAG_COMPRESSED | ZN_BLOCKLET_FLAG_DUPLICATE | ZN_BLOCKLET_FLAG_BUDGET_LIMITED;
  // The sizes differ on purpose so that each statistic shows which one it uses: 1000 is the
  // length, 900 the figure behind the data, duplicate and budget bytes, and 300 the serialised
  // length.
  zn_cluster_header_add_blocklet(t.h, 1000, 900, 0, 300, hash_of(1).data(), flags, 5);
  // Resets the modified type after the set-up, so that the header bit checked further down can
  // only come from the reference count change.
  zn_cluster_header_mark_unmodified(t.h);
  // What one live blocklet contributes to each statistic. The 1004 is the length 1000 plus the
  // 4-byte length word, that is, its size before compression. The deleted lines are negative
  // because they run the other way: they rise by 1 and by 300 when the blocklet dies.
  const std::map<u32, i64> list = {
      {ZN_STAT_BUDGET_LIMITED_BLOCKLETS, 1},
      {ZN_STAT_BUDGET_LIMITED_BYTES, 900},
      {ZN_STAT_COMPRESS_BLOCKLETS, 1},
      {ZN_STAT_COMPRESS_INPUT_BYTES, 1004},
      {ZN_STAT_COMPRESS_OUTPUT_BYTES, 300},
      {ZN_STAT_DATA_BLOCKLETS, 1},
      {ZN_STAT_DATA_BYTES, 900},
      {ZN_STAT_DELETED_BLOCKLETS, -1},
      {ZN_STAT_DELETED_BYTES, -300},
      {ZN_STAT_DUPLICATE_BLOCKLETS, 1},
      {ZN_STAT_DUPLICATE_BYTES, 900},
      {ZN_STAT_SERIALISED_PRE_DATA_BYTES, 1004},
      {ZN_STAT_SERIALISED_POST_DATA_BYTES, 300},
  };
  zn_operation_statistics operation;
  zn_operation_statistics_initialise(&operation);
  zn_cluster_header_set_reference_count(t.h, t.statistics, nullptr, 0, 0, &operation);
  // Adding the blocklet took no statistics object, so all counters were still 0 here. Dropping to
  // zero references subtracts each amount: data bytes end at -900, deleted bytes at +300.
  for (const auto& [id, amount] : list) EXPECT_EQ(t.stat(id), -amount) << "to 0: " << id;
  EXPECT_TRUE(operation.valid);
  // The operation record sees the same blocklet as 1004 bytes before compression and 300 after.
  EXPECT_EQ(operation.unique_before, 1004u);
  EXPECT_EQ(operation.unique_after, 300u);
  EXPECT_EQ(zn_cluster_header_get_modified_type(t.h), ZN_CLUSTER_MODIFIED_HEADER);
  EXPECT_EQ(zn_cluster_header_get_unreferenced_count(t.h), 1u);

  zn_cluster_header_set_reference_count(t.h, t.statistics, nullptr, 0, 5, nullptr);
  // Coming back from zero adds the same amounts again, so each counter has to land exactly on 0.
  // An amount that differed between the two directions would leave a remainder.
  for (const auto& [id, amount] : list) EXPECT_EQ(t.stat(id), 0) << "back to 5: " << id;
  // Counted for the step from 0 to 5, and kept outside the list because it does not cancel out.
  EXPECT_EQ(t.stat(ZN_STAT_RESURRECTED_BLOCKLETS), 1);
  // 5 to 6 moves nothing.
  zn_cluster_header_set_reference_count(t.h, t.statistics, nullptr, 0, 6, nullptr);
  EXPECT_EQ(t.stat(ZN_STAT_DATA_BLOCKLETS), 0);
}

// A count that reaches the tenure threshold stops there and no longer goes down. Below the
// threshold, adds and decrements are ordinary arithmetic.
TEST(ClusterHeaderCounts, TenureSaturatesAndFreezes) {
  const struct {
    // In the first case 0xFFFFFFFE + 5 would wrap to 3 in 32 bits, and the expected result is
    // 0xFFFFFFFF. In the second, 8 + 5 = 13 is held at 10, and the decrement leaves it at 10. In
    // the third, 2 + 3 = 5 stays below 10, so the decrement gives 4.
    i64 threshold;
    u32 start;
    u32 add;
    u32 after_add;
    u32 after_decrement;  // decrement of 1 after the add
    i64 tenured;          // ZN_STAT_TENURE_BLOCKLETS at the end
  } cases[] = {
      {0xFFFFFFFF, 0xFFFFFFFE, 5, 0xFFFFFFFF, 0xFFFFFFFF, 1},
      {10, 8, 5, 10, 10, 1},
      {10, 2, 3, 5, 4, 0},
  };
  for (const auto& c : cases) {
    Header t;
    // Changed after the header was created, so the expected values hold only if the header looks
    // the threshold up in the settings later than its creation.
    zn_settings_set_integer(t.settings, ZN_SETTING_BlockletTenureThreshold_, c.threshold);
    zn_cluster_header_add_blocklet(t.h, 100, 100, 0, 104, hash_of(1).data(), 0, c.start);
    EXPECT_EQ(zn_cluster_header_add_reference_count(t.h, t.statistics, nullptr, 0, c.add),
              c.after_add);
    // Adding 0 returns the stored count, which shows that the value returned by the add before it
    // was also the one kept.
    EXPECT_EQ(zn_cluster_header_add_reference_count(t.h, t.statistics, nullptr, 0, 0), c.after_add);
    // Starts as true so that the check below proves the decrement wrote false itself.
    bool suspect = true;
    EXPECT_EQ(zn_cluster_header_decrement_reference_count(t.h, t.statistics, nullptr, 0, 1, nullptr,
                                                          &suspect),
              c.after_decrement);
    EXPECT_FALSE(suspect);
    // Tenure is counted once, on reaching the threshold. The add of 0 and the frozen decrement
    // that follow must not raise it to 2.
    EXPECT_EQ(t.stat(ZN_STAT_TENURE_BLOCKLETS), c.tenured) << c.threshold << " " << c.start;
    EXPECT_EQ(t.stat(ZN_STAT_TENURE_BYTES), 100 * c.tenured);
  }
}

// Taking away more references than a blocklet has must end at 0, not wrap around, and casts doubt
// on the counts of the whole cluster, not just on the one blocklet.
TEST(ClusterHeaderCounts, DecrementBelowZeroMarksSuspectOncePerPool) {
  Header t;
  CapturedLog log;
  zn_cluster_header_add_blocklet(t.h, 100, 100, 0, 104, hash_of(1).data(), 0, 2);
  // A second blocklet with a healthy count of 9 that the decrement never touches. It is there to
  // show that the marking covers the whole cluster.
  zn_cluster_header_add_blocklet(t.h, 100, 100, 104, 104, hash_of(2).data(), 0, 9);
  bool suspect = false;
  // 2 - 3 is clamped to 0. The suspect output tells the caller that the result was not a plain
  // subtraction.
  EXPECT_EQ(zn_cluster_header_decrement_reference_count(t.h, t.statistics, log.log, 0, 3, nullptr,
                                                        &suspect),
            0u);
  EXPECT_TRUE(suspect);
  EXPECT_EQ(log.count("Cluster 7 contains a blocklet with hash 01000000000000000405050505050505, "
                      "whose reference count was too low. Reference count was 2, decrement was 3. "
                      "Flagged as suspect."),
            1);
  // Both blocklets must carry the flag, although only blocklet 0 ran short.
  for (u32 i = 0; i < 2; i++) {
    EXPECT_TRUE(zn_cluster_blocklets_test_flags(zn_cluster_header_get_blocklets(t.h), i,
                                                ZN_BLOCKLET_FLAG_SUSPECT));
  }
  // This state belongs to the pool, not to the cluster. Headers created with the same states
  // object share it, which is what keeps the warning below from being repeated.
  EXPECT_EQ(zn_states_get(t.states, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1);
  const std::string untrusted = "Cluster blocklet reference counts are now untrusted.";
  EXPECT_EQ(log.count(untrusted), 1);

  // Another cluster of the same pool: marked, but the pool's Warning is not
  // repeated.
  zn_cluster_header* other = zn_cluster_header_create(8, t.settings, t.states);
  // One reference against a decrement of 4 runs short again, this time with no statistics object
  // passed.
  zn_cluster_header_add_blocklet(other, 100, 100, 0, 104, hash_of(3).data(), 0, 1);
  zn_cluster_header_decrement_reference_count(other, nullptr, log.log, 0, 4, nullptr, &suspect);
  EXPECT_TRUE(zn_cluster_blocklets_test_flags(zn_cluster_header_get_blocklets(other), 0,
                                              ZN_BLOCKLET_FLAG_SUSPECT));
  // The captured text still holds the first warning, so 1 means that the second cluster added
  // none.
  EXPECT_EQ(log.count(untrusted), 1);
  zn_cluster_header_destroy(other);
}

// ------------------------------------------------------------------ the map and the table

TEST(ClusterHeaderMap, KeysHashesAndTheMovedPlaceholder) {
  Header t;
  std::array<u8, 16> near = hash_of(1);
  near[15] ^= 1;  // the same key, another hash
  // Layout: blocklet 0 covers bytes 0 to 104, the placeholder sits at 104 but takes up no bytes,
  // and so blocklet 2 also starts at 104 and ends at 408.
  zn_cluster_header_add_blocklet(t.h, 100, 100, 0, 104, hash_of(1).data(), 0, 1);
  zn_cluster_header_add_placeholder(t.h, 200, 200, 104, hash_of(2).data(), 0, 1);
  zn_cluster_header_add_blocklet(t.h, 300, 300, 104, 304, hash_of(3).data(), 0, 1);
  EXPECT_EQ(zn_cluster_header_find_hash(t.h, hash_of(3).data()), 2);
  // The key is the first 8 bytes of the hash and the changed byte is the last one, so the key is
  // found but the comparison of the full hash has to reject it.
  EXPECT_EQ(zn_cluster_header_find_hash(t.h, near.data()), -1);
  EXPECT_EQ(zn_cluster_header_find_key(t.h, 0x1234567), -1);
  // Adding goes by the key alone: a different hash with a key already in the map is refused.
  EXPECT_EQ(hx::assertion_message(
                [&] { zn_cluster_header_add_blocklet(t.h, 1, 1, 0, 5, near.data(), 0, 1); }),
            "Blocklet already present in map.");
  EXPECT_EQ(zn_cluster_header_get_cluster_flags(t.h), ZN_CLUSTER_FLAG_CORRUPT);

  // The index is both input and output: it names the placeholder to move and comes back as its new
  // position, 2.
  u32 index = 1;
  zn_cluster_header_move_placeholder_to_end(t.h, &index);
  EXPECT_EQ(index, 2u);
  const zn_cluster_blocklets* b = zn_cluster_header_get_blocklets(t.h);
  // The move shifts the later blocklet down by one, so the map must be updated for both. A stale
  // entry would make a lookup return the wrong blocklet.
  EXPECT_EQ(zn_cluster_header_find_hash(t.h, hash_of(3).data()), 1);
  EXPECT_EQ(zn_cluster_header_find_hash(t.h, hash_of(2).data()), 2);
  // The data blocklet keeps offset 104 because the placeholder in front of it held no bytes. The
  // body bytes therefore need not move; only the placeholder's offset changes, to 104 + 304 = 408.
  EXPECT_EQ(zn_cluster_blocklets_get_offset(b, 1), 104u);
  EXPECT_EQ(zn_cluster_blocklets_get_offset(b, 2), 408u) << "the end of the body";
  EXPECT_EQ(zn_cluster_blocklets_get_placeholder_count(b), 1u);
  // Blocklet 0 holds data. Moving it would put the table out of step with the body, so the call
  // asserts.
  index = 0;
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_header_move_placeholder_to_end(t.h, &index); }),
            "Not a placeholder blocklet.");
}

// The steps run in order on one header and each expected value includes what the earlier steps
// left, so they cannot be reordered or run alone.
TEST(ClusterHeaderFields, ModifiedTypesCollectBits) {
  Header t;
  EXPECT_FALSE(zn_cluster_header_is_modified(t.h));
  const struct {
    const char* step;
    std::function<void()> change;
    // The modified type expected after the step. 1 means unmodified. 6 still contains the 2 from
    // the new tag, and 22 is 2 + 4 + 16. Setting the tag to the value it already has leaves 1.
    u8 type;
  } steps[] = {
      {"same tag", [&] { zn_cluster_header_set_integrity_tag(t.h, 0); }, 1},
      {"new tag", [&] { zn_cluster_header_set_integrity_tag(t.h, 5); }, 2},
      {"body", [&] { zn_cluster_header_mark_modified(t.h, ZN_CLUSTER_MODIFIED_BODY); }, 6},
      {"written back", [&] { zn_cluster_header_mark_unmodified(t.h); }, 1},
      {"safe rewrite of a compaction",
       [&] {
         zn_cluster_header_mark_modified(t.h, ZN_CLUSTER_MODIFIED_HEADER |
                                                  ZN_CLUSTER_MODIFIED_BODY |
                                                  ZN_CLUSTER_MODIFIED_SAFE_REWRITE);
       },
       22},
      {"write count", [&] { zn_cluster_header_set_write_count(t.h, 3); }, 22},
  };
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(zn_cluster_header_get_modified_type(t.h), s.type) << s.step;
  }
  // 1 is the unmodified value, so it is not accepted as a kind of modification.
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_header_mark_modified(t.h, 1); }),
            "Bad modified type.");
}

// Four blocklets of 104 bytes each, of which only the first has references. The other three have a
// count of 0 and differ in their flags: none, excluded and suspect.
TEST(ClusterHeaderMap, UnreferencedHashesAndTheReferencedEnd) {
  Header t;
  zn_cluster_header_add_blocklet(t.h, 100, 100, 0, 104, hash_of(1).data(), 0, 2);
  zn_cluster_header_add_blocklet(t.h, 100, 100, 104, 104, hash_of(2).data(), 0, 0);
  zn_cluster_header_add_blocklet(t.h, 100, 100, 208, 104, hash_of(3).data(),
                                 ZN_BLOCKLET_FLAG_EXCLUDED, 0);
  zn_cluster_header_add_blocklet(t.h, 100, 100, 312, 104, hash_of(4).data(),
                                 ZN_BLOCKLET_FLAG_SUSPECT, 0);
  // Suspect counts are kept (not compacted) by default.
  EXPECT_EQ(zn_cluster_header_get_unreferenced_count(t.h), 2u);
  // Blocklet 3 counts as referenced in spite of its count of 0, because a suspect count is no
  // proof that nothing refers to it. That leaves blocklets 1 and 2 as the two unreferenced ones.
  EXPECT_TRUE(zn_cluster_header_is_referenced(t.h, 3));
  // The excluded blocklet is part of the unreferenced count but not of this list, so the two
  // differ: 2 against 1. The caller owns the returned array and destroys it.
  array_t* hashes = zn_cluster_header_get_unreferenced_hashes(t.h);
  ASSERT_EQ(array_get_length(hashes), 1u) << "the excluded one left out";
  EXPECT_EQ(std::memcmp(array_get_element(hashes, 0), hash_of(2).data(), 16), 0);
  array_destroy(hashes);
  // 104 is where blocklet 0 ends. The suspect blocklet at 312 is kept, yet it does not push this
  // end further out.
  EXPECT_EQ(zn_cluster_header_get_referenced_end(t.h), 104u);
  EXPECT_EQ(zn_cluster_header_get_cluster_flags(t.h), ZN_CLUSTER_FLAG_SKIPPED_COMPACTION);

  // With the setting on, a suspect count of 0 is taken at its word and blocklet 3 joins the other
  // two. The answer changes without touching the header, so it is worked out on each call and not
  // cached.
  zn_settings_set_integer(t.settings, ZN_SETTING_CompactBlockletsWithSuspectReferences, 1);
  EXPECT_EQ(zn_cluster_header_get_unreferenced_count(t.h), 3u);
  EXPECT_FALSE(zn_cluster_header_is_referenced(t.h, 3));

  // Created as cluster 0 so that the 7 read afterwards must come from the copy. Finding the fourth
  // hash at index 3 shows that the map is usable in the copy as well.
  zn_cluster_header* copy = zn_cluster_header_create(0, t.settings, t.states);
  zn_cluster_header_copy(copy, t.h);
  EXPECT_EQ(zn_cluster_header_get_number(copy), 7u);
  EXPECT_EQ(zn_cluster_header_find_hash(copy, hash_of(4).data()), 3);
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_header_copy(copy, copy); }),
            "Source and destination are the same!");
  zn_cluster_header_destroy(copy);
}

// After a rebuild the new header says "new placeholder" when the old one
// did, or when a placeholder of the new table was not one before.
TEST(ClusterHeaderMap, NewPlaceholderFlagAfterARebuild) {
  const struct {
    const char* name;
    bool old_flag;
    u32 old_flags;  // of key 1 in the old header (none: absent)
    bool old_has;   // the old header holds key 1
    bool new_has;   // the new header holds key 1, as a placeholder
    bool expected;
  } cases[] = {
      {"old flag carried", true, 0, true, true, true},
      {"placeholder before and after", false, ZN_BLOCKLET_FLAG_PLACEHOLDER, true, true, false},
      {"placeholder now, data before", false, 0, true, true, true},
      {"placeholder now, unknown before", false, 0, false, true, true},
      {"empty new table takes the old flag", true, 0, true, false, true},
      {"empty new table, old flag clear", false, 0, true, false, false},
  };
  for (const auto& c : cases) {
    Header t;
    zn_cluster_header* rebuilt = zn_cluster_header_create(7, t.settings, t.states);
    if (c.old_has) {
      if ((c.old_flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0) {
        zn_cluster_header_add_placeholder(t.h, 100, 100, 0, hash_of(1).data(), 0, 1);
      } else {
        zn_cluster_header_add_blocklet(t.h, 100, 100, 0, 104, hash_of(1).data(), 0, 1);
      }
    }
    // Set after the blocklets were added, so the old header has the case's value whatever the adds
    // did to the flag.
    zn_cluster_blocklets_set_new_placeholder_flag(zn_cluster_header_get_blocklets(t.h), c.old_flag);
    // The second case expects false even though a placeholder is added here, so the update has to
    // decide by comparing with the old header and not by the presence of a placeholder.
    if (c.new_has) zn_cluster_header_add_placeholder(rebuilt, 100, 100, 0, hash_of(1).data(), 0, 1);
    // The rebuilt header is the one updated; the old one is the source.
    zn_cluster_header_update_new_placeholder_flag(rebuilt, t.h);
    EXPECT_EQ(zn_cluster_header_take_new_placeholder_flag(rebuilt), c.expected) << c.name;
    zn_cluster_header_destroy(rebuilt);
  }
}

// ------------------------------------------------------------------ reading data

// A body built element by element, with the header describing it.
struct Body {
  // The elements laid end to end. Both methods use the current size as the offset of the next
  // blocklet, so body and header agree only while every blocklet is added through them, to the
  // same header.
  std::vector<u8> bytes;
  void plain(Header& t, const std::vector<u8>& data, u32 flags = 0) {
    const u32 offset = static_cast<u32>(bytes.size());
    const u32 length = static_cast<u32>(data.size());
    // The length word in front of the data, lowest byte first: 1000 is stored as E8 03 00 00.
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<u8>(length >> (8 * i)));
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The digest covers the data alone. The length word is left out, which is why callers that
    // check a hash skip the first 4 bytes of an element.
    const auto digest = zn_cluster_record_testing::md5(data.data(), data.size());
    zn_cluster_header_add_blocklet(t.h, length, length, offset, length + 4, digest.data(), flags,
                                   1);
  }
  // The element is the marker and an LZJB block of the plain element;
  // `claimed` > data length makes the block expand to more than it says.
  // `hashed`, when given, is what the header's digest is taken of instead.
  void compressed(Header& t, const std::vector<u8>& data, u32 claimed = 0,
                  const std::vector<u8>* hashed = nullptr) {
    const u32 offset = static_cast<u32>(bytes.size());
    // What gets compressed is the whole plain element, its length word included, so the block
    // expands to the data length plus 4.
    std::vector<u8> plain_element(4 + data.size());
    const u32 length = static_cast<u32>(data.size());
    for (int i = 0; i < 4; i++) plain_element[i] = static_cast<u8>(length >> (8 * i));
    std::memcpy(plain_element.data() + 4, data.data(), data.size());
    // The 64 spare bytes leave room for output that is larger than the input, as can happen with
    // very short data.
    std::vector<u8> block(plain_element.size() + 64);
    u64 block_length = 0;
    EXPECT_EQ(compress_compress_this(COMPRESS_LZ_JB, 2, plain_element.data(), plain_element.size(),
                                     block.data(), block.size(), &block_length),
              0u);
    // The marker stands where a plain element has its length word. Read as a length it would be
    // 0xFFFFFFFF, far above the maximum of 8192, so the two kinds of element cannot be confused.
    for (int i = 0; i < 4; i++) bytes.push_back(0xFF);
    bytes.insert(bytes.begin() + offset + 4, block.begin(), block.begin() + block_length);
    const std::vector<u8>& of = hashed != nullptr ? *hashed : data;
    const auto digest = zn_cluster_record_testing::md5(of.data(), of.size());
    // The claim changes only the length in the header; the block still expands to the real data.
    // This is how a test makes the header and the stored bytes disagree.
    const u32 l = claimed != 0 ? claimed : length;
    zn_cluster_header_add_blocklet(t.h, l, l, offset, static_cast<u32>(block_length + 4),
                                   digest.data(), ZN_BLOCKLET_FLAG_COMPRESSED, 1);
  }
};

// Runs of seven equal letters from a to e, so the text compresses well. Seeds that are equal
// modulo 5 give the same text, for example 1 and 6, so tests that need distinct hashes also vary
// the length.
std::vector<u8> text(u32 length, u32 seed) {
  std::vector<u8> out(length);
  for (u32 i = 0; i < length; i++) out[i] = static_cast<u8>('a' + (i / 7 + seed) % 5);
  return out;
}

struct Read {
  // Larger than the longest blocklet of 8192 bytes. A request points into this buffer, so the Read
  // must outlive the request and the buffer must not be resized in between.
  std::vector<u8> buffer = std::vector<u8>(9000);
  zn_cluster_blocklet_request request(u32 index) {
    return {buffer.data(), buffer.size(), index, false, 0, 0};
  }
};

// The caller's set of algorithms decides whether a compressed blocklet is expanded by the read or
// handed over as stored, for the caller to expand.
TEST(ClusterHeaderRead, PlainAndCompressedAsStoredOrExpanded) {
  Header t;
  Body body;
  body.plain(t, text(1000, 1));
  body.compressed(t, text(3000, 2));
  zn_cluster_context* context = zn_cluster_context_create(t.settings);
  const struct {
    const char* name;
    u32 index;
    // The algorithms the read is to expand. With 0, a compressed blocklet comes back as its stored
    // block.
    hx_compress_set expand;
    bool compressed;
    // For a blocklet returned as stored this is the serialised length less 4, because the marker
    // is not handed out. Otherwise it is the data length.
    u32 length;
  } cases[] = {
      {"plain", 0, 0, false, 1000},
      {"compressed, LZJB not in the set", 1, 0, true,
       zn_cluster_blocklets_get_serialised_length(zn_cluster_header_get_blocklets(t.h), 1) - 4},
      {"compressed, every algorithm expanded", 1, ~hx_compress_set{0}, false, 3000},
      {"compressed, LZJB in the set", 1, hx_compress_set_add(0, COMPRESS_LZ_JB), false, 3000},
  };
  for (const auto& c : cases) {
    Read read;
    zn_cluster_blocklet_request r = read.request(c.index);
    EXPECT_EQ(text_of(zn_cluster_header_get_blocklets_data(
                  t.h, nullptr, c.expand, context, body.bytes.data(), 0, body.bytes.size(), &r, 1)),
              "")
        << c.name;
    EXPECT_EQ(r.returned_compressed, c.compressed) << c.name;
    EXPECT_EQ(r.length, c.length) << c.name;
    if (!c.compressed) {
      // The two blocklets were made with seeds 1 and 2, which is the index plus 1.
      EXPECT_EQ(std::vector<u8>(read.buffer.begin(), read.buffer.begin() + r.length),
                text(c.length, c.index + 1))
          << c.name;
    }
  }
  // A segment that starts further into the body, and no context given.
  Read read;
  zn_cluster_blocklet_request r = read.request(1);
  // Blocklet offsets count from the start of the body. The call is given a pointer to byte 1004
  // together with that 1004, so that it can turn the offset into a position within the segment.
  const u32 start = zn_cluster_blocklets_get_offset(zn_cluster_header_get_blocklets(t.h), 1);
  EXPECT_EQ(text_of(zn_cluster_header_get_blocklets_data(t.h, nullptr, ~hx_compress_set{0}, nullptr,
                                                         body.bytes.data() + start, start,
                                                         body.bytes.size() - start, &r, 1)),
            "");
  EXPECT_EQ(r.length, 3000u);
  zn_cluster_context_destroy(context);
}

TEST(ClusterHeaderRead, AFailedHashMarksTheBlockletMissingUntilItReadsRight) {
  Header t;
  CapturedLog log;
  Body body;
  body.plain(t, text(500, 1));
  // Skips the 4-byte length word and damages a data byte. The element still looks well formed, so
  // only the digest can give it away.
  body.bytes[4 + 10] ^= 1;
  Read read;
  zn_cluster_blocklet_request r = read.request(0);
  const u64 es = zn_cluster_header_get_blocklets_data(t.h, log.log, 0, nullptr, body.bytes.data(),
                                                      0, body.bytes.size(), &r, 1);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_CORRUPTION);
  EXPECT_NE(text_of(es).find("Uncompressed blocklet in cluster 7 is corrupt."), std::string::npos);
  es_free(es);
  EXPECT_EQ(log.count("Cluster 7 contains a corrupt blocklet. Internal reference #9B044AE3."), 1);
  // The placeholder flag doubles as the mark for missing data: a blocklet that failed its hash is
  // treated from then on as one whose data is not there.
  EXPECT_TRUE(zn_cluster_blocklets_test_flags(zn_cluster_header_get_blocklets(t.h), 0,
                                              ZN_BLOCKLET_FLAG_PLACEHOLDER));
  // Repaired bytes do not help while the flag stands: the read fails early.
  body.bytes[4 + 10] ^= 1;
  // The bytes are correct again at this point, so the error can come only from the flag. It
  // carries a different reference from the first failure, which shows that the hash check was not
  // reached.
  const u64 again = zn_cluster_header_get_blocklets_data(
      t.h, nullptr, 0, nullptr, body.bytes.data(), 0, body.bytes.size(), &r, 1);
  EXPECT_NE(text_of(again).find("Internal reference #0x45AC5412."), std::string::npos);
  es_free(again);
  // A check that reads right heals it.
  zn_cluster_context* context = zn_cluster_context_create(t.settings);
  // Is given the data without its length word, hence the + 4 and the 500. A match clears the flag,
  // and that is also needed for the next step, where a flagged blocklet would fail before its hash
  // is checked.
  EXPECT_EQ(zn_cluster_header_verify_blocklet_hash(t.h, nullptr,
                                                   zn_cluster_context_get_hash_object(context), 0,
                                                   body.bytes.data() + 4, 500, false, false),
            0u);
  EXPECT_FALSE(zn_cluster_blocklets_test_flags(zn_cluster_header_get_blocklets(t.h), 0,
                                               ZN_BLOCKLET_FLAG_PLACEHOLDER));

  // A pool that asks for it asserts on a failed check.
  zn_settings_set_integer(t.settings, ZN_SETTING_VerifyBlockletsOnRead_, 1);
  body.bytes[4 + 10] ^= 1;
  // The same damage that returned an error code above now has to raise an assertion.
  EXPECT_EQ(hx::assertion_message([&] {
              zn_cluster_header_get_blocklets_data(t.h, nullptr, 0, context, body.bytes.data(), 0,
                                                   body.bytes.size(), &r, 1);
            }),
            "Blocklet hash check has failed.");
  zn_cluster_context_destroy(context);
}

// One call reading many blocklets checks their hashes together: a flipped
// byte is found in whichever blocklet holds it, the reads before it are
// whole, and only that blocklet is marked. Compressed blocklets and
// repeats between the plain ones keep their own checks.
TEST(ClusterHeaderRead, ManyBlockletsInOneCallFindTheCorruptOne) {
  constexpr u32 kPlain = 20;
  constexpr u32 kNone = ~u32{0};
  // No damage at all, then the first, one in the middle and the last of the plain blocklets, so
  // that faults at both ends of a group checked together are covered.
  for (const u32 corrupt : {kNone, 0u, 7u, kPlain - 1}) {
    Header t;
    CapturedLog log;
    Body body;
    for (u32 i = 0; i < kPlain; i++) body.plain(t, text(300 + 97 * i, i + 1));
    // Added after the plain ones, so its index is kPlain. The request order below places it among
    // them.
    body.compressed(t, text(3000, 99));
    if (corrupt != kNone) {
      const u32 at = zn_cluster_blocklets_get_offset(zn_cluster_header_get_blocklets(t.h), corrupt);
      // Past the length word and into the data, so that the fault shows only in the digest.
      body.bytes[at + 4 + 5] ^= 1;
    }
    // Every plain blocklet, the compressed one in the middle, one read twice.
    std::vector<u32> order;
    for (u32 i = 0; i < kPlain; i++) {
      order.push_back(i);
      // The order becomes 0, 1, 2, 3, 3, 4 and so on up to 10, then 20, then 11 to 19: 22 requests
      // in all. The repeat and the compressed blocklet interrupt the row of plain ones.
      if (i == 3) order.push_back(3);
      if (i == 10) order.push_back(kPlain);
    }
    // Sized once, before any request is made. Growing the vector later could move the Read objects
    // while requests point into their buffers.
    std::vector<Read> reads(order.size());
    std::vector<zn_cluster_blocklet_request> requests;
    for (u64 k = 0; k < order.size(); k++) requests.push_back(reads[k].request(order[k]));
    const u64 es = zn_cluster_header_get_blocklets_data(
        t.h, log.log, ~hx_compress_set{0}, nullptr, body.bytes.data(), 0, body.bytes.size(),
        requests.data(), static_cast<u32>(requests.size()));
    EXPECT_EQ(es_code_or_zero(es), corrupt == kNone ? 0u : u64{ZN_ERROR_CORRUPTION}) << corrupt;
    if (es != 0) es_free(es);
    // Stops at the damaged blocklet, because only the reads before it are promised to be whole.
    // With kNone no index matches and all 22 are checked.
    for (u64 k = 0; k < order.size() && order[k] != corrupt; k++) {
      const u32 i = order[k];
      const std::vector<u8> expected = i == kPlain ? text(3000, 99) : text(300 + 97 * i, i + 1);
      ASSERT_EQ(requests[k].length, expected.size()) << corrupt << " " << i;
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reads[k].buffer.begin()))
          << corrupt << " " << i;
    }
    // Runs to kPlain inclusive to take in the compressed blocklet. With kNone the comparison is
    // false throughout, so no flag may be set.
    for (u32 i = 0; i <= kPlain; i++) {
      EXPECT_EQ(zn_cluster_blocklets_test_flags(zn_cluster_header_get_blocklets(t.h), i,
                                                ZN_BLOCKLET_FLAG_PLACEHOLDER),
                i == corrupt)
          << corrupt << " " << i;
    }
    EXPECT_EQ(log.count("Cluster 7 contains a corrupt blocklet. Internal reference #9B044AE3."),
              corrupt == kNone ? 0 : 1);
  }
}

// Compressed blocklets read in one call are expanded first and checked
// together: a digest that does not match is found in whichever blocklet
// it belongs to, the reads before it are whole, only that one is marked,
// and a blocklet further on whose block does not expand at all does not
// come first.
TEST(ClusterHeaderRead, ManyCompressedBlockletsInOneCallFindTheWrongOne) {
  constexpr u32 kCount = 12;
  constexpr u32 kNone = ~u32{0};
  const struct {
    u32 wrong;       // its digest is of other bytes
    u32 unreadable;  // its block is damaged past expanding
    u32 reported;    // the blocklet the call fails on
  } cases[] = {
      {kNone, kNone, kNone},           {0, kNone, 0}, {5, kNone, 5},
      {kCount - 1, kNone, kCount - 1}, {3, 8, 3},     {kNone, 6, 6},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.wrong) + "/" + std::to_string(c.unreadable);
    Header t;
    CapturedLog log;
    Body body;
    // 2000 bytes long, a length that 1500 + 61 * i never takes, so its digest differs from that of
    // each blocklet in the body.
    const std::vector<u8> other = text(2000, 77);
    for (u32 i = 0; i < kCount; i++) {
      // The block itself is sound; only the digest in the header belongs to other bytes. Expanding
      // works and the hash check fails.
      body.compressed(t, text(1500 + 61 * i, i + 1), 0, i == c.wrong ? &other : nullptr);
    }
    if (c.unreadable != kNone) {
      const u32 at =
          zn_cluster_blocklets_get_offset(zn_cluster_header_get_blocklets(t.h), c.unreadable);
      body.bytes[at + 4 + 2] ^= 0x5A;  // the compression header's own bytes
    }
    std::vector<Read> reads(kCount);
    std::vector<zn_cluster_blocklet_request> requests;
    for (u32 i = 0; i < kCount; i++) requests.push_back(reads[i].request(i));
    const u64 es = zn_cluster_header_get_blocklets_data(t.h, log.log, ~hx_compress_set{0}, nullptr,
                                                        body.bytes.data(), 0, body.bytes.size(),
                                                        requests.data(), kCount);
    EXPECT_EQ(es_code_or_zero(es), c.reported == kNone ? 0u : u64{ZN_ERROR_CORRUPTION}) << what;
    if (es != 0) {
      EXPECT_NE(text_of(es).find("Compressed blocklet in cluster 7 is corrupt."), std::string::npos)
          << what << ": " << text_of(es);
      es_free(es);
    }
    // Requests after the failing one are not examined, since the call promises nothing about them.
    for (u32 i = 0; i < kCount && i != c.reported; i++) {
      const std::vector<u8> expected = text(1500 + 61 * i, i + 1);
      ASSERT_EQ(requests[i].length, expected.size()) << what << " " << i;
      EXPECT_FALSE(requests[i].returned_compressed) << what << " " << i;
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reads[i].buffer.begin()))
          << what << " " << i;
    }
    // Only a failed digest marks a blocklet. In the case where blocklet 6 merely fails to expand,
    // wrong is kNone and no flag may be set, although the call reports corruption.
    for (u32 i = 0; i < kCount; i++) {
      EXPECT_EQ(zn_cluster_blocklets_test_flags(zn_cluster_header_get_blocklets(t.h), i,
                                                ZN_BLOCKLET_FLAG_PLACEHOLDER),
                i == c.wrong && i == c.reported)
          << what << " " << i;
    }
    // Expanded before any digest was taken: the wrong one's buffer holds
    // what its block expands to although its digest then failed.
    if (c.wrong != kNone && c.wrong == c.reported) {
      const std::vector<u8> expanded = text(1500 + 61 * c.wrong, c.wrong + 1);
      EXPECT_TRUE(std::equal(expanded.begin(), expanded.end(), reads[c.wrong].buffer.begin()))
          << what;
    }
  }
}

// Stored bytes that claim more than a blocklet can expand to are corrupt
// data, answered as such: error 6, the buffer zeroed, no assertion.
TEST(ClusterHeaderRead, AnExpansionBeyondABlockletIsCorruption) {
  Header t;
  Body body;
  // 8300 data bytes compress to far less than 8192 + 4; the header claims
  // 8192, the block expands to 8304.
  body.compressed(t, std::vector<u8>(8300, 0x5A), 8192);
  zn_cluster_context* context = zn_cluster_context_create(t.settings);
  // Fills the buffer with a non-zero byte, so that the zeros counted afterwards show that the
  // failed call cleared it.
  std::memset(zn_cluster_context_get_buffer(context), 0x77,
              zn_cluster_context_get_buffer_size(context));
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  // Preset to a value other than 0, to prove that the failure path writes the output as well.
  u64 expanded = 99;
  const u64 es = zn_cluster_header_decompress_element(t.h, nullptr, context, body.bytes.data(),
                                                      body.bytes.size(), &expanded);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_CORRUPTION);
  // Both texts must be there: one names the cluster, the other gives the cause.
  EXPECT_NE(text_of(es).find("Compressed blocklet in cluster 7 is corrupt."), std::string::npos);
  EXPECT_NE(text_of(es).find("BLOB or blocklet data is missing or corrupt."), std::string::npos);
  es_free(es);
  EXPECT_EQ(expanded, 0u);
  const u8* buffer = zn_cluster_context_get_buffer(context);
  // Compares with the full buffer size: the whole buffer has to be cleared, not only the part the
  // expansion had reached.
  EXPECT_EQ(std::count(buffer, buffer + zn_cluster_context_get_buffer_size(context), 0),
            static_cast<long>(zn_cluster_context_get_buffer_size(context)));
  // Through the read: the same code ends the call.
  Read read;
  zn_cluster_blocklet_request r = read.request(0);
  const u64 through = zn_cluster_header_get_blocklets_data(
      t.h, nullptr, ~hx_compress_set{0}, context, body.bytes.data(), 0, body.bytes.size(), &r, 1);
  EXPECT_EQ(es_code_or_zero(through), ZN_ERROR_CORRUPTION);
  es_free(through);
  // An element shorter than its marker.
  const u64 short_element =
      zn_cluster_header_decompress_element(t.h, nullptr, context, body.bytes.data(), 3, &expanded);
  EXPECT_EQ(es_code_or_zero(short_element), ZN_ERROR_CORRUPTION);
  es_free(short_element);
  // An expansion shorter than its length word and data marks the blocklet.
  CapturedLog log;
  // A claimed length of 8192 needs 8196 expanded bytes with the length word. 8195 is one short and
  // fails; the check further down shows that 8196 passes.
  const u64 shorter = zn_cluster_header_check_expanded_length(t.h, log.log, 0, 8192, 8195);
  EXPECT_NE(text_of(shorter).find("Cluster 7 contains a corrupt blocklet."), std::string::npos);
  es_free(shorter);
  EXPECT_EQ(log.count("Internal reference #F42968B5."), 1);
  EXPECT_TRUE(zn_cluster_blocklets_test_flags(zn_cluster_header_get_blocklets(t.h), 0,
                                              ZN_BLOCKLET_FLAG_PLACEHOLDER));
  EXPECT_EQ(zn_cluster_header_check_expanded_length(t.h, nullptr, 0, 8192, 8196), 0u);
  zn_cluster_context_destroy(context);
}

// Reads over arbitrary element bytes under a header that passes the
// record's rules: codes only, never an assertion or a read outside the
// body (the sanitizers watch). Genuine elements are damaged a few bytes at
// a time, or replaced by noise.
TEST(ClusterHeaderRead, FuzzedBodiesGiveCodesNeverAssertions) {
  // The generator has a fixed seed, so a round reported as failing can be reproduced by running
  // the test again with at least as many rounds.
  const int rounds = test_size::Rounds(1500);
  std::mt19937 random(1215);
  // Turns an assertion into an exception, so that the catch in the loop can report the round and
  // carry on.
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  int read_well = 0;
  for (int round = 0; round < rounds; round++) {
    Header t;
    Body body;
    const int elements = 1 + random() % 6;
    std::set<u32> lengths;  // distinct lengths: distinct hashes and keys
    // A third of the lengths are below 64, to give short elements their share; the others range
    // over 0 to 8192.
    for (int k = 0; k < elements; k++) {
      // Steps to the next free length, going from 8192 back to 0. At most six are taken, so the
      // loop ends quickly.
      u32 length = random() % 3 == 0 ? random() % 64 : random() % 8193;
      while (!lengths.insert(length).second) length = (length + 1) % 8193;
      if (random() % 2 == 0) {
        body.plain(t, text(length, random()));
      } else {
        body.compressed(t, text(length, random()));
      }
    }
    const int damage = random() % 4;
    for (int d = 0; d < damage && !body.bytes.empty(); d++) {
      body.bytes[random() % body.bytes.size()] = static_cast<u8>(random());
    }
    // In one round out of eight the body is all noise, markers and length words included, while
    // the header keeps describing the genuine elements.
    if (random() % 8 == 0) {
      for (u8& b : body.bytes) b = static_cast<u8>(random());
    }
    Read read;
    // All requests share one buffer and may name the same blocklet. That is acceptable because
    // only the returned code is looked at, not the data.
    zn_cluster_blocklet_request requests[4];
    const u32 count = 1 + random() % 4;
    for (u32 i = 0; i < count; i++) {
      requests[i] = read.request(random() % elements);
      requests[i].buffer_size = read.buffer.size();
    }
    const hx_compress_set expand = random() % 2 == 0 ? ~hx_compress_set{0} : 0;
    try {
      const u64 es = zn_cluster_header_get_blocklets_data(
          t.h, nullptr, expand, nullptr, body.bytes.data(), 0, body.bytes.size(), requests, count);
      if (es == 0) read_well++;
      if (es != 0) es_free(es);
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << "round " << round << " asserted: " << e.what();
    }
  }
  // Guards the test itself: if no round read successfully, the fuzz would only have covered the
  // error paths.
  EXPECT_GT(read_well, 0);
}

// ------------------------------------------------------------------ the stored record

struct RecordCase {
  const char* rule;                     // the words the error must carry
  std::function<void(Record&)> change;  // the lie, digests resealed after it
};

Record valid_record() { return zn_cluster_record_testing::sample_record(); }

// Each digest-valid lie is error 6 naming cluster 7 and its rule; nothing
// asserts, and the valid record loads.
TEST(ClusterHeaderRecord, EveryBrokenRuleIsNamed) {
  // Each case starts from a valid record and breaks one rule. The digests are made to match
  // afterwards, so only the validation can object, and its message must name that rule.
  Header t;
  const auto layout = zn_cluster_record_testing::layout_of(t.settings, t.states);
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  const std::vector<RecordCase> cases = {
      {"counts exceed the capacity", [](Record& r) { r.compacted.resize(38, r.compacted[0]); }},
      {"blocklet 1 repeats the key",
       [](Record& r) { std::memcpy(r.entries[1].hash.data(), r.entries[0].hash.data(), 8); }},
      {"blocklet 0 carries the compacted flag",
       [](Record& r) { r.entries[0].flags |= ZN_BLOCKLET_FLAG_COMPACTED; }},
      {"blocklet 1 is compressed and skipped compression",
       [](Record& r) { r.entries[1].flags |= ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION; }},
      {"blocklet 0 is incompressible and skipped compression",
       [](Record& r) {
         // Both flags are set here so that this case does not depend on what the sample record
         // contains.
         r.entries[0].flags |=
             ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION | ZN_BLOCKLET_FLAG_INCOMPRESSIBLE;
       }},
      {"blocklet 0 is longer than the maximum",
       [](Record& r) {
         // One above the maximum of 8192, with a serialised length of 8193 + 4 so that the rule
         // for plain blocklets still holds. Clearing the body length keeps the larger blocklet
         // from tripping the body length rule instead.
         r.entries[0].length = 8193;
         r.entries[0].serialised_length = 8197;
         r.body_length = 0;
       }},
      {"blocklet 0 has no data and is not a placeholder",
       [](Record& r) { r.entries[0].serialised_length = 0; }},
      {"blocklet 0 is plain and its serialised length is not its length + 4",
       [](Record& r) { r.entries[0].serialised_length = 103; }},
      {"blocklet 1 is compressed and its serialised length is out of range",
       [](Record& r) { r.entries[1].serialised_length = 4; }},
      {"blocklet 1 is compressed and its serialised length is out of range",
       [](Record& r) { r.entries[1].serialised_length = 3005; }},
      {"compacted entry 0 has flags",
       [](Record& r) { r.compacted[0].flags &= ~ZN_BLOCKLET_FLAG_COMPACTED; }},
      {"compacted entry 0 has flags",
       [](Record& r) { r.compacted[0].flags |= ZN_BLOCKLET_FLAG_COMPRESSED; }},
      {"compacted entry 0 has a serialised length",
       [](Record& r) { r.compacted[0].serialised_length = 12; }},
      {"compacted entry 0 is longer than the maximum",
       [](Record& r) { r.compacted[0].length = 9000; }},
      {"the body length exceeds the body size", [](Record& r) { r.body_length = 65537; }},
      {"the blocklets run past the body length", [](Record& r) { r.body_length = 1024; }},
      {"the blocklets run past the body size",
       [](Record& r) {
         // Eight blocklets of 8196 bytes add up to 65568, which is above the body size of 65536
         // even without the sample's own. The body length is 0 so that the body size is the limit
         // reported, and the hashes differ to avoid a repeated key.
         r.body_length = 0;
         for (u64 k = 0; k < 8; k++) r.entries.push_back({1, 8196, 8192, 8192, 0, hash_of(90 + k)});
       }},
  };
  {
    const std::vector<u8> good = zn_cluster_record_testing::encode(layout, valid_record());
    // The record starts at byte 64 of the encoded buffer and its blocklet table at byte 168.
    // Validation comes before deserialise, which is used here only on a record already found
    // valid.
    ASSERT_EQ(text_of(zn_cluster_header_validate_record(t.settings, t.states, good.data() + 64)),
              "");
    // Three blocklets and one compacted entry. The third blocklet must then be found by its hash
    // at index 2.
    zn_cluster_header_deserialise(t.h, good.data() + 168, 3, 1);
    EXPECT_EQ(zn_cluster_header_find_hash(t.h, hash_of(0x3333).data()), 2);
  }
  for (const RecordCase& c : cases) {
    Record r = valid_record();
    c.change(r);
    const std::vector<u8> bytes = zn_cluster_record_testing::encode(layout, r);
    const char* failed = nullptr;
    // The first case has 3 + 38 = 41 entries against a capacity of 40, so there is no properly
    // sized table to verify. It goes straight to the validation.
    if (r.entries.size() + r.compacted.size() <= 40) {
      // Confirms the premise of the case: the digests accept the altered record, so the error that
      // follows is about the rule.
      EXPECT_TRUE(zn_cluster_blocklets_verify_record(bytes.data() + 168,
                                                     static_cast<u32>(r.entries.size()), nullptr,
                                                     t.settings, t.states, &failed))
          << c.rule << ": the digests match";
    }
    u64 es = 0;
    try {
      es = zn_cluster_header_validate_record(t.settings, t.states, bytes.data() + 64);
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << c.rule << ": asserted " << e.what();
      // Without a returned code there is nothing left to check in this case.
      continue;
    }
    EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_CORRUPTION) << c.rule;
    const std::string message = text_of(es);
    EXPECT_NE(message.find("Cluster 7 header record is invalid:"), std::string::npos) << message;
    EXPECT_NE(message.find(c.rule), std::string::npos) << c.rule << " in " << message;
    if (es != 0) es_free(es);
    // The cluster's load answers the same, and is left empty.
    zn_cluster* cluster = zn_cluster_create(0, false, t.settings, t.states);
    try {
      const u64 loaded = zn_cluster_load_header(cluster, nullptr, bytes.data() + 64);
      EXPECT_NE(text_of(loaded).find(c.rule), std::string::npos) << c.rule;
      if (loaded != 0) es_free(loaded);
      // A refused record must not leave part of its blocklets behind in the cluster.
      EXPECT_EQ(zn_cluster_get_blocklet_count(cluster), 0u) << c.rule;
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << c.rule << ": the load asserted " << e.what();
    }
    zn_cluster_destroy(cluster);
  }
}

// Records with random bytes changed and their digests resealed go through
// verify, validate and, when valid, load (the header's, and the cluster's
// with its full check): only codes come back, and a loaded table is
// consistent (offsets running sums, counters as a scan
// finds them). Under the sanitizers fewer rounds.
TEST(ClusterHeaderRecord, FuzzedRecordsGiveCodesNeverAssertions) {
  const int rounds = test_size::Rounds(4000);
  Header t;
  const auto layout = zn_cluster_record_testing::layout_of(t.settings, t.states);
  const std::vector<u8> base = zn_cluster_record_testing::encode(layout, valid_record());
  std::mt19937 random(57);
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  // One cluster serves all rounds, so each load also has to cope with whatever the round before
  // left in it.
  zn_cluster* cluster = zn_cluster_create(0, false, t.settings, t.states);
  int valid = 0;
  for (int round = 0; round < rounds; round++) {
    std::vector<u8> bytes = base;
    const int changes = 1 + random() % 6;
    for (int k = 0; k < changes; k++) {
      // Mostly the summary and the entries, where the lies that matter live.
      const u64 span = random() % 4 == 0 ? bytes.size() - 64 : 184 + 12 + 26 * 4 - 64;
      // Starts at 64, so the bytes in front of the record are never changed. The narrow span is
      // 236, which covers bytes 64 to 299; one draw in four ranges over everything up to the end.
      bytes[64 + random() % span] = static_cast<u8>(random());
    }
    // Without new digests nearly every change would be caught by the digest check, and the rules
    // behind it would hardly be exercised.
    zn_cluster_record_testing::reseal(layout, bytes);
    // Read back after the damage, so both counts may be arbitrary 32-bit values. The digest check
    // must cope with such an n; deserialise gets the counts only once the validation has accepted
    // them.
    const u32 n = zn_cluster_record_testing::get32(bytes, 68);
    const u32 c = zn_cluster_record_testing::get32(bytes, 76);
    try {
      // Through the cluster: its digest check, then its load (which
      // validates, builds and checks the cluster at full strength).
      const char* part = nullptr;
      // A non-zero result means the digests match. Only then is the load tried, and it must either
      // succeed or answer with the corruption code.
      if (zn_cluster_verify_header_record(t.settings, t.states, nullptr, bytes.data() + 64,
                                          &part) != 0) {
        const u64 loaded = zn_cluster_load_header(cluster, nullptr, bytes.data() + 64);
        if (loaded != 0) {
          EXPECT_EQ(es_code(loaded), ZN_ERROR_CORRUPTION);
          es_free(loaded);
        }
      }
      const char* failed = nullptr;
      if (!zn_cluster_blocklets_verify_record(bytes.data() + 168, n, nullptr, t.settings, t.states,
                                              &failed)) {
        continue;
      }
      const u64 es = zn_cluster_header_validate_record(t.settings, t.states, bytes.data() + 64);
      if (es != 0) {
        EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
        es_free(es);
        continue;
      }
      valid++;
      // The header is reused as well and has to be emptied, or the keys of an earlier round would
      // still be in its map.
      zn_cluster_header_reset(t.h, t.states, 7);
      zn_cluster_header_deserialise(t.h, bytes.data() + 168, n, c);
      const zn_cluster_blocklets* b = zn_cluster_header_get_blocklets(t.h);
      // Offsets are not taken from the record but follow from the serialised lengths: each
      // blocklet starts where the one before it ends.
      u64 offset = 0;
      u32 placeholders = 0;
      for (u32 i = 0; i < n; i++) {
        EXPECT_EQ(zn_cluster_blocklets_get_offset(b, i), offset);
        offset += zn_cluster_blocklets_get_serialised_length(b, i);
        // The flag test yields true or false and adds 1 or 0, giving a count independent of the
        // one the table keeps.
        placeholders += zn_cluster_blocklets_test_flags(b, i, ZN_BLOCKLET_FLAG_PLACEHOLDER);
        // Each key must lead back to its own index. That can hold only because the validation
        // rejects a record in which two blocklets share a key.
        EXPECT_EQ(zn_cluster_header_find_key(t.h, zn_cluster_blocklets_get_hash_key(b, i)), i);
      }
      EXPECT_LE(offset, 65536u);
      EXPECT_EQ(zn_cluster_blocklets_get_placeholder_count(b), placeholders);
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << "round " << round << " asserted: " << e.what();
    }
  }
  zn_cluster_destroy(cluster);
  // If no changed record were valid, none of the consistency checks in the loop would have run and
  // the test would pass without having tested them.
  EXPECT_GT(valid, 0) << "some changes keep a record valid";
}

}  // namespace zn_cluster_header_test
}  // namespace
