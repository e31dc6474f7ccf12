// The block store of the vexa-sim program, through the session layer's
// remote handle: vexa-sim started with --zn-port 0 prints where it listens
// and writes the port file; a handle connects, opens, closes and ends;
// refusals come back with the server's codes; SIGTERM and SIGINT stop it
// cleanly; start failures name their cause. The server runs in the
// vexa-sim process, never in this one (its termination flags are
// process-wide). Every security method and the API's codes:
// tests/blockstore_api_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/build_tree.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/test_pki.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_trans_bracket.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/stream/zn_trans_stream.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace blockstore_sim_test {

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("blockstore_sim_test") {}
};

// One vexa-sim process with the block store on a free port.
class Sim : public test_sim::SimProcess {
 public:
  explicit Sim(const std::vector<std::string>& args, const std::string& cwd = "")
      : SimProcess(vexa_test::sim_argv(args), cwd) {}
};

constexpr auto text_of = vexa_test::code_text;

// What a handle saw of one session: "" for each step that succeeded.
struct Session {
  std::string connect, open, close, end;
  u64 tag_length = 0;
};

Session run_session(uint16_t port, const char* vserver, zn_credential* cred) {
  Session s;
  zn_connect_info* info = zn_connect_info_create();
  zn_connect_info_set_remote(info, "127.0.0.1", port, vserver, cred);
  info->difference_protocol = 0;  // no ZNP4 asked for: the store alone is tested
  zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, "blockstore_sim_test", nullptr);
  s.connect = text_of(zn_handle_connect(h, info));
  if (s.connect.empty()) {
    s.open = text_of(zn_handle_open(h, ZN_RECOVER_BACKGROUND, 0, nullptr));
    if (s.open.empty()) {
      s.tag_length = zn_handle_get_tag_length(h);
      s.close = text_of(zn_handle_close(h, true, false, nullptr));
    }
    s.end = text_of(zn_handle_end(h));
  }
  zn_handle_destroy(h);
  zn_connect_info_destroy(info);
  return s;
}

zn_credential* password(u32 method, const char* pw) {
  zn_credential* c = nullptr;
  EXPECT_EQ(zn_credential_create_password(method, pw, &c), 0u);
  return c;
}

TEST(BlockStoreSim, ListensWritesItsPortAndStopsOnSigterm) {
  test_pki::TempDir tmp("blockstore_sim");
  // Relative paths name files of the directory the program started in,
  // though the server changes the working directory to zn_dir.
  Sim sim({"--user", "admin:secret", "--zn-port-file", "zn.port", "--port-file", "mi.port",
           "--zn-dir", "zn"},
          tmp.path());
  ASSERT_NE(sim.port(), 0) << (sim.lines().empty() ? "" : sim.lines().back());
  std::ifstream port_file(tmp.path() + "/zn.port");
  unsigned written = 0;
  port_file >> written;
  EXPECT_EQ(written, sim.port());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/mi.port"));

  // The configuration: 0600 in a 0700 directory, no password in it.
  struct stat st;
  ASSERT_EQ(stat((tmp.path() + "/zn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((tmp.path() + "/zn/zarnel_config.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(tmp.path() + "/zn/zarnel_config.txt").rdbuf();
  EXPECT_EQ(text.str().find("secret"), std::string::npos);

  {
    Library library;
    zn_credential* cred = password(ZN_SECURITY_METHOD_SHA256_AES256, "secret");
    Session s = run_session(sim.port(), "ost", cred);
    zn_credential_destroy(cred);
    EXPECT_EQ(s.connect + s.open + s.close + s.end, "");
    EXPECT_EQ(s.tag_length, 16u);
  }
  EXPECT_EQ(sim.stop(SIGTERM), 0);
  EXPECT_EQ(sim.lines().back(), "vexa-sim: stopped by signal 15\n");
}

TEST(BlockStoreSim, Refusals) {
  Sim sim({"--user", "admin:secret", "--zn-vserver-field", "srv1:Enabled:No", "--zn-vserver-field",
           "ost-no-encrypt:Security:SHA-None", "--zn-vserver-field", "hybrid-dedupe:MaxClients:0"});
  ASSERT_NE(sim.port(), 0);
  Library library;
  struct Case {
    const char* what;
    const char* vserver;
    const char* password;
    std::string connect;  // a part of the connect's error
  };
  const Case cases[] = {
      {"wrong password", "ost", "wrong", "code 10027: "},
      {"unknown virtual server", "nosuch", "secret", "code 10026: "},
      {"disabled virtual server", "srv1", "secret", "code 10025: "},
      {"a method the virtual server does not offer", "ost-no-encrypt", "secret",
       "code 10028: You specified the \"SHA256-AES256\" security method"},
      {"the virtual server's limit", "hybrid-dedupe", "secret",
       "code 10019: VServer \"hybrid-dedupe\" limit reached (limit 0)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zn_credential* cred = password(ZN_SECURITY_METHOD_SHA256_AES256, c.password);
    Session s = run_session(sim.port(), c.vserver, cred);
    zn_credential_destroy(cred);
    EXPECT_NE(s.connect.find(c.connect), std::string::npos) << s.connect;
  }
  // The server goes on serving after the refusals.
  zn_credential* cred = password(ZN_SECURITY_METHOD_SHA256_AES256, "secret");
  Session s = run_session(sim.port(), "ost", cred);
  zn_credential_destroy(cred);
  EXPECT_EQ(s.connect + s.open + s.close + s.end, "");
  // A soft termination stops it as cleanly.
  EXPECT_EQ(sim.stop(SIGINT), 0);
  EXPECT_EQ(sim.lines().back(), "vexa-sim: stopped by signal 2\n");
}

// Start failures stop the program with the cause, before the other
// services start.
TEST(BlockStoreSim, StartFailuresNameTheCause) {
  test_pki::TempDir tmp("blockstore_start");
  const std::string open_dir = tmp.path() + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no password to offer"},
      {{"--user", "a:b", "--zn-dir", open_dir}, "may be entered by others (mode 0755)"},
      {{"--user", "a:b", "--zn-setting", "HashFunction=whirlpool"},
       "zn_setting HashFunction=whirlpool: "},
      {{"--user", "a:b", "--zn-vserver-field", "ost:Compression:Fast"},
       "compression field must be one of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> all = {VEXA_SIM_TOOL, "--port", "0", "--zn-port", "0"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    std::string cmd;
    for (const std::string& a : all) cmd += "'" + a + "' ";
    cmd += "2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("vexa-sim: cannot start the block store: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
}

// The stream client through the program's block store into its in-memory
// engine: a few MiB and an odd tail written in uneven pieces come back
// byte for byte; the same data again gives the same tag; an unknown tag
// makes no stream.
TEST(BlockStoreSim, StreamsStoreAndRetrieveThroughTheEngine) {
  Sim sim({"--user", "admin:secret"});
  ASSERT_NE(sim.port(), 0);
  Library library;
  std::string data(5 * 1048576 + 12345, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>((i * 2654435761u) >> 13 ^ (i >> 11));

  zn_credential* cred = password(ZN_SECURITY_METHOD_SHA256_AES256, "secret");
  zn_connect_info* info = zn_connect_info_create();
  zn_connect_info_set_remote(info, "127.0.0.1", sim.port(), "ost", cred);
  info->difference_protocol = 0;
  zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, "blockstore_sim_test", nullptr);
  ASSERT_EQ(text_of(zn_handle_connect(h, info)), "");
  ASSERT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
  zn_client* client = zn_handle_get_client(h);
  transact_t* t = zn_client_get_transaction_package(client);
  const zn_stream_link link{t, zn_client_get_server_features(client), zn_handle_get_settings(h),
                            zn_client_get_compression(client)};
  ASSERT_EQ(text_of(zn_trans_transaction_start_client(t)), "");

  const zn_stream_filter_request filter{ZN_STREAM_FILTER_NONE, nullptr, 0, 0};
  const zn_stream_store_options options{0, 0, 0, 0};
  auto store = [&](const std::vector<size_t>& pieces) {
    zn_trans_stream* st = nullptr;
    EXPECT_EQ(
        text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY,
                                       &filter, &options, 1, nullptr, nullptr, &st)),
        "");
    if (st == nullptr) return std::string();
    size_t at = 0;
    for (size_t k = 0; at < data.size(); k++) {
      const size_t n = std::min(pieces[k % pieces.size()], data.size() - at);
      EXPECT_EQ(text_of(zn_trans_stream_write(st, data.data() + at, n)), "");
      at += n;
    }
    zn_blob_tag tag;
    EXPECT_EQ(text_of(zn_trans_stream_close(st, &tag)), "");
    zn_trans_stream_destroy(st, nullptr);
    return std::string(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                       zn_blob_tag_get_width(&tag));
  };
  const std::string tag = store({1, 65537, 1048575, 3000000, 7});
  ASSERT_EQ(tag.size(), 16u);
  EXPECT_EQ(store({2 * 1048576 + 1}), tag);

  zn_blob_tag blob;
  zn_blob_tag_initialise(&blob, reinterpret_cast<const u8*>(tag.data()), tag.size());
  zn_trans_stream* rs = nullptr;
  ASSERT_EQ(text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_OPEN, ZN_STREAM_ACCESS_READ_ONLY,
                                           nullptr, nullptr, 1, &blob, nullptr, &rs)),
            "");
  EXPECT_EQ(zn_trans_stream_get_length(rs), data.size());
  std::string back;
  std::string piece(1048579, '\0');
  for (size_t k = 0; !zn_trans_stream_at_end(rs) && back.size() <= data.size(); k++) {
    u64 n = 0;
    EXPECT_EQ(text_of(zn_trans_stream_read(rs, piece.data(), k % 2 ? 4099 : piece.size(), &n)), "");
    back.append(piece, 0, n);
    if (n == 0) break;
  }
  EXPECT_EQ(text_of(zn_trans_stream_close(rs, nullptr)), "");
  zn_trans_stream_destroy(rs, nullptr);
  EXPECT_TRUE(back == data) << back.size();

  const std::string unknown(16, '\x33');
  zn_blob_tag_set(&blob, reinterpret_cast<const u8*>(unknown.data()), unknown.size());
  rs = nullptr;
  // The local store puts its internal reference before the text.
  const std::string unknown_error =
      text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_OPEN, ZN_STREAM_ACCESS_READ_ONLY,
                                     nullptr, nullptr, 1, &blob, nullptr, &rs));
  EXPECT_EQ(unknown_error.substr(0, 8), "code 5: ");
  EXPECT_NE(unknown_error.find("BLOB 33333333333333333333333333333333 is not in the zarnel."),
            std::string::npos)
      << unknown_error;
  EXPECT_EQ(rs, nullptr);
  zn_blob_tag_finalise(&blob);

  EXPECT_EQ(text_of(zn_trans_transaction_finish_client(t)), "");
  EXPECT_EQ(text_of(zn_handle_close(h, true, false, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  zn_connect_info_destroy(info);
  zn_credential_destroy(cred);
  EXPECT_EQ(sim.stop(SIGTERM), 0);
}

// A session on the local engine lives across transactions: TransactionStart
// begins it, each StreamBLOB after it logs through it ("Stored ... BLOB"
// with operation logging), TransactionFinish ends it. What the session
// writes to must still be there then (AddressSanitizer's tree shows a log
// freed with TransactionStart's transaction).
TEST(BlockStoreSim, LocalSessionLogsThroughTheTransactionsAfterItsStart) {
  test_pki::TempDir tmp("blockstore_session_log");
  Sim sim({"--user", "admin:secret", "--zn-dir", "zn", "--zn-engine", "local",
           "--zn-operation-logging", "yes"},
          tmp.path());
  ASSERT_NE(sim.port(), 0) << (sim.lines().empty() ? "" : sim.lines().back());
  {
    Library library;
    zn_credential* cred = password(ZN_SECURITY_METHOD_SHA256_AES256, "secret");
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", sim.port(), "ost", cred);
    info->difference_protocol = 0;
    zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, "blockstore_sim_test", nullptr);
    ASSERT_EQ(text_of(zn_handle_connect(h, info)), "");
    ASSERT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
    zn_client* client = zn_handle_get_client(h);
    transact_t* t = zn_client_get_transaction_package(client);
    const zn_stream_link link{t, zn_client_get_server_features(client), zn_handle_get_settings(h),
                              zn_client_get_compression(client)};
    ASSERT_EQ(text_of(zn_trans_transaction_start_client(t)), "");
    const zn_stream_filter_request filter{ZN_STREAM_FILTER_NONE, nullptr, 0, 0};
    const zn_stream_store_options options{0, 0, 0, 0};
    for (char fill : {'a', 'b'}) {
      SCOPED_TRACE(fill);
      const std::string data(40000, fill);
      zn_trans_stream* st = nullptr;
      ASSERT_EQ(
          text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY,
                                         &filter, &options, 1, nullptr, nullptr, &st)),
          "");
      EXPECT_EQ(text_of(zn_trans_stream_write(st, data.data(), data.size())), "");
      zn_blob_tag tag;
      EXPECT_EQ(text_of(zn_trans_stream_close(st, &tag)), "");
      zn_trans_stream_destroy(st, nullptr);
    }
    EXPECT_EQ(text_of(zn_trans_transaction_finish_client(t)), "");
    EXPECT_EQ(text_of(zn_handle_close(h, true, false, nullptr)), "");
    EXPECT_EQ(text_of(zn_handle_end(h)), "");
    zn_handle_destroy(h);
    zn_connect_info_destroy(info);
    zn_credential_destroy(cred);
  }
  EXPECT_EQ(sim.stop(SIGTERM), 0);
  std::stringstream log;
  log << std::ifstream(tmp.path() + "/zn/zarnel_master.log").rdbuf();
  EXPECT_NE(log.str().find("Stored BLOB"), std::string::npos) << log.str();
}

}  // namespace blockstore_sim_test
}  // namespace
