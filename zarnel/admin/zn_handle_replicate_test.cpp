// ReplicateBLOB end to end over loopback between two fake stores: a client
// asks the source's server half, which pushes to (or has pulled by) the
// target server its remote client reaches; the target's ZNP4 halves are
// the real ones. Byte-exact at the target, the target tag and the observed
// values back at the client, a second push settled by tag, and a pull
// without the target's feature refused before anything is sent. The V2
// half's BLOB to file and file to BLOB over the file engine.
#include "zarnel/admin/zn_handle_replicate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_replicate.h"
#include "zarnel/admin/zn_trans_replicate_server.h"
#include "zarnel/admin/zn_trans_write_file_server.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/znp4/zn_znp4_replicate.h"
#include "zarnel/znp4/zn_znp4_target.h"
#include "zarnel/znp4/zn_znp4_target_testing.h"
#include "testsupport/scratch_dir.h"

namespace zn_handle_replicate_test {

using zn_admin_testing::Served;
using zn_session_testing::CapturedLog;
using zn_session_testing::text_of;
using zn_znp4_target_testing::md5;

constexpr u64 kBlocklet = zn_znp4_target_testing::BlockletStore::kBlocklet;

std::string random_data(u64 n, u32 seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A fixed-size blocklet store of its own repository.
struct Store : zn_znp4_target_testing::BlockletStore {
  explicit Store(u64 repository)
      : BlockletStore([=](zn_settings* s) { zn_settings_set_repository_id(s, repository); }) {}
};

// The target server on loopback serving ZNP4Server and ZNP4Source over
// `store`, reached through a connected client (the source's remote
// client) with the store's settings and the features named.
class Target {
 public:
  Target(Store* store, log_object* log, const char* features) {
    peer_.serve([store, log](cs_t* cs) {
      transact_t* t = tr_create(cs);
      tr_set_channel_count(t, 32);
      const zn_znp4_server_link link = store->link();
      hx_ex_try([&] {
        for (;;) {
          tr_wait_eoc_x(t, 0);
          char word[ZN_TRANS_WORD_SIZE];
          zn_trans_read_word_x(t, 0, word);
          const std::string w = word;
          const int r = w == "ZNP4Server"   ? zn_znp4_server_store(link, t, log)
                        : w == "ZNP4Source" ? zn_znp4_server_replicate(store->pool, link, t, log)
                                            : ZN_TRANS_CLOSE;
          if (r == ZN_TRANS_CLOSE) return;
        }
      });
      tr_destroy(t);
    });
    cs_t* cs = nullptr;
    if (u64 es = cs_connect("127.0.0.1", peer_.port(), 30000, nullptr, nullptr, &cs)) {
      ADD_FAILURE() << text_of(es);
      return;
    }
    zn_settings* copy = zn_settings_create();
    zn_settings_copy(store->pool->settings(), copy);
    transact_t* t = tr_create(cs);
    tr_set_channel_count(t, 32);
    client_ = zn_client_create_connected(cs, t, rope_create("test V1"),
                                         zn_server_features_create(nullptr, 0, features),
                                         rope_create("/"), 0, copy);
  }
  ~Target() {
    if (client_) {
      if (u64 es = zn_client_close_connection(client_)) es_free(es);
      zn_client_destroy(client_);
    }
    peer_.join();
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  zn_client* client() const { return client_; }

 private:
  hx_test::LoopbackServer peer_;
  zn_client* client_ = nullptr;
};

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string value_of(hx_observe_t* o, const char* description) {
  hx_observe_pair pair;
  hx_observe_get(o, description, 0, &pair);
  return pair.value;
}

class HandleReplicate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override { ASSERT_EQ(hx_observe_create(&observe), 0u); }
  void TearDown() override {
    hx_observe_destroy(observe);
    if (HasFailure()) std::cerr << source_log.text() << target_log.text();
  }
  // ReplicateBLOB from a client through the source's server half.
  std::string replicate(zn_client* remote, u32 flags, const std::string& tag,
                        std::string* target_tag) {
    Served served([&](transact_t* t) {
      return zn_trans_replicate_blob_server(t, source_log.get(), source.pool, source.session,
                                            remote);
    });
    const std::string answer = text_of(zn_trans_replicate_blob_client(
        served.client(), flags, reinterpret_cast<const u8*>(tag.data()),
        static_cast<u32>(tag.size()), target_tag, observe));
    served.finish();
    return answer;
  }
  CapturedLog source_log, target_log;
  Store source{0x1111};
  Store target{0x2222};
  hx_observe_t* observe = nullptr;
};

TEST_F(HandleReplicate, PushThroughTheServerHalf) {
  const std::string data = random_data(40 * kBlocklet + 77, 5);
  const std::string tag = source.put(data);
  source.engine.set_operation_logging(true);
  Target remote(&target, target_log.get(), "ZN_SERVER_FEATURES_PATTERN_BLOCKLETS");
  std::string target_tag;
  EXPECT_EQ(replicate(remote.client(), ZN_REPLICATE_FLAG_NO_COMPRESS, tag, &target_tag), "");
  EXPECT_EQ(target_tag, tag);
  EXPECT_TRUE(target.stored(tag) == data);
  EXPECT_EQ(value_of(observe, "ZNP version"), "ZNP4");
  EXPECT_EQ(value_of(observe, "Skip Compression"), "Yes");
  EXPECT_NE(value_of(observe, "Actual Tx (bytes)"), "Unavailable");
  EXPECT_NE(source_log.text().find("Replicated new BLOB " + hex_of(tag) + " to "),
            std::string::npos);
  // Again: the target holds it, the tag settles it.
  target_tag.clear();
  EXPECT_EQ(replicate(remote.client(), 0, tag, &target_tag), "");
  EXPECT_EQ(target_tag, tag);
  EXPECT_NE(source_log.text().find("Replicated matching BLOB " + hex_of(tag) + " to "),
            std::string::npos);
}

TEST_F(HandleReplicate, PullThroughTheServerHalf) {
  // A pull: the source's store is the target of the transfer.
  const std::string data = random_data(17 * kBlocklet + 5, 9);
  const std::string tag = target.put(data);
  {
    Target remote(&target, target_log.get(), "");
    EXPECT_EQ(replicate(remote.client(), ZN_REPLICATE_FLAG_PULL, tag, nullptr),
              "7: Replicate pull feature is not supported by remote server. | Failed to "
              "replicate BLOB " +
                  hex_of(tag) + ".");
  }
  EXPECT_EQ(source.stored(tag), "<absent>");
  Target remote(&target, target_log.get(), "ZN_SERVER_FEATURES_REPLICATE_PULL");
  std::string target_tag;
  EXPECT_EQ(replicate(remote.client(), ZN_REPLICATE_FLAG_PULL, tag, &target_tag), "");
  EXPECT_EQ(target_tag, tag);
  EXPECT_TRUE(source.stored(tag) == data);
  // A BLOB the far side lacks: its failure, the tag named once.
  const std::string absent(tag.size(), '\x7E');
  const std::string answer = replicate(remote.client(), ZN_REPLICATE_FLAG_PULL, absent, nullptr);
  const std::string line = "Failed to replicate BLOB " + hex_of(absent) + ".";
  EXPECT_NE(answer.find(line), std::string::npos) << answer;
  EXPECT_EQ(answer.find(line), answer.rfind(line)) << answer;
}

// ReplicateBLOBV2 from a stored BLOB to a file on a WriteFile server, and
// from a file beneath the root to a new BLOB: the kinds reach the file
// engine through the half.
TEST_F(HandleReplicate, BlobToFileAndFileToBlobThroughTheV2Half) {
  std::string made = test_scratch::path("zn_replicate_v2_XXXXXX");
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::string root = std::string(made) + "/";
  const std::string data = random_data(9 * kBlocklet + 3, 11);
  const std::string tag = source.put(data);
  zn_admin_testing::ServedClient files(
      [&](transact_t* t) {
        return zn_trans_write_file_server(t, target_log.get(), root.c_str(), 0);
      },
      "ZN_SERVER_FEATURES_REPLICATE_BLOB_V2");
  auto run = [&](const zn_replicate_v2_request& request, std::string* result) {
    Served served([&](transact_t* t) {
      return zn_trans_replicate_blob_v2_server(t, source_log.get(), source.pool, source.session,
                                               files.client(), root.c_str());
    });
    tr_set_channel_count(served.client(), 32);
    const std::string answer =
        text_of(zn_trans_replicate_blob_v2_client(served.client(), request, result, observe));
    served.finish();
    return answer;
  };
  zn_replicate_v2_request to_file;
  to_file.source_kind = ZN_REPLICATE_KIND_BLOB;
  to_file.source_tag = tag;
  to_file.target.path = "copy";
  EXPECT_EQ(run(to_file, nullptr), "");
  std::string copied;
  {
    std::ifstream in(root + "copy", std::ios::binary);
    copied.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_TRUE(copied == data);

  zn_replicate_v2_request to_blob;
  to_blob.source.path = root + "copy";
  to_blob.target_kind = ZN_REPLICATE_KIND_BLOB;
  to_blob.has_target = false;
  std::string new_tag;
  EXPECT_EQ(run(to_blob, &new_tag), "");
  EXPECT_EQ(new_tag.size(), tag.size());
  EXPECT_TRUE(source.stored(new_tag) == data);
  std::filesystem::remove_all(made);
}

}  // namespace zn_handle_replicate_test
