// korvane-host's backup command: a file (or standard input) copied into a
// new image in --io-size writes at increasing offsets, closed complete
// only when every byte went in. See host_commands.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/host/host_args.h"
#include "tools/host/host_commands.h"
#include "tools/host/host_control.h"
#include "tools/host/host_parse.h"
#include "tools/host/host_report.h"
#include "tools/host/host_sim_figures.h"
#include "tools/host/host_signals.h"
#include "tools/host/host_transfer.h"

namespace korvane_host {

namespace {

using Write = int (*)(stsp_image*, sts_stat_t*, void*, sts_uint64_t, sts_uint64_t, sts_uint64_t*);

// The simulator's figures of one image after its backup, in one line.
void print_sim_figures(const Command& c, const std::string& date, uint64_t unique_before,
                       uint64_t logical) {
  std::string why, answer;
  uint64_t unique_after = 0;
  if (!engine_unique_bytes(c, &unique_after, &why)) {
    fprintf(out(), "  (no figures from the simulator: %s)\n", why.c_str());
    return;
  }
  if (!control_request(c.control_host, c.control_port,
                       "image " + c.lsu + " " + c.image + " " + date, &answer, &why)) {
    fprintf(out(), "  (no figures of the image from the simulator: %s)\n", why.c_str());
    return;
  }
  ImageFigures f;
  if (!image_figures(key_values(answer), &f)) {
    fprintf(out(), "  (the simulator's image line \"%s\" holds no byte counts)\n", answer.c_str());
    return;
  }
  if (f.logical == 0) f.logical = logical;
  const uint64_t added = unique_after > unique_before ? unique_after - unique_before : 0;
  fprintf(
      out(),
      "  sent %" PRIu64 " bytes for %" PRIu64 " logical bytes (%.2f%%), %" PRIu64
      " new unique bytes\n",
      f.sent, f.logical,
      f.logical > 0 ? 100.0 * static_cast<double>(f.sent) / static_cast<double>(f.logical) : 0.0,
      added);
  // Logical over sent: how many bytes the backup stands for per byte that
  // crossed the network.
  if (f.sent > 0) {
    fprintf(out(), "  reduction %.1f:1 (logical bytes to bytes sent)\n",
            static_cast<double>(f.logical) / static_cast<double>(f.sent));
  } else {
    fprintf(out(), "  reduction: nothing sent\n");
  }
}

// Up to `len` bytes of the input; -EINTR once a stop signal was caught,
// also while the input has nothing to give (an idle pipe or terminal).
int64_t read_input(int fd, char* buf, uint64_t len) {
  for (;;) {
    if (stop_signal() != 0) return -EINTR;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return -errno;
    if (stop_signal() != 0) return -EINTR;
    if (p[0].revents == 0) continue;
    const ssize_t n = read(fd, buf, len);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

// A backup that did not finish leaves no image that could pass for one:
// the image created is deleted. Returns true when it is gone.
bool delete_unfinished(const Entries& e, const stsp_lsu_t& lsu, const Command& c,
                       const std::string& date) {
  const int rc = delete_image_named(e, lsu, c.image, date);
  result_line(image_call("delete_image", c, date, ", unfinished"), rc);
  if (rc == 0) return true;
  fprintf(out(),
          "  the unfinished image stays on the appliance, marked INCOMPLETE in list; "
          "delete --lsu %s --image %s --date %s removes it\n",
          c.lsu.c_str(), c.image.c_str(), date.c_str());
  return false;
}

}  // namespace

int prepare_backup(const char* argv0, Command* c) {
  if (c->input_name == "-") {
    c->input_fd = STDIN_FILENO;
    c->input_name = "standard input";
  } else {
    c->input_fd = open(c->input_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (c->input_fd < 0) {
      fprintf(stderr, "%s: cannot read %s: %s\n", argv0, c->input_name.c_str(), strerror(errno));
      return 1;
    }
  }
  struct stat st;
  if (fstat(c->input_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    c->input_size = static_cast<uint64_t>(st.st_size);
  }
  // A directory opens for reading but gives no bytes: refused before an
  // image is created for it.
  if (fstat(c->input_fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return refuse(argv0, "backup reads a file, and " + c->input_name + " is a directory",
                  "back up a tar of it: tar -cf - DIR | korvane-host backup - ...");
  }
  if (!install_stop_signals()) {
    fprintf(stderr, "%s: cannot catch SIGINT and SIGTERM: %s\n", argv0, strerror(errno));
    return 1;
  }
  return kGoOn;
}

int run_backup(const Context& ctx, const Command& c) {
  const Entries& e = *ctx.entries;
  const stsp_lsu_t lsu = lsu_record(ctx.server, c.lsu);
  std::string date = c.date;
  if (date.empty()) date = date_now();
  uint64_t unique_before = 0;
  if (c.control) {
    std::string why;
    if (!engine_unique_bytes(c, &unique_before, &why)) {
      fprintf(out(), "backup: %s; nothing was created\n", why.c_str());
      return 1;
    }
  }
  // Stopped before anything was created: nothing to undo.
  if (stop_signal() != 0) return 1;
  stsp_image* ih = nullptr;
  int rc = create_image_named(e, lsu, c.image, date, &ih);
  result_line(image_call("create_image", c, date), rc);
  if (rc != 0) {
    explain_missing(rc, true, c, date);
    // The date is the second: a second backup of one name within it meets
    // the first. Said plainly rather than guessing another date.
    if (rc == kAlreadyExists) {
      fprintf(out(),
              "  (image %s dated %s exists already%s: give --date another date, or delete "
              "it first)\n",
              quoted(c.image).c_str(), quoted(date).c_str(),
              c.date.empty() ? ", made by a backup of that name in this same second" : "");
    }
    return 1;
  }
  const double start = monotonic_seconds();
  Progress progress = stderr_progress("backup", c.input_size, start, c.quiet);
  const BackupResult r =
      backup_loop([&](char* buf, uint64_t len) { return read_input(c.input_fd, buf, len); },
                  [&](const char* buf, uint64_t len, uint64_t offset, uint64_t* written) {
                    *written = 0;
                    return reinterpret_cast<Write>(e.write_image)(
                        ih, nullptr, const_cast<char*>(buf), len, offset, written);
                  },
                  c.io_size,
                  [&](uint64_t bytes) {
                    const std::string line = progress.update(bytes, monotonic_seconds());
                    progress.print(stderr, line);
                  });
  progress.finish(stderr);
  if (r.plugin_rc != 0) {
    result_line("write_image(offset " + std::to_string(r.bytes) + ")", r.plugin_rc);
  } else if (r.short_write) {
    flush_plugin_lines(0);
    fprintf(out(), "write_image took fewer bytes than given; %" PRIu64 " bytes in the image\n",
            r.bytes);
  } else if (r.input_error != 0 && stop_signal() != 0) {
    flush_plugin_lines(0);
    fprintf(out(), "stopped by %s after %" PRIu64 " bytes of %s\n", strsignal(stop_signal()),
            r.bytes, c.input_name.c_str());
  } else if (r.input_error != 0) {
    flush_plugin_lines(0);
    fprintf(out(), "input error after %" PRIu64 " bytes of %s: %s\n", r.bytes, c.input_name.c_str(),
            strerror(r.input_error));
  }
  const uint32_t flag = r.complete_flag();
  rc = close_entry(e)(ih, flag);
  result_line("close_image(complete " + std::to_string(flag) + ")", rc);
  const double seconds = monotonic_seconds() - start;
  if (flag == 0 || rc != 0) {
    const bool gone = delete_unfinished(e, lsu, c, date);
    fprintf(out(), "backup of %s FAILED: %s; %s\n", c.input_name.c_str(),
            flag == 0 ? "the image was closed incomplete" : "the image's close was refused",
            gone ? "the image was deleted" : "the image could not be deleted");
    return 1;
  }
  fprintf(out(), "backup of %s to %s/%s/%s: %s\n", c.input_name.c_str(), c.lsu.c_str(),
          c.image.c_str(), date.c_str(), figures(r.bytes, seconds).c_str());
  if (c.control) print_sim_figures(c, date, unique_before, r.bytes);
  return 0;
}

}  // namespace korvane_host
