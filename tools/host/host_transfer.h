// korvane-host's data loops: a backup copies an input into an image in
// io-size pieces at increasing offsets, a restore reads an image up to the
// size the plug-in reported and hands the bytes to an output. Both work on
// callbacks, so they know nothing of the plug-in's entries or of files, and
// tests drive them with fakes.
//
// Progress: `Progress` decides when a line is due from the times it is
// given (no clock of its own), at most one line per `interval` seconds.
//
// Thread safety: none needed; one transfer runs on one thread.
#ifndef KORVANE_TOOLS_HOST_HOST_TRANSFER_H_
#define KORVANE_TOOLS_HOST_HOST_TRANSFER_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace korvane_host {

// Progress lines of one transfer. `total` 0: the size is not known
// (standard input), lines show bytes only.
//
// Modes: kLines, one line per interval for a log or a pipe; kInPlace, for
// a terminal, one line redrawn each interval with bytes, percent, rate and
// the time left; kOff (-q), nothing.
class Progress {
 public:
  enum Mode { kOff, kLines, kInPlace };
  Progress(std::string what, uint64_t total, double start, double interval = 0.5,
           Mode mode = kLines);
  // The text to show for `bytes` done at time `now` (seconds, any
  // monotonic origin), or "" when the previous one is younger than the
  // interval (or the mode is kOff). The first comes one interval after
  // the start, so short transfers show none. Without a line end: print()
  // adds what the mode needs.
  std::string update(uint64_t bytes, double now);
  // Shows `text` from update() on `to`: a line of its own, or the
  // terminal's current line redrawn.
  void print(FILE* to, const std::string& text) const;
  // Ends a redrawn line so that what follows starts on a line of its own;
  // nothing in the other modes or when nothing was drawn.
  void finish(FILE* to);

 private:
  std::string what_;  // "backup" or "restore"
  uint64_t total_;    // bytes expected, 0 unknown
  double start_;      // time of the start
  double last_;       // time of the last line (the start before the first)
  double interval_;   // seconds between lines
  Mode mode_;         // how lines are shown
};

// The mode for progress on `fd`: kOff when `quiet`, kInPlace on a
// terminal, else kLines.
Progress::Mode progress_mode(bool quiet, int fd);
// Progress for standard error in its mode: a line every half second, or a
// terminal's line redrawn five times a second.
Progress stderr_progress(std::string what, uint64_t total, double start, bool quiet);

// "N bytes in S s, R MB/s" (MB: 10^6 bytes; R 0 when no time passed).
std::string figures(uint64_t bytes, double seconds);

// The input of a backup: fills `buf` with up to `len` bytes; returns the
// count (0 at the end) or -errno.
using InputFn = std::function<int64_t(char* buf, uint64_t len)>;
// The plug-in's write at `offset`: returns its code; `*written` the bytes
// it took.
using WriteFn =
    std::function<int(const char* buf, uint64_t len, uint64_t offset, uint64_t* written)>;
// The plug-in's read at `offset`: returns its code; `*got` the bytes read.
using ReadFn = std::function<int(char* buf, uint64_t len, uint64_t offset, uint64_t* got)>;
// The output of a restore: false (errno set) when it cannot take the bytes.
using OutputFn = std::function<bool(const char* buf, uint64_t len)>;
// Called with the bytes done after each piece.
using TickFn = std::function<void(uint64_t bytes)>;

struct BackupResult {
  uint64_t bytes = 0;        // bytes the plug-in took
  int plugin_rc = 0;         // the failed write's code, or 0
  int input_error = 0;       // errno of a failed input read, or 0
  bool short_write = false;  // a write took fewer bytes than given
  // The complete flag the image must be closed with: 1 only when the input
  // was read to its end and every byte was taken.
  uint32_t complete_flag() const { return plugin_rc == 0 && input_error == 0 && !short_write; }
};

// Reads the input in pieces of `io_size` (a piece is filled up to io_size
// unless the input ends) and writes each at the next offset. Stops at the
// input's end or the first failure.
// REQUIRES: io_size > 0.
BackupResult backup_loop(const InputFn& input, const WriteFn& write, uint64_t io_size,
                         const TickFn& tick);

struct RestoreResult {
  uint64_t bytes = 0;        // bytes read and handed on
  int plugin_rc = 0;         // the failed read's code, or 0
  int output_error = 0;      // errno of a failed output, or 0
  bool too_long = false;     // a read answered more bytes than asked
  bool beyond_size = false;  // the image answered bytes past its size
  // True when the image was read exactly to `size`, holds nothing past it,
  // and all went out.
  bool complete(uint64_t size) const {
    return plugin_rc == 0 && output_error == 0 && !too_long && !beyond_size && bytes == size;
  }
};

// Reads [0, size) in pieces of at most `io_size` at increasing offsets and
// hands them to `output`. A read of 0 bytes before `size` ends the loop
// (the image holds fewer bytes than it said); a short read goes on at the
// next offset. At `size` one more read of a piece must answer no bytes (an
// error there counts as the end): an image holding more than its size
// would otherwise restore cut short and pass for whole.
// REQUIRES: io_size > 0.
RestoreResult restore_loop(const ReadFn& read, uint64_t size, const OutputFn& output,
                           uint64_t io_size, const TickFn& tick);

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_TRANSFER_H_
