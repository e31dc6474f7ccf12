// The states of a pool: 42 persistent 64-bit words the store must remember
// across restarts that are not settings (unclean shutdown, integrity tag,
// last BLOB sequence number, cluster body epoch, journal tails, upgrade
// progress, the online verification's phase, ...).
//
// zn_states_table.inc is the one definition of the states: one row per
// line, ZN_STATE(id, name, default), in id order. The enumerators
// ZN_STATES_<name> are the ids.
//
// The states file (admin/states.dat, with a backup copy in
// backup/admin/states.dat), little-endian:
//   offset 0       u32 N, the state count
//   offset 4       N x i64, the states 0 .. N-1
//   offset 4 + 8N  MD5 digest of the bytes before it
// 20 + 8N bytes (356 for 42 states). A file with more states than this
// build knows keeps them; a shorter one leaves the rest at their defaults.
//
// Both files are rewritten whole through the atomic replace
// (base/zn_wrap.h): a crash mid-write leaves the old file or the new one,
// never a broken one.
//
// Errors: error stacks the caller frees; an id out of range, a counter
// overflow and bad guard words are assertions.
//
// Thread safety: one mutex (level 43) guards values, count and changed
// flag; every getter, setter and counter takes it, and save holds it while
// writing, so a save writes one consistent image.
#ifndef ZARNEL_POOL_ZN_STATES_H
#define ZARNEL_POOL_ZN_STATES_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct hx_mutex;
struct hx_quarantine_event;
struct log_object;
struct zn_settings;
struct zn_statistics;

enum zn_state_id : u32 {
#define ZN_STATE(id, name, default_value) name = id,
#include "zarnel/pool/zn_states_table.inc"
#undef ZN_STATE
};

inline constexpr u32 ZN_STATES_COUNT = 42;
inline constexpr u32 ZN_STATES_MAG2 = 0xDE3946EC;
inline constexpr u32 ZN_STATES_MUTEX_LEVEL = 43;
inline constexpr i64 ZN_STATES_NOT_SET = 0x7FFFFFFFFFFFFFFF;  // states 12 and 26
inline constexpr u64 ZN_STATES_READ_LIMIT = 102400;           // bytes read of a states file
inline constexpr const char* ZN_STATES_FILE = "admin/states.dat";
inline constexpr const char* ZN_STATES_BACKUP_FILE = "backup/admin/states.dat";

// The four phases of ZN_STATES_RCVOL_PHASE.
enum : i64 {
  ZN_RCVOL_PHASE_IDLE = 0x56A6D861,                     // "Idle"
  ZN_RCVOL_PHASE_PREPARING = 0x1D9EFADA,                // "Preparing pool"
  ZN_RCVOL_PHASE_REBUILDING = 0x0BF1F11A,               // "Rebuilding references"
  ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE = 0x7A3E682B,  // "Verifying cluster table"
};

// Object kind "states".
struct zn_states {
  u32 mag1;         // ZN_KIND_STATES while alive
  i64* values;      // `count` values, indexed by state id (owned)
  u32 count;        // 42, or N of a longer loaded file
  u32 changed;      // set by every change, cleared by a save
  hx_mutex* mutex;  // "zn_states_mutex", level 43
  u32 mag2;         // ZN_STATES_MAG2 while alive
};

// A new object holding the table's defaults (never NULL).
zn_states* zn_states_create();
void zn_states_destroy(zn_states* states);
// Asserts "States is NULL.", "States MAG1.", "States MAG2.", "States
// array.", "States mutex.".
void zn_states_check(const zn_states* states, hx_check_strength strength);

// An id above 41 asserts "State out of range.". Set marks the states
// changed only when the value differs.
i64 zn_states_get(zn_states* states, u32 id);
void zn_states_set(zn_states* states, u32 id, i64 value);

// State 12; when not yet set it first becomes CompressionFunction of the
// settings (and the states are marked changed).
i64 zn_states_get_initial_compression_function(zn_states* states, const zn_settings* settings);
// Whether state 26 is 1; when not yet set it first becomes 1 when
// StoreCompactClusters is on, else 0 (and the states are marked changed).
bool zn_states_get_store_compact_clusters(zn_states* states, const zn_settings* settings);
// Increments state 13 and returns it ("Invalid BLOB sequenece number found
// (possible overflow)." below 1).
i64 zn_states_next_blob_sequence_number(zn_states* states);
// Increments state 39 and returns it ("Invalid cluster body epoch number
// found (possible overflow)." at 0).
i64 zn_states_next_cluster_body_epoch(zn_states* states);
// Returns state 31 and increments it ("Next sub-tree ID is out of range."
// when the returned value is above 0xFFFFFFFF).
u64 zn_states_next_sub_tree_id(zn_states* states);

// The id of the state named `name` (any letter case), -1 when none.
i32 zn_states_find_by_name(const char* name);
// The state's name; an id of 42 or more asserts "State value is unknown.".
const char* zn_states_get_name(u32 id);
// 0, or code 8 "State field %d is invalid." (id above 41) or "State \"%s\"
// contains invalid value (%ld). Should contain a boolean (0/1) value." (a
// boolean state above 1, compared unsigned).
u64 zn_states_check_value(u32 id, i64 value);

// The file image (mb_allocate; the caller frees it with mb_free) and its
// length. The caller holds the mutex.
u8* zn_states_serialise(const zn_states* states, u64* length);
// 8 x count + 20, under the mutex.
u64 zn_states_serialised_size(zn_states* states);

// Writes the states file at `path` when forced or changed (else nothing)
// through the atomic replace, as a critical file; failure adds "Error
// writing states to states file.". Success clears the changed flag.
u64 zn_states_save(zn_states* states, log_object* log, zn_statistics* statistics, const char* path,
                   bool force);
// Copies the states file at `path` over its backup (the first
// "admin/states.dat" of the path replaced by "backup/admin/states.dat")
// through the atomic replace; ZN_STAT_DISK grows by the backup's change in
// size. A path without "admin/states.dat" makes no backup (0).
u64 zn_states_backup(log_object* log, zn_statistics* statistics, const char* path);
// The backup path of `path` into buffer (size bytes); false when the path
// has no backup form or the buffer is too small.
bool zn_states_backup_path(const char* path, char* buffer, u64 size);
// Loads the states file at `path`; a missing or bad file falls back to the
// backup (copied over the primary when good) unless primary_only. When
// neither can be read the states are reset to the defaults and the answer
// is 10007 "Unable to read the states files."; a file of the wrong length
// is code 6 "States file length is %lu. Expected %lu." with "The states
// file \"%s\" is invalid." (also with the defaults). Invalid boolean values
// are warnings and are kept. A file shorter than the count now held is
// marked changed (and ZN_STAT_DISK grows by the difference) unless
// primary_only, so the next save writes the longer file.
u64 zn_states_load(zn_states* states, log_object* log, zn_statistics* statistics, const char* path,
                   bool primary_only);
// Attaches the file image to the event as "serialized states".
u64 zn_states_quarantine_attach(zn_states* states, hx_quarantine_event* event, log_object* log);

#endif
