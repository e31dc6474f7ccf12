// korvane-host's image commands. See host_commands.h.
#include "tools/host/host_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "tools/host/host_control.h"
#include "tools/host/host_parse.h"
#include "tools/host/host_report.h"
#include "tools/host/host_transfer.h"

namespace korvane_host {

namespace {

using CreateV9 = int (*)(const stsp_lsu_t*, const sts_image_def_v9_t*, sts_uint32_t, stsp_image**);
using CreateV10 = int (*)(const stsp_lsu_t*, const sts_image_def_v10_t*, sts_uint32_t,
                          stsp_image**);
using OpenV9 = int (*)(const stsp_lsu_t*, const sts_image_def_v9_t*, int, stsp_image**);
using OpenV10 = int (*)(const stsp_lsu_t*, const sts_image_def_v10_t*, int, stsp_image**);
using DeleteV9 = int (*)(const stsp_lsu_t*, const sts_image_def_v9_t*, int);
using DeleteV10 = int (*)(const stsp_lsu_t*, const sts_image_def_v10_t*, int);
using PropV9 = int (*)(stsp_image*, sts_image_info_v9_t*);
using PropV10 = int (*)(stsp_image*, sts_image_info_v10_t*);
using ListV9 = int (*)(stsp_image_list*, sts_image_def_v9_t*);
using ListV10 = int (*)(stsp_image_list*, sts_image_def_v10_t*);
using OpenList = int (*)(const stsp_lsu_t*, sts_uint32_t, stsp_image_list**);
using CloseList = int (*)(stsp_image_list*);
using Write = int (*)(stsp_image*, sts_stat_t*, void*, sts_uint64_t, sts_uint64_t, sts_uint64_t*);
using Read = int (*)(stsp_image*, void*, sts_uint64_t, sts_uint64_t, sts_uint64_t*);
using Close = int (*)(stsp_image*, sts_uint32_t);

constexpr int kModeRead = 1;          // STS_O_READ
constexpr sts_uint32_t kListAll = 0;  // the list type: every image of the LSU
constexpr int kNoMoreEntries = 2060013;
constexpr int kFileNotFound = 2060018;

template <typename F>
F as(stspi_op_t op) {
  return reinterpret_cast<F>(op);
}

// Copies `text` into a fixed field; the caller checked that it fits.
void put(char* field, size_t size, const std::string& text) {
  memset(field, 0, size);
  memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

// One image definition in the layout of the plug-in's interface version.
struct Def {
  sts_image_def_v9_t v9;
  sts_image_def_v10_t v10;
  Def(const std::string& basename, const std::string& date) {
    memset(&v9, 0, sizeof(v9));
    memset(&v10, 0, sizeof(v10));
    v10.img_version = STS_IMAGE_DEF_V10_VERSION;
    put(v9.img_basename, sizeof(v9.img_basename), basename);
    put(v9.img_date, sizeof(v9.img_date), date);
    put(v10.img_basename, sizeof(v10.img_basename), basename);
    put(v10.img_date, sizeof(v10.img_date), date);
  }
};

std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string image_call(const char* entry, const Command& c, const std::string& date,
                       const char* extra = "") {
  return std::string(entry) + "(lsu " + quoted(c.lsu) + ", image " + quoted(c.image) + ", date " +
         quoted(date) + extra + ")";
}

// What an answer of "no such entry" means where it came from.
void explain_missing(int rc, bool lsu_only, const Command& c, const std::string& date) {
  if (rc != kNoMoreEntries && rc != kFileNotFound) return;
  if (lsu_only) {
    fprintf(out(), "  (the server has no LSU %s)\n", quoted(c.lsu).c_str());
  } else {
    fprintf(out(), "  (no image %s dated %s in LSU %s)\n", quoted(c.image).c_str(),
            quoted(date).c_str(), quoted(c.lsu).c_str());
  }
}

int create_image(const Entries& e, const stsp_lsu_t& lsu, const Def& d, stsp_image** ih) {
  if (e.version == 9) return as<CreateV9>(e.create_image)(&lsu, &d.v9, 0, ih);
  return as<CreateV10>(e.create_image)(&lsu, &d.v10, 0, ih);
}

int open_image(const Entries& e, const stsp_lsu_t& lsu, const Def& d, int mode, stsp_image** ih) {
  if (e.version == 9) return as<OpenV9>(e.open_image)(&lsu, &d.v9, mode, ih);
  return as<OpenV10>(e.open_image)(&lsu, &d.v10, mode, ih);
}

int delete_image(const Entries& e, const stsp_lsu_t& lsu, const Def& d) {
  if (e.version == 9) return as<DeleteV9>(e.delete_image)(&lsu, &d.v9, 0);
  return as<DeleteV10>(e.delete_image)(&lsu, &d.v10, 0);
}

int image_size(const Entries& e, stsp_image* ih, uint64_t* size) {
  if (e.version == 9) {
    sts_image_info_v9_t info;
    memset(&info, 0, sizeof(info));
    const int rc = as<PropV9>(e.get_image_prop)(ih, &info);
    *size = info.imo_size;
    return rc;
  }
  sts_image_info_v10_t info;
  memset(&info, 0, sizeof(info));
  const int rc = as<PropV10>(e.get_image_prop)(ih, &info);
  *size = info.imo_size;
  return rc;
}

struct Listed {
  std::string basename, date;
};

// Walks the LSU's image list. Prints the open's result always, the other
// calls' when they fail or `verbose`.
int list_images(const Entries& e, const stsp_lsu_t& lsu, const Command& c, bool verbose,
                std::vector<Listed>* images) {
  stsp_image_list* list = nullptr;
  int rc = as<OpenList>(e.open_image_list)(&lsu, kListAll, &list);
  result_line("open_image_list(lsu " + quoted(c.lsu) + ")", rc);
  if (rc != 0) {
    explain_missing(rc, true, c, "");
    return rc;
  }
  for (;;) {
    Listed l;
    if (e.version == 9) {
      sts_image_def_v9_t d;
      memset(&d, 0, sizeof(d));
      rc = as<ListV9>(e.list_image)(list, &d);
      l = {field(d.img_basename, sizeof(d.img_basename)), field(d.img_date, sizeof(d.img_date))};
    } else {
      sts_image_def_v10_t d;
      memset(&d, 0, sizeof(d));
      rc = as<ListV10>(e.list_image)(list, &d);
      l = {field(d.img_basename, sizeof(d.img_basename)), field(d.img_date, sizeof(d.img_date))};
    }
    if (rc != 0) break;
    if (verbose) {
      fprintf(out(), "  image %s date %s\n", quoted(l.basename).c_str(), quoted(l.date).c_str());
    }
    images->push_back(l);
  }
  // The list's normal end is "no more entries".
  const int list_rc = rc == kNoMoreEntries ? 0 : rc;
  if (list_rc != 0 || verbose) result_line("list_image()", rc);
  rc = as<CloseList>(e.close_image_list)(list);
  if (rc != 0 || verbose) result_line("close_image_list()", rc);
  return list_rc != 0 ? list_rc : rc;
}

// The date of the newest image of c.image (c.date when given). Returns the
// exit status of a failure, or 0 with *date set.
int pick_date(const Entries& e, const stsp_lsu_t& lsu, const Command& c, std::string* date) {
  if (!c.date.empty()) {
    *date = c.date;
    return 0;
  }
  std::vector<Listed> all;
  if (list_images(e, lsu, c, false, &all) != 0) return 1;
  std::vector<std::string> dates;
  for (const Listed& l : all) {
    if (l.basename == c.image) dates.push_back(l.date);
  }
  if (dates.empty()) {
    fprintf(out(), "no image %s in LSU %s = %d (%s)\n", quoted(c.image).c_str(),
            quoted(c.lsu).c_str(), kFileNotFound, code_text(kFileNotFound));
    return 1;
  }
  *date = newest_date(dates);
  fprintf(out(), "newest image %s in LSU %s: date %s (of %zu)\n", quoted(c.image).c_str(),
          quoted(c.lsu).c_str(), quoted(*date).c_str(), dates.size());
  return 0;
}

// Engine totals before a backup, to tell the bytes it added.
bool engine_unique_bytes(const Command& c, uint64_t* unique, std::string* why) {
  std::string answer;
  if (!control_request(c.control_host, c.control_port, "stats", &answer, why)) return false;
  if (!key_u64(key_values(answer), "unique_bytes", unique)) {
    *why = "control port answered \"" + answer + "\" to \"stats\" (no unique_bytes)";
    return false;
  }
  return true;
}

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
}

int backup(const Entries& e, const stsp_lsu_t& lsu, const Command& c) {
  std::string date = c.date;
  if (date.empty()) date = std::to_string(static_cast<long long>(time(nullptr)));
  uint64_t unique_before = 0;
  if (c.control) {
    std::string why;
    if (!engine_unique_bytes(c, &unique_before, &why)) {
      fprintf(out(), "backup: %s; nothing was created\n", why.c_str());
      return 1;
    }
  }
  const Def def(c.image, date);
  stsp_image* ih = nullptr;
  int rc = create_image(e, lsu, def, &ih);
  result_line(image_call("create_image", c, date), rc);
  if (rc != 0) {
    explain_missing(rc, true, c, date);
    return 1;
  }
  const double start = now_seconds();
  Progress progress("backup", c.input_size, start);
  const BackupResult r = backup_loop(
      [&](char* buf, uint64_t len) -> int64_t {
        for (;;) {
          const ssize_t n = read(c.input_fd, buf, len);
          if (n >= 0) return n;
          if (errno != EINTR) return -errno;
        }
      },
      [&](const char* buf, uint64_t len, uint64_t offset, uint64_t* written) {
        *written = 0;
        return as<Write>(e.write_image)(ih, nullptr, const_cast<char*>(buf), len, offset, written);
      },
      c.io_size,
      [&](uint64_t bytes) {
        const std::string line = progress.update(bytes, now_seconds());
        if (!line.empty()) fprintf(stderr, "%s\n", line.c_str());
      });
  if (r.plugin_rc != 0) {
    result_line("write_image(offset " + std::to_string(r.bytes) + ")", r.plugin_rc);
  } else if (r.short_write) {
    flush_plugin_lines(0);
    fprintf(out(), "write_image took fewer bytes than given; %" PRIu64 " bytes in the image\n",
            r.bytes);
  } else if (r.input_error != 0) {
    flush_plugin_lines(0);
    fprintf(out(), "input error after %" PRIu64 " bytes of %s: %s\n", r.bytes, c.input_name.c_str(),
            strerror(r.input_error));
  }
  const uint32_t flag = r.complete_flag();
  rc = as<Close>(e.close_image)(ih, flag);
  result_line("close_image(complete " + std::to_string(flag) + ")", rc);
  const double seconds = now_seconds() - start;
  if (flag == 0) {
    fprintf(out(), "backup of %s FAILED: the image was closed incomplete (flag 0)\n",
            c.input_name.c_str());
    return 1;
  }
  if (rc != 0) {
    fprintf(out(), "backup of %s FAILED: the image's close was refused\n", c.input_name.c_str());
    return 1;
  }
  fprintf(out(), "backup of %s to %s/%s/%s: %s\n", c.input_name.c_str(), c.lsu.c_str(),
          c.image.c_str(), date.c_str(), figures(r.bytes, seconds).c_str());
  if (c.control) print_sim_figures(c, date, unique_before, r.bytes);
  return 0;
}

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

int restore(const Entries& e, const stsp_lsu_t& lsu, const Command& c) {
  std::string date;
  if (pick_date(e, lsu, c, &date) != 0) return 1;
  const Def def(c.image, date);
  stsp_image* ih = nullptr;
  int rc = open_image(e, lsu, def, kModeRead, &ih);
  result_line(image_call("open_image", c, date, ", read"), rc);
  if (rc != 0) {
    explain_missing(rc, false, c, date);
    return 1;
  }
  uint64_t size = 0;
  rc = image_size(e, ih, &size);
  result_line("get_image_prop()", rc);
  RestoreResult r;
  double seconds = 0;
  if (rc == 0) {
    fprintf(out(), "  image size %" PRIu64 " bytes\n", size);
    const double start = now_seconds();
    Progress progress("restore", size, start);
    r = restore_loop(
        [&](char* buf, uint64_t len, uint64_t offset, uint64_t* got) {
          *got = 0;
          return as<Read>(e.read_image)(ih, buf, len, offset, got);
        },
        size, [&](const char* buf, uint64_t len) { return write_all(c.output_fd, buf, len); },
        c.io_size,
        [&](uint64_t bytes) {
          const std::string line = progress.update(bytes, now_seconds());
          if (!line.empty()) fprintf(stderr, "%s\n", line.c_str());
        });
    seconds = now_seconds() - start;
    if (r.plugin_rc != 0) {
      result_line("read_image(offset " + std::to_string(r.bytes) + ")", r.plugin_rc);
    } else if (r.too_long) {
      flush_plugin_lines(0);
      fprintf(out(), "read_image answered more bytes than asked at offset %" PRIu64 "\n", r.bytes);
    } else if (r.output_error != 0) {
      flush_plugin_lines(0);
      fprintf(out(), "cannot write %s after %" PRIu64 " bytes: %s\n", c.output_name.c_str(),
              r.bytes, strerror(r.output_error));
    }
  }
  // A restore never changes the image: it stays complete whatever the
  // read did.
  const int close_rc = as<Close>(e.close_image)(ih, 1);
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

int list(const Entries& e, const stsp_lsu_t& lsu, const Command& c) {
  std::vector<Listed> all;
  const int rc = list_images(e, lsu, c, true, &all);
  if (rc != 0) return 1;
  fprintf(out(), "%zu image%s in LSU %s\n", all.size(), all.size() == 1 ? "" : "s",
          quoted(c.lsu).c_str());
  return 0;
}

int delete_command(const Entries& e, const stsp_lsu_t& lsu, const Command& c) {
  std::string date;
  if (pick_date(e, lsu, c, &date) != 0) return 1;
  const int rc = delete_image(e, lsu, Def(c.image, date));
  result_line(image_call("delete_image", c, date), rc);
  if (rc != 0) {
    explain_missing(rc, false, c, date);
    return 1;
  }
  return 0;
}

}  // namespace

bool image_entries(const stspi_api_t& api, Entries* e, std::string* missing) {
  struct Slot {
    stspi_op_t* into;
    const char* name;
    int v12, v9;  // slot at version 12; at 9, 10 and 11 (the same there)
  };
  const Slot slots[] = {
      {&e->create_image, "create_image", STSPI_V12_CREATE_IMAGE, STSPI_V9_CREATE_IMAGE},
      {&e->open_image, "open_image", STSPI_V12_OPEN_IMAGE, STSPI_V9_OPEN_IMAGE},
      {&e->delete_image, "delete_image", STSPI_V12_DELETE_IMAGE, STSPI_V9_DELETE_IMAGE},
      {&e->write_image, "write_image", STSPI_V12_WRITE_IMAGE, STSPI_V9_WRITE_IMAGE},
      {&e->read_image, "read_image", STSPI_V12_READ_IMAGE, STSPI_V9_READ_IMAGE},
      {&e->close_image, "close_image", STSPI_V12_CLOSE_IMAGE, STSPI_V9_CLOSE_IMAGE},
      {&e->get_image_prop, "get_image_prop", STSPI_V12_GET_IMAGE_PROP, STSPI_V9_GET_IMAGE_PROP},
      {&e->open_image_list, "open_image_list", STSPI_V12_OPEN_IMAGE_LIST, STSPI_V9_OPEN_IMAGE_LIST},
      {&e->list_image, "list_image", STSPI_V12_LIST_IMAGE, STSPI_V9_LIST_IMAGE},
      {&e->close_image_list, "close_image_list", STSPI_V12_CLOSE_IMAGE_LIST,
       STSPI_V9_CLOSE_IMAGE_LIST},
      {&e->copy_extent, "copy_extent", STSPI_V12_COPY_EXTENT, STSPI_V9_COPY_EXTENT},
  };
  static_assert(STSPI_V10_CREATE_IMAGE == STSPI_V9_CREATE_IMAGE &&
                    STSPI_V11_CREATE_IMAGE == STSPI_V9_CREATE_IMAGE &&
                    STSPI_V10_LIST_IMAGE == STSPI_V9_LIST_IMAGE &&
                    STSPI_V11_OPEN_IMAGE_LIST == STSPI_V9_OPEN_IMAGE_LIST &&
                    STSPI_V11_GET_IMAGE_PROP == STSPI_V9_GET_IMAGE_PROP,
                "the image slots of versions 9 to 11 are one set");
  if (api.spx_version < 9 || api.spx_version > 12 || api.spx_ep == nullptr) {
    *missing = "an entry table of version " + std::to_string(api.spx_version);
    return false;
  }
  e->version = api.spx_version;
  for (const Slot& s : slots) {
    *s.into = api.spx_ep[api.spx_version == 12 ? s.v12 : s.v9];
    if (*s.into == nullptr) {
      *missing = s.name;
      return false;
    }
  }
  if (api.spx_version >= 10) {
    e->include_in_image =
        api.spx_ep[api.spx_version == 12 ? STSPI_V12_INCLUDE_IN_IMAGE : STSPI_V10_INCLUDE_IN_IMAGE];
  }
  return true;
}

int run_command(const Entries& e, stsp_server* sh, const Command& c) {
  // The host's reference to the LSU: the server handle and the name; the
  // appliance judges the name at the first call that carries it.
  stsp_lsu_t lsu;
  memset(&lsu, 0, sizeof(lsu));
  lsu.sl_server_handle = sh;
  put(lsu.sl_lsu_name, sizeof(lsu.sl_lsu_name), c.lsu);
  if (c.name == "backup") return backup(e, lsu, c);
  if (c.name == "restore") return restore(e, lsu, c);
  if (c.name == "list") return list(e, lsu, c);
  if (c.name == "synth") return synth(e, lsu, c);
  if (c.name == "copy") return copy_command(e, sh, c);
  return delete_command(e, lsu, c);
}

int pick_image_date(const Entries& e, const stsp_lsu_t& lsu, const Command& c, std::string* date) {
  return pick_date(e, lsu, c, date);
}
int open_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                     const std::string& date, int mode, stsp_image** ih) {
  return open_image(e, lsu, Def(basename, date), mode, ih);
}
int create_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                       const std::string& date, stsp_image** ih) {
  return create_image(e, lsu, Def(basename, date), ih);
}
int image_size_of(const Entries& e, stsp_image* ih, uint64_t* size) {
  return image_size(e, ih, size);
}
double monotonic_seconds() { return now_seconds(); }

}  // namespace korvane_host
