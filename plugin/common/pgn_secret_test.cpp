// The secret file: what it must be before a password is taken from it.
#include "plugin/common/pgn_secret.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/common/pgn_log_capture.h"
#include "testsupport/scratch_dir.h"

namespace {

// Holds a scratch directory with the secret file's path in it, and a captured log that is current
// for the whole test, so that error lines can be counted.
class SecretFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = test_scratch::path("korvane-secret-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/KorvanePlugin.secret";
  }
  void TearDown() override {
    // The variable belongs to the process, so it is removed here even when a test stops early.
    unsetenv("KORVANE_PLUGIN_CONFIG");
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_) << text;
    // The mode is set after writing, so the umask has no influence on it.
    chmod(path_.c_str(), mode);
  }
  pgn_error_t Read(const char* key, std::string* value) {
    // 256 bytes is the smallest size pgn_read_secret_file accepts.
    char out[256];
    const pgn_error_t rc = pgn_read_secret_file(path_.c_str(), key, out, sizeof out);
    *value = out;
    return rc;
  }

  LogCapture log_;
  std::string dir_;
  std::string path_;
};

TEST_F(SecretFile, ValuesOfUpTo255BytesAreRead) {
  const std::string longest(255, 'k');
  // The comment line must be skipped, and the "\r" before the first newline must not become part
  // of the value.
  Write("# block-store passwords\nMIVO_SHA_PASSWORD=abcdefgh\r\nMIVO_SHA256_PASSWORD=" + longest +
        "\n");
  std::string value;
  EXPECT_EQ(Read("MIVO_SHA_PASSWORD", &value), 0u);
  EXPECT_EQ(value, "abcdefgh");
  EXPECT_EQ(Read("MIVO_SHA256_PASSWORD", &value), 0u);
  EXPECT_EQ(value, longest);
  // The value never reaches the log.
  for (const auto& line : LogCapture::lines()) {
    EXPECT_EQ(line.second.find("abcdefgh"), std::string::npos);
  }
}

TEST_F(SecretFile, UnsafeOrMissingFilesAndKeysAreRefusedWithTheAuthCode) {
  // One refused file: its content and mode, whether it is reached through a link, and the text the
  // log line must contain.
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool link;
    const char* why;
  };
  // Mode 0 means that no file is written at all. The 256-byte value is one over the limit.
  const Case cases[] = {
      {"missing", "", 0, false, "No such file or directory"},
      {"group may read", "MIVO_SHA_PASSWORD=abc\n", 0640, false, "group or others"},
      {"others may write", "MIVO_SHA_PASSWORD=abc\n", 0602, false, "group or others"},
      {"symbolic link", "MIVO_SHA_PASSWORD=abc\n", 0600, true, "symbolic link"},
      {"no such key", "MIVO_SHA256_PASSWORD=abc\n", 0600, false, "no value for MIVO_SHA_PASSWORD"},
      {"key without '='", "MIVO_SHA_PASSWORD\n", 0600, false, "no value for"},
      {"value of 256 bytes", "MIVO_SHA_PASSWORD=" + std::string(256, 'k') + "\n", 0600, false,
       "longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::lines().clear();
    // Leftovers of the previous case must go, as symlink fails on an existing path; removing a
    // file that is not there is no error.
    std::filesystem::remove(path_);
    std::filesystem::remove(dir_ + "/real");
    // The target itself is a regular file with mode 0600 and the right key, so the link alone is
    // the reason for the refusal.
    if (c.link) {
      std::ofstream(dir_ + "/real") << c.text;
      chmod((dir_ + "/real").c_str(), c.mode);
      ASSERT_EQ(symlink((dir_ + "/real").c_str(), path_.c_str()), 0);
    } else if (c.mode != 0) {
      Write(c.text, c.mode);
    }
    // A starting text that differs from the expected result shows that the call really cleared the
    // buffer.
    std::string value = "unset";
    EXPECT_EQ(Read("MIVO_SHA_PASSWORD", &value), 2060029u);
    EXPECT_EQ(value, "");
    // Path, reason and code must each occur in exactly one ERROR line, so a refusal reported twice
    // fails too.
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, path_), 1);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, c.why), 1);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "2060029"), 1);
  }
}

TEST_F(SecretFile, TheFileBesideTheConfigurationInUseIsRead) {
  // The configuration file itself is not created here; only its path matters for finding the
  // directory.
  setenv("KORVANE_PLUGIN_CONFIG", (dir_ + "/KorvanePlugin.conf").c_str(), 1);
  EXPECT_EQ(pgn_config_dir(), dir_);
  Write("MIVO_SHA_PASSWORD=beside\n");
  char out[256];
  EXPECT_EQ(pgn_read_secret("MIVO_SHA_PASSWORD", out, sizeof out), 0u);
  EXPECT_STREQ(out, "beside");
}

}  // namespace
