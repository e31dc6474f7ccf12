// The received-blocklet check: the batch form answers for each plain
// blocklet what the one-by-one form answers, and leaves compressed ones
// to it.
#include "zarnel/znp4/zn_znp4_received.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "zarnel/session/zn_session_testing.h"

namespace {

using zn_session_testing::text_of;

std::vector<u8> random_bytes(u64 n, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<u8> b(n);
  for (u8& x : b) x = static_cast<u8>(rng());
  return b;
}

zn_parsed_blocklet plain(const std::vector<u8>& data) {
  zn_parsed_blocklet b{};
  b.data = data.data();
  b.length = b.input_length = b.unfiltered_length = data.size();
  b.hash.width = 16;
  signature* s = sg_create(SG_MD5);
  sg_whole(s, data.data(), data.size(), b.hash.bytes);
  sg_destroy(s);
  return b;
}

TEST(Znp4Received, BatchAgreesWithOneByOne) {
  zn_session_testing::start_halvex();
  std::vector<std::vector<u8>> data;
  for (u32 i = 0; i < 7; i++) data.push_back(random_bytes(1000 + 517 * i, 40 + i));
  data.push_back({});  // no data at all, not even of length 0
  std::vector<zn_parsed_blocklet> bs;
  for (const auto& d : data) bs.push_back(plain(d));
  bs[1].hash.bytes[3] ^= 1;               // data that is not what the hash names
  bs[4].data = nullptr;                   // no data
  bs[5].flags |= ZN_BLOCKLET_COMPRESSED;  // left for the one-by-one check
  bs[5].compressed_length = bs[5].length - 1;
  std::vector<zn_parsed_blocklet*> ptrs;
  for (auto& b : bs) ptrs.push_back(&b);
  zn_znp4_received_check batch(SG_MD5, 1 << 16);
  std::vector<u64> errors(bs.size());
  std::unique_ptr<bool[]> checked(new bool[bs.size()]);
  batch.check_plain(ptrs.data(), bs.size(), 1 << 20, errors.data(), checked.get());
  for (size_t i = 0; i < bs.size(); i++) {
    SCOPED_TRACE(i);
    if (i == 5) {
      EXPECT_FALSE(checked[i]);
      EXPECT_EQ(errors[i], 0u);
      continue;
    }
    EXPECT_TRUE(checked[i]);
    zn_znp4_received_check one(SG_MD5, 1 << 16);
    zn_parsed_blocklet copy = bs[i];
    const std::string expected = text_of(one.check(&copy, 1 << 20));
    EXPECT_EQ(text_of(errors[i]), expected);
    EXPECT_EQ(expected.empty(), i != 1 && i != 4 && i != 7) << expected;
  }
}

}  // namespace
