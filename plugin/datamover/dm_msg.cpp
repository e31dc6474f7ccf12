// Data-mover message codec. Each layout is written field by field through
// the transport's byte-order functions, so the host records never need to
// match the wire packing.
#include "plugin/datamover/dm_msg.h"

namespace {

// Offsets count bytes from the start of a layout, so a nested codec can be handed at(wire, 16) and
// treat it as its own offset 0. No bound is checked here; the caller's buffer must cover the whole
// layout.
unsigned char* at(void* wire, int off) { return static_cast<unsigned char*>(wire) + off; }
// The const overload keeps the decoders from writing to the received buffer.
const unsigned char* at(const void* wire, int off) {
  return static_cast<const unsigned char*>(wire) + off;
}

}  // namespace

// The size functions ignore the endpoint, so a buffer can be sized with NULL.
int get_dm_hdr_size(xcomm_endp_t*) { return DM_HDR_SIZE; }
int get_dm_config_req_size(xcomm_endp_t*) { return DM_CONFIG_REQ_SIZE; }
int get_dm_open_req_size(xcomm_endp_t*) { return DM_OPEN_REQ_SIZE; }
int get_dm_close_req_size(xcomm_endp_t*) { return DM_CLOSE_REQ_SIZE; }
int get_dm_delete_req_size(xcomm_endp_t*) { return DM_DELETE_REQ_SIZE; }
int get_dm_xattr_req_size(xcomm_endp_t*) { return DM_XATTR_REQ_SIZE; }

// The fields follow each other without a gap: 1+1+2+2+2+8 bytes make the 16 of DM_HDR_SIZE. len_hi
// sits directly before len_sts, so on the wire the two read as one 24-bit big-endian number.
void encode_dm_msg_hdr(xcomm_endp_t* e, void* wire, const dm_msg_hdr_t* h) {
  xcomm_hton8(e, at(wire, 0), &h->cmd);
  xcomm_hton8(e, at(wire, 1), &h->len_hi);
  xcomm_hton16(e, at(wire, 2), &h->len_sts);
  xcomm_hton16(e, at(wire, 4), &h->handle);
  xcomm_hton16(e, at(wire, 6), &h->id);
  xcomm_hton64(e, at(wire, 8), &h->off);
}

// Both function families take the destination before the source, which is why host field and wire
// address swap places against the encoder. The offsets must stay equal to the encoder's.
void decode_dm_msg_hdr(xcomm_endp_t* e, const void* wire, dm_msg_hdr_t* h) {
  xcomm_ntoh8(e, &h->cmd, at(wire, 0));
  xcomm_ntoh8(e, &h->len_hi, at(wire, 1));
  xcomm_ntoh16(e, &h->len_sts, at(wire, 2));
  xcomm_ntoh16(e, &h->handle, at(wire, 4));
  xcomm_ntoh16(e, &h->id, at(wire, 6));
  xcomm_ntoh64(e, &h->off, at(wire, 8));
}

// Three words, two single bytes and one 16-bit field end at byte 16. The spare bytes are copied
// like the others, so a value kept from a reply goes out again unchanged.
void encode_dm_sess_attrs(xcomm_endp_t* e, void* wire, const dm_sess_attrs_t* a) {
  xcomm_hton32(e, at(wire, 0), &a->pref_bsz);
  xcomm_hton32(e, at(wire, 4), &a->pref_compress);
  xcomm_hton32(e, at(wire, 8), &a->pref_dedup);
  xcomm_hton8(e, at(wire, 12), &a->pref_spare1);
  xcomm_hton8(e, at(wire, 13), &a->pref_spare2);
  xcomm_hton16(e, at(wire, 14), &a->pref_reserve_mb);
}

void decode_dm_sess_attrs(xcomm_endp_t* e, const void* wire, dm_sess_attrs_t* a) {
  xcomm_ntoh32(e, &a->pref_bsz, at(wire, 0));
  xcomm_ntoh32(e, &a->pref_compress, at(wire, 4));
  xcomm_ntoh32(e, &a->pref_dedup, at(wire, 8));
  xcomm_ntoh8(e, &a->pref_spare1, at(wire, 12));
  xcomm_ntoh8(e, &a->pref_spare2, at(wire, 13));
  xcomm_ntoh16(e, &a->pref_reserve_mb, at(wire, 14));
}

// Four 32-bit words fill bytes 0-15, which puts the 64-bit size at 16 and the end at 24.
void encode_dm_stats(xcomm_endp_t* e, void* wire, const dm_stats_t* s) {
  xcomm_hton32(e, at(wire, 0), &s->uid);
  xcomm_hton32(e, at(wire, 4), &s->gid);
  xcomm_hton32(e, at(wire, 8), &s->w2);
  xcomm_hton32(e, at(wire, 12), &s->w3);
  xcomm_hton64(e, at(wire, 16), &s->sz);
}

void decode_dm_stats(xcomm_endp_t* e, const void* wire, dm_stats_t* s) {
  xcomm_ntoh32(e, &s->uid, at(wire, 0));
  xcomm_ntoh32(e, &s->gid, at(wire, 4));
  xcomm_ntoh32(e, &s->w2, at(wire, 8));
  xcomm_ntoh32(e, &s->w3, at(wire, 12));
  xcomm_ntoh64(e, &s->sz, at(wire, 16));
}

void encode_dm_config_req(xcomm_endp_t* e, void* wire, const dm_config_req* r) {
  encode_dm_msg_hdr(e, wire, &r->hdr);
  encode_dm_sess_attrs(e, at(wire, DM_HDR_SIZE), &r->attrs);
}

void decode_dm_config_req(xcomm_endp_t* e, const void* wire, dm_config_req* r) {
  decode_dm_msg_hdr(e, wire, &r->hdr);
  decode_dm_sess_attrs(e, at(wire, DM_HDR_SIZE), &r->attrs);
}

// The 16-byte header and the 24-byte stats put mode at 40 and spare at 44, ending at 48.
void encode_dm_open_req(xcomm_endp_t* e, void* wire, const dm_open_req* r) {
  encode_dm_msg_hdr(e, wire, &r->hdr);
  encode_dm_stats(e, at(wire, 16), &r->stats);
  xcomm_hton32(e, at(wire, 40), &r->mode);
  xcomm_hton32(e, at(wire, 44), &r->spare);
}

void decode_dm_open_req(xcomm_endp_t* e, const void* wire, dm_open_req* r) {
  decode_dm_msg_hdr(e, wire, &r->hdr);
  decode_dm_stats(e, at(wire, 16), &r->stats);
  xcomm_ntoh32(e, &r->mode, at(wire, 40));
  xcomm_ntoh32(e, &r->spare, at(wire, 44));
}

void encode_dm_close_req(xcomm_endp_t* e, void* wire, const dm_close_req* r) {
  encode_dm_msg_hdr(e, wire, &r->hdr);
}

void decode_dm_close_req(xcomm_endp_t* e, const void* wire, dm_close_req* r) {
  decode_dm_msg_hdr(e, wire, &r->hdr);
}

// Takes the close record because the fixed part is the same bare header; a file name, if there is
// one, starts at byte 16.
void encode_dm_delete_req(xcomm_endp_t* e, void* wire, const dm_close_req* r) {
  encode_dm_msg_hdr(e, wire, &r->hdr);
}

void decode_dm_delete_req(xcomm_endp_t* e, const void* wire, dm_close_req* r) {
  decode_dm_msg_hdr(e, wire, &r->hdr);
}

// The layout ends at 20, while the host struct is padded to 24 where uint64_t is aligned to 8.
// Size wire buffers with DM_XATTR_REQ_SIZE, not sizeof.
void encode_dm_xattr_req(xcomm_endp_t* e, void* wire, const dm_xattr_req* r) {
  encode_dm_msg_hdr(e, wire, &r->hdr);
  xcomm_hton32(e, at(wire, 16), &r->value_len);
}

void decode_dm_xattr_req(xcomm_endp_t* e, const void* wire, dm_xattr_req* r) {
  decode_dm_msg_hdr(e, wire, &r->hdr);
  xcomm_ntoh32(e, &r->value_len, at(wire, 16));
}
