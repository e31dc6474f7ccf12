// Decoder fuzz of the RLC and Verdel bitmap forms, bounded so that it runs
// in the normal suite (and under AddressSanitizer in CI): structured
// mutations of valid forms (header fields T, N, K, k, truncation, codes
// past T) and random bytes. Any malformed form must give false, never an
// overread, a crash or an assertion.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "halvex/datapath/hx_bitmap_decode_fuzz.h"
#include "halvex/foundation/hx_assert.h"

namespace {

using Bytes = std::vector<u8>;

Bytes valid_form(std::mt19937& rng, bool verdel) {
  for (;;) {
    u64 n = 16 + rng() % 64;
    Bytes plain(n);
    u32 density = rng() % 40;
    for (u64 i = 0; i < n * 8; ++i)
      if (rng() % 1000 < density) plain[i / 8] |= u8(0x80 >> (i % 8));
    Bytes form(n);
    u64 length;
    bool ok = verdel ? cf_verdel_compress(plain.data(), n, form.data(), n, &length)
                     : cf_rlc_bitmap_compress(plain.data(), n, form.data(), n, &length);
    if (!ok) continue;
    form.resize(length);
    return form;
  }
}

void put_form_be32(Bytes& b, u64 at, u32 v) {
  if (b.size() < at + 4) return;
  b[at] = u8(v >> 24);
  b[at + 1] = u8(v >> 16);
  b[at + 2] = u8(v >> 8);
  b[at + 3] = u8(v);
}

Bytes mutate_form(std::mt19937& rng, Bytes form) {
  u32 small[] = {0, 1, 15, 16, 127, 128, 129, 255, 256, 0x7FFFFFFF, 0xFFFFFFFF};
  auto pick = [&] { return rng() % 2 ? small[rng() % 11] : u32(rng()); };
  switch (rng() % 8) {
    case 0:
      put_form_be32(form, 0, pick());
      break;  // T
    case 1:
      put_form_be32(form, 4, pick());
      break;  // N
    case 2:
      put_form_be32(form, 8, pick());
      break;  // K
    case 3:
      put_form_be32(form, 12, rng() % 40);
      break;  // k
    case 4:
      form.resize(rng() % (form.size() + 1));
      break;  // truncation
    case 5:   // codes past T
      put_form_be32(form, 0, u32((form.size() * 8) - rng() % 8));
      if (!form.empty()) form.back() |= u8(rng());
      break;
    case 6:
      if (!form.empty()) form[rng() % form.size()] ^= u8(1 << (rng() % 8));
      break;
    case 7:
      form.push_back(u8(rng()));
      break;
  }
  return form;
}

TEST(BitmapDecodeFuzzTest, MutatedFormsAndRandomBytesAreRefusedSafely) {
  hx::ScopedAssertionHandler throwing(as_throwing_handler);  // an assertion fails the test
  std::mt19937 rng(29);
  for (int i = 0; i < 20000; ++i) {
    Bytes form = valid_form(rng, i % 2 == 0);
    int rounds = 1 + rng() % 3;
    for (int j = 0; j < rounds; ++j) form = mutate_form(rng, form);
    ASSERT_TRUE(hx_bitmap_decode_one(form.data(), form.size())) << "case " << i;
  }
  for (int i = 0; i < 20000; ++i) {
    Bytes form(rng() % 48);
    for (u8& b : form) b = u8(rng());
    if (form.size() >= 16 && i % 2) {
      // Random bytes behind a header that passes the length checks.
      put_form_be32(form, 0, u32(form.size() * 8 - rng() % 8));
      put_form_be32(form, 4, u32(form.size() * 8 + 8 + rng() % 256));
      put_form_be32(form, 12, rng() % 8);
    }
    ASSERT_TRUE(hx_bitmap_decode_one(form.data(), form.size())) << "random " << i;
  }
}

}  // namespace
