// Users through a scripted user database, the real root entry, password
// checks against a hash the test makes, and the current user's name.
#include "halvex/disk/hx_user.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// The scripted databases: "alice" (spelt "Alice" by the database), "bob"
// (no group entry, shadow unreadable, "x" in the record), "carol" (hash in
// the shadow database).
std::string g_hash;

ms_user_record* scripted_user(const char* name, ms_user_record* r) {
  std::memset(r, 0, sizeof *r);
  auto fill = [&](const char* n, u32 uid, u32 gid, const char* pw) {
    std::snprintf(r->name, sizeof r->name, "%s", n);
    std::snprintf(r->password, sizeof r->password, "%s", pw);
    r->uid = uid;
    r->gid = gid;
    std::snprintf(r->home, sizeof r->home, "/home/%s", n);
    std::snprintf(r->shell, sizeof r->shell, "/bin/sh");
    return r;
  };
  if (strcasecmp(name, "alice") == 0) return fill("Alice", 1001, 100, "*");
  if (std::strcmp(name, "bob") == 0) return fill("bob", 1002, 1234, "x");
  if (std::strcmp(name, "carol") == 0) return fill("carol", 1003, 100, "x");
  if (std::strcmp(name, "dave") == 0) return fill("david", 1004, 100, "x");
  return nullptr;
}

bool scripted_shadow(const char* name, rope* hash) {
  if (std::strcmp(name, "carol") != 0) return false;  // unreadable for the others
  rope_set_cstr(hash, g_hash.c_str());
  return true;
}

bool scripted_group(u64 gid, rope* name) {
  if (gid != 100) return false;
  rope_set_cstr(name, "users");
  return true;
}

// The scripted record of the current user's id: smaller buffers than
// `needs` get ERANGE; then `error`, or the entry named `name` (NULL: none).
struct UidScript {
  int error;
  u64 needs;
  const char* name;
};
UidScript g_uid_script;
u64 g_largest_buffer = 0;

int scripted_by_uid(u64, passwd* entry, char* buffer, u64 size, passwd** result) {
  *result = nullptr;
  g_largest_buffer = std::max(g_largest_buffer, size);
  if (size < g_uid_script.needs) return ERANGE;
  if (g_uid_script.error != 0 || g_uid_script.name == nullptr) return g_uid_script.error;
  std::snprintf(buffer, size, "%s", g_uid_script.name);
  entry->pw_name = buffer;
  *result = entry;
  return 0;
}

class UserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypt_data data{};
    const char* setting = crypt_gensalt_rn("$6$", 0, nullptr, 0, salt_, sizeof salt_);
    ASSERT_NE(setting, nullptr);
    const char* hash = crypt_r("open sesame", setting, &data);
    ASSERT_NE(hash, nullptr);
    g_hash = hash;
    const hx_user_source source = {scripted_user, scripted_shadow, scripted_group, scripted_by_uid};
    hx_user_set_source(&source);
  }
  void TearDown() override { hx_user_set_source(nullptr); }
  char salt_[CRYPT_GENSALT_OUTPUT_SIZE] = {};
};

TEST_F(UserTest, LookupsThroughTheSeam) {
  struct Case {
    const char* name;
    bool found;
    const char *spelt, *group, *home;
    bool has_password;
  } cases[] = {
      {"alice", true, "Alice", "users", "/home/Alice/", false},  // case-different answer
      {"bob", true, "bob", "#1234", "/home/bob/", false},        // no group entry, "x"
      {"carol", true, "carol", "users", "/home/carol/", true},   // shadow hash
      {"dave", false, "", "", "", false},                        // another name: unknown
      {"nobody-here", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    user* u = us_lookup(c.name);
    EXPECT_EQ(u != nullptr, c.found) << c.name;
    EXPECT_EQ(us_exists(c.name), c.found) << c.name;
    if (u == nullptr) continue;
    EXPECT_STREQ(us_name(u), c.spelt);
    EXPECT_STREQ(us_group(u), c.group);
    EXPECT_STREQ(us_home(u), c.home);
    EXPECT_STREQ(us_shell(u), "/bin/sh");
    EXPECT_EQ(us_has_password(u), c.has_password) << c.name;
    us_free(u);
  }
}

TEST_F(UserTest, PasswordMatches) {
  user* carol = us_lookup("carol");
  ASSERT_NE(carol, nullptr);
  EXPECT_TRUE(us_password_matches(carol, "open sesame"));
  EXPECT_FALSE(us_password_matches(carol, "open sesame!"));
  EXPECT_FALSE(us_password_matches(carol, ""));
  us_free(carol);
  // "x" and "*" are no hashes: crypt_r fails, which is a mismatch.
  user* bob = us_lookup("bob");
  EXPECT_FALSE(us_password_matches(bob, "x"));
  EXPECT_FALSE(us_password_matches(bob, ""));
  us_free(bob);
}

// The current user's name: the buffer grows on ERANGE up to 1 MiB; with no
// entry, an error, or a record beyond 1 MiB the name is "#<uid>" (no
// assertion: the environment decides these, containers often have no entry).
TEST_F(UserTest, CurrentUserThroughTheSeam) {
  const std::string id = "#" + std::to_string(getuid());
  const std::string long_name(300, 'n');
  const u64 mib = u64{1} << 20;
  const struct {
    const char* what;
    UidScript script;
    std::string expected;
  } cases[] = {
      {"found at once", {0, 0, "erin"}, "erin"},
      {"found after the buffer grew", {0, 64 * 1024, "erin"}, "erin"},
      {"found at the 1 MiB cap", {0, mib, "erin"}, "erin"},
      {"a record beyond 1 MiB", {0, 2 * mib, "erin"}, id},
      {"no entry", {0, 0, nullptr}, id},
      {"an error", {EIO, 0, "erin"}, id},
      {"a name over 256 characters is cut", {0, 0, long_name.c_str()}, long_name.substr(0, 256)},
  };
  for (const auto& c : cases) {
    g_uid_script = c.script;
    g_largest_buffer = 0;
    char name[US_CUR_SIZE];
    EXPECT_EQ(us_cur(name), name) << c.what;
    EXPECT_EQ(std::string(name), c.expected) << c.what;
    EXPECT_GE(g_largest_buffer, std::min(c.script.needs, mib)) << c.what;
    EXPECT_LE(g_largest_buffer, mib) << c.what;
  }
}

TEST(UserSystem, RootAndCurrentUser) {
  user* root = us_lookup("root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(us_uid(root), 0u);
  EXPECT_STREQ(us_name(root), "root");
  EXPECT_EQ(std::string(us_home(root)).back(), '/');
  us_free(root);
  char name[US_CUR_SIZE];
  us_cur(name);
  ms_user_record record;
  if (ms_get_user_record(name, &record) != nullptr)
    EXPECT_EQ(record.uid, getuid());
  else
    EXPECT_EQ(std::string(name), "#" + std::to_string(getuid()));
}

TEST(UserSystem, ParseGroup) {
  rope* g = us_parse_group("group(wheel)");
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(rope_cstr(g), "wheel");
  rope_destroy(g);
  EXPECT_EQ(us_parse_group("Group(wheel)"), nullptr);
  EXPECT_EQ(us_parse_group("group(wheel"), nullptr);
}

}  // namespace
