/*
 * Checks the log mainly by what it leaves on disk. Fixture tests work in a new scratch directory,
 * and those that read the numbered file, the link or INDEX close the log first, so that nothing is
 * still held in a stream. Callback tests collect what arrives in the file-scope vectors g_seen and
 * g_host, which outlive a test and are therefore cleared before use. Level names and NULL logs are
 * tested without a directory.
 */
#include "plugin/common/pgn_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "stspi.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string and no exception, so a missing log shows up
// as a failed comparison in the test.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test its own directory and removes it with its contents afterwards, so ring files and
// INDEX values never carry over.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable string.
    std::string tmpl = test_scratch::path("korvane-logtest-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LogTest, LineFormatAndLevelFilter) {
  Log_t* log = LogOpen(dir_.c_str(), "ost_client", nullptr);  // no trailing '/'
  ASSERT_NE(log, nullptr);
  // No level is set on this log, so the test also pins the default: ERROR is recorded, WARNING and
  // INFO are not.
  LogMessage(PGN_LOG_ERROR, "/src/plugin/x.cpp", 42, log, nullptr, "boom %d\n", 7);
  LogMessage(PGN_LOG_WARNING, "x.cpp", 43, log, nullptr, "unseen\n");
  LogMessage(PGN_LOG_INFO, nullptr, 44, log, nullptr, "unseen\n");
  LogClose(&log);
  EXPECT_EQ(log, nullptr);

  const std::string text = Slurp(dir_ / "ost_client0.log");
  const std::regex line(
      "ERROR\t - \\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (\\d+):(\\d+) x\\.cpp:42 boom 7\n");
  std::smatch m;
  // regex_match must consume the whole text, so a stray "unseen" line would fail here as well. It
  // also shows that the directory part of "/src/plugin/x.cpp" was dropped.
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  // Only the process id can be compared; the second group, the thread id, just has to be a number.
  EXPECT_EQ(std::stoul(m[1]), static_cast<unsigned long>(getpid()));
  // The link holds the full path of the numbered file, not a name relative to the directory.
  EXPECT_EQ(fs::read_symlink(dir_ / "ost_client.log"), dir_ / "ost_client0.log");
  EXPECT_EQ(Slurp(dir_ / "INDEX"), "0 ");
}

TEST_F(LogTest, ForwardedLinesEachEndTheirLine) {
  Log_t* log = LogOpen(dir_.c_str(), "ost_client", nullptr);
  ASSERT_NE(log, nullptr);
  // pgn_log_forward takes no log argument and writes to the current one, so this log must be made
  // current first.
  Log_t* previous = LogSetCurrent(log);
  // The transport's forwarders send lines without a newline; the plug-in's
  // own formats carry one. Both must come out as whole lines.
  pgn_log_forward(nullptr, PGN_LOG_ERROR, "xcomm.cpp", 1, "closing %s", "conn");
  pgn_log_forward(nullptr, PGN_LOG_ERROR, "pgn.cpp", 2, "own line\n");
  LogSetCurrent(previous);
  LogClose(&log);

  const std::string text = Slurp(dir_ / "ost_client0.log");
  // The level name of the second line directly after the newline proves that the first message was
  // ended before the next began.
  EXPECT_NE(text.find("xcomm.cpp:1 closing conn\nERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("pgn.cpp:2 own line\n"), std::string::npos) << text;
  // An empty line would mean that a newline was added to a text that already carried one.
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
}

TEST_F(LogTest, IndexFileChoosesTheFile) {
  // The temporary stream is closed at the end of this statement, so INDEX is complete on disk
  // before LogOpen reads it.
  std::ofstream(dir_ / "INDEX") << "7 ";
  Log_t* log = LogOpen((dir_.string() + "/").c_str(), "ost_client", nullptr);
  ASSERT_NE(log, nullptr);
  LogMessage(PGN_LOG_ERROR, "a.cpp", 1, log, nullptr, "x\n");
  LogClose(&log);
  EXPECT_TRUE(fs::exists(dir_ / "ost_client7.log"));
  EXPECT_EQ(fs::read_symlink(dir_ / "ost_client.log"), dir_ / "ost_client7.log");
}

TEST_F(LogTest, OpenFailsWhereDirectoryCannotBeMade) {
  // A regular file stands where a directory is needed, so making "sub" below it fails whatever
  // rights the test runs with.
  std::ofstream(dir_ / "file") << "x";
  errno = 0;
  EXPECT_EQ(LogOpen((dir_ / "file" / "sub").c_str(), "ost_client", nullptr), nullptr);
  EXPECT_NE(errno, 0);
}

// Two writers on one ring, as two host processes would be: each rotates
// through the shared INDEX under its lock, and the ring never grows past
// LOG_FILE_LIMIT + 1 files.
TEST_F(LogTest, RotationAcrossWriters) {
  Log_t* a = LogOpen(dir_.c_str(), "ost_client", nullptr);
  Log_t* b = LogOpen(dir_.c_str(), "ost_client", nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The limits belong to each log, not to the ring on disk, so both writers must be given the same
  // ones.
  for (Log_t* l : {a, b}) {
    LogSetSizeLimit(l, 32768);
    LogSetFileLimit(l, 2);
  }
  const std::string payload(400, 'p');
  // 1000 lines of at least 401 bytes come to over 400,000 bytes, while three files of 32768 hold
  // about 98,000, so the ring must wrap several times.
  for (int i = 0; i < 1000; ++i) {
    LogMessage(PGN_LOG_ERROR, "w.cpp", i, (i % 2) ? a : b, nullptr, "%s\n", payload.c_str());
  }
  LogClose(&a);
  LogClose(&b);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "INDEX" || n == "ost_client.log" || n == "ost_client0.log" ||
                n == "ost_client1.log" || n == "ost_client2.log")
        << n;
  }
  // If INDEX cannot be opened the value stays 99, and the range check below stops the test.
  unsigned index = 99;
  std::ifstream(dir_ / "INDEX") >> index;
  ASSERT_LE(index, 2u);
  // The link names the file in use; the one after it was deleted.
  EXPECT_EQ(fs::read_symlink(dir_ / "ost_client.log"),
            dir_ / ("ost_client" + std::to_string(index) + ".log"));
  // The ring has three files, so with index 2 the next one is (2 + 1) % 3 = 0 and ost_client0.log
  // must be gone.
  EXPECT_FALSE(fs::exists(dir_ / ("ost_client" + std::to_string((index + 1) % 3) + ".log")));
  // A file is checked every tenth line, so it overshoots the limit by at
  // most ten lines of each writer.
  for (unsigned n = 0; n <= 2; ++n) {
    fs::path p = dir_ / ("ost_client" + std::to_string(n) + ".log");
    if (fs::exists(p)) {
      // 520 bytes leave room for the 401-byte message and its prefix, so the bound is 32768 + 2 *
      // 10 * 520 = 43168.
      EXPECT_LT(fs::file_size(p), 32768u + 2 * 10 * 520u) << p;
    }
  }
}

// One message as Keep received it, already formatted.
struct Seen {
  int level;
  std::string text;
};
std::vector<Seen> g_seen;

// Formats at once, because the argument list is only usable during the call; texts are cut to 255
// characters, ample for this test.
void Keep(int level, const char*, uint64_t, Log_t*, void*, const char* format, va_list args) {
  char text[256];
  vsnprintf(text, sizeof(text), format, args);
  g_seen.push_back({level, text});
}

TEST_F(LogTest, CallbackSeesMessagesBeforeTheFilter) {
  g_seen.clear();
  Log_t* log = LogOpen(dir_.c_str(), "ost_client", Keep);
  ASSERT_NE(log, nullptr);
  LogMessage(PGN_LOG_WARNING, "w.cpp", 1, log, nullptr, "warned %s\n", "here");
  LogClose(&log);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].level, PGN_LOG_WARNING);
  EXPECT_EQ(g_seen[0].text, "warned here\n");
  // The file was created by the open but holds no line: the callback saw the WARNING although the
  // filter then dropped it.
  EXPECT_EQ(fs::file_size(dir_ / "ost_client0.log"), 0u);
}

// One call of the host's log function, with its context pointer kept so that the test can check it
// was passed through.
struct HostLine {
  void* context;
  std::string text;
  int severity;
};
std::vector<HostLine> g_host;

void HostLog(void* context, const char* text, int severity) {
  g_host.push_back({context, text, severity});
}

TEST_F(LogTest, HostCallbackGetsFourLevels) {
  g_host.clear();
  // Value-initialised, so every field the test does not set is zero.
  sts_session_t session{};
  int context = 0;
  session.sd_log_context = &context;
  session.sd_log_fn = HostLog;
  Log_t* log = LogOpen(dir_.c_str(), "ost_client", pgn_log_callback);
  ASSERT_NE(log, nullptr);
  // Ten levels go in and four come out, in loop order 3, 4, 6, 7; this order is what the indexes
  // into g_host below rely on.
  for (int level = PGN_LOG_EMERGENCY; level <= PGN_LOG_TRACE1; ++level) {
    LogMessage(level, "h.cpp", 1, log, &session, "level %d\n", level);
  }
  // Without a session there is no host function to call, so this message must not add to the
  // count.
  LogMessage(PGN_LOG_ERROR, "h.cpp", 1, log, nullptr, "no handle\n");
  std::string longer(2000, 'L');
  LogMessage(PGN_LOG_INFO, "h.cpp", 1, log, &session, "%s", longer.c_str());
  LogClose(&log);
  // Four forwarded levels plus the long INFO message; its 2000 characters arrive as 1023.
  ASSERT_EQ(g_host.size(), 5u);
  EXPECT_EQ(g_host[0].severity, STS_ESERROR);
  EXPECT_EQ(g_host[0].text, "level 3\n");
  EXPECT_EQ(g_host[1].severity, STS_ESWARNING);
  EXPECT_EQ(g_host[2].severity, STS_ESINFO);
  EXPECT_EQ(g_host[3].severity, STS_ESDEBUG);
  EXPECT_EQ(g_host[0].context, &context);
  EXPECT_EQ(g_host[4].text.size(), 1023u);
}

TEST(LogLevels, NamesBothWays) {
  EXPECT_EQ(LogLevelFromString("trace1"), 9);
  EXPECT_EQ(LogLevelFromString("Emergency"), 0);
  // Only names are accepted; a level written as a digit is unknown.
  EXPECT_EQ(LogLevelFromString("7"), -1);
  EXPECT_EQ(LogLevelFromString(nullptr), -1);
  EXPECT_STREQ(LogGetDebugLevelString(4), "WARNING");
  EXPECT_STREQ(LogGetDebugLevelString(10), "UNKNOWN");
  EXPECT_STREQ(LogGetDebugLevelString(-1), "UNKNOWN");
  EXPECT_EQ(LogGetLevel(nullptr), PGN_LOG_ERROR);
  EXPECT_EQ(LogSetLevel(nullptr, 5), -1);
}

}  // namespace
