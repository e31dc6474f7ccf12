// Test helper: a plug-in log opened on a private directory and made current,
// whose callback keeps every message with its level.
#ifndef KORVANE_PLUGIN_COMMON_PGN_LOG_CAPTURE_H_
#define KORVANE_PLUGIN_COMMON_PGN_LOG_CAPTURE_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_text.h"

class LogCapture {
 public:
  LogCapture() {
    // TMPDIR, as the tests' scratch root (testsupport/scratch_dir.h) reads it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-log-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    lines().clear();
    log_ = LogOpen(dir_.c_str(), "ost_client", Callback);
    LogSetCurrent(log_);
  }
  ~LogCapture() {
    LogClose(&log_);
    std::filesystem::remove_all(dir_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Log_t* log() const { return log_; }
  const std::string& dir() const { return dir_; }

  static std::vector<std::pair<int, std::string>>& lines() {
    static std::vector<std::pair<int, std::string>> kept;
    return kept;
  }
  // Messages of `level` that contain `text`.
  static int Count(int level, const std::string& text) {
    int n = 0;
    for (const auto& l : lines()) {
      if (l.first == level && l.second.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  static int CountLevel(int level) {
    int n = 0;
    for (const auto& l : lines()) n += l.first == level;
    return n;
  }

 private:
  static void Callback(int level, const char*, uint64_t, Log_t*, void*, const char* format,
                       va_list args) {
    lines().emplace_back(level, string_vformat(format, args));
  }

  std::string dir_;
  Log_t* log_ = nullptr;
};

#endif  // KORVANE_PLUGIN_COMMON_PGN_LOG_CAPTURE_H_
