/*
 * Holds a pool's states in memory as an array indexed by state id and moves them to and from a
 * file protected by a digest. Setters and counters change a value under the mutex and set the
 * changed flag, which decides whether an unforced save writes anything. Save turns the whole array
 * into an image and replaces the file; load reads and verifies an image, from the backup if need
 * be, and unpacks it under the mutex. The static table supplies the names, and the defaults for
 * states a file lacks.
 */
#include "zarnel/pool/zn_states.h"

#include <strings.h>

#include <cstring>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// One row of the static table. The id repeats the row's index so that fill_defaults can check the
// order; a null name marks the closing row, where loops over the table stop.
struct state_row {
  u32 id;
  const char* name;
  i64 default_value;
};

// The table, closed by a row whose id is the count.
const state_row kStates[] = {
#define ZN_STATE(id, name, default_value) {id, #name, static_cast<i64>(default_value)},
#include "zarnel/pool/zn_states_table.inc"
#undef ZN_STATE
    {ZN_STATES_COUNT, nullptr, 0},
};

// A macro rather than a function, so that __FILE__ and __LINE__ name the place of the call.
#define STATES_LOG(log, level, ...) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__)

// Bytes of an MD5 digest; with the 4 bytes of the count they make the 20 in the size formulas
// below.
constexpr u64 kDigest = 16;
constexpr u32 kCritical = 1;

// The states limited to 0 or 1. zn_states_check_value applies the rule, and a load only logs its
// verdict.
bool is_boolean(u32 id) {
  return id == ZN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED ||
         id == ZN_STATES_BLOB_REFERENCE_COUNTS_INVALID ||
         id == ZN_STATES_CLUSTER_UPGRADE_DELETED_BYTES ||
         id == ZN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS ||
         id == ZN_STATES_CLUSTER_UPGRADE_USAGE_STATS;
}

// Shifting instead of copying memory keeps the file little-endian on any host: 42 in width 4
// becomes 2A 00 00 00.
void put_le(u8* p, u64 v, u32 width) {
  for (u32 i = 0; i < width; i++) p[i] = static_cast<u8>(v >> (8 * i));
}

u64 get_le(const u8* p, u32 width) {
  u64 v = 0;
  // The cast comes before the shift: a u8 would promote to int, too narrow for the shift by 56
  // that the last byte of a value needs.
  for (u32 i = 0; i < width; i++) v |= static_cast<u64>(p[i]) << (8 * i);
  return v;
}

// The table's defaults into the first 42 values; the count becomes 42.
void fill_defaults(zn_states* s) {
  u32 i = 0;
  for (; kStates[i].name != nullptr; i++) {
    // Lookups use the id as the row index, so a row out of place would give a state another's name
    // and default.
    HX_ASSERT(kStates[i].id == i, "Missing/out of order states in STATES.");
    s->values[i] = kStates[i].default_value;
  }
  // The closing row sits at index 42 only if the table has exactly 42 rows, so this catches a
  // table that disagrees with ZN_STATES_COUNT.
  HX_ASSERT(kStates[i].id == ZN_STATES_COUNT, "STATES has bonus state.");
  s->count = ZN_STATES_COUNT;
}

// The limit is 42 even after a longer file was loaded: the extra states travel from file to file
// but cannot be reached by id.
void check_id(u32 id) { HX_ASSERT(id < ZN_STATES_COUNT, "State out of range."); }

// Reads one states file into buffer: true when it is there and its digest
// holds. A missing or bad file is a Warning ending with `suffix`; other
// read errors are dropped without a message.
bool read_file(log_object* log, zn_statistics* statistics, const char* path, const char* suffix,
               u8* buffer, u64* length) {
  bool missing = false;
  *length = 0;
  // The limit equals the size zn_states_load allocates for buffer; the two must change together.
  const u64 es = zn_wrap_file_load(statistics, log, 0, kCritical, path, ZN_STATES_READ_LIMIT,
                                   buffer, length, &missing);
  if (es != 0) {
    es_free(es);
    if (missing) STATES_LOG(log, LOG_WARNING, "The states file %s is missing.%s", path, suffix);
    return false;
  }
  // The length test must come first: with 10 bytes, the unsigned *length - kDigest would wrap to a
  // huge size. It also leaves at least 17 bytes, enough for take_image to read the 4-byte count.
  if (*length <= kDigest ||
      !zn_wrap_md5_matches(buffer, *length - kDigest, buffer + *length - kDigest)) {
    STATES_LOG(log, LOG_WARNING, "States file %s checksum mismatch.%s", path, suffix);
    return false;
  }
  return true;
}

// The size of a file, 0 when it cannot be had.
u64 file_size(log_object* log, const char* path, bool* found) {
  u64 allocated = 0, size = 0;
  *found = false;
  const u64 es = zn_wrap_file_get_size(nullptr, log, 0, kCritical, path, &allocated, &size, found);
  if (es != 0) {
    es_free(es);
    *found = false;
  }
  return *found ? size : 0;
}

// Steps 4 to 6 of a load, with the mutex held.
u64 take_image(zn_states* s, log_object* log, zn_statistics* statistics, const char* path,
               const u8* image, u64 length, bool primary_only) {
  // The digest has already been verified, but it does not prove that the count agrees with the
  // length, so that is checked before any value is read. The count is widened to u64, so 8 * n
  // cannot overflow.
  const u64 n = get_le(image, 4);
  const u64 expected = 8 * n + 20;
  if (length != expected) {
    const u64 es = es_create(ZN_ERROR_CORRUPTION, "States file length is %lu. Expected %lu.",
                             length, expected);
    es_add(es, "The states file \"%s\" is invalid.", path);
    fill_defaults(s);
    return es;
  }
  // The array only ever grows. It thus keeps room for at least 42 values, which the filling of
  // defaults further down relies on when n is small.
  if (n > s->count) {
    mb_reallocate(reinterpret_cast<void**>(&s->values), n * sizeof(i64));
    for (u64 i = s->count; i < n; i++) s->values[i] = 0;
  }
  // For a short file the count is now below 42, which zn_states_check would reject. The mutex is
  // held until the missing states are filled in and the count is back at 42.
  s->count = static_cast<u32>(n);
  for (u64 i = 0; i < n; i++) {
    const i64 value = static_cast<i64>(get_le(image + 4 + 8 * i, 8));
    // Only the known states have a rule; later ones are kept as read.
    if (i < ZN_STATES_COUNT) {
      const u64 es = zn_states_check_value(static_cast<u32>(i), value);
      if (es != 0) {
        log_errstack(log, LOG_WARNING, __FILE__, "", __LINE__, es);
        es_free(es);
      }
    }
    s->values[i] = value;
  }
  if (n < ZN_STATES_COUNT) {
    // With a file of 40 states, ids 40 and 41 get the table's defaults here, whatever the object
    // held before the load.
    for (u64 i = n; i < ZN_STATES_COUNT; i++) s->values[i] = kStates[i].default_value;
    s->count = ZN_STATES_COUNT;
  }
  // Uses the count after it was raised to 42. A 40-state file has 340 bytes and 356 are wanted, so
  // 16 are added now, ahead of the save that writes them. For 42 or more states the two lengths
  // are equal and nothing is marked.
  const u64 wanted = 8 * static_cast<u64>(s->count) + 20;
  if (!primary_only && length < wanted) {
    zn_statistics_add(statistics, log, ZN_STAT_DISK, static_cast<i64>(wanted - length));
    s->changed = 1;
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

zn_states* zn_states_create() {
  auto* s = static_cast<zn_states*>(mb_allocate(sizeof(zn_states)));
  *s = zn_states{};
  s->values = static_cast<i64*>(mb_allocate(ZN_STATES_COUNT * sizeof(i64)));
  // Runs without the mutex, since no one else can know the object yet; it also sets the count that
  // zn_states_check requires.
  fill_defaults(s);
  s->mutex = hx_mutex_create("zn_states_mutex", false, ZN_STATES_MUTEX_LEVEL);
  hx_guard_set(s, ZN_KIND_STATES, ZN_STATES_MAG2);
  return s;
}

void zn_states_check(const zn_states* states, hx_check_strength) {
  if (!HX_GUARD_CHECK(states, ZN_KIND_STATES, ZN_STATES_MAG2, "States is NULL.", "States MAG1.",
                      "States MAG2."))
    return;
  HX_ASSERT(states->values != nullptr && states->count >= ZN_STATES_COUNT, "States array.");
  HX_ASSERT(hx_mutex_is_valid(states->mutex), "States mutex.");
}

void zn_states_destroy(zn_states* states) {
  zn_states_check(states, HX_CHECK_LIGHT);
  mb_free(states->values);
  hx_mutex_destroy(states->mutex);
  // Has to precede the last mb_free, because the guard words lie inside the block being released.
  hx_guard_clear(states, ZN_KIND_STATES, ZN_STATES_MAG2);
  mb_free(states);
}

// ------------------------------------------------------------ values

i64 zn_states_get(zn_states* states, u32 id) {
  zn_states_check(states, HX_CHECK_LIGHT);
  check_id(id);
  hx_mutex_lock(states->mutex);
  const i64 value = states->values[id];
  hx_mutex_unlock(states->mutex);
  return value;
}

void zn_states_set(zn_states* states, u32 id, i64 value) {
  zn_states_check(states, HX_CHECK_LIGHT);
  check_id(id);
  hx_mutex_lock(states->mutex);
  // An equal value leaves the flag alone, so setting a state to what it already holds causes no
  // file write.
  if (states->values[id] != value) {
    states->values[id] = value;
    states->changed = 1;
  }
  hx_mutex_unlock(states->mutex);
}

i64 zn_states_get_initial_compression_function(zn_states* states, const zn_settings* settings) {
  zn_states_check(states, HX_CHECK_LIGHT);
  hx_mutex_lock(states->mutex);
  // The reference points into the values array, which a load may reallocate, so it must not be
  // used after the unlock; hence the copy in value.
  i64& v = states->values[ZN_STATES_INITIAL_COMPRESSION_FUNCTION];
  if (v == ZN_STATES_NOT_SET) {
    v = zn_settings_get_integer(settings, ZN_SETTING_CompressionFunction);
    states->changed = 1;
  }
  const i64 value = v;
  hx_mutex_unlock(states->mutex);
  return value;
}

bool zn_states_get_store_compact_clusters(zn_states* states, const zn_settings* settings) {
  zn_states_check(states, HX_CHECK_LIGHT);
  hx_mutex_lock(states->mutex);
  i64& v = states->values[ZN_STATES_STORE_COMPACT_CLUSTERS];
  if (v == ZN_STATES_NOT_SET) {
    // Any nonzero setting is stored as 1, because the answer below is true for exactly 1.
    v = zn_settings_get_integer(settings, ZN_SETTING_StoreCompactClusters) != 0 ? 1 : 0;
    states->changed = 1;
  }
  const bool on = v == 1;
  hx_mutex_unlock(states->mutex);
  return on;
}

i64 zn_states_next_blob_sequence_number(zn_states* states) {
  zn_states_check(states, HX_CHECK_LIGHT);
  hx_mutex_lock(states->mutex);
  i64& v = states->values[ZN_STATES_LAST_BLOB_SEQUENCE_NUMBER];
  // Added as unsigned because signed overflow is undefined. 0x7FFFFFFFFFFFFFFF wraps to the most
  // negative value, which the assertion then catches.
  v = static_cast<i64>(static_cast<u64>(v) + 1);
  const i64 value = v;
  states->changed = 1;
  hx_mutex_unlock(states->mutex);
  // Asserted after the unlock, so the mutex is not held when it fires. The stored state has been
  // advanced by then.
  HX_ASSERT(value >= 1, "Invalid BLOB sequenece number found (possible overflow).");
  return value;
}

i64 zn_states_next_cluster_body_epoch(zn_states* states) {
  zn_states_check(states, HX_CHECK_LIGHT);
  hx_mutex_lock(states->mutex);
  i64& v = states->values[ZN_STATES_CLUSTER_BODY_EPOCH];
  // Unlike the BLOB sequence number, negative epochs are accepted; only 0 is refused, which is
  // reached when -1 is incremented.
  v = static_cast<i64>(static_cast<u64>(v) + 1);
  const i64 value = v;
  states->changed = 1;
  hx_mutex_unlock(states->mutex);
  HX_ASSERT(value != 0, "Invalid cluster body epoch number found (possible overflow).");
  return value;
}

u64 zn_states_next_sub_tree_id(zn_states* states) {
  zn_states_check(states, HX_CHECK_LIGHT);
  hx_mutex_lock(states->mutex);
  i64& v = states->values[ZN_STATES_BLOB_TREE_SUB_TREE_COUNT];
  // The old value is handed out, so the first id of a new pool is 0 and the state then holds 1.
  // The state is always one past the last id given.
  const u64 value = static_cast<u64>(v);
  v = static_cast<i64>(value + 1);
  states->changed = 1;
  hx_mutex_unlock(states->mutex);
  HX_ASSERT(value <= 0xFFFFFFFFu, "Next sub-tree ID is out of range.");
  return value;
}

// ------------------------------------------------------------ names and rules

i32 zn_states_find_by_name(const char* name) {
  // The index can be returned as the id because fill_defaults asserts that they match.
  for (u32 i = 0; kStates[i].name != nullptr; i++)
    if (strcasecmp(kStates[i].name, name) == 0) return static_cast<i32>(i);
  return -1;
}

const char* zn_states_get_name(u32 id) {
  HX_ASSERT(id < ZN_STATES_COUNT, "State value is unknown.");
  // Should control go on after the assertion, id 42 would hit the closing row's null name and
  // higher ids would leave the table; the caller gets an empty string instead.
  return id < ZN_STATES_COUNT ? kStates[id].name : "";
}

u64 zn_states_check_value(u32 id, i64 value) {
  if (id >= ZN_STATES_COUNT)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "State field %d is invalid.", static_cast<int>(id));
  // As unsigned, -1 becomes the largest u64, so one comparison refuses negative values as well as
  // those above 1.
  if (is_boolean(id) && static_cast<u64>(value) > 1)
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "State \"%s\" contains invalid value (%ld). Should contain a boolean (0/1) "
                     "value.",
                     kStates[id].name, value);
  return 0;
}

// ------------------------------------------------------------ the file

u8* zn_states_serialise(const zn_states* states, u64* length) {
  const u64 size = 8 * static_cast<u64>(states->count) + 20;
  auto* image = static_cast<u8*>(mb_allocate(size));
  u64 at = 0;
  put_le(image, states->count, 4);
  at += 4;
  // Runs to the object's count, not to 42, so extra states from a longer file are written back.
  for (u32 i = 0; i < states->count; i++, at += 8)
    put_le(image + at, static_cast<u64>(states->values[i]), 8);
  // The digest goes right behind the bytes it covers: for 42 states, bytes 0 to 339 are hashed and
  // the result starts at offset 340.
  sf_md5_buffer(image, at, image + at);
  at += kDigest;
  HX_ASSERT(at == size, "Serialised states size is incorrect.");
  *length = size;
  return image;
}

u64 zn_states_serialised_size(zn_states* states) {
  zn_states_check(states, HX_CHECK_LIGHT);
  hx_mutex_lock(states->mutex);
  const u64 size = 8 * static_cast<u64>(states->count) + 20;
  hx_mutex_unlock(states->mutex);
  return size;
}

u64 zn_states_save(zn_states* states, log_object* log, zn_statistics* statistics, const char* path,
                   bool force) {
  zn_states_check(states, HX_CHECK_LIGHT);
  hx_mutex_lock(states->mutex);
  u64 es = 0;
  // Without force, an unchanged object returns 0 and leaves the file untouched.
  if (force || states->changed) {
    u64 length = 0;
    u8* image = zn_states_serialise(states, &length);
    es = zn_wrap_file_replace(statistics, log, 0, kCritical, path, FILE_BINARY, image, length,
                              nullptr);
    mb_free(image);
    // On failure the flag stays set, so the next unforced save tries again.
    if (es != 0)
      es_add(es, "Error writing states to states file.");
    else
      states->changed = 0;
  }
  hx_mutex_unlock(states->mutex);
  return es;
}

bool zn_states_backup_path(const char* path, char* buffer, u64 size) {
  const char* at = strstr(path, ZN_STATES_FILE);
  if (at == nullptr) return false;
  const u64 head = static_cast<u64>(at - path);
  const char* tail = at + strlen(ZN_STATES_FILE);
  // For /x/admin/states.dat this is 3 for the head, 23 for the backup name, 0 for the tail and 1
  // for the terminator: 27 bytes.
  const u64 need = head + strlen(ZN_STATES_BACKUP_FILE) + strlen(tail) + 1;
  if (need > size) return false;
  // Copies no terminator; the strcpy that follows supplies it, and strcat needs it to find the
  // end.
  memcpy(buffer, path, head);
  strcpy(buffer + head, ZN_STATES_BACKUP_FILE);
  strcat(buffer, tail);
  return true;
}

u64 zn_states_backup(log_object* log, zn_statistics* statistics, const char* path) {
  char backup[4096];
  if (!zn_states_backup_path(path, backup, sizeof backup)) return 0;
  bool found = false;
  // Measured before the copy replaces the file. A missing backup counts as 0 bytes, so a first
  // backup of 356 bytes adds 356 and a repeat of equal size adds 0.
  const u64 old_size = file_size(log, backup, &found);
  if (!found) STATES_LOG(log, LOG_WARNING, "The states backup file %s is missing.", backup);
  const u64 es = zn_wrap_file_replace_copy(statistics, log, 0, kCritical, path, backup);
  if (es != 0) return es;
  const u64 new_size = file_size(log, backup, &found);
  // Both sizes are made signed first, so a backup that shrank gives a negative change.
  zn_statistics_add(statistics, log, ZN_STAT_DISK,
                    static_cast<i64>(new_size) - static_cast<i64>(old_size));
  return 0;
}

u64 zn_states_load(zn_states* states, log_object* log, zn_statistics* statistics, const char* path,
                   bool primary_only) {
  zn_states_check(states, HX_CHECK_LIGHT);
  auto* buffer = static_cast<u8*>(mb_allocate(ZN_STATES_READ_LIMIT));
  u64 length = 0;
  // The files are read into a private buffer before the mutex is taken, so other threads can use
  // the states during the disk work.
  bool good = read_file(log, statistics, path, " Trying to read backup file...", buffer, &length);
  if (!good && !primary_only) {
    char backup[4096];
    // The same buffer is reused; whatever the primary left in it is overwritten and length starts
    // again from 0.
    if (zn_states_backup_path(path, backup, sizeof backup) &&
        read_file(log, statistics, backup, "", buffer, &length)) {
      // The primary is made whole again from the backup; a failure here
      // only means the next load reads the backup once more.
      const u64 es = zn_wrap_file_replace_copy(statistics, log, 0, kCritical, backup, path);
      if (es != 0) es_free(es);
      good = true;
    }
  }
  u64 es = 0;
  hx_mutex_lock(states->mutex);
  if (good)
    es = take_image(states, log, statistics, path, buffer, length, primary_only);
  else {
    // The object stays usable after the error, and values held before the load are gone.
    fill_defaults(states);
    es = es_create(ZN_ERROR_STORE_IO, "Unable to read the states files.");
  }
  hx_mutex_unlock(states->mutex);
  mb_free(buffer);
  return es;
}

u64 zn_states_quarantine_attach(zn_states* states, hx_quarantine_event* event, log_object* log) {
  zn_states_check(states, HX_CHECK_LIGHT);
  hx_mutex_lock(states->mutex);
  u64 length = 0;
  u8* image = zn_states_serialise(states, &length);
  // The image is a private copy, so the mutex can be released before the event is written.
  hx_mutex_unlock(states->mutex);
  const u64 es = hx_quarantine_event_attach(event, log, 0, "serialized states", image, length);
  mb_free(image);
  return es;
}
