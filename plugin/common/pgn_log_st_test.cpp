// The single-threaded build's log lines carry the process id alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "plugin/common/pgn_log.h"
#include "testsupport/scratch_dir.h"

TEST(LogSingleThreaded, LineHasProcessIdOnly) {
  std::string tmpl = test_scratch::path("korvane-logst-XXXXXX");
  std::filesystem::path dir = mkdtemp(tmpl.data());
  Log_t* log = LogOpen(dir.c_str(), "ost_client", nullptr);
  ASSERT_NE(log, nullptr);
  // The file name has no directory part here, so it must come out unchanged.
  LogMessage(PGN_LOG_ERROR, "s.cpp", 3, log, nullptr, "one\n");
  LogClose(&log);
  std::stringstream s;
  s << std::ifstream(dir / "ost_client0.log").rdbuf();
  // The match covers the whole file, so one line and nothing else may be there; digits followed by
  // a space leave no room for a ":tid" part.
  EXPECT_TRUE(std::regex_match(
      s.str(), std::regex("ERROR\t - \\d{8} [0-9:]{8}\\.\\d{3} \\d+ s\\.cpp:3 one\n")))
      << s.str();
  std::filesystem::remove_all(dir);
}
