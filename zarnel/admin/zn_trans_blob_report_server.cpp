/*
 * Answers one report request and ends the transaction. The request is read and checked first, then
 * a cursor over the store fills a page of encoded rows in memory, and nothing is sent until that
 * page is done or has failed. Each step runs only while the error is still 0, so the first failure
 * decides the status. The status goes out ahead of the results, and a failed report sends the
 * status alone.
 */
#include "zarnel/admin/zn_trans_blob_report_server.h"

#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_trans_blob_report.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/session/zn_trans.h"

namespace {

// Most significant byte first: a count of 1000 (0x3E8) goes out as 00 00 03 E8.
void write_u32_x(transact_t* t, u16 ch, u32 v) {
  const u8 b[4] = {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
                   static_cast<u8>(v)};
  tr_write_x(t, ch, b, 4);
}

// What the client asked for.
struct Request {
  std::vector<u8> tag;  // empty: from the first BLOB
  u32 skip = 0;
};

u64 read_request_x(transact_t* t, u64 width, Request* r) {
  // The store reads exactly its width from the tag: any other length would
  // start at bytes the client never sent.
  if (u64 es = zn_admin_read_start_tag(t, 1, width, &r->tag)) return es;
  // Channel 2 may be left out, which keeps the skip at 0; if given, it must be exactly 4 bytes.
  const u64 skip = tr_bytes_available(t, 2);
  if (skip != 0 && skip != 4)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Error retrieving skip count.");
  if (skip == 4 && tr_read_queued_u32(t, 2, &r->skip) != 0) return zn_trans_exception_error(t);
  return 0;
}

// The current BLOB, published while the report runs and removed after.
class CurrentBlob {
 public:
  explicit CurrentBlob(hx_observe_t* observe) : observe_(observe) {}
  CurrentBlob(const CurrentBlob&) = delete;
  CurrentBlob& operator=(const CurrentBlob&) = delete;
  ~CurrentBlob() {
    if (observe_ == nullptr || !published_) return;
    if (u64 es = hx_observe_remove(observe_, "Report Current BLOB", 0)) es_free(es);
  }
  void publish(const zn::blob_report_row& row) {
    if (observe_ == nullptr) return;
    char hex[2 * zn::ZN_MAINTENANCE_TAG_MAX + 1];
    // The clamp keeps the digits inside hex: a 20-byte tag takes 40 characters and puts the
    // terminator at index 40.
    const u32 width =
        row.tag_width < zn::ZN_MAINTENANCE_TAG_MAX ? row.tag_width : zn::ZN_MAINTENANCE_TAG_MAX;
    misc_bintohex_buffer(row.tag, width, hex, 2 * width);
    hex[2 * width] = '\0';
    hx_observe_set_value(observe_, "Report Current BLOB", hex, 0);
    published_ = true;
  }

 private:
  hx_observe_t* observe_;  // NULL: none
  bool published_ = false;
};

bool same_tag(const zn::blob_report_row& row, const std::vector<u8>& tag) {
  return row.tag_width == tag.size() && std::memcmp(row.tag, tag.data(), tag.size()) == 0;
}

// One page of rows into `rows` (encoded); *count the rows.
u64 fill_page(zn::maintenance_port* port, log_object* log, const Request& r, u64 width,
              hx_observe_t* observe, std::vector<u8>* rows, u32* count) {
  const u64 size = ZN_BLOB_REPORT_ROW_FIXED + width;
  // Room for a full page up front, cut to the rows found at the end; with 20-byte tags that is
  // 1000 slots of 93 bytes.
  rows->assign(ZN_BLOB_REPORT_PAGE_ROWS * size, 0);
  *count = 0;
  zn_admin_blob_report_cursor cursor;
  u64 es = port->create_blob_report(log, r.tag.empty() ? nullptr : r.tag.data(), &cursor.port);
  CurrentBlob current(observe);
  u32 skip = r.skip;
  // Passed-over rows don't count towards the 1000, so skipping doesn't shorten the page.
  while (!es && *count < ZN_BLOB_REPORT_PAGE_ROWS) {
    zn::blob_report_row row;
    bool end = false;
    es = cursor.port->next(&row, &end);
    if (es || end) break;
    current.publish(row);
    // The client saw `skip` instances of its start tag on its last page;
    // the first other tag ends the skipping and goes with it.
    if (skip > 0) {
      if (same_tag(row, r.tag)) {
        skip--;
      } else {
        skip = 0;
      }
      continue;
    }
    // The encoder writes as many bytes as the row's own width asks for; a wider row would run into
    // the next slot, or past the buffer in the last one.
    if (row.tag_width != width) {
      es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Invalid blob data write length.");
      break;
    }
    zn_blob_report_row_encode(row, rows->data() + *count * size);
    ++*count;
  }
  rows->resize(*count * size);
  return es;
}

}  // namespace

int zn_trans_blob_report_server(transact_t* t, log_object* log, zn::session_port* session,
                                u32 server_start_time) {
  hx_observe_t* observe = tr_get_observe(t);
  return zn_trans_server_frame(log, [&](u64* es) {
    // With the whole request in, a channel without bytes is one the client left out, not one still
    // on its way.
    tr_wait_eot_x(t);
    zn_admin_port port;
    *es = port.open(session, observe);
    // The session may be NULL, so its width is asked only after open has accepted it.
    const u64 width = *es ? 0 : session->tag_width();
    Request request;
    if (!*es) *es = read_request_x(t, width, &request);
    zn::store_description description;
    if (!*es) *es = port->describe(&description);
    std::vector<u8> rows;
    u32 count = 0;
    if (!*es) *es = fill_page(port.get(), log, request, width, observe, &rows, &count);
    port.reset();
    if (*es) es_add(*es, "Error analysing BLOBs report.");
    zn_trans_send_error_x(t, *es, 0, 1);
    if (*es) {
      // Freed and cleared here: the stack has been sent and logged, and the frame must not be left
      // holding a freed error.
      zn_trans_log_error_stack(log, *es);
      es_free(*es);
      *es = 0;
    } else {
      tr_write_string_x(t, 4, description.root_directory.c_str());
      write_u32_x(t, 3, count);
      for (u32 time :
           {description.created, description.upgraded, description.opened, server_start_time})
        write_u32_x(t, 5, time);
      if (!rows.empty()) tr_write_x(t, 2, rows.data(), rows.size());
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
