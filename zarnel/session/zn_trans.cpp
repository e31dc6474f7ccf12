/*
 * Encodes and decodes the values that the halves of a session transaction exchange: session
 * parameters, error statuses and blocks, statistics, number arrays and cluster lists. Numbers
 * travel big-endian through the put_be helpers and come back through be64 and the queued readers.
 * Counts and lengths from the peer are held against the bytes present, a limit or the caller's
 * capacity before they are used. Readers that ask for the bytes available do not wait, so the
 * caller must first have waited for the channel to end; zn_trans_receive_error does that itself.
 * Errors are u64 stacks, with 0 for success.
 */
#include "zarnel/session/zn_trans.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_endian.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/foundation/hx_version.h"
#include "halvex/net/hx_trans_observe.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"

namespace {

// Closing line of the stacks that report a failed connection, whichever helper builds them.
const char kNetworkLost[] = "Network connection lost.";
// Used for the inline error block only, and without the kNetworkLost line.
const char kMalformedBlock[] = "Malformed error block returned by server.";

// The message goes through "%s", so a percent sign in it stays plain text.
u64 network_error(const char* message) {
  u64 es = es_create(ZN_ERROR_NETWORK, "%s", message);
  es_add(es, "%s", kNetworkLost);
  return es;
}

// For "CHANNELS=0" the text reads: Invalid 'CHANNELS' value '0' conversion returned error Less
// than or equal to zero.
u64 conversion_error(const char* name, const char* value, const char* message) {
  return es_create(ZN_ERROR_NETWORK, "Invalid '%s' value '%s' conversion returned error %s", name,
                   value, message);
}

// Accepts 32 to 126, and an empty text. Bytes above 127 fail whether char is signed or not: 0xff
// compares as -1 or as 255.
bool printable(const char* text) {
  for (const char* p = text; *p; p++) {
    if (*p < 32 || *p > 126) return false;
  }
  return true;
}

// Reads exactly n queued bytes; false when fewer stand there.
bool read_queued(transact_t* t, u16 ch, void* buffer, u64 n) {
  // Checked before reading, so a channel that is too short keeps its bytes instead of losing some
  // of them.
  if (tr_bytes_available(t, ch) < n) return false;
  return n == 0 || tr_read(t, ch, buffer, n) == n;
}

// Leaves *v alone on failure. The bytes 00 00 01 02 give 258. They are widened to u32 before the
// shift, because a high byte shifted as int could run into the sign bit.
bool read_queued_u32(transact_t* t, u16 ch, u32* v) {
  u8 b[4];
  if (!read_queued(t, ch, b, 4)) return false;
  *v = (u32{b[0]} << 24) | (u32{b[1]} << 16) | (u32{b[2]} << 8) | b[3];
  return true;
}

u64 be64(const u8* b) {
  u64 v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
  return v;
}

// Inverse of be64: fills from the last byte backwards, taking the lowest eight bits each time.
void put_be64(u8* b, u64 v) {
  for (int i = 7; i >= 0; i--) {
    b[i] = static_cast<u8>(v);
    v >>= 8;
  }
}

void put_be32(u8* b, u32 v) {
  b[0] = static_cast<u8>(v >> 24);
  b[1] = static_cast<u8>(v >> 16);
  b[2] = static_cast<u8>(v >> 8);
  b[3] = static_cast<u8>(v);
}

}  // namespace

// ------------------------------------------------------------------ session parameters

void zn_trans_session_parameters_format(char* buffer, u32 channels, u64 connection_id) {
  const int n = std::snprintf(buffer, ZN_TRANS_PARAMETERS_SIZE, "%s=%u,%s=%lu", "CHANNELS",
                              channels, "CONNECTION_ID", static_cast<unsigned long>(connection_id));
  // snprintf returns the length it needed, so a result equal to the buffer size already means that
  // the last character was cut off.
  HX_ASSERT(n >= 0 && static_cast<u64>(n) < ZN_TRANS_PARAMETERS_SIZE, "Buffer to small.");
}

// Names match without regard to case, unknown names are skipped, and the first bad field ends the
// loop. Fields are applied as they are met, so a channel count or identifier set before the bad
// field stays on the transaction. The caller owns the returned stack.
u64 zn_trans_session_parameters_parse(log_object* log, const char* text, u32 peer_version,
                                      transact_t* t, bool client_side) {
  u64 es = 0;
  bool channels_seen = false;
  array_t* fields = hx_string_split(text, ',');
  for (u64 i = 0; i < array_get_length(fields) && es == 0; i++) {
    char* field = *static_cast<char**>(array_get_element(fields, i));
    // Splits at the first '=', so a value may itself contain one.
    char* eq = std::strchr(field, '=');
    if (eq == nullptr) {
      es = conversion_error(field, "", "No value.");
      break;
    }
    *eq = '\0';
    const char* name = field;
    const char* value = eq + 1;
    if (strcasecmp(name, "CHANNELS") == 0) {
      u32 n = 0;
      const char* failure = hx_string_to_u32(value, &n);
      // Zero converts without complaint but is no usable count, so it gets a failure text of its
      // own.
      if (failure == nullptr && n == 0) failure = "Less than or equal to zero.";
      if (failure != nullptr) {
        es = conversion_error(name, value, failure);
        break;
      }
      channels_seen = true;
      // The set-up transactions use channels up to 14 on both sides; a
      // smaller count would turn the peer's next channel into an assertion.
      if (n < ZN_TRANS_MIN_CHANNELS) {
        es = es_create(ZN_ERROR_NETWORK,
                       "The session parameter of %u transaction channels is fewer than the %u "
                       "channels the session transactions use.",
                       n, ZN_TRANS_MIN_CHANNELS);
        break;
      }
      // The client refuses more channels than it asked for. The server passes any count from the
      // minimum up to the transaction and does not look at what was set.
      if (client_side) {
        if (n > ZN_TRANS_CHANNELS) {
          es = es_create(ZN_ERROR_NETWORK,
                         "The session parameter of %u transaction channels exceeds the clients "
                         "requested channel count of %u.",
                         n, ZN_TRANS_CHANNELS);
          break;
        }
        // n lies between ZN_TRANS_MIN_CHANNELS and ZN_TRANS_CHANNELS here, so the assertion below
        // depends on the local transaction supporting that range, not on the peer's text.
        const u32 set = tr_set_channel_count(t, n);
        HX_ASSERT(set == n, "Failed to set supported channels, requested %u, set %u.", n, set);
      } else {
        tr_set_channel_count(t, n);
      }
    } else if (strcasecmp(name, "CONNECTION_ID") == 0) {
      // A bad identifier does not fail the session: the transaction keeps the one it had, and the
      // event is logged if there is a log.
      if (printable(value)) {
        tr_set_connection_id(t, value);
      } else if (log != nullptr) {
        log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__,
                   "Unprintable connection identifier received.");
      }
    }
  }
  hx_string_split_destroy(fields);
  // Without a CHANNELS field, a peer of at least this version gets the standard count; for an
  // older one the count stays as it was. An explicit field takes precedence.
  if (es == 0 && !channels_seen && hx_version_at_least(peer_version, 0xff0302ffu)) {
    const u32 set = tr_set_channel_count(t, ZN_TRANS_CHANNELS);
    HX_ASSERT(set == ZN_TRANS_CHANNELS, "Failed to set supported channels, requested %i, set %i.",
              static_cast<int>(ZN_TRANS_CHANNELS), static_cast<int>(set));
  }
  return es;
}

// ------------------------------------------------------------------ error status

void zn_trans_send_error_x(transact_t* t, u64 es, u16 code_channel, u16 text_channel) {
  u8 code[4];
  // The code channel carries four bytes even on success; the text channel carries bytes only for
  // an error. Both are ended in either case, since zn_trans_receive_error waits for both. The
  // stack remains the caller's.
  put_be32(code, es ? es_code(es) : 0);
  tr_write_x(t, code_channel, code, 4);
  if (es) tr_write_string_x(t, text_channel, es_text(es, ES_LAYOUT_WIRE));
  tr_send_eoc_x(t, code_channel);
  tr_send_eoc_x(t, text_channel);
}

u64 zn_trans_send_error(transact_t* t, u64 es, u16 code_channel, u16 text_channel) {
  const char* id = hx_ex_try([&] { zn_trans_send_error_x(t, es, code_channel, text_channel); });
  if (id == nullptr) return 0;
  // Only the transaction's own exception becomes a returned error; any other is raised again. The
  // result tells whether sending worked and says nothing about `es`.
  if (id != TR_ERROR) _exrai(id);
  return zn_trans_exception_error(t);
}

u64 zn_trans_receive_error(transact_t* t, u16 code_channel, u16 text_channel) {
  // A package failure here is the network error, as everywhere in a half.
  u64 es = tr_wait_eoc(t, code_channel);
  // Both channels must have ended before their bytes are counted, otherwise a status still
  // arriving would look malformed.
  if (es == 0) es = tr_wait_eoc(t, text_channel);
  if (es) {
    zn_trans_mark_network_error(&es);
    return es;
  }
  u32 number = 0;
  if (tr_bytes_available(t, code_channel) != 4 || !read_queued_u32(t, code_channel, &number))
    return network_error("Malformed error code returned by server.");
  // A zero code is success, whatever stands on the text channel.
  if (number == 0) return 0;
  const u64 n = tr_bytes_available(t, text_channel);
  // A nonzero code must come with text, and the limit bounds the allocation below.
  if (n == 0 || n > ZN_TRANS_TEXT_LIMIT)
    return network_error("Malformed error stack returned by server.");
  char* text = static_cast<char*>(mb_allocate(n + 1));
  const bool whole = read_queued(t, text_channel, text, n);
  text[whole ? n : 0] = '\0';
  u64 received = whole ? es_from_text(ES_LAYOUT_WIRE, text) : 0;
  mb_free(text);
  // A reported failure whose text cannot be parsed must not turn into 0, which the caller would
  // take for success.
  if (received == 0) return network_error("Malformed error stack returned by server.");
  // The number from the code channel is the one that counts and replaces any code the parsed text
  // set.
  es_set_code(received, number);
  return received;
}

// ------------------------------------------------------------------ error block

u64 zn_trans_error_size(u64 es) {
  // Counts the bytes after the length field: the code alone, or code, text length and text. A text
  // of 20 bytes gives 28, and 32 bytes on the wire. Must stay in step with the length
  // zn_trans_write_error puts in its header.
  if (es == 0) return 4;
  const u64 n = std::strlen(es_text(es, ES_LAYOUT_WIRE));
  return n == 0 ? 4 : 8 + n;
}

u64 zn_trans_write_error(transact_t* t, u16 ch, u64 es) {
  const char* text = es ? es_text(es, ES_LAYOUT_WIRE) : "";
  const u64 n = std::strlen(text);
  u8 head[12];
  put_be32(head, static_cast<u32>(n == 0 ? 4 : 8 + n));
  put_be32(head + 4, es ? es_code(es) : 0);
  u64 result = 0;
  // Without text the block ends after the code, so only 8 of the 12 header bytes are sent.
  if (es == 0 || n == 0) {
    result = tr_write(t, ch, head, 8);
  } else {
    put_be32(head + 8, static_cast<u32>(n));
    result = tr_write(t, ch, head, 12);
    if (result == 0) result = tr_write(t, ch, text, n);
  }
  return result;
}

// The return value reports a failed read or a malformed block; the peer's own error comes back in
// *received, and the caller owns it. With a length of 28 and a nonzero code, 24 bytes are left
// after the code and 20 after the text length, so a text of 20 ends the block exactly.
u64 zn_trans_read_error(transact_t* t, u16 ch, u64* received) {
  *received = 0;
  u32 length = 0;
  u32 number = 0;
  u64 es = tr_read_u32(t, ch, &length);
  if (es) return es;
  // Everything below stays inside the L bytes the peer announced; a block
  // whose fields do not fit is consumed to its end and refused.
  u64 left = length;
  // A length below 4 cannot hold the code. Its 0 to 3 bytes are still consumed further down.
  bool malformed = length < 4;
  if (!malformed) {
    es = tr_read_u32(t, ch, &number);
    if (es) return es;
    left -= 4;
  }
  // With a zero code, any remaining bytes are skipped and the block counts as success.
  if (number != 0 && left > 0) {
    u32 text_length = 0;
    if (left < 4) {
      malformed = true;
    } else {
      es = tr_read_u32(t, ch, &text_length);
      if (es) return es;
      left -= 4;
      // The text must fit both the announced block and the general limit, and this is settled
      // before anything is allocated.
      malformed = text_length > left || text_length > ZN_TRANS_TEXT_LIMIT;
    }
    if (!malformed && text_length > 0) {
      char* text = static_cast<char*>(mb_allocate(u64{text_length} + 1));
      bool complete = false;
      u64 count = 0;
      es = tr_read_exact(t, ch, text, text_length, &complete, &count);
      if (es == 0 && !complete) es = es_create(ZN_ERROR_NETWORK, "%s", kMalformedBlock);
      if (es == 0) {
        text[text_length] = '\0';
        *received = es_from_text(ES_LAYOUT_WIRE, text);
        if (*received) es_set_code(*received, number);
      }
      mb_free(text);
      if (es) return es;
      left -= text_length;
    }
  }
  // Takes up what is left of a refused block, or extra bytes after the text, so that the next read
  // on the channel starts behind this block. Extra bytes alone are no error.
  if (left > 0) {
    bool complete = false;
    u64 count = 0;
    es = tr_read_exact(t, ch, nullptr, left, &complete, &count);
    if (es == 0 && !complete) malformed = true;
  }
  if (es == 0 && malformed) es = es_create(ZN_ERROR_NETWORK, "%s", kMalformedBlock);
  // The caller gets either a failure or the peer's error, not both, so a stack already parsed is
  // freed here.
  if (es && *received) {
    es_free(*received);
    *received = 0;
  }
  return es;
}

// ------------------------------------------------------------------ network errors

u64 zn_trans_exception_error(transact_t* t) {
  const u64 own = tr_get_error(t);
  // The transaction keeps its own error, so the caller gets a copy to change and free.
  u64 es = own ? es_copy(own) : es_create(ZN_ERROR_NETWORK, "Network transaction exception error.");
  es_set_code(es, ZN_ERROR_NETWORK);
  es_add(es, "%s", kNetworkLost);
  return es;
}

// Turns 0 into an error too, so callers must test for success first. Messages already on the stack
// are kept; only the code is replaced.
void zn_trans_mark_network_error(u64* es) {
  if (*es == 0) *es = es_create(ZN_ERROR_NETWORK, "Network transaction error.");
  es_set_code(*es, ZN_ERROR_NETWORK);
  es_add(*es, "%s", kNetworkLost);
}

u64 zn_trans_observe_receive_checked(transact_t* t, u16 ch, hx_observe_t* observe) {
  u64 es = hx_trans_observe_receive(observe, t, ch);
  // The test is needed because marking a 0 would make a failure out of a successful transfer.
  if (es) zn_trans_mark_network_error(&es);
  return es;
}

u64 zn_trans_observe_send_checked(transact_t* t, u16 ch, hx_observe_t* observe) {
  u64 es = hx_trans_observe_send(observe, t, ch);
  if (es) zn_trans_mark_network_error(&es);
  return es;
}

void zn_trans_log_error_stack(log_object* log, u64 es) {
  HX_ASSERT(es != 0, "NULL error stack passed.");
  if (es == 0) return;
  // Codes from 10000 upwards are logged as severe; 9999 is still an ordinary error.
  log_errstack(log, es_code(es) > 9999 ? LOG_SEVERE : LOG_ERROR, __FILE__, __func__, __LINE__, es);
}

// ------------------------------------------------------------------ bounded reads

void zn_trans_read_word_x(transact_t* t, u16 ch, char* buffer) {
  // The buffer needs room for ZN_TRANS_WORD_LIMIT characters and the NUL. A longer word is cut,
  // and its rest stays queued.
  u64 n = tr_bytes_available(t, ch);
  if (n > ZN_TRANS_WORD_LIMIT) n = ZN_TRANS_WORD_LIMIT;
  u64 got = n ? tr_read(t, ch, buffer, n) : 0;
  // A result larger than the request cannot be a byte count. Taking it as 0 keeps the terminator
  // inside the buffer.
  if (got > n) got = 0;
  buffer[got] = '\0';
  // Raised only after the NUL is written, so the buffer holds a proper string on this path as
  // well.
  if (tr_has_error(t)) _exrai(TR_ERROR);
}

// False means only that the text is over the limit; `out` is then empty and the bytes stay queued.
// An empty channel gives true and an empty rope.
bool zn_trans_read_text_x(transact_t* t, u16 ch, rope* out) {
  rope_clear(out);
  const u64 n = tr_bytes_available(t, ch);
  if (n > ZN_TRANS_TEXT_LIMIT) return false;
  if (n == 0) return true;
  // The rope gets its full length first, because tr_read writes straight into its data.
  rope_set_length(out, n);
  u64 got = tr_read(t, ch, rope_data(out), n);
  if (tr_has_error(t)) _exrai(TR_ERROR);
  // After a short read the rope would hold bytes that never arrived, so it is emptied.
  if (got != n) rope_clear(out);
  return true;
}

// ------------------------------------------------------------------ value forms

u64 zn_trans_write_operation_statistics(transact_t* t, u16 ch, const zn_operation_statistics* r) {
  zn_operation_statistics_check(r, HX_CHECK_LIGHT);
  // Three numbers of 8 bytes and one flag byte.
  u8 b[25];
  put_be64(b, r->input);
  put_be64(b + 8, r->unique_before);
  put_be64(b + 16, r->unique_after);
  b[24] = r->valid ? 1 : 0;
  return tr_write(t, ch, b, sizeof b);
}

u64 zn_trans_read_operation_statistics(transact_t* t, u16 ch, zn_operation_statistics* r) {
  zn_operation_statistics_check(r, HX_CHECK_LIGHT);
  const u64 n = tr_bytes_available(t, ch);
  u8 b[25] = {};
  // Accepts 24 bytes without the flag as well as 25 with it; anything beyond stays queued. On
  // failure the numbers in *r are not touched.
  if (n < 24 || !read_queued(t, ch, b, n > 24 ? 25 : 24))
    return es_create(ZN_ERROR_NETWORK_ARGUMENT,
                     "Not all of the operation statistics have been supplied by the server.");
  r->input = be64(b);
  r->unique_before = be64(b + 8);
  r->unique_after = be64(b + 16);
  // A missing flag counts as valid. Otherwise only the lowest bit decides: 2 is false, 3 is true.
  r->valid = n > 24 ? (b[24] & 1) != 0 : true;
  return 0;
}

void zn_trans_cluster_list_format(const array_t* numbers, rope* out) {
  const u64 n = array_get_length(numbers);
  for (u64 i = 0; i < n; i++) {
    const u32 v = *static_cast<const u32*>(array_get_element(numbers, i));
    // The comma follows every number but the last. The list is appended to what `out` already
    // holds, and an empty array adds nothing.
    rope_append_printf(out, i + 1 < n ? "%u," : "%u", v);
  }
}

// Adds one element per field, with 0 for a bad one, so positions still match the text. "4,x,6"
// appends 4, 0, 6 and returns an error naming "x". Later bad fields add no further messages.
u64 zn_trans_cluster_list_parse(array_t* numbers, const char* text) {
  u64 es = 0;
  array_t* fields = hx_string_split(text, ',');
  for (u64 i = 0; i < array_get_length(fields); i++) {
    const char* field = *static_cast<char**>(array_get_element(fields, i));
    u32 v = 0;
    const char* failure = hx_string_to_u32(field, &v);
    if (failure != nullptr) {
      v = 0;
      if (es == 0) {
        es = es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", failure);
        es_add(es, "Error parsing received cluster number \"%s\".", field);
      }
    }
    array_append(numbers, &v);
  }
  hx_string_split_destroy(fields);
  return es;
}

void zn_trans_write_u64_array_x(transact_t* t, u16 ch, u64 count, const u64* elements) {
  // The count travels in four bytes, so a larger one would be cut by the cast.
  HX_ASSERT(count <= 0xFFFFFFFFu, "Too many array elements.");
  u8 b[8];
  put_be32(b, static_cast<u32>(count));
  tr_write_x(t, ch, b, 4);
  for (u64 i = 0; i < count; i++) {
    put_be64(b, elements[i]);
    tr_write_x(t, ch, b, 8);
  }
}

// `count` is in pairs, so `pairs` must hold twice as many numbers.
void zn_trans_write_u32_pair_array_x(transact_t* t, u16 ch, u64 count, const u32* pairs) {
  HX_ASSERT(count <= 0xFFFFFFFFu, "Too many array elements.");
  u8 b[8];
  put_be32(b, static_cast<u32>(count));
  tr_write_x(t, ch, b, 4);
  for (u64 i = 0; i < count; i++) {
    put_be32(b, pairs[2 * i]);
    put_be32(b + 4, pairs[2 * i + 1]);
    tr_write_x(t, ch, b, 8);
  }
}

bool zn_trans_read_u64_array_exact_x(transact_t* t, u16 ch, u64 count, u64* elements) {
  const u64 n = tr_bytes_available(t, ch);
  // Must precede the size check, where n - 4 would wrap for a shorter channel.
  if (n < 4) return false;
  u32 received = 0;
  if (!read_queued_u32(t, ch, &received)) return false;
  // The count must match and the bytes must fit it exactly: two elements need 20. The product is
  // taken in 64 bits, since 0x20000000 times 8 would be 0 in 32.
  if (received != count || n - 4 != 8 * u64{received}) return false;
  for (u64 i = 0; i < count; i++) {
    u8 b[8];
    if (!read_queued(t, ch, b, 8)) return false;
    elements[i] = be64(b);
  }
  return true;
}

// On entry *count is the capacity in pairs, on success the number received, which may be smaller.
// It keeps its value on failure.
bool zn_trans_read_u32_pair_array_x(transact_t* t, u16 ch, u64* count, u32* pairs) {
  const u64 n = tr_bytes_available(t, ch);
  if (n < 4) return false;
  u32 received = 0;
  if (!read_queued_u32(t, ch, &received)) return false;
  if (received > *count || n - 4 != 8 * u64{received}) return false;
  for (u64 i = 0; i < received; i++) {
    if (!read_queued_u32(t, ch, &pairs[2 * i]) || !read_queued_u32(t, ch, &pairs[2 * i + 1]))
      return false;
  }
  *count = received;
  return true;
}

// Takes a list longer than the capacity by reading only its start: with 5 announced and room for
// 3, three are stored and 16 bytes stay queued. If the channel runs short the result is false, and
// *read tells how many elements were filled.
bool zn_trans_read_u64_array_clipped_x(transact_t* t, u16 ch, u64 capacity, u64* elements,
                                       u64* read) {
  *read = 0;
  u32 received = 0;
  if (!read_queued_u32(t, ch, &received)) return false;
  const u64 take = received < capacity ? received : capacity;
  for (u64 i = 0; i < take; i++) {
    u8 b[8];
    if (!read_queued(t, ch, b, 8)) return false;
    elements[i] = be64(b);
    *read = i + 1;
  }
  for (u64 i = take; i < capacity; i++) elements[i] = 0;
  return true;
}

// *received is the count the peer announced and may exceed the capacity, so it must not be used as
// a bound on `elements`. It is already set when the buffer turns out too short for the elements.
bool zn_trans_parse_u64_array(const void* buffer, u64 length, u64 capacity, u64* elements,
                              u64* received) {
  const u8* b = static_cast<const u8*>(buffer);
  *received = 0;
  if (length < 4) return false;
  const u32 n = (u32{b[0]} << 24) | (u32{b[1]} << 16) | (u32{b[2]} << 8) | b[3];
  *received = n;
  const u64 take = n < capacity ? n : capacity;
  // Dividing the bytes present avoids multiplying a count from the peer. A length of 20 has room
  // for two elements.
  if ((length - 4) / 8 < take) return false;
  for (u64 i = 0; i < take; i++) elements[i] = be64(b + 4 + 8 * i);
  // Clears the unused tail, so the caller finds no old values there.
  for (u64 i = take; i < capacity; i++) elements[i] = 0;
  return true;
}

// ------------------------------------------------------------------ frames

zn_trans_rope::zn_trans_rope() : rope_(rope_create(nullptr)) {}
// Frees the rope made in the constructor; pointers into it end with this object.
zn_trans_rope::~zn_trans_rope() { rope_destroy(rope_); }
