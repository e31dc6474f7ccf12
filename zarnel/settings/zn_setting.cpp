/*
 * Keeps one setting as a record that is either an integer or a string, and converts it to and from
 * a big-endian byte form. A record must pass through init first, because the functions that work
 * on it check its guard words and back out when they are wrong. The setters reset the value of the
 * other kind, so a record never carries both. To write, the caller asks for the size, provides
 * that many bytes and passes a cursor; to read, each step takes its bytes from the remaining count
 * before touching them.
 */
#include "zarnel/settings/zn_setting.h"

#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// The pointer is taken by reference, so successive calls write one after the other. The highest
// byte goes first: 8192 becomes 00 00 20 00.
void put_u32(u8*& p, u32 v) {
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<u8>(v >> shift);
}

u32 get_u32(const u8*& p) {
  u32 v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | *p++;
  return v;
}

}  // namespace

void zn_setting_init(zn_setting* record) {
  // Sets the guard words without checking them, since the record is not live yet. Its text must
  // already be a constructed string, because it is cleared below.
  hx_guard_set(record, ZN_SETTING_MAG1, ZN_SETTING_MAG2);
  record->id = ZN_SETTINGS_COUNT;
  record->kind = 0;
  record->value = 0;
  record->text.clear();
}

bool zn_setting_check(const zn_setting* record) {
  return hx_guard_check(record, ZN_SETTING_MAG1, ZN_SETTING_MAG2, "Setting is nullptr.",
                        "Setting mag1.", "Setting mag2.", __FILE__, __LINE__);
}

void zn_setting_finalise(zn_setting* record) {
  if (!zn_setting_check(record)) return;
  hx_guard_clear(record, ZN_SETTING_MAG1, ZN_SETTING_MAG2);
  // Swapping with a temporary gives the text's buffer away to be freed at once; clear() could keep
  // the capacity.
  std::string().swap(record->text);
}

void zn_setting_set_integer(zn_setting* record, u32 id, i64 value) {
  if (!zn_setting_check(record)) return;
  record->id = id;
  record->kind = ZN_SETTING_INTEGER;
  record->value = value;
  record->text.clear();
}

void zn_setting_set_string(zn_setting* record, u32 id, const char* text, u64 length) {
  if (!zn_setting_check(record)) return;
  // Tested before any field is written, so a refused text leaves the record as it was.
  if (length > ZN_SETTING_STRING_MAX) {
    HX_FAIL("String setting value is too large.");
    return;
  }
  record->id = id;
  record->kind = ZN_SETTING_STRING;
  record->value = 0;
  record->text.assign(text, length);
}

void zn_setting_copy(const zn_setting* source, zn_setting* target) {
  if (!zn_setting_check(source) || !zn_setting_check(target)) return;
  target->id = source->id;
  target->kind = source->kind;
  target->value = source->value;
  target->text = source->text;
}

u32 zn_setting_serialised_size(const zn_setting* record) {
  if (!zn_setting_check(record)) return 0;
  if (record->kind == ZN_SETTING_INTEGER) return ZN_SETTING_INTEGER_SIZE;
  if (record->kind != ZN_SETTING_STRING) return 0;
  // 12 bytes are the three words for kind, id and length, so a text of 3 bytes makes 15. The sum
  // is 64 bits wide and is compared before it is narrowed.
  u64 size = 12 + record->text.size();
  if (size > ZN_SETTING_STRING_MAX_SIZE)
    HX_FAIL("Serialized setting size (%u) must be less than %u.", static_cast<u32>(size),
            ZN_SETTING_STRING_MAX_SIZE);
  return static_cast<u32>(size);
}

void zn_setting_serialise(const zn_setting* record, u8** cursor) {
  if (!zn_setting_check(record)) return;
  u8* p = *cursor;
  put_u32(p, record->kind);
  put_u32(p, record->id);
  // The other branch takes whatever is not an integer. A record of no kind would write 12 bytes
  // there although its size is reported as 0, hence the precondition on the kind.
  if (record->kind == ZN_SETTING_INTEGER) {
    u64 v = static_cast<u64>(record->value);
    put_u32(p, static_cast<u32>(v >> 32));
    put_u32(p, static_cast<u32>(v));
  } else {
    put_u32(p, static_cast<u32>(record->text.size()));
    if (!record->text.empty()) std::memcpy(p, record->text.data(), record->text.size());
    p += record->text.size();
  }
  *cursor = p;
}

void zn_setting_need_bytes(u64* remaining, u64 n, const char* what) {
  // Comparing before subtracting keeps the unsigned count from wrapping. On a raise the count is
  // unchanged.
  if (*remaining >= n) {
    *remaining -= n;
    return;
  }
  hx::ErrorStack e(ZN_ERROR_INVALID_ARGUMENT, "Want %lu bytes, only have %lu.", n, *remaining);
  e.add_message("Not enough data to contain the setting's %s.", what);
  throw e;
}

void zn_setting_deserialise(zn_setting* record, const u8** cursor, u64* remaining) {
  if (!zn_setting_check(record)) return;
  try {
    // Reads go through a local pointer, and the caller's cursor moves once a step has its bytes.
    // Cursor and remaining count therefore agree on what was consumed even when a later step
    // raises.
    const u8* p = *cursor;
    zn_setting_need_bytes(remaining, 4, "magic");
    u32 kind = get_u32(p);
    *cursor = p;
    if (kind != ZN_SETTING_INTEGER && kind != ZN_SETTING_STRING)
      throw hx::ErrorStack(ZN_ERROR_INVALID_ARGUMENT, "Invalid setting magic 0x%x.", kind);
    record->kind = kind;
    zn_setting_need_bytes(remaining, 4, "field");
    record->id = get_u32(p);
    *cursor = p;
    if (kind == ZN_SETTING_INTEGER) {
      zn_setting_need_bytes(remaining, 8, "integer value");
      u64 high = get_u32(p);
      u64 low = get_u32(p);
      record->value = static_cast<i64>(high << 32 | low);
      record->text.clear();
      *cursor = p;
      return;
    }
    zn_setting_need_bytes(remaining, 4, "string length");
    u32 length = get_u32(p);
    *cursor = p;
    // The limit comes before the byte count, so a length of 4096 with no text behind it is
    // reported as too long and not as missing data.
    if (length > ZN_SETTING_STRING_MAX)
      throw hx::ErrorStack(ZN_ERROR_INVALID_ARGUMENT,
                           "Setting string length of %u is greater than the maximum supported "
                           "length.",
                           length);
    zn_setting_need_bytes(remaining, length, "string value");
    record->value = 0;
    record->text.assign(reinterpret_cast<const char*>(p), length);
    *cursor = p + length;
  } catch (hx::ErrorStack& e) {
    // Caught by reference and rethrown with a bare throw, so the caller receives the same stack
    // with this message added last.
    e.add_message("Error deserializing setting.");
    throw;
  }
}

bool zn_setting_equal(const zn_setting* a, const zn_setting* b) {
  if (!zn_setting_check(a) || !zn_setting_check(b)) return false;
  if (a->kind != b->kind || a->id != b->id) return false;
  if (a->kind == ZN_SETTING_INTEGER) return a->value == b->value;
  if (a->kind == ZN_SETTING_STRING) return a->text == b->text;
  HX_FAIL("Unhandled setting type %u.", a->kind);
  return false;
}
