// Free lists: the serialised form built from its table, what a damaged form
// answers, the three balances and the misuse that asserts.
#include "halvex/disk/hx_free_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"

namespace {
namespace hx_free_list_test {

using Bytes = std::vector<u8>;

// Every test gives back every block it took.
class FreeListTest : public ::testing::Test {
 protected:
  // The block count before the test body must match the count after it, so a leaked block fails
  // its own test.
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

// Writes the low width bytes of v, lowest first, whatever the host's byte order: with width 4,
// 0x20000000 becomes 00 00 00 20. Nothing checks the range, so at + width must not pass the end of
// b.
void fl_put(Bytes& b, u64 at, u64 v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// A serialised list laid out by hand from the format's table.
Bytes fl_form(u64 size, u32 capacity, u32 active, u64 overflow, u32 ocap, u32 oactive,
              const std::vector<u64>& slots) {
  // Starting from zeros leaves unnamed slots and the bytes past the last slot at zero, which lets
  // tests compare whole buffers. size must be at least 24 + 8 x slots.size(), whatever active
  // says.
  Bytes b(size, 0);
  fl_put(b, 0, capacity, 4);
  fl_put(b, 4, active, 4);
  fl_put(b, 8, overflow, 8);
  fl_put(b, 16, ocap, 4);
  fl_put(b, 20, oactive, 4);
  for (size_t i = 0; i < slots.size(); i++) fl_put(b, 24 + 8 * i, slots[i], 8);
  return b;
}

hx_block fl_block(Bytes& b) { return hx_block{b.data(), b.size()}; }

std::vector<u64> fl_entries(const hx_free_list* l) {
  return std::vector<u64>(l->entries, l->entries + l->active);
}

// A list of `capacity` holding `entries` bottom first, with overflow fields.
hx_free_list* fl_make(u32 capacity, std::vector<u64> entries, u64 overflow = 0, u32 ocap = 0,
                      u32 oactive = 0) {
  // Created empty and then filled by pushes, so each entry passes the push checks: values from 1
  // to 1000, and no more than capacity of them.
  hx_free_list* l = hx_free_list_create(capacity, 1, 1000, 0, overflow, ocap, oactive);
  for (u64 e : entries) hx_free_list_push(l, e);
  return l;
}

std::vector<u64> fl_run(u64 first, u64 count) {
  std::vector<u64> v;
  for (u64 i = 0; i < count; i++) v.push_back(first + i);
  return v;
}

TEST_F(FreeListTest, SerialisesCapacityEightHoldingThreeIntoOneHundredBytes) {
  hx_free_list* l = fl_make(8, {7, 9, 11}, 40, 12, 5);
  // The 0xEE filling shows up any byte left unwritten. Capacity 8 takes 24 + 8 x 8 = 88 bytes, and
  // the expected form is zero in the five empty slots and in the last 12 bytes.
  Bytes out(100, 0xEE);
  hx_block block = fl_block(out);
  hx_free_list_serialise(l, &block);
  EXPECT_EQ(out, fl_form(100, 8, 3, 40, 12, 5, {7, 9, 11}));

  hx_free_list* back = nullptr;
  ASSERT_EQ(hx_free_list_deserialise(&back, &block, 1, 1000), 0u);
  EXPECT_EQ(back->capacity, 8u);
  EXPECT_EQ(fl_entries(back), (std::vector<u64>{7, 9, 11}));
  EXPECT_EQ(back->overflow_index, 40u);
  EXPECT_EQ(back->overflow_capacity, 12u);
  EXPECT_EQ(back->overflow_active, 5u);
  hx_free_list_destroy(back);
  hx_free_list_destroy(l);
}

TEST_F(FreeListTest, BufferSizeGivesCapacity) {
  // The header takes 24 bytes and each entry 8, so 56 bytes give (56 - 24) / 8 = 4 entries, while
  // 55 leave room for only three and are refused.
  hx_free_list* l = hx_free_list_create_for_buffer(56, 1, 10);
  EXPECT_EQ(hx_free_list_get_capacity(l), 4u);
  EXPECT_TRUE(hx_free_list_is_exhausted(l));
  hx_free_list_destroy(l);
  EXPECT_EQ(hx::assertion_message([] { hx_free_list_create_for_buffer(55, 1, 10); }),
            "Buffer too small.");
  // 3 is shorter than the header itself; 3 - 24 in unsigned arithmetic would wrap and look like a
  // huge capacity.
  EXPECT_EQ(hx::assertion_message([] { hx_free_list_create_for_buffer(3, 1, 10); }),
            "Buffer too small.");
}

TEST_F(FreeListTest, PushRangePopsAscending) {
  hx_free_list* l = fl_make(8, {});
  // The list is last in, first out, so for 10 to come off first the range has to be stored as 12,
  // 11, 10.
  hx_free_list_push_range(l, 10, 3);
  std::vector<u64> popped(3);
  for (u64& p : popped) hx_free_list_pop(l, &p);
  EXPECT_EQ(popped, (std::vector<u64>{10, 11, 12}));
  hx_free_list_destroy(l);
}

struct DamagedForm {
  const char* name;
  Bytes form;
  std::vector<std::string> messages;  // oldest first
};

class FreeListDamaged : public FreeListTest, public ::testing::WithParamInterface<DamagedForm> {};

TEST_P(FreeListDamaged, RefusedWith501AndNoList) {
  Bytes form = GetParam().form;
  hx_block block = fl_block(form);
  // Starts as a non-null dummy that is never dereferenced, so the nullptr check passes only if the
  // call clears it.
  hx_free_list* l = reinterpret_cast<hx_free_list*>(1);
  u64 es = hx_free_list_deserialise(&l, &block, 5, 100);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(es_code(es), HX_FREE_LIST_CORRUPT);
  std::vector<std::string> got;
  for (u64 i = 0; i < es_count(es); i++) got.emplace_back(es_message(es, i));
  EXPECT_EQ(got, GetParam().messages);
  es_free(es);
}

const char* const kLength = "Free list creation failed, length error.";
// An entry outside the range gives two messages, first which side it fell on and then this one; a
// bad overflow index gives only its own.
const char* const kRange = "Free list creation failed, values out of range.";

// Indexes may run from 5 to 100, so 4 and 101 are the nearest refused values, yet an overflow
// index of 0 draws no complaint. Capacity 8 needs 88 of the 100 bytes, while 10 needs 104. The
// 23-byte form is made directly because fl_form would write past its end.
INSTANTIATE_TEST_SUITE_P(
    Table, FreeListDamaged,
    ::testing::Values(
        DamagedForm{
            "OverflowAboveMax", fl_form(100, 8, 0, 101, 4, 0, {}), {"Overflow index too big."}},
        DamagedForm{
            "OverflowBelowMin", fl_form(100, 8, 0, 4, 4, 0, {}), {"Overflow index too small."}},
        DamagedForm{"CapacityPastBlock", fl_form(100, 10, 0, 0, 0, 0, {}), {kLength}},
        // 24 + 8 x capacity wraps in 32 bits; in 64 it is far past the block.
        DamagedForm{"CapacityWrapsIn32Bits", fl_form(100, 0x20000000, 0, 0, 0, 0, {}), {kLength}},
        DamagedForm{"CapacityAllOnes", fl_form(100, 0xFFFFFFFF, 0, 0, 0, 0, {}), {kLength}},
        DamagedForm{"ActiveAboveCapacity", fl_form(100, 8, 9, 0, 0, 0, {}), {kLength}},
        DamagedForm{"OverflowActiveAboveCapacity", fl_form(100, 8, 0, 50, 4, 5, {}), {kLength}},
        DamagedForm{"ShorterThanHeader", Bytes(23, 0), {kLength}},
        DamagedForm{"EntryBelowMin",
                    fl_form(100, 8, 2, 0, 0, 0, {6, 4}),
                    {"Free list contains entry too low.", kRange}},
        DamagedForm{"EntryAboveMax",
                    fl_form(100, 8, 2, 0, 0, 0, {101, 6}),
                    {"Free list contains entry too high.", kRange}}),
    [](const ::testing::TestParamInfo<DamagedForm>& info) { return std::string(info.param.name); });

TEST_F(FreeListTest, SlotsPastActiveAreNotChecked) {
  Bytes form = fl_form(100, 8, 1, 0, 0, 0, {7, 9999});
  hx_block block = fl_block(form);
  hx_free_list* l = nullptr;
  ASSERT_EQ(hx_free_list_deserialise(&l, &block, 5, 100), 0u);
  EXPECT_EQ(fl_entries(l), std::vector<u64>{7});
  hx_free_list_destroy(l);
}

// One balance: the list and overflow before, what each holds after.
struct BalanceCase {
  const char* name;
  u32 list_capacity;
  u32 list_active;
  u32 overflow_capacity;
  u32 overflow_active;
  // True when the overflow survives; false when its entries and its own block number all go into
  // the list.
  bool keep;
  u32 list_after;
  u32 overflow_after;
};

class FreeListBalance : public FreeListTest, public ::testing::WithParamInterface<BalanceCase> {};

TEST_P(FreeListBalance, LeavesListHalfFull) {
  const BalanceCase& c = GetParam();
  // The overflow lives in block 900 and links on to block 950.
  hx_free_list* l = fl_make(c.list_capacity, fl_run(100, c.list_active), 900, c.overflow_capacity,
                            c.overflow_active);
  hx_free_list* o = fl_make(c.overflow_capacity, fl_run(500, c.overflow_active), 950, 16, 3);
  // Set to the opposite of the expected answer, so the check fails if the call leaves it
  // unwritten.
  bool keep = !c.keep;
  hx_free_list_balance(l, o, &keep);
  EXPECT_EQ(keep, c.keep);
  EXPECT_EQ(l->active, c.list_after);
  EXPECT_EQ(o->active, c.overflow_after);
  if (keep) {
    EXPECT_EQ(l->overflow_index, 900u);
    // The list's record must follow the overflow's real count, because hx_free_list_balance_buffer
    // refuses a block whose count differs.
    EXPECT_EQ(l->overflow_active, o->active);
  } else {
    // Linked past the folded overflow, whose block is free again.
    EXPECT_EQ(l->entries[l->active - 1], 900u);
    EXPECT_EQ(l->overflow_index, 950u);
    EXPECT_EQ(l->overflow_capacity, 16u);
    EXPECT_EQ(l->overflow_active, 3u);
  }
  hx_free_list_destroy(o);
  hx_free_list_destroy(l);
}

// Half of capacity 16 is 8, and only moves of exactly the need or the excess end there. A fold
// adds the overflow's entries plus one for its freed block: 6 + 4 + 1 = 11 and 0 + 3 + 1 = 4.
// Filling the overflow takes 8 from 15 and leaves 7.
INSTANTIATE_TEST_SUITE_P(Table, FreeListBalance,
                         ::testing::Values(
                             // need 5, quarter 4, 20 - 5 >= 4: five move.
                             BalanceCase{"RefillFromOverflow", 16, 3, 32, 20, true, 8, 15},
                             // need 2, the overflow would keep 2 < 4 and 6 + 4 < 16: fold it.
                             BalanceCase{"FoldNearlyEmptyOverflow", 16, 6, 32, 4, false, 11, 0},
                             // The overflow holds fewer than needed: fold.
                             BalanceCase{"FoldShortOverflow", 16, 0, 32, 3, false, 4, 0},
                             // Excess 7, room 28, room - excess >= quarter: exactly the excess.
                             BalanceCase{"SpillExcess", 16, 15, 32, 4, true, 8, 11},
                             // Excess 7, room 8, 8 - 7 < quarter 2: fill the overflow.
                             BalanceCase{"SpillFillsOverflow", 16, 15, 8, 0, true, 7, 8}),
                         [](const ::testing::TestParamInfo<BalanceCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FreeListTest, CreateOverflowPopsItsBlockAndFillsIt) {
  hx_free_list* l = fl_make(16, fl_run(100, 16), 77, 10, 10);
  hx_free_list* o = nullptr;
  // The 88-byte buffer gives (88 - 24) / 8 = 8 entries. Of the 16 held, the top one is popped to
  // be the new overflow's block, eight move into it and seven stay.
  hx_free_list_create_overflow(l, 88, &o);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->capacity, 8u);
  EXPECT_EQ(o->active, 8u);
  EXPECT_EQ(l->active, 7u);
  EXPECT_EQ(l->overflow_index, 115u);  // the top entry became the block
  EXPECT_EQ(l->overflow_capacity, 8u);
  EXPECT_EQ(l->overflow_active, 8u);
  // The new list sits at the head of the chain.
  EXPECT_EQ(o->overflow_index, 77u);
  EXPECT_EQ(o->overflow_capacity, 10u);
  EXPECT_EQ(o->overflow_active, 10u);
  hx_free_list_destroy(o);

  // At or below half + 1 nothing happens.
  hx_free_list* small = fl_make(16, fl_run(100, 9));
  // o still holds the pointer to the list just destroyed, so the nullptr below shows that the call
  // writes it even when it moves nothing. 9 is exactly 16 / 2 + 1.
  hx_free_list_create_overflow(small, 88, &o);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(small->active, 9u);
  hx_free_list_destroy(small);
  hx_free_list_destroy(l);
}

TEST_F(FreeListTest, BalanceBufferWritesBackTheSurvivingOverflow) {
  hx_free_list* l = fl_make(16, fl_run(100, 3), 900, 32, 20);
  Bytes form = fl_form(280, 32, 20, 0, 0, 0, fl_run(500, 20));
  hx_block block = fl_block(form);
  bool keep = false;
  ASSERT_EQ(hx_free_list_balance_buffer(l, 900, &block, &keep), 0u);
  EXPECT_TRUE(keep);
  EXPECT_EQ(l->active, 8u);
  // Five entries move, taking the list from 3 to 8 and the overflow from 20 to 15. The expected
  // form is zero from slot 15 on, so the moved entries must also be wiped from the block.
  EXPECT_EQ(form, fl_form(280, 32, 15, 0, 0, 0, fl_run(500, 15)));
  hx_free_list_destroy(l);
}

TEST_F(FreeListTest, BalanceBufferRefusesCountsTheListDidNotRecord) {
  // One below and one above the 20 the block really holds, so the counts must be equal and not
  // merely within a limit.
  for (u32 recorded : {19u, 21u}) {
    hx_free_list* l = fl_make(16, fl_run(100, 3), 900, 32, recorded);
    Bytes form = fl_form(280, 32, 20, 0, 0, 0, fl_run(500, 20));
    Bytes before = form;
    hx_block block = fl_block(form);
    bool keep = false;
    u64 es = hx_free_list_balance_buffer(l, 900, &block, &keep);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), HX_FREE_LIST_CORRUPT);
    EXPECT_STREQ(es_message(es, 0), "Free list balancing failed, data corrupt.");
    // A refusal must come before any entry moves: the list keeps its 3 and the block its bytes.
    EXPECT_EQ(l->active, 3u);
    EXPECT_EQ(form, before);
    es_free(es);
    hx_free_list_destroy(l);
  }
}

struct MaxCase {
  const char* name;
  u64 new_max;
  u32 code;
  const char* message;
};

class FreeListMax : public FreeListTest, public ::testing::WithParamInterface<MaxCase> {};

TEST_P(FreeListMax, LowersOnlyPastWhatItHolds) {
  const MaxCase& c = GetParam();
  // The highest entry is 40 and the overflow is block 30, so a maximum of 40 still fits and 39
  // does not. 29 lies below both, and the expected message shows the overflow is reported first.
  hx_free_list* l = fl_make(8, {5, 40}, 30, 4, 1);
  u64 es = hx_free_list_set_max_index(l, c.new_max);
  EXPECT_EQ(es_code_or_zero(es), c.code);
  if (es) {
    EXPECT_STREQ(es_message(es, 0), c.message);
    EXPECT_EQ(l->max_index, 1000u);
    es_free(es);
  } else {
    EXPECT_EQ(l->max_index, c.new_max);
  }
  hx_free_list_destroy(l);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FreeListMax,
    ::testing::Values(MaxCase{"Raise", 5000, 0, ""}, MaxCase{"LowerToTopEntry", 40, 0, ""},
                      MaxCase{"BelowEntry", 39, HX_FREE_LIST_MAX_INDEX,
                              "Existing entry larger than new free list max index."},
                      MaxCase{"BelowOverflow", 29, HX_FREE_LIST_MAX_INDEX,
                              "Overflow buffer index larger than new free list max index."}),
    [](const ::testing::TestParamInfo<MaxCase>& info) { return std::string(info.param.name); });

struct MisuseCase {
  const char* name;
  std::function<void(hx_free_list* full, hx_free_list* empty)> call;
  const char* message;
};

class FreeListMisuse : public FreeListTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(FreeListMisuse, Asserts) {
  hx_free_list* full = fl_make(4, {1, 2, 3, 4});
  hx_free_list* empty = fl_make(4, {});
  EXPECT_EQ(hx::assertion_message([&] { GetParam().call(full, empty); }), GetParam().message);
  // Both lists are destroyed after the assertion, so a misused call must leave them fit to free
  // and must not keep a block of its own.
  hx_free_list_destroy(empty);
  hx_free_list_destroy(full);
}

// The source comes first in hx_free_list_transfer: the empty list has no entry to give, and the
// full list passed as both has four to give but no room to take one. 1001 and 0 lie just outside
// fl_make's range. CreateInconsistent asks for 5 active entries in a capacity of 4.
INSTANTIATE_TEST_SUITE_P(
    Table, FreeListMisuse,
    ::testing::Values(
        MisuseCase{"PushFull", [](hx_free_list* f, hx_free_list*) { hx_free_list_push(f, 5); },
                   "Attempt to push overflowing free list."},
        MisuseCase{"PushAboveMax",
                   [](hx_free_list*, hx_free_list* e) { hx_free_list_push(e, 1001); },
                   "Attempt to add an index higher than allowed."},
        MisuseCase{"PushBelowMin", [](hx_free_list*, hx_free_list* e) { hx_free_list_push(e, 0); },
                   "Attempt to add an index lower than allowed."},
        MisuseCase{"PopEmpty",
                   [](hx_free_list*, hx_free_list* e) {
                     u64 i;
                     hx_free_list_pop(e, &i);
                   },
                   "Attempt to pop underflowing free list."},
        MisuseCase{"TransferFromShortSource",
                   [](hx_free_list* f, hx_free_list* e) { hx_free_list_transfer(e, f, 1); },
                   "Transfer too large for source."},
        MisuseCase{"TransferIntoFullDestination",
                   [](hx_free_list* f, hx_free_list*) { hx_free_list_transfer(f, f, 1); },
                   "Transfer too large for destination."},
        MisuseCase{"SerialiseIntoSmallBlock",
                   [](hx_free_list* f, hx_free_list*) {
                     // One byte short: a capacity of 4 serialises to 24 + 8 x 4 = 56 bytes.
                     Bytes b(55);
                     hx_block block = fl_block(b);
                     hx_free_list_serialise(f, &block);
                   },
                   "Block too small."},
        MisuseCase{"CreateInconsistent",
                   [](hx_free_list*, hx_free_list*) { hx_free_list_create(4, 1, 9, 5, 0, 0, 0); },
                   "Inconsistent lengths."}),
    [](const ::testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

}  // namespace hx_free_list_test
}  // namespace
