/*
 * Exercises the block-store configuration through its public calls: parsing security items,
 * deriving keys, completing records from the defaults, checking membership chains, looking servers
 * up and counting connections. A shared fixture gives each test a fresh configuration and a
 * console log whose messages are captured for later comparison. Tests usually set defaults first,
 * because a record takes its missing fields from them when it is added, then add servers through
 * the fixture's helpers and inspect either the stored record or the returned error stack. Error
 * stacks are freed by the test that receives them, and a record that could not be added is freed
 * by the helper that made it.
 */
#include "zarnel/config/zn_config.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_pki.h"
#include "zarnel/client/zn_client_testing.h"
#include "zarnel/client/zn_security_method.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_config_test {

// Collects log output for the tests. The log calls a plain function with an opaque argument, so
// keep is static and gets its object back from that argument. Only the level and the message are
// kept, the message as a string copy that does not depend on the log's own buffer.
struct Lines {
  std::vector<std::pair<u32, std::string>> lines;
  static void keep(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                   const char* message) {
    static_cast<Lines*>(arg)->lines.emplace_back(level, message);
  }
  // Matches the whole message and its level exactly, so a changed number or a different severity
  // counts as absent.
  bool has(u32 level, const std::string& text) const {
    for (const auto& l : lines)
      if (l.first == level && l.second == text) return true;
    return false;
  }
};

// Fixture that owns the log and the configuration of one test. The log holds the address of
// lines_, which stays valid because TearDown destroys the log before the fixture's members go
// away.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    zn_client_testing::start_halvex();
    log_ = log_create_console("zn_config_test");
    log_set_callback(log_, Lines::keep, &lines_);
    config_ = zn_config_create();
  }
  void TearDown() override {
    // Destroying the configuration asserts if a server still counts connections, so a test that
    // connects has to bring its counts back to zero first.
    zn_config_destroy(config_);
    log_destroy(log_);
  }
  // A virtual server with the fields given (the rest from the defaults).
  u64 add(const std::vector<std::pair<const char*, std::string>>& fields) {
    // The record belongs to this helper until zn_config_add_vserver succeeds. Both failure paths
    // therefore destroy it, while the success path must not, since the configuration frees it
    // later.
    zn_config_vserver* v = zn_config_vserver_create();
    u64 line = 1;
    for (const auto& f : fields) {
      const u64 es = zn_config_vserver_set(v, f.first, f.second.c_str(), line++);
      if (es) {
        zn_config_vserver_destroy(v);
        return es;
      }
    }
    const u64 es = zn_config_add_vserver(config_, v, log_);
    if (es) zn_config_vserver_destroy(v);
    return es;
  }
  // Adds a server with the required fields filled in but no Security, so it succeeds only after a
  // Security default has been set. MaxClients is always given here, which means a MaxClients
  // default never reaches servers made this way.
  u64 add_basic(const char* id, const char* member_of = nullptr, const char* max = "Unlimited") {
    std::vector<std::pair<const char*, std::string>> f = {{"ID", id},
                                                          {"Desc", std::string("Server ") + id},
                                                          {"ZNRootDir", "/store/"},
                                                          {"User", "*"},
                                                          {"Group", "*"},
                                                          {"AdminEmail", "a@b"},
                                                          {"FileWriteRoot", "/files/"},
                                                          {"MaxClients", max}};
    if (member_of) f.push_back({"MemberOf", member_of});
    return add(f);
  }
  log_object* log_ = nullptr;
  Lines lines_;
  zn_config* config_ = nullptr;
};

// Computes the expected key H(H(P)) independently of the configuration code: h takes the digest of
// the pass phrase and k the digest of those raw digest bytes. The result is 20 bytes with SHA-1
// and 32 with SHA-256.
std::vector<u8> twice(bool sha1, const std::string& p) {
  std::vector<u8> h(sha1 ? 20 : 32), k(h.size());
  if (sha1) {
    SHA1(reinterpret_cast<const u8*>(p.data()), p.size(), h.data());
    SHA1(h.data(), h.size(), k.data());
  } else {
    SHA256(reinterpret_cast<const u8*>(p.data()), p.size(), h.data());
    SHA256(h.data(), h.size(), k.data());
  }
  return k;
}

// Takes only the key_length bytes in use, so a 20-byte key is compared without the remaining 12
// bytes of the fixed 32-byte array. It is empty for a method without a key.
std::vector<u8> key_of(const zn_config_security_method& m) {
  return std::vector<u8>(m.key, m.key + m.key_length);
}

TEST_F(Config, SecurityItems) {
  const std::string hex40 = "00112233445566778899aabbccddeeff00112233";
  // Adds 24 digits to the 40 to reach the 64 that a 32-byte key needs. The upper-case tail next to
  // the lower-case head checks that both letter cases are accepted as hexadecimal.
  const std::string hex64 = hex40 + "445566778899AABBCCDDEEFF";
  const std::string xs40(40, 'X');
  const struct {
    std::string text;
    const char* error;  // nullptr: accepted
    std::vector<u32> methods;
    const char* shown;
  } cases[] = {
      {"SHA-AES:SHA-" + hex40, nullptr, {4}, "SHA-AES:*"},
      {"SHA-AES:sha-" + hex40.substr(1),
       "SHA-AES:SHA-XX... argument is of the wrong length.",
       {},
       nullptr},
      {"SHA-AES:SHA-" + hex40.substr(1) + "g", nullptr /* checked below */, {}, nullptr},
      {"SHA256-None:SHA256-" + hex64, nullptr, {7}, "SHA256-None:*"},
      {"SHA256-None:SHA256-" + hex40,
       "SHA256-None:SHA256-XX... argument is of the wrong length.",
       {},
       nullptr},
      {"None:secret", "Security credential set when none expected.", {}, nullptr},
      {"None:", "Missing password.", {}, nullptr},
      {"SHA-AES", "Missing password.", {}, nullptr},
      {"SHA-AES:a, sha-aes:b",
       "Security method \"sha-aes\" has been defined more than once.",
       {},
       nullptr},
      {"MD5-AES:a", "Security method \"MD5-AES\" is not known.", {}, nullptr},
      {" s h a - a e s : my pass , ,None", nullptr, {4, 1}, "SHA-AES:*,None"},
      {"SHA256-AES256:phrase,SHA-None:phrase", nullptr, {6, 5}, "SHA256-AES256:*,SHA-None:*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<zn_config_security_method> methods;
    std::string shown;
    const u64 es = zn_config_security_parse(c.text.c_str(), &methods, &shown);
    // An empty method list marks a row that must be refused. The error pointer cannot serve as
    // that mark, because the row ending in "g" is refused too but has its message built below from
    // xs40.
    if (c.methods.empty()) {
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), 10028u);
      if (c.error) {
        EXPECT_STREQ(es_message(es, 0), c.error);
      } else {
        EXPECT_EQ(std::string(es_message(es, 0)),
                  "Value must consist only of hexadecimal digits. Format is \"SHA-AES:SHA-" + xs40 +
                      "\".");
      }
      // A refused text must leave no partial result: in "SHA-AES:a, sha-aes:b" the first item is
      // valid on its own, yet no method may remain.
      EXPECT_TRUE(methods.empty());
      es_free(es);
      continue;
    }
    ASSERT_EQ(es, 0u) << es_text(es, 1);
    ASSERT_EQ(methods.size(), c.methods.size());
    // Methods come back in the order of the text. In the row with scattered blanks, letter case is
    // ignored and the empty item between the commas is skipped, giving 4 and then 1.
    for (size_t i = 0; i < methods.size(); i++) EXPECT_EQ(methods[i].method, c.methods[i]);
    EXPECT_EQ(shown, c.shown);
    zn_config_security_clear(&methods);
  }
}

TEST_F(Config, KeysFromHexadecimalAndFromPassPhrases) {
  std::vector<zn_config_security_method> m;
  ASSERT_EQ(zn_config_security_parse(
                "SHA-AES:SHA-00112233445566778899aabbccddeeff00112233,SHA-None:my pass,"
                "SHA256-AES256:my pass",
                &m, nullptr),
            0u);
  // The 40 digits after "SHA-" become these 20 bytes directly, with no digest applied, unlike the
  // pass phrases in the other two items.
  const std::vector<u8> hex = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                               0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33};
  EXPECT_EQ(key_of(m[0]), hex);
  // Blanks inside items are removed before the pass phrase is digested.
  EXPECT_EQ(key_of(m[1]), twice(true, "mypass"));
  // The same phrase under a SHA-256 method gives a different, 32-byte key, because the method
  // selects the digest.
  EXPECT_EQ(key_of(m[2]), twice(false, "mypass"));
  zn_config_security_clear(&m);
}

// The TLS item takes a colon-separated file list instead of a password. The context is made during
// the parse, so unusable files are reported there and not at the first connection.
TEST_F(Config, TlsItemMakesAContext) {
  const auto& pki = test_pki::LoopbackSet::get();
  std::vector<zn_config_security_method> m;
  const std::string files = pki.ca + ":" + pki.leaf + ":" + pki.leaf_key;
  std::string shown;
  ASSERT_EQ(zn_config_security_parse(("TLS-SHA256-AES256:" + files).c_str(), &m, &shown), 0u);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].context, nullptr);
  EXPECT_EQ(shown, "TLS-SHA256-AES256:" + files);  // file lists stay
  zn_config_security_clear(&m);
  const u64 es = zn_config_security_parse("TLS-SHA256-AES256:/nonexistent/a:/b:/c", &m, nullptr);
  EXPECT_NE(es, 0u);
  es_free(es);
}

TEST_F(Config, DefaultsSecurityIsDerivedOnceAndCopied) {
  // Has to come before the servers are added, since adding is what copies the derived methods. The
  // text yields two methods, and server "one" must receive both.
  ASSERT_EQ(zn_config_defaults_set(config_, "Security", "SHA-AES:phrase, None", 3), 0u);
  ASSERT_EQ(add_basic("one"), 0u);
  ASSERT_EQ(add({{"ID", "two"},
                 {"Desc", "d"},
                 {"Security", "SHA256-None:other"},
                 {"ZNRootDir", "/s/"},
                 {"User", "*"},
                 {"Group", "*"},
                 {"AdminEmail", "x"},
                 {"FileWriteRoot", "/f/"}}),
            0u);
  ASSERT_EQ(zn_config_finish(config_), 0u);
  zn_config_vserver* d = zn_config_get_defaults(config_);
  zn_config_vserver* one = zn_config_find_vserver(config_, "one");
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(one->methods.size(), 2u);
  // Comparing with the defaults' key shows that the copy is faithful; comparing with twice() on
  // the next line shows that the key was derived from the phrase and not from the masked text
  // "SHA-AES:*".
  EXPECT_EQ(key_of(one->methods[0]), key_of(d->methods[0]));
  EXPECT_EQ(key_of(one->methods[0]), twice(true, "phrase"));
  EXPECT_EQ(one->security, "SHA-AES:*,None");
  EXPECT_EQ(d->security, "SHA-AES:*,None");
  // The server offering None is named in a Warning; the other is not.
  EXPECT_TRUE(lines_.has(LOG_WARNING,
                         "Virtual server \"one\" offers the None security method: its clients are "
                         "not authenticated and their traffic is not encrypted."));
  // Searches the messages of every level, so "two" may not be named in any captured line, not just
  // in warnings.
  for (const auto& l : lines_.lines) EXPECT_EQ(l.second.find("\"two\""), std::string::npos);
  // Nothing of a pass phrase is kept in any text.
  zn_config_vserver* two = zn_config_find_vserver(config_, "two");
  // A server's own Security replaces the default list as a whole: neither SHA-AES nor None from
  // the defaults is merged in.
  EXPECT_EQ(two->security, "SHA256-None:*");
  // "two" sets neither field, so both values come from the configuration's built-in defaults, with
  // "Unlimited" held as 0xFFFFFFFF.
  EXPECT_EQ(two->timeout_millisecs_value, 30000u);
  EXPECT_EQ(two->max_clients_value, ZN_CONFIG_UNLIMITED);
}

// Each row uses a fresh record, so no earlier field can influence the result. "<ID>" also breaks
// the character rule, and its message shows that the leading "<" is tested first. The timeout row
// is one above the highest accepted value, and ",," fails because it holds only empty items.
TEST_F(Config, FieldChecks) {
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"ID", "<ID>",
       "Invalid ID on line 1, ID starts with \"<\" . Have you edited the server "
       "configuration template?"},
      {"ID", "a/b",
       "Invalid ID on line 1, ID must consist only of letters, digits, hyphen, dot, "
       "space and underscore."},
      {"Compression", "zip",
       "On line 1, compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*]."},
      {"ZNRootDir", "relative/",
       "On line 1, ZNRootDir must be a legal absolute directory path with trailing delimiter."},
      {"TimeoutMillisecs", "10000001",
       "TimeoutMillisecs (on line 1), must be in the range [0,10000000]."},
      {"Security", ",,", "Unrecognized security syntax on line 1."},
      {"Colour", "red", "Unknown Virtual Server field name at start of line 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zn_config_vserver* v = zn_config_vserver_create();
    const u64 es = zn_config_vserver_set(v, c.name, c.value, 1);
    ASSERT_NE(es, 0u);
    EXPECT_STREQ(es_message(es, 0), c.error);
    es_free(es);
    zn_config_vserver_destroy(v);
  }
  // A security error names its line after the item's own message.
  zn_config_vserver* v = zn_config_vserver_create();
  // The stack holds the item's own message at index 0 and the line number at index 1, while the
  // code 10028 of the security error is still what es_code returns.
  u64 es = zn_config_vserver_set(v, "Security", "SHA-AES", 7);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 10028u);
  EXPECT_STREQ(es_message(es, 1), "Error occurred on line number 7.");
  es_free(es);
  zn_config_vserver_destroy(v);
  // A default replaces the template's value once; a second line is refused.
  ASSERT_EQ(zn_config_defaults_set(config_, "MaxClients", "7", 5), 0u);
  EXPECT_EQ(zn_config_get_defaults(config_)->max_clients_value, 7u);
  // The lower-case name reaches the same field as "MaxClients" above, so the repeat is detected
  // whatever the spelling.
  es = zn_config_defaults_set(config_, "maxclients", "8", 6);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "Error on line 6, field has already appeared in this record.");
  es_free(es);
  es = zn_config_defaults_set(config_, "ID", "x", 4);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "On line 4, IDs must be unique, so you cannot set a default ID.");
  es_free(es);
}

// TunnelSockets lists the sockets Tunnel may reach: none unless given, the
// defaults' list otherwise; a path is listed only when it is one of them
// byte for byte.
TEST_F(Config, TunnelSocketsAreOffByDefaultAndMatchedWhole) {
  ASSERT_EQ(zn_config_defaults_set(config_, "Security", "None", 1), 0u);
  ASSERT_EQ(add_basic("off"), 0u);
  zn_config_vserver* off = zn_config_find_vserver(config_, "off");
  EXPECT_EQ(off->tunnel_sockets, "");
  EXPECT_FALSE(zn_config_tunnel_socket_listed(off, "/run/a.sock"));
  // An empty path must not match the empty list text, although the two strings are equal.
  EXPECT_FALSE(zn_config_tunnel_socket_listed(off, ""));

  // Set after "off" was added and before "on", so "on" is the server that picks up this list when
  // its record is completed.
  ASSERT_EQ(zn_config_defaults_set(config_, "tunnelsockets", "/run/a.sock:/run/b", 2), 0u);
  ASSERT_EQ(add_basic("on"), 0u);
  zn_config_vserver* on = zn_config_find_vserver(config_, "on");
  EXPECT_EQ(on->tunnel_sockets, "/run/a.sock:/run/b");
  const struct {
    const char* path;
    bool listed;
  } paths[] = {
      {"/run/a.sock", true}, {"/run/b", true},        {"/run/a.sock:/run/b", false},
      {"/run/a", false},     {"/run//b", false},      {"/run/b/", false},
      {"run/b", false},      {"/run/a.sock ", false}, {"", false},
  };
  // Covers the near misses: the entire list text, a prefix of an entry, doubled or trailing
  // slashes, a missing leading slash and a trailing blank. None of them equals an entry.
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(zn_config_tunnel_socket_listed(on, p.path), p.listed);
  }

  // One slash plus 107 letters makes 108 characters, one too many. The table takes its first 107
  // as the longest accepted path and the full string as the shortest refused one.
  const std::string long_path = "/" + std::string(ZN_CONFIG_SOCKET_PATH_MAX, 'x');
  const struct {
    std::string value;
    bool taken;
  } values[] = {
      {"", true},
      {"None", true},
      {"/a", true},
      {"/a:/b/c.sock", true},
      {long_path.substr(0, ZN_CONFIG_SOCKET_PATH_MAX), true},
      {long_path, false},
      {"a.sock", false},
      {"/a::/b", false},
      {"/a:", false},
      {":/a", false},
  };
  // Empty items are refused wherever they stand, in the middle, at the end or at the start, while
  // an entirely empty value is accepted and means no sockets.
  for (const auto& v : values) {
    SCOPED_TRACE(v.value);
    zn_config_vserver* record = zn_config_vserver_create();
    const u64 es = zn_config_vserver_set(record, "TunnelSockets", v.value.c_str(), 4);
    EXPECT_EQ(es == 0, v.taken);
    if (es) {
      EXPECT_STREQ(es_message(es, 0),
                   "TunnelSockets (on line 4) must be a \":\"-separated list of absolute Unix "
                   "socket paths.");
      es_free(es);
    }
    zn_config_vserver_destroy(record);
  }
}

TEST_F(Config, RecordsAreCompletedCheckedAndUnique) {
  // The defaults hold no Security: a server without one lacks it.
  u64 es = add_basic("a");
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "The field \"Security\" is missing from this record.");
  es_free(es);
  ASSERT_EQ(zn_config_defaults_set(config_, "Security", "SHA-AES:x", 1), 0u);
  ASSERT_EQ(add_basic("a"), 0u);
  // "A" collides with "a" because uniqueness ignores letter case, whereas the look-ups below are
  // exact. The refused record never joins the configuration, so looking up "A" finds nothing.
  es = add_basic("A");
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0),
               "Duplicate ID on line 1. Each virtual server must have a unique ID.");
  es_free(es);
  EXPECT_EQ(zn_config_find_vserver(config_, "A"), nullptr);  // exact
  EXPECT_NE(zn_config_find_vserver(config_, "a"), nullptr);
}

TEST_F(Config, MembershipChains) {
  ASSERT_EQ(zn_config_defaults_set(config_, "Security", "None", 1), 0u);
  u64 es = zn_config_finish(config_);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "You must provide at least one virtual server record.");
  es_free(es);
  // Adding accepts a server that is its own parent; membership is examined only by
  // zn_config_finish. This allows a server to name a parent that is added after it.
  ASSERT_EQ(add_basic("self", "self"), 0u);
  es = zn_config_finish(config_);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "Circular reference in virtual server membership for \"self\".");
  es_free(es);

  zn_config* other = zn_config_create();
  // Continues with a fresh configuration, as the circular "self" server would otherwise still be
  // in the list. The old one is now held by other and freed at the end of the test, while TearDown
  // frees the new one.
  std::swap(other, config_);
  ASSERT_EQ(zn_config_defaults_set(config_, "Security", "None", 1), 0u);
  ASSERT_EQ(add_basic("orphan", "nobody"), 0u);
  es = zn_config_finish(config_);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "VServer \"nobody\" was not found.");
  es_free(es);
  zn_config_destroy(other);
}

TEST_F(Config, FindByDomain) {
  ASSERT_EQ(zn_config_defaults_set(config_, "Security", "None", 1), 0u);
  ASSERT_EQ(add({{"ID", "a"},
                 {"Desc", "d"},
                 {"Domain", "store.example"},
                 {"DomainAlias", "shared.example, a.example"},
                 {"ZNRootDir", "/s/"},
                 {"User", "*"},
                 {"Group", "*"},
                 {"AdminEmail", "x"},
                 {"FileWriteRoot", "/f/"}}),
            0u);
  // Gives no Domain, so the record carries the default "None", which must not match a look-up for
  // "none". Its alias words are separated by a blank where server "a" uses a comma, and
  // "Shared.Example" clashes with the alias of "a" despite the capitals.
  ASSERT_EQ(add({{"ID", "b"},
                 {"Desc", "d"},
                 {"DomainAlias", "Shared.Example b.example"},
                 {"ZNRootDir", "/s/"},
                 {"User", "*"},
                 {"Group", "*"},
                 {"AdminEmail", "x"},
                 {"FileWriteRoot", "/f/"}}),
            0u);
  const struct {
    const char* name;
    const char* id;  // nullptr: none
  } cases[] = {
      {"STORE.example", "a"}, {"a.example", "a"},
      {"b.example", "b"},     {"shared.example", nullptr},  // both list it: neither is found
      {"none", nullptr},                                    // "None" is no domain
      {"c.example", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zn_config_vserver* v = zn_config_find_vserver_by_domain(config_, c.name);
    if (c.id == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->id, c.id);
    }
  }
  EXPECT_TRUE(zn_config_is_set("store"));
  EXPECT_FALSE(zn_config_is_set("NONE"));
  EXPECT_EQ(zn_config_create_from_znrootdir(zn_config_find_vserver(config_, "a")), "/s/");
}

// The member itself is unlimited, so only its parent's limit of 2 can stop it. "solo" has no
// parent and shows a server refused by its own limit of 1.
TEST_F(Config, ConnectionLimits) {
  ASSERT_EQ(zn_config_defaults_set(config_, "Security", "None", 1), 0u);
  ASSERT_EQ(add_basic("parent", nullptr, "2"), 0u);
  ASSERT_EQ(add_basic("member", "parent"), 0u);
  ASSERT_EQ(add_basic("solo", nullptr, "1"), 0u);
  ASSERT_EQ(zn_config_finish(config_), 0u);
  zn_config_vserver* parent = zn_config_find_vserver(config_, "parent");
  zn_config_vserver* member = zn_config_find_vserver(config_, "member");
  zn_config_vserver* solo = zn_config_find_vserver(config_, "solo");

  // Each connection to the member also counts on the parent, so after two calls both stand at 2
  // and the parent is full.
  ASSERT_EQ(zn_config_vserver_connect(config_, member, log_), 0u);
  ASSERT_EQ(zn_config_vserver_connect(config_, member, log_), 0u);
  EXPECT_TRUE(
      lines_.has(LOG_INFORMATION, "VServer \"parent\" new high watermark reached at 2 (of 2)."));
  // The third fails because of the parent; the member's count stays at 2.
  u64 es = zn_config_vserver_connect(config_, member, log_);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 10019u);
  // Index 0 names the server whose limit was reached and index 1 the server the client asked for,
  // which tells the two apart when an ancestor refuses.
  EXPECT_STREQ(es_message(es, 0), "VServer \"parent\" limit reached (limit 2).");
  EXPECT_STREQ(es_message(es, 1),
               "VServer \"member\" connection limit failed due to VServer \"parent\".");
  es_free(es);
  // The refused attempt raised the member from 2 to 3 and then took it back to 2. The watermark is
  // not taken back, which is why it reads 3 below.
  EXPECT_EQ(member->connections, 2u);
  EXPECT_EQ(parent->connections, 2u);
  // The member's count is raised before its parent is asked: the parent's
  // line and the member's watermark see the attempt.
  EXPECT_EQ(member->high_watermark, 3u);
  EXPECT_TRUE(
      lines_.has(LOG_INFORMATION, "VServer \"parent\" limit reached (limit 2); member: 3."));

  ASSERT_EQ(zn_config_vserver_connect(config_, solo, log_), 0u);
  es = zn_config_vserver_connect(config_, solo, log_);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "VServer \"solo\" limit reached (limit 1).");
  es_free(es);

  // Releasing the member lowers the parent as well, from 2 to 1 on both. The second release brings
  // both to 0, as TearDown requires.
  zn_config_vserver_disconnect(config_, member);
  EXPECT_EQ(member->connections, 1u);
  EXPECT_EQ(parent->connections, 1u);
  zn_config_vserver_disconnect(config_, member);
  zn_config_vserver_disconnect(config_, solo);
  // "solo" is already at 0 here, so one more release must assert. The assertion text is captured
  // and compared instead of ending the test.
  const std::string text =
      hx::assertion_message([&] { zn_config_vserver_disconnect(config_, solo); });
  EXPECT_NE(text.find("Attempt to release virtual server with zero reference count."),
            std::string::npos);
  // The assertion comes before the decrement: the unsigned count stays at 0 and does not wrap
  // round to 0xFFFFFFFF.
  EXPECT_EQ(solo->connections, 0u);
}

}  // namespace zn_config_test
}  // namespace
