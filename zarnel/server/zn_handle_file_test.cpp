// Whole-file stores and a ZNP store's option checks, over both back ends
// of the stream handles' test support (the fake engine locally, the
// in-process server running the StreamBLOB half remotely).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/server/zn_handle_stream_testing.h"
#include "zarnel/stream/zn_handle_file.h"
#include "zarnel/stream/zn_handle_store_stream.h"
#include "testsupport/scratch_dir.h"

namespace {

using zn_session_testing::text_of;
using zn_stream_handle_testing::pattern;

class FileStore : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    backend_ = zn_stream_handle_testing::start_backend(GetParam());
    std::string name = test_scratch::path("zn_handle_file_XXXXXX");
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    backend_->close();
    const zn::fake_engine_counts c = backend_->engine().counts();
    EXPECT_EQ(c.streams, c.streams_destroyed);
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string stored(const zn_blob_tag& tag) {
    zn::fake_blob blob;
    const std::string t(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                        zn_blob_tag_get_width(&tag));
    return backend_->engine().get_blob(t, &blob) ? blob.data : "(absent)";
  }

  std::unique_ptr<zn_stream_handle_testing::Backend> backend_;
  std::string dir_;
};

INSTANTIATE_TEST_SUITE_P(Backends, FileStore, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Remote" : "Local";
                         });

// A ZNP store's options are the caller's: each conflict is an error, not
// an assertion, checked before anything else. Options without one give a
// plain store on a local session and a ZNP4 store on the remote one, which
// negotiated ZNP4.
TEST_P(FileStore, ZnpOptionChecks) {
  const struct {
    void (*set)(zn::store_stream_options&);
    const char* error;  // "" for success
  } rows[] = {
      {[](zn::store_stream_options& o) { o.check_data = true; },
       "8: Cannot specify both ZNP and check data."},
      {[](zn::store_stream_options& o) { o.initial_reference_count = 2; },
       "8: ZNP currently does not support this feature."},
      {[](zn::store_stream_options& o) { o.skip_deduplication = true; },
       "8: Cannot specify both ZNP and skip de-dupe."},
      {[](zn::store_stream_options&) {}, ""},
  };
  for (const auto& row : rows) {
    const std::string error = row.error;
    zn::store_stream_options options;
    row.set(options);
    zn_handle_store_stream* s = nullptr;
    EXPECT_EQ(text_of(zn_handle_store_stream_create_znp(backend_->session(), nullptr, options,
                                                        false, false, nullptr, &s)),
              error);
    EXPECT_EQ(s == nullptr, !error.empty());
    if (s != nullptr) {
      EXPECT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, "abc", 3)), "");
      zn_blob_tag tag;
      EXPECT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &tag)), "");
      EXPECT_EQ(stored(tag), "abc");
      EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
    }
  }
}

// Whole files and ranges come back byte for byte, with the bytes read and
// the statistics of the store; a missing file names itself and leaves no
// stream behind.
TEST_P(FileStore, WholeFilesAndRanges) {
  const std::string data = pattern(3 * 1048576 + 12345, 2);
  const std::string path = dir_ + "/input";
  std::ofstream(path, std::ios::binary) << data;
  const struct {
    u64 offset;
    u64 length;
    std::string expected;
  } rows[] = {
      {0, 0, data},
      {4096, 1048576 + 5, data.substr(4096, 1048576 + 5)},
      {data.size() - 100, 1000, data.substr(data.size() - 100)},  // ends at the file's end
      {data.size(), 0, ""},
  };
  for (const auto& row : rows) {
    const zn_file_record record{path.c_str(), row.offset, row.length, 512, false, false, false};
    zn_blob_tag tag;
    u64 read = 99;
    zn_store_link_statistics link{};
    zn_operation_statistics statistics;
    zn_operation_statistics_initialise(&statistics);
    EXPECT_EQ(
        text_of(zn_handle_store_file(backend_->session(), nullptr, nullptr, &record, {}, false,
                                     false, false, nullptr, &tag, &read, &link, &statistics)),
        "")
        << row.offset;
    EXPECT_EQ(read, row.expected.size());
    EXPECT_TRUE(stored(tag) == row.expected) << row.offset;
    EXPECT_TRUE(statistics.valid);
    EXPECT_EQ(statistics.input, row.expected.size());
    if (GetParam()) {
      EXPECT_EQ(link.bytes_written, row.expected.size());
    }
  }
  const zn_file_record missing{"/nonexistent/file", 0, 0, 512, false, false, false};
  zn_blob_tag tag;
  u64 read = 0;
  const std::string text =
      text_of(zn_handle_store_file(backend_->session(), nullptr, nullptr, &missing, {}, false,
                                   false, false, nullptr, &tag, &read, nullptr, nullptr));
  EXPECT_EQ(text.substr(0, 3), "11:") << text;
  EXPECT_NE(text.find("Error storing file \"/nonexistent/file\"."), std::string::npos) << text;
}

}  // namespace
