/*
 * Answers one report request: reads the kind's name, has the session's maintenance port generate
 * the report, and writes the items followed by the status. Each step runs only if the one before
 * it succeeded, with the error carried in the frame's `es`. The report and the published
 * observation are held by guards, so they are released on a raise too. The channel tables must
 * agree with those of the client half.
 */
#include "zarnel/admin/zn_trans_report_server.h"

#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings_array.h"

namespace {

// The kinds a client may ask for, by their names on the wire.
constexpr u32 kServedKinds[] = {ZN_REPORT_KIND_SUMMARY, ZN_REPORT_KIND_QUICK,
                                ZN_REPORT_KIND_INDEX,   ZN_REPORT_KIND_SETTINGS,
                                ZN_REPORT_KIND_FULL,    ZN_REPORT_KIND_STATS};

// Case matters: an older client's "full" is not this server's "Full".
bool kind_of(const char* name, u32* kind) {
  for (u32 k : kServedKinds) {
    if (std::strcmp(zn_report_kind_wire_name(k), name) != 0) continue;
    *kind = k;
    return true;
  }
  return false;
}

// Where each item of the report goes.
struct Channels {
  u16 fields, statistics, settings, states, times;
  bool marker;  // Report's IndexTree marker on 7
};
// ReportSet has no marker because its channel 7 carries the statistics' neighbour, the settings
// array.
constexpr Channels kReport = {3, 4, 5, 6, 8, true};
constexpr Channels kReportSet = {5, 6, 7, 8, 9, false};

// Most significant byte first: 0x01020304 goes out as 01 02 03 04. The channel isn't ended, so
// further values can follow on it.
void write_u32_x(transact_t* t, u16 ch, u32 v) {
  const u8 b[4] = {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
                   static_cast<u8>(v)};
  tr_write_x(t, ch, b, 4);
}

// The items in their fixed order; the first failure stops the rest.
u64 send_report_x(transact_t* t, const zn_report* report, u32 kind, const Channels& c, bool set) {
  const char* root = report->root_directory.c_str();
  if (set) {
    // The version word 1 and the root directory's length come ahead of the path, which moves the
    // path from channel 2 to 4.
    write_u32_x(t, 2, 1);
    write_u32_x(t, 3, static_cast<u32>(report->root_directory.size()));
    tr_write_x(t, 4, root, report->root_directory.size());
  } else {
    tr_write_x(t, 2, root, report->root_directory.size());
  }
  // Four values in index order, 16 bytes in all, which is the least the client accepts as times.
  for (u32 i = ZN_REPORT_TIME_CREATED; i <= ZN_REPORT_TIME_SERVER_START; i++)
    write_u32_x(t, c.times, report->times[i]);
  zn_trans_write_u64_array_x(t, c.fields, ZN_REPORT_FIELD_COUNT, report->fields);
  zn_trans_write_u64_array_x(t, c.statistics, ZN_REPORT_STATISTIC_COUNT, report->statistics);
  if (u64 es = zn_settings_array_send(report->settings, t, c.settings)) return es;
  zn_trans_write_u64_array_x(t, c.states, ZN_REPORT_STATE_COUNT, report->states);
  if (c.marker && kind == ZN_REPORT_KIND_INDEX) write_u32_x(t, 7, 0);
  return 0;
}

// Removes the observation however the half ends.
struct Observation {
  hx_observe_t* observe;
  ~Observation() {
    // Without an observation object nothing was published. A removal error is dropped, as a
    // destructor has no way to return it.
    if (observe == nullptr) return;
    if (u64 es = hx_observe_remove(observe, "Report Type", 0)) es_free(es);
  }
};

// A report freed however the half ends, a package raise included.
struct ReportHolder {
  zn_report* report = zn_report_create();
  ReportHolder() = default;
  ReportHolder(const ReportHolder&) = delete;
  ReportHolder& operator=(const ReportHolder&) = delete;
  ~ReportHolder() { zn_report_destroy(report); }
};

}  // namespace

int zn_trans_report_server(transact_t* t, log_object* log, zn::session_port* session,
                           u32 server_start_time, bool set) {
  hx_observe_t* observe = tr_get_observe(t);
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    char name[ZN_TRANS_WORD_SIZE];
    zn_trans_read_word_x(t, 1, name);
    if (observe != nullptr) hx_observe_set_value(observe, "Report Type", name, 0);
    const Observation observation{observe};
    u32 kind = 0;
    const ReportHolder holder;
    zn_report* report = holder.report;
    zn_admin_port port;
    if (!kind_of(name, &kind)) {
      *es = es_create(ZN_ERROR_NOT_SUPPORTED,
                      "The server received an unknown report type. Try upgrading the server.");
    } else {
      *es = port.open(session, observe);
    }
    // Skipped for a refused name or a port that didn't open, so the port is asked only for known
    // kinds.
    if (!*es) *es = port->generate_report(log, kind, report);
    // Released before the reply is written, so the port isn't held while data goes to the client.
    port.reset();
    if (!*es) {
      // Set after generation, so it replaces whatever the port left in this slot.
      report->times[ZN_REPORT_TIME_SERVER_START] = server_start_time;
      *es = send_report_x(t, report, kind, set ? kReportSet : kReport, set);
    }
    // Written after the items but on channels of its own, so the client can still read it first.
    zn_trans_send_error_x(t, *es, 0, 1);
    if (*es) {
      zn_trans_log_error_stack(log, *es);
      // Freed and cleared once sent and logged, so the frame sees no error left to handle.
      es_free(*es);
      *es = 0;
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
