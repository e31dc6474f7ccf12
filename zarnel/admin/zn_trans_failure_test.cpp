// FailureSet and FailureUnSet over a connected transaction package: both
// succeed and set nothing, and the list a client sends reaches the log
// line only without control characters and cut at 255 bytes.
#include "zarnel/admin/zn_trans_failure.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_failure_server.h"
#include "zarnel/session/zn_session_testing.h"

namespace zn_trans_failure_test {

using namespace zn_admin_testing;

// Dropped bytes leave no gap or substitute: the escape byte goes but its "[2J" stays. Ten newlines
// ahead of 260 letters still yield 255, which shows that the cut counts kept bytes only, and the
// bytes 0xC3 0xA9 pass because they lie above 0x7F.
TEST(FailureLogText, DropsControlCharactersAndCuts) {
  struct Case {
    std::string list;
    std::string text;
  } cases[] = {
      {"a=1,b=2", "a=1,b=2"},
      {"", ""},
      {std::string("a\nINFO forged\r\x1b[2J\x7f\tz"), "aINFO forged[2Jz"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {std::string(10, '\n') + std::string(260, 'y'), std::string(255, 'y')},
      {std::string("caf\xc3\xa9"), std::string("caf\xc3\xa9")},
  };
  for (const Case& c : cases) EXPECT_EQ(zn_trans_failure_log_text(c.list), c.text);
}

TEST(Failure, SetAndUnsetSucceedAndSetNothing) {
  zn_session_testing::start_halvex();
  CapturedLog log;
  // The handler is picked by turn, not by the name on channel 0, so the client calls below must
  // come in the same order: set first, then unset.
  bool set = true;
  Served served([&](transact_t* t) {
    const int r = set ? zn_trans_failure_set_server(t, log.get())
                      : zn_trans_failure_unset_server(t, log.get());
    set = !set;
    return r;
  });
  const std::string hostile = "point=1\nSevere: forged line" + std::string(400, 'q');
  EXPECT_EQ(text_of(zn_trans_failure_set_client(served.client(), hostile.c_str())), "");
  EXPECT_EQ(text_of(zn_trans_failure_unset_client(served.client())), "");
  served.finish();
  EXPECT_EQ(served.results()[0], ZN_TRANS_DONE);
  EXPECT_EQ(served.results()[1], ZN_TRANS_DONE);
  const std::string text = log.text();
  const std::string kept = "point=1Severe: forged line";
  // kept is 26 bytes, the newline being gone, so 229 of the 400 q's fill the text to 255; the
  // closing quote right after them pins the cut.
  const std::string logged = "FailureSet: Set active failure point list \"" + kept +
                             std::string(255 - kept.size(), 'q') + "\".";
  EXPECT_NE(text.find(logged), std::string::npos) << text;
  // The forged words do survive in the log; what must be missing is the newline that would start a
  // line with them.
  EXPECT_EQ(text.find("\nSevere: forged"), std::string::npos);
  EXPECT_NE(text.find("FailureUnSet: Resetting failure points."), std::string::npos);
  EXPECT_EQ(zn_failure_points_set("anything"), 0u);
}

}  // namespace zn_trans_failure_test
