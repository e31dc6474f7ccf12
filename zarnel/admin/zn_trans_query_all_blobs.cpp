/*
 * Requests one batch of BLOBs and turns the column-wise answer back into one record per BLOB. The
 * server's status is read first, then the tag width, then the count, because the size of each
 * later channel follows from those two. Records are appended to the caller's vector only after all
 * channels have been measured and read, and any later failure takes them off again.
 */
#include "zarnel/admin/zn_trans_query_all_blobs.h"

#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

namespace {

u64 network_error(const char* text) { return es_create(ZN_ERROR_NETWORK, "%s", text); }

// The bytes of one entry's field on channel `ch`, `size` bytes each.
// `required`: the channel must hold `count` of them; otherwise a shorter
// channel (an older server's) leaves the field at its default.
struct Field {
  u16 ch;
  u32 size;
  bool required;
};

// Entry i sits at i times the field size in each channel: with 20-byte tags, the third tag starts
// at byte 40 and its length at byte 16. The index into `fields` is also the index into `bytes` and
// `present`. The caller must have bounded `width`, since it sizes the copy into the record's tag.
u64 read_entries_x(transact_t* t, u32 width, u32 count, std::vector<zn::blob_attributes>* out) {
  const Field fields[] = {{4, width, true}, {5, 4, true},  {6, 8, true},   {7, 4, false},
                          {8, 4, false},    {9, 4, false}, {10, 4, false}, {11, 8, false}};
  // Every channel is measured before anything is taken: a count the
  // channels do not back is refused, however large it claims to be.
  std::vector<u8> bytes[8];
  bool present[8] = {};
  for (u32 f = 0; f < 8; f++) {
    // Widened before multiplying: 8 bytes times 0x20000000 entries would wrap to 0 in 32 bits and
    // pass the check.
    const u64 need = static_cast<u64>(fields[f].size) * count;
    const u64 available = tr_bytes_available(t, fields[f].ch);
    if (available < need) {
      if (fields[f].required) return network_error("Error querying BLOB attributes.");
      continue;
    }
    bytes[f].resize(need);
    if (need > 0 && tr_read(t, fields[f].ch, bytes[f].data(), need) != need)
      return network_error("Error querying BLOB attributes.");
    present[f] = true;
  }
  const size_t first = out->size();
  out->resize(first + count);
  for (u32 i = 0; i < count; i++) {
    zn::blob_attributes& a = (*out)[first + i];
    a = zn::blob_attributes{};
    std::memcpy(a.tag, bytes[0].data() + static_cast<u64>(i) * width, width);
    a.tag_length = width;
    a.reference_count = static_cast<u32>(zn_admin_get_be(bytes[1].data() + 4ull * i, 4));
    a.length = zn_admin_get_be(bytes[2].data() + 8ull * i, 8);
    if (present[3]) a.flags = static_cast<u32>(zn_admin_get_be(bytes[3].data() + 4ull * i, 4));
    if (present[4])
      a.unique_clusters = static_cast<u32>(zn_admin_get_be(bytes[4].data() + 4ull * i, 4));
    if (present[5])
      a.lowest_cluster = static_cast<u32>(zn_admin_get_be(bytes[5].data() + 4ull * i, 4));
    if (present[6])
      a.highest_cluster = static_cast<u32>(zn_admin_get_be(bytes[6].data() + 4ull * i, 4));
    if (present[7]) a.value = static_cast<i64>(zn_admin_get_be(bytes[7].data() + 8ull * i, 8));
  }
  return 0;
}

u64 read_answer_x(transact_t* t, u32 maximum, std::vector<zn::blob_attributes>* out,
                  u32* tag_width) {
  u32 width = 0;
  if (!zn_admin_read_u32_x(t, 2, &width) || width == 0 || width > zn::ZN_MAINTENANCE_TAG_MAX)
    return network_error("Error querying BLOB tag width.");
  u32 count = 0;
  // A server may send fewer than asked for, never more.
  if (!zn_admin_read_u32_x(t, 3, &count) || count > maximum)
    return network_error("Error querying BLOB counts.");
  if (u64 es = read_entries_x(t, width, count, out)) return es;
  // Set last, so the caller sees a width only with a complete set of entries.
  if (tag_width != nullptr) *tag_width = width;
  return 0;
}

}  // namespace

u64 zn_trans_query_all_blobs_client(transact_t* t, const u8* start_tag, u32 start_length,
                                    u32 maximum, std::vector<zn::blob_attributes>* out,
                                    u32* tag_width) {
  const size_t before = out->size();
  if (tag_width != nullptr) *tag_width = 0;
  const u64 es = zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "QueryAllBLOBs");
    // Leaving channel 1 empty is how the request says "from the first BLOB".
    if (start_tag != nullptr && start_length > 0) tr_write_x(t, 1, start_tag, start_length);
    zn_admin_write_be_x(t, 2, maximum, 4);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    if (*es == 0) *es = read_answer_x(t, maximum, out, tag_width);
    tr_end_x(t);
  });
  // The transaction can still fail in tr_end_x, after the records were appended, so the vector is
  // cut back here for every error.
  if (es != 0) {
    out->resize(before);
    if (tag_width != nullptr) *tag_width = 0;
  }
  return es;
}
