// korvane-host's lsus command: the server's LSUs, each with its
// properties, and where the table offers them its replication partners
// (version 11 and up) and retention properties (version 12). See
// host_commands.h.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/host/host_commands.h"
#include "tools/host/host_report.h"

namespace korvane_host {

namespace {

using OpenLsuList = int (*)(stsp_server*, const void*, stsp_lsu_list**);
using ListLsu = int (*)(stsp_lsu_list*, char*);
using CloseLsuList = int (*)(stsp_lsu_list*);
using PropV9 = int (*)(const stsp_lsu_t*, sts_lsu_info_v9_t*);
using PropV11 = int (*)(const stsp_lsu_t*, sts_lsu_info_v11_t*);
using Replication = int (*)(const stsp_lsu_t*, sts_uint32_t, sts_lsu_repl_prop_t*, sts_uint32_t,
                            sts_lsu_repl_prop_t*);
using Worm = int (*)(const stsp_lsu_t*, sts_lsu_worm_prop_t*);

// Partner slots offered on each side; a plug-in drops partners beyond them.
constexpr sts_uint32_t kPartnerSlots = 16;

// Table slots all share the untyped stspi_op_t, so the caller must name the true signature as F.
// The cast checks nothing: an F that does not fit the slot makes the call undefined.
template <typename F>
F as(stspi_op_t op) {
  return reinterpret_cast<F>(op);
}

// Reads at most `size` bytes, because a fixed-size record field that is full need not hold a NUL.
// strnlen then returns `size` and the whole field is shown.
std::string quoted(const char* text, size_t size) {
  return "\"" + std::string(text, strnlen(text, size)) + "\"";
}

// The LSU entries of the plug-in's table; NULL where its version has none.
struct LsuEntries {
  // The operating version from the filled record. It picks the slot numbers in lsu_entries and the
  // properties layout in lsu_props.
  sts_uint64_t version = 0;
  stspi_op_t open_list = nullptr, list = nullptr, close_list = nullptr, prop = nullptr;
  // Optional: show_lsu skips the part whose entry is null, while run_lsus refuses a table lacking
  // one of the four entries above.
  stspi_op_t replication = nullptr, worm = nullptr;
};

// Copies the needed slots out of the table once, so that only this function depends on slot
// numbers. The others test the copied pointers for null.
LsuEntries lsu_entries(const stspi_api_t& api) {
  // The else branch below reads tables of versions 9 and 10 through the V11 slot names. That holds
  // only while the numbers agree, so a header change that moves one stops the build here.
  static_assert(STSPI_V9_OPEN_LSU_LIST == STSPI_V11_OPEN_LSU_LIST &&
                    STSPI_V10_LIST_LSU == STSPI_V11_LIST_LSU &&
                    STSPI_V9_CLOSE_LSU_LIST == STSPI_V11_CLOSE_LSU_LIST &&
                    STSPI_V10_GET_LSU_PROP_BYNAME == STSPI_V11_GET_LSU_PROP_BYNAME,
                "the LSU slots of versions 9 to 11 are one set");
  LsuEntries e;
  e.version = api.spx_version;
  const stspi_op_t* ep = api.spx_ep;
  // Version 12 has its own constants for these slots, so its table must not be read with the V11
  // numbers.
  if (e.version == 12) {
    e.open_list = ep[STSPI_V12_OPEN_LSU_LIST];
    e.list = ep[STSPI_V12_LIST_LSU];
    e.close_list = ep[STSPI_V12_CLOSE_LSU_LIST];
    e.prop = ep[STSPI_V12_GET_LSU_PROP_BYNAME];
    e.replication = ep[STSPI_V12_GET_LSU_REPLICATION_PROP];
    e.worm = ep[STSPI_V12_GET_LSU_WORM_PROP_BYNAME];
  } else {
    e.open_list = ep[STSPI_V11_OPEN_LSU_LIST];
    e.list = ep[STSPI_V11_LIST_LSU];
    e.close_list = ep[STSPI_V11_CLOSE_LSU_LIST];
    e.prop = ep[STSPI_V11_GET_LSU_PROP_BYNAME];
    // Below 11 this slot is not read, and `replication` stays null. `worm` stays null for all
    // versions on this branch.
    if (e.version == 11) e.replication = ep[STSPI_V11_GET_LSU_REPLICATION_PROP];
  }
  return e;
}

// What the properties line shows, from either layout.
struct Props {
  std::string server, label;
  uint64_t capacity = 0, used = 0;
};

// Fills `p` whatever the call returns. The record is zeroed first, so fields the plug-in leaves
// alone come out as empty text and 0. The caller must check the code before it shows them.
int lsu_props(const LsuEntries& e, const stsp_lsu_t& lsu, Props* p) {
  if (e.version >= 11) {
    sts_lsu_info_v11_t info;
    memset(&info, 0, sizeof(info));
    const int rc = as<PropV11>(e.prop)(&lsu, &info);
    // An older appliance answers in the version-9 layout under the leading
    // word 9; both layouts put the server, the name and the counters at the
    // same places, the label too.
    p->server = quoted(info.u.lsu_v11.lsu_server, sizeof(info.u.lsu_v11.lsu_server));
    p->label = quoted(info.u.lsu_v11.lsu_def.lsu.lsu_text1024,
                      sizeof(info.u.lsu_v11.lsu_def.lsu.lsu_text1024));
    // Counter 0 is taken as the capacity and counter 2 as the bytes used, here and in the
    // version-9 branch alike.
    p->capacity = info.u.lsu_v11.lsu_counters[0];
    p->used = info.u.lsu_v11.lsu_counters[2];
    return rc;
  }
  sts_lsu_info_v9_t info;
  memset(&info, 0, sizeof(info));
  const int rc = as<PropV9>(e.prop)(&lsu, &info);
  p->server = quoted(info.lsu_server, sizeof(info.lsu_server));
  p->label = quoted(info.lsu_def.lsu_text1024, sizeof(info.lsu_def.lsu_text1024));
  p->capacity = info.lsu_counters[0];
  p->used = info.lsu_counters[2];
  return rc;
}

// One LSU's lines. Returns false when a call failed.
bool show_lsu(const LsuEntries& e, stsp_server* sh, const char* name) {
  stsp_lsu_t lsu;
  // The call takes the LSU by server handle and name. Zeroing the record first means no other
  // field carries stack garbage into the plug-in.
  memset(&lsu, 0, sizeof(lsu));
  lsu.sl_server_handle = sh;
  // Bounded by the field: a longer name is cut, and the result still ends in a NUL.
  snprintf(lsu.sl_lsu_name, sizeof(lsu.sl_lsu_name), "%s", name);
  const std::string who = quoted(name, STS_MAX_LSUNAME);
  bool ok = true;
  Props p;
  int rc = lsu_props(e, lsu, &p);
  // Without properties there is no main line to hang the details on, so the LSU ends here. The
  // optional calls further down only clear `ok` when they fail, and the rest is still shown.
  if (rc != 0) {
    result_line("get_lsu_prop_byname(lsu " + who + ")", rc);
    return false;
  }
  // A capacity of 0 shows as 0% instead of dividing by zero. The division is done in double, so
  // 250 used of 1000 gives 25, where integer division would give 0.
  const double share =
      p.capacity == 0 ? 0.0 : 100.0 * static_cast<double>(p.used) / static_cast<double>(p.capacity);
  fprintf(out(),
          "  lsu %s: server %s, capacity %" PRIu64 " bytes, used %" PRIu64
          " bytes (%.0f%%), label %s\n",
          who.c_str(), p.server.c_str(), p.capacity, p.used, share, p.label.c_str());
  if (e.worm != nullptr) {
    sts_lsu_worm_prop_t w;
    memset(&w, 0, sizeof(w));
    rc = as<Worm>(e.worm)(&lsu, &w);
    if (rc != 0) {
      result_line("get_lsu_worm_prop_byname(lsu " + who + ")", rc);
      ok = false;
    } else {
      fprintf(out(),
              "    retention: flags 0x%x, indelible minimum %" PRId64 " s, maximum %" PRId64
              " s, user info %s\n",
              w.lw_worm_flags, static_cast<int64_t>(w.lw_indelible_minimum_interval),
              static_cast<int64_t>(w.lw_indelible_maximum_interval),
              quoted(w.lw_user_info, sizeof(w.lw_user_info)).c_str());
    }
  }
  if (e.replication != nullptr) {
    // Slots the plug-in fills keep a server name; the others stay empty.
    std::vector<sts_lsu_repl_prop_t> sources(kPartnerSlots), targets(kPartnerSlots);
    // Must be zero before the call: the loop below tells a filled slot from an unused one only by
    // the first byte of lrp_server.
    memset(sources.data(), 0, sources.size() * sizeof(sts_lsu_repl_prop_t));
    memset(targets.data(), 0, targets.size() * sizeof(sts_lsu_repl_prop_t));
    rc = as<Replication>(e.replication)(&lsu, kPartnerSlots, sources.data(), kPartnerSlots,
                                        targets.data());
    if (rc != 0) {
      result_line("get_lsu_replication_prop(lsu " + who + ")", rc);
      ok = false;
    } else {
      int partners = 0;
      // Walks the sources first, then the targets. `side` points at one of the two vectors, and
      // comparing it with &sources picks the word to print.
      for (const auto* side : {&sources, &targets}) {
        for (const sts_lsu_repl_prop_t& r : *side) {
          // Skips the slot but goes on, so a filled slot after an empty one is still listed.
          if (r.lrp_server[0] == '\0') continue;
          ++partners;
          fprintf(out(), "    replication %s: server %s, lsu %s\n",
                  side == &sources ? "source" : "target",
                  quoted(r.lrp_server, sizeof(r.lrp_server)).c_str(),
                  quoted(r.lrp_lsu, sizeof(r.lrp_lsu)).c_str());
        }
      }
      if (partners == 0) fprintf(out(), "    replication: no partners\n");
    }
  }
  return ok;
}

}  // namespace

// Opens the list, shows each LSU while the list is still open, then closes it. One LSU's failure
// does not stop the walk; it is remembered in `ok` and turns the exit status into 1.
int run_lsus(const Context& ctx, const Command&) {
  const stspi_api_t& api = *ctx.api;
  stsp_server* sh = ctx.server;
  const LsuEntries e = lsu_entries(api);
  // Checked before anything is opened, so this early return leaves nothing to close.
  if (e.open_list == nullptr || e.list == nullptr || e.close_list == nullptr || e.prop == nullptr) {
    fprintf(out(), "the plug-in's table of version %" PRIu64 " offers no LSU list entries\n",
            e.version);
    return 1;
  }
  stsp_lsu_list* list = nullptr;
  int rc = as<OpenLsuList>(e.open_list)(sh, nullptr, &list);
  result_line("open_lsu_list(every LSU)", rc);
  // No list was opened, so close_lsu_list must not be called on this path.
  if (rc != 0) return 1;
  bool ok = true;
  size_t count = 0;
  char name[STS_MAX_LSUNAME];
  for (;;) {
    // Cleared for each entry so that no tail of a longer previous name is left in the buffer.
    memset(name, 0, sizeof(name));
    rc = as<ListLsu>(e.list)(list, name);
    // Any nonzero code ends the loop, the normal end included. `rc` keeps the code for the test
    // after the loop.
    if (rc != 0) break;
    ++count;
    // show_lsu stands on the left of && so that it runs even when `ok` is already false. Swapped,
    // the first failure would silence all later LSUs.
    ok = show_lsu(e, sh, name) && ok;
  }
  // The list's normal end is "no more entries".
  if (rc != kNoMoreEntries) {
    result_line("list_lsu()", rc);
    ok = false;
  }
  // Reached after a failed list_lsu too, so an opened list is closed on both ways out of the loop.
  rc = as<CloseLsuList>(e.close_list)(list);
  result_line("close_lsu_list()", rc);
  if (rc != 0) ok = false;
  // Counts the names the list returned, including LSUs whose properties could not be read.
  fprintf(out(), "%zu LSU%s on the server\n", count, count == 1 ? "" : "s");
  return ok ? 0 : 1;
}

}  // namespace korvane_host
