// korvane-host's restore command: an image (by default the newest of its
// basename) read to its size into a file or standard output. A regular
// file is written to a temporary beside it and takes its name only once
// the image was read whole, so a failed restore leaves what -o named as
// it was; a device or FIFO is written in place and never truncated or
// removed. See host_commands.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/host/host_args.h"
#include "tools/host/host_commands.h"
#include "tools/host/host_report.h"
#include "tools/host/host_signals.h"
#include "tools/host/host_transfer.h"

namespace korvane_host {

namespace {

using Read = int (*)(stsp_image*, void*, sts_uint64_t, sts_uint64_t, sts_uint64_t*);

bool write_all(int fd, const char* buf, uint64_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

int prepare_restore(const char* argv0, Command* c) {
  if (!install_stop_signals()) {
    fprintf(stderr, "%s: cannot catch SIGINT and SIGTERM: %s\n", argv0, strerror(errno));
    return 1;
  }
  if (c->output == "-") {
    if (isatty(STDOUT_FILENO)) {
      return refuse(argv0, "restore would write the image to a terminal",
                    "give -o FILE or send standard output elsewhere");
    }
    c->output_fd = STDOUT_FILENO;
    c->output_name = "standard output";
    // Standard output carries the image: every word goes to standard error.
    set_out(stderr);
  } else {
    struct stat st {};
    const bool exists = stat(c->output.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
      fprintf(stderr, "%s: cannot write %s: %s\n", argv0, c->output.c_str(), strerror(errno));
      return 1;
    }
    c->output_name = c->output;
    if (exists && !S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) {
        return refuse(argv0, "restore would write the image over the directory " + c->output,
                      "give -o the path of a file");
      }
      // A device or FIFO is the reader the user chose: written in place,
      // never truncated, never removed.
      c->output_fd = open(c->output.c_str(), O_WRONLY | O_CLOEXEC);
      if (c->output_fd < 0) {
        fprintf(stderr, "%s: cannot write %s: %s\n", argv0, c->output.c_str(), strerror(errno));
        return 1;
      }
      return kGoOn;
    }
    if (exists && !c->force) {
      return refuse(argv0, "restore would replace the existing file " + c->output,
                    "give --force to replace it, or -o a new name");
    }
    // The temporary sits in the target's directory, so the rename that
    // puts it in place never crosses a file system.
    const size_t slash = c->output.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : c->output.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? c->output : c->output.substr(slash + 1);
    std::string temp = dir + "." + base + ".restore-XXXXXX";
    c->output_fd = mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (c->output_fd < 0) {
      fprintf(stderr, "%s: cannot write %s: %s\n", argv0, c->output.c_str(), strerror(errno));
      return 1;
    }
    c->output_temp = temp;
  }
  return kGoOn;
}

int run_restore(const Context& ctx, const Command& c) {
  const Entries& e = *ctx.entries;
  const stsp_lsu_t lsu = lsu_record(ctx.server, c.lsu);
  std::string date;
  if (pick_image_date(e, lsu, c, &date) != 0) return 1;
  // An unfinished image is refused by the open as "busy"; the user is told
  // what it is instead. When the state cannot be read the open speaks.
  ImageState st;
  if (image_state_named(e, lsu, c.image, date, &st) == 0 && !st.complete) {
    flush_plugin_lines(0);
    fprintf(out(),
            "restore FAILED: image %s dated %s in LSU %s is INCOMPLETE: its backup never "
            "finished (it is still being written, or its host stopped before the end), so "
            "there is nothing whole to restore; delete --date %s removes it\n",
            quoted(c.image).c_str(), quoted(date).c_str(), quoted(c.lsu).c_str(), date.c_str());
    return 1;
  }
  stsp_image* ih = nullptr;
  int rc = open_image_named(e, lsu, c.image, date, kModeRead, &ih);
  result_line(image_call("open_image", c, date, ", read"), rc);
  if (rc != 0) {
    explain_missing(rc, false, c, date);
    return 1;
  }
  uint64_t size = 0;
  rc = image_size_of(e, ih, &size);
  result_line("get_image_prop()", rc);
  RestoreResult r;
  double seconds = 0;
  if (rc == 0) {
    fprintf(out(), "  image size %" PRIu64 " bytes\n", size);
    const double start = monotonic_seconds();
    Progress progress = stderr_progress("restore", size, start, c.quiet);
    r = restore_loop(
        [&](char* buf, uint64_t len, uint64_t offset, uint64_t* got) {
          *got = 0;
          return reinterpret_cast<Read>(e.read_image)(ih, buf, len, offset, got);
        },
        size,
        [&](const char* buf, uint64_t len) {
          // A stop signal ends the restore as a failed write would: the
          // temporary goes and the target stays as it was.
          if (stop_signal() != 0) {
            errno = EINTR;
            return false;
          }
          return write_all(c.output_fd, buf, len);
        },
        c.io_size,
        [&](uint64_t bytes) {
          const std::string line = progress.update(bytes, monotonic_seconds());
          progress.print(stderr, line);
        });
    progress.finish(stderr);
    seconds = monotonic_seconds() - start;
    if (r.plugin_rc != 0) {
      result_line("read_image(offset " + std::to_string(r.bytes) + ")", r.plugin_rc);
    } else if (r.too_long) {
      flush_plugin_lines(0);
      fprintf(out(), "read_image answered more bytes than asked at offset %" PRIu64 "\n", r.bytes);
    } else if (r.output_error != 0 && stop_signal() != 0) {
      flush_plugin_lines(0);
      fprintf(out(), "stopped by %s after %" PRIu64 " bytes\n", strsignal(stop_signal()), r.bytes);
    } else if (r.output_error != 0) {
      flush_plugin_lines(0);
      fprintf(out(), "cannot write %s after %" PRIu64 " bytes: %s\n", c.output_name.c_str(),
              r.bytes, strerror(r.output_error));
    }
  }
  // A restore never changes the image: it stays complete whatever the
  // read did.
  const int close_rc = close_entry(e)(ih, 1);
  result_line("close_image(complete 1)", close_rc);
  if (rc != 0) return 1;
  if (!r.complete(size)) {
    if (r.beyond_size) {
      fprintf(out(),
              "restore FAILED: the image holds bytes past its size of %" PRIu64 " = %d (%s)\n",
              size, 2060021, code_text(2060021));
    } else if (r.plugin_rc == 0 && !r.too_long && r.output_error == 0) {
      fprintf(out(),
              "restore FAILED: read %" PRIu64 " bytes, the image's size is %" PRIu64 " = %d (%s)\n",
              r.bytes, size, 2060021, code_text(2060021));
    } else {
      fprintf(out(), "restore FAILED after %" PRIu64 " of %" PRIu64 " bytes\n", r.bytes, size);
    }
    return 1;
  }
  fprintf(out(), "restore of %s/%s/%s to %s: %s\n", c.lsu.c_str(), c.image.c_str(), date.c_str(),
          c.output_name.c_str(), figures(r.bytes, seconds).c_str());
  return close_rc == 0 ? 0 : 1;
}

// A restore into a regular file puts the temporary in the target's place
// only when the image was read whole; otherwise the temporary goes and the
// target is as it was. Returns the status, failed when the file could not
// be put in place.
int finish_restore(const Command& c, int status) {
  if (c.output_temp.empty()) {
    if (c.output_fd >= 0 && c.output_fd != STDOUT_FILENO) close(c.output_fd);
    return status;
  }
  if (status == 0 && fsync(c.output_fd) != 0) {
    fprintf(out(), "restore FAILED: cannot sync %s: %s\n", c.output_temp.c_str(), strerror(errno));
    status = 1;
  }
  close(c.output_fd);
  if (status == 0 && rename(c.output_temp.c_str(), c.output.c_str()) != 0) {
    fprintf(out(), "restore FAILED: cannot put the image in place as %s: %s\n", c.output.c_str(),
            strerror(errno));
    status = 1;
  }
  if (status != 0) unlink(c.output_temp.c_str());
  return status;
}

}  // namespace korvane_host
