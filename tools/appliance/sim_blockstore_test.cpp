// The block store's configuration as vexa-sim writes it, read back with the
// block-store server's own reader: every virtual server with every security
// method, keys that are K = H(H(P)) of the user's password and never the
// password itself, and the refusals of wrong keys and values with their
// messages. Also the stores' settings and the in-memory engine's stores.
#include "tools/appliance/sim_blockstore.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "halvex/containers/hx_linemac.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_pki.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_memory_engine.h"
#include "tools/appliance/vexa_sim.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/server/zn_config_file.h"
#include "zarnel/settings/zn_settings.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_blockstore_test {

using vexa::Config;

// K = H(H(P)) computed here from the digests alone, not by the writer.
std::vector<u8> key_of(u32 method, const std::string& password) {
  const auto* p = reinterpret_cast<const unsigned char*>(password.data());
  // The two SHA-1 methods have 20-byte keys; whatever else is passed falls through to SHA-256 and
  // 32 bytes. So callers pass password methods alone: a method without a password would still get
  // a key back here, and a meaningless one.
  if (method == ZN_SECURITY_METHOD_SHA_AES || method == ZN_SECURITY_METHOD_SHA_NONE) {
    unsigned char h[20], k[20];
    SHA1(p, password.size(), h);
    // The second round hashes the 20 raw digest bytes, not their hexadecimal text.
    SHA1(h, 20, k);
    return {k, k + 20};
  }
  unsigned char h[32], k[32];
  SHA256(p, password.size(), h);
  SHA256(h, 32, k);
  return {k, k + 32};
}

// Joins the messages of the error set with " | " and frees it, so the caller must not use `es`
// afterwards.
std::string messages(u64 es) {
  std::string m;
  for (u64 i = 0; i < es_count(es); i++)
    m += std::string(m.empty() ? "" : " | ") + es_message(es, i);
  es_free(es);
  return m;
}

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_blockstore_test") {}
};

// gtest builds a new fixture for each test, so changes to cfg_ never reach another test. Within
// one test they stay from one write_and_read() to the next.
class ZarnelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() + "/zn/";
    std::filesystem::create_directory(dir_);
    // Two users with different passwords let a test tell whose password a key was made from. Their
    // order matters: the first one supplies the password when zn_user names nobody.
    cfg_.users = {{"admin", "secret"}, {"zed", "other"}};
    cfg_.server_name = "srv1";
  }
  void TearDown() override { zn_config_destroy(config_); }

  // Writes the file for cfg_ and reads it back: "" when both succeeded,
  // else the writer's error or the reader's messages.
  std::string write_and_read() {
    std::string text, error;
    // Cleared on each call, so that a test counts the warnings of its last write alone.
    warnings_.clear();
    // A refusal by the writer returns before text_ and config_ are touched: both still hold the
    // result of the previous successful write, so a test must check the returned text before it
    // looks at them.
    if (!vexa::zarnel_config_text(cfg_, dir_, &text, &warnings_, &error)) return "writer: " + error;
    text_ = text;
    std::string path = dir_ + "zarnel_config.txt";
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the reader opens it.
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), 0600);
    // The previous configuration goes first, and the pointer is reset before the read. Otherwise a
    // read that fails without setting it would leave a dangling pointer for TearDown() to destroy
    // a second time.
    zn_config_destroy(config_);
    config_ = nullptr;
    // Each read gets a macro table of its own, so definitions cannot carry over from one file to
    // the next. The table is gone before the tests look at config_.
    linemac* macros = lm_create();
    u64 es = zn_config_read(path.c_str(), macros, &config_);
    lm_destroy(macros);
    // The prefix tells a test which side refused. messages() also frees the error set here.
    return es == 0 ? "" : "reader: " + messages(es);
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  Library library_;
  test_pki::TempDir tmp_{"sim_blockstore"};
  std::string dir_;
  Config cfg_;
  // Owned by the fixture. A virtual server looked up in it is valid only until the next
  // write_and_read() that gets past the writer.
  zn_config* config_ = nullptr;
  std::string text_;
  std::vector<std::string> warnings_;
};

TEST_F(ZarnelConfigTest, EveryVirtualServerWithEveryMethodReadsBack) {
  cfg_.extra_servers = {"srv2"};
  // Zero must come back as zero and not be replaced by the default port.
  cfg_.zn.port = 0;
  cfg_.zn.max_clients = 7;
  cfg_.zn.master_timeout_ms = 2000;
  ASSERT_EQ(write_and_read(), "");
  EXPECT_TRUE(warnings_.empty());

  EXPECT_EQ(config_->master.listen_ip, "127.0.0.1");
  EXPECT_EQ(config_->master.port_value, 0u);
  EXPECT_EQ(config_->master.max_clients_value, 7u);
  EXPECT_EQ(config_->master.timeout_millisecs_value, 2000u);
  // The test sets no such value in cfg_: this is what the file gives without one.
  EXPECT_EQ(config_->master.hard_termination_timeout_value, 10u);
  EXPECT_EQ(config_->master.server_dir, dir_);
  EXPECT_EQ(config_->master.pid_file, "None");
  EXPECT_EQ(config_->master.log_file, dir_ + "zarnel_master.log");

  const std::vector<std::string> ids = {
      "srv1", "srv2", "ost", "hybrid-dedupe", "ost-no-encrypt", "hybrid-dedupe-no-encrypt"};
  // The order counts: the server's own name, then the extra servers, then the four fixed names.
  EXPECT_EQ(vexa::zarnel_vserver_ids(cfg_), ids);
  std::vector<std::string> read;
  for (zn_config_vserver* v = config_->vservers; v != nullptr; v = v->next) {
    // The IDs are collected in the order of the reader's list, so the comparison after the loop
    // also catches a missing, doubled or misplaced server.
    read.push_back(v->id);
    SCOPED_TRACE(v->id);
    EXPECT_EQ(v->enabled_value, 1);
    EXPECT_EQ(v->timeout_millisecs_value, 600000u);
    // The limit of 7 set above belongs to the master alone; the virtual servers stay unlimited.
    EXPECT_EQ(v->max_clients_value, ZN_CONFIG_UNLIMITED);
    EXPECT_EQ(v->compression, "None");
    EXPECT_EQ(v->file_write_root, dir_ + "files/");
    // Only an extra server has a store of its own. The fixed names share the store of server_name:
    // "ost", for example, has its root in stores/srv1/.
    const std::string own = v->id == "srv2" ? "srv2" : "srv1";
    EXPECT_EQ(v->znrootdir, dir_ + "stores/" + own + "/");
    // The default list, each key from the first user's ("admin") password.
    const std::vector<u32> methods = {ZN_SECURITY_METHOD_SHA256_AES256, ZN_SECURITY_METHOD_SHA_AES,
                                      ZN_SECURITY_METHOD_SHA256_NONE, ZN_SECURITY_METHOD_SHA_NONE};
    ASSERT_EQ(v->methods.size(), methods.size());
    for (size_t i = 0; i < methods.size(); i++) {
      EXPECT_EQ(v->methods[i].method, methods[i]);
      std::vector<u8> want = key_of(methods[i], "secret");
      // Must stop the test on a mismatch, because the next line reads want.size() bytes from the
      // key.
      ASSERT_EQ(v->methods[i].key_length, want.size());
      EXPECT_EQ(std::vector<u8>(v->methods[i].key, v->methods[i].key + want.size()), want);
    }
  }
  EXPECT_EQ(read, ids);
  EXPECT_EQ(text_.find("secret"), std::string::npos) << "a password in the file";
}

// zn_file_root replaces every virtual server's FileWriteRoot; a relative
// or multi-line one is refused by name.
TEST_F(ZarnelConfigTest, FileWriteRoot) {
  // The dollar sign must survive the reader's macro expansion and come back as part of the path.
  cfg_.zn.file_root = "/srv/files$x/";
  ASSERT_EQ(write_and_read(), "");
  for (zn_config_vserver* v = config_->vservers; v != nullptr; v = v->next)
    EXPECT_EQ(v->file_write_root, "/srv/files$x/");
  cfg_.zn.file_root = "files/";
  EXPECT_NE(write_and_read().find("zn_file_root files/: wants an absolute path on one line"),
            std::string::npos);
}

TEST_F(ZarnelConfigTest, SecurityChoices) {
  test_pki::TempDir tls("sim_blockstore_tls");
  {
    test_pki::Key key = test_pki::make_rsa_key();
    test_pki::Cert ca =
        test_pki::make_cert(key.get(), {.common_name = "Test CA", .serial = 1, .ca = true});
    // One CA certificate serves as both cacert.pem and cert.pem, and key.pem holds its key, so no
    // chain has to be built.
    test_pki::write_pem(tls.path() + "/cacert.pem", ca.get());
    test_pki::write_pem(tls.path() + "/cert.pem", ca.get());
    test_pki::write_pem(tls.path() + "/key.pem", key.get());
  }
  struct Case {
    const char* what;
    std::string user;                   // zn_user
    std::vector<std::string> security;  // zn_security
    bool tls;                           // tls_dir set
    // The numbers are the method values in the order they are offered: 6 is SHA256-AES256, 4
    // SHA-AES, 7 SHA256-None, 5 SHA-None, 8 TLS-SHA256-AES256 and 1 None.
    std::vector<u32> methods;           // read back from "ost"
    std::string password;               // of the password methods
  };
  const Case cases[] = {
      {"the first user by name", "", {}, false, {6, 4, 7, 5}, "secret"},
      {"the user zn_user names", "zed", {}, false, {6, 4, 7, 5}, "other"},
      {"tls_dir adds TLS", "", {}, true, {6, 4, 7, 5, 8}, "secret"},
      {"zn_security replaces the list", "", {"SHA-AES:pw1", "None"}, false, {4, 1}, "pw1"},
      {"a method without a password takes the user's", "zed", {"SHA256-None"}, false, {7}, "other"},
      {"TLS alone from tls_dir", "", {"TLS-SHA256-AES256"}, true, {8}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets all three fields, so nothing is left over from the case before it.
    cfg_.zn.user = c.user;
    cfg_.zn.security = c.security;
    cfg_.tls_dir = c.tls ? tls.path() : "";
    ASSERT_EQ(write_and_read(), "");
    zn_config_vserver* v = zn_config_find_vserver(config_, "ost");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->methods.size(), c.methods.size());
    for (size_t i = 0; i < c.methods.size(); i++) {
      EXPECT_EQ(v->methods[i].method, c.methods[i]);
      // Only methods 4 to 7 have a key derived from a password, and key_of() is meaningful for
      // these alone.
      if (c.methods[i] >= 4 && c.methods[i] <= 7) {
        // The expected length follows the method: 20 bytes for 4 and 5, 32 bytes for 6 and 7.
        std::vector<u8> want = key_of(c.methods[i], c.password);
        EXPECT_EQ(std::vector<u8>(v->methods[i].key, v->methods[i].key + want.size()), want);
      }
      // TLS has no password key to compare; what shows that the certificates were taken is the
      // context.
      if (c.methods[i] == 8) {
        EXPECT_NE(v->methods[i].context, nullptr);
      }
    }
    // A search for an empty text succeeds in every string, so the case without a password must
    // skip this check.
    if (!c.password.empty()) {
      EXPECT_EQ(text_.find(c.password), std::string::npos);
    }
  }
}

// The fields a test sets on one virtual server, and what the reader makes
// of them.
TEST_F(ZarnelConfigTest, VirtualServerFields) {
  // Only the first two colons separate ID, field and value: "hybrid-dedupe:Security:SHA-None:pw2"
  // sets Security to "SHA-None:pw2". Field names match in either case, as "desc" shows.
  cfg_.zn.vserver_fields = {"ost:MaxClients:2",     "srv1:Enabled:No",
                            "ost:Compression:GZip", "hybrid-dedupe:Security:SHA-None:pw2",
                            "ost:desc:my store",    "ost:TunnelSockets:/run/a.sock:/run/b.sock"};
  ASSERT_EQ(write_and_read(), "");
  zn_config_vserver* ost = zn_config_find_vserver(config_, "ost");
  zn_config_vserver* srv1 = zn_config_find_vserver(config_, "srv1");
  zn_config_vserver* hybrid = zn_config_find_vserver(config_, "hybrid-dedupe");
  ASSERT_TRUE(ost != nullptr && srv1 != nullptr && hybrid != nullptr);
  EXPECT_EQ(ost->max_clients_value, 2u);
  EXPECT_EQ(ost->compression, "GZip");
  EXPECT_EQ(ost->desc, "my store");
  // The value runs to the end of the line, colons and all.
  EXPECT_EQ(ost->tunnel_sockets, "/run/a.sock:/run/b.sock");
  // A field set on "ost" must not leak into another virtual server.
  EXPECT_EQ(srv1->tunnel_sockets, "");
  EXPECT_EQ(srv1->enabled_value, 0);
  // A Security field replaces the default list of four methods instead of adding to it.
  ASSERT_EQ(hybrid->methods.size(), 1u);
  EXPECT_EQ(hybrid->methods[0].method, ZN_SECURITY_METHOD_SHA_NONE);
  std::vector<u8> want = key_of(ZN_SECURITY_METHOD_SHA_NONE, "pw2");
  EXPECT_EQ(std::vector<u8>(hybrid->methods[0].key, hybrid->methods[0].key + 20), want);
  // A password given through a field is turned into a key as well, just like one from zn_security.
  EXPECT_EQ(text_.find("pw2"), std::string::npos);
}

// Texts of the simulator's own never expand as macros, and names that
// cannot be IDs (or would leave stores/) are left out with a warning.
TEST_F(ZarnelConfigTest, NamesAndPathsAreTakenLiterally) {
  // Replaces the directory from SetUp(); write_and_read() uses dir_ anew on each call, so file and
  // settings both move here.
  dir_ = tmp_.path() + "/a$1b$$/";
  std::filesystem::create_directory(dir_);
  cfg_.server_name = "../up";
  // Only "srv 2" is kept. "OST" equals the fixed "ost" when case is ignored, "Srv 2" repeats "srv
  // 2" in the same way, and ".." would leave stores/.
  cfg_.extra_servers = {"srv 2", "OST", "Srv 2", ".."};
  ASSERT_EQ(write_and_read(), "");
  EXPECT_EQ(config_->master.server_dir, dir_);
  EXPECT_EQ(vexa::zarnel_vserver_ids(cfg_),
            (std::vector<std::string>{"srv 2", "ost", "hybrid-dedupe", "ost-no-encrypt",
                                      "hybrid-dedupe-no-encrypt"}));
  // One warning for each name left out: "../up", "OST", "Srv 2" and "..".
  EXPECT_EQ(warnings_.size(), 4u);
  zn_config_vserver* ost = zn_config_find_vserver(config_, "ost");
  ASSERT_NE(ost, nullptr);
  // With server_name left out, the first remaining ID, "srv 2", supplies the store that the fixed
  // names share.
  EXPECT_EQ(ost->znrootdir, dir_ + "stores/srv 2/");
}

TEST_F(ZarnelConfigTest, RefusalsNameTheValue) {
  struct Case {
    const char* what;
    std::vector<std::string> security;
    std::vector<std::string> fields;
    std::string user;
    bool no_users;
    std::string tls_dir;
    std::string error;  // a part of the writer's or reader's message
  };
  const Case cases[] = {
      {"unknown method",
       {"SHA-XYZ:pw"},
       {},
       "",
       false,
       "",
       "writer: zn_security SHA-XYZ:pw: unknown method"},
      {"None with a password", {"None:pw"}, {}, "", false, "", "None takes no password"},
      {"TLS without certificates", {"TLS-SHA256-AES256"}, {}, "", false, "", "tls_dir"},
      {"a certificate path the syntax cannot hold",
       {},
       {},
       "",
       false,
       "/tmp/a,b",
       "comma, colon or blank"},
      {"unknown user", {}, {}, "nobody", false, "", "zn_user nobody is not a user"},
      {"no user at all", {}, {}, "", true, "", "no password to offer"},
      {"unknown virtual server",
       {},
       {"nosuch:MaxClients:2"},
       "",
       false,
       "",
       "no virtual server \"nosuch\" (virtual servers: srv1, ost,"},
      {"a value the reader refuses",
       {},
       {"ost:Compression:Fast"},
       "",
       false,
       "",
       "compression field must be one of"},
      {"a limit the reader refuses", {}, {"ost:MaxClients:many"}, "", false, "", "reader: "},
      {"a value on two lines", {}, {"ost:Desc:a\nPort 1"}, "", false, "", "one line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Saved here and restored at the end of the round, because a case may clear the users, which
    // later cases need.
    Config cfg = cfg_;
    cfg_.zn.security = c.security;
    cfg_.zn.vserver_fields = c.fields;
    cfg_.zn.user = c.user;
    cfg_.tls_dir = c.tls_dir;
    if (c.no_users) cfg_.users.clear();
    std::string got = write_and_read();
    // A configuration that is wrongly accepted gives an empty text, which contains none of the
    // expected parts, so it fails here too.
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    cfg_ = cfg;
  }
}

TEST(BlockStoreKeys, FormsAndDefaults) {
  vexa::BlockStoreConfig zn;
  EXPECT_FALSE(zn.enabled);
  EXPECT_EQ(zn.port, 1062);
  EXPECT_EQ(zn.max_clients, 16u);
  EXPECT_EQ(zn.engine, "local");
  EXPECT_FALSE(zn.operation_logging);
  EXPECT_EQ(zn.profile, "default");
  EXPECT_EQ(zn.master_timeout_ms, 30000u);
  EXPECT_EQ(zn.master_idle_timeout_secs, 300u);
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // "" when taken
  };
  // The cases run in this order on one `zn`, so values that are taken add up and the checks after
  // the loop see their sum.
  const Case cases[] = {
      {"zn_port", "0", ""},
      {"zn_port", "65536", "bad value for zn_port: 65536"},
      {"zn_max_clients", "1501", "bad value for zn_max_clients"},
      {"zn_engine", "disk", "local, memory or none"},
      {"zn_engine", "memory", ""},
      {"zn_operation_logging", "yes", ""},
      {"zn_operation_logging", "loud", "want yes or no"},
      {"zn_profile", "small", ""},
      {"zn_profile", "tiny", "default or small"},
      {"zn_setting", "HashFunction", "Name=Value"},
      {"zn_vserver_field", "ost:MaxClients", "ID:Field:Value"},
      {"zn_vserver_field", "ost:Colour:red", "no virtual-server field Colour"},
      {"zn_vserver_field", "ost:ID:other", "no virtual-server field ID"},
      {"zn_security", ":pw", "METHOD[:PASSWORD]"},
      {"zn_bogus", "1", "unknown setting: zn_bogus"},
      {"block_store", "maybe", "want yes or no"},
      {"zn_file_root", "/srv/files/", ""},
      {"zn_file_root", "", "a directory"},
      {"zn_feature_off", "ZN_SERVER_FEATURES_ZNP4", ""},
      {"zn_feature_off", "query_blob_length", ""},
      {"zn_feature_off", "14", ""},
      {"zn_feature_off", "24", "its bit 0..23"},
      {"zn_feature_off", "FASTER", "a feature name"},
      {"zn_master_idle_timeout_secs", "1", ""},
      {"zn_master_idle_timeout_secs", "0", "at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    std::string error;
    bool ok = vexa::apply_block_store_setting(c.key, c.value, &zn, &error);
    // An empty expected error means that the value must be taken; any other text means that it
    // must be refused.
    EXPECT_EQ(ok, *c.error == '\0');
    if (!ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // zn_port turns the service on; the simulator's key parser reaches the
  // same keys; zn_feature_off repeats.
  EXPECT_TRUE(zn.enabled);
  // The later case with an empty value was refused, and a refusal leaves the earlier value in
  // place.
  EXPECT_EQ(zn.file_root, "/srv/files/");
  // Names and bit numbers are kept as they were typed, and the refused "24" and "FASTER" are not
  // in the list.
  EXPECT_EQ(zn.features_off,
            (std::vector<std::string>{"ZN_SERVER_FEATURES_ZNP4", "query_blob_length", "14"}));
  Config cfg;
  std::string error;
  ASSERT_TRUE(vexa::apply_setting("zn_security", "SHA-AES", &cfg, &error)) << error;
  // A method without a password is stored without one; the user's password is filled in only when
  // the file is written.
  EXPECT_EQ(cfg.zn.security, std::vector<std::string>{"SHA-AES"});
  EXPECT_NE(vexa::settings_help().find("--zn-master-timeout-ms default 30000"), std::string::npos);
  EXPECT_NE(vexa::settings_help().find("--zn-master-idle-timeout-secs default 300"),
            std::string::npos);
}

TEST(StoreSettings, DefaultsThenValuesThenRules) {
  Library library;
  zn_settings* s = nullptr;
  std::string error;
  ASSERT_TRUE(vexa::build_store_settings({}, &s, &error)) << error;
  EXPECT_EQ(zn_settings_get_tag_width(s), 16u);
  zn_settings_destroy(s);
  // Name and value match in either case, and blanks around the equals sign are ignored. The width
  // changes from the default 16 bytes to the 32 of a SHA-256 digest.
  ASSERT_TRUE(vexa::build_store_settings({"hashfunction = sha256"}, &s, &error)) << error;
  EXPECT_EQ(zn_settings_get_tag_width(s), 32u);
  zn_settings_destroy(s);

  struct Case {
    const char* assignment;
    const char* error;
  };
  const Case cases[] = {
      {"NoSuchSetting=1", "no setting is called \"NoSuchSetting\""},
      {"HashFunction=whirlpool", "zn_setting HashFunction=whirlpool: "},
      {"MaximumBlockletLength=abc", "zn_setting MaximumBlockletLength=abc: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    // The pointer still holds the settings destroyed above; only after this reset can the check
    // below show that a refused build hands nothing out.
    s = nullptr;
    EXPECT_FALSE(vexa::build_store_settings({c.assignment}, &s, &error));
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(MemoryEngine, StoresByRootLiveForTheRun) {
  Library library;
  zn_settings* s = nullptr;
  std::string error;
  ASSERT_TRUE(vexa::build_store_settings({"HashFunction=sha256"}, &s, &error)) << error;
  vexa::MemoryEngine engine(s);
  EXPECT_STREQ(engine.name(), "memory");

  zn::pool_port* a = nullptr;
  zn::pool_port* b = nullptr;
  zn::pool_port* c = nullptr;
  ASSERT_EQ(engine.create_pool("/x/stores/srv1/", nullptr, &a), 0u);
  ASSERT_EQ(engine.create_pool("/x/stores/srv1/", nullptr, &b), 0u);
  // Three pools on two roots: `a` and `b` share a store, `c` has another.
  ASSERT_EQ(engine.create_pool("/x/stores/srv2/", nullptr, &c), 0u);
  EXPECT_STREQ(a->root_directory(), "/x/stores/srv1/");
  // One repository id per root, drawn once; every pool its own settings.
  EXPECT_NE(a->settings(), b->settings());
  EXPECT_EQ(zn_settings_get_repository_id(a->settings()),
            zn_settings_get_repository_id(b->settings()));
  EXPECT_NE(zn_settings_get_repository_id(a->settings()),
            zn_settings_get_repository_id(c->settings()));
  // The sha256 chosen for the engine's settings reaches the pools it creates.
  EXPECT_EQ(zn_settings_get_tag_width(c->settings()), 32u);

  EXPECT_EQ(a->open(0, 8, nullptr), 0u);
  // A second open of an open pool is refused with code 10019, and the count of opens below stays
  // at 1.
  u64 es = a->open(0, 8, nullptr);
  EXPECT_EQ(es_code(es), 10019u);
  es_free(es);
  EXPECT_EQ(a->close(true, nullptr), 0u);
  EXPECT_EQ(a->close(true, nullptr), 0u);  // closed already: nothing to do
  EXPECT_EQ(engine.opens(), 1u);
  // The second close succeeded but is not counted.
  EXPECT_EQ(engine.closes(), 1u);
  // Read before the pools are destroyed, since the settings it comes from belong to the pool.
  const u64 id = zn_settings_get_repository_id(a->settings());
  a->destroy();
  b->destroy();
  c->destroy();
  // The store outlives its pools: a new pool finds the same one.
  EXPECT_EQ(engine.store_count(), 2u);
  ASSERT_EQ(engine.create_pool("/x/stores/srv1/", nullptr, &a), 0u);
  EXPECT_EQ(zn_settings_get_repository_id(a->settings()), id);
  EXPECT_EQ(engine.repository_id("/x/stores/srv1/"), id);
  a->destroy();
}

}  // namespace sim_blockstore_test
}  // namespace
