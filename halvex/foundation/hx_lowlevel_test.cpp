/*
 * Checks the low-level helpers against published values, against each other and against what the
 * kernel reports. CRC-32C runs through the tables, the chooser and, where the processor allows,
 * the instruction, and the two paths are then compared on pseudo-random data. For MD5 a helper
 * adds the padding that the transform leaves to its callers, so that whole-message digests can be
 * compared. The stat parser reads fixture files that ProcStatTest writes and later removes, and
 * then the record of the running process.
 */
#include "halvex/foundation/hx_lowlevel.h"
#include "testsupport/scratch_dir.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// ------------------------------------------------------------ CRC-32C

struct CrcCase {
  // A std::string carries its own length, which matters because some cases hold NUL bytes.
  std::string data;
  u32 crc;
};

// Published CRC-32C check values (RFC 3720 appendix B.4 and the standard
// "123456789" check).
std::vector<CrcCase> crc_cases() {
  std::string ascending(32, '\0'), descending(32, '\0');
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<char>(i);
    descending[i] = static_cast<char>(31 - i);
  }
  return {
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
      {descending, 0x113FDB5Cu},
      {"a", 0xC1D04330u},
  };
}

TEST(Crc32cTest, PublishedCheckValues) {
  const bool sse42 = hx_cpu_features() & HX_CPU_SSE42;
  for (const CrcCase& c : crc_cases()) {
    EXPECT_EQ(hx_crc32c_table(c.data.data(), c.data.size(), 0), c.crc) << c.data.size();
    EXPECT_EQ(hx_crc32c(c.data.data(), c.data.size(), 0), c.crc);
    if (sse42) {
      EXPECT_EQ(hx_crc32c_sse42(c.data.data(), c.data.size(), 0), c.crc);
    }
  }
  // The skip comes last so that the table and the chooser are already checked; it only reports
  // that one path did not run.
  if (!sse42) GTEST_SKIP() << "no SSE4.2 on this processor: instruction path not tested";
}

TEST(Crc32cTest, PathsAgreeOnEveryLengthAndAlignment) {
  if (!(hx_cpu_features() & HX_CPU_SSE42)) GTEST_SKIP() << "no SSE4.2 on this processor";
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The spare 16 bytes cover the largest start offset: 7 + 4096 = 4103, within 4112.
  std::vector<unsigned char> data(4096 + 16);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t length : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4096})
      EXPECT_EQ(hx_crc32c_sse42(data.data() + offset, length, 0x12345678u),
                hx_crc32c_table(data.data() + offset, length, 0x12345678u))
          << offset << " " << length;
}

TEST(Crc32cTest, ContinuesAcrossParts) {
  const char text[] = "123456789";
  // "1234" and then "56789" must give the check value of the whole string.
  const u32 first = hx_crc32c(text, 4, 0);
  EXPECT_EQ(hx_crc32c(text + 4, 5, first), 0xE3069283u);
  EXPECT_EQ(hx_crc32c(text, 0, 0xABCDEFu), 0xABCDEFu);
  EXPECT_EQ(hx_crc32c_table(text, 0, 0xABCDEFu), 0xABCDEFu);
}

// ------------------------------------------------------------ MD5

// Full MD5 from the transform, with RFC 1321's padding.
std::string md5_hex(const std::string& message) {
  u32 state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::string padded = message;
  // The 0x80 byte and the zeros stop 8 bytes short of a block end, where the bit count goes, low
  // byte first. "abc" becomes 3 + 1 + 52 + 8 = 64 bytes, one block.
  padded.push_back('\x80');
  while (padded.size() % 64 != 56) padded.push_back('\0');
  const u64 bits = static_cast<u64>(message.size()) * 8;
  for (int i = 0; i < 8; ++i) padded.push_back(static_cast<char>(bits >> (8 * i)));
  hx_md5_transform(state, padded.data(), padded.size() / 64);
  // Holds 32 digits and a terminator. Each snprintf writes two digits and a NUL, which the next
  // one overwrites.
  char hex[33];
  for (int i = 0; i < 16; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x",
                  static_cast<unsigned>((state[i / 4] >> (8 * (i % 4))) & 0xFF));
  return hex;
}

TEST(Md5TransformTest, Rfc1321TestSuite) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(md5_hex(c.message), c.digest) << c.message;
}

TEST(Md5TransformTest, UnalignedBlocksAndZeroCount) {
  // The one extra byte lets three full blocks start at offset 1.
  std::vector<char> buffer(64 * 3 + 1);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 7);
  u32 aligned[4] = {1, 2, 3, 4}, unaligned[4] = {1, 2, 3, 4};
  // Holds the same bytes at the start of its own allocation, so only the alignment differs between
  // the two calls.
  std::vector<char> copy(buffer.begin() + 1, buffer.end());
  hx_md5_transform(aligned, copy.data(), 3);
  hx_md5_transform(unaligned, buffer.data() + 1, 3);
  EXPECT_EQ(std::memcmp(aligned, unaligned, sizeof aligned), 0);
  u32 untouched[4] = {1, 2, 3, 4};
  hx_md5_transform(untouched, buffer.data(), 0);
  EXPECT_EQ(untouched[0], 1u);
}

// ------------------------------------------------------------ CPU, thread id

TEST(CpuTest, CachedMaskEqualsProbe) {
  EXPECT_EQ(hx_cpu_features(), hx_cpu_probe());
  EXPECT_EQ(hx_cpu_features(), hx_cpu_features());
#if defined(__x86_64__)
  EXPECT_TRUE(hx_cpu_features() & HX_CPU_SSE2);  // every x86-64 has it
#endif
}

TEST(ThreadIdTest, IsTheKernelIdOfTheCallingThread) {
  EXPECT_EQ(hx_thread_id(), static_cast<i64>(syscall(SYS_gettid)));
  EXPECT_EQ(hx_thread_id(), hx_thread_id());
  i64 other = 0;
  // The join makes sure that other is written before it is read. A different id there shows that
  // the cache belongs to each thread and not to the process.
  std::thread([&] { other = hx_thread_id(); }).join();
  EXPECT_NE(other, hx_thread_id());
  EXPECT_NE(other, 0);
}

// ------------------------------------------------------------ /proc/<pid>/stat

class ProcStatTest : public ::testing::Test {
 protected:
  std::string write_fixture(const std::string& text) {
    std::string path = test_scratch::path("hx_proc_stat_XXXXXX");
    // mkstemp replaces the X characters in place, so path holds the real file name from here on.
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // Remembered so that TearDown can remove the file, even when an expectation fails.
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : paths_) unlink(p.c_str());
  }
  std::vector<std::string> paths_;
};

// The 39 values that follow the name, which with the pid and the name make the 41 fields expected
// below. The one after 250 is 2^64 - 1, which fits only an unsigned 64-bit field.
const char kTail[] =
    " S 1 1234 1234 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 3 0 777 123456789 250 18446744073709551615 "
    "1 2 3 4 5 0 0 "
    "0 0 0 0 0 17 2 0 0\n";

TEST_F(ProcStatTest, NamesWithBlanksAndParenthesesDoNotShiftFields) {
  struct Case {
    const char* name;
  } cases[] = {{"zarnel"}, {"my prog"}, {"a) (b"}, {"))"}};
  // The last two names contain ')', so a parser that stopped at the first one would cut the name
  // short and misread the fields after it.
  for (const Case& c : cases) {
    const std::string path = write_fixture(std::string("4321 (") + c.name + ")" + kTail);
    hx_proc_stat r;
    EXPECT_EQ(hx_proc_stat_read_path(&r, path.c_str()), 41) << c.name;
    EXPECT_EQ(r.pid, 4321);
    EXPECT_STREQ(r.command, c.name);
    EXPECT_EQ(r.state, 'S');
    EXPECT_EQ(r.num_threads, 3);
    EXPECT_EQ(r.starttime, 777u);
    EXPECT_EQ(r.vsize, 123456789u);
    EXPECT_EQ(r.rss, 250);
    EXPECT_EQ(r.processor, 2);
  }
}

TEST_F(ProcStatTest, FailuresAndShortFiles) {
  hx_proc_stat r;
  EXPECT_EQ(hx_proc_stat_read_path(nullptr, "/proc/self/stat"), -1);
  EXPECT_EQ(hx_proc_stat_read_path(&r, "/nonexistent/stat"), -2);
  EXPECT_EQ(hx_proc_stat_read_path(&r, write_fixture("").c_str()), -5);
  // The pid, the name, the state and two numbers make 5. The record was cleared first, so vsize is
  // 0 here and not left over from an earlier read.
  EXPECT_EQ(hx_proc_stat_read_path(&r, write_fixture("12 (x) R 1 2\n").c_str()), 5);
  EXPECT_EQ(r.vsize, 0u);
}

TEST_F(ProcStatTest, OwnProcessHasAVirtualSize) {
  hx_proc_stat r;
  // At least 23 fields are needed for hx_proc_stat_vsize to report a size instead of 0.
  EXPECT_GE(hx_proc_stat_read(&r), 23);
  EXPECT_EQ(r.pid, getpid());
  EXPECT_GT(hx_process_memory_size(), 0u);
}

}  // namespace
