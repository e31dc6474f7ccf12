#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_buffer.h"
#include "zarnel/api/mivo2_testing.h"

namespace fs = std::filesystem;
using mivo2_testing::Message;

namespace {

constexpr u32 kIn = MIVO2_ERROR_IN_USE;
constexpr u32 kBad = MIVO2_ERROR_INVALID_ARGUMENT;

class Buffers : public ::testing::Test {
 protected:
  void SetUp() override {
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
    char pattern[] = "/tmp/mivo2-buffer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    mivo2_testing::finalise_if_initialised();
    fs::remove_all(dir_);
  }
  _mivo2_buffer_t* create() {
    _mivo2_buffer_t* b = nullptr;
    Message m;
    EXPECT_EQ(mivo2_buffer_create(0, &b, m.out()), MIVO2_SUCCESS) << m.str();
    return b;
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  static u32 type_of(_mivo2_buffer_t* b) {
    u32 type = 0;
    EXPECT_EQ(mivo2_buffer_get_type(b, 0, &type, nullptr), MIVO2_SUCCESS);
    return type;
  }
  static size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) n++;
    return n;
  }
  std::string dir_;
};

// Every operation on a buffer of every type, with the answer it gives.
TEST_F(Buffers, StateTable) {
  u8 memory[100] = {};
  _mivo2_tag_t tag[3] = {2, 0xAB, 0xCD};
  enum { kDetached, kMemory, kShared, kFile, kTag, kTypes };
  const u32 types[kTypes] = {MIVO2_BUFFER_TYPE_DETACHED, MIVO2_BUFFER_TYPE_MEMORY,
                             MIVO2_BUFFER_TYPE_SHARED_MEMORY, MIVO2_BUFFER_TYPE_FILE,
                             MIVO2_BUFFER_TYPE_TAG};
  const std::string file = path("state");
  auto attach = [&](_mivo2_buffer_t* b, int type) {
    Message m;
    mivo2_error_t rc = MIVO2_SUCCESS;
    if (type == kMemory) rc = mivo2_buffer_attach_memory(b, memory, 100, 0, m.out());
    if (type == kShared) rc = mivo2_buffer_attach_shared_memory(b, "segment", 100, 0, m.out());
    if (type == kFile) {
      rc = mivo2_buffer_attach_file(b, file.c_str(), MIVO2_BUFFER_MODE_WRITE, 0, 0, m.out());
    }
    if (type == kTag) rc = mivo2_buffer_attach_tag(b, tag, 0, m.out());
    ASSERT_EQ(rc, MIVO2_SUCCESS) << m.str();
  };
  u64 out = 0;
  struct Row {
    const char* operation;
    std::function<mivo2_error_t(_mivo2_buffer_t*, char**)> run;
    mivo2_error_t expected[kTypes];
  };
  const Row rows[] = {
      {"attach",
       [&](_mivo2_buffer_t* b, char** m) { return mivo2_buffer_attach_memory(b, memory, 1, 0, m); },
       {0, kIn, kIn, kIn, kIn}},
      {"seek 100",
       [](_mivo2_buffer_t* b, char** m) { return mivo2_buffer_seek(b, 100, 0, m); },
       {kBad, 0, 0, 0, 0}},
      {"seek 101",
       [](_mivo2_buffer_t* b, char** m) { return mivo2_buffer_seek(b, 101, 0, m); },
       {kBad, kBad, kBad, 0, 0}},
      {"sync",
       [](_mivo2_buffer_t* b, char** m) { return mivo2_buffer_sync(b, 0, m); },
       {0, 0, 0, 0, 0}},
      {"tell",
       [&](_mivo2_buffer_t* b, char** m) { return mivo2_buffer_tell(b, 0, &out, m); },
       {kBad, 0, 0, 0, 0}},
      {"get length",
       [&](_mivo2_buffer_t* b, char** m) { return mivo2_buffer_get_length(b, 0, &out, m); },
       {kBad, 0, 0, kBad, kBad}},
      {"get memory",
       [&](_mivo2_buffer_t* b, char** m) {
         void* address = nullptr;
         return mivo2_buffer_get_memory_buffer(b, 0, &address, m);
       },
       {kBad, 0, kBad, kBad, kBad}},
      {"detach",
       [](_mivo2_buffer_t* b, char** m) { return mivo2_buffer_detach(b, 0, m); },
       {kBad, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    for (int type = 0; type < kTypes; type++) {
      SCOPED_TRACE(std::string(row.operation) + " on type " + std::to_string(type));
      _mivo2_buffer_t* b = create();
      attach(b, type);
      Message m;
      EXPECT_EQ(row.run(b, m.out()), row.expected[type]) << m.str();
      // A refusal changes nothing; detach alone leaves a detached buffer.
      const bool detached = std::strcmp(row.operation, "detach") == 0 || type == kDetached;
      const bool attached_now = std::strcmp(row.operation, "attach") == 0 && type == kDetached;
      EXPECT_EQ(type_of(b), attached_now ? MIVO2_BUFFER_TYPE_MEMORY
                            : detached   ? MIVO2_BUFFER_TYPE_DETACHED
                                         : types[type]);
      EXPECT_EQ(mivo2_buffer_destroy(b, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
  }
}

TEST_F(Buffers, MemoryBuffer) {
  u8 memory[100] = {};
  Message m;
  _mivo2_buffer_t* b = create();
  EXPECT_EQ(type_of(b), MIVO2_BUFFER_TYPE_DETACHED);
  ASSERT_EQ(mivo2_buffer_attach_memory(b, memory, 100, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_attach_memory(b, memory, 100, 0, m.out()), MIVO2_ERROR_IN_USE);
  EXPECT_EQ(m.str(), "mivo2_buffer_attach_memory() failed: Buffer is still attached.");
  void* address = nullptr;
  EXPECT_EQ(mivo2_buffer_get_memory_buffer(b, 0, &address, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(address, memory);
  u64 value = 0;
  EXPECT_EQ(mivo2_buffer_get_length(b, 0, &value, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(value, 100u);
  EXPECT_EQ(mivo2_buffer_seek(b, 100, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_seek(b, 101, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_seek() failed: Seek (101) exceeds buffer length (100).");
  EXPECT_EQ(mivo2_buffer_tell(b, 0, &value, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(value, 100u);
  ASSERT_EQ(mivo2_buffer_detach(b, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_detach(b, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_detach() failed: Buffer is detached.");
  // Detaching gives a new buffer's values: offset 0 again.
  ASSERT_EQ(mivo2_buffer_attach_memory(b, memory, 0, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_tell(b, 0, &value, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(mivo2_buffer_seek(b, 1, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mivo2_buffer_destroy(b, 0, m.out()), MIVO2_SUCCESS);
}

TEST_F(Buffers, SharedMemoryAndTagBuffers) {
  Message m;
  _mivo2_buffer_t* b = create();
  EXPECT_EQ(mivo2_buffer_attach_shared_memory_type(b, "segment", 0x12345, 10, 0, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_attach_shared_memory_type() failed: Invalid type specified.");
  EXPECT_EQ(type_of(b), MIVO2_BUFFER_TYPE_DETACHED);
  ASSERT_EQ(mivo2_buffer_attach_shared_memory_type(b, "segment", MIVO2_SHARED_MEMORY_TYPE_3, 10, 0,
                                                   m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(b->segment_kind, 3u);
  EXPECT_EQ(mivo2_buffer_detach(b, 0, m.out()), MIVO2_SUCCESS);
  // The short form takes type 1 and reports under the long name.
  ASSERT_EQ(mivo2_buffer_attach_shared_memory(b, "segment", 10, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(b->segment_kind, 1u);
  EXPECT_EQ(mivo2_buffer_attach_shared_memory(b, "segment", 10, 0, m.out()), MIVO2_ERROR_IN_USE);
  EXPECT_EQ(m.str(), "mivo2_buffer_attach_shared_memory_type() failed: Buffer is still attached.");
  EXPECT_EQ(mivo2_buffer_detach(b, 0, m.out()), MIVO2_SUCCESS);

  _mivo2_tag_t tag[2] = {1, 0x42};
  ASSERT_EQ(mivo2_buffer_attach_tag(b, tag, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_seek(b, UINT64_MAX, 0, m.out()), MIVO2_SUCCESS);  // no bound
  u64 value = 0;
  EXPECT_EQ(mivo2_buffer_tell(b, 0, &value, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(value, UINT64_MAX);
  EXPECT_EQ(mivo2_buffer_get_length(b, 0, &value, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_get_length() failed: Buffer is attached to a BLOB tag.");
  EXPECT_EQ(mivo2_buffer_destroy(b, 0, m.out()), MIVO2_SUCCESS);
}

TEST_F(Buffers, FileBuffer) {
  Message m;
  const std::string file = path("data");
  _mivo2_buffer_t* b = create();
  const size_t before = open_descriptors();
  ASSERT_EQ(mivo2_buffer_attach_file(b, file.c_str(), MIVO2_BUFFER_MODE_WRITE, 4096, 0, m.out()),
            MIVO2_SUCCESS)
      << m.str();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(open_descriptors(), before + 1);
  EXPECT_EQ(b->block_size, 4096u);
  u64 value = 0;
  EXPECT_EQ(mivo2_buffer_get_length(b, 0, &value, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_get_length() failed: Buffer is attached to a file.");
  // An open file is seeked, and tell reports the position.
  EXPECT_EQ(mivo2_buffer_seek(b, 5000, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_buffer_tell(b, 0, &value, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(value, 5000u);
  EXPECT_EQ(mivo2_buffer_sync(b, 0, m.out()), MIVO2_SUCCESS) << m.str();
  // Destroying an attached file buffer closes the file.
  EXPECT_EQ(mivo2_buffer_destroy(b, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(open_descriptors(), before);

  // Reading an existing file; a missing one leaves the buffer detached.
  b = create();
  ASSERT_EQ(mivo2_buffer_attach_file(b, file.c_str(), MIVO2_BUFFER_MODE_READ, 0, 0, m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(b->block_size, 512u);
  EXPECT_EQ(mivo2_buffer_attach_file(b, file.c_str(), MIVO2_BUFFER_MODE_READ, 0, 0, m.out()),
            MIVO2_ERROR_IN_USE);
  EXPECT_EQ(m.str(), "mivo2_buffer_attach_file() failed: Buffer is still attached.");
  EXPECT_EQ(mivo2_buffer_detach(b, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_NE(
      mivo2_buffer_attach_file(b, path("missing").c_str(), MIVO2_BUFFER_MODE_READ, 0, 0, m.out()),
      MIVO2_SUCCESS);
  EXPECT_EQ(type_of(b), MIVO2_BUFFER_TYPE_DETACHED);
  EXPECT_EQ(mivo2_buffer_destroy(b, 0, m.out()), MIVO2_SUCCESS);
}

TEST_F(Buffers, DeferredFileBuffer) {
  Message m;
  const std::string file = path("later");
  _mivo2_buffer_t* b = create();
  ASSERT_EQ(mivo2_buffer_attach_file(b, file.c_str(), MIVO2_BUFFER_MODE_WRITE, 0,
                                     MIVO2_FLAG_DEFER_OPEN, m.out()),
            MIVO2_SUCCESS);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(type_of(b), MIVO2_BUFFER_TYPE_FILE);
  EXPECT_EQ(b->file, nullptr);
  EXPECT_EQ(mivo2_buffer_seek(b, 77, 0, m.out()), MIVO2_SUCCESS);
  u64 value = 0;
  EXPECT_EQ(mivo2_buffer_tell(b, 0, &value, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(mivo2_buffer_sync(b, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_detach(b, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(mivo2_buffer_destroy(b, 0, m.out()), MIVO2_SUCCESS);
}

TEST_F(Buffers, FileAttachRefusals) {
  const std::string existing = path("existing");
  std::ofstream(existing) << "x";
  const struct {
    const char* name;
    u32 mode;
    u32 block_size;
    u64 flags;
    mivo2_error_t code;
    const char* text;  // in the message
  } cases[] = {
      {"a", 0, 0, 0, MIVO2_ERROR_INVALID_ARGUMENT, "Invalid buffer mode specified."},
      {"b", MIVO2_BUFFER_MODE_WRITE, 1000, MIVO2_FLAG_DIRECT_IO, MIVO2_ERROR_INVALID_ARGUMENT,
       "The block_size argument is not valid."},
      {"existing", MIVO2_BUFFER_MODE_WRITE, 0, MIVO2_FLAG_NO_OVERWRITE, MIVO2_ERROR_EXISTS,
       "as specified in the 'file_name' argument already exists."},
      {"c", MIVO2_BUFFER_MODE_WRITE, 0, MIVO2_FLAG_COLOCATED, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_buffer_attach_file() failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Message m;
    _mivo2_buffer_t* b = create();
    EXPECT_EQ(
        mivo2_buffer_attach_file(b, path(c.name).c_str(), c.mode, c.block_size, c.flags, m.out()),
        c.code);
    EXPECT_NE(m.str().find(c.text), std::string::npos) << m.str();
    EXPECT_EQ(type_of(b), MIVO2_BUFFER_TYPE_DETACHED);
    EXPECT_EQ(b->file_name, nullptr);
    mivo2_buffer_destroy(b, 0, nullptr);
  }
  EXPECT_EQ(fs::exists(path("a")) || fs::exists(path("b")) || fs::exists(path("c")), false);
}

TEST_F(Buffers, ExpectedModificationTime) {
  Message m;
  const std::string file = path("timed");
  _mivo2_buffer_t* b = create();
  ASSERT_EQ(
      mivo2_buffer_attach_file_mtime(b, file.c_str(), 1234, MIVO2_BUFFER_MODE_WRITE, 0, 0, m.out()),
      MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(b->expected_mtime, 1234);
  // Recorded whatever the attach answered; messages name the plain entry.
  EXPECT_EQ(
      mivo2_buffer_attach_file_mtime(b, file.c_str(), 99, MIVO2_BUFFER_MODE_WRITE, 0, 0, m.out()),
      MIVO2_ERROR_IN_USE);
  EXPECT_EQ(m.str(), "mivo2_buffer_attach_file() failed: Buffer is still attached.");
  EXPECT_EQ(b->expected_mtime, 99);
  // A plain attach clears it; detach forgets it.
  EXPECT_EQ(mivo2_buffer_detach(b, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(b->expected_mtime, MIVO2_NO_MTIME);
  EXPECT_EQ(mivo2_buffer_destroy(b, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_buffer_attach_file_mtime(nullptr, file.c_str(), 5, MIVO2_BUFFER_MODE_WRITE, 0, 0,
                                           m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_buffer_attach_file() failed: NULL buffer passed.");
}

TEST(BuffersUninitialised, NoTimeIsRefusedBeforeInitialisation) {
  ASSERT_EQ(mivo2_is_initialized(), MIVO2_ERROR_NOT_INITIALIZED);
  Message m;
  EXPECT_EQ(mivo2_buffer_attach_file_mtime(nullptr, "x", INT64_MIN, MIVO2_BUFFER_MODE_READ, 0, 0,
                                           m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "Invalid file_mtime supplied.");
  EXPECT_EQ(mivo2_buffer_attach_file_mtime(nullptr, "x", 0, MIVO2_BUFFER_MODE_READ, 0, 0, m.out()),
            MIVO2_ERROR_NOT_INITIALIZED);
}

TEST_F(Buffers, Refusals) {
  _mivo2_buffer_t* b = create();
  _mivo2_buffer_t corrupt = *b;
  corrupt.mag2 = 0;
  _mivo2_buffer_t unknown = *b;
  unknown.type = 0x12345;
  u64 value = 0;
  const struct {
    mivo2_error_t code;
    std::string message;
    std::function<mivo2_error_t(char**)> run;
  } cases[] = {
      {kBad, "mivo2_buffer_seek() failed: NULL buffer passed.",
       [](char** m) { return mivo2_buffer_seek(nullptr, 0, 0, m); }},
      {kBad, "mivo2_buffer_tell() failed: Corrupted buffer passed.",
       [&](char** m) { return mivo2_buffer_tell(&corrupt, 0, &value, m); }},
      {kBad, "mivo2_buffer_destroy() failed: Corrupted buffer passed.",
       [&](char** m) { return mivo2_buffer_destroy(&unknown, 0, m); }},
      {kBad, "mivo2_buffer_create() failed: Parameter \"p_mivo_buffer\" is NULL.",
       [](char** m) { return mivo2_buffer_create(0, nullptr, m); }},
      {kBad, "mivo2_buffer_attach_memory() failed: Parameter \"blk_addr\" is NULL.",
       [&](char** m) { return mivo2_buffer_attach_memory(b, nullptr, 1, 0, m); }},
      {kBad, "mivo2_buffer_attach_file() failed: Parameter \"file_name\" is NULL.",
       [&](char** m) { return mivo2_buffer_attach_file(b, nullptr, 0, 0, 0, m); }},
      {kBad, "mivo2_buffer_attach_shared_memory_type() failed: Parameter \"key\" is NULL.",
       [&](char** m) { return mivo2_buffer_attach_shared_memory(b, nullptr, 1, 0, m); }},
      {kBad, "mivo2_buffer_attach_tag() failed: Parameter \"p_tag\" is NULL.",
       [&](char** m) { return mivo2_buffer_attach_tag(b, nullptr, 0, m); }},
      {kBad, "mivo2_buffer_get_type() failed: Parameter \"p_type\" is NULL.",
       [&](char** m) { return mivo2_buffer_get_type(b, 0, nullptr, m); }},
      {kBad, "mivo2_buffer_tell() failed: Parameter \"p_offset\" is NULL.",
       [&](char** m) { return mivo2_buffer_tell(b, 0, nullptr, m); }},
      {kBad, "mivo2_buffer_get_length() failed: Parameter \"p_length\" is NULL.",
       [&](char** m) { return mivo2_buffer_get_length(b, 0, nullptr, m); }},
      {kBad, "mivo2_buffer_get_memory_buffer() failed: Parameter \"p_buffer\" is NULL.",
       [&](char** m) { return mivo2_buffer_get_memory_buffer(b, 0, nullptr, m); }},
  };
  for (const auto& c : cases) {
    Message m;
    EXPECT_EQ(c.run(m.out()), c.code) << c.message;
    EXPECT_EQ(m.str(), c.message);
  }
  // Flags no buffer entry but attach_file takes.
  Message m;
  EXPECT_EQ(mivo2_buffer_sync(b, MIVO2_FLAG_DIRECT_IO, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(m.str().find("mivo2_buffer_sync() failed:"), std::string::npos) << m.str();
  EXPECT_EQ(type_of(b), MIVO2_BUFFER_TYPE_DETACHED);
  EXPECT_EQ(mivo2_buffer_destroy(b, 0, m.out()), MIVO2_SUCCESS);
}

}  // namespace
