// The query, local-file and reference transactions against the vexa-sim
// program's block store, through the session layer's client halves on a
// remote handle's connection: the figures of stored and unknown tags, a
// file stored and retrieved by the server itself beneath its FileWriteRoot
// (the client is on the server's own address), a verified retrieve that
// finds a byte the flip hook changed, and a server with features switched
// off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/test_pki.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_trans_bracket.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_query.h"
#include "zarnel/stream/zn_trans_stream.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace query_sim_test {

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("query_sim_test") {}
};

class Sim : public test_sim::SimProcess {
 public:
  explicit Sim(const std::vector<std::string>& args)
      : SimProcess(vexa_test::admin_sim_argv(args)) {}
};

constexpr auto text_of = vexa_test::numbered_text;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<absent>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const u8* tag_bytes_of(const std::string& tag) { return reinterpret_cast<const u8*>(tag.data()); }

constexpr auto data_of = vexa_test::xorshift32_data;

// One session on the "ost" virtual server: connected, opened, inside
// TransactionStart; undone in reverse when it goes.
class Session {
 public:
  explicit Session(uint16_t port) {
    EXPECT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_SHA256_AES256, "secret", &cred_),
              0u);
    info_ = zn_connect_info_create();
    zn_connect_info_set_remote(info_, "127.0.0.1", port, "ost", cred_);
    info_->difference_protocol = 0;
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, "query_sim_test", nullptr);
    EXPECT_EQ(text_of(zn_handle_connect(handle_, info_)), "");
    EXPECT_EQ(text_of(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
    client_ = zn_handle_get_client(handle_);
    t_ = zn_client_get_transaction_package(client_);
    EXPECT_EQ(text_of(zn_trans_transaction_start_client(t_)), "");
  }
  ~Session() {
    EXPECT_EQ(text_of(zn_trans_transaction_finish_client(t_)), "");
    EXPECT_EQ(text_of(zn_handle_close(handle_, true, false, nullptr)), "");
    EXPECT_EQ(text_of(zn_handle_end(handle_)), "");
    zn_handle_destroy(handle_);
    zn_connect_info_destroy(info_);
    zn_credential_destroy(cred_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  transact_t* t() const { return t_; }
  zn_client* client() const { return client_; }
  const zn_server_features* features() const { return zn_client_get_server_features(client_); }
  u64 width() const { return zn_handle_get_tag_length(handle_); }

  // Stores data through StreamBLOB; its tag.
  std::string store(const std::string& data) {
    const zn_stream_link link{t_, features(), zn_handle_get_settings(handle_),
                              zn_client_get_compression(client_)};
    const zn_stream_filter_request filter{ZN_STREAM_FILTER_NONE, nullptr, 0, 0};
    const zn_stream_store_options options{0, 0, 0, 0};
    zn_trans_stream* st = nullptr;
    EXPECT_EQ(
        text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY,
                                       &filter, &options, 1, nullptr, nullptr, &st)),
        "");
    if (st == nullptr) return "";
    EXPECT_EQ(text_of(zn_trans_stream_write(st, data.data(), data.size())), "");
    zn_blob_tag tag;
    EXPECT_EQ(text_of(zn_trans_stream_close(st, &tag)), "");
    zn_trans_stream_destroy(st, nullptr);
    return std::string(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                       zn_blob_tag_get_width(&tag));
  }

  // "count length exists size" of a tag through both queries.
  std::string figures(const std::string& tag, std::string* clusters = nullptr) {
    const u8* bytes = reinterpret_cast<const u8*>(tag.data());
    u32 count, flags, unique, lowest, highest;
    u64 length, last;
    EXPECT_EQ(text_of(zn_trans_query_blob_client(t_, bytes, tag.size(), &count, &length, &flags,
                                                 &unique, &lowest, &highest, &last)),
              "");
    EXPECT_EQ(last, ~u64{0});
    if (clusters)
      *clusters =
          std::to_string(unique) + " " + std::to_string(lowest) + " " + std::to_string(highest);
    bool exists = false;
    u64 size = 0;
    EXPECT_EQ(text_of(zn_trans_query_blob_length_client(t_, bytes, tag.size(), &exists, &size)),
              "");
    return std::to_string(count) + " " + std::to_string(length) + " " + (exists ? "yes " : "no ") +
           std::to_string(size);
  }

 private:
  zn_credential* cred_ = nullptr;
  zn_connect_info* info_ = nullptr;
  zn_handle* handle_ = nullptr;
  zn_client* client_ = nullptr;
  transact_t* t_ = nullptr;
};

TEST(QuerySim, FiguresOfStoredAndUnknownTags) {
  Sim sim({});
  ASSERT_NE(sim.port(), 0);
  Library library;
  Session s(sim.port());
  EXPECT_TRUE(zn_server_features_has(s.features(), ZN_SERVER_FEATURES_QUERY_BLOB_LENGTH));
  const std::string data = data_of((3 << 20) + 77, 1);
  const std::string tag = s.store(data);
  ASSERT_EQ(tag.size(), s.width());
  std::string clusters;
  EXPECT_EQ(s.figures(tag, &clusters),
            "1 " + std::to_string(data.size()) + " yes " + std::to_string(data.size()));
  unsigned in_use = 0, first = 0, last_cluster = 0;
  ASSERT_EQ(sscanf(clusters.c_str(), "%u %u %u", &in_use, &first, &last_cluster), 3);
  EXPECT_GE(in_use, 1u);
  EXPECT_GE(first, 1u);
  EXPECT_GE(last_cluster - first + 1, in_use);
  EXPECT_EQ(s.store(data), tag);
  EXPECT_EQ(s.figures(tag),
            "2 " + std::to_string(data.size()) + " yes " + std::to_string(data.size()));
  const std::string empty = s.store("");
  EXPECT_EQ(s.figures(empty), "1 0 yes 0");
  EXPECT_EQ(s.figures(std::string(tag.size(), '\x44')), "0 0 no 0");
  // A tag of the wrong width is refused; the connection goes on.
  u32 count, flags, unique, lowest, highest;
  u64 length, last;
  EXPECT_EQ(text_of(zn_trans_query_blob_client(s.t(), reinterpret_cast<const u8*>(tag.data()),
                                               tag.size() - 1, &count, &length, &flags, &unique,
                                               &lowest, &highest, &last)),
            "10021: Internal reference #CDD74710. | Error retrieving BLOB tag.");
  EXPECT_EQ(s.figures(empty), "1 0 yes 0");
}

// The server stores and retrieves files itself beneath its FileWriteRoot
// (zn_file_root here): whole, a segment, a range; nothing outside it; a
// verified retrieve fails once the flip hook changed a stored byte.
TEST(QuerySim, LocalStoreAndRetrieveColocated) {
  test_pki::TempDir tmp("query_sim");
  const std::string root = tmp.path() + "/root/";
  // The flip read back unverified is the in-memory engine's (the local
  // store finds the damaged blocklet whatever the caller asks).
  Sim sim({"--zn-file-root", root, "--zn-setting", "BLOBTag=Hash", "--control-port", "0",
           "--test-hooks", "yes", "--zn-engine", "memory"});
  ASSERT_NE(sim.port(), 0);
  struct stat st;
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string data = data_of((2 << 20) + 4099, 2);
  { std::ofstream(root + "in", std::ios::binary) << data; }
  Library library;
  Session s(sim.port());
  const std::string streamed = s.store(data);

  zn_trans_file_request file;
  const std::string in = root + "in";
  file.path = in.c_str();
  zn_trans_filter_request filter;
  zn_trans_store_options options;
  u8 tag[32];
  zn_operation_statistics statistics;
  ASSERT_EQ(text_of(zn_trans_store_local_blob(s.client(), &file, &filter, &options, tag, sizeof tag,
                                              &statistics)),
            "");
  const std::string stored(reinterpret_cast<char*>(tag), s.width());
  EXPECT_EQ(stored, streamed);
  EXPECT_TRUE(statistics.valid);
  EXPECT_EQ(statistics.input, data.size());
  EXPECT_EQ(statistics.unique_before, 0u);  // the stream stored it first
  EXPECT_EQ(s.figures(stored).substr(0, 2), "2 ");

  file.file_offset = 1000;
  file.length = 5000;
  ASSERT_EQ(text_of(zn_trans_store_local_blob(s.client(), &file, &filter, &options, tag, sizeof tag,
                                              &statistics)),
            "");
  const std::string segment(reinterpret_cast<char*>(tag), s.width());
  EXPECT_EQ(s.figures(segment), "1 5000 yes 5000");

  struct Retrieve {
    std::string path;
    bool range;
    u64 offset, length;
    std::string error;
    std::string content;
  } retrieves[] = {
      {root + "whole", false, 0, 0, "", data},
      {root + "range", true, 1000, 5000, "", data.substr(1000, 5000)},
      {root + "past", true, data.size() + 1, 10, "", ""},
      {tmp.path() + "/outside", false, 0, 0, "11: The path \"" + tmp.path() + "/outside\"", ""},
      {root + "../outside", false, 0, 0, "11: The path \"" + root + "../outside\"", ""},
  };
  for (const Retrieve& r : retrieves) {
    SCOPED_TRACE(r.path);
    zn_trans_file_request out;
    out.path = r.path.c_str();
    const std::string error = text_of(zn_trans_retrieve_local_blob_client(
        s.t(), &out, tag_bytes_of(stored), stored.size(), r.range, r.offset, r.length, true));
    EXPECT_EQ(error.substr(0, r.error.size()), r.error);
    EXPECT_EQ(file_text(r.path), r.error.empty() ? r.content : "<absent>");
  }
  EXPECT_EQ(file_text(tmp.path() + "/outside"), "<absent>");

  // The flip hook changes one byte the store holds under the tag: a
  // verified retrieve finds it, an unverified one does not look.
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_bytes_to_hex(tag_bytes_of(stored), stored.size(), hex);
  EXPECT_EQ(
      test_sim::control_request(sim.control_host(), sim.control_port(), std::string("flip ") + hex),
      "ok flip 1");
  zn_trans_file_request out;
  const std::string flipped = root + "flipped";
  out.path = flipped.c_str();
  EXPECT_EQ(text_of(zn_trans_retrieve_local_blob_client(s.t(), &out, tag_bytes_of(stored),
                                                        stored.size(), false, 0, 0, true))
                .substr(0, 28),
            "6: Final hash check failed. ");
  EXPECT_EQ(text_of(zn_trans_retrieve_local_blob_client(s.t(), &out, tag_bytes_of(stored),
                                                        stored.size(), false, 0, 0, false)),
            "");
  const std::string changed = file_text(flipped);
  ASSERT_EQ(changed.size(), data.size());
  size_t differ = 0;
  for (size_t i = 0; i < data.size(); i++) differ += changed[i] != data[i];
  EXPECT_EQ(differ, 1u);
}

// StoreParsedTag adds references through the engine's increment: 1, then
// 4 after adding 3; an unknown tag is code 5; a corrupt BLOB gains them only
// with allow-corrupt; every answer leaves the connection serving.
TEST(QuerySim, ReferenceIncrements) {
  Sim sim({"--control-port", "0", "--test-hooks", "yes"});
  ASSERT_NE(sim.port(), 0);
  Library library;
  Session s(sim.port());
  const std::string data = data_of(100000, 3);
  const std::string tag = s.store(data);
  zn_operation_statistics statistics;
  EXPECT_EQ(text_of(zn_trans_store_parsed_tag(s.client(), tag_bytes_of(tag), tag.size(), 3, false,
                                              &statistics)),
            "");
  EXPECT_TRUE(statistics.valid);
  EXPECT_EQ(statistics.input, 3 * data.size());
  EXPECT_EQ(s.figures(tag).substr(0, 2), "4 ");
  const std::string unknown(tag.size(), '\x21');
  EXPECT_EQ(text_of(zn_trans_store_parsed_tag(s.client(), tag_bytes_of(unknown), unknown.size(), 1,
                                              false, &statistics))
                .substr(0, 2),
            "5:");
  EXPECT_FALSE(statistics.valid);
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_bytes_to_hex(tag_bytes_of(tag), tag.size(), hex);
  EXPECT_EQ(test_sim::control_request(sim.control_host(), sim.control_port(),
                                      std::string("corrupt ") + hex),
            "ok corrupt 1");
  EXPECT_EQ(text_of(zn_trans_store_parsed_tag(s.client(), tag_bytes_of(tag), tag.size(), 1, false,
                                              &statistics))
                .substr(0, 2),
            "6:");
  EXPECT_EQ(text_of(zn_trans_store_parsed_tag(s.client(), tag_bytes_of(tag), tag.size(), 1, true,
                                              &statistics)),
            "");
  EXPECT_EQ(s.figures(tag).substr(0, 2), "5 ");
}

// Features switched off leave the Hello reply: the client sees neither the
// length query nor the store statistics, and leaves its statistics record
// not valid although the server still sends counters.
TEST(QuerySim, FeaturesOff) {
  test_pki::TempDir tmp("query_sim");
  const std::string dir = tmp.path() + "/zn";
  Sim sim({"--zn-dir", dir, "--zn-feature-off", "QUERY_BLOB_LENGTH", "--zn-feature-off", "14"});
  ASSERT_NE(sim.port(), 0);
  Library library;
  Session s(sim.port());
  EXPECT_FALSE(zn_server_features_has(s.features(), ZN_SERVER_FEATURES_QUERY_BLOB_LENGTH));
  EXPECT_FALSE(zn_server_features_has(s.features(), ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS));
  EXPECT_TRUE(zn_server_features_has(s.features(), ZN_SERVER_FEATURES_ZNP4));
  // The default FileWriteRoot is zn_dir/files/.
  const std::string in = dir + "/files/in";
  { std::ofstream(in, std::ios::binary) << "some data"; }
  zn_trans_file_request file;
  file.path = in.c_str();
  zn_trans_filter_request filter;
  zn_trans_store_options options;
  u8 tag[32];
  zn_operation_statistics statistics;
  EXPECT_EQ(text_of(zn_trans_store_local_blob(s.client(), &file, &filter, &options, tag, sizeof tag,
                                              &statistics)),
            "");
  EXPECT_FALSE(statistics.valid);
  EXPECT_EQ(s.figures(std::string(reinterpret_cast<char*>(tag), s.width())), "1 9 yes 9");
}

}  // namespace query_sim_test
}  // namespace
