// korvane-host's data loops. See host_transfer.h.
#include "tools/host/host_transfer.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvane_host {

Progress::Progress(std::string what, uint64_t total, double start, double interval, Mode mode)
    : what_(std::move(what)),
      total_(total),
      start_(start),
      last_(start),
      interval_(interval),
      mode_(mode) {}

std::string Progress::update(uint64_t bytes, double now) {
  if (mode_ == kOff || now - last_ < interval_) return "";
  last_ = now;
  char line[160];
  if (mode_ == kLines) {
    if (total_ > 0) {
      snprintf(line, sizeof(line), "%s: %" PRIu64 " of %" PRIu64 " bytes (%.0f%%)", what_.c_str(),
               bytes, total_, 100.0 * static_cast<double>(bytes) / static_cast<double>(total_));
    } else {
      snprintf(line, sizeof(line), "%s: %" PRIu64 " bytes", what_.c_str(), bytes);
    }
    return line;
  }
  const double seconds = now - start_;
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  const double mb = static_cast<double>(bytes) / 1e6;
  if (total_ == 0) {
    snprintf(line, sizeof(line), "%s: %.1f MB, %.1f MB/s", what_.c_str(), mb, rate / 1e6);
    return line;
  }
  const uint64_t left = total_ > bytes ? total_ - bytes : 0;
  const long eta = rate > 0 ? static_cast<long>(static_cast<double>(left) / rate + 0.5) : -1;
  char eta_text[32] = "?";
  if (eta >= 0) snprintf(eta_text, sizeof(eta_text), "%ld:%02ld", eta / 60, eta % 60);
  snprintf(line, sizeof(line), "%s: %.1f of %.1f MB (%.0f%%), %.1f MB/s, %s left", what_.c_str(),
           mb, static_cast<double>(total_) / 1e6,
           100.0 * static_cast<double>(bytes) / static_cast<double>(total_), rate / 1e6, eta_text);
  return line;
}

void Progress::print(FILE* to, const std::string& text) const {
  if (text.empty()) return;
  if (mode_ == kInPlace) {
    // Back to the line's start, the text, then the rest of the old line cleared.
    fprintf(to, "\r%s\033[K", text.c_str());
    fflush(to);
  } else {
    fprintf(to, "%s\n", text.c_str());
  }
}

void Progress::finish(FILE* to) {
  if (mode_ == kInPlace && last_ > start_) fputc('\n', to);
}

Progress::Mode progress_mode(bool quiet, int fd) {
  if (quiet) return Progress::kOff;
  return isatty(fd) ? Progress::kInPlace : Progress::kLines;
}

Progress stderr_progress(std::string what, uint64_t total, double start, bool quiet) {
  const Progress::Mode mode = progress_mode(quiet, STDERR_FILENO);
  return Progress(std::move(what), total, start, mode == Progress::kInPlace ? 0.2 : 0.5, mode);
}

std::string figures(uint64_t bytes, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
  char line[128];
  snprintf(line, sizeof(line), "%" PRIu64 " bytes in %.3f s, %.1f MB/s", bytes, seconds, rate);
  return line;
}

BackupResult backup_loop(const InputFn& input, const WriteFn& write, uint64_t io_size,
                         const TickFn& tick) {
  BackupResult r;
  std::vector<char> buf(io_size);
  for (;;) {
    // A pipe hands over what it has; the image still gets whole pieces.
    uint64_t have = 0;
    bool at_end = false;
    while (have < io_size) {
      const int64_t n = input(buf.data() + have, io_size - have);
      if (n < 0) {
        r.input_error = static_cast<int>(-n);
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      have += static_cast<uint64_t>(n);
    }
    // Bytes read before an input error are not written: the image is
    // closed incomplete either way, and a tail of unknown standing helps
    // no restore.
    if (r.input_error != 0) return r;
    if (have > 0) {
      uint64_t written = 0;
      const int rc = write(buf.data(), have, r.bytes, &written);
      if (rc != 0) {
        r.plugin_rc = rc;
        return r;
      }
      r.bytes += written;
      if (written != have) {
        r.short_write = true;
        return r;
      }
      tick(r.bytes);
    }
    if (at_end) return r;
  }
}

namespace {

// A restore's output written on a thread of its own, pieces in the order
// handed over: a restore then takes the longer of its reads and its writes
// rather than their sum (writing into the page cache costs the host about
// as much as the plug-in's reads). Two buffers: one read into while the
// other is written. After the first failed output nothing more is written.
class OutputBehind {
 public:
  OutputBehind(const OutputFn& output, const TickFn& tick, uint64_t io_size)
      : output_(output), tick_(tick) {
    for (auto& b : buffers_) b.resize(io_size);
    free_ = {0, 1};
    thread_ = std::thread([this] { run(); });
  }
  ~OutputBehind() { finish(nullptr); }

  // A free buffer to read the next piece into (waits for the writer to
  // give one back); nullptr once an output failed.
  char* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !free_.empty() || error_ != 0; });
    if (error_ != 0) return nullptr;
    taken_ = free_.back();
    free_.pop_back();
    return buffers_[taken_].data();
  }
  // Queues the buffer take() gave, holding `len` bytes (0: nothing to write).
  void hand(uint64_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (len == 0 || error_ != 0) {
      free_.push_back(taken_);
    } else {
      queued_.push_back({taken_, len});
    }
    cv_.notify_all();
  }
  // Waits until every queued piece is out and ends the thread: the bytes
  // written; *error the errno of a failed output, or 0.
  uint64_t finish(int* error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (error != nullptr) *error = error_;
    return written_;
  }
  // After finish: a buffer for the probe read past the end.
  char* spare() { return buffers_[0].data(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !queued_.empty() || closing_; });
      if (queued_.empty()) return;
      const auto [index, len] = queued_.front();
      queued_.pop_front();
      lock.unlock();
      const bool ok = output_(buffers_[index].data(), len);
      const int failure = ok ? 0 : errno;
      if (ok) tick_(written_ + len);
      lock.lock();
      if (ok) {
        written_ += len;
      } else if (error_ == 0) {
        error_ = failure != 0 ? failure : EIO;
        for (const auto& q : queued_) free_.push_back(q.first);
        queued_.clear();
      }
      free_.push_back(index);
      cv_.notify_all();
    }
  }

  const OutputFn& output_;
  const TickFn& tick_;
  std::vector<char> buffers_[2];
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> free_;
  std::deque<std::pair<int, uint64_t>> queued_;
  int taken_ = -1;
  uint64_t written_ = 0;  // the writer's; read by others after the join
  int error_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace

RestoreResult restore_loop(const ReadFn& read, uint64_t size, const OutputFn& output,
                           uint64_t io_size, const TickFn& tick) {
  RestoreResult r;
  OutputBehind out(output, tick, io_size);
  uint64_t offset = 0;  // bytes read and handed on
  bool ended = false;   // stopped before the size
  while (offset < size) {
    char* buf = out.take();
    if (buf == nullptr) {  // the output failed
      ended = true;
      break;
    }
    const uint64_t want = size - offset < io_size ? size - offset : io_size;
    uint64_t got = 0;
    const int rc = read(buf, want, offset, &got);
    if (rc != 0 || got > want || got == 0) {
      out.hand(0);
      if (rc != 0) {
        r.plugin_rc = rc;
      } else if (got > want) {
        r.too_long = true;
      }
      ended = true;
      break;
    }
    out.hand(got);
    offset += got;
  }
  r.bytes = out.finish(&r.output_error);
  if (ended || r.output_error != 0) return r;
  uint64_t past = 0;
  if (read(out.spare(), io_size, size, &past) == 0 && past > 0) r.beyond_size = true;
  return r;
}

}  // namespace korvane_host
