// The text phase: the client's greeting reader against scripted servers,
// the server's command table against typed lines, and both real sides.
#include "zarnel/session/zn_znip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "halvex/foundation/hx_istream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "halvex/net/hx_socket.h"
#include "zarnel/session/zn_session_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znip_test {

using hx_test::LoopbackServer;
using zn_session_testing::text_of;

// Holds no state; it only makes sure that the library is started once before the first test of the
// suite.
class Znip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
};

// A failed connect is recorded but does not stop the test, since the fatal ASSERT macros cannot be
// used in a function that returns a value. The caller destroys the connection.
cs_t* connect_to(const LoopbackServer& server) {
  cs_t* cs = nullptr;
  u64 es = cs_connect("127.0.0.1", server.port(), 10000, nullptr, nullptr, &cs);
  EXPECT_EQ(text_of(es), "");
  return cs;
}

// Returns only when the peer has ended its sending direction, so the order of closing and joining
// in the tests below matters.
std::string read_all(cs_t* cs) {
  std::string got;
  i_stream* in = cs_get_log(cs);
  while (!is_at_end(in)) got += static_cast<char>(is_read(in));
  return got;
}

// A greeting of exactly n bytes after "ZNIP-V1", ending with the prompt.
std::string greeting_of(size_t n) {
  // n must be at least the prompt's 11 bytes, or the subtraction wraps. For 2001 the filler is
  // 1990 letters.
  const std::string prompt = "\r\nCommand> ";
  return "ZNIP-V1" + std::string(n - prompt.size(), 'g') + prompt;
}

// Expected texts carry the error number in front, as text_of gives them; an empty text stands for
// success.
const char kTerminated[] =
    "10022: This server appears to be a Zarnel-compatible server. However, it terminated the "
    "connection during the ZNIP phase.";
const char kUnknown[] =
    "10022: This server appears to be a Zarnel-compatible server. However, it is running a "
    "version of the ZNIP protocol unknown to this client.";

// Plays one scripted server per case and compares both the client's error and the bytes the client
// sent. The cases stop the dialogue at successive points, and the pair of 2001 and 2002 bytes pins
// the greeting limit from both sides.
TEST_F(Znip, ClientAgainstScriptedServers) {
  struct Case {
    // An empty reply also selects the script: the server then expects no command and ends its
    // output after the first text.
    std::string sent;   // what the server writes first
    std::string reply;  // what it writes after reading the client's line
    std::string error;
    std::string client_wrote;
  } cases[] = {
      {"", "",
       "10022: This server has either terminated the connection unexpectedly or is not a "
       "Zarnel-compatible server.",
       ""},
      {"ZNIP", "", kTerminated, ""},
      {"HTTP/1.1", "",
       "10022: This server is not a Zarnel-compatible server. It did not greet with \"ZNIP\" "
       "following connection.",
       ""},
      {"ZNIP+V1", "", kUnknown, ""},
      {"ZNIP-V2 x\r\nCommand> ", "", kUnknown, ""},
      {"ZNIP-X", "", kUnknown, ""},
      {"ZNIP-EXHAUSTED\r\n", "",
       "10023: The server has reached its maximum number of client connections. It is unable to "
       "service this request at this time.",
       ""},
      {"ZNIP-EXHAUST", "", kTerminated, ""},
      {"ZNIP-V1 a blank inside\r\nCommand> ", "OK\r\n", "", "ZNTP-V1\r\n"},
      {"ZNIP-V1 x \r\nCommand>\r\nCommand> ", "OK\r\n", "", "ZNTP-V1\r\n"},
      {greeting_of(2001), "OK\r\n", "", "ZNTP-V1\r\n"},
      {greeting_of(2002), "",
       "10022: This server appears to be a Zarnel-compatible server. However, its greeting "
       "message was implausibly long.",
       ""},
      {"ZNIP-V1\r\nCommand> ", "NO\r\n",
       "10022: This server appears to be a Zarnel-compatible server. However, it did not reply "
       "OK in response to the ZNTP-V1 command.",
       "ZNTP-V1\r\n"},
      {"ZNIP-V1\r\nCommand> ", "OK", kTerminated, "ZNTP-V1\r\n"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its start, which keeps the long greetings out of the message.
    SCOPED_TRACE(c.sent.substr(0, 40));
    LoopbackServer server;
    std::string wrote;
    server.serve([&](cs_t* cs) {
      if (!c.sent.empty()) cs_write(cs, c.sent.data(), static_cast<i64>(c.sent.size()));
      cs_flush(cs);
      if (!c.reply.empty()) {
        char line[9];
        // "ZNTP-V1\r\n" is nine bytes. The array has no terminator, so the length is passed along.
        if (cs_read(cs, line, 9) == 9) wrote.assign(line, 9);
        cs_write(cs, c.reply.data(), static_cast<i64>(c.reply.size()));
        cs_flush(cs);
      } else {
        // The client must see the end of input here, while this side goes on reading to catch
        // anything the client wrote.
        hx_socket_shutdown(cs_get_socket(cs), 1);
        wrote = read_all(cs);
      }
    });
    cs_t* cs = connect_to(server);
    const std::string got = text_of(zn_client_znip_greeting(cs));
    // Closed before the join: in the cases without a reply the script reads until the client is
    // gone, and joining first would wait forever.
    cs_destroy(cs);
    server.join();
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(wrote, c.client_wrote);
  }
}

// Sends all lines at once and checks the answers as one text, which also proves their order.
// "logout" ends the session, so the line after it gets neither prompt nor answer.
TEST_F(Znip, ServerCommandTable) {
  LoopbackServer server;
  int result = -1;
  zn_session_testing::CapturedLog log;
  server.serve([&](cs_t* cs) { result = zn_trans_interactive_server(cs, log.get()); });
  cs_t* cs = connect_to(server);
  const std::string typed =
      "help\r\n\r\n   \r\nYOHO there\r\nyoho\r\ntesting123\r\nwhat?\r\nlogout\r\nignored\r\n";
  cs_write(cs, typed.data(), static_cast<i64>(typed.size()));
  cs_flush(cs);
  // Ends when the server side is closed after the logout.
  const std::string got = read_all(cs);
  cs_destroy(cs);
  server.join();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(got.rfind("ZNIP-V1 protocol on ", 0), 0u) << got;
  const size_t first_prompt = got.find("Command> ");
  // Fatal, because substr below would throw if no prompt was found.
  ASSERT_NE(first_prompt, std::string::npos);
  // The greeting is checked in parts only, since host name, port and banner depend on where the
  // test runs.
  const std::string greeting = got.substr(0, first_prompt);
  EXPECT_NE(greeting.find(" for Linux.\r\n"), std::string::npos) << greeting;
  EXPECT_NE(greeting.find("\r\nTo the extent permitted by law, all liability is excluded,\r\n"
                          "including contractual, tort and other forms.\r\n"
                          "Type HELP for help and QUIT to end the session.\r\n"),
            std::string::npos)
      << greeting;
  const std::string answers = got.substr(first_prompt);
  // The three prompts in a row belong to the empty line, the line of blanks and "YOHO there".
  // Lower-case "yoho" gets no BOTRUM.
  EXPECT_EQ(answers,
            "Command> "
            "   HELP            - Writes out this help message.\r\n"
            "   ZNTP-V1         - Switch to the Zarnel Network Transaction Protocol V1.\r\n"
            "                     You should only attempt this if you are a computer.\r\n"
            "   QUIT            - Terminates the interactive session.\r\n"
            "                     (EXIT, LOGOUT and BYE also work).\r\n"
            "Command> Command> Command> "
            "BOTRUM\r\nUnknown command \"YOHO THERE\".\r\n"
            "Command> Unknown command \"YOHO\".\r\n"
            "Command> Loud and clear!\r\n"
            "Command> Unknown command \"WHAT?\".\r\n"
            "Command> ");
  // The log keeps the line as typed, while the answer above shows it in capitals.
  EXPECT_NE(log.text().find("ZNIP-V1 command \"yoho\"."), std::string::npos);
}

// Proves that neither side reads too far: the bytes sent right after the switch must reach the
// server's next reader complete.
TEST_F(Znip, BothSidesSwitchAndTheNextByteIsTheTransactionProtocol) {
  LoopbackServer server;
  int result = -1;
  std::string after;
  server.serve([&](cs_t* cs) {
    result = zn_trans_interactive_server(cs, nullptr);
    // One byte more than is read, all zero, so that the four bytes form a terminated string.
    char b[5] = {};
    if (cs_read(cs, b, 4) == 4) after = b;
  });
  cs_t* cs = connect_to(server);
  EXPECT_EQ(text_of(zn_client_znip_greeting(cs)), "");
  cs_write(cs, "next", 4);
  cs_flush(cs);
  // The script ends by itself after four bytes, so here the join may come before the client's
  // close.
  server.join();
  cs_destroy(cs);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(after, "next");
}

// Covers a switch in lower case, input that ends before any command, and help and quit in mixed
// case. Only the first may return 0.
TEST_F(Znip, LowerCaseSwitchAndEndOfInput) {
  for (const char* typed : {"zntp-v1\r\n", "", "hElP\r\nQuit\r\n"}) {
    LoopbackServer server;
    int result = -1;
    server.serve([&](cs_t* cs) { result = zn_trans_interactive_server(cs, nullptr); });
    cs_t* cs = connect_to(server);
    if (*typed) cs_write(cs, typed, static_cast<i64>(std::strlen(typed)));
    // Ends the client's input without a command, while the greeting can still be read below.
    if (!*typed) hx_socket_shutdown(cs_get_socket(cs), 1);
    cs_flush(cs);
    const std::string got = read_all(cs);
    cs_destroy(cs);
    server.join();
    EXPECT_EQ(result, std::string(typed) == "zntp-v1\r\n" ? 0 : 2) << typed;
    if (result == 0) {
      // The last 13 bytes are the prompt's 9 and the 4 of the OK line, so nothing may follow the
      // answer.
      EXPECT_EQ(got.substr(got.size() - 13), "Command> OK\r\n");
    }
  }
}

}  // namespace zn_znip_test
}  // namespace
