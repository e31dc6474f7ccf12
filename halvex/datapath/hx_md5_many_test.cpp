// Batch MD5: every kernel gives the digests of sf_md5_buffer, whatever the
// mix of record lengths and counts, and the vector self-check catches a
// batch function that does not.
#include "halvex/datapath/hx_md5_many.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_sf_md.h"
#include "halvex/foundation/hx_assert.h"

namespace {

struct Kernel {
  const char* name;
  sf_md5_many_fn fn;
  bool usable;  // this processor and system can run it
};

const Kernel kAllKernels[] = {
    {"scalar", sf_md5_many_scalar, true},
    {"sse2", sf_md5_many_sse2, true},
    {"avx2", sf_md5_many_avx2, sf_md5_many_avx2_usable()},
    {"avx512", sf_md5_many_avx512, sf_md5_many_avx512_usable()},
    {"dispatch", sf_md5_many_isal, true},
};

// The kernels this machine can run; the others are named by
// KernelsThisMachineCannotRun.
std::vector<Kernel> kernels() {
  std::vector<Kernel> k;
  for (const Kernel& kernel : kAllKernels) {
    if (kernel.usable) k.push_back(kernel);
  }
  return k;
}

// Hashes `lengths` records cut from random data (at odd offsets, so no
// record is aligned) with `fn` and compares each with sf_md5_buffer.
void expect_serial_digests(const Kernel& k, const std::vector<u64>& lengths, u64 seed) {
  u64 total = 0;
  for (u64 n : lengths) total += n + 3;
  std::vector<u8> data(total + 1);
  std::mt19937_64 rng(seed);
  for (auto& b : data) b = static_cast<u8>(rng());
  std::vector<u8> answers(16 * lengths.size(), 0xEE);
  std::vector<sg_many_record> records;
  u64 at = 1;
  for (u64 i = 0; i < lengths.size(); ++i) {
    records.push_back({data.data() + at, lengths[i], answers.data() + 16 * i});
    at += lengths[i] + 3;
  }
  k.fn(records.data(), records.size());
  for (u64 i = 0; i < lengths.size(); ++i) {
    u8 serial[16];
    sf_md5_buffer(records[i].data, lengths[i], serial);
    ASSERT_EQ(0, std::memcmp(serial, answers.data() + 16 * i, 16))
        << k.name << ": record " << i << " of " << lengths.size() << ", length " << lengths[i];
  }
}

TEST(Md5Many, PaddingBoundaryLengths) {
  // 55/56 and 119/120 switch between one and two padding blocks.
  const std::vector<u64> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129};
  for (const Kernel& k : kernels()) expect_serial_digests(k, lengths, 1);
}

TEST(Md5Many, EveryCountUpToSeventy) {
  std::mt19937_64 rng(2);
  for (u64 count = 0; count <= 70; ++count) {
    std::vector<u64> lengths;
    for (u64 i = 0; i < count; ++i) lengths.push_back(rng() % 3000);
    for (const Kernel& k : kernels()) expect_serial_digests(k, lengths, count);
  }
}

// One long record among short ones keeps one lane busy while the others
// cycle through the rest; a batch of equal lengths finishes all lanes in
// the same round.
TEST(Md5Many, UnevenAndEvenBatches) {
  std::vector<u64> uneven = {200000};
  for (int i = 0; i < 40; ++i) uneven.push_back(100 + 37 * i);
  uneven.push_back(150000);
  const std::vector<u64> even(64, 8192);
  for (const Kernel& k : kernels()) {
    expect_serial_digests(k, uneven, 3);
    expect_serial_digests(k, even, 4);
  }
}

TEST(Md5Many, FlexSizedBatchesOfSixtyFour) {
  std::mt19937_64 rng(5);
  for (int batch = 0; batch < 8; ++batch) {
    std::vector<u64> lengths;
    for (int i = 0; i < 64; ++i) lengths.push_back(512 + rng() % 7681);
    for (const Kernel& k : kernels()) expect_serial_digests(k, lengths, batch);
  }
}

TEST(Md5Many, ZeroRecordsAndOneEmptyRecord) {
  for (const Kernel& k : kernels()) {
    k.fn(nullptr, 0);
    u8 digest[16];
    sg_many_record record = {nullptr, 0, digest};
    k.fn(&record, 1);
    u8 serial[16];
    sf_md5_buffer("", 0, serial);
    EXPECT_EQ(0, std::memcmp(digest, serial, 16)) << k.name;
  }
}

TEST(Md5Many, VectorSelfCheckPassesForEveryKernel) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  for (const Kernel& k : kernels()) EXPECT_NO_THROW(sf_md5_vector_test(k.fn)) << k.name;
}

void broken_batch(sg_many_record* records, u64 count) {
  sf_md5_many_scalar(records, count);
  if (count > 3) static_cast<u8*>(records[3].answer)[0] ^= 1;
}

TEST(Md5Many, VectorSelfCheckCatchesAWrongDigest) {
  const std::string message = hx::assertion_message([] { sf_md5_vector_test(broken_batch); });
  EXPECT_EQ(message.rfind("Vector hash 3 (", 0), 0u) << message;
}

TEST(Md5Many, KernelsThisMachineCannotRun) {
  std::string missing;
  for (const Kernel& kernel : kAllKernels) {
    if (!kernel.usable) missing += std::string(missing.empty() ? "" : ", ") + kernel.name;
  }
  if (!missing.empty()) GTEST_SKIP() << "not tested, the processor or system lacks: " << missing;
}

// Batch shapes around the lane counts (8, 16, 32): one record, a lane's
// worth, one more than the lanes, records that all end in the same round,
// one long record that outlives every other lane, and more records than
// the lanes' ordering window.
TEST(Md5Many, BatchShapesAroundTheLaneCounts) {
  struct Shape {
    const char* name;
    std::vector<u64> lengths;
  };
  std::vector<u64> long_last(31, 64);
  long_last.push_back(70000);
  std::vector<u64> long_first = {70000};
  for (int i = 0; i < 40; ++i) long_first.push_back(static_cast<u64>(i));
  std::vector<u64> two_windows;  // records are ordered by length 256 at a time
  for (u64 i = 0; i < 300; ++i) two_windows.push_back((i * 37) % 700);
  const Shape shapes[] = {
      {"one record of one block", {64}},
      {"one record of 100000 bytes", {100000}},
      {"32 empty records", std::vector<u64>(32, 0)},
      {"33 empty records", std::vector<u64>(33, 0)},
      {"32 records of 55 bytes", std::vector<u64>(32, 55)},
      {"32 records of 56 bytes", std::vector<u64>(32, 56)},
      {"33 records of 4096 bytes", std::vector<u64>(33, 4096)},
      {"65 records of 1 byte", std::vector<u64>(65, 1)},
      {"31 one-block records and a long one", long_last},
      {"a long record and 40 short ones", long_first},
      {"300 records of mixed lengths", two_windows},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const Kernel& k : kernels()) expect_serial_digests(k, shape.lengths, 6);
  }
}

TEST(Md5Many, DispatchNamesItsKernel) {
  const std::string name = sf_md5_many_kernel_name();
  const char* widest = sf_md5_many_avx512_usable() ? "avx512"
                       : sf_md5_many_avx2_usable() ? "avx2"
                                                   : "sse2";
  EXPECT_EQ(name, widest);
}

}  // namespace
