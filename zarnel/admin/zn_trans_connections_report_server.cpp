/*
 * Answers a report request once the client's EOT is in: a zero status first, then the time, the
 * record count and the records. Each record is spread over channels 6, 4 and 5, so its parts are
 * matched only by their order within each channel.
 */
#include "zarnel/admin/zn_trans_connections_report_server.h"

#include "halvex/foundation/hx_date.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/session/zn_trans.h"

namespace {

void write_u32_x(transact_t* t, u16 ch, u32 v) {
  // Most significant byte first whatever the host's order: 0x01020304 goes out as 01 02 03 04.
  const u8 b[4] = {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
                   static_cast<u8>(v)};
  tr_write_x(t, ch, b, 4);
}

// An empty text is just a zero length.
void write_text_x(transact_t* t, u16 ch, const std::string& text) {
  write_u32_x(t, ch, static_cast<u32>(text.size()));
  if (!text.empty()) tr_write_x(t, ch, text.data(), text.size());
}

}  // namespace

int zn_trans_connections_report_server(transact_t* t, log_object* log,
                                       const zn_connection_summaries_fn& gather) {
  return zn_trans_server_frame(log, [&](u64*) {
    tr_wait_eot_x(t);
    const std::vector<zn_connection_summary> summaries =
        gather ? gather() : std::vector<zn_connection_summary>{};
    zn_trans_send_error_x(t, 0, 0, 1);
    write_u32_x(t, 2, dt_now());
    write_u32_x(t, 3, static_cast<u32>(summaries.size()));
    for (const zn_connection_summary& s : summaries) {
      write_text_x(t, 6, s.id);
      write_text_x(t, 4, s.name);
      write_u32_x(t, 5, s.count);
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
