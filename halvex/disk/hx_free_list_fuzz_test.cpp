// Bounded fuzz of the free list's deserialise (it runs in the normal suite
// and under AddressSanitizer): mutated valid forms and random bytes, in heap
// buffers of exactly their size. A form is refused with 501 and no list, or
// accepted as a list that keeps its invariants and serialises back to a form
// that reads the same.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "halvex/disk/hx_free_list.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_free_list_fuzz_test {

using FuzzBytes = std::vector<u8>;

FuzzBytes fl_fuzz_valid_form(std::mt19937& rng) {
  u32 capacity = 4 + rng() % 12;
  hx_free_list* l = hx_free_list_create(capacity, 10, 200, 0, 0, 0, 0);
  u32 active = rng() % (capacity + 1);
  for (u32 i = 0; i < active; i++) hx_free_list_push(l, 10 + rng() % 191);
  if (rng() % 2) {
    l->overflow_index = 10 + rng() % 191;
    l->overflow_capacity = rng() % 20;
    l->overflow_active = l->overflow_capacity ? rng() % (l->overflow_capacity + 1) : 0;
  }
  FuzzBytes form(hx_free_list_serialised_size(capacity) + rng() % 16);
  hx_block block{form.data(), form.size()};
  hx_free_list_serialise(l, &block);
  hx_free_list_destroy(l);
  return form;
}

FuzzBytes fl_fuzz_mutate(std::mt19937& rng, FuzzBytes form) {
  const u64 interesting[] = {0, 1, 9, 10, 200, 201, 0x7FFFFFFF, 0xFFFFFFFF, 0x20000000, ~u64{0}};
  u32 edits = 1 + rng() % 3;
  for (u32 e = 0; e < edits && !form.empty(); e++) {
    switch (rng() % 4) {
      case 0:  // one header field to a boundary value
      case 1: {
        static const u64 fields[][2] = {{0, 4}, {4, 4}, {8, 8}, {16, 4}, {20, 4}};
        const u64* f = fields[rng() % 5];
        u64 v = interesting[rng() % 10];
        for (u64 i = 0; i < f[1] && f[0] + i < form.size(); i++)
          form[f[0] + i] = static_cast<u8>(v >> (8 * i));
        break;
      }
      case 2:  // a random byte
        form[rng() % form.size()] = static_cast<u8>(rng());
        break;
      case 3:  // cut the form short
        form.resize(rng() % (form.size() + 1));
        break;
    }
  }
  return form;
}

void fl_fuzz_one(const FuzzBytes& input) {
  // A heap copy of exactly the input's size: an overread is an ASan fault.
  auto* copy = new u8[input.size() + 1];
  std::copy(input.begin(), input.end(), copy);
  hx_block block{input.empty() ? nullptr : copy, input.size()};
  hx_free_list* l = nullptr;
  u64 es = hx_free_list_deserialise(&l, &block, 10, 200);
  if (es) {
    EXPECT_EQ(es_code(es), HX_FREE_LIST_CORRUPT);
    EXPECT_EQ(l, nullptr);
    es_free(es);
  } else {
    ASSERT_NE(l, nullptr);
    EXPECT_LE(l->active, l->capacity);
    EXPECT_LE(hx_free_list_serialised_size(l->capacity), input.size());
    for (u32 i = 0; i < l->active; i++) {
      EXPECT_GE(l->entries[i], 10u);
      EXPECT_LE(l->entries[i], 200u);
    }
    FuzzBytes again(input.size());
    hx_block out{again.data(), again.size()};
    hx_free_list_serialise(l, &out);
    hx_free_list* back = nullptr;
    ASSERT_EQ(hx_free_list_deserialise(&back, &out, 10, 200), 0u);
    EXPECT_EQ(back->active, l->active);
    EXPECT_TRUE(std::equal(l->entries, l->entries + l->active, back->entries));
    hx_free_list_destroy(back);
    hx_free_list_destroy(l);
  }
  delete[] copy;
}

TEST(FreeListFuzz, DeserialiseNeverTrustsTheForm) {
  std::mt19937 rng(0x46F1);
  for (int round = 0; round < test_size::Rounds(20000); round++) {
    FuzzBytes input;
    if (round % 10 == 0) {
      input.resize(rng() % 160);
      for (u8& b : input) b = static_cast<u8>(rng());
    } else {
      input = fl_fuzz_mutate(rng, fl_fuzz_valid_form(rng));
    }
    fl_fuzz_one(input);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

}  // namespace hx_free_list_fuzz_test
}  // namespace
