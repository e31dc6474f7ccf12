// Disk heap fuzz (bounded): heaps with random bytes changed (the header's
// digest recomputed half the time, so the damage gets past it) and files
// of random bytes, run through open, data-list, span and free-list reads,
// the start check, the region scan, verification and a full repair. Every
// answer must be a code of the heap's own; under the address sanitizer an overread or a
// wild allocation fails the run. DH_FUZZ_ROUNDS runs more rounds by hand.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_heap_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "testsupport/test_size.h"

namespace dh_fuzz_test {

using Bytes = std::vector<u8>;

const std::set<u32> kHeapCodes = {0, 121, 122, 132, 133, 161};

u32 fuzz_code(u64 es) {
  u32 c = es_code_or_zero(es);
  if (es) es_free(es);
  return c;
}

class DiskHeapFuzzTest : public hx_disk_test::MemoryScratchTest {
 protected:
  // Runs every reader over the file at path_, expecting only heap codes.
  void probe(const std::vector<u64>& addresses, std::mt19937& rng) {
    disk_heap* h = hx_disk_heap_new("fuzz", 128, 8, 2, path_.c_str());
    u32 open = fuzz_code(hx_disk_heap_open(h));
    EXPECT_TRUE(kHeapCodes.count(open)) << open;
    if (hx_disk_heap_is_readable(h)) {
      u64 end = hx_disk_heap_get_file_size(h);
      std::vector<u64> probes = addresses;
      for (int i = 0; i < 8; ++i) probes.push_back(end ? rng() % (end + 256) : rng());
      for (u64 a : probes) {
        Bytes got;
        EXPECT_TRUE(kHeapCodes.count(fuzz_code(hx_disk_heap_read(h, a, &got, nullptr))));
        dh_span span;
        EXPECT_TRUE(
            kHeapCodes.count(fuzz_code(hx_disk_heap_read_span(h, &span, a, true, DH_MODE_DATA))));
        dh_free_list list;
        EXPECT_TRUE(kHeapCodes.count(fuzz_code(hx_disk_heap_read_free_list(h, &list, a))));
        EXPECT_TRUE(kHeapCodes.count(fuzz_code(hx_disk_heap_verify_is_start(h, a))));
      }
      std::vector<u64> hits;
      if (end > 124) {
        EXPECT_TRUE(
            kHeapCodes.count(fuzz_code(hx_disk_heap_scan(h, 124, (end - 124) / 128, &hits))));
      }
      if (hx_disk_heap_is_writable(h)) {
        EXPECT_TRUE(kHeapCodes.count(fuzz_code(hx_disk_heap_verify(h))));
      }
    }
    // A heap that reached writable writes its header and list at close;
    // the next round writes its own image anyway.
    hx_disk_heap_close(h);
  }
  // The heap every round mutates: lists of many sizes, chains, holes.
  void seed(std::vector<u64>* out) {
    path_ = p("heap.dat");
    u64 end = 0;
    ASSERT_EQ(fuzz_code(hx_disk_heap_create(path_.c_str(), 128, 8, 2, &end)), 0u);
    {
      disk_heap* h = hx_disk_heap_new("seed", 128, 8, 2, path_.c_str());
      ASSERT_EQ(fuzz_code(hx_disk_heap_open(h)), 0u);
      std::mt19937 r(5);
      for (int i = 0; i < 24; ++i) {
        Bytes b(r() % 900);
        for (auto& x : b) x = static_cast<u8>(r());
        u64 a = 0;
        ASSERT_EQ(fuzz_code(hx_disk_heap_store(h, b.data(), static_cast<u32>(b.size()), 0, &a)),
                  0u);
        out->push_back(a);
        if (i % 3 == 0) {
          u64 tail = a;
          ASSERT_EQ(fuzz_code(hx_disk_heap_store_incremental(h, &tail, b.data(), 7)), 0u);
        }
        if (i % 4 == 1) {
          ASSERT_EQ(fuzz_code(hx_disk_heap_delete(h, (*out)[i - 1])), 0u);
        }
      }
      ASSERT_EQ(fuzz_code(hx_disk_heap_close_file(h)), 0u);
      hx_disk_heap_close(h);
    }
  }
  // Flips bytes of the sound image, mostly in headers and span heads (the
  // header's digest recomputed half the time), or every tenth round makes a
  // file of random bytes.
  static std::string mutate(const std::string& sound, int round, std::mt19937& rng) {
    std::string img = sound;
    if (round % 10 == 9) {
      img.resize(rng() % 4096);
      for (auto& c : img) c = static_cast<char>(rng());
      return img;
    }
    int flips = 1 + rng() % 6;
    for (int i = 0; i < flips; ++i) {
      u64 at = rng() % img.size();
      // Mostly inside headers and span heads, where a change steers a reader.
      if (rng() % 2) at = (at < 124 ? at : 124 + ((at - 124) / 128) * 128 + rng() % 72);
      img[at % img.size()] = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng());
    }
    if (rng() % 2) sf_md5_buffer(img.data(), 108, reinterpret_cast<u8*>(&img[108]));
    return img;
  }
  std::string path_;
};

TEST_F(DiskHeapFuzzTest, MutatedHeapsAndRandomFilesAnswerWithHeapCodes) {
  std::vector<u64> addresses;
  ASSERT_NO_FATAL_FAILURE(seed(&addresses));
  const std::string sound = hx_disk_test::read_text(path_);
  std::mt19937 rng(11);
  const int rounds =
      getenv("DH_FUZZ_ROUNDS") ? atoi(getenv("DH_FUZZ_ROUNDS")) : test_size::Rounds(300);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::string img = mutate(sound, round, rng);
    hx_disk_test::write_text(path_, img);
    probe(addresses, rng);
    if (HasFatalFailure()) return;
  }
}

// A full repair of mutated heaps and random files: it answers with a heap
// code, and when it succeeds the heap verifies and its blocks are held
// exactly once by the chains it kept, the free-list spans and free runs.
TEST_F(DiskHeapFuzzTest, RepairOfMutatedHeapsLeavesAnExactHeapOrACode) {
  std::vector<u64> addresses;
  ASSERT_NO_FATAL_FAILURE(seed(&addresses));
  const std::string sound = hx_disk_test::read_text(path_);
  std::mt19937 rng(29);
  const int rounds =
      getenv("DH_FUZZ_ROUNDS") ? atoi(getenv("DH_FUZZ_ROUNDS")) / 3 : test_size::Rounds(60);
  int repaired = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    hx_disk_test::write_text(path_, mutate(sound, round, rng));
    disk_heap* h = hx_disk_heap_new("fuzz", 128, 8, 2, path_.c_str());
    dh_testing::KeepLog keep;
    u32 code = dh_testing::run_repair(h, &keep, 1 + round % 2, 1 + rng() % 16);
    EXPECT_TRUE(code == 0 || code == 133) << code;
    if (code == 0) {
      ++repaired;
      EXPECT_EQ(fuzz_code(hx_disk_heap_verify(h)), 0u);
      dh_testing::expect_accounting(h, dh_testing::kept_lists(h, keep));
    }
    hx_disk_heap_close(h);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(repaired, rounds / 2);
}

}  // namespace dh_fuzz_test
