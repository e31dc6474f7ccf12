// Strand reads over damaged files: a system of a few strands whose heap
// file gets random bytes overwritten (bounded rounds, seeded), and heaps
// of pure noise. Every indexed strand is opened, read and sought; each
// answers with its bytes or a damage code, never an assertion, a hang or
// an allocation the file cannot justify.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_test_util.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_strand_fuzz_test {

using hx_strand_test::Bytes;
using hx_strand_test::code_of;
using hx_strand_test::create_files;
using hx_strand_test::kHeap;
using hx_strand_test::kKeyWidth;
using hx_strand_test::make_strand;
using hx_strand_test::open_system;
using hx_strand_test::pattern;
using hx_strand_test::read_all;

// What a read over damaged bytes may answer.
const std::set<u32> kDamage = {0,
                               STRAND_INDEX_CORRUPT,
                               STRAND_DATA_CORRUPT,
                               STRAND_DATA_LIST_CORRUPT,
                               STRAND_DATA_READ,
                               STRAND_EMPTY};

// Opens the system and reads every strand the index names, by iterator,
// reading whole and seeking at random.
void read_everything(const std::string& dir, std::mt19937& r, const std::string& what) {
  hx_strand_system* sys = nullptr;
  u64 es = hx_strand_system_open(&sys, dir.c_str(), nullptr, "s", kKeyWidth, "fuzz", 16, 16, kHeap,
                                 nullptr, nullptr);
  if (es) es_free(es);
  if (sys == nullptr) return;
  hx_strand_iterator* it = nullptr;
  if (code_of(hx_strand_iterator_create(&it, sys, 1, 0, nullptr, nullptr)) == 0) {
    for (int n = 0; n < 64 && !hx_strand_iterator_at_end(it); n++) {
      hx_strand* s = nullptr;
      ASSERT_EQ(code_of(hx_strand_open_from_iterator(it, &s)), 0u) << what;
      u32 c = 0;
      read_all(s, &c);
      EXPECT_EQ(kDamage.count(c), 1u) << what << " read " << c;
      for (int k = 0; k < 4; k++) {
        u64 o = r() % 4000;
        Bytes segment;
        c = code_of(hx_strand_seek(s, nullptr, &o, k % 2 ? &segment : nullptr));
        EXPECT_EQ(kDamage.count(c), 1u) << what << " seek " << c;
      }
      hx_strand_close(s);
      if (code_of(hx_strand_iterator_next(it, nullptr)) != 0) break;
    }
    hx_strand_iterator_destroy(it);
  }
  es = hx_strand_system_verify(sys, true, false, nullptr);
  if (es) es_free(es);
  es = hx_strand_system_close(sys, nullptr, nullptr);
  if (es) es_free(es);
}

class StrandFuzz : public hx_disk_test::MemoryScratchTest {};

TEST_F(StrandFuzz, MutatedHeapsAnswerWithTheirCodes) {
  const std::string base = p("base");
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(create_files(base), 0u);
  hx_strand_system* sys = nullptr;
  ASSERT_EQ(open_system(base, &sys), 0u);
  std::mt19937 r(99);
  for (u64 key = 1; key <= 6; key++) {
    std::vector<Bytes> segments(1 + key % 4);
    for (Bytes& b : segments) b = pattern(1 + r() % 400, r());
    u32 c = 0;
    hx_strand_close(make_strand(sys, key, segments, &c));
    ASSERT_EQ(c, 0u);
  }
  ASSERT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  const std::string heap = hx_disk_test::read_text(base + "/s_data.dat");
  const std::string index = hx_disk_test::read_text(base + "/s_index.dat");
  const std::string journal = hx_disk_test::read_text(base + "/s_index_journal.dat");

  const std::string work = p("work");
  for (int round = 0; round < test_size::Rounds(150); round++) {
    hx_disk_test::remove_tree(work);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    std::string mutated = heap;
    // Mostly small damage inside the data lists, now and then the header.
    const int edits = 1 + static_cast<int>(r() % 6);
    for (int e = 0; e < edits; e++) {
      const u64 at = round % 10 == 0 ? r() % 124 : 124 + r() % (mutated.size() - 124);
      mutated[at] = static_cast<char>(r());
    }
    hx_disk_test::write_text(work + "/s_data.dat", mutated);
    hx_disk_test::write_text(work + "/s_index.dat", index);
    hx_disk_test::write_text(work + "/s_index_journal.dat", journal);
    read_everything(work, r, "round " + std::to_string(round));
  }
}

TEST_F(StrandFuzz, NoiseAsTheHeapAnswersWithACode) {
  std::mt19937 r(7);
  for (int round = 0; round < test_size::Rounds(20); round++) {
    const std::string dir = p("noise" + std::to_string(round));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(create_files(dir), 0u);
    hx_strand_system* sys = nullptr;
    ASSERT_EQ(open_system(dir, &sys), 0u);
    u32 c = 0;
    hx_strand_close(make_strand(sys, 1, {pattern(50, 1), pattern(60, 2)}, &c));
    ASSERT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
    Bytes noise = pattern(124 + 128 * (1 + r() % 8), r());
    hx_disk_test::write_text(dir + "/s_data.dat", std::string(noise.begin(), noise.end()));
    read_everything(dir, r, "noise " + std::to_string(round));
  }
}

}  // namespace hx_strand_fuzz_test
}  // namespace
