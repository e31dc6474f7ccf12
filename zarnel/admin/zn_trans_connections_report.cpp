/*
 * Fetches the connection summaries in one exchange: the request and EOT go out, the server's whole
 * answer is awaited, then its status is checked and the records are decoded. Decoding relies on
 * that wait, because it reads only bytes already queued and treats missing ones as a network
 * error.
 */
#include "zarnel/admin/zn_trans_connections_report.h"

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

namespace {

u64 short_reply() {
  u64 es = 0;
  zn_trans_mark_network_error(&es);
  return es;
}

// A u32 length and that many bytes, all of them already queued: a length
// beyond what arrived is a short reply, never a wait or an allocation.
bool read_text(transact_t* t, u16 ch, std::string* out) {
  u32 length = 0;
  if (u64 es = tr_read_queued_u32(t, ch, &length)) {
    es_free(es);
    return false;
  }
  if (tr_bytes_available(t, ch) < length) return false;
  out->resize(length);
  return length == 0 || tr_read(t, ch, out->data(), length) == length;
}

// The count is not used to reserve memory. If it says 1000 and only two records arrived, the third
// read fails and ends the loop.
u64 read_reply(transact_t* t, u32* time, std::vector<zn_connection_summary>* summaries) {
  u32 count = 0;
  u64 es = tr_read_queued_u32(t, 2, time);
  if (!es) es = tr_read_queued_u32(t, 3, &count);
  if (es) {
    zn_trans_mark_network_error(&es);
    return es;
  }
  for (u32 i = 0; i < count; i++) {
    zn_connection_summary s;
    if (!read_text(t, 6, &s.id) || !read_text(t, 4, &s.name)) return short_reply();
    if (u64 step = tr_read_queued_u32(t, 5, &s.count)) {
      zn_trans_mark_network_error(&step);
      return step;
    }
    summaries->push_back(std::move(s));
  }
  return 0;
}

}  // namespace

u64 zn_trans_connections_report_client(transact_t* t, u32* time,
                                       std::vector<zn_connection_summary>* summaries) {
  *time = 0;
  summaries->clear();
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "ConnectionsReport");
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    if (*es == 0) *es = read_reply(t, time, summaries);
    // A failure partway through leaves the earlier records in the list; clearing it keeps the
    // caller from seeing a partial report.
    if (*es) summaries->clear();
    tr_end_x(t);
  });
}
