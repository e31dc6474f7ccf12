/*
 * Turns the OST records into XDR and back, and releases what decoding allocated. Each routine
 * works in all three directions, as the operation in the XDR stream decides whether a field is
 * written, read or freed, so one field list serves them all. The order of the calls is the wire
 * format, and the && chains stop at the first field that fails. Larger records are built by
 * calling the routines of the smaller ones, and unions send their discriminant before the chosen
 * arm. The functions at the end handle the text buffers of the image and LSU definitions by malloc
 * and free instead.
 */
#include "plugin/messages/ost_xdr.h"

#include <cstdlib>
#include <cstring>

#include "plugin/messages/ost_xdr_prim.h"

using namespace ost_xdr_prim;

// Runs the record's own routine in XDR_FREE mode, so it visits the same fields as decoding did. It
// releases what the record points to, not the record itself. A null routine is accepted because
// some table rows have no request or reply record.
void ost_xdr_free(ost_xdrproc_t proc, void* record) {
  if (proc == nullptr || record == nullptr) return;
  XDR x;
  // The stream has no buffer and no operations table, so a routine run in this mode must not call
  // through x_ops.
  memset(&x, 0, sizeof(x));
  x.x_op = XDR_FREE;
  // The result is dropped. A routine that returns FALSE partway ends the walk there, and texts
  // after that field are not visited.
  proc(&x, record);
}

bool_t xdr_ost_header(XDR* xdrs, ost_header* h) {
  // The fields travel in exactly this order, so moving one breaks exchange with a peer that keeps
  // the old layout.
  return u64(xdrs, &h->sequence) && u64(xdrs, &h->timestamp) && en(xdrs, &h->kind) &&
         en32(xdrs, &h->message) && u64(xdrs, &h->reserved) && en32(xdrs, &h->status);
}

// ---- Shared records.

bool_t xdr_ost_auth_credential(XDR* xdrs, ost_auth_credential* c) {
  // The discriminant goes first: when decoding, it must be read before the switch can choose an
  // arm. When freeing, its stored value picks the pointers to release, so it must not be changed
  // between decoding and freeing.
  if (!en(xdrs, &c->kind)) return FALSE;
  switch (c->kind) {
    case 0:
      return str(xdrs, &c->u.text.cred_name) && str(xdrs, &c->u.text.cred_text);
    case 1:
      // The digest is a fixed array inside the record, so its length is a compile-time size and
      // does not come from the data.
      return str(xdrs, &c->u.digest.user) &&
             opaque(xdrs, c->u.digest.digest, sizeof(c->u.digest.digest));
    default:
      // An unknown kind has no field list to follow, so the result is left to no_arm.
      return no_arm(xdrs);
  }
}

bool_t xdr_ost_auth_attr(XDR* xdrs, ost_auth_attr* a) {
  if (!en(xdrs, &a->kind)) return FALSE;
  switch (a->kind) {
    case 0:
      // Kind 0 carries no body: the discriminant is the whole record.
      return TRUE;
    case 1:
      return opaque(xdrs, a->attr, sizeof(a->attr));
    default:
      return no_arm(xdrs);
  }
}

bool_t xdr_ost_server_info(XDR* xdrs, ost_server_info* s) {
  if (!str(xdrs, &s->server_name)) return FALSE;
  // The 68 words behind the name travel as one block when the stream can
  // hand one out; the bytes are those of the item-by-item path.
  constexpr u_int kWords = 3 + OST_CAPABILITY_WORDS;
  // XDR_INLINE calls through the stream's x_ops, which ost_xdr_free leaves null, so free mode has
  // to skip it. In the other modes a null result means that the stream can't hand out 68 * 4 = 272
  // contiguous bytes, and the word-by-word path is used.
  int32_t* buf = xdrs->x_op == XDR_FREE ? nullptr : XDR_INLINE(xdrs, kWords * 4);
  if (buf != nullptr) {
    // The IXDR macros advance buf by one word each, so both branches must touch the fields in the
    // same order. The else branch can only be decoding, since free mode never gets a buffer.
    if (xdrs->x_op == XDR_ENCODE) {
      IXDR_PUT_U_INT32(buf, s->srv_word1);
      IXDR_PUT_U_INT32(buf, s->max_connections);
      IXDR_PUT_U_INT32(buf, s->srv_word3);
      for (uint32_t& w : s->capabilities) IXDR_PUT_U_INT32(buf, w);
    } else {
      s->srv_word1 = IXDR_GET_U_INT32(buf);
      s->max_connections = IXDR_GET_U_INT32(buf);
      s->srv_word3 = IXDR_GET_U_INT32(buf);
      for (uint32_t& w : s->capabilities) w = IXDR_GET_U_INT32(buf);
    }
  } else {
    // Must list the words in the same order as the inline branch, because a peer may take the
    // other path for the same bytes.
    if (!u32(xdrs, &s->srv_word1) || !u32(xdrs, &s->max_connections) || !u32(xdrs, &s->srv_word3)) {
      return FALSE;
    }
    for (uint32_t& w : s->capabilities) {
      if (!u32(xdrs, &w)) return FALSE;
    }
  }
  // The switches are outside the inline block and are coded one by one on either path; kWords does
  // not count them.
  for (int32_t& sw : s->srv_switches) {
    if (!en(xdrs, &sw)) return FALSE;
  }
  return str(xdrs, &s->srv_text);
}

bool_t xdr_ost_lsu_def(XDR* xdrs, ost_lsu_def* d) {
  // The two texts with an explicit limit are capped at 1024 and 64; lsu_name and lsu_text2048 use
  // the default limit of str.
  return str(xdrs, &d->lsu_name) && u32(xdrs, &d->lsu_word1) && u32(xdrs, &d->lsu_word2) &&
         str(xdrs, &d->lsu_text1024, 1024) && str(xdrs, &d->lsu_text2048) &&
         u32(xdrs, &d->lsu_word3) && u32(xdrs, &d->lsu_word4) && u64(xdrs, &d->lsu_value1) &&
         u64(xdrs, &d->lsu_value2) && u64(xdrs, &d->lsu_value3) && str(xdrs, &d->lsu_text64, 64);
}

bool_t xdr_ost_lsu_def_v11(XDR* xdrs, ost_lsu_def_v11* d) {
  // The newer form only appends two words, so its encoding begins with that of the older
  // definition.
  return xdr_ost_lsu_def(xdrs, &d->def) && u32(xdrs, &d->lsu_word5) && u32(xdrs, &d->lsu_word6);
}

// Keeps the five trailing counters in one order for both LSU info records, which differ only in
// the definition placed before them.
static bool_t lsu_stats(XDR* xdrs, uint64_t* capacity, uint64_t* s1, uint64_t* used, uint64_t* s3,
                        uint64_t* s4) {
  return u64(xdrs, capacity) && u64(xdrs, s1) && u64(xdrs, used) && u64(xdrs, s3) && u64(xdrs, s4);
}

bool_t xdr_ost_lsu_info(XDR* xdrs, ost_lsu_info* i) {
  return str(xdrs, &i->lsu_server) && xdr_ost_lsu_def(xdrs, &i->lsu_def) &&
         lsu_stats(xdrs, &i->capacity, &i->lsu_stat1, &i->used, &i->lsu_stat3, &i->lsu_stat4);
}

bool_t xdr_ost_lsu_info_v11(XDR* xdrs, ost_lsu_info_v11* i) {
  return str(xdrs, &i->lsu_server) && xdr_ost_lsu_def_v11(xdrs, &i->lsu_def) &&
         lsu_stats(xdrs, &i->capacity, &i->lsu_stat1, &i->used, &i->lsu_stat3, &i->lsu_stat4);
}

bool_t xdr_ost_image_def(XDR* xdrs, ost_image_def* d) {
  return str(xdrs, &d->basename) && str(xdrs, &d->img_date) && str(xdrs, &d->img_text32) &&
         str(xdrs, &d->img_text1024) && u32(xdrs, &d->img_word) && u32(xdrs, &d->img_flags) &&
         str(xdrs, &d->img_text16);
}

static bool_t xdr_ost_image_app(XDR* xdrs, ost_image_app* a) {
  // The nesting of info and field exists only in memory; on the wire the members follow one
  // another with nothing in between.
  ost_image_app_info* i = &a->info;
  return str(xdrs, &a->app_name) && str(xdrs, &a->app_text32) &&
         str(xdrs, &i->field.app_text512a) && u32(xdrs, &i->field.app_word1) &&
         u32(xdrs, &i->field.app_word2) && u32(xdrs, &i->app_word3) && en(xdrs, &i->app_kind) &&
         u32(xdrs, &i->app_word4) && u32(xdrs, &i->app_word5) && str(xdrs, &i->app_text512b) &&
         str(xdrs, &i->app_text1024);
}

bool_t xdr_ost_image_def_ext(XDR* xdrs, ost_image_def_ext* d) {
  // The extended definition is the plain one followed by the application part, with no length or
  // marker between them. A reader has to know from the message which of the two it is getting.
  return xdr_ost_image_def(xdrs, &d->def) && xdr_ost_image_app(xdrs, &d->app);
}

bool_t xdr_ost_image_info(XDR* xdrs, ost_image_info* i) {
  return xdr_ost_image_def(xdrs, &i->def) && str(xdrs, &i->info_text512) &&
         str(xdrs, &i->info_text1024) && u64(xdrs, &i->size) && u64(xdrs, &i->info_value) &&
         u32(xdrs, &i->info_flags) && u32(xdrs, &i->info_word2);
}

bool_t xdr_ost_event_image(XDR* xdrs, ost_event_image* i) {
  // Differs from ost_image_info in its leading info_prefix and in using the extended definition;
  // the six fields after the definition are the same and in the same order.
  return u64(xdrs, &i->info_prefix) && xdr_ost_image_def_ext(xdrs, &i->def) &&
         str(xdrs, &i->info_text512) && str(xdrs, &i->info_text1024) && u64(xdrs, &i->size) &&
         u64(xdrs, &i->info_value) && u32(xdrs, &i->info_flags) && u32(xdrs, &i->info_word2);
}

bool_t xdr_ost_aio_status(XDR* xdrs, ost_aio_status* a) {
  return u64(xdrs, &a->aio_bytes_transferred) && u32(xdrs, &a->aio_error);
}

bool_t xdr_ost_image_worm_prop(XDR* xdrs, ost_image_worm_prop* w) {
  // Four signed 64-bit values, flags included. The LSU counterpart below sends its worm_flags in
  // 32 bits, so the two are not interchangeable.
  return i64(xdrs, &w->worm_flags) && i64(xdrs, &w->existence_interval) &&
         i64(xdrs, &w->immutable_interval) && i64(xdrs, &w->indelible_end_interval) &&
         str(xdrs, &w->worm_text);
}

bool_t xdr_ost_lsu_worm_prop(XDR* xdrs, ost_lsu_worm_prop* w) {
  return u32(xdrs, &w->worm_flags) && i64(xdrs, &w->indelible_minimum_interval) &&
         i64(xdrs, &w->indelible_maximum_interval) && str(xdrs, &w->user_info);
}

bool_t xdr_ost_lsu_repl_prop(XDR* xdrs, ost_lsu_repl_prop* p) {
  return str(xdrs, &p->partner_server) && str(xdrs, &p->partner_lsu) && en(xdrs, &p->repl_type);
}

// ---- Events.

// An event image takes at least 112 bytes on the wire (its 14 texts empty).
constexpr u_int kEventImageMinWire = 112;

bool_t xdr_ost_event_payload(XDR* xdrs, ost_event_payload* p) {
  if (!en(xdrs, &p->payload_kind)) return FALSE;
  switch (p->payload_kind) {
    case 0:
      return u64(xdrs, &p->u.server.payload_value) && xdr_ost_server_info(xdrs, &p->u.server.info);
    case 1: {
      ost_event_images* im = &p->u.images;
      // The image count is capped at what could fit: with 12 empty texts (48 bytes), ten 4-byte
      // items (40) and three 8-byte values (24), an image takes at least 112 bytes. A limit of
      // 1120 bytes would thus allow 10 images. This keeps a bogus count in the data from asking
      // for a huge array. A field added to ost_event_image changes the minimum.
      return str(xdrs, &im->payload_name) && u64(xdrs, &im->total_fragments) &&
             array(xdrs, reinterpret_cast<char**>(&im->images.images_val), &im->images.images_len,
                   OST_XDR_MAX / kEventImageMinWire, sizeof(ost_event_image),
                   OST_XDR(ost_event_image));
    }
    default:
      return no_arm(xdrs);
  }
}

bool_t xdr_ost_event_detail(XDR* xdrs, ost_event_detail* d) {
  // Kind 0 is not a valid detail here; the arms start at 1, and what is not listed ends in no_arm.
  // The free text closing each arm has the limit OST_EVENT_TEXT_MAX.
  if (!en(xdrs, &d->detail_kind)) return FALSE;
  switch (d->detail_kind) {
    case 1:
      return str(xdrs, &d->u.d1.d_name) && u64(xdrs, &d->u.d1.d_value) &&
             en(xdrs, &d->u.d1.d_code) && str(xdrs, &d->u.d1.d_text, OST_EVENT_TEXT_MAX);
    case 2:
      return u64(xdrs, &d->u.d2.d_value) && xdr_ost_lsu_info(xdrs, &d->u.d2.lsu) &&
             str(xdrs, &d->u.d2.d_text, OST_EVENT_TEXT_MAX);
    case 3:
    // Kinds 3 and 4 share one layout and one union member, so only detail_kind tells them apart
    // after decoding.
    case 4:
      return en(xdrs, &d->u.d34.d_code) && str(xdrs, &d->u.d34.d_name) &&
             str(xdrs, &d->u.d34.d_text, OST_EVENT_TEXT_MAX);
    case 5:
      return u64(xdrs, &d->u.d5.d_value) && xdr_ost_event_image(xdrs, &d->u.d5.image) &&
             str(xdrs, &d->u.d5.d_text, OST_EVENT_TEXT_MAX);
    default:
      return no_arm(xdrs);
  }
}

bool_t xdr_ost_event_body(XDR* xdrs, ost_event_body* b) {
  // The body is either a summary, giving the length and type of a payload without its content, or
  // a detail, which is itself a union with a second discriminant. An event of the second form
  // therefore carries two discriminants in a row.
  if (!en(xdrs, &b->body_kind)) return FALSE;
  switch (b->body_kind) {
    case 0:
      return u64(xdrs, &b->u.summary.payload_length) && en(xdrs, &b->u.summary.payload_type) &&
             en(xdrs, &b->u.summary.payload_word);
    case 1:
      return xdr_ost_event_detail(xdrs, &b->u.detail);
    default:
      return no_arm(xdrs);
  }
}

bool_t xdr_ost_event(XDR* xdrs, ost_event* e) {
  // The fixed fields come before the body, whose length depends on its kind.
  return u64(xdrs, &e->event_id) && u64(xdrs, &e->event_seqno) &&
         str(xdrs, &e->event_server_name) && u64(xdrs, &e->event_word) &&
         xdr_ost_event_body(xdrs, &e->body);
}

// ---- Generic replies.

bool_t xdr_ost_status_reply(XDR* xdrs, ost_status_reply* r) { return i32(xdrs, &r->status); }

// Status comes first and the value is always present, also when the status reports a failure; a
// reader must consume 4 + 8 = 12 bytes either way.
bool_t xdr_ost_value_reply(XDR* xdrs, ost_value_reply* r) {
  return i32(xdrs, &r->status) && u64(xdrs, &r->value);
}

// ---- Message records.

bool_t xdr_ost_noop_req(XDR* xdrs, ost_noop_req* r) { return i32(xdrs, &r->noop); }
bool_t xdr_ost_noop_rep(XDR* xdrs, ost_noop_rep* r) { return en(xdrs, &r->status); }

bool_t xdr_ost_open_server_req(XDR* xdrs, ost_open_server_req* r) {
  return str(xdrs, &r->server_name) && en(xdrs, &r->open_kind);
}
bool_t xdr_ost_open_server_rep(XDR* xdrs, ost_open_server_rep* r) {
  // Here the status follows the body, unlike in most replies, so the auth attribute has to be
  // coded before the result is known.
  return xdr_ost_auth_attr(xdrs, &r->auth) && i32(xdrs, &r->status);
}

bool_t xdr_ost_get_server_prop_rep(XDR* xdrs, ost_get_server_prop_rep* r) {
  // Status first, while the by-name reply to the same question puts it last; the server info is
  // the same in both. The two can't share a routine.
  return i32(xdrs, &r->status) && xdr_ost_server_info(xdrs, &r->info);
}

bool_t xdr_ost_server_name_req(XDR* xdrs, ost_server_name_req* r) {
  return str(xdrs, &r->server_name);
}
bool_t xdr_ost_get_server_prop_byname_rep(XDR* xdrs, ost_get_server_prop_byname_rep* r) {
  return xdr_ost_server_info(xdrs, &r->info) && en(xdrs, &r->status);
}

bool_t xdr_ost_open_lsu_list_req(XDR* xdrs, ost_open_lsu_list_req* r) {
  // The whole LSU definition is sent even when all_lsus is set, since nothing here makes it
  // conditional.
  return xdr_ost_lsu_def(xdrs, &r->lsu_def) && i32(xdrs, &r->all_lsus);
}
bool_t xdr_ost_lsulist_handle_req(XDR* xdrs, ost_lsulist_handle_req* r) {
  return u64(xdrs, &r->lsulist_handle);
}
bool_t xdr_ost_lsu_info_rep(XDR* xdrs, ost_lsu_info_rep* r) {
  return i32(xdrs, &r->status) && xdr_ost_lsu_info(xdrs, &r->lsu);
}
bool_t xdr_ost_lsu_name_req(XDR* xdrs, ost_lsu_name_req* r) { return str(xdrs, &r->lsu_name); }

bool_t xdr_ost_copy_extent_req(XDR* xdrs, ost_copy_extent_req* r) {
  // The target's texts have variable length, so the fields after them have no fixed offset and can
  // only be reached by decoding in order.
  return u64(xdrs, &r->image_id) && u64(xdrs, &r->source_offset) && u64(xdrs, &r->length) &&
         str(xdrs, &r->target_server) && str(xdrs, &r->target_replication_address) &&
         str(xdrs, &r->target_lsu) && str(xdrs, &r->target_file_name) &&
         u64(xdrs, &r->target_offset) && i32(xdrs, &r->cx_flags) && u32(xdrs, &r->cx_timeout);
}

bool_t xdr_ost_label_lsu_req(XDR* xdrs, ost_label_lsu_req* r) {
  // The label has its own limit, OST_LSU_LABEL_MAX, while the name takes the default one.
  return str(xdrs, &r->lsu_name) && str(xdrs, &r->lsu_label, OST_LSU_LABEL_MAX);
}

bool_t xdr_ost_create_image_req(XDR* xdrs, ost_create_image_req* r) {
  // The create, delete and open requests share the form name, definition, one 32-bit argument;
  // only the meaning of that last word differs.
  return str(xdrs, &r->lsu_name) && xdr_ost_image_def(xdrs, &r->def) && i32(xdrs, &r->create_flags);
}
bool_t xdr_ost_delete_image_req(XDR* xdrs, ost_delete_image_req* r) {
  return str(xdrs, &r->lsu_name) && xdr_ost_image_def(xdrs, &r->def) && i32(xdrs, &r->delete_arg);
}
bool_t xdr_ost_open_image_req(XDR* xdrs, ost_open_image_req* r) {
  return str(xdrs, &r->lsu_name) && xdr_ost_image_def(xdrs, &r->def) && i32(xdrs, &r->mode);
}
bool_t xdr_ost_close_image_req(XDR* xdrs, ost_close_image_req* r) {
  return u64(xdrs, &r->image_id) && i32(xdrs, &r->complete);
}
bool_t xdr_ost_image_bytes_req(XDR* xdrs, ost_image_bytes_req* r) {
  return u64(xdrs, &r->image_id) && u64(xdrs, &r->bytes);
}
bool_t xdr_ost_image_id_req(XDR* xdrs, ost_image_id_req* r) { return u64(xdrs, &r->image_id); }
bool_t xdr_ost_image_info_rep(XDR* xdrs, ost_image_info_rep* r) {
  return i32(xdrs, &r->status) && xdr_ost_image_info(xdrs, &r->info);
}
bool_t xdr_ost_image_byname_req(XDR* xdrs, ost_image_byname_req* r) {
  return str(xdrs, &r->lsu_name) && xdr_ost_image_def(xdrs, &r->def);
}
bool_t xdr_ost_open_image_list_req(XDR* xdrs, ost_open_image_list_req* r) {
  return str(xdrs, &r->lsu_name) && i32(xdrs, &r->type);
}
bool_t xdr_ost_image_list_handle_req(XDR* xdrs, ost_image_list_handle_req* r) {
  return u64(xdrs, &r->image_list_handle);
}
bool_t xdr_ost_list_image_rep(XDR* xdrs, ost_list_image_rep* r) {
  // Returns one definition per call, with no count or array, so a listing takes repeated requests
  // with the same list handle.
  return i32(xdrs, &r->status) && xdr_ost_image_def(xdrs, &r->def);
}

bool_t xdr_ost_get_version_req(XDR* xdrs, ost_get_version_req* r) {
  return str(xdrs, &r->version_text) && i32(xdrs, &r->min_version) && i32(xdrs, &r->max_version) &&
         i32(xdrs, &r->operating_version);
}
bool_t xdr_ost_get_version_rep(XDR* xdrs, ost_get_version_rep* r) {
  return i32(xdrs, &r->status) && i32(xdrs, &r->versions);
}

bool_t xdr_ost_image_v2_rep(XDR* xdrs, ost_image_v2_rep* r) {
  // Starts like ost_value_reply, a status and a 64-bit value, and adds a port: 16 bytes in place
  // of 12. The V3 reply appends its flags for 20.
  return i32(xdrs, &r->status) && u64(xdrs, &r->image_id) && i32(xdrs, &r->dm_port);
}

bool_t xdr_ost_get_auth_attr_req(XDR* xdrs, ost_get_auth_attr_req* r) {
  return en(xdrs, &r->attr_kind);
}
bool_t xdr_ost_get_auth_attr_rep(XDR* xdrs, ost_get_auth_attr_rep* r) {
  return i32(xdrs, &r->status) && xdr_ost_auth_attr(xdrs, &r->auth);
}

bool_t xdr_ost_mivo_extent(XDR* xdrs, ost_mivo_extent* e) {
  // Nine 64-bit values and a tag, so 72 + 4 = 76 bytes when the tag is empty.
  return u64(xdrs, &e->image_id) && u64(xdrs, &e->image_offset) && str(xdrs, &e->tag) &&
         u64(xdrs, &e->tag_offset) && u64(xdrs, &e->length) && u64(xdrs, &e->virtual_tx) &&
         u64(xdrs, &e->virtual_rx) && u64(xdrs, &e->actual_tx) && u64(xdrs, &e->actual_rx) &&
         u64(xdrs, &e->mivo_time_ms);
}
bool_t xdr_ost_mivo_extent_v2(XDR* xdrs, ost_mivo_extent_v2* e) {
  // The versions nest, each encoding starting with the one before: with an empty tag, V2 adds
  // three values for 100 bytes and V3 six more for 148. A field added to the first version would
  // therefore change all three.
  return xdr_ost_mivo_extent(xdrs, &e->ext) && u64(xdrs, &e->bytes_input) &&
         u64(xdrs, &e->unique_precompressed) && u64(xdrs, &e->unique_compressed);
}
bool_t xdr_ost_mivo_extent_v3(XDR* xdrs, ost_mivo_extent_v3* e) {
  return xdr_ost_mivo_extent_v2(xdrs, &e->ext) && u64(xdrs, &e->ingest_data_bytes) &&
         u64(xdrs, &e->ingest_unique_bytes) && u64(xdrs, &e->ingest_synth_bytes) &&
         u64(xdrs, &e->data_extents) && u64(xdrs, &e->synth_extents) &&
         u64(xdrs, &e->close_latency_ms);
}

bool_t xdr_ost_mivo_get_extent_req(XDR* xdrs, ost_mivo_get_extent_req* r) {
  return u64(xdrs, &r->image_id) && u64(xdrs, &r->image_offset);
}
bool_t xdr_ost_mivo_get_extent_rep(XDR* xdrs, ost_mivo_get_extent_rep* r) {
  return i32(xdrs, &r->status) && str(xdrs, &r->tag) && u64(xdrs, &r->tag_offset) &&
         u64(xdrs, &r->length);
}
bool_t xdr_ost_mivo_tag_req(XDR* xdrs, ost_mivo_tag_req* r) {
  return u64(xdrs, &r->image_id) && str(xdrs, &r->tag);
}

bool_t xdr_ost_create_image_v3_req(XDR* xdrs, ost_create_image_v3_req* r) {
  // Same as the first create request with request_flags appended.
  return str(xdrs, &r->lsu_name) && xdr_ost_image_def(xdrs, &r->def) &&
         i32(xdrs, &r->create_flags) && i32(xdrs, &r->request_flags);
}
bool_t xdr_ost_open_image_v3_req(XDR* xdrs, ost_open_image_v3_req* r) {
  return str(xdrs, &r->lsu_name) && xdr_ost_image_def(xdrs, &r->def) && i32(xdrs, &r->stsmode) &&
         i32(xdrs, &r->request_flags);
}
bool_t xdr_ost_image_v3_rep(XDR* xdrs, ost_image_v3_rep* r) {
  return i32(xdrs, &r->status) && u64(xdrs, &r->image_id) && i32(xdrs, &r->dm_port) &&
         i32(xdrs, &r->reply_flags);
}

bool_t xdr_ost_get_server_config_rep(XDR* xdrs, ost_get_server_config_rep* r) {
  return i32(xdrs, &r->status) && u64(xdrs, &r->server_config) && u32(xdrs, &r->config_word);
}

bool_t xdr_ost_include_in_image_req(XDR* xdrs, ost_include_in_image_req* r) {
  // Source and target are both image ids with an offset, and the single length applies to the
  // pair.
  return u64(xdrs, &r->source_image) && u64(xdrs, &r->source_offset) &&
         u64(xdrs, &r->target_image) && u64(xdrs, &r->target_offset) && u64(xdrs, &r->length);
}

bool_t xdr_ost_get_status_info_req(XDR* xdrs, ost_get_status_info_req* r) {
  return i32(xdrs, &r->status_message);
}
bool_t xdr_ost_get_status_info_rep(XDR* xdrs, ost_get_status_info_rep* r) {
  return i32(xdrs, &r->status) && str(xdrs, &r->status_text);
}

bool_t xdr_ost_lsu_repl_prop_open_req(XDR* xdrs, ost_lsu_repl_prop_open_req* r) {
  return str(xdrs, &r->lsu_name) && u32(xdrs, &r->source_slots) && u32(xdrs, &r->target_slots);
}
bool_t xdr_ost_repl_list_handle_req(XDR* xdrs, ost_repl_list_handle_req* r) {
  return u64(xdrs, &r->repl_list_handle);
}
bool_t xdr_ost_lsu_repl_prop_list_rep(XDR* xdrs, ost_lsu_repl_prop_list_rep* r) {
  return i32(xdrs, &r->status) && xdr_ost_lsu_repl_prop(xdrs, &r->prop);
}

bool_t xdr_ost_async_copy_image_req(XDR* xdrs, ost_async_copy_image_req* r) {
  // The target comes before the source. The name to_lsu is coded whatever to_lsu_absent holds, so
  // the flag changes how the name is read, not the layout.
  return str(xdrs, &r->to_lsu) && i32(xdrs, &r->to_lsu_absent) &&
         xdr_ost_image_def_ext(xdrs, &r->to_image) && str(xdrs, &r->from_lsu) &&
         xdr_ost_image_def_ext(xdrs, &r->from_image) && str(xdrs, &r->imageset) &&
         i32(xdrs, &r->eventflags);
}
bool_t xdr_ost_opid_rep(XDR* xdrs, ost_opid_rep* r) {
  // The operation id is a text, and the cancel and wait requests below send it back in the same
  // form.
  return i32(xdrs, &r->status) && str(xdrs, &r->opid);
}
bool_t xdr_ost_async_cancel_req(XDR* xdrs, ost_async_cancel_req* r) { return str(xdrs, &r->opid); }
bool_t xdr_ost_async_wait_req(XDR* xdrs, ost_async_wait_req* r) {
  return str(xdrs, &r->opid) && i32(xdrs, &r->wait_flags);
}
bool_t xdr_ost_async_wait_rep(XDR* xdrs, ost_async_wait_rep* r) {
  return i32(xdrs, &r->status) && xdr_ost_aio_status(xdrs, &r->aio);
}
bool_t xdr_ost_lsu_info_v11_rep(XDR* xdrs, ost_lsu_info_v11_rep* r) {
  return i32(xdrs, &r->status) && xdr_ost_lsu_info_v11(xdrs, &r->lsu);
}

bool_t xdr_ost_get_event_req(XDR* xdrs, ost_get_event_req* r) {
  return u64(xdrs, &r->evseqno) && i32(xdrs, &r->channel_flags) && str(xdrs, &r->event_server_name);
}
bool_t xdr_ost_get_event_rep(XDR* xdrs, ost_get_event_rep* r) {
  return i32(xdrs, &r->status) && xdr_ost_event(xdrs, &r->event);
}
bool_t xdr_ost_get_event_payload_req(XDR* xdrs, ost_get_event_payload_req* r) {
  return u64(xdrs, &r->evseqno) && i32(xdrs, &r->start_fragment) &&
         str(xdrs, &r->event_server_name);
}
bool_t xdr_ost_get_event_payload_rep(XDR* xdrs, ost_get_event_payload_rep* r) {
  // payload_type travels apart from the payload_kind inside the payload. Neither is derived from
  // the other here, so whoever encodes the reply has to fill in both.
  return i32(xdrs, &r->status) && en(xdrs, &r->payload_type) &&
         xdr_ost_event_payload(xdrs, &r->payload);
}
bool_t xdr_ost_delete_event_req(XDR* xdrs, ost_delete_event_req* r) {
  return u64(xdrs, &r->evseqno) && str(xdrs, &r->event_server_name);
}
bool_t xdr_ost_add_detached_event_req(XDR* xdrs, ost_add_detached_event_req* r) {
  return str(xdrs, &r->event_server_name) && i32(xdrs, &r->total_fragments) &&
         en(xdrs, &r->payload_type) && xdr_ost_event_payload(xdrs, &r->payload) &&
         i32(xdrs, &r->more_follows);
}
bool_t xdr_ost_add_detached_event_contd_req(XDR* xdrs, ost_add_detached_event_contd_req* r) {
  // The continuation carries event_id where the first request has total_fragments; the payload and
  // more_follows are laid out alike in both.
  return str(xdrs, &r->event_server_name) && u64(xdrs, &r->event_id) &&
         en(xdrs, &r->payload_type) && xdr_ost_event_payload(xdrs, &r->payload) &&
         i32(xdrs, &r->more_follows);
}

bool_t xdr_ost_lsu_autorep_register_req(XDR* xdrs, ost_lsu_autorep_register_req* r) {
  return str(xdrs, &r->autorep_text1) && str(xdrs, &r->autorep_text2) &&
         str(xdrs, &r->autorep_text3) && str(xdrs, &r->autorep_text4) &&
         str(xdrs, &r->autorep_text5) && i32(xdrs, &r->autorep_word);
}

bool_t xdr_ost_translate_rep_ipaddr_req(XDR* xdrs, ost_translate_rep_ipaddr_req* r) {
  return str(xdrs, &r->rep_server_name);
}
bool_t xdr_ost_translate_rep_ipaddr_rep(XDR* xdrs, ost_translate_rep_ipaddr_rep* r) {
  return i32(xdrs, &r->status) && str(xdrs, &r->rep_address);
}

bool_t xdr_ost_admin_alert_req(XDR* xdrs, ost_admin_alert_req* r) {
  // alert_flags comes after the text, so its offset depends on the text's length.
  return u64(xdrs, &r->image_id) && u64(xdrs, &r->pid) && u64(xdrs, &r->seconds) &&
         str(xdrs, &r->alert_text) && u64(xdrs, &r->alert_flags);
}

bool_t xdr_ost_async_set_image_worm_prop_byname_req(XDR* xdrs,
                                                    ost_async_set_image_worm_prop_byname_req* r) {
  return str(xdrs, &r->lsu_name) && xdr_ost_image_def(xdrs, &r->def) && str(xdrs, &r->imageset) &&
         u64(xdrs, &r->worm_flags) && i64(xdrs, &r->worm_interval) && i32(xdrs, &r->worm_word);
}
bool_t xdr_ost_image_worm_prop_rep(XDR* xdrs, ost_image_worm_prop_rep* r) {
  return i32(xdrs, &r->status) && xdr_ost_image_worm_prop(xdrs, &r->worm);
}
bool_t xdr_ost_lsu_worm_prop_rep(XDR* xdrs, ost_lsu_worm_prop_rep* r) {
  return i32(xdrs, &r->status) && xdr_ost_lsu_worm_prop(xdrs, &r->worm);
}
bool_t xdr_ost_set_image_worm_prop_byname_req(XDR* xdrs, ost_set_image_worm_prop_byname_req* r) {
  // Flags are 64-bit here and the interval is signed. The asynchronous form above also sends an
  // image set before them and a word after them.
  return str(xdrs, &r->lsu_name) && xdr_ost_image_def(xdrs, &r->def) && u64(xdrs, &r->worm_flags) &&
         i64(xdrs, &r->worm_interval);
}
bool_t xdr_ost_set_image_worm_prop_req(XDR* xdrs, ost_set_image_worm_prop_req* r) {
  return u64(xdrs, &r->image_id) && u64(xdrs, &r->worm_flags) && i64(xdrs, &r->worm_interval);
}

// ---- Buffers of the message forms.

namespace {

// Holds the address of a record's pointer, not the pointer, so the helpers can both store a new
// buffer and clear it again.
struct buf_slot {
  char** field;
  size_t size;
};

// Clears each pointer after freeing it, so a second call does nothing: free(nullptr) has no
// effect. The sizes are not used here.
void free_bufs(buf_slot* slots, size_t n) {
  for (size_t i = 0; i < n; i++) {
    free(*slots[i].field);
    *slots[i].field = nullptr;
  }
}

// All or nothing: returns 0 with each slot filled, or -1 with each slot null. With `zero` the
// texts start out empty; without it their content is undefined until the caller writes them.
int alloc_bufs(buf_slot* slots, size_t n, bool zero) {
  for (size_t i = 0; i < n; i++) {
    *slots[i].field = static_cast<char*>(zero ? calloc(1, slots[i].size) : malloc(slots[i].size));
    if (*slots[i].field == nullptr) {
      // Frees all n slots, also those not reached yet, which is why callers must null every
      // pointer beforehand; a stray value there would be passed to free.
      free_bufs(slots, n);
      return -1;
    }
  }
  return 0;
}

}  // namespace

// Five initialisers without outer braces, so this list and the next can be joined by a comma in
// one array. The argument is evaluated five times and should be a plain expression.
#define IMAGE_DEF_BUFS(d)                                               \
  {&(d)->basename, 1024}, {&(d)->img_date, 32}, {&(d)->img_text32, 32}, \
      {&(d)->img_text1024, 1024}, {                                     \
    &(d)->img_text16, 16                                                \
  }
// Five more slots, some of them deeper in the nested info struct; their sizes add up to 64 + 32 +
// 512 + 512 + 1024 = 2144 bytes.
#define IMAGE_APP_BUFS(a)                                                             \
  {&(a)->app_name, 64}, {&(a)->app_text32, 32}, {&(a)->info.field.app_text512a, 512}, \
      {&(a)->info.app_text512b, 512}, {                                               \
    &(a)->info.app_text1024, 1024                                                     \
  }

// Sets only the five text pointers, with 2128 bytes in total; img_word and img_flags keep what
// they had. The old pointers are overwritten, so `d` must not own buffers on entry.
int ostAllocImageDef(ost_image_def* d) {
  buf_slot s[] = {IMAGE_DEF_BUFS(d)};
  // Set pointers to NULL first so a failure frees only what it made.
  for (buf_slot& b : s) *b.field = nullptr;
  // The count has to match the slots in IMAGE_DEF_BUFS: a smaller one leaves a text null, a larger
  // one runs past the array.
  return alloc_bufs(s, 5, false);
}

void ostFreeImageDef(ost_image_def* d) {
  buf_slot s[] = {IMAGE_DEF_BUFS(d)};
  free_bufs(s, 5);
}

int ostAllocImageDefExt(ost_image_def_ext* d) {
  // Both halves go into one array, so a failure in the application part also releases the buffers
  // of the plain definition.
  buf_slot s[] = {IMAGE_DEF_BUFS(&d->def), IMAGE_APP_BUFS(&d->app)};
  for (buf_slot& b : s) *b.field = nullptr;
  return alloc_bufs(s, 10, false);
}

void ostFreeImageDefExt(ost_image_def_ext* d) {
  buf_slot s[] = {IMAGE_DEF_BUFS(&d->def), IMAGE_APP_BUFS(&d->app)};
  free_bufs(s, 10);
}

// Unlike the image definitions these buffers are zeroed, so each text can be read as empty right
// away. The numeric fields are not set.
int ostAllocLsuDef(ost_lsu_def* d) {
  buf_slot s[] = {{&d->lsu_name, 1024},
                  {&d->lsu_text1024, 1024},
                  {&d->lsu_text2048, 2048},
                  {&d->lsu_text64, 64}};
  for (buf_slot& b : s) *b.field = nullptr;
  return alloc_bufs(s, 4, true);
}

void ostFreeLsuDef(ost_lsu_def* d) {
  // Must name the same four fields as ostAllocLsuDef, or a buffer is left behind; the sizes only
  // fill the slots.
  buf_slot s[] = {{&d->lsu_name, 1024},
                  {&d->lsu_text1024, 1024},
                  {&d->lsu_text2048, 2048},
                  {&d->lsu_text64, 64}};
  free_bufs(s, 4);
}
