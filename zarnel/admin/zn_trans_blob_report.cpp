/*
 * Carries one page of a BLOB report over a transaction, and fixes the byte layout of its rows.
 * Encode and decode mirror each other: a row starts with its tag width, goes on with numbers at
 * fixed offsets and ends with the tag. The client half sends a start tag and a skip, takes the
 * status, and then reads the page from channels 2 to 5. A failure on the way resets the page, so
 * the caller gets a complete page or an empty one.
 */
#include "zarnel/admin/zn_trans_blob_report.h"

#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

namespace {

u64 rows_error() { return es_create(ZN_ERROR_NETWORK, "Error retrieving BLOB report rows."); }

// Needs the status read and the whole reply arrived, because it judges the rows by the bytes
// available. On failure the page may be partly filled, and the caller clears it.
u64 read_page_x(transact_t* t, zn_blob_report_page* page) {
  const zn_trans_rope root;
  if (!zn_trans_read_text_x(t, 4, root.get())) return rows_error();
  page->root_directory.assign(rope_cstr(root.get()), rope_length(root.get()));
  u32 count = 0;
  if (u64 es = tr_read_queued_u32(t, 3, &count)) {
    zn_trans_mark_network_error(&es);
    return es;
  }
  // The rows are checked against the count before any is taken: the
  // first row names the width every other row must have.
  const u64 available = tr_bytes_available(t, 2);
  // With a count of 0 channel 2 is not looked at and the tag width stays 0.
  if (count > 0) {
    u8 head[4];
    if (available < 4 || tr_read(t, 2, head, 4) != 4) return rows_error();
    const u64 width = zn_admin_get_be(head, 4);
    // The width comes from the peer, so it is bounded before it sizes the row buffer.
    if (width > zn::ZN_MAINTENANCE_TAG_MAX) return rows_error();
    const u64 size = ZN_BLOB_REPORT_ROW_FIXED + width;
    // Dividing avoids the overflow that count times size could bring. With 250 bytes and rows of
    // 100, 250 / 100 is 2, so a count of 3 is refused before `resize` allocates for it.
    if (available / size < count) return rows_error();
    std::vector<u8> row(size);
    std::memcpy(row.data(), head, 4);
    page->rows.resize(count);
    for (u32 i = 0; i < count; i++) {
      // The first row's four width bytes were already taken from the channel and copied into the
      // buffer, so its read starts behind them.
      const u64 offset = i == 0 ? 4 : 0;
      if (tr_read(t, 2, row.data() + offset, size - offset) != size - offset ||
          !zn_blob_report_row_decode(row.data(), size, &page->rows[i]))
        return rows_error();
    }
    page->tag_width = static_cast<u32>(width);
  }
  // The times are optional: with fewer than 16 bytes they keep their earlier values and the page
  // still succeeds.
  if (tr_bytes_available(t, 5) >= 16) {
    for (u32& time : page->times) {
      u8 b[4];
      if (tr_read(t, 5, b, 4) != 4) return rows_error();
      time = static_cast<u32>(zn_admin_get_be(b, 4));
    }
  }
  return 0;
}

}  // namespace

// `out` must have room for ZN_BLOB_REPORT_ROW_FIXED + `tag_width` bytes. A changed offset has to
// change in the decoder as well.
void zn_blob_report_row_encode(const zn::blob_report_row& row, u8* out) {
  const u32 width = row.tag_width;
  zn_admin_put_be(out, width, 4);
  zn_admin_put_be(out + 4, row.position, 8);
  zn_admin_put_be(out + 12, row.blob_references, 4);
  zn_admin_put_be(out + 16, row.blocklet_references, 4);
  zn_admin_put_be(out + 20, row.length, 8);
  zn_admin_put_be(out + 28, 0, 8);  // reserved
  zn_admin_put_be(out + 36, 0, 8);  // reserved
  zn_admin_put_be(out + 44, row.blocklets, 8);
  zn_admin_put_be(out + 52, row.unique_clusters, 4);
  zn_admin_put_be(out + 56, row.start_cluster, 4);
  zn_admin_put_be(out + 60, row.end_cluster, 4);
  zn_admin_put_be(out + 64, row.sequence, 8);
  // The flags travel as a single byte, so only their low eight bits reach the other side.
  out[72] = static_cast<u8>(row.flags);
  std::memcpy(out + ZN_BLOB_REPORT_ROW_FIXED, row.tag, width);
}

bool zn_blob_report_row_decode(const u8* in, u64 length, zn::blob_report_row* row) {
  // The fixed part must be present before the width inside it can be read.
  if (length < ZN_BLOB_REPORT_ROW_FIXED) return false;
  const u64 width = zn_admin_get_be(in, 4);
  // The length must match exactly, so a row with missing or extra bytes is refused. `*row` is
  // written only after this check and stays untouched on false.
  if (width > zn::ZN_MAINTENANCE_TAG_MAX || length != ZN_BLOB_REPORT_ROW_FIXED + width)
    return false;
  *row = zn::blob_report_row{};
  row->tag_width = static_cast<u32>(width);
  row->position = zn_admin_get_be(in + 4, 8);
  row->blob_references = static_cast<u32>(zn_admin_get_be(in + 12, 4));
  row->blocklet_references = static_cast<u32>(zn_admin_get_be(in + 16, 4));
  row->length = zn_admin_get_be(in + 20, 8);
  // Bytes 28 to 43 hold the two reserved fields and are passed over unread.
  row->blocklets = zn_admin_get_be(in + 44, 8);
  row->unique_clusters = static_cast<u32>(zn_admin_get_be(in + 52, 4));
  row->start_cluster = static_cast<u32>(zn_admin_get_be(in + 56, 4));
  row->end_cluster = static_cast<u32>(zn_admin_get_be(in + 60, 4));
  row->sequence = zn_admin_get_be(in + 64, 8);
  row->flags = in[72];
  std::memcpy(row->tag, in + ZN_BLOB_REPORT_ROW_FIXED, width);
  return true;
}

u64 zn_trans_blob_report_client(transact_t* t, const u8* start_tag, u64 tag_length, u32 skip,
                                zn_blob_report_page* page) {
  *page = zn_blob_report_page{};
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "BLOBReport");
    // Without a start tag channel 1 is left out altogether, while the skip is sent even when it is
    // 0.
    if (start_tag != nullptr && tag_length > 0) tr_write_x(t, 1, start_tag, tag_length);
    u8 b[4];
    zn_admin_put_be(b, skip, 4);
    tr_write_x(t, 2, b, 4);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    if (*es == 0) *es = read_page_x(t, page);
    if (*es) *page = zn_blob_report_page{};
    tr_end_x(t);
  });
}
