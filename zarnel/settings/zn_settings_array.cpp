/*
 * Holds a partial set of settings as a map from id to value record, and moves it between settings
 * text, the settings object and a network transaction. Text parsing, a fill from a settings object
 * or a receive put records in; dropping create-time ids and reporting unrecognised ones work on
 * the collected set; apply or send takes it out. Records from a peer pass one gate that checks
 * kind and count, while local setters check against the settings table. Ids beyond the table can
 * be held, and are skipped on apply. Fallible operations return an error stack, or 0 for success.
 */
#include "zarnel/settings/zn_settings_array.h"

#include <cstring>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/settings/zn_settings_text.h"

namespace {

bool is_known(u64 id) { return id < ZN_SETTINGS_COUNT; }

// The record of an id, made when missing.
zn_setting& entry(zn_settings_array* array, u32 id) {
  auto [it, inserted] = array->values.try_emplace(id);
  if (inserted) zn_setting_init(&it->second);
  return it->second;
}

// A peer's record: refused before it is stored when its kind is not its
// known id's, or when it would make the array larger than any peer needs.
u64 store_received(zn_settings_array* array, const zn_setting& record) {
  // Only ids in the table have a kind to compare with, so an unknown id is accepted here with
  // either kind.
  if (is_known(record.id) &&
      (record.kind == ZN_SETTING_STRING) != zn_settings_is_string(record.id)) {
    return es_create(ZN_ERROR_NETWORK_ARGUMENT, "Received setting %s has the wrong kind.",
                     zn_settings_get_name(record.id));
  }
  // An id already present replaces its record and does not grow the map, so it passes even at the
  // limit. A repeated id therefore ends with the value received last.
  if (array->values.count(record.id) == 0 &&
      array->values.size() >= ZN_SETTINGS_ARRAY_MAX_ENTRIES) {
    return es_create(ZN_ERROR_NETWORK_ARGUMENT, "Too many settings received.");
  }
  zn_setting_copy(&record, &entry(array, record.id));
  return 0;
}

// Wraps a bare number in a temporary record so that it passes the same gate as a full one; a bare
// value for a string id is refused there. The temporary is finalised on success and on failure,
// since the array keeps its own copy.
u64 store_received_integer(zn_settings_array* array, u32 id, i64 value) {
  zn_setting record;
  zn_setting_init(&record);
  zn_setting_set_integer(&record, id, value);
  const u64 es = store_received(array, record);
  zn_setting_finalise(&record);
  return es;
}

bool check_integer_id(u64 id) {
  // The range test comes first, so the table is asked only about ids it has.
  if (is_known(id) && zn_settings_is_integer(id)) return true;
  HX_FAIL("Settings field must be an integer.");
  return false;
}

}  // namespace

zn_settings_array* zn_settings_array_create() {
  auto* array = new zn_settings_array;
  hx_guard_set(array, ZN_SETTINGS_ARRAY_MAG1, ZN_SETTINGS_ARRAY_MAG2);
  return array;
}

bool zn_settings_array_check(const zn_settings_array* array) {
  return hx_guard_check(array, ZN_SETTINGS_ARRAY_MAG1, ZN_SETTINGS_ARRAY_MAG2,
                        "Settings array must not be null.", "Settings array mag1.",
                        "Settings array mag2.", __FILE__, __LINE__);
}

void zn_settings_array_destroy(zn_settings_array* array) {
  if (!zn_settings_array_check(array)) return;
  // The records are finalised before the map drops them, and the guard words are changed last,
  // just before the memory goes.
  for (auto& [id, record] : array->values) zn_setting_finalise(&record);
  array->values.clear();
  hx_guard_clear(array, ZN_SETTINGS_ARRAY_MAG1, ZN_SETTINGS_ARRAY_MAG2);
  delete array;
}

u64 zn_settings_array_size(const zn_settings_array* array) {
  if (!zn_settings_array_check(array)) return 0;
  return array->values.size();
}

// Null means the id was never set. This is the way to tell a missing setting from a stored 0,
// which zn_settings_array_get_integer reports alike.
const zn_setting* zn_settings_array_find(const zn_settings_array* array, u32 id) {
  if (!zn_settings_array_check(array)) return nullptr;
  const auto it = array->values.find(id);
  return it == array->values.end() ? nullptr : &it->second;
}

i64 zn_settings_array_get_integer(const zn_settings_array* array, u64 id) {
  if (!zn_settings_array_check(array) || !check_integer_id(id)) return 0;
  const zn_setting* record = zn_settings_array_find(array, static_cast<u32>(id));
  if (record == nullptr) return 0;
  if (record->kind != ZN_SETTING_INTEGER) {
    HX_FAIL("Must be an integer setting.");
    return 0;
  }
  return record->value;
}

const char* zn_settings_array_get_string(const zn_settings_array* array, u64 id) {
  if (!zn_settings_array_check(array)) return nullptr;
  // Two separate tests follow each other here: the table must call the id a string, and further
  // down the record itself must hold one.
  if (!is_known(id) || !zn_settings_is_string(id)) {
    HX_FAIL("Settings field must be a string.");
    return nullptr;
  }
  const zn_setting* record = zn_settings_array_find(array, static_cast<u32>(id));
  if (record == nullptr) return nullptr;
  if (record->kind != ZN_SETTING_STRING) {
    HX_FAIL("Must be a string setting.");
    return nullptr;
  }
  // The pointer refers to the text inside the array's record, so it lasts no longer than that
  // record's current value.
  return record->text.c_str();
}

void zn_settings_array_set_integer(zn_settings_array* array, u64 id, i64 value) {
  if (!zn_settings_array_check(array) || !check_integer_id(id)) return;
  zn_setting_set_integer(&entry(array, static_cast<u32>(id)), static_cast<u32>(id), value);
}

u64 zn_settings_array_set_text(zn_settings_array* array, u64 id, const char* text) {
  if (!zn_settings_array_check(array)) return 0;
  if (zn_settings_is_integer(id)) {
    i64 value = 0;
    bool produced = false;
    const u64 es = zn_settings_parse_value(id, text, &value, &produced);
    // The parser can succeed without producing a value; the array is then left as it was and the
    // result is still 0.
    if (es == 0 && produced) zn_settings_array_set_integer(array, id, value);
    return es;
  }
  const u64 length = std::strlen(text);
  // The same limit as zn_settings_set_string, counted without the terminator: 4095 characters
  // pass, and 4096 are refused with a message naming 4097 bytes.
  if (length > ZN_SETTING_STRING_MAX) {
    u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Value requires %lu bytes, maximum is %d.",
                       length + 1, ZN_SETTING_STRING_BUFFER);
    es_add(es, "Error setting %s", zn_settings_get_name(id));
    return es;
  }
  zn_setting_set_string(&entry(array, static_cast<u32>(id)), static_cast<u32>(id), text, length);
  return 0;
}

namespace {

// Adapters for zn_settings_parse_section, which hands the target back as void*. The cast is valid
// because zn_settings_array_parse_text passes a zn_settings_array as that target.
void array_set_integer(void* target, u64 id, i64 value) {
  zn_settings_array_set_integer(static_cast<zn_settings_array*>(target), id, value);
}

u64 array_set_text(void* target, u64 id, const char* text) {
  return zn_settings_array_set_text(static_cast<zn_settings_array*>(target), id, text);
}

}  // namespace

u64 zn_settings_array_parse_text(zn_settings_array* array, const char* text) {
  if (!zn_settings_array_check(array)) return 0;
  return zn_settings_parse_section(text, array, array_set_integer, array_set_text);
}

void zn_settings_array_fill(zn_settings_array* array, const zn_settings* settings) {
  if (!zn_settings_array_check(array) || !zn_settings_check(settings)) return;
  // Writes every table id, which is what zn_settings_array_send demands of a non-empty array.
  // Records already present for these ids are overwritten, and ids beyond the table stay, which
  // would make the array too large for that send.
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    zn_setting_copy(zn_settings_record(settings, id), &entry(array, id));
  }
}

// Stops at the first failure without undoing anything, so settings applied before it keep their
// new values. A caller that needs all or nothing should apply to a copy of the object.
u64 zn_settings_array_apply(const zn_settings_array* array, zn_settings* settings) {
  if (!zn_settings_array_check(array) || !zn_settings_check(settings)) return 0;
  for (const auto& [id, record] : array->values) {
    // Ids beyond the table have no slot in the settings object, so they are passed over without an
    // error.
    if (!is_known(id)) continue;
    u64 es = 0;
    const bool string = zn_settings_is_string(id);
    if ((record.kind == ZN_SETTING_STRING) != string) {
      es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Setting %s has the wrong kind.",
                     zn_settings_get_name(id));
    } else if (string) {
      es = zn_settings_set_string(settings, id, record.text.c_str());
    } else {
      // Neither setter applies the value rules, and both ignore deprecated ids, so a result of 0
      // does not mean that the values were verified.
      zn_settings_set_integer(settings, id, record.value);
    }
    if (es != 0) {
      es_add(es, "Error applying settings array to settings object.");
      return es;
    }
  }
  return 0;
}

void zn_settings_array_drop_create_time(zn_settings_array* array, log_object* log) {
  if (!zn_settings_array_check(array)) return;
  // The loop header has no increment because erase returns the next iterator; advancing after it
  // as well would skip an entry. Unknown ids are kept, as the table cannot say whether they are
  // create-time.
  for (auto it = array->values.begin(); it != array->values.end();) {
    if (!is_known(it->first) || !zn_settings_is_create_time(it->first)) {
      ++it;
      continue;
    }
    if (log != nullptr) {
      log_printf(log, LOG_NOTICE, __FILE__, "", __LINE__, "%s has been ignored.",
                 zn_settings_get_name(it->first));
    }
    // The name is logged and the record finalised before the erase, after which the iterator may
    // no longer be used.
    zn_setting_finalise(&it->second);
    it = array->values.erase(it);
  }
}

u64 zn_settings_array_unknown_error(const zn_settings_array* array, u64 limit) {
  if (!zn_settings_array_check(array) || limit == ZN_SETTINGS_ARRAY_NO_LIMIT) return 0;
  std::string names;
  for (const auto& [id, record] : array->values) {
    // The limit is the first id not recognised: with a limit of 190, id 189 is accepted and id 190
    // is reported.
    if (id < limit) continue;
    if (!names.empty()) names += ", ";
    // An id beyond the local table has no name to look up, so it is listed by number, for example
    // as "id 200".
    names += is_known(id) ? std::string(zn_settings_get_name(id)) : "id " + std::to_string(id);
  }
  if (names.empty()) return 0;
  return es_create(ZN_ERROR_UNKNOWN_SETTINGS,
                   "The following settings are not recognized by the server: %s.", names.c_str());
}

// ------------------------------------------------------------ the wire

u64 zn_setting_send(transact_t* t, u16 channel, const zn_setting* record) {
  if (!zn_setting_check(record)) return 0;
  // The size goes out as a u32 ahead of the bytes, the layout zn_settings_array_receive_records
  // reads back. The local buffer is sized for the largest serialised record.
  const u32 size = zn_setting_serialised_size(record);
  u8 bytes[ZN_SETTING_STRING_MAX_SIZE];
  u8* cursor = bytes;
  zn_setting_serialise(record, &cursor);
  u64 es = tr_write_u32(t, channel, size);
  if (es == 0) es = tr_write(t, channel, bytes, size);
  return es;
}

u64 zn_settings_array_send(const zn_settings_array* array, transact_t* t, u16 channel) {
  if (!zn_settings_array_check(array)) return 0;
  if (array->values.empty()) return tr_write_u32(t, channel, 0);
  // The exact size here, together with the presence test of each id below, proves that the array
  // holds the table's ids and nothing else.
  if (array->values.size() != ZN_SETTINGS_COUNT) {
    HX_FAIL("Settings array must contain every setting, or no settings.");
    return 0;
  }
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    if (array->values.count(id) == 0) {
      HX_FAIL("Settings array must contain a value for %s.", zn_settings_get_name(id));
      return 0;
    }
  }
  // The leading ids travel as bare u64 values in id order, with no id of their own, so position
  // alone identifies them. The remaining ids follow as sized records without a count, since the
  // receiver reads until the channel is empty.
  u64 es = tr_write_u32(t, channel, ZN_SETTINGS_ARRAY_BARE);
  for (u32 id = 0; es == 0 && id < ZN_SETTINGS_ARRAY_BARE; id++) {
    const zn_setting& record = array->values.at(id);
    if (record.kind != ZN_SETTING_INTEGER) {
      HX_FAIL("Must be an integer setting.");
      return 0;
    }
    // The cast keeps the bit pattern and the receiver casts back, so -1 crosses as a word of all
    // one bits and arrives as -1.
    es = tr_write_u64(t, channel, static_cast<u64>(record.value));
  }
  for (u32 id = ZN_SETTINGS_ARRAY_BARE; es == 0 && id < ZN_SETTINGS_COUNT; id++) {
    es = zn_setting_send(t, channel, &array->values.at(id));
  }
  return es;
}

u64 zn_settings_array_receive(zn_settings_array* array, transact_t* t, u16 channel) {
  if (!zn_settings_array_check(array)) return 0;
  u32 count = 0;
  u64 es = tr_read_u32(t, channel, &count);
  if (es != 0) return es;
  // Fewer bare values than the maximum are accepted: a count of 3 fills ids 0, 1 and 2. Zero,
  // which the sender writes for an empty array, goes straight on to the records.
  if (count > ZN_SETTINGS_ARRAY_BARE) {
    return es_create(ZN_ERROR_NETWORK_ARGUMENT,
                     "Maximum number of old-style settings is %u ,got %u.", ZN_SETTINGS_ARRAY_BARE,
                     count);
  }
  for (u32 id = 0; id < count; id++) {
    u64 value = 0;
    es = tr_read_u64(t, channel, &value);
    if (es == 0) es = store_received_integer(array, id, static_cast<i64>(value));
    // Values stored before the failure stay in the array, so its contents are partial after an
    // error.
    if (es != 0) return es;
  }
  return zn_settings_array_receive_records(array, t, channel);
}

u64 zn_settings_array_send_v127(const zn_settings_array* array, transact_t* t) {
  if (!zn_settings_array_check(array)) return 0;
  u32 bare = 0;
  // Counted in a separate pass because the counts have to be written before the first id and
  // value.
  for (const auto& [id, record] : array->values) bare += id < ZN_SETTINGS_ARRAY_BARE ? 1 : 0;
  u64 es = 0;
  // The same count opens channels 1, 2 and 3. After it, ids go on channel 2 and values on channel
  // 3, paired by position, and full records go on channel 4.
  for (u16 channel = 1; es == 0 && channel <= 3; channel++) es = tr_write_u32(t, channel, bare);
  for (auto it = array->values.begin(); es == 0 && it != array->values.end(); ++it) {
    const zn_setting& record = it->second;
    if (it->first >= ZN_SETTINGS_ARRAY_BARE) {
      es = zn_setting_send(t, 4, &record);
      continue;
    }
    if (record.kind != ZN_SETTING_INTEGER) {
      HX_FAIL("Must be an integer setting.");
      return 0;
    }
    es = tr_write_u64(t, 2, it->first);
    if (es == 0) es = tr_write_u64(t, 3, static_cast<u64>(record.value));
  }
  return es;
}

u64 zn_settings_array_receive_v127(zn_settings_array* array, transact_t* t) {
  if (!zn_settings_array_check(array)) return 0;
  u32 x = 0, y = 0, z = 0;
  u64 es = tr_read_u32(t, 1, &x);
  if (es == 0) es = tr_read_u32(t, 2, &y);
  if (es == 0) es = tr_read_u32(t, 3, &z);
  if (es != 0) return es;
  // The three counts must agree because the ids and values are matched by position. From here on y
  // stands for all of them.
  if (x != y || y != z) {
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "SetSettings transaction pre-v128 setting count (%u), field count (%u) and "
                     "value count (%u) do not all match.",
                     x, y, z);
  }
  if (y > ZN_SETTINGS_ARRAY_BARE) {
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "SetSettings pre-v128 setting count (%u)must be no more than %u.", y,
                     ZN_SETTINGS_ARRAY_BARE);
  }
  for (u32 i = 0; i < y; i++) {
    u64 id = 0, value = 0;
    es = tr_read_u64(t, 2, &id);
    if (es == 0) es = tr_read_u64(t, 3, &value);
    if (es == 0) es = store_received_integer(array, static_cast<u32>(id), static_cast<i64>(value));
    if (es != 0) return es;
  }
  return zn_settings_array_receive_records(array, t, 4);
}

u64 zn_settings_array_receive_records(zn_settings_array* array, transact_t* t, u16 channel) {
  if (!zn_settings_array_check(array)) return 0;
  u8 bytes[ZN_SETTING_STRING_MAX_SIZE];
  zn_setting record;
  zn_setting_init(&record);
  u64 es = 0;
  // There is no record count on the wire, so the end of the channel's data ends the loop. Later
  // failures leave by break rather than return so that the scratch record is always finalised.
  while (es == 0 && tr_bytes_available(t, channel) > 0) {
    u32 size = 0;
    es = tr_read_u32(t, channel, &size);
    if (es != 0) break;
    // Must be checked before the read, as the size comes from the peer and the buffer holds no
    // more than ZN_SETTING_STRING_MAX_SIZE bytes.
    if (size > ZN_SETTING_STRING_MAX_SIZE) {
      es = es_create(ZN_ERROR_NETWORK_ARGUMENT,
                     "Received setting size %u is greater than the maximum serialized size of %u.",
                     size, ZN_SETTING_STRING_MAX_SIZE);
      break;
    }
    bool complete = false;
    u64 got = 0;
    es = tr_read_exact(t, channel, bytes, size, &complete, &got);
    // A channel that ends early is not an error of the read itself, so the shortfall is turned
    // into one here.
    if (es == 0 && !complete) {
      es = es_create(ZN_ERROR_NETWORK_ARGUMENT, "Expected to read %u bytes, got %lu.", size, got);
    }
    if (es != 0) break;
    const u8* cursor = bytes;
    u64 remaining = size;
    // The scratch record is reused for each round. This replaces the previous round's content with
    // a plain integer under an id just past the table before the next record is decoded into it.
    zn_setting_set_integer(&record, ZN_SETTINGS_COUNT, 0);
    try {
      zn_setting_deserialise(&record, &cursor, &remaining);
    } catch (hx::ErrorStack& e) {
      es = e.take();
      break;
    }
    es = store_received(array, record);
  }
  zn_setting_finalise(&record);
  return es;
}
