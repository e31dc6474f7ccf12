#include "zarnel/admin/zn_trans_query_all_blobs_server.h"

#include <cstring>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

namespace {

// What the client asked for.
struct Request {
  std::vector<u8> tag;  // empty: from the first BLOB
  u32 maximum = 0;
};

u64 read_request_x(transact_t* t, u32 width, Request* r) {
  const u64 given = tr_bytes_available(t, 1);
  if (given > 0) {
    // The iterator reads exactly the store's width from the tag: any other
    // length would start the listing at bytes the client never sent.
    if (given != width) {
      return es_create(ZN_ERROR_TAG_LENGTH,
                       "The specified tag was an incorrect length. Expected %lu characters.",
                       static_cast<unsigned long>(width));
    }
    r->tag.resize(given);
    if (tr_read(t, 1, r->tag.data(), given) != given) return zn_trans_exception_error(t);
  }
  if (!zn_admin_read_u32_x(t, 2, &r->maximum))
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Error receiving maximum BLOB count.");
  return 0;
}

// A query iterator destroyed however the listing ends.
struct Cursor {
  zn::query_iterator_port* port = nullptr;
  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() {
    if (port != nullptr) port->destroy();
  }
};

// One entry over channels 4 to 11; the end entry's tag is `width` zero
// bytes, so every channel stays a whole number of entries.
void write_entry_x(transact_t* t, const zn::blob_attributes& a, u32 width) {
  u8 tag[zn::ZN_MAINTENANCE_TAG_MAX] = {};
  std::memcpy(tag, a.tag, a.tag_length < width ? a.tag_length : width);
  tr_write_x(t, 4, tag, width);
  u8 b[8];
  zn_admin_put_be(b, a.reference_count, 4);
  tr_write_x(t, 5, b, 4);
  zn_admin_put_be(b, a.length, 8);
  tr_write_x(t, 6, b, 8);
  zn_admin_put_be(b, a.flags, 4);
  tr_write_x(t, 7, b, 4);
  zn_admin_put_be(b, a.unique_clusters, 4);
  tr_write_x(t, 8, b, 4);
  zn_admin_put_be(b, a.lowest_cluster, 4);
  tr_write_x(t, 9, b, 4);
  zn_admin_put_be(b, a.highest_cluster, 4);
  tr_write_x(t, 10, b, 4);
  zn_admin_put_be(b, static_cast<u64>(a.value), 8);
  tr_write_x(t, 11, b, 8);
}

// Up to r.maximum entries; *count the BLOBs written (the end entry is not
// one of them).
u64 list_x(transact_t* t, zn::maintenance_port* port, log_object* log, const Request& r, u32 width,
           u32* count) {
  *count = 0;
  if (r.maximum == 0) return 0;
  Cursor cursor;
  if (u64 es =
          port->create_query_iterator(log, r.tag.empty() ? nullptr : r.tag.data(), &cursor.port))
    return es;
  while (*count < r.maximum) {
    zn::blob_attributes a;
    if (u64 es = cursor.port->next(log, &a)) return es;
    // A long listing must not outlive a termination of the server.
    if (u64 es = zn_error_check_termination()) return es;
    write_entry_x(t, a, width);
    if (a.tag_length == 0) break;
    ++*count;
  }
  return 0;
}

}  // namespace

int zn_trans_query_all_blobs_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    zn_admin_port port;
    *es = port.open(session, tr_get_observe(t));
    u32 width = 0;
    if (*es == 0) {
      width = static_cast<u32>(session->tag_width());
      zn_admin_write_be_x(t, 2, width, 4);
    }
    Request request;
    if (*es == 0) *es = read_request_x(t, width, &request);
    u32 count = 0;
    if (*es == 0) *es = list_x(t, port.get(), log, request, width, &count);
    port.reset();
    if (*es == 0) zn_admin_write_be_x(t, 3, count, 4);
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
