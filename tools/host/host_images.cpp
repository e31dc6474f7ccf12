// What korvane-host's image commands share. See host_images.h.
#include "tools/host/host_images.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/host/host_commands.h"
#include "tools/host/host_parse.h"
#include "tools/host/host_report.h"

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
using PropByNameV9 = int (*)(const stsp_lsu_t*, const sts_image_def_v9_t*, sts_image_info_v9_t*);
using PropByNameV10 = int (*)(const stsp_lsu_t*, const sts_image_def_v10_t*, sts_image_info_v10_t*);
using ListV9 = int (*)(stsp_image_list*, sts_image_def_v9_t*);
using ListV10 = int (*)(stsp_image_list*, sts_image_def_v10_t*);
using OpenList = int (*)(const stsp_lsu_t*, sts_uint32_t, stsp_image_list**);
using CloseList = int (*)(stsp_image_list*);

constexpr sts_uint32_t kListAll = 0;  // the list type: every image of the LSU

// Gives a table entry its real signature. The compiler cannot check the choice: F must be the type
// of that slot at the plug-in's version, or the call is undefined.
template <typename F>
F as(stspi_op_t op) {
  return reinterpret_cast<F>(op);
}

// Copies `text` into a fixed field; the caller checked that it fits.
void put(char* field, size_t size, const std::string& text) {
  // Clearing the field first supplies the terminating NUL. With a field of 8 bytes, 7 characters
  // are copied whole and 8 or more are cut to 7.
  memset(field, 0, size);
  memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

// One image definition in the layout of the plug-in's interface version.
struct Def {
  sts_image_def_v9_t v9;
  sts_image_def_v10_t v10;
  // Both layouts are filled from the same strings, so a caller picks one by e.version only at the
  // call itself.
  Def(const std::string& basename, const std::string& date) {
    memset(&v9, 0, sizeof(v9));
    memset(&v10, 0, sizeof(v10));
    // Must follow the memset, which would clear it again. Only the version-10 layout has this
    // member set.
    v10.img_version = STS_IMAGE_DEF_V10_VERSION;
    put(v9.img_basename, sizeof(v9.img_basename), basename);
    put(v9.img_date, sizeof(v9.img_date), date);
    put(v10.img_basename, sizeof(v10.img_basename), basename);
    put(v10.img_date, sizeof(v10.img_date), date);
  }
};

// strnlen stops at the field's end, so a field filled to its last byte without a NUL is still read
// within bounds.
std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

}  // namespace

// Looks up each entry by the slot number of the plug-in's version. On false, e may be partly
// filled, so it is usable only after true.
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
      {&e->get_image_prop_byname, "get_image_prop_byname", STSPI_V12_GET_IMAGE_PROP_BYNAME,
       STSPI_V9_GET_IMAGE_PROP_BYNAME},
      {&e->open_image_list, "open_image_list", STSPI_V12_OPEN_IMAGE_LIST, STSPI_V9_OPEN_IMAGE_LIST},
      {&e->list_image, "list_image", STSPI_V12_LIST_IMAGE, STSPI_V9_LIST_IMAGE},
      {&e->close_image_list, "close_image_list", STSPI_V12_CLOSE_IMAGE_LIST,
       STSPI_V9_CLOSE_IMAGE_LIST},
      {&e->copy_extent, "copy_extent", STSPI_V12_COPY_EXTENT, STSPI_V9_COPY_EXTENT},
  };
  // The table above holds a single number for versions 9 to 11. The build stops here if the
  // header's numbers for these slots ever differ.
  static_assert(STSPI_V10_CREATE_IMAGE == STSPI_V9_CREATE_IMAGE &&
                    STSPI_V11_CREATE_IMAGE == STSPI_V9_CREATE_IMAGE &&
                    STSPI_V10_LIST_IMAGE == STSPI_V9_LIST_IMAGE &&
                    STSPI_V11_OPEN_IMAGE_LIST == STSPI_V9_OPEN_IMAGE_LIST &&
                    STSPI_V11_GET_IMAGE_PROP == STSPI_V9_GET_IMAGE_PROP &&
                    STSPI_V10_GET_IMAGE_PROP_BYNAME == STSPI_V9_GET_IMAGE_PROP_BYNAME &&
                    STSPI_V11_GET_IMAGE_PROP_BYNAME == STSPI_V9_GET_IMAGE_PROP_BYNAME,
                "the image slots of versions 9 to 11 are one set");
  // Checked before any slot is read, because the slot numbers are known for these versions only. A
  // null table is reported with the same words.
  if (api.spx_version < 9 || api.spx_version > 12 || api.spx_ep == nullptr) {
    *missing = "an entry table of version " + std::to_string(api.spx_version);
    return false;
  }
  e->version = api.spx_version;
  // The walk ends at the first empty slot, so *missing names the earliest one in the order of the
  // table above.
  for (const Slot& s : slots) {
    *s.into = api.spx_ep[api.spx_version == 12 ? s.v12 : s.v9];
    if (*s.into == nullptr) {
      *missing = s.name;
      return false;
    }
  }
  // Kept out of the required slots: an empty one does not fail the lookup. At version 9 the member
  // is not touched and stays null in a fresh Entries.
  if (api.spx_version >= 10) {
    e->include_in_image =
        api.spx_ep[api.spx_version == 12 ? STSPI_V12_INCLUDE_IN_IMAGE : STSPI_V10_INCLUDE_IN_IMAGE];
  }
  return true;
}

// The record is returned by value and only borrows sh, so the server must stay open as long as the
// record is used.
stsp_lsu_t lsu_record(stsp_server* sh, const std::string& name) {
  stsp_lsu_t lsu;
  memset(&lsu, 0, sizeof(lsu));
  lsu.sl_server_handle = sh;
  put(lsu.sl_lsu_name, sizeof(lsu.sl_lsu_name), name);
  return lsu;
}

// The definition is a local that lasts for the call. Version 9 gets the v9 layout; 10, 11 and 12
// share the v10 one. The same split returns in each call below.
int create_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                       const std::string& date, stsp_image** ih) {
  const Def d(basename, date);
  if (e.version == 9) return as<CreateV9>(e.create_image)(&lsu, &d.v9, 0, ih);
  return as<CreateV10>(e.create_image)(&lsu, &d.v10, 0, ih);
}

int open_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                     const std::string& date, int mode, stsp_image** ih) {
  const Def d(basename, date);
  if (e.version == 9) return as<OpenV9>(e.open_image)(&lsu, &d.v9, mode, ih);
  return as<OpenV10>(e.open_image)(&lsu, &d.v10, mode, ih);
}

// Works from the names alone: no image has to be open, and there is no handle to close afterwards.
int delete_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                       const std::string& date) {
  const Def d(basename, date);
  if (e.version == 9) return as<DeleteV9>(e.delete_image)(&lsu, &d.v9, 0);
  return as<DeleteV10>(e.delete_image)(&lsu, &d.v10, 0);
}

// *size is set even when the call fails. The record is cleared first, so it then holds 0 unless
// the plug-in wrote something; look at the return code before the size.
int image_size_of(const Entries& e, stsp_image* ih, uint64_t* size) {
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

// Asks by definition, so no handle is opened. Complete is one bit of the flags: 0x6 has 0x4 set
// and counts as complete, 0x3 does not. As with the size, *state is written on failure too.
int image_state_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                      const std::string& date, ImageState* state) {
  const Def d(basename, date);
  if (e.version == 9) {
    sts_image_info_v9_t info;
    memset(&info, 0, sizeof(info));
    const int rc = as<PropByNameV9>(e.get_image_prop_byname)(&lsu, &d.v9, &info);
    *state = {info.imo_size, (info.imo_flags & kImageComplete) != 0};
    return rc;
  }
  sts_image_info_v10_t info;
  memset(&info, 0, sizeof(info));
  const int rc = as<PropByNameV10>(e.get_image_prop_byname)(&lsu, &d.v10, &info);
  *state = {info.imo_size, (info.imo_flags & kImageComplete) != 0};
  return rc;
}

// Opens the list, takes one entry per call until a code other than 0, then closes it. Entries are
// appended to *images, and those read before a failure stay there.
int list_images(const Entries& e, const stsp_lsu_t& lsu, const Command& c, bool verbose,
                std::vector<Listed>* images) {
  stsp_image_list* list = nullptr;
  int rc = as<OpenList>(e.open_image_list)(&lsu, kListAll, &list);
  result_line("open_image_list(lsu " + quoted(c.lsu) + ")", rc);
  if (rc != 0) {
    // No list was opened, so this return has none to close.
    explain_missing(rc, true, c, "");
    return rc;
  }
  for (;;) {
    // The record is cleared anew for each entry, so nothing of a longer earlier name can remain
    // behind a shorter one.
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
    // Tested before the append: the call that reports the end brings no entry.
    if (rc != 0) break;
    images->push_back(l);
  }
  // The list's normal end is "no more entries".
  const int list_rc = rc == kNoMoreEntries ? 0 : rc;
  // Prints the raw rc, so a verbose walk shows 2060013 at its normal end although list_rc is 0.
  if (list_rc != 0 || verbose) result_line("list_image()", rc);
  // The list is closed whether the walk ended or failed. rc is reused here, which is why the
  // walk's result was saved in list_rc.
  rc = as<CloseList>(e.close_image_list)(list);
  if (rc != 0 || verbose) result_line("close_image_list()", rc);
  // A failed walk outranks a failed close; the close's code is returned only when the walk went
  // well.
  return list_rc != 0 ? list_rc : rc;
}

int pick_image_date(const Entries& e, const stsp_lsu_t& lsu, const Command& c, std::string* date) {
  // A given date is taken as it is, without asking the server; whether such an image exists shows
  // at the caller's next call.
  if (!c.date.empty()) {
    *date = c.date;
    return 0;
  }
  std::vector<Listed> all;
  if (list_images(e, lsu, c, false, &all) != 0) return 1;
  std::vector<std::string> dates;
  for (const Listed& l : all) {
    // The list covers the whole LSU, so other basenames are passed over; the match is exact.
    if (l.basename == c.image) dates.push_back(l.date);
  }
  // Also keeps an empty list from newest_date. The code is printed in the form of a call's result,
  // but what is returned is the exit status 1.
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

// extra goes in right before the closing parenthesis and has to bring its own ", ".
std::string image_call(const char* entry, const Command& c, const std::string& date,
                       const char* extra) {
  return std::string(entry) + "(lsu " + quoted(c.lsu) + ", image " + quoted(c.image) + ", date " +
         quoted(date) + extra + ")";
}

void explain_missing(int rc, bool lsu_only, const Command& c, const std::string& date) {
  // Both codes are read as "no such entry". Any other code prints nothing, so callers can pass
  // whatever failure they got.
  if (rc != kNoMoreEntries && rc != kFileNotFound) return;
  if (lsu_only) {
    fprintf(out(), "  (the server has no LSU %s)\n", quoted(c.lsu).c_str());
  } else {
    fprintf(out(), "  (no image %s dated %s in LSU %s)\n", quoted(c.image).c_str(),
            quoted(date).c_str(), quoted(c.lsu).c_str());
  }
}

// Quotes inside s are not escaped; the result is meant for messages.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string date_now() { return std::to_string(static_cast<long long>(time(nullptr))); }

// Only differences between two readings mean anything. Setting the system's time does not disturb
// them. 2 s and 500000000 ns give 2.5.
double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace korvane_host
