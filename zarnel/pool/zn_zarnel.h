// The pool object of a local store: one block store on disk, a root
// directory with fixed sub-directories and administration files, and in
// memory the objects that serve it.
//
// Layout under the root R (R ends with '/'):
//   R "blobs/"                BLOB tree
//   R "clusters/"             cluster files
//   R "index/"                blocklet index
//   R "admin/settings.dat"    settings file
//   R "admin/statistics.dat"  statistics file
//   R "admin/states.dat"      states file (backup: R "backup/admin/states.dat")
//   R "admin/file_lock.txt"   store lock file
//   R "admin/disk_reserve.dat" disk reserve file (nothing makes it)
//   R "quarantine/"           quarantine directory
// A directory is a pool when it exists and holds an "admin" sub-directory.
//
// The record is a plain struct: lower floors and the test rigs read and
// fill its members directly. zn_zarnel_create fills the guard words, the
// eight texts, both settings objects (table defaults), the observe object,
// the baseline memory and the reserve size; the opening code fills the
// rest and the pool close releases it again before zn_zarnel_destroy.
//
// Ownership: the object owns its texts, both settings objects and the
// observe object; every other member is owned by whoever opened the pool
// (the pool close releases them).
//
// Thread safety: the members are set before the pool is shared and are
// read-only while it is open; each member object guards itself. Settings
// updates of one pool are serialised by settings_update_mutex, which the
// updates take first and alone.
#ifndef ZARNEL_POOL_ZN_ZARNEL_H
#define ZARNEL_POOL_ZN_ZARNEL_H

#include <atomic>
#include <mutex>

#include "halvex/foundation/hx_types.h"

struct blocklet_parser;
struct file_object;
struct hx_observe_t;
struct hx_quarantine;
struct rope;
struct zn_access;
struct zn_blob_tree;
struct zn_blocklet_extractor;
struct zn_blocklet_filter;
struct zn_cluster_cache;
struct zn_index;
struct zn_integrity;
struct zn_master_journal;
struct zn_pattern_blocklet_matcher;
struct zn_retrieve_queue;
struct zn_settings;
struct zn_states;
struct zn_statistics;
struct zn_verify_scrub;
struct zn_work_queue;

// The first guard word is base/zn_kinds.inc's ZARNEL kind (0xB537D0A7).
inline constexpr u32 ZN_ZARNEL_MAG2 = 0x88F01B43;
// The strongest check zn_zarnel_check accepts; anything above asserts.
inline constexpr u32 ZN_ZARNEL_CHECK_FULL = 0x31EC0A16;
// The size the object carries from creation (read by nothing).
inline constexpr u64 ZN_ZARNEL_RESERVE_SIZE = 0x100000;

// Object kind "zarnel".
struct zn_zarnel {
  u32 mag1;                                      // ZN_KIND_ZARNEL while alive
  bool operation_logging;                        // from zn_zarnel_open_options
  rope* root_dir;                                // ends with '/'
  rope* blob_dir;                                // root "blobs/"
  rope* cluster_dir;                             // root "clusters/"
  rope* index_dir;                               // root "index/"
  rope* settings_file;                           // root "admin/settings.dat"
  rope* statistics_file;                         // root "admin/statistics.dat"
  rope* states_file;                             // root "admin/states.dat"
  rope* lock_file;                               // root "admin/file_lock.txt"
  zn_settings* settings;                         // current settings (made by zn_zarnel_create)
  zn_settings* pending_settings;                 // made by zn_zarnel_create
  zn_states* states;                             // filled by the opening code
  i64 hash_width;                                // blocklet hash width in bytes
  zn_access* access;                             // access grants
  file_object* store_lock;                       // the lock file's handle while open
  zn_statistics* statistics;                     // the pool's statistics
  i32 blocklet_option;                           // passed to the cluster code on adds
  blocklet_parser* parse_context;                // Halvex's chunker descriptor
  i32 hash_function;                             // signature-function id
  zn_index* index;                               // blocklet index
  zn_cluster_cache* cluster_cache;               // every view's cache
  hx_quarantine* quarantine;                     // quarantine store on "quarantine/"
  zn_blob_tree* blob_tree;                       // BLOB tree
  hx_observe_t* observe;                         // made by zn_zarnel_create
  zn_master_journal* master_journal;             // master journal
  zn_integrity* integrity;                       // which clusters to check after an unclean stop
  zn_blocklet_extractor* extractor;              // blocklet extractor
  zn_retrieve_queue* retrieve_queue;             // readers' queue
  zn_work_queue* work_queue;                     // background jobs
  zn_verify_scrub* verify_scrub;                 // made at open, destroyed at close
  u64 baseline_memory;                           // bytes the memory banks held at creation
  u64 reserve_size;                              // ZN_ZARNEL_RESERVE_SIZE, read by nothing
  void* pending_thread;                          // never started (NULL)
  u8 pending_flags[2];                           // read with pending_thread
  u32 open_time;                                 // packed date-time; 0 = not open
  zn_pattern_blocklet_matcher* pattern_matcher;  // passed to every BLOB parser
  zn_blocklet_filter* blocklet_filter;           // with ReferenceCounting_ 0 only; owned
  // Beyond the stored layout, for this process:
  // Bytes stored by the pool's parsed stores since their last periodic
  // check. Shared by every store of the pool; it only paces the checks, so
  // relaxed order is enough, but it must be atomic (stores run at once).
  std::atomic<u64> store_pacing_bytes{0};
  std::mutex settings_update_mutex;  // serialises zn_zarnel_update_settings*
  u32 mag2;                          // ZN_ZARNEL_MAG2 while alive
};

// ------------------------------------------------------------ create, check, destroy

// A new pool object over root_directory (REQUIRES: ends with '/'); never
// NULL. A failure to create the observe object asserts "Failed to create
// observe object.".
zn_zarnel* zn_zarnel_create(const char* root_directory);
// Destroys both settings objects, the eight texts and the observe object,
// complements the guard words and frees the object. REQUIRES: the pool
// close has released every other member.
void zn_zarnel_destroy(zn_zarnel* pool);
// Asserts "NULL!", "Mag1.", "Mag2.", then (from HX_CHECK_NORMAL up to
// ZN_ZARNEL_CHECK_FULL) each text non-empty ("Root dir.", "BLOBs dir.",
// "Cluster dir.", "Index dir.", "Settings file.", "Lock file.", "States
// file.", "Statistic file.") and both settings objects. HX_CHECK_LIGHT
// checks the guard words only (the accessors use it); a strength above
// ZN_ZARNEL_CHECK_FULL asserts "Unknown strength argument.".
void zn_zarnel_check(const zn_zarnel* pool, u32 strength);

// ------------------------------------------------------------ layout

// 0 when path is a directory holding "admin". Otherwise code 4 (not a
// syntactically valid directory path), 10003 "No directory found at \"%s\"."
// or 10007 "Critical files were not found in \"%s\".". The caller frees a
// returned stack.
u64 zn_zarnel_check_directory(const char* path);

// New ropes (the caller's) from a root directory ending with '/'.
rope* zn_zarnel_settings_path(const char* root);      // "%sadmin/settings.dat"
rope* zn_zarnel_statistics_path(const char* root);    // "%sadmin/statistics.dat"
rope* zn_zarnel_states_path(const char* root);        // "%sadmin/states.dat"
rope* zn_zarnel_disk_reserve_path(const char* root);  // "%sadmin/disk_reserve.dat"
rope* zn_zarnel_clusters_path(const char* root);      // "%sclusters/"
rope* zn_zarnel_quarantine_path(const char* root);    // "%squarantine/"

// ------------------------------------------------------------ accessors

// Each checks the guard words first, except get_settings and get_tag_width.
zn_settings* zn_zarnel_get_settings(const zn_zarnel* pool);
// An integer setting of the current settings.
i64 zn_zarnel_get_setting(const zn_zarnel* pool, u32 id);
// The BLOB tag width of the current settings, in bytes.
u64 zn_zarnel_get_tag_width(const zn_zarnel* pool);
zn_states* zn_zarnel_get_states(const zn_zarnel* pool);
zn_statistics* zn_zarnel_get_statistics(const zn_zarnel* pool);
zn_access* zn_zarnel_get_access(const zn_zarnel* pool);
zn_index* zn_zarnel_get_index(const zn_zarnel* pool);
zn_cluster_cache* zn_zarnel_get_cluster_cache(const zn_zarnel* pool);
hx_quarantine* zn_zarnel_get_quarantine(const zn_zarnel* pool);
zn_blob_tree* zn_zarnel_get_blob_tree(const zn_zarnel* pool);
zn_master_journal* zn_zarnel_get_master_journal(const zn_zarnel* pool);
zn_integrity* zn_zarnel_get_integrity(const zn_zarnel* pool);
zn_retrieve_queue* zn_zarnel_get_retrieve_queue(const zn_zarnel* pool);
zn_work_queue* zn_zarnel_get_work_queue(const zn_zarnel* pool);
zn_blocklet_filter* zn_zarnel_get_blocklet_filter(const zn_zarnel* pool);
blocklet_parser* zn_zarnel_get_parse_context(const zn_zarnel* pool);
zn_pattern_blocklet_matcher* zn_zarnel_get_pattern_matcher(const zn_zarnel* pool);
zn_blocklet_extractor* zn_zarnel_get_blocklet_extractor(const zn_zarnel* pool);
// Filled by zn_zarnel_fill_from_settings (0 before).
u64 zn_zarnel_get_hash_width(const zn_zarnel* pool);
u32 zn_zarnel_get_hash_function(const zn_zarnel* pool);
i32 zn_zarnel_get_blocklet_option(const zn_zarnel* pool);
bool zn_zarnel_has_blocklet_option(const zn_zarnel* pool);
u32 zn_zarnel_get_open_time(const zn_zarnel* pool);
bool zn_zarnel_get_operation_logging(const zn_zarnel* pool);
// The settings file's path; valid as long as the pool object.
const char* zn_zarnel_get_settings_path(const zn_zarnel* pool);
// Copies the root directory into out (asserts "Arg rope." when NULL).
void zn_zarnel_get_root_dir(const zn_zarnel* pool, rope* out);
// False unless the pending-work thread exists, the first flag byte is set
// and the second is clear (the thread is never started here).
bool zn_zarnel_is_pending_active(const zn_zarnel* pool);

// Fills hash_width, hash_function and blocklet_option from the current
// settings: the opening code and every rig call it once the settings are
// final (a rig that forgets gets width 0).
void zn_zarnel_fill_from_settings(zn_zarnel* pool);

// ------------------------------------------------------------ disk limit

// Code 10013 "Zarnel disk usage limit exceeded:\nCurrent usage = %ld
// bytes, MaxDisk = %ld bytes." (the stack keeps it as one line, the break
// a space) when MaxDisk is not 0 and the disk statistic has reached it;
// otherwise 0. It saves nothing: a caller that wants the statistics saved
// when they moved calls zn_flush_statistics_if_changed after it.
u64 zn_zarnel_check_disk_usage(zn_zarnel* pool);

#endif
