/*
 * Moves big-endian integers, fixed-width arguments and error records between transaction channels
 * and server halves. The integer and tag readers compare the bytes available with the expected
 * width before consuming any, so a channel must have arrived whole first. The two status writers
 * log an error, send it, then free it and zero the caller's variable.
 */
#include "zarnel/admin/zn_admin_wire.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

u64 zn_admin_get_be(const u8* b, u32 n) {
  u64 v = 0;
  // Bytes 01 02 with n = 2 give 1, then 1 << 8 | 2 = 258.
  for (u32 i = 0; i < n; i++) v = v << 8 | b[i];
  return v;
}

void zn_admin_put_be(u8* b, u64 v, u32 n) {
  // Fills from the last byte back; a v too wide for n loses its high bytes.
  for (u32 i = n; i-- > 0; v >>= 8) b[i] = static_cast<u8>(v);
}

void zn_admin_write_be_x(transact_t* t, u16 ch, u64 v, u32 n) {
  HX_ASSERT(n <= 8, "Integer wider than 8 bytes.");
  u8 b[8];
  zn_admin_put_be(b, v, n);
  tr_write_x(t, ch, b, n);
  tr_flush_x(t, ch);
}

bool zn_admin_read_exact_x(transact_t* t, u16 ch, u8* b, u64 n) {
  if (tr_bytes_available(t, ch) != n) return false;
  const bool whole = n == 0 || tr_read(t, ch, b, n) == n;
  // A broken connection raises, so false means only a wrong width or short read.
  if (tr_has_error(t)) _exrai(TR_ERROR);
  return whole;
}

bool zn_admin_read_u32_x(transact_t* t, u16 ch, u32* out) {
  u8 b[4];
  if (!zn_admin_read_exact_x(t, ch, b, 4)) return false;
  *out = static_cast<u32>(zn_admin_get_be(b, 4));
  return true;
}

u64 zn_admin_read_start_tag(transact_t* t, u16 ch, u64 width, std::vector<u8>* tag) {
  const u64 given = tr_bytes_available(t, ch);
  // No tag given is success and leaves *tag untouched.
  if (given == 0) return 0;
  if (given != width) {
    return es_create(ZN_ERROR_TAG_LENGTH,
                     "The specified tag was an incorrect length. Expected %lu characters.",
                     static_cast<unsigned long>(width));
  }
  tag->resize(given);
  if (tr_read(t, ch, tag->data(), given) != given) return zn_trans_exception_error(t);
  return 0;
}

std::string zn_admin_read_word_x(transact_t* t, u16 ch) {
  char word[ZN_TRANS_WORD_SIZE];
  zn_trans_read_word_x(t, ch, word);
  return word;
}

void zn_admin_send_status_x(transact_t* t, log_object* log, u64* es, u16 code_channel,
                            u16 text_channel) {
  if (*es) zn_trans_log_error_stack(log, *es);
  zn_trans_send_error_x(t, *es, code_channel, text_channel);
  if (*es) es_free(*es);
  *es = 0;
}

void zn_admin_write_record_x(transact_t* t, log_object* log, u64* es, u16 ch) {
  if (*es) zn_trans_log_error_stack(log, *es);
  const u64 failed = zn_trans_write_error(t, ch, *es);
  if (*es) es_free(*es);
  *es = 0;
  // Both errors are freed before the raise, which leaves this function at once.
  if (failed) {
    es_free(failed);
    _exrai(TR_ERROR);
  }
}
