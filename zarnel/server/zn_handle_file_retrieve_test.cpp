// Retrieves into files and the BLOB queries over both back ends: a local
// session over the fake engine and a remote one over the in-process
// session server on the same fake store.
#include "zarnel/stream/zn_handle_file_retrieve.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/server/zn_handle_stream_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "testsupport/file_testing.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_handle_file_retrieve_test {

using zn_session_testing::text_of;
using zn_stream_handle_testing::Backend;

std::string pattern(u64 size, u32 seed) {
  std::string s(size, '\0');
  u32 x = seed * 2654435761u + 1;
  for (u64 i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

std::string read_file(const std::string& path) { return korvane_test::read_whole_file(path); }

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

const u8* bytes(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

class FileRetrieve : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    zn_session_testing::start_halvex();
    backend_ = zn_stream_handle_testing::make_backend(GetParam());
    std::string dir = test_scratch::path("zn_file_retrieve_XXXXXX");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    backend_->close();
    const zn::fake_engine_counts c = engine().counts();
    EXPECT_EQ(c.streams, c.streams_destroyed);
    backend_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  zn_session_handle* session() { return backend_->session(); }
  zn::fake_store_engine& engine() { return backend_->engine(); }
  bool remote() const { return GetParam(); }
  std::string path(const char* name) { return dir_ + "/" + name; }

  zn_file_record record(const std::string& path, u64 offset = 0, bool truncate = false) {
    path_ = path;
    return zn_file_record{path_.c_str(), offset, 0, 512, false, false, truncate};
  }
  u64 whole(const std::string& tag, const zn_file_record& r, bool verify = true) {
    return retrieve_complete_file(session(), nullptr, nullptr, bytes(tag), tag.size(), &r, verify,
                                  nullptr);
  }
  u64 range(const std::string& tag, const zn_file_record& r, u64 offset, u64 length) {
    return zn_handle_retrieve_file_range(session(), nullptr, nullptr, bytes(tag), tag.size(), &r,
                                         offset, length, nullptr);
  }

  std::unique_ptr<Backend> backend_;
  std::string dir_;
  std::string path_;
};

INSTANTIATE_TEST_SUITE_P(Backends, FileRetrieve, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Remote" : "Local";
                         });

// ------------------------------------------------------------------ whole and range

TEST_P(FileRetrieve, WholeBlobInManyReadsCutsALongerFileAndVerifies) {
  const std::string data = pattern(3 * 1024 * 1024 + 17, 1);
  const std::string tag = engine().put_blob(data);
  // Short reads make many hand-overs between the caller and the writer.
  engine().set_retrieve_reads(300 * 1024);
  const std::string out = path("whole");
  write_file(out, std::string(data.size() + 5000, 'x'));
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  const zn_file_record r = record(out, 0, true);
  EXPECT_EQ(text_of(retrieve_complete_file(session(), nullptr, nullptr, bytes(tag), tag.size(), &r,
                                           true, observe)),
            "");
  hx_observe_destroy(observe);
  EXPECT_TRUE(read_file(out) == data);
}

TEST_P(FileRetrieve, WholeBlobAtAFileOffsetKeepsWhatIsBefore) {
  const std::string data = pattern(5000, 2);
  const std::string tag = engine().put_blob(data);
  const std::string out = path("offset");
  write_file(out, std::string(100, 'p'));
  EXPECT_EQ(text_of(whole(tag, record(out, 100, true))), "");
  EXPECT_TRUE(read_file(out) == std::string(100, 'p') + data);
}

TEST_P(FileRetrieve, RangesAreCutAtTheBlobsEndAndNeverTruncate) {
  const std::string data = pattern(10000, 3);
  const std::string tag = engine().put_blob(data);
  struct Case {
    u64 offset, length;
    std::string written;  // what lands at the file's start
  } cases[] = {
      {0, 10000, data},
      {1000, 500, data.substr(1000, 500)},
      {9000, 5000, data.substr(9000)},  // cut at the end
      {10000, 10, ""},                  // at the end: nothing
      {20000, 10, ""},                  // beyond it: length 0
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    const std::string out = path("range");
    const std::string before(12000, 'z');
    write_file(out, before);
    // Even when asked to cut the file.
    EXPECT_EQ(text_of(range(tag, record(out, 0, true), c.offset, c.length)), "");
    EXPECT_TRUE(read_file(out) == c.written + before.substr(c.written.size()));
  }
}

// ------------------------------------------------------------------ faults

TEST_P(FileRetrieve, AStreamThatStopsShortFailsNamingTheOffset) {
  const std::string data = pattern(64 * 1024, 4);
  const std::string tag = engine().put_blob(data);
  engine().set_retrieve_reads(4096, 12288);
  const std::string out = path("short");
  for (bool whole_blob : {true, false}) {
    const u64 es =
        whole_blob ? whole(tag, record(out, 0, true)) : range(tag, record(out), 0, 50000);
    const std::string text = text_of(es);
    if (remote()) {
      // The server half gives up on its engine's short read first or the
      // client finds no bytes: either way the connection's code.
      EXPECT_EQ(text.substr(0, 6), "10021:") << text;
    } else {
      EXPECT_EQ(text.substr(0, 2), "6:") << text;
      EXPECT_NE(text.find("offset 12288"), std::string::npos) << text;
    }
    EXPECT_NE(text.find("Error retrieving BLOB to file \"" + out + "\"."), std::string::npos);
  }
}

TEST_P(FileRetrieve, DamagedDataFailsTheVerifiedRetrieveOnly) {
  const std::string data = pattern(70000, 5);
  const std::string tag = engine().put_blob(data);
  // The remote check hashes what arrived; the local one asks the engine.
  if (remote()) {
    engine().flip(tag);
  } else {
    engine().mark_corrupt(tag);
  }
  const std::string out = path("damaged");
  // Tags that are not the data's hash (the default HashOfHashes) have no
  // check.
  EXPECT_EQ(text_of(whole(tag, record(out, 0, true), true)), "");
  zn_settings_set_integer(zn_session_handle_get_settings(session()), ZN_SETTING_BLOBTag, 0);
  const std::string text = text_of(whole(tag, record(out, 0, true), true));
  EXPECT_EQ(text.substr(0, 2), "6:") << text;
  EXPECT_EQ(text_of(whole(tag, record(out, 0, true), false)), "");
  EXPECT_EQ(text_of(range(tag, record(out), 0, 100)), "");
}

TEST_P(FileRetrieve, AnExclusiveOpenRefusesAnExistingFile) {
  const std::string tag = engine().put_blob("exclusive");
  const std::string out = path("exists");
  write_file(out, "keep");
  zn_file_record r = record(out, 0, true);
  r.exclusive = true;
  const u64 es = whole(tag, r);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_EXISTS) << text_of(es);
  EXPECT_EQ(read_file(out), "keep");
  r = record(path("fresh"), 0, true);
  r.exclusive = true;
  EXPECT_EQ(text_of(whole(tag, r)), "");
  EXPECT_EQ(read_file(path("fresh")), "exclusive");
}

TEST_P(FileRetrieve, FailedWritesAndOpensAreErrors) {
  const std::string tag = engine().put_blob(pattern(100000, 6));
  // A device that takes no byte: the write fails, never a success.
  u64 es = range(tag, record("/dev/full"), 0, 100000);
  EXPECT_NE(es, 0u);
  EXPECT_NE(text_of(es).find("Error retrieving BLOB to file \"/dev/full\"."), std::string::npos);
  es = whole(tag, record(path("missing/dir/file"), 0, true));
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_FILE_IO) << text_of(es);
  const std::string unknown(tag.size(), '\x5a');
  es = whole(unknown, record(path("unknown"), 0, true));
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_BLOB_NOT_FOUND) << text_of(es);
}

TEST_P(FileRetrieve, StandardOutputIsFlushedBeforeSuccess) {
  // A forked child cannot share the parent's connection (its receive
  // thread stays behind); the vexa-sim test covers "-" remotely.
  if (remote()) GTEST_SKIP();
  const std::string data = pattern(200000, 7);
  const std::string tag = engine().put_blob(data);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's standard output is the pipe; it leaves without flushing
    // anything itself, so only what the retrieve flushed arrives.
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    const zn_file_record r = record("-", 0, true);
    const u64 es = whole(tag, r);
    _exit(es == 0 ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string got;
  char buffer[65536];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(got == data) << got.size();
}

// ------------------------------------------------------------------ queries

TEST_P(FileRetrieve, QueriesOfStoredAndUnknownBlobs) {
  const std::string tag = engine().put_blob(pattern(4321, 8));
  engine().put_blob(pattern(4321, 8));
  const std::string unknown(tag.size(), '\x11');
  zn::blob_query q;
  EXPECT_EQ(text_of(zn_handle_query_blob(session(), nullptr, bytes(tag), tag.size(), &q)), "");
  EXPECT_EQ(q.reference_count, 2u);
  EXPECT_EQ(q.length, 4321u);
  EXPECT_EQ(text_of(zn_handle_query_blob(session(), nullptr, bytes(unknown), tag.size(), &q)), "");
  EXPECT_EQ(q.reference_count, 0u);
  EXPECT_EQ(q.last_value, ~u64{0});
  bool exists = false;
  u64 length = 1;
  EXPECT_EQ(text_of(zn_handle_query_blob_length(session(), nullptr, bytes(tag), &exists, &length)),
            "");
  EXPECT_TRUE(exists);
  EXPECT_EQ(length, 4321u);
  EXPECT_EQ(
      text_of(zn_handle_query_blob_length(session(), nullptr, bytes(unknown), &exists, &length)),
      "");
  EXPECT_FALSE(exists);
  EXPECT_EQ(length, 0u);
}

}  // namespace zn_handle_file_retrieve_test
}  // namespace
