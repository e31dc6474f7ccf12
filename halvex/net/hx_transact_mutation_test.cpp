// Bounded fuzzing of the receiver: recorded parcel streams (plain,
// compressed, encrypted with a fixed key) are mutated field by field, both
// CRCs recomputed (and the stream re-encrypted) after each mutation, so the
// mutations reach the flag, length and decompression checks. Runs in the
// AddressSanitizer subset of CI.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact_parcel_test_support.h"

namespace {

using hx_test::Bytes;
using hx_test::Craft;
using hx_test::StreamMode;

Bytes compressed_block(u32 id, const Bytes& plain) {
  Bytes out(plain.size() + 32);
  u64 length = 0;
  u64 es =
      compress_compress_this(id, 2, plain.data(), plain.size(), out.data(), out.size(), &length);
  if (es) es_free(es);
  out.resize(length);
  return out;
}

// A valid recorded transaction: data on several channels, an EOC, the EOT,
// and the start of the next transaction.
std::vector<Craft> recorded(StreamMode mode, std::mt19937& rng) {
  std::vector<Craft> out;
  u32 number = 0;
  auto add = [&](u32 txn, u16 ch, u16 flags, Bytes data) {
    Craft c;
    c.number = ++number;
    c.transaction = txn;
    c.channel = ch;
    c.flags = flags;
    c.data = std::move(data);
    out.push_back(c);
  };
  Bytes text;
  for (int i = 0; i < 400; i++) text.push_back(u8("parcel text "[i % 12]));
  const u32 codecs[] = {COMPRESS_FAST_GZIP, COMPRESS_LZ_JB, COMPRESS_TOOFAST};
  for (int i = 0; i < 6; i++) {
    if (mode == StreamMode::compressed) {
      add(1, 1, PARCEL_FLAG_COMPRESSED,
          compressed_block(codecs[rng() % 3], Bytes(text.begin(), text.begin() + 50 * (i + 1))));
    } else {
      add(1, u16(1 + i % 3), 0, Bytes(text.begin(), text.begin() + 30 * i + 1));
    }
  }
  add(1, 2, PARCEL_FLAG_EOC, Bytes{1, 2, 3});
  add(1, 0, PARCEL_FLAG_EOT, {});
  add(2, 3, 0, Bytes{4, 5});
  return out;
}

void mutate_parcels(std::vector<Craft>& parcels, std::mt19937& rng) {
  if (parcels.empty()) return;
  Craft& c = parcels[rng() % parcels.size()];
  switch (rng() % 10) {
    case 0:
      if (!c.data.empty()) c.data[rng() % c.data.size()] ^= u8(1 + rng() % 255);
      break;
    case 1: {
      static const u16 flags[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 0x10, 0xFFFF};
      c.flags = flags[rng() % 13];
      break;
    }
    case 2:
      c.channel = u16(rng() % 40);
      break;
    case 3:
      c.number += (rng() % 2) ? 1 : -1;
      break;
    case 4: {
      static const i64 lengths[] = {0, 1, 31, 32, 33, 0xFFFF, 0x1000000, 0x1000001, 0xFFFFFFFF};
      c.length = (rng() % 2) ? lengths[rng() % 9] : i64(c.data.size()) + i64(rng() % 17) - 8;
      if (c.length < 0) c.length = 0;
      break;
    }
    case 5:
      c.data.resize(rng() % (c.data.size() + 40));
      break;
    case 6:
      // The compressed block's own header: its lengths and CRCs, the CRC
      // fixed up half of the time.
      if (c.data.size() >= 32) {
        c.data[5 + rng() % 16] ^= u8(1 + rng() % 255);
        if (rng() % 2) hx_test::put32(&c.data[28], u32(crc32(0, c.data.data(), 28)));
      }
      break;
    case 7:
      c.transaction += (rng() % 2) ? 1 : -1;
      break;
    case 8:
      parcels.erase(parcels.begin() + long(rng() % parcels.size()));
      break;
    default: {
      Craft copy = c;
      parcels.insert(parcels.begin() + long(rng() % parcels.size()), copy);
    }
  }
}

TEST(TransactMutationTest, ReceiverHoldsItsInvariants) {
  std::mt19937 rng(20261213);
  es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
  std::set<std::string> reached;
  for (StreamMode mode : {StreamMode::plain, StreamMode::compressed, StreamMode::encrypted}) {
    // The recorded stream itself is received whole.
    std::vector<Craft> base = recorded(mode, rng);
    EXPECT_EQ(hx_test::receive_all_checked(hx_test::serialise(base, mode), mode), "");
    for (int round = 0; round < 1500; round++) {
      std::vector<Craft> parcels = base;
      int n = 1 + int(rng() % 3);
      for (int k = 0; k < n; k++) mutate_parcels(parcels, rng);
      Bytes stream = hx_test::serialise(parcels, mode);
      if (rng() % 8 == 0 && !stream.empty()) stream.resize(rng() % stream.size());
      std::string failure;
      std::string broke = hx_test::receive_all_checked(stream, mode, &failure);
      ASSERT_EQ(broke, "") << "mode " << int(mode) << " round " << round;
      reached.insert(failure);
    }
  }
  // The mutations got past the CRCs to the checks behind them.
  for (const char* check :
       {"Parcel has EOT + non-zero block length.", "Parcel has bad channel number.",
        "Received compressed inbound parcel for an uncompressed channel.",
        "Received uncompressed inbound parcel for a compressed channel.",
        "Parcel has length that is too big (sanity check).", "Out of parcel space.",
        "Channel has EOC set.", "Header CRC check failed."}) {
    EXPECT_TRUE(reached.count(check)) << check;
  }
}

}  // namespace
