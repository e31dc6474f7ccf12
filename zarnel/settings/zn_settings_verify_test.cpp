// The rule of every setting: defaults pass, each rule's boundaries fail with
// their exact messages (code 9), cross-checks read the other settings, and
// no rule run alone overflows or divides by zero on absurd operands.
#include "zarnel/settings/zn_settings_verify.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// Exercises the settings rules by changing a few values of a default object, running one rule and
// comparing its error stack with the expected messages. Most tests are tables of cases handed to
// the fixture's run, which also checks that a whole-object verification of a failing case stops no
// later than the same rule and that nothing in the object changed. Tests about deprecated ids,
// divisors and verification order build their objects by hand instead. The fixture compares counts
// of memory blocks and error-stack slots around each test, so objects and stacks must be released
// before a test ends.
constexpr i64 kI64Max = std::numeric_limits<i64>::max();
// The two limits serve as absurd operands: subtracting 64 from this one or doubling the other
// leaves the i64 range, so a rule that did not saturate would wrap and could accept the value.
constexpr i64 kI64Min = std::numeric_limits<i64>::min();

// One changed setting: an integer value, or a text for a string setting.
struct Change {
  // Need not be the id whose rule runs. A row may change one setting and run the rule of another,
  // which is how the cross-checks are reached.
  u32 id;
  // Full i64 width, so that rows can set bits above the low 32. For example, 2^32 + 5 tells a rule
  // that reads the whole value from one that reads just the low half.
  i64 value;
  // Null marks an integer change, which is what a two-value initializer such as {id, 63} gives.
  // With a text, apply and describe ignore value, hence the 0 in rows such as {id, 0, "x"}. Just
  // the pointer is held, so the text must outlive the case; the tables use string literals.
  const char* text = nullptr;
};

// A case: the settings changed from their defaults, the id whose rule runs,
// and the messages of its failure oldest first (none: the rule passes).
// Messages are written as the rules word them; a stack keeps each on one
// line, a line break becoming a blank.
struct Case {
  // Settings not listed keep their defaults, and many expected numbers depend on them: the
  // retrieve buffer minimum of 102912, for instance, needs the default transfer size of 512.
  // Changing a default can therefore change the outcome of rows that never mention that setting.
  std::vector<Change> changes;
  u32 id;
  // Compared as a whole list, so a rule that adds a second message needs both here, the older one
  // first. Naming just the final message of such a rule makes the row fail.
  std::vector<std::string> messages;
};

// Brings an expected message to the form a stack stores. A run of breaks gives one blank, and a
// break after a blank gives none: "a\r\nb" and "a \nb" both become "a b". Blanks themselves are
// copied unchanged, so the double blank in the message "per run settings  must be" stays double
// and has to match.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      // The empty test must come first, because back() on an empty string is undefined. A break at
      // the very start therefore still yields one leading blank.
      if (out.empty() || out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Chooses among three ways to store a value: the string setter for a text, a direct write into the
// values array for a deprecated id, and the ordinary integer setter otherwise. It returns void
// because ASSERT_EQ leaves the function with a plain return, which a function with a result would
// not compile.
void apply(zn_settings* s, const Change& c) {
  if (c.text != nullptr) {
    u64 es = zn_settings_set_string(s, c.id, c.text);
    // A fatal assertion ends just this function. The caller carries on with the remaining changes
    // and the rule, so a failed string setter may be followed by further failures in the same
    // case; the first one reported is the cause.
    ASSERT_EQ(es, 0u);
  } else if (!zn_settings_is_active(c.id)) {
    // The setters ignore deprecated settings; an old file still holds them.
    zn_setting_set_integer(&s->values[c.id], c.id, c.value);
  } else {
    // The tables rely on this setter storing values that the rule later refuses, such as -1 or
    // 4294967296. If it clamped or rejected them, the rule would see another value and the rows
    // that expect a failure would break.
    zn_settings_set_integer(s, c.id, c.value);
  }
}

// Gives the trace text that identifies a table row when a check fails, since the rows share the
// same source lines in run. The rule appears by number and each changed setting by name, as in
// "rule N with NAME=63"; a row without changes ends at "with".
std::string describe(const Case& c) {
  std::string d = "rule " + std::to_string(c.id) + " with";
  for (const Change& ch : c.changes) {
    // Wrapping the name in std::string makes + join text, as two plain character pointers cannot
    // be added. A string value is put in quotes to set it apart from a number.
    d += " " + std::string(zn_settings_get_name(ch.id)) + "=" +
         (ch.text != nullptr ? "\"" + std::string(ch.text) + "\"" : std::to_string(ch.value));
  }
  return d;
}

// Every test gives back every block and every error stack it took.
class SettingsVerifyTest : public ::testing::Test {
 protected:
  // The error-stack pool is made on first use: make it before counting.
  static void SetUpTestSuite() { es_free(es_create(1, "pool")); }
  // Takes the counts anew for each test, so a block or slot left behind by one test is reported
  // there and does not also fail the tests that follow.
  void SetUp() override {
    blocks_ = mb_get_block_count(nullptr);
    slots_ = es_slots_used();
  }
  void TearDown() override {
    // Both checks are non-fatal, so a test that leaves a stack and an object behind reports both.
    // Equality is asked for rather than an upper limit, so releasing more than was taken fails as
    // well.
    EXPECT_EQ(es_slots_used(), slots_);
    EXPECT_EQ(mb_get_block_count(nullptr), blocks_);
  }

  // Runs each case on a fresh default object: the rule's messages and code,
  // verify_all stopping no later than the failing id, nothing changed.
  void run(const std::vector<Case>& cases) {
    // Cases do not affect one another: each has its own object, and the checks in the loop are
    // non-fatal, so one wrong row leaves the later rows to be checked and its own objects and
    // stacks to be released.
    for (const Case& c : cases) {
      // The trace lives until the end of this loop pass, so each failure reported below, including
      // one inside apply, carries the description of its case.
      SCOPED_TRACE(describe(c));
      zn_settings* s = zn_settings_create();
      for (const Change& ch : c.changes) apply(s, ch);
      zn_settings* before = zn_settings_create();
      // The source comes first and the destination second. The snapshot is taken after the changes
      // and before the rule runs, so the comparison further down sees writes made by the
      // verification and not those made by apply.
      zn_settings_copy(s, before);

      // Runs the single rule and not the whole verification, because a changed value can break a
      // rule with a lower id first. A cycle size of 786432 is an example: a full pass stops at
      // IndexMinSize and never reaches the rule of IndexCycleSize_.
      u64 es = zn_settings_verify(s, c.id);
      // A passing case is not followed by a full verification, since its changes may break another
      // rule. BlockletParser 0 passes its own rule, for instance, while the rule of
      // MinimumBlockletLength refuses it.
      if (c.messages.empty()) {
        // The streamed text is built when the check fails, and shows which message came back
        // unexpectedly. The condition keeps es_text from being called with 0, which is no stack.
        EXPECT_EQ(es, 0u) << (es != 0 ? es_text(es, ES_LAYOUT_LINE) : "");
      } else if (es == 0) {
        // Has its own branch so that es_code, es_count and es_message below are never given 0.
        // ADD_FAILURE does not leave the function, so the comparison and the cleanup still take
        // place.
        ADD_FAILURE() << "the rule passed";
      } else {
        EXPECT_EQ(es_code(es), 9u);
        std::vector<std::string> got;
        // Index 0 is the oldest message, the same order the table uses. Each text is copied into a
        // string, so the list does not depend on the stack's memory.
        for (u64 i = 0; i < es_count(es); i++) got.emplace_back(es_message(es, i));
        std::vector<std::string> want;
        // The expected side alone is flattened. The stack's messages are compared as they come, so
        // a line break still present in one of them makes the comparison fail.
        for (const std::string& m : c.messages) want.push_back(one_line(m));
        // Comparing the two lists at once checks the number of messages, their order and their
        // text together, and a failure prints both lists in full.
        EXPECT_EQ(got, want);

        u32 first = 0;
        u64 all = zn_settings_verify_all(s, &first);
        EXPECT_NE(all, 0u);
        // An upper bound and not equality, because the same change may also break an earlier rule.
        // With a round-up size of 511 the rule of ClusterHeaderCriticalSpaceThreshold fails when
        // run alone, but the full pass already stops at ClusterHeaderLowSpaceThreshold.
        // VerifyAllStopsAtTheFirstFailureInIdOrder checks exact ids.
        EXPECT_LE(first, c.id);
        // The caller owns this stack as well as the one from the single rule. The test for 0 is
        // needed because the check above is non-fatal and lets a missing failure through to here.
        if (all != 0) es_free(all);
      }
      if (es != 0) es_free(es);
      // Made for passing and failing cases alike, and after both verifications, so for a failing
      // case it covers the full pass too. It has to come before the two objects are destroyed.
      EXPECT_TRUE(zn_settings_compare(before, s, ZN_COMPARE_ALL, nullptr));
      zn_settings_destroy(before);
      zn_settings_destroy(s);
    }
  }

 private:
  // Baselines written by SetUp and read by TearDown. GoogleTest constructs a new fixture object
  // for each test, so they are not carried from one test to the next.
  u64 blocks_ = 0;
  u64 slots_ = 0;
};

// The other tests stand on this one: their rows change a few settings and take the remaining
// defaults as valid. When it fails together with table rows, look at the defaults first.
TEST_F(SettingsVerifyTest, DefaultsPassEveryRule) {
  zn_settings* s = zn_settings_create();
  u32 first = 0;
  EXPECT_EQ(zn_settings_verify_all(s, &first), 0u);
  // On success the out value is the number of settings, one past the last id 195, so it cannot be
  // mistaken for the id of a failing rule.
  EXPECT_EQ(first, 196u);
  // The out pointer is optional: a caller that does not need the failing id may pass null.
  EXPECT_EQ(zn_settings_verify_all(s, nullptr), 0u);
  zn_settings_destroy(s);
}

// Goes through ids 0 to 195, deprecated ones included, and asks that running the rule sets off no
// assertion and that the default value passes. A newly added id without a rule of its own is meant
// to show up here, with its number in the failure.
TEST_F(SettingsVerifyTest, EveryActiveSettingHasARule) {
  zn_settings* s = zn_settings_create();
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    u64 es = 0;
    // The lambda captures by reference so that the rule's result reaches es, while
    // assertion_message returns the text of an assertion raised inside it. Setting es to 0 on each
    // pass keeps a previous result from being read when an assertion cuts the call short.
    EXPECT_EQ(hx::assertion_message([&] { es = zn_settings_verify(s, id); }), "") << id;
    EXPECT_EQ(es, 0u) << id;
  }
  // 196 is the first id past the end, so this fixes the exact edge of the precondition: 195 passes
  // in the loop above and 196 must stop with the assertion text.
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_verify(s, 196); }),
            "Settings field 196 out of range.");
  zn_settings_destroy(s);
}

// One object serves the whole loop, and each deprecated setting stays at the last value tried,
// kI64Max. Later ids are thus checked while the earlier deprecated ones still hold absurd values,
// which shows that their rules do not depend on those neighbours.
TEST_F(SettingsVerifyTest, DeprecatedSettingsAreAlwaysValidButTheClusterRuns) {
  zn_settings* s = zn_settings_create();
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    if (zn_settings_is_active(id)) continue;
    // None of the four values is 0, the one value the two cluster run settings accept, so both
    // must fail on each pass; DefaultsPassEveryRule covers 0. The literals are wrapped as i64
    // because a braced list in a range loop needs elements of one type.
    for (i64 value : {kI64Min, i64{-1}, i64{7}, kI64Max}) {
      zn_setting_set_integer(&s->values[id], id, value);
      u64 es = zn_settings_verify(s, id);
      if (id == ZN_SETTING_ClusterRunSize || id == ZN_SETTING_MaxClusterRunSize) {
        EXPECT_NE(es, 0u) << id;
      } else {
        EXPECT_EQ(es, 0u) << id;
      }
      // Just the two cluster run ids are expected to return a stack here, four each. They are
      // freed on each pass, as TearDown compares the slot count.
      if (es != 0) es_free(es);
    }
  }
  zn_settings_destroy(s);
}

// Short names for the table.
#define S(name) ZN_SETTING_##name

// The newer of two messages. The parser's own rule and the three length rules share it, so it does
// not show which check refused the parser; the reference in front of it does.
const char kUnknownParser[] = "Unknown blocklet parser.";
// The older message when a length rule refuses the parser. The rule of BlockletParser puts a
// different reference first, so a row that ran the wrong check would not match.
const char kParserReference[] = "Internal reference #E76FAF86.";

// Parser 0 is valid for its own rule but not for the length rules, which refuse it before looking
// at any length. The tightest valid lengths are 64, 128 and 192: a mean of 127 is 63 above the
// minimum and fails, and a mean of 129 exceeds 192 - 64 = 128 and fails. The upper limit depends
// on the parser: 1048576 with the default one, 102400 with parser 6.
TEST_F(SettingsVerifyTest, ParserAndBlockletLengths) {
  // A row reads as the changes, the id whose rule runs, then the messages, where a last {} means
  // that the rule passes. Rows with all three lengths are needed because moving one length alone
  // would break its distance to the others and fail for that reason instead of the one under test.
  run({
      {{{S(BlockletParser), 6}}, S(BlockletParser), {}},
      {{{S(BlockletParser), 0}}, S(BlockletParser), {}},
      {{{S(BlockletParser), 1}},
       S(BlockletParser),
       {"Internal reference #C46A19EC.", kUnknownParser}},
      {{{S(BlockletParser), 8}},
       S(BlockletParser),
       {"Internal reference #C46A19EC.", kUnknownParser}},
      {{{S(BlockletParser), -1}},
       S(BlockletParser),
       {"Internal reference #C46A19EC.", kUnknownParser}},
      // Flex5's id in the low 32 bits is still no parser's id.
      {{{S(BlockletParser), (i64{1} << 32) + 5}},
       S(BlockletParser),
       {"Internal reference #C46A19EC.", kUnknownParser}},
      // The length rules hold only for Flex5 and MD5.
      {{{S(BlockletParser), 0}}, S(MinimumBlockletLength), {kParserReference, kUnknownParser}},
      {{{S(BlockletParser), 0}}, S(MeanBlockletLength), {kParserReference, kUnknownParser}},
      {{{S(BlockletParser), 0}}, S(MaximumBlockletLength), {kParserReference, kUnknownParser}},
      {{{S(BlockletParser), 7}}, S(MaximumBlockletLength), {kParserReference, kUnknownParser}},
      {{{S(MinimumBlockletLength), 63}},
       S(MinimumBlockletLength),
       {"The minimum blocklet length must be at least 64."}},
      {{{S(MinimumBlockletLength), 64},
        {S(MeanBlockletLength), 128},
        {S(MaximumBlockletLength), 192}},
       S(MinimumBlockletLength),
       {}},
      {{{S(MinimumBlockletLength), 64},
        {S(MeanBlockletLength), 128},
        {S(MaximumBlockletLength), 192}},
       S(MeanBlockletLength),
       {}},
      {{{S(MinimumBlockletLength), 64},
        {S(MeanBlockletLength), 128},
        {S(MaximumBlockletLength), 192}},
       S(MaximumBlockletLength),
       {}},
      {{{S(MinimumBlockletLength), 64},
        {S(MeanBlockletLength), 127},
        {S(MaximumBlockletLength), 192}},
       S(MeanBlockletLength),
       {"The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, "
        "and the minimum distance between the mean and the minimum\nblocklet lengths must be 64 "
        "bytes."}},
      // The distance to the maximum is checked first.
      {{{S(MinimumBlockletLength), 64},
        {S(MeanBlockletLength), 129},
        {S(MaximumBlockletLength), 192}},
       S(MeanBlockletLength),
       {"The maximum blocklet length must be at least 64 bytes greater than the mean\nblocklet "
        "length."}},
      {{{S(MaximumBlockletLength), 1048576}}, S(MaximumBlockletLength), {}},
      {{{S(MaximumBlockletLength), 1048577}},
       S(MaximumBlockletLength),
       {"The maximum blocklet length must be less than or equal to 1M."}},
      {{{S(BlockletParser), 6}, {S(MaximumBlockletLength), 102400}}, S(MaximumBlockletLength), {}},
      {{{S(BlockletParser), 6}, {S(MaximumBlockletLength), 102401}},
       S(MaximumBlockletLength),
       {"The maximum blocklet length must be less than or equal to 100K."}},
  });
}

// Rules differ in how much of the value they read. CompressionFunction takes 2^32 + 5 as 5 and
// names that algorithm, while HashFunction refuses 2^32. BLOBBudgetOperations is a mask of the low
// three bits: 7 passes, 8 sets the fourth bit and fails, and -1 sets all bits and fails.
TEST_F(SettingsVerifyTest, AlgorithmsAndModes) {
  // Where a rule has two conditions, the rows separate them. Seventeen bitmap runs with
  // compression on can fail by range alone, and 2 runs without compression are in range and fail
  // by the cross-check. StoreCompactClusters conflicts with disabled cluster reuse when it is
  // exactly 1; the row with 2 passes.
  run({
      {{{S(CompressionFunction), 12}}, S(CompressionFunction), {}},
      {{{S(CompressionFunction), 5}},
       S(CompressionFunction),
       {"Unsupported compression function \"LZ Compression Algorithm\"."}},
      {{{S(CompressionFunction), 8}},
       S(CompressionFunction),
       {"Unsupported compression function \"Playback LZ\"."}},
      {{{S(CompressionFunction), 11}},
       S(CompressionFunction),
       {"Unsupported compression function \"Unknown\"."}},
      // Only the low 32 bits name the algorithm.
      {{{S(CompressionFunction), (i64{1} << 32) + 5}},
       S(CompressionFunction),
       {"Unsupported compression function \"LZ Compression Algorithm\"."}},
      {{{S(HashFunction), 11}}, S(HashFunction), {}},
      {{{S(HashFunction), 7}}, S(HashFunction), {}},
      {{{S(HashFunction), 2}}, S(HashFunction), {"Unknown hash function."}},
      {{{S(HashFunction), 12}}, S(HashFunction), {"Unknown hash function."}},
      {{{S(HashFunction), -1}}, S(HashFunction), {"Unknown hash function."}},
      {{{S(HashFunction), i64{1} << 32}}, S(HashFunction), {"Unknown hash function."}},
      {{{S(BLOBTag), 2}}, S(BLOBTag), {}},
      {{{S(BLOBTag), 3}}, S(BLOBTag), {"Unknown BLOB tag algorithm."}},
      {{{S(BLOBTag), -1}}, S(BLOBTag), {"Unknown BLOB tag algorithm."}},
      {{{S(ReferenceCounting_), 2}}, S(ReferenceCounting_), {"Unknown reference counting mode."}},
      {{{S(BitmapRunsPerCycle_), 0}},
       S(BitmapRunsPerCycle_),
       {"Bitmap runs per cycle must be between 1 and 16."}},
      {{{S(BitmapRunsPerCycle_), 17}, {S(BitmapCompressionFunction_), 1}},
       S(BitmapRunsPerCycle_),
       {"Bitmap runs per cycle must be between 1 and 16."}},
      {{{S(BitmapRunsPerCycle_), 2}},
       S(BitmapRunsPerCycle_),
       {"Multiple bitmap runs per cycle is only supported for compressed bitmaps."}},
      {{{S(BitmapRunsPerCycle_), 16}, {S(BitmapCompressionFunction_), 1}},
       S(BitmapRunsPerCycle_),
       {}},
      {{{S(BitmapSetBitCount_), 0}},
       S(BitmapSetBitCount_),
       {"Bitmap set bit count must be between 1 and 10."}},
      {{{S(BitmapSetBitCount_), 11}},
       S(BitmapSetBitCount_),
       {"Bitmap set bit count must be between 1 and 10."}},
      {{{S(BitmapCompressionFunction_), 12}}, S(BitmapCompressionFunction_), {}},
      {{{S(BitmapCompressionFunction_), 11}},
       S(BitmapCompressionFunction_),
       {"Unknown bitmap compression function."}},
      {{{S(IndexCacheMode), 4}}, S(IndexCacheMode), {}},
      {{{S(IndexCacheMode), 5}}, S(IndexCacheMode), {"Unknown index cache mode."}},
      {{{S(IndexSiftMethod_), 0}}, S(IndexSiftMethod_), {"Unknown index sift method."}},
      {{{S(IndexSiftMethod_), 7}}, S(IndexSiftMethod_), {"Unknown index sift method."}},
      {{{S(PoolType_), 2}}, S(PoolType_), {"Unknown pool type."}},
      {{{S(DirectIO), 2}}, S(DirectIO), {"Unknown Direct I/O mode."}},
      {{{S(ClusterTableReuseClusters_), 2}},
       S(ClusterTableReuseClusters_),
       {"Unknown cluster reuse setting."}},
      {{{S(AutomaticRepopulateIndex_), 2}},
       S(AutomaticRepopulateIndex_),
       {"Automatic repopulate index must be either 0 (disabled) or 1 (enabled)."}},
      {{{S(ClusterCacheAgingAlgorithm_), 1}}, S(ClusterCacheAgingAlgorithm_), {}},
      {{{S(ClusterCacheAgingAlgorithm_), 2}},
       S(ClusterCacheAgingAlgorithm_),
       {"Invalid cache algorithm, must be \"LRU\" or \"LFU\"."}},
      {{{S(IndexLoadBackground), 2}},
       S(IndexLoadBackground),
       {"Unknown index load background setting."}},
      {{{S(IndexDiskCache), 2}}, S(IndexDiskCache), {"Unknown index disk cache setting."}},
      {{{S(BLOBStoresFullHash), 2}},
       S(BLOBStoresFullHash),
       {"Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash."}},
      {{{S(BLOBBudgetOperations), 7}}, S(BLOBBudgetOperations), {}},
      {{{S(BLOBBudgetOperations), 8}},
       S(BLOBBudgetOperations),
       {"The BLOB budget mask has invalid bits set."}},
      {{{S(BLOBBudgetOperations), -1}},
       S(BLOBBudgetOperations),
       {"The BLOB budget mask has invalid bits set."}},
      {{{S(ClusterHeaderVersion_), 0}},
       S(ClusterHeaderVersion_),
       {"Unsupported cluster header version."}},
      {{{S(ClusterHeaderVersion_), 3}},
       S(ClusterHeaderVersion_),
       {"Unsupported cluster header version."}},
      {{{S(ClusterHeaderExtraChecking), 2}},
       S(ClusterHeaderExtraChecking),
       {"Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking."}},
      {{{S(ClusterHeaderLogRollOverDump_), 2}},
       S(ClusterHeaderLogRollOverDump_),
       {"Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\"."}},
      {{{S(VerifyBlockletsOnRead_), 2}},
       S(VerifyBlockletsOnRead_),
       {"Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\"."}},
      {{{S(ScrubTypes), 3}}, S(ScrubTypes), {}},
      {{{S(ScrubTypes), 4}}, S(ScrubTypes), {"The verify scrub type is invalid."}},
      {{{S(ScrubTypes), -1}}, S(ScrubTypes), {"The verify scrub type is invalid."}},
      {{{S(ClusterAllocateLowThreshold), 1}},
       S(ClusterAllocateLowThreshold),
       {"Internal reference #67EEC50D.", "Cluster allocation is not supported by this build."}},
      {{{S(ClusterAllocateHighThreshold), -1}},
       S(ClusterAllocateHighThreshold),
       {"Internal reference #AC90DAA6.", "Cluster allocation is not supported by this build."}},
      {{{S(ClusterRunSize), 1}},
       S(ClusterRunSize),
       {"Cluster blocklet runs are not supported. Cannot open a zarnel that has the "
        "ClusterRunSize setting enabled or MaxClusterRunSize greater than zero."}},
      {{{S(MaxClusterRunSize), 1}},
       S(MaxClusterRunSize),
       {"Cluster blocklet runs are not supported. Cannot open a zarnel that has the "
        "ClusterRunSize setting enabled or MaxClusterRunSize greater than zero."}},
      {{{S(StoreCompactClusters), 1}, {S(ClusterTableReuseClusters_), 0}},
       S(StoreCompactClusters),
       {"StoreCompactClusters cannot be enabled with cluster reuse disabled."}},
      {{{S(StoreCompactClusters), 1}, {S(ClusterTableReuseClusters_), 1}},
       S(StoreCompactClusters),
       {}},
      {{{S(StoreCompactClusters), 2}, {S(ClusterTableReuseClusters_), 0}},
       S(StoreCompactClusters),
       {}},
  });
}

// These settings share one rule form, which accepts 1 and refuses 2 and -1 with a message naming
// the setting. The value 0 is left out of the rows. A setting whose switch message has its own
// wording belongs in AlgorithmsAndModes instead.
TEST_F(SettingsVerifyTest, SwitchesNameTheirSetting) {
  std::vector<Case> cases;
  for (u32 id : {S(ReplicateDeferBlobTreeFlush), S(StoreBlobReferenceCountsInHeap),
                 S(UpdateReplicatedBlobReferenceCounts), S(CompactBlockletsWithSuspectReferences),
                 S(FileAffinities), S(BLOBBudgetReplication), S(ClusterCacheIndexMode)}) {
    cases.push_back({{{id, 1}}, id, {}});
    // The name is taken from the settings table at run time, not spelled out, so the expected
    // message follows the name the library reports for the id.
    cases.push_back({{{id, 2}},
                     id,
                     {"Expecting either \"Enabled\" or \"Disabled\" for setting \"" +
                      std::string(zn_settings_get_name(id)) + "\"."}});
    // Reuses the messages of the case for 2 pushed just before, so the two lines must stay in this
    // order. The new case is complete, with its own copy of the messages, before push_back can
    // move the vector's storage.
    cases.push_back({{{id, -1}}, id, {cases.back().messages}});
  }
  run(cases);
}

// The range of IndexCycleSize_ is checked by the rule of IndexMaxSize, and its own rule checks
// that it is a multiple of 512K. With the default cycle a maximum index size of 1048576 is two
// cycles and passes, while 786432 is one and a half and fails. A maximum of 0 passes even with
// blocklet duplication on, which a nonzero maximum does not allow.
TEST_F(SettingsVerifyTest, IndexRules) {
  // Kept apart from the table because both ends of the range give this text: 524287 is one below
  // 512K and 536870913 is one above 512M, while 536870912 passes.
  const char kCycleRange[] = "The index cycle size must be at least 512K and no more than 512M.";
  // Some rows change a second setting so that just one condition can fail. The split thresholds
  // are both raised to 96, so the minimum does not pass the maximum and the range is the sole
  // cause. For BlockletIndexFrequency, 512 is a power of 2 but out of range, and 3 is in range but
  // no power of 2. A deduplicate threshold equal to the duplicate threshold fails, as it must be
  // strictly less.
  run({
      {{{S(IndexCycleMinSplitThreshold_), 4}},
       S(IndexCycleMinSplitThreshold_),
       {"The minimum index cycle split threshold must be betweeen 5 and 95."}},
      {{{S(IndexCycleMinSplitThreshold_), 96}, {S(IndexCycleMaxSplitThreshold_), 96}},
       S(IndexCycleMinSplitThreshold_),
       {"The minimum index cycle split threshold must be betweeen 5 and 95."}},
      {{{S(IndexCycleMaxSplitThreshold_), 44}},
       S(IndexCycleMaxSplitThreshold_),
       {"The maximum index cycle split threshold must be greater or equal to the\nminimum split "
        "threshold."}},
      {{{S(IndexCycleMaxSplitThreshold_), 45}}, S(IndexCycleMaxSplitThreshold_), {}},
      {{{S(IndexCycleMaxSplitThreshold_), 96}},
       S(IndexCycleMaxSplitThreshold_),
       {"The maximum index cycle split threshold must be between 5 and 95."}},
      {{{S(IndexCycleWriteCacheSize_), 1023}},
       S(IndexCycleWriteCacheSize_),
       {"The index cycle write cache must be at least 1K."}},
      {{{S(IndexCycleWriteCacheSize_), 524289}},
       S(IndexCycleWriteCacheSize_),
       {"The index cycle write cache must be less than or equal to 512K."}},
      {{{S(IndexCycleWriteCacheSize_), 524288}}, S(IndexCycleWriteCacheSize_), {}},
      {{{S(IndexCycleSize_), 524287}}, S(IndexMaxSize), {kCycleRange}},
      {{{S(IndexCycleSize_), 536870913}}, S(IndexMaxSize), {kCycleRange}},
      {{{S(IndexCycleSize_), 536870912}}, S(IndexMaxSize), {}},
      {{{S(IndexMaxSize), 524287}},
       S(IndexMaxSize),
       {"The maximum index size must be at least 512K."}},
      {{{S(IndexMaxSize), -1}}, S(IndexMaxSize), {"The maximum index size must be at least 512K."}},
      {{{S(IndexMaxSize), 0}, {S(DuplicateThreshold), 5}}, S(IndexMaxSize), {}},
      {{{S(IndexMaxSize), 1048576}, {S(DuplicateThreshold), 5}},
       S(IndexMaxSize),
       {"You cannot use both a maximum index size and enable blocklet duplication."}},
      {{{S(IndexMaxSize), 1048576}}, S(IndexMaxSize), {}},
      {{{S(IndexMaxSize), 786432}},
       S(IndexMaxSize),
       {"The maximum index size must be a multiple of 512K."}},
      {{{S(IndexSiftStrength_), 0}},
       S(IndexSiftStrength_),
       {"The index sift strength must be between 1 and 100."}},
      {{{S(IndexSiftStrength_), 101}},
       S(IndexSiftStrength_),
       {"The index sift strength must be between 1 and 100."}},
      {{{S(IndexMutexCount_), 0}}, S(IndexMutexCount_), {"Index mutex count must be at least 1."}},
      {{{S(IndexSweepCount_), -1}},
       S(IndexSweepCount_),
       {"Index sweep count must be non-negative (zero disables)."}},
      {{{S(IndexSweepDelay_), -1}},
       S(IndexSweepDelay_),
       {"Index sweep delay must be non-negative."}},
      {{{S(IndexCompactTarget_), 84}},
       S(IndexCompactTarget_),
       {"The compact index target size must be at least 85 and no more than 95."}},
      {{{S(IndexCompactTarget_), 96}},
       S(IndexCompactTarget_),
       {"The compact index target size must be at least 85 and no more than 95."}},
      {{{S(IndexCompactTolerance_), 11}},
       S(IndexCompactTolerance_),
       {"The compact index tolerance must be at least 5 and no more than 10."}},
      {{{S(IndexMinSize), 524287}},
       S(IndexMinSize),
       {"The minimum index size must be at least 512K."}},
      {{{S(IndexMinSize), 2097152}, {S(IndexMaxSize), 1048576}},
       S(IndexMinSize),
       {"The minimum index size must be less than or equal to the maximum index\nsize."}},
      {{{S(IndexMinSize), 1048576}, {S(IndexMaxSize), 1048576}}, S(IndexMinSize), {}},
      {{{S(IndexCycleSize_), 1048576}},
       S(IndexMinSize),
       {"The minimum index size must be a multiple of 1M."}},
      {{{S(IndexCycleSize_), 1048576}, {S(IndexMinSize), 1048576}}, S(IndexMinSize), {}},
      {{{S(IndexFileCount), 0}},
       S(IndexFileCount),
       {"The cluster header and index file count must be at least 1 and no more than 255."}},
      {{{S(ClusterHeaderFileCount), 256}},
       S(ClusterHeaderFileCount),
       {"The cluster header and index file count must be at least 1 and no more than 255."}},
      {{{S(IndexFileGrowth), -1}},
       S(IndexFileGrowth),
       {"The cluster header and index file growth must be at least 0 and no more than "
        "9223372036854775807."}},
      {{{S(ClusterHeaderFileGrowth), -1}},
       S(ClusterHeaderFileGrowth),
       {"The cluster header and index file growth must be at least 0 and no more than "
        "9223372036854775807."}},
      {{{S(ClusterHeaderIndexFileGrowth), -1}},
       S(ClusterHeaderIndexFileGrowth),
       {"The cluster header and index file growth must be at least 0 and no more than "
        "9223372036854775807."}},
      {{{S(JournalFileSize_), 10239}},
       S(JournalFileSize_),
       {"The journal file size must be at least 10240 and no more than 1048576."}},
      {{{S(JournalFileSize_), 1048577}},
       S(JournalFileSize_),
       {"The journal file size must be at least 10240 and no more than 1048576."}},
      {{{S(BitmapSize_), 0}}, S(BitmapSize_), {}},
      {{{S(BitmapSize_), 1023}},
       S(BitmapSize_),
       {"The index cycle bitmap size must be at least 1024 and no more than 536870912, or "
        "\"Disabled\"."}},
      {{{S(BitmapSize_), 536870913}},
       S(BitmapSize_),
       {"The index cycle bitmap size must be at least 1024 and no more than 536870912, or "
        "\"Disabled\"."}},
      {{{S(IndexCycleSize_), 786432}},
       S(IndexCycleSize_),
       {"The index cycle size must be a multiple of 512K."}},
      {{{S(IndexCycleSize_), 1048576}}, S(IndexCycleSize_), {}},
      {{{S(BlockletIndexFrequency), 0}},
       S(BlockletIndexFrequency),
       {"The blocklet index frequency must be at least 1 and less than or equal to 256."}},
      {{{S(BlockletIndexFrequency), 512}},
       S(BlockletIndexFrequency),
       {"The blocklet index frequency must be at least 1 and less than or equal to 256."}},
      {{{S(BlockletIndexFrequency), 3}},
       S(BlockletIndexFrequency),
       {"The blocklet index frequency must be a power of 2."}},
      {{{S(BlockletIndexFrequency), 256}}, S(BlockletIndexFrequency), {}},
      {{{S(DuplicateThreshold), 1}},
       S(DuplicateThreshold),
       {"Duplicate threshold must be between 2 and 1000000000."}},
      {{{S(DuplicateThreshold), 1000000001}},
       S(DuplicateThreshold),
       {"Duplicate threshold must be between 2 and 1000000000."}},
      {{{S(DuplicateThreshold), -1}},
       S(DuplicateThreshold),
       {"Duplicate threshold must be between 2 and 1000000000."}},
      {{{S(DuplicateThreshold), 2}}, S(DuplicateThreshold), {}},
      {{{S(DeduplicateThreshold), 1}},
       S(DeduplicateThreshold),
       {"Deduplicate threshold must be disabled if duplicate threshold is."}},
      {{{S(DeduplicateThreshold), 5}, {S(DuplicateThreshold), 5}},
       S(DeduplicateThreshold),
       {"Deduplicate threshold must be less than duplicate threshold."}},
      {{{S(DeduplicateThreshold), -1}, {S(DuplicateThreshold), 5}},
       S(DeduplicateThreshold),
       {"Deduplicate threshold must be at least 1."}},
      {{{S(DeduplicateThreshold), 4}, {S(DuplicateThreshold), 5}}, S(DeduplicateThreshold), {}},
  });
}

// Many limits derive from defaults. The body size minimum of 65536 is twice the maximum blocklet
// length of 32768, and the queue and body cache minimum of 16M is twice the 8M body size. A header
// buffer may equal the critical space of 104857600, but the minimum capacity must exceed it, so
// the same number passes one rule and fails the other.
TEST_F(SettingsVerifyTest, ClusterRules) {
  // The retrieve queue's rule reports the same words as the cluster queue's. The id in the row,
  // and not the message, tells which of the two rules ran.
  const char kQueueThreads[] =
      "The number of cluster queue write threads must be between 1 and 128.";
  // The tree holds furcation to the power of depth: 256 squared is 65536, enough for 65536
  // clusters but not for 65537. The reuse threshold's fixed limit comes from the largest block,
  // (262144 - 16) x 8 = 2097024, and a block too small for its 16 bytes gives 0. Either per-run
  // rule checks both the header and the index pair, so changing one pair fails the rule of the
  // other.
  run({
      {{{S(ClusterBodySize), 65535}},
       S(ClusterBodySize),
       {"Average cluster body size must be at least twice the maximum blocklet length."}},
      {{{S(ClusterBodySize), 65536}}, S(ClusterBodySize), {}},
      {{{S(ClusterBodySize), 104857601}},
       S(ClusterBodySize),
       {"Cluster body size must be less than or equal to 100M."}},
      {{{S(ClusterFatBlockletPercent_), 49}},
       S(ClusterFatBlockletPercent_),
       {"Cluster fat blocklet percent must be between 50 and 100."}},
      {{{S(ClusterFatBlockletPercent_), 101}},
       S(ClusterFatBlockletPercent_),
       {"Cluster fat blocklet percent must be between 50 and 100."}},
      {{{S(ClusterHeaderCacheSize), 1048575}},
       S(ClusterHeaderCacheSize),
       {"The cluster header cache size must be at least 1M."}},
      {{{S(ClusterBodyCacheSize), 16777215}},
       S(ClusterBodyCacheSize),
       {"The cluster body cache size must be at least 16M."}},
      {{{S(ClusterBodyCacheSize), 16777216}}, S(ClusterBodyCacheSize), {}},
      {{{S(ClusterQueueSize), 16777215}},
       S(ClusterQueueSize),
       {"The cluster queue size must be at least 16M."}},
      {{{S(ClusterQueueThreadCount), 0}}, S(ClusterQueueThreadCount), {kQueueThreads}},
      {{{S(ClusterQueueThreadCount), 129}}, S(ClusterQueueThreadCount), {kQueueThreads}},
      {{{S(RetrieveQueueThreadCount), 129}}, S(RetrieveQueueThreadCount), {kQueueThreads}},
      {{{S(RetrieveQueueThreadCount), 128}}, S(RetrieveQueueThreadCount), {}},
      {{{S(ClusterTreeFurcation), 0}},
       S(ClusterTreeFurcation),
       {"Cluster tree furcation must be between 1 and 65536."}},
      {{{S(ClusterTreeFurcation), 65537}},
       S(ClusterTreeFurcation),
       {"Cluster tree furcation must be between 1 and 65536."}},
      {{{S(ClusterTreeDepth), 0}},
       S(ClusterTreeDepth),
       {"Cluster tree depth must be between 1 and 10."}},
      {{{S(ClusterTreeDepth), 11}},
       S(ClusterTreeDepth),
       {"Cluster tree depth must be between 1 and 10."}},
      {{{S(ClusterTreeDepth), 2}, {S(ClusterTreeFurcation), 256}, {S(MaxClusterCount), 65537}},
       S(ClusterTreeDepth),
       {"The cluster tree depth and furcation do not create a large enough tree (65536) to\nhold "
        "the maximum number of clusters (65537)."}},
      {{{S(ClusterTreeDepth), 2}, {S(ClusterTreeFurcation), 256}, {S(MaxClusterCount), 65536}},
       S(ClusterTreeDepth),
       {}},
      // 65536^4 is 2^64: the last product wraps below the one before it.
      {{{S(ClusterTreeDepth), 4}, {S(ClusterTreeFurcation), 65536}}, S(ClusterTreeDepth), {}},
      {{{S(ClusterTreeDepth), 1}, {S(ClusterTreeFurcation), 65536}, {S(MaxClusterCount), 65537}},
       S(ClusterTreeDepth),
       {"The cluster tree depth and furcation do not create a large enough tree (65536) to\nhold "
        "the maximum number of clusters (65537)."}},
      {{{S(RetrieveMaxGapSize), 511}},
       S(RetrieveMaxGapSize),
       {"The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize "
        "(512), and a maximum value of ClusterBodySize (8M)."}},
      {{{S(RetrieveMaxGapSize), 8388609}},
       S(RetrieveMaxGapSize),
       {"The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize "
        "(512), and a maximum value of ClusterBodySize (8M)."}},
      {{{S(RetrieveMaxGapSize), 8388608}}, S(RetrieveMaxGapSize), {}},
      {{{S(MaxClusterCount), 0}},
       S(MaxClusterCount),
       {"Max cluster count must be between 1 and 4294967295."}},
      {{{S(MaxClusterCount), 4294967296}},
       S(MaxClusterCount),
       {"Max cluster count must be between 1 and 4294967295."}},
      {{{S(BlockletTenureThreshold_), 0}},
       S(BlockletTenureThreshold_),
       {"Blocklet tenure threshold must be between 1 and 4294967295."}},
      {{{S(BLOBTenureThreshold_), 4294967296}},
       S(BLOBTenureThreshold_),
       {"BLOB tenure threshold must be between 1 and 4294967295."}},
      {{{S(ClusterAllocateBatchCount_), 0}},
       S(ClusterAllocateBatchCount_),
       {"The cluster allocate batch count must be at least 1 and no more than 128."}},
      {{{S(ClusterAllocateBatchCount_), 129}},
       S(ClusterAllocateBatchCount_),
       {"The cluster allocate batch count must be at least 1 and no more than 128."}},
      {{{S(ClusterTableBlockSize), 16}},
       S(ClusterTableBlockSize),
       {"The cluster table block size must be at least 17 bytes and less than 262145."}},
      {{{S(ClusterTableBlockSize), 262145}},
       S(ClusterTableBlockSize),
       {"The cluster table block size must be at least 17 bytes and less than 262145."}},
      {{{S(ClusterTableBlockSize), 262144}}, S(ClusterTableBlockSize), {}},
      {{{S(ClusterTableFlushPercent_), 0}},
       S(ClusterTableFlushPercent_),
       {"The cluster table flush percentage must be at least 1% and less than or equal to 100%."}},
      {{{S(ClusterTableFlushPercent_), 101}},
       S(ClusterTableFlushPercent_),
       {"The cluster table flush percentage must be at least 1% and less than or equal to 100%."}},
      {{{S(ClusterTableCacheSize_), 1023}},
       S(ClusterTableCacheSize_),
       {"The cluster table cache size must be at least 1024 bytes and less than 8192P."}},
      {{{S(ClusterTableCacheSize_), 2047}, {S(ClusterTableBlockSize), 1024}},
       S(ClusterTableCacheSize_),
       {"The cluster table cache size must be at least twice the cluster table block size, which "
        "is 1K."}},
      {{{S(ClusterTableCacheSize_), 2048}, {S(ClusterTableBlockSize), 1024}},
       S(ClusterTableCacheSize_),
       {}},
      {{{S(ClusterTableReuseThreshold_), 0}},
       S(ClusterTableReuseThreshold_),
       {"The cluster table reuse threshold must be at least 1 and less than or equal to 2097024."}},
      {{{S(ClusterTableReuseThreshold_), 2097025}, {S(ClusterTableBlockSize), 262144}},
       S(ClusterTableReuseThreshold_),
       {"The cluster table reuse threshold must be at least 1 and less than or equal to 2097024."}},
      // (256 - 16) x 8 bits.
      {{{S(ClusterTableBlockSize), 256}},
       S(ClusterTableReuseThreshold_),
       {"The cluster table reuse threshold must be less than or equal to the cluster table block "
        "size (in clusters), which is 1920."}},
      {{{S(ClusterTableBlockSize), 256}, {S(ClusterTableReuseThreshold_), 1920}},
       S(ClusterTableReuseThreshold_),
       {}},
      {{{S(ClusterTableBlockSize), 15}},
       S(ClusterTableReuseThreshold_),
       {"The cluster table reuse threshold must be less than or equal to the cluster table block "
        "size (in clusters), which is 0."}},
      // A block above 262144 counts as 262144.
      {{{S(ClusterTableBlockSize), 1048576}, {S(ClusterTableReuseThreshold_), 2097024}},
       S(ClusterTableReuseThreshold_),
       {}},
      {{{S(ClusterHeaderFileCount), 1}},
       S(IndexFileCyclesPerRun),
       {"The cluster header file blocks per run and index file cycles per run settings may only "
        "be larger than one if the corresponding file count is also larger than one."}},
      {{{S(IndexFileCyclesPerRun), 2}},
       S(ClusterHeaderFileBlocksPerRun),
       {"The cluster header file blocks per run and index file cycles per run settings may only "
        "be larger than one if the corresponding file count is also larger than one."}},
      {{{S(IndexFileCyclesPerRun), 2}, {S(IndexFileCount), 2}}, S(IndexFileCyclesPerRun), {}},
      {{{S(IndexFileCyclesPerRun), 0}, {S(IndexFileCount), 2}},
       S(IndexFileCyclesPerRun),
       {"The cluster header file blocks per run and index file cycles per run settings  must be "
        "at least 1 and no more than 9223372036854775807."}},
      {{{S(ClusterHeaderFileBlocksPerRun), -1}},
       S(ClusterHeaderFileBlocksPerRun),
       {"The cluster header file blocks per run and index file cycles per run settings  must be "
        "at least 1 and no more than 9223372036854775807."}},
      {{{S(ClusterHeaderBufferSize), 1048575}},
       S(ClusterHeaderBufferSize),
       {"Cluster header buffer size must be between 1048576 and 1073741824."}},
      {{{S(ClusterHeaderBufferSize), 104857601}},
       S(ClusterHeaderBufferSize),
       {"ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace "
        "settings."}},
      {{{S(ClusterHeaderBufferSize), 104857600}}, S(ClusterHeaderBufferSize), {}},
      {{{S(ClusterHeaderRatio), 104}},
       S(ClusterHeaderRatio),
       {"Cluster header ratio must be between 105 and 500."}},
      {{{S(ClusterHeaderRatio), 501}},
       S(ClusterHeaderRatio),
       {"Cluster header ratio must be between 105 and 500."}},
      {{{S(ClusterHeaderIndexBufferSize), 511}},
       S(ClusterHeaderIndexBufferSize),
       {"Cluster header index buffer size must not be smaller than the optimum block size."}},
      {{{S(ClusterHeaderIndexBufferSize), 104857601}},
       S(ClusterHeaderIndexBufferSize),
       {"Cluster header index buffer size must not be greater than 104857600."}},
      {{{S(ClusterHeaderMinimumCapacity), 1048575}},
       S(ClusterHeaderMinimumCapacity),
       {"Cluster header minimum capacity must be between 1048576 and 107374182400."}},
      {{{S(ClusterHeaderMinimumCapacity), 104857600}},
       S(ClusterHeaderMinimumCapacity),
       {"ClusterHeaderMinimumCapacity settings must be larger than "
        "ClusterHeaderCriticalSpaceThreshold settings."}},
      {{{S(ClusterHeaderMinimumCapacity), 104857601}}, S(ClusterHeaderMinimumCapacity), {}},
      {{{S(ClusterHeaderRoundUpSize_), 2049}},
       S(ClusterHeaderRoundUpSize_),
       {"Cluster header log round up size must be between 512 and 2048."}},
      {{{S(ClusterHeaderMinReadSize_), -1}},
       S(ClusterHeaderMinReadSize_),
       {"Cluster header min read size must be between 0 and cluster header buffer size."}},
      {{{S(ClusterHeaderMinReadSize_), 41943041}},
       S(ClusterHeaderMinReadSize_),
       {"Cluster header min read size must be between 0 and cluster header buffer size."}},
      {{{S(ClusterHeaderMinReadSize_), 41943040}}, S(ClusterHeaderMinReadSize_), {}},
      {{{S(ClusterHeaderBaseRewriteRatio), 1001}},
       S(ClusterHeaderBaseRewriteRatio),
       {"Cluster header log base rewrite ratio must be between 1 and 1000."}},
      {{{S(ClusterHeaderLowSpaceGrades), 0}},
       S(ClusterHeaderLowSpaceGrades),
       {"Cluster header log low space grades must be between 1 and 10."}},
      {{{S(CompactClustersBatchCount_), 0}},
       S(CompactClustersBatchCount_),
       {"CompactClustersBatchCount_ is invalid. The value must be greater than zero and less "
        "than 4294967295."}},
      {{{S(ClusterBodyQuarantineQuota), 109951162777600}}, S(ClusterBodyQuarantineQuota), {}},
      {{{S(ClusterBodyQuarantineQuota), 109951162777601}},
       S(ClusterBodyQuarantineQuota),
       {"ClusterBodyQuarantineQuota must be a positive value no more than 100T, or "
        "\"Disabled\"."}},
      {{{S(ClusterBodyQuarantineQuota), -1}},
       S(ClusterBodyQuarantineQuota),
       {"ClusterBodyQuarantineQuota must be a positive value no more than 100T, or "
        "\"Disabled\"."}},
      {{{S(ClusterBodyQuarantineEventsLimit), -1}}, S(ClusterBodyQuarantineEventsLimit), {}},
      {{{S(ClusterBodyQuarantineEventsLimit), -2}},
       S(ClusterBodyQuarantineEventsLimit),
       {"ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\"."}},
      {{{S(LiberateClusterCount), 0}},
       S(LiberateClusterCount),
       {"Liberate cluster count must be a positive integer."}},
  });
}

// Either threshold's rule checks the pair and the round-up size they are
// counted in, and every failure names the combination.
TEST_F(SettingsVerifyTest, SpaceThresholdsFailAsACombination) {
  // Added after the specific cause and therefore last in each expected list. Both threshold rules
  // give it, so it does not tell which of the two ran.
  const char kCombination[] =
      "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
      "settings is invalid.";
  std::vector<Case> cases;
  // The same six rows run for either id with equal results, because each rule checks the round-up
  // size and both thresholds. A change to one of the two rules must be matched in the other.
  for (u32 id : {S(ClusterHeaderLowSpaceThreshold), S(ClusterHeaderCriticalSpaceThreshold)}) {
    // Built inside the loop because the rows hold the current id. The last two failing and passing
    // rows mark the edge: a low space threshold of 104857600 equals the default critical one and
    // fails, and one byte more passes, so critical must be strictly lower.
    std::vector<Case> each = {
        {{{S(ClusterHeaderRoundUpSize_), 511}},
         id,
         {"Cluster header log round up size must be between 512 and 2048.", kCombination}},
        {{{S(ClusterHeaderLowSpaceThreshold), 1048575}},
         id,
         {"Cluster header low space threshold must be between 1048576 and 107374182400.",
          kCombination}},
        {{{S(ClusterHeaderLowSpaceThreshold), 107374182401}},
         id,
         {"Cluster header low space threshold must be between 1048576 and 107374182400.",
          kCombination}},
        {{{S(ClusterHeaderCriticalSpaceThreshold), -1}},
         id,
         {"Cluster header critical space threshold must be between 1048576 and 107374182400.",
          kCombination}},
        {{{S(ClusterHeaderLowSpaceThreshold), 104857600}},
         id,
         {"Cluster header critical space threshold must be lower than the cluster header low "
          "space threshold.",
          kCombination}},
        {{{S(ClusterHeaderLowSpaceThreshold), 104857601}}, id, {}},
    };
    // Appends copies, so the list built for this id can go at the end of the pass while the
    // collected cases stay valid for the single run below.
    cases.insert(cases.end(), each.begin(), each.end());
  }
  run(cases);
}

// The minimums follow other settings. With a maximum blocklet length of 1048576 a retrieve buffer
// needs 1048576 + 512 = 1049088 bytes, and 1049087 fails. The replicate source buffer needs the
// retrieve stream buffer plus 10M, so 40M leads to 52428800. When the stream buffer is 0 the
// minimum is 10340K, which is 10M plus 100K.
TEST_F(SettingsVerifyTest, BufferRules) {
  // The larger of 32K and 100K, plus 512.
  const char kRetrieve[] = "The retrieve buffer size must be at least 102912.";
  // Settings without a bound have rows too: DisabledFilters and FilterScanWindow accept the lowest
  // i64, and SharedMemoryModificationCheck accepts 7. A minimum filter length of 0 passes although
  // its message asks for at least 1, so 0 is a separate case there. An invalid transfer size gives
  // two messages, the first quoting the value.
  run({
      {{{S(DeleteBufferSize_), 0}},
       S(DeleteBufferSize_),
       {"The delete buffer size must be at least 1."}},
      {{{S(VerifyBufferSize_), -1}},
       S(VerifyBufferSize_),
       {"The verify buffer size must be at least 1."}},
      {{{S(BlockletBufferSize), 0}},
       S(BlockletBufferSize),
       {"The blocklet buffer size must be at least 1."}},
      {{{S(RetrieveBufferSize), 102911}}, S(RetrieveBufferSize), {kRetrieve}},
      {{{S(RetrieveBufferSize), 102912}}, S(RetrieveBufferSize), {}},
      {{{S(RetrieveBufferSize), 1049087}, {S(MaximumBlockletLength), 1048576}},
       S(RetrieveBufferSize),
       {"The retrieve buffer size must be at least 1049088."}},
      {{{S(RetrieveStreamBufferSize), 102911}},
       S(RetrieveStreamBufferSize),
       {"The retrieve stream buffer size must be at least 102912."}},
      // The larger of 3 x 32K and 100K, plus 512; then 3 x 64K + 512.
      {{{S(StoreBufferSize), 102911}},
       S(StoreBufferSize),
       {"The store buffer size must be at least 102912."}},
      {{{S(StoreBufferSize), 197119}, {S(MaximumBlockletLength), 65536}},
       S(StoreBufferSize),
       {"The store buffer size must be at least 197120."}},
      {{{S(StoreBufferSize), 197120}, {S(MaximumBlockletLength), 65536}}, S(StoreBufferSize), {}},
      {{{S(MaxDisk), -1}}, S(MaxDisk), {"Max disk parameter must be non-negative."}},
      {{{S(OptimumBlockTransferSize), 513}},
       S(OptimumBlockTransferSize),
       {"The value 513 is not a multiple of 512 between 512 and 256K.",
        "Optimum block transfer size is not valid."}},
      {{{S(OptimumBlockTransferSize), 0}},
       S(OptimumBlockTransferSize),
       {"The value 0 is not a multiple of 512 between 512 and 256K.",
        "Optimum block transfer size is not valid."}},
      {{{S(OptimumBlockTransferSize), 262144}}, S(OptimumBlockTransferSize), {}},
      {{{S(ReplicateSourceBufferSize), 52428799}},
       S(ReplicateSourceBufferSize),
       {"The replicate source buffer size must be at least 10M greater than the retrieve stream "
        "buffer size which is 40M."}},
      {{{S(ReplicateSourceBufferSize), 52428800}}, S(ReplicateSourceBufferSize), {}},
      {{{S(ReplicateSourceBufferSize), 10588159}, {S(RetrieveStreamBufferSize), 0}},
       S(ReplicateSourceBufferSize),
       {"The replicate source buffer size must be at least 10340K."}},
      {{{S(ReplicateTargetBufferSize), 10485759}},
       S(ReplicateTargetBufferSize),
       {"The replicate target buffer size must be at least 10M."}},
      {{{S(MinimumFilterBlockletLength), -1}},
       S(MinimumFilterBlockletLength),
       {"The minimum filter blocklet length must be at least 1."}},
      {{{S(MinimumFilterBlockletLength), 0}}, S(MinimumFilterBlockletLength), {}},
      {{{S(MinimumFilterBlockletLength), 32769}},
       S(MinimumFilterBlockletLength),
       {"The minimum filter blocklet length must be less than or equal to the\nmaximum blocklet "
        "length (32K)."}},
      {{{S(ReferenceCountVerifyCacheSize), 1048575}},
       S(ReferenceCountVerifyCacheSize),
       {"The reference count verify buffer size must be between 1048576 and "
        "9223372036854775807."}},
      {{{S(RetrieveStreamRequestLimit), -1}},
       S(RetrieveStreamRequestLimit),
       {"RetrieveStreamRequestLimit must be a non-negative value."}},
      {{{S(RetrieveStreamNetworkBufferSize), -2}},
       S(RetrieveStreamNetworkBufferSize),
       {"RetrieveStreamNetworkBufferSize must be a non-negative value."}},
      {{{S(FilterSkipLength), 4294967295}}, S(FilterSkipLength), {}},
      {{{S(FilterSkipLength), 4294967296}},
       S(FilterSkipLength),
       {"FilterSkipLength must be no more than 4294967295, value is 4294967296."}},
      {{{S(LiberateBLOBBufferSize), -1}},
       S(LiberateBLOBBufferSize),
       {"Liberate BLOB buffer size must be a positive integer or \"Disabled\"."}},
      {{{S(DisabledFilters), kI64Min}}, S(DisabledFilters), {}},
      {{{S(FilterScanWindow), kI64Min}}, S(FilterScanWindow), {}},
      {{{S(SharedMemoryModificationCheck), 7}}, S(SharedMemoryModificationCheck), {}},
  });
}

// Rows sit one step beyond a limit, and where a limit is easy to get wrong a second row sits right
// on it. Special negative values have their own edge: a retry count of -1 passes and -2 fails.
// Rules that quote the value, such as the growth blocks, use different texts for below zero and
// above 4294967295.
TEST_F(SettingsVerifyTest, BlobIndexBudgetsAndThreads) {
  // One text covers three conditions, so the rows pick values that break one at a time: 255 is
  // below the range, 258 is in range but not a multiple of 4, and 1073741828 is a multiple of 4
  // but above 1G. The value 1073741824 passes.
  const char kDataBlock[] =
      "The BLOB index strand data block size must be between 256 and 1G, and a multiple of 4.";
  // The read and the write count give this same text. A count of -2 is refused while 0 passes, so
  // 0 is an ordinary limit here and not an error.
  const char kBudgetCounts[] =
      "The BLOB budget read and write counts must either be \"Unlimited\", or be at least 0 and "
      "less than or equal to 9223372036854775807.";
  run({
      {{{S(BLOBIndexBplusNodeSize_), 1023}},
       S(BLOBIndexBplusNodeSize_),
       {"The BLOB index B+ node size must be between 1024 and 1G."}},
      {{{S(BLOBIndexBplusNodeSize_), 1073741825}},
       S(BLOBIndexBplusNodeSize_),
       {"The BLOB index B+ node size must be between 1024 and 1G."}},
      {{{S(BLOBIndexBplusInternalCacheSize_), 9}},
       S(BLOBIndexBplusInternalCacheSize_),
       {"The BLOB index B+ tree internal node cache size must be at least 10 and no more than "
        "4294967295."}},
      {{{S(BLOBIndexBplusLeafCacheSize_), 4294967296}},
       S(BLOBIndexBplusLeafCacheSize_),
       {"The BLOB index B+ tree leaf node cache size must be at least 3 and no more than "
        "4294967295."}},
      {{{S(BLOBIndexDataBlockSize_), 255}}, S(BLOBIndexDataBlockSize_), {kDataBlock}},
      {{{S(BLOBIndexDataBlockSize_), 258}}, S(BLOBIndexDataBlockSize_), {kDataBlock}},
      {{{S(BLOBIndexDataBlockSize_), 1073741828}}, S(BLOBIndexDataBlockSize_), {kDataBlock}},
      {{{S(BLOBIndexDataBlockSize_), 1073741824}}, S(BLOBIndexDataBlockSize_), {}},
      {{{S(BLOBIndexDataGrowthBlocks_), -1}},
       S(BLOBIndexDataGrowthBlocks_),
       {"BLOB index data growth blocks must not be less than zero, value is -1."}},
      {{{S(BLOBIndexDataGrowthBlocks_), 4294967296}},
       S(BLOBIndexDataGrowthBlocks_),
       {"BLOB index data growth blocks must be no more than 4294967295, value is 4294967296."}},
      {{{S(BLOBIndexDataFreeListPrefBlocks_), -5}},
       S(BLOBIndexDataFreeListPrefBlocks_),
       {"BLOB index data free list preferred blocks must not be less than zero, value is -5."}},
      {{{S(BLOBIndexDataFreeListPrefBlocks_), 4294967296}},
       S(BLOBIndexDataFreeListPrefBlocks_),
       {"BLOB index data free list preferred blocks must be no more than 4294967295, value is "
        "4294967296."}},
      {{{S(BLOBTreeMaximumSubTrees), 0}},
       S(BLOBTreeMaximumSubTrees),
       {"BLOBTreeMaximumSubTrees must be a value between 1 and 4294967295."}},
      // 4294967295 / 1024, rounded down.
      {{{S(BLOBTreeRepairBatchBlocks), 4194303}}, S(BLOBTreeRepairBatchBlocks), {}},
      {{{S(BLOBTreeRepairBatchBlocks), 4194304}},
       S(BLOBTreeRepairBatchBlocks),
       {"BLOBTreeRepairBatchBlocks must be a value between 1 and 4194303."}},
      {{{S(BLOBTreeRepairBatchBlocks), 0}},
       S(BLOBTreeRepairBatchBlocks),
       {"BLOBTreeRepairBatchBlocks must be a value between 1 and 4194303."}},
      {{{S(BLOBBudgetWindow), 16383}},
       S(BLOBBudgetWindow),
       {"The BLOB budget window size must be at least 16384 and less than or equal to "
        "9223372036854775807."}},
      {{{S(BLOBBudgetReadCount), -2}}, S(BLOBBudgetReadCount), {kBudgetCounts}},
      {{{S(BLOBBudgetWriteCount), -2}}, S(BLOBBudgetWriteCount), {kBudgetCounts}},
      {{{S(BLOBBudgetWriteCount), 0}}, S(BLOBBudgetWriteCount), {}},
      {{{S(ZNP4MenuCount_), 32769}},
       S(ZNP4MenuCount_),
       {"The menu count must be between 1 and 32768."}},
      {{{S(ZNP4PendingMenuCount_), 0}},
       S(ZNP4PendingMenuCount_),
       {"The pending menu count must be between 1 and 32."}},
      {{{S(VerifyThreadCount), 33}},
       S(VerifyThreadCount),
       {"Verify thread count must be between 1 and 32."}},
      {{{S(CompactThreadCount), 0}},
       S(CompactThreadCount),
       {"Compact thread count must be between 1 and 32."}},
      {{{S(StoreMaximumBLOBsToExamine), -2}},
       S(StoreMaximumBLOBsToExamine),
       {"StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\""}},
      {{{S(WorkQueueThreadCount), 0}},
       S(WorkQueueThreadCount),
       {"The number of work queue threads must be between 1 and 9223372036854775807."}},
      {{{S(WorkQueueThrottlePercent), 101}},
       S(WorkQueueThrottlePercent),
       {"Work queue throttle percent must be between 0 and 100."}},
      {{{S(WorkQueueThrottlePercent), 0}}, S(WorkQueueThrottlePercent), {}},
      {{{S(ScrubInterval), 0}},
       S(ScrubInterval),
       {"Verify scrub clusters interval must be between 1 and 4294967295."}},
      {{{S(VerifyBLOBsThreadCount), -1}},
       S(VerifyBLOBsThreadCount),
       {"Verify BLOBs thread count must be between 0 and 9223372036854775807."}},
      {{{S(VerifyBLOBsBatchSize), 0}},
       S(VerifyBLOBsBatchSize),
       {"Verify BLOBs batch size must be between 1 and 9223372036854775807."}},
      {{{S(DeferredBLOBStitchCount), -1}},
       S(DeferredBLOBStitchCount),
       {"DeferredBLOBStitchCount must be a positive value or \"Disabled\"."}},
      {{{S(DeferredBLOBStitchSources), -1}},
       S(DeferredBLOBStitchSources),
       {"DeferredBLOBStitchSources must be a positive value or \"Disabled\"."}},
      {{{S(CachedBLOBStitchSources), -1}},
       S(CachedBLOBStitchSources),
       {"CachedBLOBStitchSources must be a positive value or \"Disabled\"."}},
      {{{S(VerifyReferencesOnlineBatchSize), 0}},
       S(VerifyReferencesOnlineBatchSize),
       {"Verify references online batch size must be greater than 0."}},
      {{{S(VerifyBlockletsThreadCount), 0}},
       S(VerifyBlockletsThreadCount),
       {"VerifyBlockletsThreadCount must be between 1 and 9223372036854775807."}},
      {{{S(ClusterQueueMaxHeaderAppendBatch), 0}},
       S(ClusterQueueMaxHeaderAppendBatch),
       {"ClusterQueueMaxHeaderAppendBatch must be between 1 and 4294967295."}},
      {{{S(S3RequestTimeout), 0}},
       S(S3RequestTimeout),
       {"S3RequestTimeout value 0, must be greater than 0."}},
      {{{S(S3RequestRetryCount), -1}}, S(S3RequestRetryCount), {}},
      {{{S(S3RequestRetryCount), -2}},
       S(S3RequestRetryCount),
       {"S3RequestRetryCount must be at least -1 (\"Infinite\"), value is -2."}},
      {{{S(BlobTreeDefragThreadCount), 0}},
       S(BlobTreeDefragThreadCount),
       {"BLOB tree defragmentation thread count must be a positive integer."}},
      {{{S(LiberateFlushCount), 0}},
       S(LiberateFlushCount),
       {"Liberate flush count must be a positive integer."}},
  });
}

// Strings reach the object through the text part of a change. The S3 rows show a dependency
// between settings: the rules refuse a text while the pool type has its default, whatever the text
// is, and the same text passes once PoolType_ is 2.
TEST_F(SettingsVerifyTest, StringSettings) {
  const char kS3[] = "S3 settings must not be set unless PoolType is set to \"S3\".";
  const char kPath[] = "INIFilePath must be a syntactically valid path to a file.";
  std::vector<Case> cases;
  for (u32 id : {S(S3Endpoint), S(S3Region), S(S3Bucket), S(S3ObjectPrefix)}) {
    cases.push_back({{{id, 0, "x"}}, id, {kS3}});
    // PoolType_'s own rule refuses 2, as AlgorithmsAndModes shows. This row passes because just
    // the string's rule is run; a verification of the whole object would still fail.
    cases.push_back({{{id, 0, "x"}, {S(PoolType_), 2}}, id, {}});
  }
  // Ends in a slash and so names no file, which the rule refuses. The next two rows show that an
  // absolute and a relative path both pass. The test creates none of these files, so the outcome
  // must not depend on what the disk holds.
  cases.push_back({{{S(INIFilePath), 0, "/etc/zarnel/"}}, S(INIFilePath), {kPath}});
  cases.push_back({{{S(INIFilePath), 0, "/etc/zarnel/server.ini"}}, S(INIFilePath), {}});
  cases.push_back({{{S(INIFilePath), 0, "server.ini"}}, S(INIFilePath), {}});
  run(cases);
}

// A rule may run before the rules that bound its operands (alone, or on a
// peer's settings): its sums, differences and multiples saturate at the i64
// limits, so an absurd operand fails the rule instead of wrapping past it.
TEST_F(SettingsVerifyTest, AbsurdOperandsFailInsteadOfWrapping) {
  // The saturated limit as the messages print it, in plain digits, whereas 2^62 appears as 4096P.
  // Seeing it in a message shows that the sum or multiple stopped at the limit: twice 2^62 is
  // 2^63, one more than an i64 can hold.
  const char kMax[] = "9223372036854775807";
  // The tree's power is the exception, as it wraps and is compared as a signed number with the
  // previous product. The highest i64 squared wraps to 1, which is below the value before it, so
  // the tree counts as large enough and the rule passes. The lowest i64 squared wraps to 0, which
  // is not below it, so 0 is compared with the cluster count and fails.
  run({
      // mean <= maximum - 64
      {{{S(MaximumBlockletLength), kI64Min}},
       S(MeanBlockletLength),
       {"The maximum blocklet length must be at least 64 bytes greater than the mean\nblocklet "
        "length."}},
      // mean >= minimum + 64
      {{{S(MinimumBlockletLength), kI64Max}},
       S(MeanBlockletLength),
       {"The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, "
        "and the minimum distance between the mean and the minimum\nblocklet lengths must be 64 "
        "bytes."}},
      {{{S(MeanBlockletLength), kI64Max}, {S(MaximumBlockletLength), kI64Max}},
       S(MeanBlockletLength),
       {"The maximum blocklet length must be at least 64 bytes greater than the mean\nblocklet "
        "length."}},
      // twice the maximum blocklet length
      {{{S(MaximumBlockletLength), i64{1} << 62}},
       S(ClusterBodySize),
       {"Average cluster body size must be at least twice the maximum blocklet length."}},
      // twice the cluster body size (2^62 is 4096P)
      {{{S(ClusterBodySize), i64{1} << 62}},
       S(ClusterBodyCacheSize),
       {std::string("The cluster body cache size must be at least ") + kMax + "."}},
      {{{S(ClusterBodySize), i64{1} << 62}},
       S(ClusterQueueSize),
       {std::string("The cluster queue size must be at least ") + kMax + "."}},
      {{{S(ClusterBodySize), kI64Min}, {S(ClusterQueueSize), kI64Min}}, S(ClusterQueueSize), {}},
      // the minimum retrieve buffer: max(maximum length, 100K) + transfer size
      {{{S(OptimumBlockTransferSize), kI64Max}},
       S(RetrieveBufferSize),
       {std::string("The retrieve buffer size must be at least ") + kMax + "."}},
      {{{S(MaximumBlockletLength), kI64Max}},
       S(RetrieveStreamBufferSize),
       {std::string("The retrieve stream buffer size must be at least ") + kMax + "."}},
      // the store minimum: max(3 x maximum length, 100K) + transfer size
      {{{S(MaximumBlockletLength), i64{1} << 62}},
       S(StoreBufferSize),
       {std::string("The store buffer size must be at least ") + kMax + "."}},
      {{{S(OptimumBlockTransferSize), kI64Max}},
       S(StoreBufferSize),
       {std::string("The store buffer size must be at least ") + kMax + "."}},
      {{{S(MaximumBlockletLength), kI64Min}, {S(StoreBufferSize), 102912}}, S(StoreBufferSize), {}},
      // retrieve stream buffer + 10M
      {{{S(RetrieveStreamBufferSize), kI64Max - 5}},
       S(ReplicateSourceBufferSize),
       {"The replicate source buffer size must be at least 10M greater than the retrieve stream "
        "buffer size which is 9223372036854775802."}},
      // twice the cluster table block size (2^62 is 4096P)
      {{{S(ClusterTableBlockSize), i64{1} << 62}},
       S(ClusterTableCacheSize_),
       {"The cluster table cache size must be at least twice the cluster table block size, which "
        "is 4096P."}},
      // The tree's power is taken in 64 bits as the rule defines it: -1 as
      // furcation squares to 1, which is not below -1, so 1 is compared.
      {{{S(ClusterTreeFurcation), -1}, {S(ClusterTreeDepth), 2}},
       S(ClusterTreeDepth),
       {"The cluster tree depth and furcation do not create a large enough tree (1) to\nhold the "
        "maximum number of clusters (4294967295)."}},
      {{{S(ClusterTreeFurcation), kI64Max}, {S(ClusterTreeDepth), 10}}, S(ClusterTreeDepth), {}},
      {{{S(ClusterTreeFurcation), kI64Min}, {S(ClusterTreeDepth), 10}},
       S(ClusterTreeDepth),
       {"The cluster tree depth and furcation do not create a large enough tree (0) to\nhold the "
        "maximum number of clusters (4294967295)."}},
  });
}

// The two rules that divide by another setting check the divisor first, so
// they may run alone; run in order, the divisor's own rule fails first, as
// it always did.
TEST_F(SettingsVerifyTest, DivisorsAreCheckedBeforeTheyDivide) {
  // Zero is not the one divisor to refuse. A cycle size of -524288 divides without trouble, and
  // multiples of 512K are multiples of it too, so a rule that tested just for zero would let it
  // pass. The expected message is the one about the divisor, not one about the setting whose rule
  // runs.
  const struct {
    Change divisor;
    // The setting whose rule divides. It keeps its default, so a failure can come from the divisor
    // alone.
    u32 id;
    const char* message;
    // Where a full verification stops. It differs from id because a rule with a lower id already
    // checks the divisor, and for the cycle size that is the rule of IndexMaxSize.
    u32 first;
  } kCases[] = {
      {{S(IndexCycleSize_), 0},
       S(IndexMinSize),
       "The index cycle size must be at least 512K and no more than 512M.",
       S(IndexMaxSize)},
      {{S(IndexCycleSize_), -524288},
       S(IndexMinSize),
       "The index cycle size must be at least 512K and no more than 512M.",
       S(IndexMaxSize)},
      {{S(BLOBIndexDataBlockSize_), 0},
       S(BLOBTreeRepairBatchBlocks),
       "The BLOB index strand data block size must be between 256 and 1G, and a multiple of 4.",
       S(BLOBIndexDataBlockSize_)},
      // Only the low 32 bits would be divided by: 2^32 would give 0.
      {{S(BLOBIndexDataBlockSize_), i64{1} << 32},
       S(BLOBTreeRepairBatchBlocks),
       "The BLOB index strand data block size must be between 256 and 1G, and a multiple of 4.",
       S(BLOBIndexDataBlockSize_)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    zn_settings* s = zn_settings_create();
    apply(s, c.divisor);
    u64 es = zn_settings_verify(s, c.id);
    // Fatal, because the lines below read the stack and 0 is none. The count is asserted in the
    // same way before message 0 is read.
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), 9u);
    ASSERT_EQ(es_count(es), 1u);
    // Compared directly, without one_line, which works because none of these texts contains a line
    // break.
    EXPECT_STREQ(es_message(es, 0), c.message);

    u32 first = 0;
    u64 all = zn_settings_verify_all(s, &first);
    EXPECT_EQ(first, c.first);
    // The dividing rule must report exactly what the earlier rule reports, so a caller sees the
    // same error whether one rule runs or all do. Rewording one of the two checks breaks this.
    EXPECT_TRUE(es_equal(all, es));
    es_free(all);
    es_free(es);
    zn_settings_destroy(s);
  }
}

// verify_all stops at the lowest failing id, the cross-checks relying on it.
TEST_F(SettingsVerifyTest, VerifyAllStopsAtTheFirstFailureInIdOrder) {
  // In several rows more than one rule would fail, which is what makes the order visible. A
  // critical threshold of 1073741824 is in range but above the default low one, and both threshold
  // rules refuse the pair; the low one has the lower id and is reported. BlockletParser 0 shows a
  // value that its own rule accepts and the first length rule refuses.
  const struct {
    std::vector<Change> changes;
    u32 first;
  } kCases[] = {
      {{{S(BlockletParser), 0}}, S(MinimumBlockletLength)},
      {{{S(IndexCycleMinSplitThreshold_), 4}, {S(IndexCycleMaxSplitThreshold_), 4}},
       S(IndexCycleMinSplitThreshold_)},
      // 768K is a cycle size in range but no multiple of 512K: the minimum
      // index size, a multiple of 512K, is checked before the cycle itself.
      {{{S(IndexCycleSize_), 786432}}, S(IndexMinSize)},
      {{{S(ClusterHeaderRoundUpSize_), 511}}, S(ClusterHeaderLowSpaceThreshold)},
      {{{S(ClusterHeaderCriticalSpaceThreshold), 1073741824}}, S(ClusterHeaderLowSpaceThreshold)},
      {{{S(ClusterHeaderFileCount), 1}}, S(IndexFileCyclesPerRun)},
      {{{S(LiberateBLOBBufferSize), -1}, {S(ClusterCacheIndexMode), 2}}, S(LiberateBLOBBufferSize)},
  };
  for (const auto& c : kCases) {
    zn_settings* s = zn_settings_create();
    for (const Change& ch : c.changes) apply(s, ch);
    u32 first = 0;
    u64 es = zn_settings_verify_all(s, &first);
    EXPECT_NE(es, 0u);
    // Equality here, where run accepts any id up to the failing one. Moving a cross-check to
    // another rule or renumbering settings can change these ids without changing a message, and
    // this is where it shows.
    EXPECT_EQ(first, c.first);
    if (es != 0) es_free(es);
    zn_settings_destroy(s);
  }
}

}  // namespace

// This folder's tests compile together in unity batches: the macro ends here.
#undef S
