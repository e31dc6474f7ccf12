// The crash seam: which calls it numbers and what it records of each (a
// bare file_rename among them), the faults it injects and their codes, and
// that it is inert once disarmed.
#include "halvex/disk/hx_crash_seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/foundation/hx_error.h"

namespace {
namespace hx_crash_seam_test {

// Brackets the whole test program: gtest runs SetUp before the first test and TearDown after the
// last, so the file layer is initialised once rather than per test.
class SeamEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { file_initialise(); }
  void TearDown() override { file_finalise(); }
};
// Registered during static initialisation, before the tests run. gtest takes ownership of the
// pointer, so nothing here deletes it.
const auto* const kSeamEnvironment = ::testing::AddGlobalTestEnvironment(new SeamEnvironment);

// Pairs each arm() with a disarm() that hands back what was recorded in between. The descriptor
// and path of the record file live in the fixture, so a second arm() has to wait until disarm()
// has closed the first.
class SeamTest : public hx_disk_test::ScratchTest {
 protected:
  void TearDown() override {
    // The seam's state belongs to the process, not to the fixture. An ASSERT that leaves a test
    // early skips its own disarm(), and without this call the next test would start armed. It runs
    // before the base class's TearDown so that the seam is already inert there.
    hx_crash_seam_disarm();
    hx_disk_test::ScratchTest::TearDown();
  }
  // Arms the seam to number and record only; records go to a file beside
  // the scratch tree.
  void arm(u64 at = 0, hx_seam_fault fault = HX_SEAM_FAIL_EIO) {
    record_ = dir_ + ".record";
    fd_ = open(record_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    // Operations are numbered from 1, so with `at` 0 no operation matches and the default fault is
    // never acted on.
    hx_seam_plan plan{at, fault, fd_};
    hx_crash_seam_arm(&plan);
  }
  std::vector<hx_crash::Record> disarm() {
    // Disarming comes before the close, so no later operation can try to append to a closed
    // descriptor. The file is then read back by its path, which makes the descriptor's position
    // irrelevant, and removed.
    hx_crash_seam_disarm();
    close(fd_);
    std::vector<hx_crash::Record> r = hx_crash::read_records(record_);
    unlink(record_.c_str());
    return r;
  }
  file_object* open_file(const std::string& path, u64 flags) {
    file_object* f = nullptr;
    EXPECT_EQ(file_open(&f, path.c_str(), flags), 0u);
    return f;
  }
  std::string record_;
  int fd_ = -1;
};

const u64 kRw = FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED;

// Each mutating call of the file layer is one numbered operation with one
// record of its kind; reads and opens that change nothing are not seen.
TEST_F(SeamTest, EachMutatingCallIsOneOperation) {
  hx_disk_test::write_text(p("old"), "0123456789");
  // Each call runs armed from start to end, its opens and closes included. A count of 1 therefore
  // also shows that opening an existing file and closing it add no operation of their own.
  struct {
    const char* what;
    std::function<void()> call;
    u32 op;  // the record's kind; 0: not an operation
  } cases[] = {
      {"write",
       [&] {
         file_object* f = open_file(p("old"), kRw);
         u64 w = 0;
         EXPECT_EQ(file_write(f, "abc", 3, &w), 0u);
         file_close(f);
       },
       HX_SEAM_WRITE},
      {"set length",
       [&] {
         file_object* f = open_file(p("old"), kRw);
         EXPECT_EQ(file_set_length(f, 4), 0u);
         file_close(f);
       },
       HX_SEAM_SET_LENGTH},
      {"sync",
       [&] {
         file_object* f = open_file(p("old"), kRw);
         EXPECT_EQ(file_sync(f), 0u);
         file_close(f);
       },
       HX_SEAM_SYNC},
      {"open creating", [&] { file_close(open_file(p("new"), kRw | FILE_CREATE)); },
       HX_SEAM_CREATE},
      {"open truncating", [&] { file_close(open_file(p("old"), kRw | FILE_CREATE | FILE_TRUNC)); },
       HX_SEAM_SET_LENGTH},
      {"open of an existing file with create",
       [&] { file_close(open_file(p("old"), kRw | FILE_CREATE)); }, 0},
      {"read",
       [&] {
         file_object* f = open_file(p("old"), kRw);
         u8 b[4];
         u64 got = 0;
         EXPECT_EQ(file_read(f, b, 4, &got), 0u);
         file_close(f);
       },
       0},
      {"create object",
       [&] { EXPECT_EQ(file_create_object(p("made").c_str(), p("made").size(), FT_FILE), 0u); },
       HX_SEAM_CREATE},
      {"make directory",
       [&] { EXPECT_EQ(file_create_object(p("d").c_str(), p("d").size(), FT_DIRECTORY), 0u); },
       HX_SEAM_MAKE_DIRECTORY},
      {"bare file_rename",
       [&] {
         EXPECT_EQ(file_rename(p("old").c_str(), p("old").size(), p("moved").c_str(),
                               p("moved").size(), FT_FILE),
                   0u);
       },
       HX_SEAM_RENAME},
      {"delete",
       [&] { EXPECT_EQ(file_delete_object(p("old").c_str(), p("old").size(), FT_FILE), 0u); },
       HX_SEAM_DELETE},
      {"file copy",
       [&] {
         EXPECT_EQ(file_copy(p("old").c_str(), p("old").size(), p("new").c_str(), p("new").size()),
                   0u);
       },
       HX_SEAM_CREATE},
      {"directory sync", [&] { EXPECT_EQ(file_sync_directory(dir_.c_str()), 0u); },
       HX_SEAM_SYNC_DIRECTORY},
      {"parent directory sync",
       [&] { EXPECT_EQ(file_sync_parent_directory(p("old").c_str()), 0u); },
       HX_SEAM_SYNC_DIRECTORY},
      {"parallel write",
       [&] {
         file_parallel* fp = nullptr;
         // An ASSERT inside a lambda leaves the lambda, not the test; the loop below still goes on
         // to compare the count.
         ASSERT_EQ(hx_file_parallel_open(nullptr, &fp, p("old").c_str(), kRw), 0u);
         u64 w = 0;
         EXPECT_EQ(hx_file_parallel_write_at(fp, reinterpret_cast<const u8*>("xy"), 2, 3, &w), 0u);
         hx_file_parallel_close(fp);
       },
       HX_SEAM_WRITE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the names back before arming, so this work is not numbered. "old" must be rewritten
    // because earlier cases shorten, rename or delete it, and the other names must be absent for a
    // create to be a real create.
    hx_disk_test::write_text(p("old"), "0123456789");
    std::remove(p("new").c_str());
    std::remove(p("made").c_str());
    rmdir(p("d").c_str());
    arm();
    c.call();
    u64 count = hx_crash_seam_count();
    std::vector<hx_crash::Record> records = disarm();
    EXPECT_EQ(count, c.op == 0 ? 0u : 1u);
    ASSERT_EQ(records.empty(), count == 0);
    if (c.op != 0) {
      EXPECT_EQ(records[0].op, c.op);
    }
  }
}

TEST_F(SeamTest, RecordsCarryWhatARebuildNeeds) {
  hx_disk_test::write_text(p("f"), "0123456789");
  arm();
  file_object* f = open_file(p("f"), kRw);
  // Moves the position so that the record has to carry the real file offset, 4, rather than 0. The
  // seek adds no record: the three expected are the write, the rename and the directory sync.
  ASSERT_EQ(file_seek(f, 4, 0), 0u);
  u64 w = 0;
  ASSERT_EQ(file_write(f, "XY", 2, &w), 0u);
  file_close(f);
  ASSERT_EQ(file_rename(p("f").c_str(), p("f").size(), p("g").c_str(), p("g").size(), FT_FILE), 0u);
  // The trailing '/' is deliberate. power_cut_image looks up directory syncs by the parent path of
  // an entry, which has no trailing slash, so a record that kept it would cover nothing.
  ASSERT_EQ(file_sync_directory((dir_ + "/").c_str()), 0u);
  std::vector<hx_crash::Record> r = disarm();
  ASSERT_EQ(r.size(), 3u);
  // A rename keeps the inode, so the number found under the new name must match both the write
  // made under the old name and the rename itself. A rebuild relies on this to tie bytes to names.
  u64 ino = hx_crash_seam_ino_of_path(p("g").c_str());
  EXPECT_EQ(r[0].ino, ino);
  EXPECT_EQ(r[0].offset, 4u);
  EXPECT_EQ(std::string(r[0].data.begin(), r[0].data.end()), "XY");
  EXPECT_EQ(r[1].path, p("f"));
  EXPECT_EQ(r[1].path2, p("g"));
  EXPECT_EQ(r[1].ino, ino);
  EXPECT_EQ(r[2].path, dir_);  // no trailing '/'
}

// At the armed operation the call fails as the system would, with the
// file layer's code, and the file is untouched; a short write puts down
// half; later operations go on.
TEST_F(SeamTest, FaultsFailTheArmedOperationWithTheirCodes) {
  // The short write asks for 7 bytes, and 7 / 2 rounds down to 3, so "abc" replaces "012" and the
  // rest stays: "abc3456789".
  struct {
    hx_seam_fault fault;
    u32 code;
    std::string content;  // of the file afterwards
  } cases[] = {
      {HX_SEAM_FAIL_EIO, ES_GENERAL, "0123456789"},
      {HX_SEAM_FAIL_ENOSPC, ES_OUT_OF_SPACE, "0123456789"},
      {HX_SEAM_FAIL_ENOMEM, ES_OUT_OF_RESOURCES, "0123456789"},
      {HX_SEAM_SHORT_WRITE, ES_GENERAL, "abc3456789"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fault);
    hx_disk_test::write_text(p("f"), "0123456789");
    file_object* f = open_file(p("f"), kRw);
    // Armed after the open, which leaves the write as operation 1 and the sync below as operation
    // 2.
    arm(1, c.fault);
    u64 w = 0;
    u64 es = file_write(f, "abcdefg", 7, &w);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), c.code);
    es_free(es);
    EXPECT_TRUE(hx_crash_seam_fired());
    EXPECT_EQ(file_sync(f), 0u);  // operation 2 goes on
    std::vector<hx_crash::Record> r = disarm();
    file_close(f);
    EXPECT_EQ(hx_disk_test::read_text(p("f")), c.content);
    // A failed operation leaves no record, so three of the faults yield the sync alone. The short
    // write also records the half that landed, giving two records with the sync last.
    ASSERT_EQ(r.size(), c.fault == HX_SEAM_SHORT_WRITE ? 2u : 1u);
    EXPECT_EQ(r.back().op, static_cast<u32>(HX_SEAM_SYNC));
  }
}

TEST_F(SeamTest, FailedDirectoryOperationsChangeNothing) {
  // Written once for all cases: no failed call may alter it, so every pass checks the same file.
  hx_disk_test::write_text(p("a"), "a");
  struct {
    const char* what;
    std::function<u64()> call;
  } cases[] = {
      {"rename",
       [&] {
         return file_rename(p("a").c_str(), p("a").size(), p("b").c_str(), p("b").size(), FT_FILE);
       }},
      {"delete", [&] { return file_delete_object(p("a").c_str(), p("a").size(), FT_FILE); }},
      {"create", [&] { return file_create_object(p("c").c_str(), p("c").size(), FT_FILE); }},
      {"mkdir", [&] { return file_create_object(p("d").c_str(), p("d").size(), FT_DIRECTORY); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    arm(1, HX_SEAM_FAIL_ENOSPC);
    u64 es = c.call();
    // Comes before the ASSERT so that an early return leaves neither an open descriptor nor a
    // record file behind. The records are not needed here.
    disarm();
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), static_cast<u32>(ES_OUT_OF_SPACE));
    es_free(es);
    EXPECT_EQ(hx_disk_test::read_text(p("a")), "a");
    EXPECT_FALSE(hx_disk_test::exists_nofollow(p("b")));
    EXPECT_FALSE(hx_disk_test::exists_nofollow(p("c")));
    EXPECT_FALSE(hx_disk_test::exists_nofollow(p("d")));
  }
}

TEST_F(SeamTest, DisarmedSeamNumbersNothing) {
  arm();
  file_close(open_file(p("x"), kRw | FILE_CREATE));
  disarm();
  // The count outlives disarm(), which the last check depends on: were the seam still numbering,
  // creating "y" and writing to it would raise 1 to 3.
  EXPECT_EQ(hx_crash_seam_count(), 1u);
  file_object* f = open_file(p("y"), kRw | FILE_CREATE);
  u64 w = 0;
  EXPECT_EQ(file_write(f, "z", 1, &w), 0u);
  file_close(f);
  EXPECT_EQ(hx_crash_seam_count(), 1u);
  EXPECT_FALSE(hx_crash_seam_armed());
}

}  // namespace hx_crash_seam_test
}  // namespace
