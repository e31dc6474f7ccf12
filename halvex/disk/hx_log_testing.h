// Test support, header-only: a log whose every message, at every level, is
// written into a rope through an output stream, read back whole. The
// stream's own mutex serialises writers, so threads a test starts (a
// pool's cluster machinery, a server half) may log into it at once; read
// the text once they are quiet.
#ifndef HALVEX_DISK_HX_LOG_TESTING_H
#define HALVEX_DISK_HX_LOG_TESTING_H

#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace hx_log_testing {

class RopeLog {
 public:
  RopeLog() : text_(rope_create(nullptr)), stream_(os_create()) {
    os_attach_rope(stream_, text_);
    log_ = log_create(nullptr, nullptr, stream_);
    log_set_level(log_, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  }
  ~RopeLog() {
    log_destroy(log_);
    os_destroy(stream_);
    rope_destroy(text_);
  }
  RopeLog(const RopeLog&) = delete;
  RopeLog& operator=(const RopeLog&) = delete;

  log_object* get() const { return log_; }
  // Everything logged so far.
  std::string text() {
    log_flush(log_);
    os_flush(stream_);
    return rope_cstr(text_);
  }

 private:
  rope* text_;
  o_stream* stream_;
  log_object* log_;
};

}  // namespace hx_log_testing

#endif
