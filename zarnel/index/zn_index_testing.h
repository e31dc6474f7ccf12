// What the index folder's tests share: a log that keeps its messages with
// their levels. Header-only; tests include it.
#ifndef ZARNEL_INDEX_ZN_INDEX_TESTING_H
#define ZARNEL_INDEX_ZN_INDEX_TESTING_H

#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_log.h"

namespace zn_index_testing {

// A log whose messages stay in `lines` (level, text), destroyed at the end
// of its scope.
class CapturedLog {
 public:
  CapturedLog() : log_(log_create(nullptr, nullptr, nullptr)) {
    log_set_callback(log_, keep, this);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() { log_destroy(log_); }
  operator log_object*() const { return log_; }

  // How many messages of that level and text were logged.
  int count(u32 level, const std::string& text) const {
    int n = 0;
    for (const auto& line : lines)
      if (line.first == level && line.second == text) n++;
    return n;
  }

  std::vector<std::pair<u32, std::string>> lines;  // every message, oldest first

 private:
  static void keep(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                   const char* message) {
    static_cast<CapturedLog*>(arg)->lines.emplace_back(level, message);
  }
  log_object* log_;  // owned
};

}  // namespace zn_index_testing

#endif
