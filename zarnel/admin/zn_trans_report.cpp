/*
 * Fetches a report from a server in one transaction and fills the caller's object with it. Both
 * public functions run the same exchange and differ only in the request word and in the channel
 * table that tells the reader where each item stands. The status is read first, and the items only
 * if it is good. The report is filled step by step, so after an error it may already hold the root
 * directory, the times or some arrays.
 */
#include "zarnel/admin/zn_trans_report.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings_array.h"

namespace {

// Where each item of the reply stands.
struct Channels {
  u16 root, fields, statistics, settings, states, times;
  u16 marker;  // 0: none
};
// Times come before the marker in the struct, hence 8 before 7.
constexpr Channels kReport = {2, 3, 4, 5, 6, 8, 7};
constexpr Channels kReportSet = {4, 5, 6, 7, 8, 9, 0};

u64 values_error() { return es_create(ZN_ERROR_NETWORK, "Error retrieving report values."); }

// Channel 0 means the layout has no such item; without this test the status channel could be taken
// for a marker.
bool has_data(transact_t* t, u16 ch) { return ch != 0 && tr_bytes_available(t, ch) > 0; }

// A failed read yields 0 and its error is dropped, so callers check the byte count beforehand.
u32 queued_u32_x(transact_t* t, u16 ch) {
  u32 v = 0;
  if (u64 es = tr_read_queued_u32(t, ch, &v)) es_free(es);
  return v;
}

u64 read_reply_x(transact_t* t, const Channels& c, zn_report* report) {
  // A server that answered well but sent none of these speaks another
  // version of the exchange.
  if (!has_data(t, c.statistics) && !has_data(t, c.states) && !has_data(t, c.marker)) {
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "The client and server report transactions are incompatible.\nTry upgrading "
                     "the server.");
  }
  const zn_trans_rope root;
  if (!zn_trans_read_text_x(t, c.root, root.get())) return values_error();
  report->root_directory.assign(rope_cstr(root.get()), rope_length(root.get()));
  // An older server sends no times: they stay 0.
  if (tr_bytes_available(t, c.times) >= 16) {
    // Four values of 4 bytes make the 16 tested above; with fewer bytes none is read, so the times
    // are never half filled.
    for (u32 i = ZN_REPORT_TIME_CREATED; i <= ZN_REPORT_TIME_SERVER_START; i++)
      report->times[i] = queued_u32_x(t, c.times);
  }
  u64 read = 0;
  if (!zn_trans_read_u64_array_clipped_x(t, c.fields, ZN_REPORT_FIELD_COUNT, report->fields,
                                         &read) ||
      !zn_trans_read_u64_array_clipped_x(t, c.statistics, ZN_REPORT_STATISTIC_COUNT,
                                         report->statistics, &read) ||
      !zn_trans_read_u64_array_clipped_x(t, c.states, ZN_REPORT_STATE_COUNT, report->states, &read))
    return values_error();
  // Unlike the arrays, this call brings its own error, which is marked as a network error instead
  // of being replaced.
  u64 es = zn_settings_array_receive(report->settings, t, c.settings);
  if (es) zn_trans_mark_network_error(&es);
  return es;
}

u64 report_client(transact_t* t, u32 kind, zn_report* report, bool set) {
  const char* wire = zn_report_kind_wire_name(kind);
  HX_ASSERT(wire != nullptr, "Unknown type.");
  HX_ASSERT(zn_report_check(report), "Report is NULL.");
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, set ? "ReportSet" : "Report");
    tr_write_string_x(t, 1, wire);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    if (*es == 0) *es = read_reply_x(t, set ? kReportSet : kReport, report);
    tr_end_x(t);
  });
}

}  // namespace

u64 zn_trans_report_client(transact_t* t, u32 kind, zn_report* report) {
  return report_client(t, kind, report, false);
}

u64 zn_trans_report_set_client(transact_t* t, u32 kind, zn_report* report) {
  return report_client(t, kind, report, true);
}
