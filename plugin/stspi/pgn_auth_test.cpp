/*
 * Runs the login, server-open and configuration workers against a scripted appliance. The fixture
 * sets up the fake first, then a zeroed server handle, a connection and an MI client; tests adjust
 * the fake's replies and call a worker. They judge it by the returned code, by what the fake
 * received and by the captured log. Settings on the fake last until they are changed, so the order
 * of statements inside a test matters.
 */
#include "plugin/stspi/pgn_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/common/pgn_log_capture.h"
#include "plugin/testing/pgn_wire_fake.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/xcomm/resolver_testing.h"

namespace {

// Two digits per byte keep leading zeros: 0x09 gives "09", so a 16-byte digest always gives 32
// characters.
std::string Hex(const unsigned char* d, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += string_format("%02x", d[i]);
  return s;
}

// Lays the record out as user, NUL, password, NUL; the memset supplies both terminators. For
// "admin" and "secret" the password starts at offset 6 and cr_len is 5 + 6 + 2 = 13.
sts_cred_t Cred(const std::string& user, const std::string& password) {
  sts_cred_t c;
  memset(&c, 0, sizeof(c));
  c.cr_len = static_cast<sts_uint32_t>(user.size() + password.size() + 2);
  memcpy(c.cr_data, user.data(), user.size());
  memcpy(c.cr_data + user.size() + 1, password.data(), password.size());
  return c;
}

TEST(AuthDigest, KnownAnswers) {
  unsigned char zero[64] = {};
  unsigned char counting[64];
  for (int i = 0; i < 64; ++i) counting[i] = static_cast<unsigned char>(i);
  const struct {
    const char* password;
    const unsigned char* challenge;
    const char* md5;
  } cases[] = {
      {"", zero, "f09f35a5637839458e462e6350ecbce4"},
      {nullptr, zero, "f09f35a5637839458e462e6350ecbce4"},
      {"secret", counting, "1737c0a96103b70b6df30a2e479dd4ac"},
      // Only the first 32 bytes count.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", counting, "723bbba053bf9ef465d0e83a0f2271ea"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", counting, "723bbba053bf9ef465d0e83a0f2271ea"},
  };
  for (const auto& c : cases) {
    unsigned char out[16];
    pgn_auth_digest(out, c.password, c.challenge);
    EXPECT_EQ(Hex(out, 16), c.md5) << (c.password == nullptr ? "(null)" : c.password);
  }
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A count of zero makes the workers answer PGN_EINIT, so it must be non-zero before a test
    // calls one.
    pgnInitCount = 1;
    fake_.Use();
    memset(static_cast<void*>(&sh_), 0, sizeof(sh_));
    strcpy(sh_.server_name, "srv1");
    strcpy(sh_.host, "host1");
    conn_ = ostAllocConnection(ostdMsgHandlerTable);
    sh_.ssh_connection = conn_;
    int err = 0;
    client_ = pgn_wire()->session("host1", 10002, nullptr, nullptr, "", false, &err);
  }
  void TearDown() override {
    ostFreeConnection(conn_);
    pgnInitCount = 0;
  }
  // Looks through the captured lines whatever their level, since a password would be a leak at any
  // of them.
  static bool LogMentions(const std::string& text) {
    for (const auto& l : LogCapture::lines()) {
      if (l.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Declared ahead of the fake, so capturing starts before the fake is built and ends after it is
  // destroyed.
  LogCapture log_;
  FakeAppliance fake_;
  server_handle_t sh_;
  ost_connection_t* conn_ = nullptr;
  ost_mi_client_t* client_ = nullptr;
};

TEST_F(AuthTest, LoginKeepsTheCredentialAndNeverLogsThePassword) {
  sts_cred_t cred = Cred("admin", "secret");
  EXPECT_EQ(pgn_authorize_user(nullptr, &sh_, &cred), 0);
  EXPECT_EQ(fake_.last_user, "admin");
  // Compares the whole record, unused bytes included; this works because Cred zeroes them and a
  // successful login copies everything.
  EXPECT_EQ(memcmp(&sh_.cred, &cred, sizeof(cred)), 0);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Authenticating username = admin"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Authorization is successful."), 1);
  EXPECT_FALSE(LogMentions("secret"));
}

TEST_F(AuthTest, FailedLoginsLeaveTheHandleAlone) {
  const struct {
    const char* user;
    const char* password;
    bool challenge;
    pgn_error_t want;
    int auth_messages;
  } cases[] = {
      {"admin", "wrong", true, PGN_EAUTH, 1},
      {"other", "secret", true, PGN_EAUTH, 1},
      // A user name beyond the 63-character field is refused, not cut.
      {"uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", "secret", true,
       PGN_EINVAL, 0},
  };
  for (const auto& c : cases) {
    fake_.ost_sent.clear();
    // Cred leaves cr_reserved zero, so a record copied by mistake would replace the 0x5A pattern
    // checked below.
    memset(&sh_.cred, 0x5A, sizeof(sh_.cred));
    sts_cred_t cred = Cred(c.user, c.password);
    EXPECT_EQ(pgn_authorize_user(nullptr, &sh_, &cred), c.want) << c.user;
    EXPECT_EQ(fake_.Count(fake_.ost_sent, OST_AUTHENTICATE_CLIENT), c.auth_messages);
    EXPECT_EQ(sh_.cred.cr_reserved, 0x5A5A5A5Au);
  }
  EXPECT_FALSE(LogMentions("wrong"));
}

TEST_F(AuthTest, ChallengeMissingOrEmptyPasswordStillLogsIn) {
  fake_.send_challenge = false;
  sts_cred_t cred = Cred("admin", "secret");
  EXPECT_EQ(pgn_authorize_user(nullptr, &sh_, &cred), 0);
  // The challenge is still switched off here, so this login combines an empty password with a
  // missing challenge.
  fake_.password = "";
  cred = Cred("admin", "");
  EXPECT_EQ(pgn_authorize_user(nullptr, &sh_, &cred), 0);
  EXPECT_EQ(fake_.last_user, "admin");
}

TEST_F(AuthTest, ExchangeFailuresMapToPluginCodes) {
  sts_cred_t cred = Cred("admin", "secret");
  fake_.null_reply.insert(OST_CONFIG_GET_AUTH_ATTR);
  EXPECT_EQ(pgn_authorize_user(nullptr, &sh_, &cred), PGN_ESOCKET);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Reply for OST_CONFIG_GET_AUTH_ATTR is NULL"), 1);
  // Without this the second login would stop at the challenge again and never reach
  // OST_AUTHENTICATE_CLIENT.
  fake_.null_reply.clear();
  fake_.lib_fail[OST_AUTHENTICATE_CLIENT] = OST_LIB_EXDR;
  EXPECT_EQ(pgn_authorize_user(nullptr, &sh_, &cred), ostLibErrToStsErr(OST_LIB_EXDR));
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Message(OST_AUTHENTICATE_CLIENT) send failed:"), 1);
}

TEST_F(AuthTest, OpenServerStatuses) {
  EXPECT_EQ(pgn_send_open_server_message(nullptr, &sh_, nullptr), 0);
  EXPECT_EQ(fake_.last_open_name, "srv1");
  EXPECT_EQ(pgn_send_open_server_message(nullptr, &sh_, "a_b_c"), 0);
  EXPECT_EQ(fake_.last_open_name, "a_b_c");
  // The low part of the status selects the plug-in code: 0x26 is 38, giving 2060038, and 0x1D
  // below is 29, giving 2060029.
  fake_.status[OST_OPEN_SERVER] = static_cast<int32_t>(0x21E00026u);
  EXPECT_EQ(pgn_send_open_server_message(nullptr, &sh_, nullptr), PGN_ENXIO);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, "stspi_open_server on a non-existent server: srv1."),
            1);
  fake_.status[OST_OPEN_SERVER] = static_cast<int32_t>(0x21E0001Du);
  EXPECT_EQ(pgn_send_open_server_message(nullptr, &sh_, nullptr), PGN_EAUTH);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR,
                              "Received OST_OPEN_SERVER error(2060029) from server: srv1."),
            1);
}

TEST_F(AuthTest, ConfigurationWordAndReplicationAddress) {
  fake_.server_config = 12345;
  EXPECT_EQ(pgn_get_server_config(nullptr, &sh_), 0);
  EXPECT_EQ(sh_.server_config, 12345u);
  fake_.status[OST_GET_SERVER_CONFIG] = static_cast<int32_t>(0x21E00016u);
  EXPECT_EQ(pgn_get_server_config(nullptr, &sh_), 2060022);
  // The refused exchange (0x16 is 22, hence 2060022) must leave the word stored by the earlier
  // success.
  EXPECT_EQ(sh_.server_config, 12345u);
  EXPECT_EQ(pgn_translate_replication_address(nullptr, &sh_, nullptr), 0);
  EXPECT_STREQ(sh_.replication_address, "host1");
  // The failing status is still set, so getting PGN_EINIT instead of 2060022 shows that the
  // initialisation check takes precedence.
  pgnInitCount = 0;
  EXPECT_EQ(pgn_get_server_config(nullptr, &sh_), PGN_EINIT);
}

TEST_F(AuthTest, BareClientLogin) {
  EXPECT_EQ(pgn_mi_authenticate(client_, "admin", "secret", log_.log()), 0);
  // Only a non-zero result is required, because this call hands back the appliance's raw status
  // and not a plug-in code.
  EXPECT_NE(pgn_mi_authenticate(client_, "admin", "nope", log_.log()), 0);
  // 64 characters is the shortest name that no longer fits, as the 64-byte field includes the NUL.
  EXPECT_EQ(pgn_mi_authenticate(client_, std::string(64, 'u').c_str(), "secret", log_.log()),
            EINVAL);
  EXPECT_FALSE(LogMentions("secret"));
}

}  // namespace
