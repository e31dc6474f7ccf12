// ReplicateBLOB and ReplicateBLOBV2, server halves, against a scripted
// client and the client halves: hostile requests (a 40-byte tag, unknown
// kinds, direct I/O block sizes, File sources outside FileWriteRoot) each
// answered or closed while nothing reaches the engines; the refusals
// before anything is sent (no remote connection, missing features, BLOB
// to BLOB, a tag of the wrong width); and a file replicated through the
// real engine to a WriteFile server, whose loss mid-way reaches the client
// as 10029.
#include "zarnel/admin/zn_trans_replicate_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "halvex/disk/hx_observe.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_replicate.h"
#include "zarnel/admin/zn_trans_write_file_server.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "testsupport/scratch_dir.h"

namespace zn_trans_replicate_server_test {

using namespace zn_admin_testing;

// The pool behind the connection's session: its settings answer the tag
// width; nothing else is reached.
class Pool final : public zn::pool_port {
 public:
  Pool() : settings_(zn_settings_create()) { zn_settings_set_defaults(settings_); }
  ~Pool() override { zn_settings_destroy(settings_); }
  u64 open(u32, u32, log_object*) override { return 0; }
  u64 close(bool, log_object*) override { return 0; }
  zn_settings* settings() override { return settings_; }
  const char* root_directory() const override { return "/"; }
  u64 attach_observe(hx_observe_t*) override { return 0; }
  u64 detach_observe() override { return 0; }
  void destroy() override {}

 private:
  zn_settings* settings_;
};

// A scratch directory removed with its content.
class Scratch {
 public:
  Scratch() {
    std::string name = test_scratch::path("zn_replicate_XXXXXX");
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~Scratch() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The connection's engine session: operations start and finish, the tag
// width is the pool's; no BLOB is stored.
class Session final : public zn::session_port {
 public:
  explicit Session(zn::pool_port* pool) : pool_(pool) {}
  u64 operation_start(u32, u32, u32) override {
    in_operation_ = true;
    return 0;
  }
  bool in_operation() override { return in_operation_; }
  u64 operation_finish() override {
    in_operation_ = false;
    return 0;
  }
  u64 tag_width() override { return zn_settings_get_tag_width(pool_->settings()); }
  u64 end() override { return 0; }

 private:
  zn::pool_port* pool_;
  bool in_operation_ = false;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReplicateServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override {
    source_root = dir.path() + "/source/";
    target_root = dir.path() + "/target/";
    ASSERT_EQ(mkdir(source_root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(target_root.c_str(), 0700), 0);
  }
  // The source half served with `remote` as its remote client.
  Served serve_v1(zn_client* remote) {
    return Served([this, remote](transact_t* t) {
      return zn_trans_replicate_blob_server(t, log.get(), &pool, &session, remote);
    });
  }
  int v2(zn_client* remote, transact_t* t) {
    return zn_trans_replicate_blob_v2_server(t, log.get(), &pool, &session, remote,
                                             source_root.c_str());
  }
  // A V2 request of file `path` to target file "copy".
  zn_replicate_v2_request file_request(const std::string& path) {
    zn_replicate_v2_request r;
    r.source.path = path;
    r.target.path = "copy";
    return r;
  }
  Scratch dir;
  std::string source_root, target_root;
  CapturedLog log;
  Pool pool;
  Session session{&pool};
  const u64 width = zn_settings_get_tag_width(pool.settings());
  const std::string tag = std::string(width, '\x11');
  const std::string other_width = std::string(width + 4, '\x11');
};

// A 40-byte tag: no answer, the connection closes, the next connection is
// served.
TEST_F(ReplicateServer, LongTagClosesTheConnection) {
  Served served = serve_v1(nullptr);
  transact_t* t = served.client();
  write_request(t, {{0, "ReplicateBLOB"}, {1, std::string(40, 'x')}});
  tr_wait_eot_x(t);
  EXPECT_EQ(tr_bytes_available(t, 0), 0u);
  tr_end_x(t);
  served.join();
  EXPECT_EQ(served.results(), std::vector<int>{ZN_TRANS_CLOSE});
  EXPECT_NE(log.text().find("The server received a malformed tag."), std::string::npos);

  Served next = serve_v1(nullptr);
  EXPECT_EQ(text_of(zn_trans_replicate_blob_client(next.client(), 0,
                                                   reinterpret_cast<const u8*>(tag.data()),
                                                   static_cast<u32>(tag.size()), nullptr, nullptr)),
            "7: No remote connection to replicate to. | Failed to replicate BLOB " +
                std::string(2 * width, '1') + ".");
  next.finish();
  EXPECT_EQ(next.results()[0], ZN_TRANS_DONE);
}

// Refusals before any byte goes to a target: each answered, the
// connection kept.
TEST_F(ReplicateServer, ReplicateBlobRefusals) {
  ServedClient plain([](transact_t*) { return ZN_TRANS_CLOSE; }, "");
  ServedClient same([](transact_t*) { return ZN_TRANS_CLOSE; },
                    "ZN_SERVER_FEATURES_REPLICATE_PULL");
  zn_settings_set_repository_id(zn_client_get_settings(same.client()),
                                zn_settings_get_repository_id(pool.settings()));
  struct Case {
    const char* name;
    zn_client* remote;
    u32 flags;
    std::string tag;
    std::string answer;
  } cases[] = {
      // The wire carries a text's line breaks as spaces.
      {"pull without feature 21", plain.client(), ZN_REPLICATE_FLAG_PULL, tag,
       "7: Replicate pull feature is not supported by remote server."},
      {"a tag of another width", plain.client(), 0, other_width,
       "10000: The tag argument is not the correct length. Expecting " + std::to_string(2 * width) +
           " characters, got " + std::to_string(2 * width + 8) +
           ". | The tag argument contained an error."},
      {"the same repository", same.client(), ZN_REPLICATE_FLAG_PULL, tag,
       "7: Internal reference #36F0D0AE. | The source and destination zarnels must not be the "
       "same. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served one = serve_v1(c.remote);
    const std::string answer = text_of(zn_trans_replicate_blob_client(
        one.client(), c.flags, reinterpret_cast<const u8*>(c.tag.data()),
        static_cast<u32>(c.tag.size()), nullptr, nullptr));
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer);
    one.finish();
    EXPECT_EQ(one.results()[0], ZN_TRANS_DONE);
  }
}

// Hostile V2 requests: unknown kinds close; bad direct I/O block sizes,
// paths outside the root and BLOB to BLOB are answered.
TEST_F(ReplicateServer, V2KindsCloseTheConnection) {
  for (const char* kind : {"Blob", "", "FILE"}) {
    SCOPED_TRACE(kind);
    Served served([&](transact_t* t) { return v2(nullptr, t); });
    transact_t* t = served.client();
    tr_set_channel_count(t, 32);
    write_request(t, {{0, "ReplicateBLOBV2"}, {1, kind}, {8, "File"}});
    tr_wait_eot_x(t);
    EXPECT_EQ(tr_bytes_available(t, 0), 0u);
    tr_end_x(t);
    served.join();
    EXPECT_EQ(served.results(), std::vector<int>{ZN_TRANS_CLOSE});
  }
}

TEST_F(ReplicateServer, V2Refusals) {
  ServedClient no_feature([](transact_t*) { return ZN_TRANS_CLOSE; }, "");
  ServedClient files([](transact_t*) { return ZN_TRANS_CLOSE; },
                     "ZN_SERVER_FEATURES_REPLICATE_BLOB_V2");
  const std::string inside = source_root + "a";
  { std::ofstream(inside) << "data"; }
  ASSERT_EQ(symlink("/etc/passwd", (source_root + "link").c_str()), 0);
  auto request = [&](const std::string& path) { return file_request(path); };
  auto direct = [&](u32 source_block, u32 target_block) {
    zn_replicate_v2_request r = file_request(inside);
    r.source.direct_io = true;
    r.source.block_size = source_block;
    r.target.direct_io = true;
    r.target.block_size = target_block;
    return r;
  };
  zn_replicate_v2_request blob_to_blob;
  blob_to_blob.source_kind = ZN_REPLICATE_KIND_BLOB;
  blob_to_blob.source_tag = tag;
  blob_to_blob.target_kind = ZN_REPLICATE_KIND_BLOB;
  blob_to_blob.has_target = false;
  zn_replicate_v2_request short_tag;
  short_tag.source_kind = ZN_REPLICATE_KIND_BLOB;
  short_tag.source_tag = other_width;
  short_tag.target.path = "copy";
  struct Case {
    const char* name;
    zn_client* remote;
    zn_replicate_v2_request request;
    std::string answer;  // its start
  } cases[] = {
      {"BLOB to BLOB", files.client(), blob_to_blob,
       "7: ZNP3 has been removed and can no longer be selected."},
      {"BLOB to BLOB without a remote", nullptr, blob_to_blob,
       "7: ZNP3 has been removed and can no longer be selected."},
      {"no remote", nullptr, request(inside), "7: No remote connection to replicate to."},
      {"target without WriteFile", no_feature.client(), request(inside),
       "7: Replicate file not supported."},
      {"relative path", files.client(), request("../x"), "11:"},
      {"outside the root", files.client(), request("/etc/passwd"), "11:"},
      {"dot-dot below the root", files.client(), request(source_root + "a/../../x"), "11:"},
      {"a link inside the root", files.client(), request(source_root + "link"), "11:"},
      {"direct source block 100", files.client(), direct(100, 4096), "8:"},
      {"direct target block 2^30", files.client(), direct(4096, 1u << 30), "8:"},
      {"direct block 0 reads as 512", files.client(), direct(0, 300), "8:"},
      {"tag of another width", files.client(), short_tag,
       "10000: The tag argument is not the correct length."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served one([&](transact_t* t) { return v2(c.remote, t); });
    tr_set_channel_count(one.client(), 32);
    const std::string answer =
        text_of(zn_trans_replicate_blob_v2_client(one.client(), c.request, nullptr, nullptr));
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    one.finish();
    EXPECT_EQ(one.results()[0], ZN_TRANS_DONE);
  }
  EXPECT_EQ(slurp(target_root + "copy"), "");
}

// A file beneath the source root copied by the real engine to a WriteFile
// server: byte-exact, with the file counters among the observed values.
TEST_F(ReplicateServer, FileToFileReachesTheTarget) {
  ServedClient target(
      [this](transact_t* t) {
        return zn_trans_write_file_server(t, log.get(), target_root.c_str(), 0);
      },
      "ZN_SERVER_FEATURES_REPLICATE_BLOB_V2");
  std::string data(3 * 1048576 + 1234, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131) >> 3);
  { std::ofstream(source_root + "a", std::ios::binary) << data; }
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  Served served([&](transact_t* t) { return v2(target.client(), t); });
  tr_set_channel_count(served.client(), 32);
  zn_replicate_v2_request request = file_request(source_root + "a");
  request.target.sync = true;
  EXPECT_EQ(text_of(zn_trans_replicate_blob_v2_client(served.client(), request, nullptr, observe)),
            "");
  hx_observe_pair pair;
  hx_observe_get(observe, "File actual Tx (bytes)", 0, &pair);
  EXPECT_STRNE(pair.value, "Unavailable");
  hx_observe_destroy(observe);
  served.finish();
  EXPECT_EQ(served.results()[0], ZN_TRANS_DONE);
  EXPECT_TRUE(slurp(target_root + "copy") == data);
}

// The target goes away mid-transfer: the client reads 10029 and this
// connection closes; the source keeps serving the next one.
TEST_F(ReplicateServer, LostTargetAnswers10029AndCloses) {
  ServedClient target([](transact_t*) { return ZN_TRANS_CLOSE; },
                      "ZN_SERVER_FEATURES_REPLICATE_BLOB_V2");
  { std::ofstream(source_root + "a", std::ios::binary) << std::string(2 * 1048576, 'z'); }
  Served served([&](transact_t* t) { return v2(target.client(), t); });
  tr_set_channel_count(served.client(), 32);
  const std::string answer = text_of(zn_trans_replicate_blob_v2_client(
      served.client(), file_request(source_root + "a"), nullptr, nullptr));
  EXPECT_EQ(answer.substr(0, 6), "10029:") << answer;
  served.join();
  EXPECT_EQ(served.results(), std::vector<int>{ZN_TRANS_CLOSE});

  Served next([&](transact_t* t) { return v2(nullptr, t); });
  tr_set_channel_count(next.client(), 32);
  EXPECT_EQ(text_of(zn_trans_replicate_blob_v2_client(
                next.client(), file_request(source_root + "a"), nullptr, nullptr)),
            "7: No remote connection to replicate to.");
  next.finish();
}

}  // namespace zn_trans_replicate_server_test
