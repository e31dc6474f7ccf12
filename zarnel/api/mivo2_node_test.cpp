#include "zarnel/api/mivo2_node.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_rope.h"
#include "zarnel/api/mivo2_testing.h"

using mivo2_testing::Message;

namespace {

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  }
  void TearDown() override { mivo2_testing::finalise_if_initialised(); }
};

std::string text_of(const rope* r) { return r == nullptr ? "(null)" : rope_cstr(r); }

TEST_F(Nodes, ArgumentQuotesExactlyTheNodesWithABlank) {
  const struct {
    const char* node;
    const char* argument;  // NULL: refused
  } cases[] = {
      {"s1/SHA-AES:pw@127.0.0.1", "+Ns1/SHA-AES:pw@127.0.0.1"},
      {"s 1:p w@127.0.0.1", "\"+Ns 1:p w@127.0.0.1\""},
      {"s1:p\"w@127.0.0.1", "+Ns1:p\"w@127.0.0.1"},
      {"s1:p\" w@127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    rope* argument = mivo2_node_argument(c.node);
    EXPECT_EQ(text_of(argument), c.argument == nullptr ? "(null)" : c.argument) << c.node;
    if (argument != nullptr) rope_destroy(argument);
  }
}

TEST_F(Nodes, Fields) {
  const struct {
    const char* node;
    mivo2_node_outcome outcome;
    const char* id = "";
    const char* method = "";
    const char* credential = "";
    const char* host = "";
    u16 port = 0;
  } cases[] = {
      {"store1/SHA-AES:secret@127.0.0.1:7000", MIVO2_NODE_PARSED, "store1", "SHA-AES", "secret",
       "127.0.0.1", 7000},
      {"store1/SHA256-None:secret@localhost", MIVO2_NODE_PARSED, "store1", "SHA256-None", "secret",
       "localhost", 1062},
      {"store1@[::1]:1063", MIVO2_NODE_PARSED, "store1", "", "", "::1", 1063},
      // An empty credential is an empty password, never a question.
      {"store1/SHA-AES:@127.0.0.1", MIVO2_NODE_PARSED, "store1", "SHA-AES", "", "127.0.0.1", 1062},
      // Blanks survive in the identifier and in the password.
      {"my store/SHA-None:open sesame@127.0.0.1", MIVO2_NODE_PARSED, "my store", "SHA-None",
       "open sesame", "127.0.0.1", 1062},
      // Words of a password that look like arguments stay in the password.
      {"s1/SHA-None:a +!b c d e f g h i j k l@127.0.0.1", MIVO2_NODE_PARSED, "s1", "SHA-None",
       "a +!b c d e f g h i j k l", "127.0.0.1", 1062},
      // A double quote survives when the node holds no blank.
      {"s1/SHA-None:pa\"ss@127.0.0.1", MIVO2_NODE_PARSED, "s1", "SHA-None", "pa\"ss", "127.0.0.1",
       1062},
      {"s1/TLS-SHA256-AES256:/d/ca.pem:/d/cert.pem:/d/key.pem@127.0.0.1", MIVO2_NODE_PARSED, "s1",
       "TLS-SHA256-AES256", "/d/ca.pem:/d/cert.pem:/d/key.pem", "127.0.0.1", 1062},
      // Blank and double quote together cannot reach the reader intact.
      {"s1/SHA-None:pa\"s s@127.0.0.1", MIVO2_NODE_UNUSABLE},
      // Unquoted, the second word would have replaced the node: another server.
      {"a@127.0.0.1 +Nb@127.0.0.2", MIVO2_NODE_UNUSABLE},
      {"s1@127.0.0.1:65536", MIVO2_NODE_UNUSABLE},
      {"s1@127.0.0.1/path", MIVO2_NODE_UNUSABLE},
      {"s1/Rot13:pw@127.0.0.1", MIVO2_NODE_UNUSABLE},
      {"", MIVO2_NODE_UNUSABLE},
  };
  for (const auto& c : cases) {
    mivo2_node_fields f;
    rope* report = nullptr;
    const mivo2_node_outcome outcome = mivo2_node_read(c.node, &f, &report);
    EXPECT_EQ(outcome, c.outcome) << c.node;
    EXPECT_EQ(report, nullptr) << c.node;
    if (outcome != MIVO2_NODE_PARSED) {
      EXPECT_EQ(f.credential, nullptr) << c.node;
      continue;
    }
    if (c.outcome == MIVO2_NODE_PARSED) {
      EXPECT_EQ(text_of(f.server_id), c.id) << c.node;
      EXPECT_EQ(text_of(f.method), c.method) << c.node;
      EXPECT_EQ(text_of(f.credential), c.credential) << c.node;
      EXPECT_EQ(text_of(f.server_name), c.host) << c.node;
      EXPECT_EQ(f.port, c.port) << c.node;
    }
    mivo2_node_fields_clear(&f);
  }
}

// The reader's report echoes the argument; the credential field never
// appears in it, quoted or not, and the carets still point at the fault.
TEST_F(Nodes, ReportHidesTheCredential) {
  const struct {
    const char* node;
    const char* first_line;
  } cases[] = {
      {"s1/SHA-None:Sesame\x7fKey@127.0.0.1", "+Ns1/SHA-None:**********@127.0.0.1"},
      {"s1/SHA-None:Open Sesame\x01@127.0.0.1", "\"+Ns1/SHA-None:************@127.0.0.1\""},
      {"s1/SHA-None:Sesame@ab\x01@127.0.0.1", "+Ns1/SHA-None:**********@127.0.0.1"},
  };
  for (const auto& c : cases) {
    mivo2_node_fields f;
    rope* report = nullptr;
    ASSERT_EQ(mivo2_node_read(c.node, &f, &report), MIVO2_NODE_PARSER_ERROR) << c.node;
    const std::string text = text_of(report);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_EQ(text.find("Sesame"), std::string::npos) << text;
    EXPECT_NE(text.find("Non-printable character in command line."), std::string::npos) << text;
    rope_destroy(report);
  }
}

}  // namespace
