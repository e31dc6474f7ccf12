// What a test's own process writes to its standard output or error, caught
// in a file: for running a program's prologue (its arguments read, its
// refusals and --help printed) in the test instead of a process a row.
// Header-only, POSIX and the standard library only.
#ifndef TESTSUPPORT_STREAM_CAPTURE_H
#define TESTSUPPORT_STREAM_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace korvane_test {

// The stream's descriptor sent to a temporary file while this lives, or
// until text() is called; the stream is flushed first and its descriptor
// put back after. Not for a stream another thread writes meanwhile.
class StreamCapture {
 public:
  explicit StreamCapture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
    fflush(stream_);
    file_ = tmpfile();
    if (file_ == nullptr) return;
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  ~StreamCapture() {
    restore();
    if (file_ != nullptr) fclose(file_);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // What was written, the stream's descriptor put back.
  std::string text() {
    restore();
    std::string all;
    if (file_ == nullptr) return all;
    rewind(file_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) all.append(buf, n);
    return all;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  FILE* stream_;
  int fd_;
  FILE* file_ = nullptr;
  int saved_ = -1;  // the descriptor it had; -1: put back
};

// An environment variable set (or unset, for nullptr) while this lives, as
// it was after: a program's cases share one process.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* was = getenv(name)) {
      had_ = true;
      was_ = was;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvSetting() {
    if (had_) {
      setenv(name_.c_str(), was_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string was_;
};

}  // namespace korvane_test

#endif  // TESTSUPPORT_STREAM_CAPTURE_H
