// korvane-host's synth command: a new image made of ranges of earlier
// images through the include-in-image entry, as a host builds a synthetic
// backup. See host_commands.h.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/host/host_commands.h"
#include "tools/host/host_control.h"
#include "tools/host/host_parse.h"
#include "tools/host/host_report.h"
#include "tools/host/host_sim_figures.h"
#include "tools/host/host_transfer.h"

namespace korvane_host {

namespace {

using Include = int (*)(stsp_image*, sts_uint64_t, stsp_image*, sts_uint64_t, sts_uint64_t,
                        sts_uint64_t*);

// Stricter than strtoull alone, which would accept leading spaces and a sign and would turn "-1"
// into a huge number. Twenty characters are enough for the largest value, 18446744073709551615; a
// larger number of twenty digits is caught by errno after the conversion.
bool digits_u64(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // strtoull reports overflow only through errno and does not clear it on success, so an older
  // error would otherwise look like one here.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// One source as the command works on it.
struct Source {
  SynthSource from;
  std::string date;  // resolved
  // Null until the open succeeds. The cleanup in run_synth relies on that to skip sources that
  // were never reached.
  stsp_image* ih = nullptr;
  uint64_t size = 0;
};

// The image data the appliance received for the target, and the messages
// from the target's create to its close (`counted`: the counters before).
void print_sim_figures(const Command& c, const std::string& date, bool counted,
                       uint64_t requests_before, uint64_t bytes_before) {
  std::string why, answer;
  if (!control_request(c.control_host, c.control_port,
                       "image " + c.lsu + " " + c.image + " " + date, &answer, &why)) {
    fprintf(out(), "  (no figures of the image from the simulator: %s)\n", why.c_str());
    return;
  }
  const auto kv = key_values(answer);
  uint64_t dm = 0, actual = 0, size = 0;
  key_u64(kv, "dm_bytes_written", &dm);
  key_u64(kv, "actual_tx", &actual);
  key_u64(kv, "size", &size);
  fprintf(out(),
          "  image data received for the target: %" PRIu64 " bytes (image size %" PRIu64 ")\n",
          dm + actual, size);
  uint64_t requests = 0, bytes = 0;
  // When there is no reading from before the synth, the second request is not sent, since there
  // would be nothing to subtract from it.
  if (counted && message_counters(c, &requests, &bytes, &why)) {
    // The counters run for the simulator as a whole, so the figure is the difference of two
    // readings: 140 requests now and 100 before print as 40.
    fprintf(out(), "  messages: %" PRIu64 " requests, %" PRIu64 " bytes\n",
            requests - requests_before, bytes - bytes_before);
  } else {
    fprintf(out(), "  (the simulator does not count message bytes)\n");
  }
}

}  // namespace

// Takes the text apart from the right: first the range, then the date, and what is left is the
// name. "full@17:4096:8192" gives offset 4096, length 8192, date "17" and basename "full". On
// false, *out may be partly filled and only *why is meant to be used.
bool parse_synth_source(const std::string& text, SynthSource* out, std::string* why) {
  *out = SynthSource();
  std::string rest = text;
  // NAME[@DATE][:OFFSET:LENGTH]: the range is the last two ':' fields.
  const size_t last = rest.rfind(':');
  if (last != std::string::npos) {
    // Looks for the second colon from the right. With "full:4096" there is none, so a lone number
    // is refused rather than taken for an offset or a length. A text whose last colon is its first
    // character has no name and is refused too.
    const size_t first = rest.rfind(':', last == 0 ? std::string::npos : last - 1);
    if (first == std::string::npos || last == 0) {
      *why = "wants NAME[@DATE][:OFFSET:LENGTH], not \"" + text + "\"";
      return false;
    }
    if (!digits_u64(rest.substr(first + 1, last - first - 1), &out->offset) ||
        !digits_u64(rest.substr(last + 1), &out->length) || out->length == 0) {
      *why = "wants an OFFSET and a LENGTH of 1 or more in digits, not \"" + text + "\"";
      return false;
    }
    // Without a range the length stays unset here, and run_synth fills in the whole image's size
    // once the source is open.
    out->has_range = true;
    rest.resize(first);
  }
  // The first '@' divides name from date, so a basename cannot contain one. Without any '@' the
  // date stays empty, and pick_image_date chooses the image.
  const size_t at = rest.find('@');
  out->basename = rest.substr(0, at);
  if (at != std::string::npos) {
    out->date = rest.substr(at + 1);
    if (out->date.empty()) {
      *why = "has an empty date after '@': \"" + text + "\"";
      return false;
    }
  }
  if (out->basename.empty()) {
    *why = "names no image: \"" + text + "\"";
    return false;
  }
  return true;
}

// Works in a fixed order: parse and open all sources, create the target, include the ranges, close
// the target, then close the sources. Once sources are being opened, a failure sets status instead
// of returning, so that the closes below still run.
int run_synth(const Context& ctx, const Command& c) {
  const Entries& e = *ctx.entries;
  const stsp_lsu_t lsu = lsu_record(ctx.server, c.lsu);
  if (e.include_in_image == nullptr) {
    fprintf(out(), "the plug-in's table of version %" PRIu64 " offers no include_in_image\n",
            e.version);
    return 1;
  }
  std::vector<Source> sources;
  for (const std::string& text : c.from) {
    Source s;
    std::string why;
    if (!parse_synth_source(text, &s.from, &why)) {  // checked before loading; kept for callers
      fprintf(out(), "--from %s\n", why.c_str());
      return 1;
    }
    sources.push_back(s);
  }
  int status = 0;
  // Open every source for reading first: nothing is created for a source
  // that is missing.
  for (Source& s : sources) {
    // pick_image_date takes the name and date from a Command, so the source's are put into a copy;
    // c itself goes on naming the target.
    Command named = c;
    named.image = s.from.basename;
    named.date = s.from.date;
    if (pick_image_date(e, lsu, named, &s.date) != 0) {
      status = 1;
      break;
    }
    int rc = open_image_named(e, lsu, s.from.basename, s.date, kModeRead, &s.ih);
    result_line("open_image(lsu \"" + c.lsu + "\", image \"" + s.from.basename + "\", date \"" +
                    s.date + "\", read)",
                rc);
    if (rc == 0) {
      rc = image_size_of(e, s.ih, &s.size);
      result_line("get_image_prop()", rc);
    }
    if (rc != 0) {
      status = 1;
      break;
    }
    // Can only be done now, as the size is known only after the open. The copy loop then treats a
    // whole image and a range alike.
    if (!s.from.has_range) s.from.length = s.size;
  }
  std::string date = c.date;
  // Settled once, so that the create, the closing line and the simulator's figures all name the
  // same image.
  if (date.empty()) date = date_now();
  stsp_image* target = nullptr;
  uint64_t included = 0;
  uint64_t requests_before = 0, bytes_before = 0;
  std::string why;
  // Read after the sources were opened, so their opens are not counted as part of the synth. A
  // failure here only costs the message figures; the synth goes on.
  const bool counted = c.control && message_counters(c, &requests_before, &bytes_before, &why);
  const double start = monotonic_seconds();
  if (status == 0) {
    const int rc = create_image_named(e, lsu, c.image, date, &target);
    result_line(
        "create_image(lsu \"" + c.lsu + "\", image \"" + c.image + "\", date \"" + date + "\")",
        rc);
    if (rc != 0) status = 1;
  }
  // Keyed on the handle rather than on status, so a target that was handed out is closed below.
  if (target != nullptr) {
    // Ranges follow one another in the target, each included in io-size
    // calls as a host does.
    for (Source& s : sources) {
      uint64_t done = 0;
      while (status == 0 && done < s.from.length) {
        // The last call of a range takes the remainder: a length of 2500 with an io-size of 1024
        // is asked for as 1024, 1024 and 452.
        const uint64_t n = std::min<uint64_t>(c.io_size, s.from.length - done);
        sts_uint64_t got = 0;
        // The source offset restarts with each source, while included runs on across them, so the
        // second range begins in the target where the first ended.
        const int rc = reinterpret_cast<Include>(e.include_in_image)(target, included, s.ih,
                                                                     s.from.offset + done, n, &got);
        // A short include counts as a failure even with rc 0, because going on would leave the
        // target without part of the range. Only failing calls are printed; a long synth would
        // otherwise fill the output.
        if (rc != 0 || got != n) {
          result_line("include_in_image(source \"" + s.from.basename + "\", offset " +
                          std::to_string(s.from.offset + done) + ", length " + std::to_string(n) +
                          ", target offset " + std::to_string(included) + ")",
                      rc);
          if (rc == 0) fprintf(out(), "  included %" PRIu64 " of %" PRIu64 " bytes\n", got, n);
          status = 1;
        }
        done += got;
        included += got;
      }
    }
    // The target is marked complete only when every range went in whole. After a failure it is
    // still closed, but as incomplete, so that it does not pass for a finished backup.
    const uint32_t flag = status == 0 ? 1 : 0;
    const int rc = close_entry(e)(target, flag);
    result_line("close_image(complete " + std::to_string(flag) + ")", rc);
    // A synth whose ranges all went in still fails if the close does: the image counts as made
    // only once it is closed as complete.
    if (rc != 0) status = 1;
  }
  const double seconds = monotonic_seconds() - start;
  // Reached after success and failure alike. Sources were only read, so they are closed as
  // complete whatever became of the target; the null test skips those after a failed open.
  for (Source& s : sources) {
    if (s.ih == nullptr) continue;
    const int rc = close_entry(e)(s.ih, 1);
    result_line("close_image(\"" + s.from.basename + "\", complete 1)", rc);
    if (rc != 0) status = 1;
  }
  if (status != 0) {
    fprintf(out(), "synth of %s/%s FAILED\n", c.lsu.c_str(), c.image.c_str());
    return 1;
  }
  fprintf(out(), "synth of %zu range%s to %s/%s/%s: %s\n", sources.size(),
          sources.size() == 1 ? "" : "s", c.lsu.c_str(), c.image.c_str(), date.c_str(),
          figures(included, seconds).c_str());
  // Comes last, since the figures describe a finished image. Trouble in getting them is printed
  // but does not change the exit status.
  if (c.control) print_sim_figures(c, date, counted, requests_before, bytes_before);
  return 0;
}

}  // namespace korvane_host
