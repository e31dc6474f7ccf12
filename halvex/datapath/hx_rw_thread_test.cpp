// Write and read threads: transfers handed over and waited for, a write
// error reported once and then sticky, end of file, destroy in every state.
#include "halvex/datapath/hx_rw_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/scratch_dir.h"

namespace {

// Runs real transfers through the write and read threads and checks what the owner sees after each
// wait. The fixture opens a scratch file, and tests either read back what a writer left there or
// write it first and let a reader load it. File contents are compared only after a destroy has
// joined the worker, so no sleep is needed. The error case needs no scratch file and therefore
// stands outside the fixture.
class RwThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = test_scratch::path("hx_rw_thread_XXXXXX");
    // Strictly less, because strcpy also copies the terminating zero into path_.
    ASSERT_LT(name.size(), sizeof(path_));
    std::strcpy(path_, name.c_str());
    ASSERT_EQ(file_open_temporary(path_, &file_), 0u);
  }
  void TearDown() override {
    if (file_ != nullptr) file_close(file_);
    unlink(path_);
  }
  // Reads through a second handle from the start of the file, so the position of file_ stays where
  // the writer left it. At most 256 bytes come back.
  std::string contents() {
    file_object* f = nullptr;
    EXPECT_EQ(file_open(&f, path_, FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED), 0u);
    u8 buf[256];
    u64 got = 0;
    EXPECT_EQ(file_read(f, buf, sizeof buf, &got), 0u);
    file_close(f);
    return std::string(reinterpret_cast<char*>(buf), got);
  }

  char path_[4096];
  file_object* file_ = nullptr;
};

TEST_F(RwThreadTest, WritesInOrderAndDestroyLetsAHandedOverBufferFinish) {
  write_thread* wt = nullptr;
  ASSERT_EQ(write_thread_create(&wt, nullptr, file_), 0u);
  write_thread_write(wt, "ab", 2);
  EXPECT_EQ(write_thread_get_length(wt), 2u);
  EXPECT_EQ(write_thread_wait(wt), 0u);
  write_thread_write(wt, "cde", 3);
  write_thread_destroy(wt);  // busy or just finished: the buffer is written
  EXPECT_EQ(contents(), "abcde");

  write_thread* idle = nullptr;  // never given a buffer
  ASSERT_EQ(write_thread_create(&idle, nullptr, file_), 0u);
  write_thread_destroy(idle);
}

TEST(RwThreadFullDevice, AWriteErrorIsReportedOnceAndStays) {
  file_object* full = nullptr;
  // On Linux every write to /dev/full fails with "no space left", which gives a repeatable write
  // error.
  ASSERT_EQ(file_open(&full, "/dev/full", FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED), 0u);
  write_thread* wt = nullptr;
  ASSERT_EQ(write_thread_create(&wt, nullptr, full), 0u);
  static const char block[4096] = {};
  write_thread_write(wt, block, sizeof block);
  u64 es = write_thread_wait(wt);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), u32{ES_OUT_OF_SPACE});
  es_free(es);
  EXPECT_EQ(write_thread_wait(wt), 0u);  // forgotten once returned
  EXPECT_EQ(hx::assertion_message([&] { write_thread_write(wt, block, 1); }),
            "write_thread_write: Attempt to write when thread is in error.");
  write_thread_destroy(wt);
  file_close(full);
}

TEST_F(RwThreadTest, ReadsToEndOfFile) {
  u64 written = 0;
  ASSERT_EQ(file_write(file_, "0123456789", 10, &written), 0u);
  ASSERT_EQ(file_seek(file_, 0, SEEK_SET), 0u);
  read_thread* rt = nullptr;
  ASSERT_EQ(read_thread_create(&rt, nullptr, file_), 0u);
  char buf[64];
  // The file holds 10 bytes: 4 are read, then the 6 that are left, then none. The short read of 6
  // does not report end of file; only the read of 0 bytes does.
  struct Step {
    u64 ask;
    u64 got;
    bool eof;
  } steps[] = {{4, 4, false}, {60, 6, false}, {60, 0, true}};
  for (const Step& s : steps) {
    read_thread_load(rt, buf, s.ask);
    // A start value no step expects, so a wait that stored nothing would show.
    u64 got = 99;
    bool eof = false;
    EXPECT_EQ(read_thread_wait(rt, &got, &eof), 0u);
    EXPECT_EQ(got, s.got);
    EXPECT_EQ(eof, s.eof);
  }
  EXPECT_EQ(hx::assertion_message([&] { read_thread_load(rt, buf, 1); }),
            "Attempt to load after reaching EOF.");
  read_thread_destroy(rt);

  read_thread* idle = nullptr;  // never loaded
  ASSERT_EQ(read_thread_create(&idle, nullptr, file_), 0u);
  read_thread_destroy(idle);
  EXPECT_EQ(hx::assertion_message([] { read_thread_check(nullptr); }), "Thread is NULL.");
  EXPECT_EQ(hx::assertion_message([] { write_thread_check(nullptr); }),
            "write_thread_check: Thread is NULL.");
}

}  // namespace
