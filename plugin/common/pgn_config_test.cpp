/*
 * Checks how configuration lines become values, log messages, host-visible problems and dump
 * output, and how the file's path and the log directory are chosen. Single lines go straight to
 * ost_parse_line, while the file tests write a scratch file, name it in KORVANE_PLUGIN_CONFIG and
 * call ost_setup_conf. The values, the captured log lines, the environment and the blacklist with
 * its probe timeout are process-wide, so a test that changes one has to put it back. The fixture
 * restores only pgn_config; the rest is undone by hand at the end of the test concerned.
 */
#include "plugin/common/pgn_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "plugin/common/pgn_apo_config.h"
#include "plugin/common/pgn_log_capture.h"
#include "testsupport/scratch_dir.h"

namespace {

// The log capture is a member, so it exists before SetUp and outlasts TearDown, and messages
// logged in either are captured too.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { pgn_config = pgn_config_defaults(); }
  void TearDown() override { pgn_config = pgn_config_defaults(); }

  // Feeds one line to the parser without a file, so no comment skipping or line counting happens
  // on the way. The parser takes a writable char*, hence the local copy instead of the caller's
  // text or a literal.
  static void Parse(const std::string& text) {
    std::string line = text;
    ost_parse_line(LogGetCurrent(), line.data());
  }

  LogCapture capture_;
};

// One line and the single field it is judged by. The pointer to member lets one loop check any
// int32_t key.
struct LineCase {
  const char* line;
  int32_t pgn_config_t::*field;
  int32_t expected;
};

// A row expects either the converted value or, for a refused one, the default. Cache sizes are
// given in MiB and stored in bytes: 2 becomes 2 * 1048576 = 2097152, and 31 or 1000 is capped at
// 30 MiB = 31457280, while -5 leaves the default of 16777216. Limits are tested on both sides,
// such as TCP_KEEPCNT, where 1215752191 is taken and the next number leaves -1.
TEST_F(ConfigTest, LinesSetTheirValue) {
  const LineCase cases[] = {
      {"IO_PATH = 1\n", &pgn_config_t::io_path, 1},
      {"IO_PATH=4x\n", &pgn_config_t::io_path, 4},
      {"IO_PATH=2\n", &pgn_config_t::io_path, 4},
      {"WRITE_CACHE_SIZE=0\n", &pgn_config_t::write_cache_size, 0},
      {"WRITE_CACHE_SIZE=31\n", &pgn_config_t::write_cache_size, 31457280},
      {"WRITE_CACHE_SIZE=1000\n", &pgn_config_t::write_cache_size, 31457280},
      {"WRITE_CACHE_SIZE=-5\n", &pgn_config_t::write_cache_size, 16777216},
      {"READ_CACHE_SIZE=2\n", &pgn_config_t::read_cache_size, 2097152},
      {"LOG_LIMIT=1000\n", &pgn_config_t::log_limit, 104857600},
      {"LOG_LIMIT=32768\n", &pgn_config_t::log_limit, 32768},
      {"LOG_FILE_LIMIT=0\n", &pgn_config_t::log_file_limit, 10},
      {"LOG_FILE_LIMIT=2\n", &pgn_config_t::log_file_limit, 2},
      {"TCP_KEEPCNT=1215752191\n", &pgn_config_t::tcp_keepcnt, 1215752191},
      {"TCP_KEEPCNT=1215752192\n", &pgn_config_t::tcp_keepcnt, -1},
      {"TCP_KEEPIDLE=0\n", &pgn_config_t::tcp_keepidle, -1},
      {"TCP_NODELAY=1\n", &pgn_config_t::tcp_nodelay, 1},
      {"SERVER_READ_BUFFERED=7\n", &pgn_config_t::server_read_buffered, 1},
      {"COMP_DATA_CHECKSUMS=0\n", &pgn_config_t::comp_data_checksums, 0},
      {"COMP_DATA_CHECKSUMS=3\n", &pgn_config_t::comp_data_checksums, 1},
      {"ENCRYPTION_REQUIRED=2\n", &pgn_config_t::encryption_required, 0},
      {"DMC_READ_AHEAD_SIZE_MB=33\n", &pgn_config_t::dmc_read_ahead_size_mb, -1},
      {"DMC_READ_AHEAD_SIZE_MB=32\n", &pgn_config_t::dmc_read_ahead_size_mb, 32},
      {"OPDUP_TIMEOUT=-1\n", &pgn_config_t::opdup_timeout, 43200},
      {"LEGACY_BACKUP_OPT=0 trailing words\n", &pgn_config_t::legacy_backup_opt, 0},
      {"STALL_TIMEOUT=1\n", &pgn_config_t::stall_timeout, 1},
      {"STALL_TIMEOUT=0\n", &pgn_config_t::stall_timeout, 180},
      {"STALL_TIMEOUT=86401\n", &pgn_config_t::stall_timeout, 180},
      {"READ_AHEAD_WINDOWS=0\n", &pgn_config_t::read_ahead_windows, 0},
      {"READ_AHEAD_WINDOWS=8\n", &pgn_config_t::read_ahead_windows, 8},
      {"READ_AHEAD_WINDOWS=9\n", &pgn_config_t::read_ahead_windows, 1},
      {"COMPRESS_WORKERS=0\n", &pgn_config_t::compress_workers, 0},
      {"COMPRESS_WORKERS=64\n", &pgn_config_t::compress_workers, 64},
      {"COMPRESS_WORKERS=65\n", &pgn_config_t::compress_workers, -1},
      {"REPLY_TIMEOUT=1\n", &pgn_config_t::reply_timeout, 1},
      {"REPLY_TIMEOUT=0\n", &pgn_config_t::reply_timeout, 300},
      {"REPLY_TIMEOUT=86401\n", &pgn_config_t::reply_timeout, 300},
      {"   DEBUG_LEVELS=info\n", &pgn_config_t::debug_level, 6},
      {"DEBUG_LEVEL=7\n", &pgn_config_t::debug_level, -1},
      {"PASSWORD=secret\n", &pgn_config_t::io_path, 4},
  };
  for (const LineCase& c : cases) {
    // A refused value leaves the field as it was, so without this reset STALL_TIMEOUT=0 would show
    // the 1 set by an earlier row instead of the default 180.
    pgn_config = pgn_config_defaults();
    Parse(c.line);
    EXPECT_EQ(pgn_config.*c.field, c.expected) << c.line;
  }
}

// The value is quoted back as an unsigned number when it parses, so -1 appears as 4294967295, and
// as raw text when it does not. The "# note" row shows that the line parser has no notion of
// comments; skipping them is left to ost_read_conf.
TEST_F(ConfigTest, MessagesOfBadLines) {
  const struct {
    const char* line;
    int level;
    const char* message;
  } cases[] = {
      {"IO_PATH=2\n", PGN_LOG_ERROR, "\"2\" is not a supported value for IO_PATH, ignoring."},
      {"IO_PATH=-1\n", PGN_LOG_ERROR, "\"4294967295\" is not a supported value for IO_PATH"},
      {"IO_PATH=x\n", PGN_LOG_ERROR, "Unable to parse \"x\" as a numeric value for IO_PATH"},
      {"TCP_KEEPINTVL=276447\n", PGN_LOG_ERROR, "ost_parse_line: TCP_KEEPINTVL has invalid value"},
      {"  # note=1\n", PGN_LOG_ERROR, "ost_parse_line: Invalid option: # note"},
      {"BOGUS=1\n", PGN_LOG_ERROR, "ost_parse_line: Invalid option: BOGUS"},
      {"USE_POLL=1\n", PGN_LOG_WARNING, "Ignoring obsolete parameter \"USE_POLL\"."},
  };
  for (const auto& c : cases) {
    // The captured lines are shared by all rows, so they are emptied to make the count of 1 belong
    // to this line alone.
    LogCapture::lines().clear();
    Parse(c.line);
    EXPECT_EQ(LogCapture::Count(c.level, c.message), 1) << c.line;
  }
  // A line without an equals sign and the LOG_PATH key are passed over in silence, at every level.
  LogCapture::lines().clear();
  Parse("no equals sign here\n");
  Parse("LOG_PATH=/elsewhere\n");
  EXPECT_TRUE(LogCapture::lines().empty());
}

// The long line holds 28 characters of key and equals sign, 120 of filler and then text that looks
// like a setting, all of which must stay part of the blacklist value.
TEST_F(ConfigTest, LongLineIsNotSplitIntoPseudoLines) {
  std::string dir = test_scratch::path("korvane-conf-XXXXXX");
  // mkdtemp replaces the X characters in place, so the path may be built from dir only after this
  // call.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string path = std::string(dir) + "/plugin.conf";
  {
    std::ofstream f(path);
    // The tail past 126 characters must not be read as "IO_PATH=1".
    f << "PATH_OPTIMIZATION_BLACKLIST=" << std::string(120, 'a') << "IO_PATH=1\n";
    // Both comment marks hide an IO_PATH=1 that would change the value if read. The OPDUP_MBYTES
    // line comes last to prove that reading went on past the long line and the comments.
    f << "# IO_PATH=1\n; IO_PATH=1\nOPDUP_MBYTES=7\n";
  }
  EXPECT_EQ(ost_read_conf(LogGetCurrent(), path.c_str()), 0);
  EXPECT_EQ(pgn_config.io_path, 4);
  EXPECT_EQ(pgn_config.opdup_mbytes, 7);
  EXPECT_EQ(ost_read_conf(LogGetCurrent(), (path + ".missing").c_str()), 1);
  std::filesystem::remove_all(dir);
  // The long line was stored as the blacklist, which lies outside pgn_config and so is not
  // restored by TearDown.
  pgn_apo_set_blacklist("");
}

// Covers the variable unset, absolute and relative. Only the relative path must warn, and it falls
// back to the default file.
TEST_F(ConfigTest, PathFromEnvironment) {
  char buffer[4096];
  unsetenv("KORVANE_PLUGIN_CONFIG");
  EXPECT_STREQ(ost_config_path(buffer, sizeof(buffer)), "/usr/Korvane/KorvanePlugin.conf");
  setenv("KORVANE_PLUGIN_CONFIG", "/etc/k.conf", 1);
  EXPECT_STREQ(ost_config_path(buffer, sizeof(buffer)), "/etc/k.conf");
  LogCapture::lines().clear();
  setenv("KORVANE_PLUGIN_CONFIG", "relative/path", 1);
  EXPECT_STREQ(ost_config_path(buffer, sizeof(buffer)), "/usr/Korvane/KorvanePlugin.conf");
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING,
                              "ignoring environment variable KORVANE_PLUGIN_CONFIG, value = "
                              "'relative/path', using default"),
            1);
  unsetenv("KORVANE_PLUGIN_CONFIG");
}

TEST_F(ConfigTest, MissingFileWarns) {
  setenv("KORVANE_PLUGIN_CONFIG", "/nonexistent/korvane.conf", 1);
  // The argument plays no part in finding the file, so null will do; the path comes from the
  // variable set above.
  ost_setup_conf(nullptr);
  EXPECT_EQ(
      LogCapture::Count(PGN_LOG_WARNING, "read of /nonexistent/korvane.conf failed: No such file"),
      1);
  unsetenv("KORVANE_PLUGIN_CONFIG");
}

// What the host hears of a configuration: each problem with its file,
// line and key; nothing for a clean file or the absent default file.
TEST_F(ConfigTest, ProblemsNameFileLineAndKey) {
  std::string dir = test_scratch::path("korvane-conf-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = std::string(dir) + "/plugin.conf";
  const struct {
    const char* file;  // nullptr: KORVANE_PLUGIN_CONFIG names no file
    std::vector<std::string> problems;
  } cases[] = {
      {"IO_PATH=4\nLEGACY_BACKUP_OPT=0\n", {}},
      {"# a comment\nIO_PAHT=4\n",
       {"configuration " + path + " line 2: IO_PAHT: unknown key; the line is ignored"}},
      {"IO_PATH=7\n",
       {"configuration " + path +
        " line 1: IO_PATH: value \"7\" is not 1 (data mover) or 4 (client-side "
        "deduplication); 4 stays"}},
      {"STALL_TIMEOUT=0\nTCP_KEEPIDLE=0\n",
       {"configuration " + path + " line 1: STALL_TIMEOUT: value 0 is not 1 to 86400; 180 stays",
        "configuration " + path + " line 2: TCP_KEEPIDLE: value 0 is not 1 to 276446; ignored"}},
      {nullptr,
       {"configuration cannot read " + path +
        ": No such file or directory; every key keeps its default (LEGACY_BACKUP_OPT 10: that "
        "many seconds' pause at each backup's close)"}},
  };
  setenv("KORVANE_PLUGIN_CONFIG", path.c_str(), 1);
  for (const auto& c : cases) {
    pgn_config = pgn_config_defaults();
    unlink(path.c_str());
    // The temporary stream closes at the end of this statement, so the contents are on disk before
    // ost_setup_conf reads them.
    if (c.file != nullptr) std::ofstream(path) << c.file;
    ost_setup_conf(nullptr);
    EXPECT_EQ(pgn_config_problems(), c.problems) << (c.file ? c.file : "(no file)");
  }
  unsetenv("KORVANE_PLUGIN_CONFIG");
  std::filesystem::remove_all(dir);
}

// The host hears the problems once, at WARNING, through its session's log
// function, whether or not the plug-in keeps a log of its own.
TEST_F(ConfigTest, TheFirstSessionHearsTheProblemsOnce) {
  std::string dir = test_scratch::path("korvane-conf-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = std::string(dir) + "/plugin.conf";
  std::ofstream(path) << "IO_PAHT=4\n";
  setenv("KORVANE_PLUGIN_CONFIG", path.c_str(), 1);
  ost_setup_conf(nullptr);
  unsetenv("KORVANE_PLUGIN_CONFIG");
  // The session takes a plain function pointer, which a lambda with captures cannot become; a
  // static can be used without capturing it. It is cleared because it would survive a repeated run
  // of the test.
  static std::vector<std::pair<int, std::string>> heard;
  heard.clear();
  sts_session_t session{};
  session.sd_log_fn = [](void*, const char* text, int severity) {
    heard.emplace_back(severity, text);
  };
  pgn_config_tell_host(&session);
  // The second call must add nothing, since the problems were handed over by the first.
  pgn_config_tell_host(&session);
  // Stops the test here when nothing was heard, as the next lines index the first element.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, STS_ESWARNING);
  // The host's text is the stored problem with a newline added.
  EXPECT_EQ(heard[0].second,
            "configuration " + path + " line 1: IO_PAHT: unknown key; the line is ignored\n");
  std::filesystem::remove_all(dir);
}

// Where the log goes, read before it opens: the environment first, then
// the file's last absolute LOG_DIRECTORY; a relative one is a problem.
TEST_F(ConfigTest, LogDirectoryFromEnvironmentOrFile) {
  std::string dir = test_scratch::path("korvane-conf-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = std::string(dir) + "/plugin.conf";
  // The last of two LOG_DIRECTORY lines wins, with the blanks around key and value dropped. A
  // relative directory in the file yields an empty choice and one problem, whereas a relative one
  // in the environment falls through to the file and adds no problem.
  const struct {
    const char* env;  // KORVANE_PLUGIN_LOG_DIR, nullptr unset
    const char* file;
    const char* chosen;
    bool problem;
  } cases[] = {
      {nullptr, "IO_PATH=4\n", "", false},
      {nullptr, "LOG_DIRECTORY=/home/u/log\n", "/home/u/log", false},
      {nullptr, "LOG_DIRECTORY = /a \nLOG_DIRECTORY=/b\n", "/b", false},
      {nullptr, "LOG_DIRECTORY=log\n", "", true},
      {"/from/env", "LOG_DIRECTORY=/from/file\n", "/from/env", false},
      {"relative", "LOG_DIRECTORY=/from/file\n", "/from/file", false},
  };
  setenv("KORVANE_PLUGIN_CONFIG", path.c_str(), 1);
  for (const auto& c : cases) {
    std::ofstream(path) << c.file;
    if (c.env != nullptr) setenv("KORVANE_PLUGIN_LOG_DIR", c.env, 1);
    EXPECT_EQ(pgn_log_directory_setting(), c.chosen) << c.file;
    // The directory variable is removed before the setup, so the problem count below depends on
    // the file alone.
    unsetenv("KORVANE_PLUGIN_LOG_DIR");
    ost_setup_conf(nullptr);
    EXPECT_EQ(pgn_config_problems().size(), c.problem ? 1u : 0u) << c.file;
  }
  unsetenv("KORVANE_PLUGIN_CONFIG");
  std::filesystem::remove_all(dir);
}

// The same kind of unset value prints in different ways: TCP_RCVBUF shows -1 as unsigned
// 4294967295, DMC_READ_AHEAD_SIZE_MB shows it signed, and TCP_NODELAY and TCP_KEEPIDLE use words.
// TCP_KEEPCNT is set first to show the numeric form. IO_PATH 4 prints the feature name passed in.
TEST_F(ConfigTest, DumpFormats) {
  Parse("TCP_KEEPCNT=5\n");
  pgn_apo_set_blacklist("10.0.0.1, 10.0.0.2");
  // Drops whatever the two setters logged, so that the total below counts only the dump.
  LogCapture::lines().clear();
  ost_dump_conf(LogGetCurrent(), "Avrin");
  const char* expected[] = {"IO_PATH=Avrin\n",
                            "OPDUP_TIMEOUT=43200 secs\n",
                            "TCP_RCVBUF=4294967295\n",
                            "TCP_NODELAY=current OS setting\n",
                            "TCP_KEEPIDLE=current OS setting\n",
                            "TCP_KEEPCNT=5\n",
                            "DMC_READ_AHEAD_SIZE_MB=-1\n",
                            "PATH_OPTIMIZATION_BLACKLIST=10.0.0.1, 10.0.0.2\n",
                            "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=1000\n",
                            "LEGACY_BACKUP_OPT=10\n",
                            "STALL_TIMEOUT=180 secs\n",
                            "READ_AHEAD_WINDOWS=1\n",
                            "COMPRESS_WORKERS=the cores, at most 4\n",
                            "REPLY_TIMEOUT=300 secs\n"};
  for (const char* e : expected) EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, e), 1) << e;
  // The list above names 14 lines; this total covers the others, so adding a line to the dump or
  // removing one means changing it.
  EXPECT_EQ(LogCapture::CountLevel(PGN_LOG_INFO), 27);
  pgn_apo_set_blacklist("");
}

// A "*" entry replaces the whole list. An empty entry in the middle is kept, a trailing one is
// dropped, and a lookup matches whole entries, so "bb" does not match "b".
TEST(PgnApo, BlacklistAndTimeout) {
  LogCapture capture;
  pgn_apo_set_blacklist("a, *,b");
  EXPECT_EQ(pgn_apo_blacklist_text(), "*");
  pgn_apo_set_blacklist("a,,b,");
  EXPECT_EQ(pgn_apo_blacklist_text(), "a, , b");
  EXPECT_TRUE(pgn_apo_is_blacklisted("b"));
  EXPECT_FALSE(pgn_apo_is_blacklisted("bb"));
  pgn_apo_set_blacklist("");
  pgn_apo_set_probe_timeout("250ms");
  EXPECT_EQ(pgn_apo_probe_timeout(), 250u);
  // Zero, a negative, a non-number and a value too large for 64 bits each log one error and leave
  // 250 in force. Trailing letters are no error, as "250ms" showed.
  for (const char* bad : {"0", "-3", "x", "99999999999999999999"}) {
    pgn_apo_set_probe_timeout(bad);
    EXPECT_EQ(pgn_apo_probe_timeout(), 250u) << bad;
  }
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "APO: Unable to parse"), 4);
  // Puts back the 1000 that DumpFormats expects, as the timeout is shared by the process.
  pgn_apo_set_probe_timeout("1000");
}

}  // namespace
