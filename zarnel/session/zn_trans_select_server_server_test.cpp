// SelectServer: the client half against the server half choosing among
// configured virtual servers, with address filters on 127.0.0.1,
// 127.0.0.2 and ::1 and a connection limit inherited from a parent.
#include "zarnel/session/zn_trans_select_server_server.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "halvex/net/hx_clientsv.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans_version.h"

namespace {

using zn_session_testing::CapturedLog;
using zn_session_testing::Halves;
using zn_session_testing::text_of;

using Fields = std::vector<std::pair<const char*, std::string>>;

// Each test runs on a freshly built and finished configuration, so connection counts start at
// zero. The records differ from each other in the one or two settings that a case turns on, and
// everything else comes from defaults().
class SelectServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override {
    config_ = zn_config_create();
    defaults();
    add({{"ID", "default"}, {"Desc", "the default"}});
    // vs1 and vs2 both list both.example as an alias, so that name singles out neither of them.
    // Choices expects it to end at "default", not at whichever record was added first.
    add({{"ID", "vs1"},
         {"Desc", "one"},
         {"Domain", "one.example"},
         {"DomainAlias", "both.example"}});
    add({{"ID", "vs2"}, {"Desc", "two"}, {"DomainAlias", "both.example two.example"}});
    add({{"ID", "off"}, {"Desc", "off"}, {"Enabled", "No"}});
    add({{"ID", "srv2"}, {"Desc", "s"}, {"ServerIP", "127.0.0.2"}});
    add({{"ID", "cli2"}, {"Desc", "c"}, {"ClientIP", "127.0.0.2"}});
    add({{"ID", "cli1"}, {"Desc", "c"}, {"ServerIP", "127.0.0.2"}, {"ClientIP", "127.0.0.1"}});
    add({{"ID", "six"}, {"Desc", "6"}, {"ServerIP", "::1"}, {"ClientIP", "::1"}});
    add({{"ID", "parent"}, {"Desc", "p"}, {"MaxClients", "1"}});
    // The child sets no MaxClients of its own, so the limit of 1 can only reach it through
    // MemberOf. Its time-out is its own.
    add({{"ID", "child"}, {"Desc", "c"}, {"MemberOf", "parent"}, {"TimeoutMillisecs", "1234"}});
    ASSERT_EQ(text_of(zn_config_finish(config_)), "");
  }
  // Kept apart from SetUp so that WithoutDefault can build a second configuration. ASSERT_EQ
  // returns from the enclosing function, which is why this one and add() are void.
  void defaults() {
    const std::pair<const char*, const char*> fields[] = {
        {"Security", "None"}, {"ZNRootDir", "/store/"}, {"User", "*"},
        {"Group", "*"},       {"AdminEmail", "a@b"},    {"FileWriteRoot", "/files/"}};
    u64 line = 1;
    for (const auto& [name, value] : fields) {
      ASSERT_EQ(text_of(zn_config_defaults_set(config_, name, value, line++)), "") << name;
    }
  }
  void TearDown() override { zn_config_destroy(config_); }

  void add(const Fields& fields) {
    zn_config_vserver* v = zn_config_vserver_create();
    u64 line = 1;
    for (const auto& [name, value] : fields)
      ASSERT_EQ(text_of(zn_config_vserver_set(v, name, value.c_str(), line++)), "") << name;
    // After a failed add the record still belongs to the test. It is destroyed before the
    // assertion, because a failing ASSERT_EQ leaves the function at once.
    const u64 es = zn_config_add_vserver(config_, v, nullptr);
    if (es) zn_config_vserver_destroy(v);
    ASSERT_EQ(text_of(es), "");
  }

  struct Outcome {
    std::string status;
    // Neither 0 nor 2, so a server half that never stored its result fails the comparison.
    int result = -1;
    std::string chosen;
    u64 context = 0;
  };
  // One SelectServer over a pair on `host`; a chosen server stays counted.
  Outcome select(const char* id, const char* domain, const char* host = "127.0.0.1",
                 zn_config_vserver** kept = nullptr) {
    Outcome o;
    CapturedLog log;
    zn_config_vserver* chosen = nullptr;
    cs_t* server_cs = nullptr;
    {
      // The server half writes into `o` and `chosen` by reference, so both must outlive the pair
      // and may be read only once the pair has been joined.
      Halves halves(
          [&](transact_t* t) {
            o.result = zn_trans_select_server_server(t, log.get(), config_, &chosen);
            // Taken after the server half has returned, when the chosen server's time-out has been
            // stored with the connection: 1234 for "child".
            o.context = cs_get_context(tr_get_cs(t));
          },
          host);
      // The client half takes the domain before the ID, the reverse of this helper's own order.
      o.status = text_of(zn_trans_select_server_client(halves.client(), domain, id));
      halves.join();
      (void)server_cs;
    }
    // A refusal leaves `chosen` null and the name empty, which is what the refused rows of Choices
    // expect.
    if (chosen) o.chosen = chosen->id;
    if (kept) {
      *kept = chosen;
    } else if (chosen) {
      // Gives back the connection that the server half counted. A caller that passes `kept` takes
      // over this duty and must disconnect the record itself.
      zn_config_vserver_disconnect(config_, chosen);
    }
    return o;
  }

  zn_config* config_ = nullptr;
};

TEST_F(SelectServer, Choices) {
  struct Case {
    const char* id;
    const char* domain;
    const char* host;
    std::string status;
    const char* chosen;
  } cases[] = {
      {"", "", "127.0.0.1", "", "default"},
      {"vs1", "", "127.0.0.1", "", "vs1"},
      {"", "ONE.example", "127.0.0.1", "", "vs1"},
      {"", "two.example", "127.0.0.1", "", "vs2"},
      {"", "both.example", "127.0.0.1", "", "default"},
      {"a/b", "", "127.0.0.1",
       "10026: Server rejected ID argument because it contains a syntax error.", ""},
      {"", "bad_domain", "127.0.0.1",
       "10026: Server rejected domain argument because it contains a syntax error.", ""},
      {"nope", "", "127.0.0.1",
       "10026: Server does not have a virtual server with an ID of \"nope\".", ""},
      {"off", "", "127.0.0.1", "10025: The virtual server is currently disabled.", ""},
      {"srv2", "", "127.0.0.1",
       "10024: Connection rejected because the client's target IP address of 127.0.0.1 is not a "
       "permissible server IP address.",
       ""},
      {"srv2", "", "127.0.0.2", "", "srv2"},
      {"cli1", "", "127.0.0.2", "", "cli1"},
      {"cli2", "", "127.0.0.1",
       "10024: Connection rejected because the client's IP address of 127.0.0.1 is not a "
       "permissible client IP address.",
       ""},
      {"six", "", "::1", "", "six"},
      {"six", "", "127.0.0.1",
       "10024: Connection rejected because the client's target IP address of 127.0.0.1 is not a "
       "permissible server IP address.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.domain + "@" + c.host);
    const Outcome o = select(c.id, c.domain, c.host);
    EXPECT_EQ(o.status, c.status);
    // The result follows from the status: 0 for an accepted request, 2 for each refusal in the
    // table.
    EXPECT_EQ(o.result, c.status.empty() ? 0 : 2);
    EXPECT_EQ(o.chosen, c.chosen);
  }
}

TEST_F(SelectServer, WithoutDefault) {
  // The fixture's configuration has a "default" record, so it is replaced by one without. TearDown
  // destroys the replacement.
  zn_config_destroy(config_);
  config_ = zn_config_create();
  defaults();
  add({{"ID", "only"}, {"Desc", "o"}});
  ASSERT_EQ(text_of(zn_config_finish(config_)), "");
  EXPECT_EQ(select("", "").status,
            "10026: No virtual server ID was explicitly provided and no virtual server called "
            "\"default\" was found.");
}

TEST_F(SelectServer, AMemberRefusedByItsParentsLimitKeepsItsCount) {
  zn_config_vserver* first = nullptr;
  // `first` keeps this connection counted, which uses up the parent's limit of 1 before the second
  // attempt.
  const Outcome one = select("child", "", "127.0.0.1", &first);
  ASSERT_EQ(one.status, "");
  EXPECT_EQ(one.context, 1234u);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->connections, 1u);
  const Outcome two = select("child", "");
  // rfind with position 0 tests for a prefix, so only the code 10019 is fixed here and not the
  // wording after it.
  EXPECT_EQ(two.status.rfind("10019:", 0), 0u) << two.status;
  EXPECT_EQ(two.result, 2);
  // The refused attempt must leave no trace on the child: its count stays at 1, where a count kept
  // from the second attempt would show 2.
  EXPECT_EQ(first->connections, 1u);
  zn_config_vserver_disconnect(config_, first);
  EXPECT_EQ(first->connections, 0u);
}

}  // namespace
