// BLOBs straight into files against the simulator's block store: vexa-sim
// runs Zarnel's server over its in-memory engine in its own process, on a
// pool whose tags are the hash of the data, with a FileWriteRoot for the
// colocated retrieves and its test hooks on. A BLOB stored through the API
// comes back with mivo2_retrieve_file whole, as a range, at a file
// position, colocated, into standard output of a child process and with
// direct I/O; a byte flipped in the store fails the verified retrieve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "testsupport/test_size.h"
#include "zarnel/api/mivo2.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace blockstore_file_test {

using blockstore_sim::read_file;
using blockstore_sim::write_file;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kNoVerify = 0x4000000000000000ull;

std::string random_bytes(uint64_t n, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string data(n, '\0');
  for (uint64_t i = 0; i < n; i++) data[i] = static_cast<char>(generator() >> 13);
  return data;
}

std::string hex(const _mivo2_tag_t* tag) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint32_t i = 1; i <= tag[0]; i++) {
    text += digits[tag[i] >> 4];
    text += digits[tag[i] & 15];
  }
  return text;
}

class BlockStoreFile : public blockstore_sim::SimApiTest {
 protected:
  void SetUp() override { ASSERT_TRUE(make_dir(test_scratch::root())); }
  void TearDown() override {
    close_api();
    if (tag_ != nullptr) mivo2_tag_destroy(tag_, nullptr);
    finalize();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }

  bool make_dir(const std::string& base) {
    std::string pattern = base + "/blockstore_file_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    dir_ = pattern;
    return true;
  }

  // The simulator on a Hash-tagged pool with FileWriteRoot under the test's
  // folder; the API open on it with a session and a buffer.
  void start() {
    launch_sim({"--zn-security", "None", "--control-port", "0", "--test-hooks", "yes",
                "--zn-setting", "BLOBTag=Hash", "--zn-file-root", root(), "--zn-engine", engine_});
    if (HasFatalFailure()) return;
    connect();
  }
  void connect() {
    initialize("blockstore_file_test");
    if (HasFatalFailure()) return;
    open_api();
  }
  std::string root() const { return dir_ + "/root"; }
  // zn_engine: pools on disk, and under a sanitizer the in-memory engine
  // (test_sim::sanitized_store_argv says why): the files are the server's
  // own I/O either way, and the normal tree runs every case on pools on disk.
  std::string engine_ = test_size::kSanitized ? "memory" : "local";
  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Stores `data` from memory; the tag is the fixture's.
  void store(std::string data) {
    _mivo2_store_t* s = nullptr;
    ASSERT_EQ(call([&](char** m) { return mivo2_store_create(session_, 0, &s, m); }), 0u)
        << call.message;
    ASSERT_EQ(call([&](char** m) { return mivo2_store_start(s, 0, m); }), 0u) << call.message;
    ASSERT_EQ(call([&](char** m) {
                return mivo2_buffer_attach_memory(buffer_, data.data(), data.size(), 0, m);
              }),
              0u);
    EXPECT_EQ(call([&](char** m) { return mivo2_store_buffer(s, buffer_, 0, 0, m); }), 0u)
        << call.message;
    mivo2_buffer_detach(buffer_, 0, nullptr);
    EXPECT_EQ(call([&](char** m) { return mivo2_store_finish(s, 0, m); }), 0u) << call.message;
    uint32_t width = 0;
    ASSERT_EQ(call([&](char** m) { return mivo2_session_get_tag_length(session_, &width, m); }),
              0u);
    ASSERT_EQ(mivo2_tag_create(&tag_, width, nullptr), 0u);
    EXPECT_EQ(call([&](char** m) { return mivo2_store_tag(s, 0, tag_, m); }), 0u) << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_store_destroy(s, 0, m); }), 0u) << call.message;
  }
  // mivo2_store_file of a whole file in a fresh context; its code. The tag
  // becomes the fixture's.
  mivo2_error_t store_file(const std::string& file, uint32_t block_size, uint64_t flags) {
    _mivo2_store_t* s = nullptr;
    EXPECT_EQ(call([&](char** m) { return mivo2_store_create(session_, 0, &s, m); }), 0u);
    const mivo2_error_t rc = call(
        [&](char** m) { return mivo2_store_file(s, file.c_str(), nullptr, block_size, flags, m); });
    const std::string message = call.message;
    if (rc == 0) {
      uint32_t width = 0;
      EXPECT_EQ(call([&](char** m) { return mivo2_session_get_tag_length(session_, &width, m); }),
                0u);
      if (tag_ == nullptr) {
        EXPECT_EQ(mivo2_tag_create(&tag_, width, nullptr), 0u);
      }
      EXPECT_EQ(call([&](char** m) { return mivo2_store_tag(s, 0, tag_, m); }), 0u);
    }
    EXPECT_EQ(call([&](char** m) { return mivo2_store_destroy(s, 0, m); }), 0u);
    call.code = rc;
    call.message = message;
    return rc;
  }
  // mivo2_retrieve_file in a fresh context; its code.
  mivo2_error_t retrieve(const std::string& file, const uint64_t* range, uint64_t* position,
                         uint32_t block_size, uint64_t flags) {
    _mivo2_retrieve_t* r = nullptr;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_create(session_, 0, &r, m); }), 0u);
    const mivo2_error_t rc = call([&](char** m) {
      return mivo2_retrieve_file(r, tag_, range, file.c_str(), position, block_size, flags, m);
    });
    const std::string message = call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_destroy(r, 0, m); }), 0u);
    call.code = rc;
    call.message = message;
    return rc;
  }

  std::string dir_;
  _mivo2_tag_t* tag_ = nullptr;
};

// Whole, range and file position through the library and through the
// server (colocated), each byte for byte.
TEST_F(BlockStoreFile, WholeRangeAndPositionBothWays) {
  start();
  const std::string data = random_bytes(9 * kMiB + 4321, 1);
  store(data);
  const std::string filler(10 * kMiB, 'f');
  for (const uint64_t colocated : {uint64_t{0}, uint64_t{MIVO2_FLAG_COLOCATED}}) {
    SCOPED_TRACE(colocated ? "colocated" : "library");
    const std::string out = root() + "/out";
    write_file(out, filler);
    ASSERT_EQ(retrieve(out, nullptr, nullptr, 512, colocated), 0u) << call.message;
    EXPECT_TRUE(read_file(out) == data);

    write_file(out, filler);
    const uint64_t range[2] = {kMiB + 7, 5 * kMiB};
    uint64_t position[2] = {4096, 77};
    ASSERT_EQ(retrieve(out, range, position, 512, colocated), 0u) << call.message;
    EXPECT_EQ(position[1], 5 * kMiB);
    EXPECT_TRUE(read_file(out) == filler.substr(0, 4096) + data.substr(kMiB + 7, 5 * kMiB) +
                                      filler.substr(4096 + 5 * kMiB));

    // A range past the end is cut there; the count says so.
    write_file(out, filler);
    const uint64_t tail[2] = {9 * kMiB, 4 * kMiB};
    position[0] = 0;
    ASSERT_EQ(retrieve(out, tail, position, 512, colocated), 0u) << call.message;
    EXPECT_EQ(position[1], 4321u);
    EXPECT_TRUE(read_file(out) == data.substr(9 * kMiB) + filler.substr(4321));

    const uint64_t beyond[2] = {10 * kMiB, 1};
    EXPECT_EQ(retrieve(out, beyond, position, 512, colocated), MIVO2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(call.message,
              "mivo2_retrieve_file() failed: The offset specified is greater than the BLOB "
              "length.");
  }
}

// The flip hook changes one stored byte: the verified retrieve fails with
// the corruption code on both paths, the unverified one passes.
TEST_F(BlockStoreFile, VerifiedRetrieveFailsAfterAFlip) {
  // The flip read back unverified is the in-memory engine's (the local
  // store finds the damaged blocklet whatever the caller asks).
  engine_ = "memory";
  start();
  const std::string data = random_bytes(3 * kMiB + 5, 2);
  store(data);
  ASSERT_EQ(retrieve(path("before"), nullptr, nullptr, 512, 0), 0u) << call.message;
  EXPECT_EQ(
      test_sim::control_request(sim_->control_host(), sim_->control_port(), "flip " + hex(tag_)),
      "ok flip 1");
  for (const uint64_t colocated : {uint64_t{0}, uint64_t{MIVO2_FLAG_COLOCATED}}) {
    SCOPED_TRACE(colocated ? "colocated" : "library");
    const std::string out = root() + "/after";
    EXPECT_EQ(retrieve(out, nullptr, nullptr, 512, colocated), MIVO2_ERROR_CORRUPTION)
        << call.message;
    EXPECT_EQ(retrieve(out, nullptr, nullptr, 512, colocated | kNoVerify), 0u) << call.message;
    const std::string flipped = read_file(out);
    EXPECT_EQ(flipped.size(), data.size());
    EXPECT_FALSE(flipped == data);
  }
}

// NO_OVERWRITE: an existing file is refused and untouched on both paths; a
// new one is written.
TEST_F(BlockStoreFile, NoOverwrite) {
  start();
  store(random_bytes(100000, 3));
  for (const uint64_t colocated : {uint64_t{0}, uint64_t{MIVO2_FLAG_COLOCATED}}) {
    SCOPED_TRACE(colocated ? "colocated" : "library");
    const std::string existing = root() + "/existing";
    write_file(existing, "keep");
    EXPECT_EQ(retrieve(existing, nullptr, nullptr, 512, colocated | MIVO2_FLAG_NO_OVERWRITE),
              MIVO2_ERROR_EXISTS);
    EXPECT_EQ(call.message, "mivo2_retrieve_file() failed: A file called \"" + existing +
                                "\" as specified in the 'file_path_name' argument already "
                                "exists.");
    EXPECT_EQ(read_file(existing), "keep");
    const std::string fresh = root() + (colocated ? "/fresh-colocated" : "/fresh");
    EXPECT_EQ(retrieve(fresh, nullptr, nullptr, 512, colocated | MIVO2_FLAG_NO_OVERWRITE), 0u)
        << call.message;
    EXPECT_EQ(read_file(fresh).size(), 100000u);
  }
}

// "-": a child process's standard output is a pipe; everything arrives,
// flushed before the entry returned.
TEST_F(BlockStoreFile, StandardOutputOfAChildProcess) {
  launch_sim({"--zn-security", "None"});
  if (HasFatalFailure()) return;
  const std::string data = random_bytes(2 * kMiB + 99, 4);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    connect();
    store(data);
    const mivo2_error_t rc = retrieve("-", nullptr, nullptr, 512, 0);
    // No flush of our own: only what the entry flushed reaches the pipe.
    _exit(rc == 0 && !::testing::Test::HasFailure() ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char chunk[65536];
  ssize_t n = 0;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Direct I/O in blocks of 4096 under /var/tmp (a file system that takes
// O_DIRECT; tmpfs does not): whole with an odd tail, and an aligned range
// at an aligned position.
TEST_F(BlockStoreFile, DirectIoAtBlockSize4096) {
  struct statfs fs;
  if (statfs("/var/tmp", &fs) != 0 || fs.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << "/var/tmp is tmpfs or missing";
  std::filesystem::remove_all(dir_);
  ASSERT_TRUE(make_dir("/var/tmp"));
  start();
  const std::string data = random_bytes(6 * kMiB + 1234, 5);
  store(data);
  const std::string out = path("direct");
  ASSERT_EQ(retrieve(out, nullptr, nullptr, 4096, MIVO2_FLAG_DIRECT_IO), 0u) << call.message;
  EXPECT_TRUE(read_file(out) == data);
  const uint64_t range[2] = {4096, 4 * kMiB};
  uint64_t position[2] = {8192, 0};
  ASSERT_EQ(retrieve(out, range, position, 4096, MIVO2_FLAG_DIRECT_IO), 0u) << call.message;
  EXPECT_EQ(position[1], 4 * kMiB);
  const std::string got = read_file(out);
  EXPECT_TRUE(got.substr(8192, 4 * kMiB) == data.substr(4096, 4 * kMiB));
  EXPECT_TRUE(got.substr(0, 8192) == data.substr(0, 8192));
}

// Pages of the file in the page cache (-1 when it cannot be told).
long cached_pages(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  struct stat st;
  long n = -1;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t length = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> resident((length + page - 1) / page);
    if (map != MAP_FAILED) {
      if (mincore(map, length, resident.data()) == 0) {
        n = 0;
        for (unsigned char r : resident) n += r & 1;
      }
      munmap(map, length);
    }
  }
  close(fd);
  return n;
}

// Written to disk and dropped from the page cache.
void write_uncached(const std::string& file, const std::string& data) {
  write_file(file, data);
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(fd);
  ASSERT_EQ(cached_pages(file), 0) << "the page cache kept " << file;
}

// The server's own file I/O of colocated stores and retrieves (in blocks of
// 4096 under /var/tmp): with direct I/O asked, the file's pages never enter
// the page cache (an odd tail at most one page); without it, they do. Every
// file comes back byte for byte.
TEST_F(BlockStoreFile, ColocatedDirectIoBypassesThePageCache) {
  struct statfs fs;
  if (statfs("/var/tmp", &fs) != 0 || fs.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << "/var/tmp is tmpfs or missing";
  std::filesystem::remove_all(dir_);
  ASSERT_TRUE(make_dir("/var/tmp"));
  start();
  constexpr uint64_t kColocated = MIVO2_FLAG_COLOCATED;
  constexpr uint64_t kDirect = MIVO2_FLAG_COLOCATED | MIVO2_FLAG_DIRECT_IO;
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t flags;
    long most_cached;  // pages of the file in the page cache after the store or retrieve
  } cases[] = {
      {"direct", 6 * kMiB, kDirect, 0},
      {"direct, odd tail", 6 * kMiB + 1234, kDirect, 1},
      {"through the page cache", 6 * kMiB, kColocated, -1},
  };
  uint64_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = random_bytes(c.size, seed++);
    const std::string in = root() + "/in-" + std::to_string(seed);
    write_uncached(in, data);
    ASSERT_EQ(store_file(in, 4096, c.flags), 0u) << call.message;
    const std::string out = root() + "/out-" + std::to_string(seed);
    ASSERT_EQ(retrieve(out, nullptr, nullptr, 4096, c.flags), 0u) << call.message;
    if (c.most_cached >= 0) {
      EXPECT_LE(cached_pages(in), c.most_cached) << "store";
      // A whole retrieve goes direct only when the BLOB is whole sectors.
      if (c.size % 512 == 0) {
        EXPECT_EQ(cached_pages(out), 0) << "retrieve";
      }
    } else {
      EXPECT_GT(cached_pages(in), 0) << "store";
      EXPECT_GT(cached_pages(out), 0) << "retrieve";
    }
    EXPECT_TRUE(read_file(out) == data);
    // A range at a file position, both in whole blocks.
    write_uncached(out, std::string(8192, 'x'));
    const uint64_t range[2] = {4096, 4 * kMiB};
    uint64_t position[2] = {8192, 0};
    ASSERT_EQ(retrieve(out, range, position, 4096, c.flags), 0u) << call.message;
    if (c.most_cached >= 0) {
      EXPECT_EQ(cached_pages(out), 0) << "range";
    }
    const std::string got = read_file(out);
    EXPECT_EQ(got.size(), 8192 + 4 * kMiB);
    EXPECT_TRUE(got.substr(8192) == data.substr(4096, 4 * kMiB));
    EXPECT_EQ(got.substr(0, 8192), std::string(8192, 'x'));
  }
}

}  // namespace blockstore_file_test
}  // namespace
