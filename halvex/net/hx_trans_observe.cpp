/*
 * Packs an observe object's pairs into fixed-size records and moves them over a transaction,
 * either one object on a channel of the caller's choice or a whole array on channels 2 to 4.
 * Sending lends the pairs to a callback that copies or writes them; receiving checks that the
 * length is a multiple of the record size, then replaces the target's pairs.
 */
#include "halvex/net/hx_trans_observe.h"

#include <cstring>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"

namespace {

void copy_pairs(const hx_observe_pair* pairs, u32 count, void* arg) {
  rope_set_bytes(static_cast<rope*>(arg), pairs, u64(count) * HX_OBSERVE_RECORD_SIZE);
}

// Carries the call's arguments into send_pairs and its result back out through es, as the callback
// returns nothing.
struct send_args {
  transact_t* t;
  u16 channel;
  u64 es;
};

void send_pairs(const hx_observe_pair* pairs, u32 count, void* arg) {
  auto* a = static_cast<send_args*>(arg);
  a->es = tr_write_direct(a->t, a->channel, pairs, u32(u64(count) * HX_OBSERVE_RECORD_SIZE), true);
}

}  // namespace

void hx_trans_observe_setup_channels(transact_t* t) {
  for (u16 ch = 2; ch <= 4; ch++) tr_set_buffering(t, ch, TR_REGIME_NONE, 1024);
}

u64 hx_trans_observe_pack(hx_observe_t* o, u32* length, rope** out) {
  HX_ASSERT(*out == nullptr, "Argument rope must be NULL.");
  rope* r = rope_create("");
  hx_observe_with_pairs(o, copy_pairs, r);
  *length = u32(rope_length(r));
  *out = r;
  return 0;
}

u64 hx_trans_observe_unpack(u32 length, const void* bytes, hx_observe_t** out) {
  HX_ASSERT(*out == nullptr, "Argument observe must be NULL");
  u64 es = hx_observe_create(out);
  if (es) return es;
  if (length % HX_OBSERVE_RECORD_SIZE != 0) {
    return es_create(ES_NO_CODE, "Error de-serialising observation data.");
  }
  hx_observe_replace_pairs(*out, bytes, length / u32(HX_OBSERVE_RECORD_SIZE));
  return 0;
}

u64 hx_trans_observe_send(hx_observe_t* o, transact_t* t, u16 channel) {
  send_args a{t, channel, 0};
  hx_observe_with_pairs(o, send_pairs, &a);
  return a.es;
}

u64 hx_trans_observe_receive(hx_observe_t* o, transact_t* t, u16 channel) {
  u64 n = tr_bytes_available(t, channel);
  // Looks at queued bytes without waiting, so the caller waits for the complete data first. With
  // nothing queued the object keeps its pairs.
  if (n == 0) return 0;
  if (n % HX_OBSERVE_RECORD_SIZE != 0)
    return es_create(ES_NO_CODE, "Error receiving observation data.");
  u8* bytes = static_cast<u8*>(mb_allocate(n));
  tr_read(t, channel, bytes, n);
  hx_observe_replace_pairs(o, bytes, u32(n / HX_OBSERVE_RECORD_SIZE));
  mb_free(bytes);
  return 0;
}

u64 hx_trans_observe_send_all(array_t* objects, transact_t* t) {
  hx_trans_observe_setup_channels(t);
  for (u64 i = 0; i < array_get_length(objects); i++) {
    auto* o = *static_cast<hx_observe_t**>(array_get_element(objects, i));
    rope* packed = nullptr;
    u32 length = 0;
    u64 es = hx_trans_observe_pack(o, &length, &packed);
    if (es == 0) es = tr_write_u32(t, 2, length);
    if (es == 0) es = tr_write(t, 3, rope_data(packed), length);
    // Written last: the receiver waits for this byte before it looks for the length and the
    // records.
    if (es == 0) es = tr_write_u8(t, 4, 1);
    // Destroyed before the error test, so a failed write does not leak the rope.
    rope_destroy(packed);
    if (es) return es;
  }
  return 0;
}

u64 hx_trans_observe_receive_all(array_t* objects, transact_t* t) {
  for (;;) {
    if (!tr_wait_for_bytes_x(t, 4, 1)) return 0;  // channel 4 ended
    u8 one = 0;
    tr_read(t, 4, &one, 1);
    if (!tr_wait_for_bytes_x(t, 2, 4)) _exrai(TR_ERROR);
    u8 b[4];
    tr_read(t, 2, b, 4);
    u32 length = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
    if (!tr_wait_for_bytes_x(t, 3, length)) _exrai(TR_ERROR);
    // An object without pairs has length 0; one byte is allocated then.
    u8* bytes = static_cast<u8*>(mb_allocate(length ? length : 1));
    tr_read(t, 3, bytes, length);
    hx_observe_t* o = nullptr;
    u64 es = hx_trans_observe_unpack(length, bytes, &o);
    mb_free(bytes);
    // Appended before the error is returned, since unpack hands out an object even for a refused
    // length and the caller must be able to destroy it.
    if (o) array_append(objects, &o);
    if (es) return es;
  }
}
