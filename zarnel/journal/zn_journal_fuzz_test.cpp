// Recovery over hostile files: journals of 0 to 4 logs whose counts,
// actions, kinds, versions, magic and sequence numbers the field mutator
// rewrites, with the digests recomputed so the reader's own checks must
// refuse them, and blocks dropped or repeated. Every open answers 0, 6 or
// 10004: never an assertion, a crash or another code. The master
// journal's take-in over directories of such files opens whatever is
// corrupt (quarantined once, left in place, the lists incomplete) and
// refuses only a newer format. Seeded: the sanitizer trees run the first
// rounds of the same sequence.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/journal/zn_journal_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

namespace {
namespace zn_journal_fuzz_test {

namespace jt = zn_journal_testing;
using jt::Bytes;

// A valid journal of `logs` logs of random entries (tag width 16).
Bytes random_journal(std::mt19937_64& rng, int logs) {
  std::vector<Bytes> blocks;
  u64 seq = 0;
  for (int l = 0; l < logs; l++) {
    std::vector<jt::Entry> entries;
    u64 used = 1;
    const int want = static_cast<int>(rng() % 40);
    for (int e = 0; e < want; e++) {
      const bool cluster = rng() % 2 == 0;
      jt::Entry entry = cluster ? jt::add_cluster(seq, static_cast<u32>(rng() % 50))
                                : jt::add_tag(seq, Bytes(16, static_cast<u8>(rng() % 8)));
      entry.action = static_cast<u8>(rng() % 2);
      if (used + 10 + entry.key.size() > 496) break;
      used += 10 + entry.key.size();
      entries.push_back(entry);
      seq++;
    }
    blocks.push_back(jt::log_block(entries));
  }
  return jt::journal_file(blocks);
}

// One hostile change: a field of the header or of a log set or flipped,
// its block's digest recomputed; or a block dropped or repeated.
void mutate(std::mt19937_64& rng, Bytes& f) {
  const u64 blocks = f.size() / 512;
  const u64 b = rng() % blocks;
  const u64 base = b * 512;
  const hx_crash::Digest seal = {base, 496, base + 496};
  const auto edit = rng() % 2 == 0 ? hx_crash::Edit::set : hx_crash::Edit::flip;
  switch (rng() % 7) {
    case 0:  // a log's entry count
      hx_crash::mutate_field(f, base, 1, rng() % 256, edit, {seal});
      break;
    case 1:  // an action or kind byte somewhere in the entries
      hx_crash::mutate_field(f, base + 1 + rng() % 495, 1, rng() % 4, edit, {seal});
      break;
    case 2:  // the header's version
      hx_crash::mutate_field(f, 4, 2, rng() % 5, hx_crash::Edit::set, {{0, 496, 496}});
      break;
    case 3:  // the magic, or the version-1 word
      hx_crash::mutate_field(f, 0, 4, rng() % 2 == 0 ? 1 : rng(), hx_crash::Edit::set,
                             {{0, 496, 496}});
      break;
    case 4:  // any field of 1 to 8 bytes, unsealed
      hx_crash::mutate_field(f, rng() % f.size(), 1 + rng() % 8, rng(), edit);
      break;
    case 5:  // a block dropped
      if (blocks > 1) f.erase(f.begin() + base, f.begin() + base + 512);
      break;
    case 6:  // a block repeated
      f.insert(f.begin() + base, f.begin() + base, f.begin() + base + 512);
      break;
  }
}

void write_bytes(const std::string& path, const Bytes& f) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

class JournalFuzz : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
  }
  void TearDown() override {
    zn_statistics_destroy(stats_);
    zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }
  zn_settings* settings_ = zn_settings_create();
  zn_statistics* stats_ = zn_statistics_create();
};

TEST_F(JournalFuzz, HostileFilesAnswerWithCodesOnly) {
  std::mt19937_64 rng(55);
  const std::string name = p("0000.dat");
  int opened = 0, corrupt = 0, newer = 0;
  for (int round = 0; round < test_size::Rounds(1200); round++) {
    SCOPED_TRACE(round);
    Bytes f = random_journal(rng, static_cast<int>(rng() % 5));
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; e++) mutate(rng, f);
    // Half the rounds seal the chain too, so only the content can refuse.
    if (rng() % 2 == 0) jt::reseal_file(f);
    write_bytes(name, f);
    zn_journal* j = nullptr;
    const u64 es = zn_journal_open(name.c_str(), nullptr, settings_, stats_, false, &j);
    if (es == 0) {
      opened++;
      // What was read is usable: the getters work on it, and every tenth
      // is written back (the writer packs what the reader accepted).
      array_destroy(zn_journal_get_blob_tags(j));
      array_destroy(zn_journal_get_cluster_numbers(j));
      (void)zn_journal_is_empty(j);
      ASSERT_EQ(zn_journal_close(j, nullptr, opened % 10 != 0), 0u);
      continue;
    }
    const u32 code = es_code(es);
    es_free(es);
    ASSERT_TRUE(code == ZN_ERROR_CORRUPTION || code == ZN_ERROR_VERSION_TOO_NEW) << code;
    (code == ZN_ERROR_CORRUPTION ? corrupt : newer)++;
  }
  // The mutations reach every answer.
  if (!test_size::kSanitized) {
    EXPECT_GT(opened, 0);
    EXPECT_GT(corrupt, 0);
    EXPECT_GT(newer, 0);
  }
}

TEST_F(JournalFuzz, TakeInQuarantinesWhatIsCorruptAndRefusesOnlyANewerFormat) {
  std::mt19937_64 rng(5502);
  int incomplete = 0, refused = 0;
  for (int round = 0; round < test_size::Rounds(160); round++) {
    SCOPED_TRACE(round);
    const std::string root = p("store" + std::to_string(round)) + "/";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "journal").c_str(), 0755), 0);
    // One to three files, each mutated or not; what each answers alone is
    // what the take-in must make of it.
    const int files = 1 + static_cast<int>(rng() % 3);
    int corrupt = 0;
    bool newer = false;
    std::vector<std::pair<std::string, Bytes>> corrupt_files;
    for (int n = 0; n < files; n++) {
      Bytes f = random_journal(rng, static_cast<int>(rng() % 5));
      if (rng() % 3 != 0) mutate(rng, f);
      if (rng() % 2 == 0) jt::reseal_file(f);
      const std::string name = root + "journal/000" + std::to_string(n) + ".dat";
      write_bytes(name, f);
      zn_journal* j = nullptr;
      const u64 es = zn_journal_open(name.c_str(), nullptr, settings_, stats_, false, &j);
      if (es == 0) {
        ASSERT_EQ(zn_journal_close(j, nullptr, true), 0u);
        continue;
      }
      const u32 code = es_code(es);
      es_free(es);
      if (code == ZN_ERROR_VERSION_TOO_NEW) newer = true;
      if (code == ZN_ERROR_CORRUPTION) {
        corrupt++;
        corrupt_files.emplace_back(name, f);
      }
    }
    hx_quarantine* quarantine = nullptr;
    ASSERT_EQ(hx_quarantine_create(nullptr, 0, (root + "quarantine").c_str(), 1 << 30,
                                   HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine),
              0u);
    zn_states* states = zn_states_create();
    zn_master_journal* master = nullptr;
    const u64 es = zn_master_journal_create(nullptr, root.c_str(), settings_, stats_, states,
                                            (root + "states.dat").c_str(), quarantine, &master);
    if (newer) {
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), ZN_ERROR_VERSION_TOO_NEW);
      es_free(es);
      EXPECT_EQ(master, nullptr);
      refused++;
    } else {
      ASSERT_EQ(es, 0u) << es_message(es, 0);
      EXPECT_EQ(zn_master_journal_is_incomplete(master), corrupt > 0);
      EXPECT_EQ(hx_quarantine_get_event_count(quarantine), corrupt);
      array_destroy(zn_master_journal_get_blob_tags(master));
      array_destroy(zn_master_journal_get_cluster_numbers(master));
      // Each corrupt file is preserved in the quarantine as it was found.
      std::vector<Bytes> preserved;
      for (const auto& e : std::filesystem::recursive_directory_iterator(root + "quarantine")) {
        if (e.path().extension() != ".dat") continue;
        std::ifstream in(e.path(), std::ios::binary);
        preserved.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
      }
      for (const auto& [name, bytes] : corrupt_files)
        EXPECT_NE(std::find(preserved.begin(), preserved.end(), bytes), preserved.end()) << name;
      incomplete += corrupt > 0;
      EXPECT_EQ(zn_master_journal_destroy(master, nullptr), 0u);
    }
    zn_states_destroy(states);
    hx_quarantine_destroy(quarantine);
    hx_disk_test::remove_tree(root);
  }
  if (!test_size::kSanitized) {
    EXPECT_GT(incomplete, 0);
    EXPECT_GT(refused, 0);
  }
}

}  // namespace zn_journal_fuzz_test
}  // namespace
