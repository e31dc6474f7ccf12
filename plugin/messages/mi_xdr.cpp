/*
 * Translates the MI header and MI-only records to and from XDR. One routine per record serves
 * encoding, decoding and freeing, with the stream's x_op selecting the direction, so the two wire
 * directions cannot drift apart. The order of calls in a routine is the wire order, and the
 * chained conditions stop at the first field that fails. Small records such as ranges, statistics
 * and the name-or-id choice are coded by their own routines, which the larger messages call.
 */
#include "plugin/messages/mi_xdr.h"

#include "plugin/messages/ost_xdr_prim.h"

using namespace ost_xdr_prim;

namespace {

// Smallest wire sizes of the array elements (texts empty).
constexpr u_int kNamedStatsMinWire = 112;
// An empty text takes 4 bytes for its length and the two 64-bit values take 8 each: 4 + 8 + 8 =
// 20. Recompute it when xdr_mi_interface gains or loses a field.
constexpr u_int kInterfaceMinWire = 20;

bool_t server_id(XDR* x, mi_server_id* s) { return bytes(x, &s->server_id_val, &s->server_id_len); }

}  // namespace

bool_t xdr_mi_header(XDR* x, mi_header* h) {
  // The status passes through a local int because the field has an enum type. Encoding reads the
  // local, and decoding copies it back below only once the whole header has succeeded.
  int32_t status = static_cast<int32_t>(h->status);
  if (!(u64(x, &h->sequence) && u64(x, &h->timestamp) && en(x, &h->kind) && en32(x, &h->message) &&
        u64(x, &h->reserved) && i32(x, &status))) {
    return FALSE;
  }
  h->status = static_cast<ost_sts_error>(status);
  return TRUE;
}

// The flag goes first because it selects the union member. Decoding has thus set is_id before the
// choice is made, and freeing relies on it still being right: with a wrong flag an id would be
// treated as a text pointer, or a name would leak.
bool_t xdr_mi_name_or_id(XDR* x, mi_name_or_id* n) {
  if (!bl(x, &n->is_id)) return FALSE;
  return n->is_id ? u64(x, &n->u.id) : str(x, &n->u.name);
}

bool_t xdr_mi_range(XDR* x, mi_range* r) { return i64(x, &r->range_a) && i64(x, &r->range_b); }

bool_t xdr_mi_stats(XDR* x, mi_stats* s) {
  if (!u64(x, &s->st1) || !u64(x, &s->st2)) return FALSE;
  uint32_t* words[] = {&s->st3, &s->st4, &s->st5, &s->st6};
  // XDR_INLINE hands out a pointer into the stream's buffer and moves the stream on by 16 bytes,
  // or returns null if it cannot. The block must therefore cover exactly the four words, 4 x 4
  // bytes. Freeing skips it, since there is no buffer to point into and plain words own no memory.
  int32_t* buf = x->x_op == XDR_FREE ? nullptr : XDR_INLINE(x, 16);
  if (buf != nullptr) {
    for (uint32_t* w : words) {
      // Freeing never gets here, so anything other than encoding is decoding. The IXDR macros
      // advance buf themselves.
      if (x->x_op == XDR_ENCODE) {
        IXDR_PUT_U_INT32(buf, *w);
      } else {
        *w = IXDR_GET_U_INT32(buf);
      }
    }
  } else {
    // Word by word this gives the same bytes as the inline block, so the two ends need not take
    // the same path.
    for (uint32_t* w : words) {
      if (!u32(x, w)) return FALSE;
    }
  }
  return u64(x, &s->st7) && u64(x, &s->st8) && xdr_mi_range(x, &s->r1) && xdr_mi_range(x, &s->r2) &&
         xdr_mi_range(x, &s->r3) && u32(x, &s->st9) && u64(x, &s->st10);
}

// At its smallest this takes 4 bytes for an empty name and 108 for the statistics (16 + 16 + 16 +
// 48 + 4 + 8), the 112 of kNamedStatsMinWire. A change to either record changes that constant.
bool_t xdr_mi_named_stats(XDR* x, mi_named_stats* n) {
  return str(x, &n->name) && xdr_mi_stats(x, &n->stats);
}

bool_t xdr_mi_interface(XDR* x, mi_interface* i) {
  return str(x, &i->address) && u64(x, &i->if_a) && u64(x, &i->if_b);
}

bool_t xdr_mi_open_file_req(XDR* x, mi_open_file_req* r) {
  return u32(x, &r->file_word) && str(x, &r->file_text);
}
// As in the other replies here, the status comes first. The OST_UNUSED_69 row uses this record
// too, so a change affects both messages.
bool_t xdr_mi_open_file_rep(XDR* x, mi_open_file_rep* r) {
  return i32(x, &r->status) && u32(x, &r->file_reply_word) && u64(x, &r->file_value);
}
bool_t xdr_mi_close_file_req(XDR* x, mi_close_file_req* r) {
  return u32(x, &r->file_word) && u64(x, &r->file_value);
}
bool_t xdr_mi_close_file_rep(XDR* x, mi_close_file_rep* r) {
  return i32(x, &r->status) && u32(x, &r->file_reply_word);
}
bool_t xdr_mi_dm_port_req(XDR* x, mi_dm_port_req* r) { return u32(x, &r->dm_word); }
bool_t xdr_mi_dm_port_rep(XDR* x, mi_dm_port_rep* r) {
  return i32(x, &r->status) && i32(x, &r->dm_port);
}
bool_t xdr_mi_check_space_req(XDR* x, mi_check_space_req* r) {
  return u32(x, &r->space_word) && u64(x, &r->image_id);
}
bool_t xdr_mi_check_space_rep(XDR* x, mi_check_space_rep* r) {
  return i32(x, &r->status) && u32(x, &r->space_result);
}
bool_t xdr_mi_unused58_req(XDR* x, mi_unused58_req* r) {
  return str(x, &r->u58_text) && u32(x, &r->u58_a) && u32(x, &r->u58_b) && u32(x, &r->u58_c);
}
bool_t xdr_mi_text_req(XDR* x, mi_text_req* r) { return str(x, &r->text); }
bool_t xdr_mi_unused61_req(XDR* x, mi_unused61_req* r) {
  return str(x, &r->u61_text_a) && str(x, &r->u61_text_b);
}
bool_t xdr_mi_unused62_req(XDR* x, mi_unused62_req* r) { return xdr_mi_name_or_id(x, &r->target); }
bool_t xdr_mi_unused62_rep(XDR* x, mi_unused62_rep* r) {
  return i32(x, &r->status) && xdr_mi_stats(x, &r->stats);
}
bool_t xdr_mi_unused63_req(XDR* x, mi_unused63_req* r) {
  if (!xdr_mi_name_or_id(x, &r->target)) return FALSE;
  // Both arrays list the fields in wire order and serve the inline and the field-by-field path, so
  // reordering them changes the message.
  bool_t* sw[] = {&r->u63_switch1, &r->u63_switch2, &r->u63_switch3, &r->u63_switch4,
                  &r->u63_switch5};
  uint32_t* words[] = {&r->u63_a, &r->u63_b, &r->u63_c};
  // Five switches and three words at 4 bytes each make the 32.
  int32_t* buf = x->x_op == XDR_FREE ? nullptr : XDR_INLINE(x, 32);
  if (buf != nullptr) {
    if (x->x_op == XDR_ENCODE) {
      for (bool_t* s : sw) IXDR_PUT_BOOL(buf, *s);
      for (uint32_t* w : words) IXDR_PUT_U_INT32(buf, *w);
    } else {
      // IXDR_GET_BOOL keeps the word as received, so test a decoded switch for non-zero instead of
      // comparing it with TRUE.
      for (bool_t* s : sw) *s = IXDR_GET_BOOL(buf);
      for (uint32_t* w : words) *w = IXDR_GET_U_INT32(buf);
    }
  } else {
    for (bool_t* s : sw) {
      if (!bl(x, s)) return FALSE;
    }
    for (uint32_t* w : words) {
      if (!u32(x, w)) return FALSE;
    }
  }
  return xdr_mi_range(x, &r->u63_range1) && xdr_mi_range(x, &r->u63_range2);
}
bool_t xdr_mi_unused64_rep(XDR* x, mi_unused64_rep* r) {
  return i32(x, &r->status) && u64(x, &r->u64_value);
}
bool_t xdr_mi_unused65_req(XDR* x, mi_unused65_req* r) { return u64(x, &r->u65_value); }
bool_t xdr_mi_unused66_req(XDR* x, mi_unused66_req* r) {
  return u64(x, &r->u66_a) && u64(x, &r->u66_b) && u32(x, &r->u66_c);
}
// The entry count is bounded by how many smallest entries fit into OST_XDR_MAX, rounded down; a
// limit of 1120 bytes would allow 10. The element size passed along is the in-memory one, which
// differs from the wire size.
bool_t xdr_mi_unused66_rep(XDR* x, mi_unused66_rep* r) {
  return i32(x, &r->status) && u64(x, &r->u66_value) &&
         array(x, reinterpret_cast<char**>(&r->entries.entries_val), &r->entries.entries_len,
               OST_XDR_MAX / kNamedStatsMinWire, sizeof(mi_named_stats), OST_XDR(mi_named_stats));
}
bool_t xdr_mi_unused67_req(XDR* x, mi_unused67_req* r) {
  return xdr_mi_name_or_id(x, &r->target) && u64(x, &r->u67_value);
}
bool_t xdr_mi_unused68_req(XDR* x, mi_unused68_req* r) {
  return u64(x, &r->u68_value) && bl(x, &r->u68_switch);
}
// Starts with the same two fields as xdr_mi_open_file_req, followed by three more words.
bool_t xdr_mi_unused69_req(XDR* x, mi_unused69_req* r) {
  return u32(x, &r->file_word) && str(x, &r->file_text) && u32(x, &r->u69_a) && u32(x, &r->u69_b) &&
         u32(x, &r->u69_c);
}
bool_t xdr_mi_unused70_req(XDR* x, mi_unused70_req* r) {
  return str(x, &r->u70_text_a) && str(x, &r->u70_text_b) && u32(x, &r->u70_a) && u32(x, &r->u70_b);
}
bool_t xdr_mi_unused71_rep(XDR* x, mi_unused71_rep* r) {
  return i32(x, &r->status) && str(x, &r->u71_reply_text);
}
bool_t xdr_mi_unused72_rep(XDR* x, mi_unused72_rep* r) {
  if (!i32(x, &r->status)) return FALSE;
  // The array has a fixed length and no count on the wire, so its declared size is part of the
  // format: 11 counters make 88 bytes after the status.
  for (uint64_t& c : r->u72_count) {
    if (!u64(x, &c)) return FALSE;
  }
  return TRUE;
}
bool_t xdr_mi_user_agent_req(XDR* x, mi_user_agent_req* r) {
  return str(x, &r->user_agent) && str(x, &r->host_name) && str(x, &r->server_name);
}
// The server id follows the variable-length list, so it can be found only after every interface
// has been decoded.
bool_t xdr_mi_interfaces_rep(XDR* x, mi_interfaces_rep* r) {
  return i32(x, &r->status) &&
         array(x, reinterpret_cast<char**>(&r->interfaces.interfaces_val),
               &r->interfaces.interfaces_len, OST_XDR_MAX / kInterfaceMinWire, sizeof(mi_interface),
               OST_XDR(mi_interface)) &&
         server_id(x, &r->server_id);
}
// Carries the same server id encoding as the interfaces reply, without the list.
bool_t xdr_mi_identity_rep(XDR* x, mi_identity_rep* r) {
  return i32(x, &r->status) && server_id(x, &r->server_id);
}
