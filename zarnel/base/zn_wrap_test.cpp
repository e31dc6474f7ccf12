/*
 * Runs the zn_wrap_ functions against a real scratch directory and checks three things after a
 * call: its result, the counters it moved and what is left on disk. A wrapper returns zero for
 * success or an error stack that the caller must free, so failures go through helpers that check
 * the code and then release the stack. The file tests share a fixture that owns the directory and
 * the statistics object and reports counter changes since it was last asked, which makes the order
 * of those questions part of a test. Test hooks and the memory limit act beyond one call and are
 * switched back before results are checked.
 */
#include "zarnel/base/zn_wrap.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_hash_thread.h"
#include "halvex/datapath/hx_rw_thread.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_shared_memory.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"

namespace {

// ------------------------------------------------------------ the rule

TEST(ErrorNumberRule, RecodesByTableAndKeepsTheMessages) {
  struct Case {
    // The code the stack is created with; expected is what must stand in its place after the
    // recoding.
    u32 halvex;
    u32 critical;
    u32 expected;
  };
  // The flag matters for a full disk and for the fallback, where it picks the STORE or the FILE
  // code; lack of resources and corruption give one code either way. The last row shows that
  // recoding twice loses detail: a disk-full code already translated comes out as plain store I/O.
  const Case cases[] = {
      {ES_OUT_OF_SPACE, 1, ZN_ERROR_STORE_DISK_FULL},
      {ES_OUT_OF_SPACE, 0, ZN_ERROR_FILE_DISK_FULL},
      {ES_OUT_OF_RESOURCES, 1, ZN_ERROR_OUT_OF_SYSTEM_RESOURCES},
      {ES_OUT_OF_RESOURCES, 0, ZN_ERROR_OUT_OF_SYSTEM_RESOURCES},
      {ES_DATA_CORRUPTION, 1, ZN_ERROR_CORRUPTION},
      {ES_DATA_CORRUPTION, 0, ZN_ERROR_CORRUPTION},
      {ES_NOT_FOUND, 1, ZN_ERROR_STORE_IO},
      {ES_NOT_FOUND, 0, ZN_ERROR_FILE_IO},
      {ES_GENERAL, 0, ZN_ERROR_FILE_IO},
      {ES_NO_CODE, 1, ZN_ERROR_STORE_IO},
      {ZN_ERROR_FILE_DISK_FULL, 1, ZN_ERROR_STORE_IO},  // a block-store code is "other" too
  };
  for (const Case& c : cases) {
    u64 es = es_create(c.halvex, "first");
    es_add(es, "second");
    // The same handle must come back, because the stack is changed in place and there is still one
    // owner and one es_free.
    EXPECT_EQ(zn_wrap_set_error_number(es, c.critical), es);
    EXPECT_EQ(es_code(es), c.expected) << c.halvex << " critical " << c.critical;
    ASSERT_EQ(es_count(es), 2u);
    EXPECT_STREQ(es_message(es, 0), "first");
    EXPECT_STREQ(es_message(es, 1), "second");
    es_free(es);
  }
  // Zero means no error and passes through, so a caller can hand over a result without testing it
  // first.
  EXPECT_EQ(zn_wrap_set_error_number(0, 1), 0u);
}

// ------------------------------------------------------------ files

class Wrap : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, so without a scratch directory no statistics object is made and
  // the test body does not run.
  void SetUp() override {
    scratch_ = hx_disk_test::make_scratch();
    if (scratch_.empty()) GTEST_SKIP() << "no disk scratch directory";
    s_ = zn_statistics_create();
  }
  // Runs after a skipped SetUp too, hence both checks: s_ is then still null and scratch_ empty.
  void TearDown() override {
    if (s_ != nullptr) zn_statistics_destroy(s_);
    if (!scratch_.empty()) hx_disk_test::remove_tree(scratch_);
  }
  std::string path(const std::string& name) const { return scratch_ + "/" + name; }

  // The counters that moved since the last call, by id.
  std::map<u32, i64> moved() {
    // An id not seen before reads as zero from last_, so the first call reports totals since the
    // start. Each call also moves the baseline: after one open it returns {ZN_STAT_OPEN_COUNT: 1},
    // and asked again at once it returns an empty map. Tests use that to throw away the counts of
    // their preparation.
    std::map<u32, i64> out;
    for (u32 id = 0; id < ZN_STATISTICS_COUNT; id++) {
      const i64 now = zn_statistics_get(s_, id);
      if (now != last_[id]) out[id] = now - last_[id];
      last_[id] = now;
    }
    return out;
  }
  // Takes over the stack. EXPECT rather than ASSERT lets the function go on to es_free after
  // reporting the text.
  void expect_ok(u64 es) {
    EXPECT_EQ(es, 0u) << (es != 0 ? es_text(es, 3) : "");
    if (es != 0) es_free(es);
  }
  // Checks the code and frees the stack.
  void expect_code(u64 es, u32 code) {
    // ASSERT leaves just this helper, before a zero reaches es_code or es_free; the calling test
    // carries on.
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), code) << es_text(es, 3);
    es_free(es);
  }

  std::string scratch_;
  zn_statistics* s_ = nullptr;
  // Baseline of moved(): the value of each counter when it was last asked.
  std::map<u32, i64> last_;
};

TEST_F(Wrap, EachWrapperCountsWhatItDid) {
  const std::string a = path("a.txt");
  const std::string b = path("b.txt");
  const std::string dir = path("d");
  file_object* f = nullptr;
  rope* line = rope_create(nullptr);
  rope* whole = rope_create(nullptr);
  u8 buffer[64] = {};
  u64 got = 0;
  bool flag = false;
  u8 type = 0;

  // counted is the complete map of changes, so a counter that moves without being listed fails the
  // step as well.
  struct Step {
    const char* name;
    std::function<u64()> call;
    std::map<u32, i64> counted;
  };
  // The steps are one sequence and cannot be reordered: the first creates a.txt, "open" sets f for
  // the line, seek and write steps until "close", the copies make b.txt, the rename puts it over
  // a.txt and the delete removes that. Likewise "dir create" serves the two directory steps after
  // it, and "shrink" needs the allocated file.
  const std::vector<Step> steps = {
      {"write whole",
       [&] {
         // The text is 12 bytes in two lines of 6, which is where the later counts come from: 12
         // for a whole read, 6 for the first line with its newline, 6 for the read at offset 6.
         return zn_wrap_file_write_whole(s_, nullptr, 0, 0, a.c_str(), FILE_BINARY,
                                         reinterpret_cast<const u8*>("hello\nworld\n"), 12, &got);
       },
       {{ZN_STAT_OPEN_COUNT, 1}, {ZN_STAT_WRITE_COUNT, 1}, {ZN_STAT_WRITE_BYTES, 12}}},
      {"read whole",
       [&] { return zn_wrap_file_read_whole(s_, nullptr, 0, 0, a.c_str(), 0, whole); },
       {{ZN_STAT_OPEN_COUNT, 1}, {ZN_STAT_READ_COUNT, 1}, {ZN_STAT_READ_BYTES, 12}}},
      {"load",
       [&] {
         // The buffer has room for 64 bytes and the file has 12, yet one read is counted here,
         // where the read buffer step below counts two.
         return zn_wrap_file_load(s_, nullptr, 0, 0, a.c_str(), sizeof buffer, buffer, &got, &flag);
       },
       {{ZN_STAT_OPEN_COUNT, 1}, {ZN_STAT_READ_COUNT, 1}, {ZN_STAT_READ_BYTES, 12}}},
      {"read buffer (the read that finds the end counts too)",
       [&] {
         return zn_wrap_file_read_buffer(s_, nullptr, 0, 0, a.c_str(), 0, buffer, sizeof buffer,
                                         &got);
       },
       {{ZN_STAT_OPEN_COUNT, 1}, {ZN_STAT_READ_COUNT, 2}, {ZN_STAT_READ_BYTES, 12}}},
      {"open",
       [&] { return zn_wrap_file_open(s_, nullptr, 0, 0, a.c_str(), FILE_RDWR | FILE_BINARY, &f); },
       {{ZN_STAT_OPEN_COUNT, 1}}},
      {"read line",
       [&] { return zn_wrap_file_read_line(s_, nullptr, 0, 0, f, 1, line, 100); },
       {{ZN_STAT_READ_COUNT, 1}, {ZN_STAT_READ_BYTES, 6}}},
      {"seek",
       [&] { return zn_wrap_file_seek(s_, nullptr, 0, 0, f, 0, 2); },
       {{ZN_STAT_SEEK_COUNT, 1}}},
      {"write",
       [&] { return zn_wrap_file_write(s_, nullptr, 0, 0, f, "abc", 3); },
       {{ZN_STAT_WRITE_COUNT, 1}, {ZN_STAT_WRITE_BYTES, 3}}},
      {"write line (newline not counted)",
       [&] { return zn_wrap_file_write_line(s_, nullptr, 0, 0, f, "four"); },
       {{ZN_STAT_WRITE_COUNT, 1}, {ZN_STAT_WRITE_BYTES, 4}}},
      {"seek to start",
       [&] { return zn_wrap_file_seek(s_, nullptr, 0, 0, f, 0, 0); },
       {{ZN_STAT_SEEK_COUNT, 1}}},
      {"read",
       [&] { return zn_wrap_file_read(s_, nullptr, 0, 0, f, buffer, 5, &got); },
       {{ZN_STAT_READ_COUNT, 1}, {ZN_STAT_READ_BYTES, 5}}},
      {"close (uncounted)", [&] { return zn_wrap_file_close_named(s_, nullptr, 0, 0, f); }, {}},
      {"read at",
       [&] { return zn_wrap_file_read_at(s_, nullptr, 0, 0, a.c_str(), 6, 6, 0, buffer, &got); },
       {{ZN_STAT_OPEN_COUNT, 1},
        {ZN_STAT_SEEK_COUNT, 1},
        {ZN_STAT_READ_COUNT, 1},
        {ZN_STAT_READ_BYTES, 6}}},
      {"truncate",
       [&] { return zn_wrap_file_truncate(s_, nullptr, 0, 0, a.c_str(), 4); },
       {{ZN_STAT_TRUNCATE_COUNT, 1}}},
      {"exists",
       [&] { return zn_wrap_file_exists(s_, nullptr, 0, 0, a.c_str(), &flag); },
       {{ZN_STAT_OPEN_COUNT, 1}}},
      {"get type",
       [&] { return zn_wrap_file_get_type(s_, nullptr, 0, 0, a.c_str(), true, &type); },
       {{ZN_STAT_OPEN_COUNT, 2}}},
      {"copy to a new target",
       [&] { return zn_wrap_file_copy(s_, nullptr, 0, 0, a.c_str(), b.c_str()); },
       {{ZN_STAT_OPEN_COUNT, 2}}},
      {"copy over an existing target",
       [&] { return zn_wrap_file_copy(s_, nullptr, 0, 0, a.c_str(), b.c_str()); },
       {{ZN_STAT_OPEN_COUNT, 2}, {ZN_STAT_DELETE_COUNT, 1}}},
      {"rename",
       [&] { return zn_wrap_file_rename(s_, nullptr, 0, 0, b.c_str(), a.c_str()); },
       {{ZN_STAT_RENAME_COUNT, 1}}},
      {"delete",
       [&] { return zn_wrap_file_delete(s_, nullptr, 0, 0, a.c_str(), FT_FILE, false); },
       {{ZN_STAT_DELETE_COUNT, 1}}},
      {"dir create",
       [&] { return zn_wrap_dir_create(s_, nullptr, 0, 0, dir.c_str(), FT_DIRECTORY); },
       {{ZN_STAT_OPEN_COUNT, 1}}},
      {"dir exists",
       [&] { return zn_wrap_dir_exists(s_, nullptr, 0, 0, dir.c_str(), &flag); },
       {{ZN_STAT_OPEN_COUNT, 1}}},
      {"dir sync",
       [&] { return zn_wrap_dir_sync(s_, nullptr, 0, 0, dir.c_str()); },
       {{ZN_STAT_OPEN_COUNT, 1}}},
      {"create allocated",
       [&] {
         // The temporary string from path() lives until the whole call expression ends, so its
         // c_str() stays valid while the wrapper runs.
         return zn_wrap_file_create_allocated(s_, nullptr, 0, 0, path("alloc").c_str(), 8192, true);
       },
       {{ZN_STAT_ALLOC_NEW_COUNT, 1}, {ZN_STAT_ALLOC_BYTES, 8192}}},
      {"shrink",
       [&] { return zn_wrap_file_shrink(s_, nullptr, 0, 0, path("alloc").c_str(), &got, &flag); },
       {{ZN_STAT_UNALLOC_COUNT, 1}}},
  };
  // moved() is asked after each step, so the counts of one step cannot leak into the next.
  for (const Step& step : steps) {
    expect_ok(step.call());
    EXPECT_EQ(moved(), step.counted) << step.name;
  }
  // The rope was filled by the second step and still holds that text, although a.txt has been
  // rewritten, truncated and deleted since.
  EXPECT_STREQ(rope_cstr(whole), "hello\nworld\n");
  rope_destroy(line);
  rope_destroy(whole);
}

TEST_F(Wrap, CreateAllocatedExtendsOnlyWhenAsked) {
  for (const bool extend : {true, false}) {
    const std::string name = path(extend ? "extended" : "kept");
    // Longer than the 8192 bytes asked for, so old content left in place would show up as the
    // wrong size or as x characters.
    hx_disk_test::write_text(name, std::string(20000, 'x'));  // emptied first
    expect_ok(zn_wrap_file_create_allocated(s_, nullptr, 0, 0, name.c_str(), 8192, extend));
    // Compares length and content at once: 8192 zero bytes when extended, an empty string when
    // not.
    EXPECT_EQ(hx_disk_test::read_text(name), std::string(extend ? 8192 : 0, '\0')) << extend;
    // Kept empty, the file still has its space: the size asked for is
    // allocated (the scratch is a real disk, which allocates ahead).
    struct stat st;
    // stat counts st_blocks in units of 512 bytes, so 8192 bytes are at least 16 units; a file
    // system may round up, hence no exact comparison.
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    if (!extend) {
      EXPECT_GE(static_cast<u64>(st.st_blocks) * 512, 8192u);
    }
  }
}

TEST_F(Wrap, BulkCreationCountsFilesAndBytes) {
  rope* p1 = rope_create(path("m1").c_str());
  rope* p2 = rope_create(path("m2").c_str());
  // The elements hold pointers to the ropes, so the ropes are destroyed only after the call.
  file_alloc_element list[2] = {{p1, 4096, FT_FILE}, {p2, 1000, FT_FILE}};
  expect_ok(zn_wrap_file_create_allocated_many(s_, nullptr, 0, 0, list, 2));
  // The byte counter takes the sizes as asked for, 4096 + 1000 = 5096, without rounding.
  // ZN_STAT_ALLOC_NEW_COUNT is not in the map: a bulk creation does not count as single ones.
  const std::map<u32, i64> expected = {{ZN_STAT_BULK_ALLOC_COUNT, 1},
                                       {ZN_STAT_BULK_ALLOC_FILES_COUNT, 2},
                                       {ZN_STAT_ALLOC_BYTES, 5096}};
  EXPECT_EQ(moved(), expected);
  // Made ahead of their content: empty, so nothing reads back from them.
  for (const char* name : {"m1", "m2"}) {
    struct stat st;
    ASSERT_EQ(stat(path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, 0) << name;
  }
  rope_destroy(p1);
  rope_destroy(p2);
}

TEST_F(Wrap, WithoutStatisticsNothingIsCounted) {
  // s_ exists but is not passed, so a counter that moved anyway would show in moved(). The null
  // written-length pointer is accepted too.
  expect_ok(zn_wrap_file_write_whole(nullptr, nullptr, 0, 0, path("x").c_str(), FILE_BINARY,
                                     reinterpret_cast<const u8*>("x"), 1, nullptr));
  expect_ok(zn_wrap_file_delete(nullptr, nullptr, 0, 0, path("x").c_str(), FT_FILE, false));
  EXPECT_TRUE(moved().empty());
}

TEST_F(Wrap, FailuresAreCountedAndRecodedByTheCriticalFlag) {
  const std::string missing = path("missing");
  const std::string other = path("other");
  // Each round must empty moved() before the next begins, as both expect the same counts.
  for (u32 critical : {0u, 1u}) {
    const u32 io = critical != 0 ? ZN_ERROR_STORE_IO : ZN_ERROR_FILE_IO;
    file_object* f = nullptr;
    expect_code(
        zn_wrap_file_open(s_, nullptr, 0, critical, missing.c_str(), FILE_RDONLY | FILE_BINARY, &f),
        io);
    // A failed open leaves the caller's pointer null, so there is nothing to close.
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(moved().empty()) << "an open counts on success only";

    // Unlike the open above, a rename is counted even when it fails.
    const u64 es = zn_wrap_file_rename(s_, nullptr, 0, critical, missing.c_str(), other.c_str());
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), io);
    const u64 n = es_count(es);
    // Keeps n - 2 from wrapping around below zero, n being unsigned.
    ASSERT_GE(n, 2u);
    // Messages are appended, so the wrapper's own two are the last: first the reference, then the
    // sentence with the names. What the layer below said comes before them and is not pinned here.
    EXPECT_STREQ(es_message(es, n - 2), "Internal reference #5BD2D47A.");
    EXPECT_EQ(std::string(es_message(es, n - 1)),
              "Error renaming file from \"" + missing + "\" to \"" + other + "\".");
    es_free(es);
    EXPECT_EQ(moved(), (std::map<u32, i64>{{ZN_STAT_RENAME_COUNT, 1}}));
  }
}

TEST_F(Wrap, CreateFlagFailureNamesTheFile) {
  // The parent directories do not exist, so even FILE_CREATE cannot make the file.
  const std::string bad = path("no/such/file");
  file_object* f = nullptr;
  const u64 es =
      zn_wrap_file_open(s_, nullptr, 0, 0, bad.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY, &f);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_FILE_IO);
  // With FILE_CREATE among the flags the last message speaks of creating the file; the test looks
  // at that message alone because the number below it may vary.
  EXPECT_EQ(std::string(es_message(es, es_count(es) - 1)), "Error creating file \"" + bad + "\".");
  es_free(es);
}

TEST_F(Wrap, AWriteToAFullDiskIsTheDiskFullCodeOfItsFlag) {
  for (u32 critical : {0u, 1u}) {
    file_object* f = nullptr;
    // On Linux /dev/full opens normally and refuses writes for lack of space. FILE_UNBUFFERED
    // matters: three bytes would otherwise fit a buffer and the error would come later than the
    // write being checked.
    expect_ok(zn_wrap_file_open(s_, nullptr, 0, critical, "/dev/full",
                                FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED, &f));
    expect_code(zn_wrap_file_write(s_, nullptr, 0, critical, f, "abc", 3),
                critical != 0 ? ZN_ERROR_STORE_DISK_FULL : ZN_ERROR_FILE_DISK_FULL);
    // The close succeeds because the refused bytes were not kept in a buffer to be flushed.
    expect_ok(zn_wrap_file_close(s_, nullptr, 0, critical, f));
    // Counted although it failed; no bytes went out.
    EXPECT_EQ(moved(), (std::map<u32, i64>{{ZN_STAT_OPEN_COUNT, 1}, {ZN_STAT_WRITE_COUNT, 1}}));
  }
}

TEST_F(Wrap, AFullDiskDuringACopyIsRecodedToo) {
  hx_disk_test::write_text(path("src"), "data");
  // The fault stays set beyond this call, so it is cleared straight after the copy and before the
  // result is checked.
  file_tree_set_test_faults(FILE_TREE_FAULT_WRITE);
  const u64 es = zn_wrap_file_copy(s_, nullptr, 0, 1, path("src").c_str(), path("dst").c_str());
  file_tree_set_test_faults(0);
  // Passing critical as 1 gives the STORE form of the disk-full code.
  expect_code(es, ZN_ERROR_STORE_DISK_FULL);
}

// ------------------------------------------------------------ atomic replace

class Replace : public Wrap {
 protected:
  // Names in the scratch directory: a leftover temporary would show here.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* d = opendir(scratch_.c_str());
    while (dirent* e = readdir(d)) {
      // Drops "." and "..", which a directory listing contains as well.
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order, and the tests compare with a sorted list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Masks out the file type bits, leaving the permissions with the set-id and sticky bits. The
  // zeroed struct makes a failed stat come out as mode 0.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(Replace, CountsAsTheWrapperItReplacesAndKeepsTheMode) {
  const std::string target = path("settings.dat");
  const std::string backup = path("backup.dat");
  u64 written = 0;
  // target_text is what the target holds after the step, checked in the copy steps too, where the
  // target is the source and must not change.
  struct Step {
    const char* name;
    std::function<u64()> call;
    std::map<u32, i64> counted;
    std::string target_text;
  };
  const std::vector<Step> steps = {
      {"new file from a buffer",
       [&] {
         return zn_wrap_file_replace(s_, nullptr, 0, 0, target.c_str(), FILE_BINARY,
                                     reinterpret_cast<const u8*>("first"), 5, &written);
       },
       {{ZN_STAT_OPEN_COUNT, 1}, {ZN_STAT_WRITE_COUNT, 1}, {ZN_STAT_WRITE_BYTES, 5}},
       "first"},
      {"shorter content over it",
       [&] {
         // Shorter on purpose: written over "first" in place without a truncation, "2nd" would
         // leave "2ndst".
         return zn_wrap_file_replace(s_, nullptr, 0, 0, target.c_str(), FILE_BINARY,
                                     reinterpret_cast<const u8*>("2nd"), 3, &written);
       },
       {{ZN_STAT_OPEN_COUNT, 1}, {ZN_STAT_WRITE_COUNT, 1}, {ZN_STAT_WRITE_BYTES, 3}},
       "2nd"},
      {"copy to a new target",
       [&] { return zn_wrap_file_replace_copy(s_, nullptr, 0, 0, target.c_str(), backup.c_str()); },
       {{ZN_STAT_OPEN_COUNT, 2}},
       "2nd"},
      {"copy over an existing target",
       [&] { return zn_wrap_file_replace_copy(s_, nullptr, 0, 0, target.c_str(), backup.c_str()); },
       {{ZN_STAT_OPEN_COUNT, 2}, {ZN_STAT_DELETE_COUNT, 1}},
       "2nd"},
  };
  // The steps build on each other: the two copies read what the second step wrote, and the delete
  // of the last step is counted because the third has already made the backup.
  for (const Step& step : steps) {
    expect_ok(step.call());
    EXPECT_EQ(moved(), step.counted) << step.name;
    EXPECT_EQ(hx_disk_test::read_text(target), step.target_text) << step.name;
  }
  // Still the value from the second step, since the copies take no length pointer.
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(hx_disk_test::read_text(backup), "2nd");
  // Exactly the two files remain, so four replaces have left no temporary among the names listed.
  EXPECT_EQ(names(), (std::vector<std::string>{"backup.dat", "settings.dat"}));

  // A file its owner keeps private stays private across a rewrite.
  chmod(target.c_str(), 0600);
  // The two modes differ so that the copy below shows whose mode wins: the backup must stay 0640
  // and not take 0600 from its source.
  chmod(backup.c_str(), 0640);
  expect_ok(zn_wrap_file_replace(s_, nullptr, 0, 0, target.c_str(), FILE_BINARY,
                                 reinterpret_cast<const u8*>("x"), 1, nullptr));
  expect_ok(zn_wrap_file_replace_copy(s_, nullptr, 0, 0, target.c_str(), backup.c_str()));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(backup), 0640u);
}

TEST_F(Replace, AFailureBetweenWriteAndRenameLeavesTheOldFileWhole) {
  const std::string target = path("states.dat");
  const std::string source = path("source.dat");
  hx_disk_test::write_text(target, "old content");
  hx_disk_test::write_text(source, "copied content");
  for (u32 critical : {0u, 1u}) {
    // The switch covers both replaces, one from a buffer and one from a file, and goes off again
    // before anything is checked.
    zn_wrap_set_test_replace_fail_before_rename(true);
    const u64 a = zn_wrap_file_replace(s_, nullptr, 0, critical, target.c_str(), FILE_BINARY,
                                       reinterpret_cast<const u8*>("new"), 3, nullptr);
    const u64 b =
        zn_wrap_file_replace_copy(s_, nullptr, 0, critical, source.c_str(), target.c_str());
    zn_wrap_set_test_replace_fail_before_rename(false);
    const u32 code = critical != 0 ? ZN_ERROR_STORE_IO : ZN_ERROR_FILE_IO;
    // Both failures carry the I/O code of the flag, whichever way the new content was supplied.
    expect_code(a, code);
    expect_code(b, code);
    // Read after two failed attempts on the same target, whose new contents, "new" and "copied
    // content", must both be absent.
    EXPECT_EQ(hx_disk_test::read_text(target), "old content");
    EXPECT_EQ(names(), (std::vector<std::string>{"source.dat", "states.dat"}));
  }
}

TEST_F(Replace, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string target = path("settings.dat");
  hx_disk_test::write_text(target, "old");
  // A source that is not there: the copy fails before anything is renamed.
  expect_code(zn_wrap_file_replace_copy(s_, nullptr, 0, 0, path("missing").c_str(), target.c_str()),
              ZN_ERROR_FILE_IO);
  // Now the source exists but writing the copy fails, so the error arises while the new file is
  // being filled.
  file_tree_set_test_faults(FILE_TREE_FAULT_WRITE);
  const u64 es = zn_wrap_file_replace_copy(s_, nullptr, 0, 1, target.c_str(), path("b").c_str());
  file_tree_set_test_faults(0);
  expect_code(es, ZN_ERROR_STORE_DISK_FULL);
  // Into a directory that does not exist: nothing to leave behind.
  expect_code(zn_wrap_file_replace(s_, nullptr, 0, 0, path("no/such").c_str(), FILE_BINARY,
                                   reinterpret_cast<const u8*>("x"), 1, nullptr),
              ZN_ERROR_FILE_IO);
  EXPECT_EQ(hx_disk_test::read_text(target), "old");
  // "b" must be absent as well: a failed copy to a new name leaves neither a part of the file nor
  // a temporary.
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.dat"}));
}

TEST_F(Wrap, AnExistingDirectoryIsCodeTwo) {
  const std::string dir = path("d");
  expect_ok(zn_wrap_dir_create(s_, nullptr, 0, 0, dir.c_str(), FT_DIRECTORY));
  // ZN_ERROR_EXISTS does not depend on the flag, unlike the I/O and disk-full codes.
  for (u32 critical : {0u, 1u}) {
    expect_code(zn_wrap_dir_create(s_, nullptr, 0, critical, dir.c_str(), FT_DIRECTORY),
                ZN_ERROR_EXISTS);
  }
  // One creation that worked and two that failed make three: this wrapper counts its open whatever
  // the outcome, while zn_wrap_file_open counts successes.
  EXPECT_EQ(moved(), (std::map<u32, i64>{{ZN_STAT_OPEN_COUNT, 3}}));
}

TEST_F(Wrap, ReadAtAMissingFileIsSuccessWithNothingReadAndAWarning) {
  // The log writes into the stream and the stream into the rope. They are taken down in that
  // order, and the rope last, because its text is read after the other two are gone.
  rope* text = rope_create(nullptr);
  o_stream* stream = os_create();
  os_attach_rope(stream, text);
  log_object* log = log_create(nullptr, nullptr, stream);
  log_set_level(log, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  const std::string missing = path("missing");
  u8 buffer[8];
  // A starting value that no read could leave, so the zero checked below must have been stored by
  // the wrapper.
  u64 got = 99;
  expect_ok(zn_wrap_file_read_at(s_, log, 0, 1, missing.c_str(), 4, 8, 0, buffer, &got));
  EXPECT_EQ(got, 0u);
  log_destroy(log);
  os_destroy(stream);
  EXPECT_NE(std::string(rope_cstr(text)).find("File \"" + missing + "\" is missing."),
            std::string::npos)
      << rope_cstr(text);
  rope_destroy(text);
  // The open failed, so neither an open nor a read is counted.
  EXPECT_TRUE(moved().empty());
}

TEST_F(Wrap, ReadBufferStopsAtTheCapacityOrTheEnd) {
  hx_disk_test::write_text(path("f"), "0123456789");
  struct Case {
    u64 capacity;
    u64 got;
    i64 reads;  // the read that finds the end is one more
  };
  // With room for 4 or exactly 10 bytes the buffer fills in one read and the end of the file is
  // not looked for. With room for 64 the first read brings 10 and a second is needed to learn that
  // no more follows.
  for (const Case& c : {Case{4, 4, 1}, Case{10, 10, 1}, Case{64, 10, 2}}) {
    u8 buffer[64] = {};
    u64 got = 99;
    expect_ok(zn_wrap_file_read_buffer(s_, nullptr, 0, 0, path("f").c_str(), 0, buffer, c.capacity,
                                       &got));
    EXPECT_EQ(got, c.got) << c.capacity;
    // Builds the string from got and not from a terminator, as the buffer is plain bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got),
              std::string("0123456789").substr(0, c.got));
    EXPECT_EQ(moved(), (std::map<u32, i64>{{ZN_STAT_OPEN_COUNT, 1},
                                           {ZN_STAT_READ_COUNT, c.reads},
                                           {ZN_STAT_READ_BYTES, static_cast<i64>(c.got)}}))
        << c.capacity;
  }
}

TEST_F(Wrap, ReadBufferOfAMissingFileIsAFailureThatSaysNotFound) {
  const std::string dir = path("d");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  hx_disk_test::write_text(path("plain"), "x");
  struct Case {
    std::string path;
    bool not_found;
  };
  // A missing file and a missing directory on the way say "not found"; a
  // directory read as a file, or a file used as a directory, do not.
  const std::vector<Case> cases = {{path("missing"), true},
                                   {path("gone/body"), true},
                                   {dir, false},
                                   {path("plain/body"), false}};
  for (const Case& c : cases) {
    // The flag may change the code but must not change the answer to whether the file was missing.
    for (u32 critical : {0u, 1u}) {
      u8 buffer[8];
      u64 got = 99;
      const u64 es =
          zn_wrap_file_read_buffer(s_, nullptr, 0, critical, c.path.c_str(), 0, buffer, 8, &got);
      ASSERT_NE(es, 0u) << c.path;
      EXPECT_EQ(es_code(es), critical != 0 ? ZN_ERROR_STORE_IO : ZN_ERROR_FILE_IO) << c.path;
      // The four cases share the same code for a given flag, so the code alone cannot tell a
      // missing file; the caller has to ask this function, and do so before freeing the stack.
      EXPECT_EQ(zn_wrap_error_is_not_found(es), c.not_found) << c.path << ": " << es_text(es, 3);
      // A failure still stores the length: 99 becomes 0.
      EXPECT_EQ(got, 0u);
      es_free(es);
    }
  }
  // Success is not "not found", so the question may be put to a zero result.
  EXPECT_FALSE(zn_wrap_error_is_not_found(0));
}

TEST_F(Wrap, ReadAtEndsEveryOtherFailureAsAnIoCode) {
  // Reading a directory fails after the open; the error is re-coded twice,
  // so whatever Halvex said, only the I/O code of the flag is left.
  const std::string dir = path("d");
  // Unlike the missing file, which this wrapper reports as success, a directory opens and then
  // refuses the read.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (u32 critical : {0u, 1u}) {
    u8 buffer[8];
    u64 got = 0;
    expect_code(zn_wrap_file_read_at(s_, nullptr, 0, critical, dir.c_str(), 0, 8, 0, buffer, &got),
                critical != 0 ? ZN_ERROR_STORE_IO : ZN_ERROR_FILE_IO);
  }
}

TEST_F(Wrap, ReadAtAShortFileReportsWhatCame) {
  hx_disk_test::write_text(path("short"), "abc");
  u8 buffer[8] = {};
  u64 got = 0;
  // Asks for 8 bytes from offset 1 of a 3-byte file: 2 are left, and the short read is a success
  // that the caller can recognise only by got.
  expect_ok(zn_wrap_file_read_at(s_, nullptr, 0, 0, path("short").c_str(), 1, 8, 0, buffer, &got));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "bc");
}

TEST_F(Wrap, ARecursiveDeleteIsAnAssertion) {
  // Turns an assertion into an exception while this object lives, so the test can catch it where
  // the assertion would otherwise be handled by the default handler.
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  EXPECT_THROW((void)zn_wrap_file_delete(s_, nullptr, 0, 0, path("d").c_str(), FT_DIRECTORY, true),
               hx::AssertionError);
  // The assertion comes before the delete is counted.
  EXPECT_TRUE(moved().empty());
}

// ------------------------------------------------------------ disk bitmaps

// A bitmap's life through the wrappers: every call counts its file
// operations into the statistics, and a damaged run comes back with the
// block store's corruption number.
TEST_F(Wrap, DiskBitmapCallsCountTheirFileOperations) {
  const std::string name = path("bitmap");
  hx_disk_bitmap* bitmap = nullptr;
  bool created = false;
  bool truncated = false;
  u64 written = 0;
  hx_bitmap_t* bits = hx_bitmap_create(4096);
  // Start and length: bits 10 to 29, which makes the 20 that are counted after the read.
  hx_bitmap_set_range(bits, 10, 20);
  // 4096 bits are 512 bytes, but a run takes 528 in the .dat file; with the 8 bytes of its count
  // it adds 536 in total.
  const u64 run_bytes = 528 + 8;  // a run and its count
  struct Step {
    const char* name;
    std::function<u64()> call;
    u64 written;  // bytes the files grew (all ones: not told)
    u32 counter;  // a counter the step must move (kNoCounter: the file layer counts none)
  };
  // Needed because the truncate step has no counter to look at; the loop then skips the check.
  constexpr u32 kNoCounter = ~0u;
  // The expected growth follows the number of runs. Writing run 2 into an empty bitmap creates
  // runs 0 to 2, 3 * 536 = 1608 bytes. Extending to 5 adds two, 1072 bytes. Truncating to 2 frees
  // three, 1608 bytes. Reading changes nothing.
  const std::vector<Step> steps = {
      {"open",
       [&] {
         // The files do not exist yet, so this open creates them, which is where its 16 bytes and
         // the created flag come from.
         return zn_wrap_disk_bitmap_open(s_, nullptr, name.c_str(), 4096, false, false, &bitmap,
                                         &created, &truncated, &written);
       },
       16, ZN_STAT_OPEN_COUNT},
      {"write", [&] { return zn_wrap_disk_bitmap_write(s_, nullptr, bitmap, bits, 2, &written); },
       3 * run_bytes, ZN_STAT_WRITE_BYTES},
      {"read", [&] { return zn_wrap_disk_bitmap_read(s_, nullptr, bitmap, bits, 2, &written); }, 0,
       ZN_STAT_READ_BYTES},
      {"extend", [&] { return zn_wrap_disk_bitmap_extend(s_, nullptr, bitmap, 5, &written); },
       2 * run_bytes, ZN_STAT_WRITE_COUNT},
      {"truncate",  // "written" is here what the cut freed
       [&] { return zn_wrap_disk_bitmap_truncate(s_, nullptr, bitmap, 2, &written); },
       3 * run_bytes, kNoCounter},
      {"flush", [&] { return zn_wrap_disk_bitmap_flush(s_, nullptr, bitmap); }, ~0ull,
       ZN_STAT_WRITE_BYTES},
  };
  for (const Step& step : steps) {
    // Reset before each call so that a step must store its own number. The flush has no such
    // argument, which is why all ones is its expected value.
    written = ~0ull;
    expect_ok(step.call());
    EXPECT_EQ(written, step.written) << step.name;
    if (step.counter != kNoCounter) {
      // The map is a temporary, and an id that did not move is inserted as 0, which fails the
      // comparison.
      EXPECT_GT(moved()[step.counter], 0) << step.name;
    }
  }
  EXPECT_TRUE(created);
  // The read step filled this bitmap again from run 2, so the count shows that the bits survived
  // the trip to disk.
  EXPECT_EQ(hx_bitmap_count(bits), 20u);
  expect_ok(zn_wrap_disk_bitmap_truncate(s_, nullptr, bitmap, 4, &written));
  EXPECT_EQ(written, 0u);  // two runs are fewer than four: nothing to cut
  expect_ok(zn_wrap_disk_bitmap_sync(s_, nullptr, bitmap));
  // Closed before the file is altered from outside, so that the next open has to take the bits
  // from disk.
  expect_ok(zn_wrap_disk_bitmap_close(s_, nullptr, bitmap));
  bitmap = nullptr;

  // Damage run 1's bits: the read fails as corruption, the open does not.
  const int fd = open((name + ".dat").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Run 1 starts at byte 528, after run 0, so byte 533 lies inside it.
  ASSERT_EQ(pwrite(fd, "x", 1, 528 + 5), 1);
  close(fd);
  expect_ok(zn_wrap_disk_bitmap_open(s_, nullptr, name.c_str(), 4096, false, false, &bitmap,
                                     &created, &truncated, &written));
  // The files were found and not made anew, although one of them is damaged; the damage is noticed
  // when the run is read.
  EXPECT_FALSE(created);
  expect_code(zn_wrap_disk_bitmap_read(s_, nullptr, bitmap, bits, 1, &written),
              ZN_ERROR_CORRUPTION);
  expect_ok(zn_wrap_disk_bitmap_close(s_, nullptr, bitmap));
  // Called after the close; one base name stands for two files, and both must go.
  expect_ok(zn_wrap_disk_bitmap_delete_files(s_, nullptr, name.c_str()));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(name + ".dat"));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(name + "_counts.dat"));
  hx_bitmap_destroy(bits);
}

// Failures other than corruption are store I/O errors; a failed open
// leaves no bitmap, and closing none does nothing.
TEST_F(Wrap, DiskBitmapFailuresAreStoreErrors) {
  // A name of PATH_MAX characters makes the path longer than the system accepts, so the calls fail
  // whatever rights the user running the test has.
  const std::string too_long = path(std::string(PATH_MAX, 'n'));
  // A pointer that is not null and is never followed: it proves that the failed open itself stores
  // null.
  hx_disk_bitmap* bitmap = reinterpret_cast<hx_disk_bitmap*>(0x1);
  bool created = false;
  bool truncated = false;
  u64 written = 0;
  struct Step {
    const char* name;
    std::function<u64()> call;
  };
  const std::vector<Step> steps = {
      {"open",
       [&] {
         return zn_wrap_disk_bitmap_open(s_, nullptr, too_long.c_str(), 4096, false, false, &bitmap,
                                         &created, &truncated, &written);
       }},
      {"create files",
       [&] { return zn_wrap_disk_bitmap_create_files(s_, nullptr, too_long.c_str(), &written); }},
      {"delete files",
       [&] { return zn_wrap_disk_bitmap_delete_files(s_, nullptr, path("missing").c_str()); }},
  };
  // These wrappers take no critical flag, so the STORE code is the one to expect.
  for (const Step& step : steps) expect_code(step.call(), ZN_ERROR_STORE_IO);
  EXPECT_EQ(bitmap, nullptr);
  expect_ok(zn_wrap_disk_bitmap_close(s_, nullptr, nullptr));  // nothing to close
}

// ------------------------------------------------------------ the lock file

// A child that holds an fcntl lock on path over the contents it wrote, until
// the parent closes the pipe. Only system calls run in the child.
class LockHolder {
 public:
  // A second process is needed because fcntl locks belong to a process: one taken by the test
  // itself would not conflict with its own request. On return the child either holds the lock or
  // has failed, and ready() tells which.
  LockHolder(const std::string& path, const std::string& contents) {
    int ready[2];
    // If a pipe cannot be made, no child is started and ready_ stays false.
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end: while that were open, its read below
      // would not see the end of the pipe and the child would never exit.
      close(release_[1]);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      // Zero-filled, so the contents are padded to the full 50 bytes and end in a zero byte;
      // contents must not be longer than the block.
      char block[PID_FILE_SIZE_BYTES] = {};
      std::memcpy(block, contents.data(), contents.size());
      // A zero start and a zero length, counted from SEEK_SET, cover the whole file however it
      // grows.
      struct flock l = {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      if (fd < 0 || write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block) ||
          fcntl(fd, F_SETLK, &l) != 0) {
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent.
        // It also closes the pipe unwritten, which the parent sees as not ready.
        _exit(1);
      }
      // Sent after the lock is held, so a parent that has read this byte can count on the
      // conflict.
      char c = 'r';
      (void)!write(ready[1], &c, 1);
      (void)!read(release_[0], &c, 1);  // returns when the parent closes it
      _exit(0);
    }
    // Without this the parent's own write end would keep the read below waiting forever if the
    // child died before reporting.
    close(ready[1]);
    close(release_[0]);
    char c = 0;
    // One byte means locked; zero, the end of the pipe, means that the child gave up or was never
    // started.
    ready_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    // Ends the child's read and thereby the child. Waiting for it afterwards reaps it and makes
    // sure its lock is gone before the next test.
    close(release_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  static constexpr u64 PID_FILE_SIZE_BYTES = 50;

 private:
  // Member of the object because it must stay open for as long as the lock is to be held.
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ready_ = false;
};

std::string pid_text(pid_t pid) { return std::to_string(static_cast<long>(pid)); }

// A process id that no longer exists: a child that has exited and been
// reaped.
pid_t gone_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Until it is reaped, an exited child still occupies its process id and would pass for an
  // existing process.
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(Wrap, LockFileTakenWritesOurPidAndUnlockDeletesIt) {
  const std::string lock_path = path("file_lock.txt");
  file_object* lock = nullptr;
  expect_ok(zn_wrap_lock_file_lock(s_, 1, lock_path.c_str(), nullptr, &lock));
  ASSERT_NE(lock, nullptr);
  const std::string contents = hx_disk_test::read_text(lock_path);
  // The size is fixed at 50 whatever the length of the id; the id ends at the first zero byte, and
  // the rest is padding.
  ASSERT_EQ(contents.size(), 50u);
  EXPECT_EQ(contents.substr(0, contents.find('\0')), pid_text(getpid()));
  // The read is part of taking the lock and counts its 50 bytes, though no lock file existed
  // before the call.
  EXPECT_EQ(moved(), (std::map<u32, i64>{{ZN_STAT_OPEN_COUNT, 1},
                                         {ZN_STAT_READ_COUNT, 1},
                                         {ZN_STAT_READ_BYTES, 50},
                                         {ZN_STAT_WRITE_COUNT, 1},
                                         {ZN_STAT_WRITE_BYTES, 50}}));
  expect_ok(zn_wrap_lock_file_unlock(s_, 1, lock, nullptr));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(lock_path));
  EXPECT_EQ(moved(), (std::map<u32, i64>{{ZN_STAT_DELETE_COUNT, 1}}));
}

// Released without deleting: the file stays for the next open to find,
// nothing is counted, and the lock can be taken again at once.
TEST_F(Wrap, LockFileReleasedKeepsTheFile) {
  const std::string lock_path = path("file_lock.txt");
  file_object* lock = nullptr;
  expect_ok(zn_wrap_lock_file_lock(s_, 1, lock_path.c_str(), nullptr, &lock));
  // Drops the counts of taking the lock, so the check below sees the release alone.
  moved();
  expect_ok(zn_wrap_lock_file_release(1, lock, nullptr));
  EXPECT_TRUE(hx_disk_test::exists_nofollow(lock_path));
  EXPECT_EQ(moved(), (std::map<u32, i64>{}));
  // The file left behind, with our id still in it, does not stand in the way: the lock decides,
  // not the file's existence.
  expect_ok(zn_wrap_lock_file_lock(s_, 1, lock_path.c_str(), nullptr, &lock));
  expect_ok(zn_wrap_lock_file_unlock(s_, 1, lock, nullptr));
}

TEST_F(Wrap, LockFileHeldByALiveProcessNamesItsPid) {
  const std::string lock_path = path("file_lock.txt");
  // Starts with empty contents, as the child's id is not known until it has been forked.
  LockHolder holder(lock_path, "");
  ASSERT_TRUE(holder.ready());
  // The holder writes its own id once locked, as a store would.
  const int fd = open(lock_path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string id = pid_text(holder.pid());
  // The lock is advisory, so this plain write goes through. It covers the first bytes of a
  // zero-filled block, which leaves the id terminated.
  ASSERT_EQ(pwrite(fd, id.data(), id.size(), 0), static_cast<ssize_t>(id.size()));
  close(fd);  // our descriptor holds no lock of ours to lose

  file_object* lock = nullptr;
  const u64 es = zn_wrap_lock_file_lock(s_, 1, lock_path.c_str(), nullptr, &lock);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(es_code(es), ZN_ERROR_CONCURRENT_ACCESS);
  // The message about the process stands alone, with no reference line as in the failed rename.
  ASSERT_EQ(es_count(es), 1u);
  // Line breaks of a message become blanks in an error stack.
  EXPECT_EQ(std::string(es_message(es, 0)),
            "It appears that the Zarnel is currently opened by a process with a process ID of " +
                id + ". Please wait until that process has closed the Zarnel.");
  es_free(es);
  // The refused attempt has opened and read the file to learn the id, but it has written nothing
  // over the holder's entry.
  EXPECT_EQ(moved(),
            (std::map<u32, i64>{
                {ZN_STAT_OPEN_COUNT, 1}, {ZN_STAT_READ_COUNT, 1}, {ZN_STAT_READ_BYTES, 50}}));
}

TEST_F(Wrap, LockFileStillLockedByAGoneProcessNamesTheFile) {
  const std::string lock_path = path("file_lock.txt");
  // The lock is held by a living child while the file names a process that is gone, so the message
  // cannot point to a process to wait for.
  LockHolder holder(lock_path, pid_text(gone_pid()));
  ASSERT_TRUE(holder.ready());
  file_object* lock = nullptr;
  const u64 es = zn_wrap_lock_file_lock(s_, 0, lock_path.c_str(), nullptr, &lock);
  ASSERT_NE(es, 0u);
  // The same code as in the test before, though critical is 0 here and was 1 there: a lock
  // conflict does not depend on the flag.
  EXPECT_EQ(es_code(es), ZN_ERROR_CONCURRENT_ACCESS);
  EXPECT_EQ(std::string(es_message(es, 0)),
            "The Zarnel lock file is currently still locked, but it appears that the Zarnel is no "
            "longer open. Either wait for the operating system to free the lock or delete the lock "
            "file \"" +
                lock_path + "\".");
  es_free(es);
}

TEST_F(Wrap, LockFileErrorGetsTheRule) {
  // The directories on the way are missing, so the file cannot be opened at all; this is an
  // ordinary I/O failure and not a conflict.
  const std::string lock_path = path("no/admin/file_lock.txt");
  for (u32 critical : {0u, 1u}) {
    file_object* lock = nullptr;
    expect_code(zn_wrap_lock_file_lock(s_, critical, lock_path.c_str(), nullptr, &lock),
                critical != 0 ? ZN_ERROR_STORE_IO : ZN_ERROR_FILE_IO);
    EXPECT_EQ(lock, nullptr);
  }
}

// ------------------------------------------------------------ threads and locks

TEST_F(Wrap, WriterAndReaderWaitsCountTheirTransfers) {
  const std::string p = path("rw");
  file_object* f = nullptr;
  // Unbuffered, so that what the writer thread puts out is in the file when the reader thread
  // loads it.
  expect_ok(zn_wrap_file_open(s_, nullptr, 0, 0, p.c_str(),
                              FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_UNBUFFERED, &f));
  write_thread* writer = nullptr;
  expect_ok(zn_wrap_write_thread_create(&writer, f));
  // Hands the bytes over and reports nothing; success or failure comes from the wait. The literal
  // outlives the thread's work.
  write_thread_write(writer, "0123456789", 10);
  expect_ok(zn_wrap_write_thread_wait(s_, nullptr, writer, 1));
  write_thread_destroy(writer);
  // The writer left the position at byte 10, so without this seek the reader would find the end at
  // once.
  expect_ok(zn_wrap_file_seek(s_, nullptr, 0, 0, f, 0, 0));
  // Throws away the counts of the open, the write and the seek, leaving the reader's for the
  // check.
  moved();

  read_thread* reader = nullptr;
  expect_ok(zn_wrap_read_thread_create(&reader, f));
  char buffer[16] = {};
  // Asks for 16 bytes where 10 exist; the statistics must take the length that arrived.
  read_thread_load(reader, buffer, sizeof buffer);
  u64 length = 0;
  bool end = false;
  expect_ok(zn_wrap_read_thread_wait(s_, nullptr, reader, &length, &end));
  read_thread_destroy(reader);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(moved(), (std::map<u32, i64>{{ZN_STAT_READ_COUNT, 1}, {ZN_STAT_READ_BYTES, 10}}));
  expect_ok(zn_wrap_file_close(s_, nullptr, 0, 0, f));
}

TEST_F(Wrap, AFailedWriterWaitGetsTheRule) {
  file_object* f = nullptr;
  expect_ok(zn_wrap_file_open(s_, nullptr, 0, 0, "/dev/full",
                              FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED, &f));
  write_thread* writer = nullptr;
  expect_ok(zn_wrap_write_thread_create(&writer, f));
  write_thread_write(writer, "abc", 3);
  // The failure happens on the writer thread and surfaces here, already translated to the store's
  // disk-full code.
  expect_code(zn_wrap_write_thread_wait(s_, nullptr, writer, 1), ZN_ERROR_STORE_DISK_FULL);
  write_thread_destroy(writer);
  expect_ok(zn_wrap_file_close(s_, nullptr, 0, 0, f));
  // A failed wait counts no write, unlike zn_wrap_file_write on the same device, which counts the
  // attempt.
  EXPECT_EQ(moved(), (std::map<u32, i64>{{ZN_STAT_OPEN_COUNT, 1}}));
}

TEST(WrapCreators, FailuresAreCodeTenThousandNine) {
  zn_wrap_set_test_creators_fail(true);
  hx_mutex* m = nullptr;
  mutex_shared* shared = nullptr;
  mutex_variable* variable = nullptr;
  mutex_space* space = nullptr;
  hx_thread* thread = nullptr;
  read_thread* reader = nullptr;
  hash_thread* hasher = nullptr;
  struct Case {
    u64 es;
    const char* what;
  };
  // The entries are evaluated from first to last while the switch is on, so each creator has
  // already failed when the loop starts. A null text marks the creators whose further messages are
  // not checked.
  const Case cases[] = {
      {zn_wrap_mutex_create(&m, 42, "m %d", 1), "Error creating mutex."},
      {zn_wrap_shared_mutex_create(&shared, "s", 1), "Error creating shared mutex."},
      {zn_wrap_mutex_space_create(&space, "sp", 16, 10, 1, 0), "Error creating mutex space."},
      {zn_wrap_mutex_variable_create(0, "v", &variable), "Error creating mutex variable."},
      {zn_wrap_thread_launch(
           &thread, [](void*) {}, nullptr, "t"),
       nullptr},
      {zn_wrap_read_thread_create(&reader, nullptr), nullptr},
      {zn_wrap_hash_thread_create(&hasher, nullptr, 0), nullptr},
  };
  // Off before the first ASSERT, which could leave the test early and keep creators failing for
  // the tests that follow.
  zn_wrap_set_test_creators_fail(false);
  for (const Case& c : cases) {
    ASSERT_NE(c.es, 0u);
    EXPECT_EQ(es_code(c.es), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
    // The general message comes first; the creator's own, where one is expected, is added after
    // it.
    EXPECT_STREQ(es_message(c.es, 0), "Out of memory or other system resources.");
    if (c.what != nullptr) {
      ASSERT_EQ(es_count(c.es), 2u);
      EXPECT_STREQ(es_message(c.es, 1), c.what);
    }
    es_free(c.es);
  }
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(thread, nullptr);
}

TEST(WrapCreators, AMutexGetsItsFormattedName) {
  hx_mutex* m = nullptr;
  // The name is a printf-style format with its arguments after it, so "pool %d mutex" and 7 give
  // "pool 7 mutex".
  ASSERT_EQ(zn_wrap_mutex_create(&m, 42, "pool %d mutex", 7), 0u);
  EXPECT_STREQ(hx_mutex_get_name(m), "pool 7 mutex");
  hx_mutex_destroy(m);
}

// ------------------------------------------------------------ allocation and others

TEST(WrapAllocation, ARefusedRequestIsOutOfMemoryWithTheReference) {
  void* block = nullptr;
  array_t* array = nullptr;
  // The error-stack pool is made on first use: make it before the limit.
  // The margin lets the small blocks of building the stack through.
  es_free(es_create(1, "warm-up"));
  // Leaves 512 bytes beyond what is in use now: the smallest of the three requests, 1000 bytes, is
  // refused, while small blocks still fit.
  mb_set_memory_limit(mb_get_allocated_bytes(nullptr) + 512);
  const u64 plain = zn_wrap_allocate("0BADF00D", 1000, &block);
  const u64 aligned = zn_wrap_aligned_alloc("0BADF00E", 1000, 4096, &block);
  const u64 arrayed = zn_wrap_array_create("0BADF00F", 24, 100, &array);
  // Lifted before anything is checked, since the checks and their messages may need memory
  // themselves.
  mb_set_memory_limit(~u64{0});
  struct Case {
    u64 es;
    const char* reference;
    u64 requested;
  };
  // The message names the size really requested: the aligned block asks for 1000 + 4096 = 5096
  // bytes to have room for the alignment, the array for 24 * 100 = 2400.
  for (const Case& c : {Case{plain, "Internal reference #0BADF00D.", 1000},
                        Case{aligned, "Internal reference #0BADF00E.", 5096},
                        Case{arrayed, "Internal reference #0BADF00F.", 2400}}) {
    ASSERT_NE(c.es, 0u);
    EXPECT_EQ(es_code(c.es), ZN_ERROR_OUT_OF_MEMORY);
    EXPECT_STREQ(es_message(c.es, 0), c.reference);
    // rfind with position 0 can match at the very start only, so this is a prefix test. The blank
    // after the number keeps 1000 from matching 10000.
    EXPECT_EQ(
        std::string(es_message(c.es, 1)).rfind("Requested " + std::to_string(c.requested) + " ", 0),
        0u)
        << es_message(c.es, 1);
    es_free(c.es);
  }
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(array, nullptr);

  // The request refused above now succeeds, so the refusal came from the limit and has left
  // nothing behind.
  ASSERT_EQ(zn_wrap_allocate("0BADF00D", 1000, &block), 0u);
  mb_free(block);
}

TEST(WrapOthers, Md5MatchesOnlyTheRightDigest) {
  // MD5("abc"), RFC 1321's test suite.
  const u8 digest[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                         0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_TRUE(zn_wrap_md5_matches("abc", 3, digest));
  // One changed letter with the same length must be enough for a mismatch.
  EXPECT_FALSE(zn_wrap_md5_matches("abd", 3, digest));
}

TEST(WrapOthers, DecompressWithHeaderChecksTheLengths) {
  const std::string data(1000, 'z');
  std::vector<u8> block(2048);
  u64 block_length = 0;
  ASSERT_EQ(compress_compress_this(compress_name_to_id("LZJB"), 2, data.data(), data.size(),
                                   block.data(), block.size(), &block_length),
            0u);
  struct Case {
    u64 length;
    u64 expected;
    const char* error;  // NULL: the block is sound
  };
  // Each bad row changes one length by one. The longer block length still lies inside the
  // 2048-byte buffer, so the difference is found by comparing lengths and not by running past the
  // memory.
  const Case cases[] = {
      {block_length, 1000, nullptr},
      {block_length + 1, 1000, "Unexpected compressed length."},
      {block_length, 999, "Unexpected uncompressed length."},
  };
  for (const Case& c : cases) {
    // Takes no output buffer: the caller learns whether the block is sound, not what it contains.
    const u64 es = zn_wrap_decompress_with_header(block.data(), c.length, c.expected);
    if (c.error == nullptr) {
      EXPECT_EQ(es, 0u);
      continue;
    }
    ASSERT_NE(es, 0u) << c.error;
    EXPECT_EQ(es_code(es), 1u);
    EXPECT_NE(std::string(es_text(es, 3)).find(c.error), std::string::npos) << es_text(es, 3);
    es_free(es);
  }
  std::vector<u8> out(1000);
  u64 out_length = 0;
  ASSERT_EQ(zn_wrap_decompress(block.data(), block_length, out.data(), out.size(), &out_length),
            0u);
  // The decompressed 1000 bytes equal the input, which also shows that the checks above left the
  // block unchanged.
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
}

TEST(WrapOthers, ASharedMemoryFailureCarriesTheCallersCode) {
  // No segment has this name, so attaching must fail.
  rope* key = rope_create("/zn_wrap_test_no_such_segment");
  hx_shared_memory_t* segment = nullptr;
  const u64 es = zn_wrap_shared_memory_attach(ZN_ERROR_NOT_FOUND, key, HX_SHARED_MEMORY_POSIX,
                                              HX_SHARED_MEMORY_READ, &segment);
  ASSERT_NE(es, 0u);
  // The code is the one passed as the first argument and is not chosen by the critical-flag rule.
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_FOUND);
  es_free(es);
  EXPECT_EQ(segment, nullptr);
  rope_destroy(key);
}

TEST(WrapOthers, NoHardTerminationIsNoError) {
  // No termination was asked for in this process, so the code passed in is not used and zero comes
  // back.
  EXPECT_EQ(zn_wrap_check_hard_termination(ZN_ERROR_CANCELLED, "12345678"), 0u);
}

}  // namespace
