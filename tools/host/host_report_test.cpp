// The plug-in's lines the host shows after a result line: its reasons
// always, its own ENTER and EXIT trace only with -v.
#include "tools/host/host_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "stspi.h"

namespace korvane_host {
namespace {

// Sends one line through the real callback and flush and returns what reached the stream. The
// stream and the verbose switch are process-wide, so both are put back before returning and the
// cases do not depend on their order.
std::string shown_after(bool verbose, const char* text, int severity) {
  FILE* f = tmpfile();
  set_out(f);
  set_verbose(verbose);
  host_log(nullptr, text, severity);
  // With rc 0 the hint about a disabled log cannot appear, so the result does not depend on
  // KORVANE_PLUGIN_LOG in the test's environment.
  flush_plugin_lines(0);
  // Must come before fclose(), or out() would go on handing out a closed stream.
  set_out(nullptr);
  set_verbose(false);
  std::string shown;
  rewind(f);
  char buf[256];
  while (fgets(buf, sizeof(buf), f) != nullptr) shown += buf;
  fclose(f);
  return shown;
}

TEST(HostReport, TheTraceLinesOnlyWhenVerbose) {
  const struct {
    bool verbose;
    const char* text;
    int severity;
    const char* shown;
  } cases[] = {
      {false, "Received OST_AUTHENTICATE_CLIENT error(2060029) from server.\n", STS_ESERROR,
       "  plug-in error: Received OST_AUTHENTICATE_CLIENT error(2060029) from server.\n"},
      {false, "EXIT pgn_open_server: (authorization failure:2060029) x\n", STS_ESERROR, ""},
      {false, "ENTER pgn_open_server: x\n", STS_ESWARNING, ""},
      {true, "EXIT pgn_open_server: (authorization failure:2060029) x\n", STS_ESERROR,
       "  plug-in error: EXIT pgn_open_server: (authorization failure:2060029) x\n"},
      {true, "an INFO line\n", STS_ESINFO, ""},
  };
  // An empty expected text means the line was dropped. The last case shows that verbose lifts only
  // the trace filter: an informational line stays out.
  for (const auto& c : cases) EXPECT_EQ(shown_after(c.verbose, c.text, c.severity), c.shown);
}

}  // namespace
}  // namespace korvane_host
