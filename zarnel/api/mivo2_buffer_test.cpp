// API buffers: the state table (what each entry does on a buffer of each
// type), the attachments' refusals, file buffers on a temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_buffer.h"
#include "zarnel/api/mivo2_testing.h"
#include "testsupport/scratch_dir.h"

using mivo2_testing::Message;

namespace {

// Each test starts with an initialised library, a scratch directory of its own and one detached
// buffer in `buffer_`. A test that destroys `buffer_` itself must set it to nullptr, or TearDown
// destroys it a second time. A test may end with the buffer still attached, because the destroy in
// TearDown accepts that too.
class Buffers : public ::testing::Test {
 protected:
  // Initialisation comes first because mivo2_buffer_create() returns MIVO2_ERROR_NOT_INITIALIZED
  // without it. A fatal failure here skips the test body but not TearDown, which is why TearDown
  // checks `buffer_` for NULL.
  void SetUp() override {
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
    std::string pattern = test_scratch::path("mivo2_buffer_XXXXXX");
    // mkdtemp() overwrites the six X characters in place, so the pattern has to be a mutable
    // string, and `dir_` takes it only once the directory exists.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(mivo2_buffer_create(0, &buffer_, m.out()), MIVO2_SUCCESS);
  }
  // The buffer goes before the library is finalised, and both before the directory is removed, so
  // a file still attached is closed by then.
  void TearDown() override {
    if (buffer_ != nullptr) {
      Message m;
      EXPECT_EQ(mivo2_buffer_destroy(buffer_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    mivo2_testing::finalise_if_initialised();
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  void write_file(const std::string& p, const std::string& text) {
    // The stream is a temporary that dies at the end of this statement, so the text is flushed and
    // the file closed before an attach can open it.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Reads the type through the public entry, not the record, so the buffer check runs as well.
  // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
  u32 type() {
    Message m;
    u32 t = 0;
    EXPECT_EQ(mivo2_buffer_get_type(buffer_, 0, &t, m.out()), MIVO2_SUCCESS);
    return t;
  }

  std::string dir_;
  _mivo2_buffer_t* buffer_ = nullptr;
  char memory_[100] = {};
  // The buffer keeps a pointer to the tag and not a copy, so the array must outlive the
  // attachment. As a fixture member it does: TearDown destroys the buffer first.
  _mivo2_tag_t tag_[3] = {2, 0xAB, 0xCD};
};

TEST_F(Buffers, NewBufferIsDetached) {
  EXPECT_EQ(type(), MIVO2_BUFFER_TYPE_DETACHED);
  EXPECT_EQ(buffer_->block_size, 512u);
  EXPECT_EQ(buffer_->expected_mtime, MIVO2_BUFFER_NO_MTIME);
  Message m;
  _mivo2_buffer_t* none = nullptr;
  // The library is initialised here, so the NULL output is what gets reported. Without
  // initialisation the same call gives MIVO2_ERROR_NOT_INITIALIZED, as the last test shows.
  EXPECT_EQ(mivo2_buffer_create(0, nullptr, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_create() failed: Parameter \"p_mivo_buffer\" is NULL.");
  // An unknown flag is refused before anything is handed out: `none` stays NULL and there is
  // nothing to destroy.
  EXPECT_EQ(mivo2_buffer_create(0x4, &none, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(none, nullptr);
}

// Each row attaches the buffer one way, then runs the entries of the state
// table on it: "" is success, else the code and the message.
TEST_F(Buffers, StateTable) {
  const std::string file = path("data");
  write_file(file, "0123456789");
  // Expected results are held in the form that `result` below builds: the plain value on success,
  // or the hex return code, a space and the message on failure.
  struct row {
    const char* name;
    std::function<mivo2_error_t(char**)> attach;
    u32 type;
    std::string seek_7;      // seek to 7
    std::string tell;        // the offset after it, or the refusal
    std::string get_length;  // the length, or the refusal
    std::string detach;
  };
  const std::string detached = "0x8853db5 mivo2_buffer_seek() failed: Buffer is detached.";
  const row rows[] = {
      {"detached", [](char**) { return MIVO2_SUCCESS; }, MIVO2_BUFFER_TYPE_DETACHED, detached,
       "0x8853db5 mivo2_buffer_tell() failed: Buffer is detached.",
       "0x8853db5 mivo2_buffer_get_length() failed: Buffer is detached.",
       "0x8853db5 mivo2_buffer_detach() failed: Buffer is detached."},
      {"memory", [&](char** m) { return mivo2_buffer_attach_memory(buffer_, memory_, 100, 0, m); },
       MIVO2_BUFFER_TYPE_MEMORY, "", "7", "100", ""},
      {"shared memory",
       [&](char** m) { return mivo2_buffer_attach_shared_memory(buffer_, "/segment", 50, 0, m); },
       MIVO2_BUFFER_TYPE_SHARED_MEMORY, "", "7", "50", ""},
      {"file",
       [&](char** m) {
         return mivo2_buffer_attach_file(buffer_, file.c_str(), MIVO2_BUFFER_MODE_READ, 0, 0, m);
       },
       MIVO2_BUFFER_TYPE_FILE, "", "7",
       "0x8853db5 mivo2_buffer_get_length() failed: Buffer is attached to a file.", ""},
      {"deferred file",
       [&](char** m) {
         // No file of this name is created, so success here shows that a deferred attach does not
         // look for it. Without the flag the same attach gives MIVO2_ERROR_IO, as AttachRefusals
         // checks.
         return mivo2_buffer_attach_file(buffer_, path("missing").c_str(), MIVO2_BUFFER_MODE_READ,
                                         0, MIVO2_FLAG_DEFER_OPEN, m);
       },
       MIVO2_BUFFER_TYPE_FILE, "", "7",
       "0x8853db5 mivo2_buffer_get_length() failed: Buffer is attached to a file.", ""},
      {"tag", [&](char** m) { return mivo2_buffer_attach_tag(buffer_, tag_, 0, m); },
       MIVO2_BUFFER_TYPE_TAG, "", "7",
       "0x8853db5 mivo2_buffer_get_length() failed: Buffer is attached to a BLOB tag.", ""},
  };
  // Folds a call's outcome into one string to compare with a row. The message is taken by
  // reference and read only in the body, after the call that fills it has returned, so a call may
  // stand in the same argument list as `m`.
  auto result = [](mivo2_error_t rc, const Message& m, const std::string& value) {
    if (rc == MIVO2_SUCCESS) return value;
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", rc);
    return std::string(code) + " " + m.str();
  };
  // All rows share one buffer, so each must leave it detached for the next to attach. A failed
  // attach ends the whole test, since the later expectations would mean nothing.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Message m;
    ASSERT_EQ(r.attach(m.out()), MIVO2_SUCCESS) << m.str();
    EXPECT_EQ(type(), r.type);
    if (r.type != MIVO2_BUFFER_TYPE_DETACHED) {
      // The second attach must be refused and must also leave the first in place. For the memory
      // row the length read below is still 100, not the 1 passed here.
      EXPECT_EQ(mivo2_buffer_attach_memory(buffer_, memory_, 1, 0, m.out()), MIVO2_ERROR_IN_USE);
      EXPECT_EQ(m.str(), "mivo2_buffer_attach_memory() failed: Buffer is still attached.");
    }
    // 7 lies within the 100-byte, 50-byte and 10-byte sources alike, so this seek tests the buffer
    // type and not the bounds.
    EXPECT_EQ(result(mivo2_buffer_seek(buffer_, 7, 0, m.out()), m, ""), r.seek_7);
    u64 value = 0;
    // The call has its own statement because argument evaluation order is unspecified: inside the
    // argument list below, std::to_string(value) could run before the call had stored the offset.
    mivo2_error_t rc = mivo2_buffer_tell(buffer_, 0, &value, m.out());
    EXPECT_EQ(result(rc, m, std::to_string(value)), r.tell);
    rc = mivo2_buffer_get_length(buffer_, 0, &value, m.out());
    EXPECT_EQ(result(rc, m, std::to_string(value)), r.get_length);
    // Sync succeeds for each row, the detached one included, so it needs no column in the table.
    EXPECT_EQ(mivo2_buffer_sync(buffer_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    // The public entry refuses a detached buffer with an error, whereas buffer_detach_internal()
    // asserts on one.
    EXPECT_EQ(result(mivo2_buffer_detach(buffer_, 0, m.out()), m, ""), r.detach);
    EXPECT_EQ(type(), MIVO2_BUFFER_TYPE_DETACHED);
  }
}

TEST_F(Buffers, MemorySeeksUpToItsLength) {
  Message m;
  ASSERT_EQ(mivo2_buffer_attach_memory(buffer_, memory_, 100, 0, m.out()), MIVO2_SUCCESS);
  // The position may equal the length, just past the last byte: 100 passes for 100 bytes and 101
  // is the first value refused.
  EXPECT_EQ(mivo2_buffer_seek(buffer_, 100, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_seek(buffer_, 101, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_seek() failed: Seek (101) exceeds buffer length (100).");
  void* address = nullptr;
  EXPECT_EQ(mivo2_buffer_get_memory_buffer(buffer_, 0, &address, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(address, memory_);
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_get_memory_buffer(buffer_, 0, &address, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_get_memory_buffer() failed: Buffer is not attached to memory.");
}

TEST_F(Buffers, AttachRefusals) {
  const std::string existing = path("existing");
  write_file(existing, "x");
  // A name the existence check does not see (it follows the link to
  // nothing) but which is there: only an exclusive open refuses it, where
  // a plain one would create the link's target.
  const std::string dangling = path("dangling");
  // The target is not created, so the link exists while a lookup that follows it finds nothing.
  ASSERT_EQ(symlink(path("elsewhere").c_str(), dangling.c_str()), 0);
  struct row {
    const char* name;
    std::function<mivo2_error_t(char**)> attach;
    mivo2_error_t code;
    std::string message;  // "" to skip
  } rows[] = {
      {"mode word 0",
       [&](char** m) { return mivo2_buffer_attach_file(buffer_, existing.c_str(), 0, 0, 0, m); },
       MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_buffer_attach_file() failed: Invalid buffer mode specified.\n"},
      {"direct I/O, block size 1000",
       [&](char** m) {
         // Only the code is compared in this row. The check after the loop repeats the call and
         // looks for one sentence within the message.
         return mivo2_buffer_attach_file(buffer_, existing.c_str(), MIVO2_BUFFER_MODE_READ, 1000,
                                         MIVO2_FLAG_DIRECT_IO, m);
       },
       MIVO2_ERROR_INVALID_ARGUMENT, ""},
      {"no overwrite",
       [&](char** m) {
         return mivo2_buffer_attach_file(buffer_, existing.c_str(), MIVO2_BUFFER_MODE_WRITE, 0,
                                         MIVO2_FLAG_NO_OVERWRITE, m);
       },
       MIVO2_ERROR_EXISTS,
       "mivo2_buffer_attach_file() failed: A file called \"" + existing +
           "\" as specified in the 'file_name' argument already exists."},
      {"no overwrite, a dangling link",
       [&](char** m) {
         return mivo2_buffer_attach_file(buffer_, dangling.c_str(), MIVO2_BUFFER_MODE_WRITE, 0,
                                         MIVO2_FLAG_NO_OVERWRITE, m);
       },
       MIVO2_ERROR_EXISTS,
       "mivo2_buffer_attach_file() failed: A file called \"" + dangling +
           "\" as specified in the 'file_name' argument already exists."},
      {"missing file to read",
       [&](char** m) {
         return mivo2_buffer_attach_file(buffer_, path("missing").c_str(), MIVO2_BUFFER_MODE_READ,
                                         0, 0, m);
       },
       MIVO2_ERROR_IO, ""},
      {"shared type 0x12345",
       [&](char** m) {
         // The kinds accepted are those SharedMemoryKindsAndTagOffsets attaches, stored as 1 and
         // 3. Another value is refused before the buffer changes.
         return mivo2_buffer_attach_shared_memory_type(buffer_, "/s", 0x12345, 10, 0, m);
       },
       MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_buffer_attach_shared_memory_type() failed: Invalid type specified."},
      {"NULL address",
       [&](char** m) { return mivo2_buffer_attach_memory(buffer_, nullptr, 1, 0, m); },
       MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_buffer_attach_memory() failed: Parameter \"blk_addr\" is NULL."},
      {"NULL buffer", [&](char** m) { return mivo2_buffer_attach_tag(nullptr, tag_, 0, m); },
       MIVO2_ERROR_INVALID_ARGUMENT, "mivo2_buffer_attach_tag() failed: NULL buffer passed."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Message m;
    EXPECT_EQ(r.attach(m.out()), r.code) << m.str();
    if (!r.message.empty()) {
      EXPECT_EQ(m.str(), r.message);
    }
    // A refused attach must leave the buffer detached. The next row relies on it too, since
    // otherwise it would get MIVO2_ERROR_IN_USE in place of its own error.
    EXPECT_EQ(type(), MIVO2_BUFFER_TYPE_DETACHED);
  }
  Message m;
  mivo2_buffer_attach_file(buffer_, existing.c_str(), MIVO2_BUFFER_MODE_READ, 1000,
                           MIVO2_FLAG_DIRECT_IO, m.out());
  EXPECT_NE(m.str().find("The block_size argument is not valid."), std::string::npos) << m.str();
}

TEST_F(Buffers, CorruptedBufferIsRefused) {
  Message m;
  // Written straight into the record with both guard words left intact, so the type alone has to
  // trigger the refusal.
  buffer_->type = 0x1234;
  u32 t = 0;
  EXPECT_EQ(mivo2_buffer_get_type(buffer_, 0, &t, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_get_type() failed: Corrupted buffer passed.");
  // Put back because TearDown destroys this buffer and expects success.
  buffer_->type = MIVO2_BUFFER_TYPE_DETACHED;
}

TEST_F(Buffers, FileBufferSeeksTheFileAndDestroyClosesIt) {
  const std::string file = path("written");
  Message m;
  ASSERT_EQ(
      mivo2_buffer_attach_file(buffer_, file.c_str(), MIVO2_BUFFER_MODE_WRITE, 4096, 0, m.out()),
      MIVO2_SUCCESS)
      << m.str();
  // The block size given at attach replaces the default of 512.
  EXPECT_EQ(buffer_->block_size, 4096u);
  ASSERT_NE(buffer_->file, nullptr);
  // The file has just been created and is empty, so this seek goes past its end. File buffers have
  // no length to check against, unlike memory buffers.
  EXPECT_EQ(mivo2_buffer_seek(buffer_, 3, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_buffer_sync(buffer_, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_buffer_destroy(buffer_, 0, m.out()), MIVO2_SUCCESS) << m.str();
  // The destroy above has already released the buffer, so TearDown must not see it.
  buffer_ = nullptr;
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
}

TEST_F(Buffers, ExpectedModificationTime) {
  const std::string file = path("timed");
  write_file(file, "t");
  Message m;
  // 1234 ns is not the file's real modification time, yet the attach succeeds: the time is
  // recorded here, not compared.
  EXPECT_EQ(mivo2_buffer_attach_file_mtime(buffer_, file.c_str(), 1234, MIVO2_BUFFER_MODE_READ, 0,
                                           0, m.out()),
            MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(buffer_->expected_mtime, 1234);
  // A failed attach keeps the time all the same.
  EXPECT_EQ(mivo2_buffer_attach_file_mtime(buffer_, file.c_str(), 99, MIVO2_BUFFER_MODE_READ, 0, 0,
                                           m.out()),
            MIVO2_ERROR_IN_USE);
  // The refusal carries the name of the plain file entry, not of the _mtime entry that was called.
  EXPECT_EQ(m.str(), "mivo2_buffer_attach_file() failed: Buffer is still attached.");
  EXPECT_EQ(buffer_->expected_mtime, 99);
  // Detaching forgets it; a plain attach clears it.
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(buffer_->expected_mtime, MIVO2_BUFFER_NO_MTIME);
}

// What a retrieve into a file buffer checks before it reads: a deferred
// file and a block size that leaves nothing to stage are refused.
TEST_F(Buffers, RetrieveRefusesFileBuffersItCannotServe) {
  const std::string file = path("target");
  const u64 read_size = 41943040;  // RetrieveBufferSize's default
  Message m;
  ASSERT_EQ(mivo2_buffer_attach_file(buffer_, file.c_str(), MIVO2_BUFFER_MODE_WRITE, 0,
                                     MIVO2_FLAG_DEFER_OPEN, m.out()),
            MIVO2_SUCCESS);
  // Half of 41943040 is 20971520, which is exactly 40960 blocks of 512 and exactly 10 huge pages,
  // so neither rounding changes it.
  EXPECT_EQ(buffer_staging_size_internal(buffer_, read_size), 20971520u);
  // The staging size passed is usable, so the missing open file is the only reason left to refuse.
  EXPECT_EQ(
      check_retrieve_file_buffer_internal("mivo2_retrieve_buffer", buffer_, 20971520, m.out()),
      MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(),
            "mivo2_retrieve_buffer() failed: The file buffer has no open file (it was attached "
            "with MIVO2_FLAG_DEFER_OPEN).");
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);

  ASSERT_EQ(
      mivo2_buffer_attach_file(buffer_, file.c_str(), MIVO2_BUFFER_MODE_WRITE, 3000, 0, m.out()),
      MIVO2_SUCCESS);
  // Half of 5000 rounded down to 3000-byte blocks is nothing.
  EXPECT_EQ(buffer_staging_size_internal(buffer_, 5000), 0u);
  EXPECT_EQ(check_retrieve_file_buffer_internal("mivo2_retrieve_buffer", buffer_, 0, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(),
            "mivo2_retrieve_buffer() failed: The buffer's block size 3000 exceeds half of the "
            "retrieve buffer size: nothing can be staged.");
  // 2 MiB of blocks of 3000 bytes, up to whole huge pages.
  EXPECT_EQ(buffer_staging_size_internal(buffer_, 4194304), 2097152u);
  EXPECT_EQ(check_retrieve_file_buffer_internal("mivo2_retrieve_buffer", buffer_, 2097152, m.out()),
            MIVO2_SUCCESS);
}

// The two segment kinds, the short form's name in messages, and a tag
// buffer's seek, which has no bound.
TEST_F(Buffers, SharedMemoryKindsAndTagOffsets) {
  Message m;
  ASSERT_EQ(mivo2_buffer_attach_shared_memory_type(buffer_, "/s", MIVO2_SHARED_MEMORY_SYSV, 10, 0,
                                                   m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(buffer_->segment_kind, 3u);
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_attach_shared_memory(buffer_, "/s", 10, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(buffer_->segment_kind, 1u);
  // The short form reports errors under the name of the _type entry, as the message below shows.
  EXPECT_EQ(mivo2_buffer_attach_shared_memory(buffer_, "/s", 10, 0, m.out()), MIVO2_ERROR_IN_USE);
  EXPECT_EQ(m.str(), "mivo2_buffer_attach_shared_memory_type() failed: Buffer is still attached.");
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_attach_tag(buffer_, tag_, 0, m.out()), MIVO2_SUCCESS);
  // A tag buffer holds no length to compare with, so even the largest offset is recorded and comes
  // back unchanged from tell.
  EXPECT_EQ(mivo2_buffer_seek(buffer_, UINT64_MAX, 0, m.out()), MIVO2_SUCCESS);
  u64 offset = 0;
  EXPECT_EQ(mivo2_buffer_tell(buffer_, 0, &offset, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(offset, UINT64_MAX);
}

// Destroy and detach give the descriptor back; a deferred file is never
// opened or created.
TEST_F(Buffers, FileDescriptorsComeBack) {
  // Counts the entries of /proc/self/fd. The iterator's own descriptor for that directory is among
  // them, but it is there in each count, so differences between counts stay exact.
  auto descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
  };
  const std::string file = path("closed");
  const size_t before = descriptors();
  Message m;
  ASSERT_EQ(mivo2_buffer_attach_file(buffer_, file.c_str(), MIVO2_BUFFER_MODE_WRITE, 0, 0, m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(descriptors(), before + 1);
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(descriptors(), before);
  // Opening for reading works because the write attachment above created the file and detaching
  // left it in place.
  ASSERT_EQ(mivo2_buffer_attach_file(buffer_, file.c_str(), MIVO2_BUFFER_MODE_READ, 0, 0, m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_destroy(buffer_, 0, m.out()), MIVO2_SUCCESS) << m.str();
  buffer_ = nullptr;
  EXPECT_EQ(descriptors(), before);

  // A new buffer is needed because the previous one was destroyed. TearDown releases this one.
  ASSERT_EQ(mivo2_buffer_create(0, &buffer_, m.out()), MIVO2_SUCCESS);
  const std::string later = path("later");
  ASSERT_EQ(mivo2_buffer_attach_file(buffer_, later.c_str(), MIVO2_BUFFER_MODE_WRITE, 0,
                                     MIVO2_FLAG_DEFER_OPEN, m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(descriptors(), before);
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);
  // Neither the deferred attach nor the detach may have created the file, though the mode was
  // write.
  EXPECT_NE(access(later.c_str(), F_OK), 0);
}

// Every getter refuses a NULL output before touching the buffer.
TEST_F(Buffers, NullOutputsAreRefused) {
  // The buffer is detached throughout, and tell, get_length and get_memory_buffer would refuse it
  // for that as well. Getting the parameter message instead shows that the NULL check comes first.
  const struct {
    std::function<mivo2_error_t(char**)> run;
    const char* message;
  } rows[] = {
      {[&](char** m) { return mivo2_buffer_get_type(buffer_, 0, nullptr, m); },
       "mivo2_buffer_get_type() failed: Parameter \"p_type\" is NULL."},
      {[&](char** m) { return mivo2_buffer_tell(buffer_, 0, nullptr, m); },
       "mivo2_buffer_tell() failed: Parameter \"p_offset\" is NULL."},
      {[&](char** m) { return mivo2_buffer_get_length(buffer_, 0, nullptr, m); },
       "mivo2_buffer_get_length() failed: Parameter \"p_length\" is NULL."},
      {[&](char** m) { return mivo2_buffer_get_memory_buffer(buffer_, 0, nullptr, m); },
       "mivo2_buffer_get_memory_buffer() failed: Parameter \"p_buffer\" is NULL."},
      {[&](char** m) { return mivo2_buffer_attach_file(buffer_, nullptr, 0, 0, 0, m); },
       "mivo2_buffer_attach_file() failed: Parameter \"file_name\" is NULL."},
  };
  for (const auto& r : rows) {
    Message m;
    EXPECT_EQ(r.run(m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(m.str(), r.message);
  }
  EXPECT_EQ(type(), MIVO2_BUFFER_TYPE_DETACHED);
}

// Stands outside the fixture because SetUp would initialise the library. The finalise call clears
// whatever state an earlier test in the same process may have left.
TEST(BuffersUninitialised, NoTimeIsRefusedBeforeInitialisation) {
  mivo2_testing::finalise_if_initialised();
  Message m;
  // Three things are wrong at once: no initialisation, a NULL buffer and the reserved "no time"
  // value. The time is the one reported, so it is checked first, and its message has no entry name
  // in front.
  EXPECT_EQ(
      mivo2_buffer_attach_file_mtime(nullptr, "f", static_cast<int64_t>(0x8000000000000000ull),
                                     MIVO2_BUFFER_MODE_READ, 0, 0, m.out()),
      MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "Invalid file_mtime supplied.");
  // Here the order is the other way round: the missing initialisation is reported ahead of the
  // NULL output.
  EXPECT_EQ(mivo2_buffer_create(0, nullptr, m.out()), MIVO2_ERROR_NOT_INITIALIZED);
}

}  // namespace
