#include "zarnel/local/zn_zarnel_open.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_library.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/base/zn_zarnel_registry.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/blob/zn_blob_tree_repair.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_calls.h"
#include "zarnel/cluster/zn_cluster_header_index.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/local/zn_local_maintenance.h"
#include "zarnel/local/zn_zarnel_close.h"
#include "zarnel/local/zn_zarnel_settings.h"
#include "zarnel/maint/zn_rcvol.h"
#include "zarnel/maint/zn_verify_scrub.h"
#include "zarnel/maint/zn_verify_recovery.h"
#include "zarnel/maint/zn_verify_work.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_file.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_blocklet_extractor.h"
#include "zarnel/store/zn_blocklet_filter.h"
#include "zarnel/store/zn_flush.h"
#include "zarnel/store/zn_integrity.h"
#include "zarnel/store/zn_retrieve_queue.h"
#include "zarnel/store/zn_transaction.h"

namespace {

// What a pool's root holds besides "admin/": the structures create makes
// and an interrupted create may leave behind, the in-progress mark last
// (it goes last when they are removed, so a removal cut short still
// carries it).
constexpr const char* kIndexDirectory = "index/";
constexpr const char* kClusterDirectory = "clusters/";
constexpr const char* kBlobDirectory = "blobs/";
constexpr const char* kJournalDirectory = "journal/";
constexpr const char* kQuarantineDirectory = "quarantine/";
constexpr const char* kBackupDirectory = "backup/";
constexpr const char* kBackupAdminDirectory = "backup/admin/";
constexpr const char* kAdminDirectory = "admin/";
constexpr const char* kKnownLeftovers[] = {kBackupDirectory,
                                           kBlobDirectory,
                                           kClusterDirectory,
                                           kIndexDirectory,
                                           kJournalDirectory,
                                           kQuarantineDirectory,
                                           ZN_ZARNEL_CREATE_ADMIN_TEMPORARY};

std::atomic<u32> g_fail_after_step{0};

u64 injected(u32 step) {
  if (g_fail_after_step.load(std::memory_order_relaxed) != step) return 0;
  return es_create(ZN_ERROR_INVALID_ARGUMENT, "Injected failure after open step %u.", step);
}

// ------------------------------------------------------------ roots open here

// The roots this process holds open, by their resolved path, with the pool
// object holding each. The lock file cannot tell one process's two opens
// apart (a process's own file lock never conflicts with itself), so this
// set does. Each entry names the process that made it: a child forked
// while a root is open inherits the set but not the lock, so for it the
// entry means nothing and the lock file decides.
struct open_root {
  const zn_zarnel* pool;  // the pool object holding the root
  pid_t owner;            // the process that opened it
};
std::mutex g_roots_mutex;
std::map<std::string, open_root>& open_roots() {
  static auto* roots = new std::map<std::string, open_root>();
  return *roots;
}

// Whether `key` is held by this process; an inherited entry is dropped.
// REQUIRES: g_roots_mutex held.
bool held_here(const std::string& key) {
  auto it = open_roots().find(key);
  if (it == open_roots().end()) return false;
  if (it->second.owner == getpid()) return true;
  open_roots().erase(it);
  return false;
}

// The path the set knows a root by: links and dots resolved, so two
// spellings of one directory are one root. Falls back to the text itself
// when it cannot be resolved (the directory test then fails anyway).
std::string resolved_root(const char* root) {
  char* real = realpath(root, nullptr);
  if (real == nullptr) return root;
  std::string out(real);
  free(real);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

u64 enter_root(const zn_zarnel* pool, const char* root) {
  const std::string key = resolved_root(root);
  std::lock_guard<std::mutex> lock(g_roots_mutex);
  if (held_here(key))
    return es_create(ZN_ERROR_BUSY, "The Zarnel in \"%s\" is already open in this process.", root);
  open_roots()[key] = open_root{pool, getpid()};
  return 0;
}

// ------------------------------------------------------------ calls installed

// The cluster cache's calls into this floor: the extractor's get-data, the
// blocklet filter's update of a cluster's counts (reached only by a
// liberation, which runs on pools that have a filter) and the integrity
// object's check decision and stamp.
const zn_cluster_cache_calls kCacheCalls = {
    zn_wrap_blocklet_extractor_get_data, zn_blocklet_filter_update_cluster,
    zn_integrity_cluster_needs_check, zn_integrity_mark_checked};

// Nothing a pool caches can be given back on request yet: the index and
// the cluster cache release memory only by their own sizing.
bool release_no_memory(zn_zarnel*) { return false; }

void install_registry_calls() {
  static std::once_flag once;
  std::call_once(once, [] {
    zn_zarnel_registry_set_pool_calls(zn_zarnel_get_index_mode_cycle_count, release_no_memory);
  });
}

void install_work_calls() {
  static std::once_flag once;
  std::call_once(once, [] {
    zn_verify_work_install();
    zn_rcvol_install();
    // A local session's maintenance port lives on this floor.
    zn_local_maintenance_install();
  });
}

// ------------------------------------------------------------ helpers

std::string joined(const char* root, const char* name) { return std::string(root) + name; }

u64 directory_exists(zn_statistics* statistics, log_object* log, const std::string& path,
                     bool* exists) {
  return zn_wrap_dir_exists(statistics, log, 0, 1, path.c_str(), exists);
}

u64 make_directory(zn_statistics* statistics, log_object* log, const std::string& path) {
  return zn_wrap_dir_create(statistics, log, 0, 1, path.c_str(), FT_DIRECTORY);
}

// Removes what an interrupted create left: only the names create makes.
// REQUIRES: the in-progress mark is there (the names are then create's).
u64 remove_leftovers(zn_statistics* statistics, log_object* log, const char* root) {
  bool removed = false;
  for (const char* name : kKnownLeftovers) {
    const std::string path = joined(root, name);
    bool exists = false;
    if (u64 es = directory_exists(statistics, log, path, &exists)) return es;
    if (!exists) continue;
    log_optional(log, LOG_NOTICE, "Removing \"%s\" left by an interrupted create.", path.c_str());
    if (u64 es = zn_wrap_set_error_number(
            file_delete_object(path.c_str(), path.size(), FT_DIRECTORY), 1))
      return es;
    removed = true;
  }
  return removed ? zn_wrap_dir_sync(statistics, log, 0, 1, root) : 0;
}

// Makes the root and any missing parents, then syncs the parent of each
// directory it made: an entry in a directory nobody synced can vanish in
// a power cut, and the whole pool with it.
u64 make_root(zn_statistics* statistics, log_object* log, const char* root) {
  std::vector<std::string> made;  // the missing ones, deepest first
  std::string path(root);
  while (path.size() > 1) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (stat(path.c_str(), &st) == 0) break;
    made.push_back(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path.resize(slash + 1);
  }
  rope* root_rope = rope_create(root);
  u64 es = zn_wrap_set_error_number(file_create_directory_path(root_rope), 1);
  rope_destroy(root_rope);
  for (const std::string& directory : made) {
    if (es != 0) break;
    const size_t slash = directory.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
    es = zn_wrap_dir_sync(statistics, log, 0, 1, parent.c_str());
  }
  return es;
}

// A root without the in-progress mark whose entries bear create's names
// holds someone else's data: the names are listed, nothing is touched.
u64 refuse_foreign_names(zn_statistics* statistics, log_object* log, const char* root) {
  std::string found;
  for (const char* name : kKnownLeftovers) {
    bool exists = false;
    if (u64 es = directory_exists(statistics, log, joined(root, name), &exists)) return es;
    if (!exists) continue;
    found += found.empty() ? "\"" : ", \"";
    found += name;
    found += "\"";
  }
  if (found.empty()) return 0;
  return es_create(ZN_ERROR_EXISTS,
                   "The directory \"%s\" holds %s and no Zarnel: a Zarnel is not created there.",
                   root, found.c_str());
}

// The in-progress mark (the temporary "admin/"), made and durable before
// any structure: what carries it was made by a create, and only that a
// later create removes. Without it, create's names in the root are not
// create's.
u64 begin_create(zn_statistics* statistics, log_object* log, const char* root) {
  const std::string mark = joined(root, ZN_ZARNEL_CREATE_ADMIN_TEMPORARY);
  bool marked = false;
  u64 es = directory_exists(statistics, log, mark, &marked);
  if (es == 0)
    es = marked ? remove_leftovers(statistics, log, root)
                : refuse_foreign_names(statistics, log, root);
  if (es == 0) es = make_directory(statistics, log, mark);
  if (es == 0) es = zn_wrap_dir_sync(statistics, log, 0, 1, root);
  return es;
}

// The blocklet index made empty at its smallest size. The index has no
// create of its own: its open makes what is missing and warns of each
// thing it makes, which here is the point, so it gets no log (its errors
// come back in the stack all the same).
u64 create_index(zn_statistics* statistics, zn_states* states, const zn_settings* settings,
                 const char* root) {
  log_object* log = nullptr;
  const std::string directory = joined(root, kIndexDirectory);
  zn_index* index = nullptr;
  const u32 mode = static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_IndexCacheMode));
  u64 es = zn_index_create(log, statistics, states, directory.c_str(), settings, mode, &index);
  if (es != 0) return es;
  bool created = false;
  const u64 size = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_IndexMinSize));
  es = zn_index_open(index, log, size, &created, nullptr);
  return es_merge(es, zn_index_close(index, log));
}

// The cluster machinery's files: body directory, header log, header index
// and cluster table, all under "clusters/".
u64 create_clusters(zn_statistics* statistics, zn_states* states, const zn_settings* settings,
                    log_object* log, const char* root) {
  const std::string directory = joined(root, kClusterDirectory);
  u64 es = make_directory(statistics, log, directory);
  if (es == 0) es = zn_cluster_body_tree_create_directory(statistics, log, directory.c_str());
  if (es == 0)
    es = zn_cluster_header_log_create(statistics, settings, states, log, directory.c_str());
  if (es == 0) es = zn_cluster_header_index_create_file(statistics, log, directory.c_str());
  if (es == 0) es = zn_cluster_table_create_files(statistics, log, directory.c_str());
  return es;
}

// "admin/" under its temporary name (the in-progress mark, made first),
// then renamed into place: the pool exists from the rename on, whole.
u64 create_admin(zn_statistics* statistics, zn_states* states, const zn_settings* settings,
                 log_object* log, const char* root) {
  const std::string temporary = joined(root, ZN_ZARNEL_CREATE_ADMIN_TEMPORARY);
  const std::string admin = joined(root, kAdminDirectory);
  u64 es = zn_settings_save(statistics, log, settings, (temporary + "settings.dat").c_str());
  if (es == 0)
    es = zn_states_save(states, log, statistics, (temporary + "states.dat").c_str(), true);
  // The save goes through the atomic replace, synced like its neighbours.
  if (es == 0) es = zn_statistics_save(statistics, log, (temporary + "statistics.dat").c_str());
  if (es == 0) es = zn_wrap_dir_sync(statistics, log, 0, 1, temporary.c_str());
  // Every structure's entry is durable before "admin/" can appear.
  if (es == 0) es = zn_wrap_dir_sync(statistics, log, 0, 1, root);
  if (es == 0) {
    const std::string from = temporary.substr(0, temporary.size() - 1);
    const std::string to = admin.substr(0, admin.size() - 1);
    es = zn_wrap_set_error_number(
        file_rename(from.c_str(), from.size(), to.c_str(), to.size(), FT_DIRECTORY), 1);
  }
  if (es == 0) es = zn_wrap_dir_sync(statistics, log, 0, 1, root);
  return es;
}

u64 create_structures(zn_statistics* statistics, zn_states* states, zn_settings* settings,
                      log_object* log, const char* root) {
  u64 es = begin_create(statistics, log, root);
  if (es == 0) es = create_index(statistics, states, settings, root);
  if (es == 0) es = create_clusters(statistics, states, settings, log, root);
  if (es == 0)
    es = zn_blob_tree_create_on_disk(joined(root, kBlobDirectory).c_str(), 1, settings, states, log,
                                     statistics);
  if (es == 0) es = make_directory(statistics, log, joined(root, kJournalDirectory));
  if (es == 0) es = make_directory(statistics, log, joined(root, kQuarantineDirectory));
  // The states' backup, so that the first open finds one to refresh.
  if (es == 0) es = make_directory(statistics, log, joined(root, kBackupDirectory));
  if (es == 0) es = make_directory(statistics, log, joined(root, kBackupAdminDirectory));
  if (es == 0) es = zn_wrap_dir_sync(statistics, log, 0, 1, joined(root, kBackupDirectory).c_str());
  if (es == 0)
    es = zn_states_save(states, log, statistics,
                        (joined(root, kBackupAdminDirectory) + "states.dat").c_str(), true);
  if (es == 0) es = create_admin(statistics, states, settings, log, root);
  return es;
}

// ------------------------------------------------------------ open steps

// 2: the lock file, into a fresh statistics object.
u64 open_lock(zn_zarnel* pool, log_object* log, bool* was_there) {
  pool->statistics = zn_statistics_create();
  const char* path = rope_cstr(pool->lock_file);
  if (u64 es = zn_wrap_file_exists(pool->statistics, log, 0, 1, path, was_there)) return es;
  return zn_wrap_lock_file_lock(pool->statistics, 1, path, log, &pool->store_lock);
}

// 3: the settings file; an older one is written back upgraded.
u64 open_settings(zn_zarnel* pool, log_object* log) {
  const char* path = rope_cstr(pool->settings_file);
  u64 es = zn_settings_load(pool->statistics, log, pool->settings, path);
  if (es != 0) return es;
  u64 allocated = 0;
  u64 size = 0;
  bool exists = false;
  es = zn_wrap_file_get_size(pool->statistics, log, 0, 1, path, &allocated, &size, &exists);
  if (es != 0) return es;
  const bool upgraded =
      zn_settings_get_version(pool->settings) != zn_settings_get_loaded_version(pool->settings) ||
      size != zn_settings_serialised_size(pool->settings);
  if (upgraded) {
    es = zn_settings_save(pool->statistics, log, pool->settings, path);
    if (es != 0) return es;
  }
  zn_settings_copy(pool->settings, pool->pending_settings);
  zn_zarnel_fill_from_settings(pool);
  return zn_zarnel_load_extra_parameters(log, rope_cstr(pool->root_dir), pool->settings);
}

// 4: the states (the backup refreshed from a good file), the statistics.
u64 open_states(zn_zarnel* pool, log_object* log) {
  pool->states = zn_states_create();
  const char* path = rope_cstr(pool->states_file);
  u64 es = zn_states_load(pool->states, log, pool->statistics, path, false);
  if (es == 0) es = zn_states_backup(log, pool->statistics, path);
  if (es == 0) es = zn_statistics_load(pool->statistics, log, rope_cstr(pool->statistics_file));
  return es;
}

// 5: the access object, the quarantine store.
u64 open_access(zn_zarnel* pool, log_object* log) {
  u64 es = zn_access_create(&pool->access, log);
  if (es != 0) return es;
  rope* path = zn_zarnel_quarantine_path(rope_cstr(pool->root_dir));
  const zn_settings* s = pool->settings;
  es = hx_quarantine_create(
      log, 0, rope_cstr(path), zn_settings_get_integer(s, ZN_SETTING_ClusterBodyQuarantineQuota),
      zn_settings_get_integer(s, ZN_SETTING_ClusterBodyQuarantineEventsLimit), &pool->quarantine);
  rope_destroy(path);
  return es;
}

// The one blocklet length a run of one byte value is cut into: the fixed
// parser's length, else the longest blocklet (no cut point is ever found
// in a run).
u32 pattern_length(const zn_settings* settings) {
  const bool fixed =
      zn_settings_get_integer(settings, ZN_SETTING_BlockletParser) == BLOCKLET_PARSER_FIXED;
  return static_cast<u32>(zn_settings_get_integer(
      settings, fixed ? ZN_SETTING_MeanBlockletLength : ZN_SETTING_MaximumBlockletLength));
}

// 6: the data structures. The extractor comes before the cluster cache,
// which borrows it.
u64 open_structures(zn_zarnel* pool, log_object* log) {
  zn_settings* s = pool->settings;
  const u32 mode = static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_IndexCacheMode));
  u64 es = zn_index_create(log, pool->statistics, pool->states, rope_cstr(pool->index_dir), s, mode,
                           &pool->index);
  if (es == 0) {
    bool created = false;
    const u64 size = static_cast<u64>(zn_settings_get_integer(s, ZN_SETTING_IndexMinSize));
    es = zn_index_open(pool->index, log, size, &created, nullptr);
  }
  if (es == 0) es = zn_wrap_blocklet_extractor_create(&pool->extractor, log, s);
  if (es == 0)
    es = zn_cluster_cache_create(&pool->cluster_cache, log, pool->statistics, pool->states,
                                 rope_cstr(pool->cluster_dir), s, nullptr, pool->quarantine,
                                 pool->extractor, &kCacheCalls, false);
  if (es == 0)
    es = zn_blob_tree_create(&pool->blob_tree, nullptr, 0, log, zn_settings_get_hash_function(s),
                             rope_cstr(pool->blob_dir), s, pool->statistics, pool->states,
                             ZN_BLOB_TREE_SPACE_RECORDS);
  if (es == 0) es = zn_blob_tree_open(pool->blob_tree, log);
  if (es == 0) es = zn_retrieve_queue_create(s, log, &pool->retrieve_queue);
  if (es == 0) {
    pool->parse_context = zn_settings_create_parser(s);
    pool->pattern_matcher =
        zn_pattern_blocklet_matcher_create(pattern_length(s), zn_settings_get_hash_function(s));
  }
  // Without reference counts the liberation proves which blocklets are
  // used, a slice of LiberateClusterCount clusters at a time, each with
  // room for a full blocklet table.
  if (es == 0 && zn_settings_get_integer(s, ZN_SETTING_ReferenceCounting_) == 0)
    pool->blocklet_filter = zn_blocklet_filter_create(
        static_cast<u64>(zn_settings_get_integer(s, ZN_SETTING_LiberateClusterCount)),
        zn_cluster_blocklets_get_maximum_count(s, pool->states));
  return es;
}

// 8: the integrity object, handed to the cluster cache before it starts.
// A checking run's new tag is on disk before any cluster can be stamped
// with it: after a crash the next run must not take the same tag, or a
// cluster stamped, then changed, would pass as verified.
u64 open_integrity(zn_zarnel* pool, log_object* log, bool unclean) {
  u64 es = zn_integrity_create(pool->master_journal, log, pool->statistics, pool->states, unclean,
                               &pool->integrity);
  if (es != 0) return es;
  zn_cluster_cache_set_integrity(pool->cluster_cache, pool->integrity);
  if (zn_integrity_is_checking(pool->integrity))
    es = zn_flush_structures(pool, ZN_FLUSH_STATES, false, log, false);
  return es;
}

// After 8: recovery, in both recovery modes, before the pool is handed
// out. An unclean stop (or journal entries) gets the clean-up; a changed
// cluster reuse setting gets the reuse table's check. Both run in one
// local transaction holding the whole pool; its destroy writes the states
// and statistics the checks changed. A failure fails the open and leaves
// the journal and the unclean mark for the next one.
u64 open_recovery(zn_zarnel* pool, log_object* log) {
  const bool checking = zn_integrity_is_checking(pool->integrity);
  const bool reuse = zn_verify_reuse_table_needed(pool);
  if (!checking && !reuse) return 0;
  zn_transaction* t = nullptr;
  u64 es = zn_transaction_create(pool, log, &t);
  if (es != 0) return es;
  es = zn_transaction_start_operation(t, log, ZN_ACCESS_EXCLUSIVE, ZN_OPERATION_NONE,
                                      ZN_ACCESS_WAIT);
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  if (es == 0 && checking) {
    u32 status = 0;
    es = zn_verify_cleanup_partial_deletes(pool, log, view, pool->master_journal, nullptr, &status);
  }
  if (es == 0 && reuse) es = zn_verify_reuse_table(pool, log, view, nullptr);
  if (zn_transaction_in_operation(t)) zn_transaction_finish_operation(t);
  const u64 destroyed = zn_transaction_destroy(t, log);
  if (es == 0) return destroyed;
  if (destroyed != 0) es_free(destroyed);
  es_add(es, "Error recovering the Zarnel.");
  return es;
}

// The client's open waits for the recovery: once the sub-trees' repairs
// have run, the clean-up they held back runs again, so that a BLOB the
// pool acknowledged before the stop reads back when the open returns
// rather than answering 17. A sub-tree its repair could not bring back
// holds the clean-up back once more (logged again); the next open repeats
// it.
u64 open_recovery_after_repairs(zn_zarnel* pool, log_object* log) {
  zn_blob_tree_wait_repairs(pool->blob_tree, -1);
  return open_recovery(pool, log);
}

// 9: the work queue, the registry, the verify scrub, the open time.
u64 open_finish(zn_zarnel* pool, log_object* log) {
  // The queue's verification rows come from maint/, which pool/ cannot see.
  install_work_calls();
  const u64 es = zn_work_queue_create(pool->settings, pool->statistics, log, &pool->work_queue);
  if (es != 0) return es;
  // The BLOB tree opened before the queue existed: the sub-trees it found
  // corrupt get their repairs now, and later damage gets them at once.
  zn_blob_tree_start_repairs(pool->blob_tree, pool->work_queue, log);
  zn_zarnel_registry* registry = zn_library_registry();
  // Outside an initialised library (a tool, a test) there is no registry
  // to tell about the pool.
  if (zn_zarnel_registry_is_started(registry)) {
    install_registry_calls();
    zn_zarnel_registry_add(registry, pool);
  }
  // Every open pool has its scrub, asleep while ScrubTypes is 0, so that a
  // run-time settings change can start it; a run a restart interrupted is
  // resumed by the states.
  const u64 scrub = zn_verify_scrub_create(pool, log, &pool->verify_scrub);
  if (scrub != 0) return scrub;
  pool->open_time = dt_now();
  return 0;
}

u64 open_steps(zn_zarnel* pool, log_object* log, bool* entered, bool* unclean) {
  const char* root = rope_cstr(pool->root_dir);
  u64 es = zn_zarnel_check_directory(root);
  if (es == 0) es = injected(1);
  if (es != 0) return es;
  if (u64 busy = enter_root(pool, root)) return busy;
  *entered = true;
  // A lock file already there was left by a process that never closed the
  // pool: the integrity object (step 8) takes it as an unclean stop.
  es = open_lock(pool, log, unclean);
  if (es == 0) es = injected(2);
  if (es == 0) es = open_settings(pool, log);
  if (es == 0) es = injected(3);
  if (es == 0) es = open_states(pool, log);
  if (es == 0) es = injected(4);
  if (es == 0) es = open_access(pool, log);
  if (es == 0) es = injected(5);
  if (es == 0) es = open_structures(pool, log);
  if (es == 0) es = injected(6);
  if (es == 0)
    es = zn_master_journal_create(log, root, pool->settings, pool->statistics, pool->states,
                                  rope_cstr(pool->states_file), pool->quarantine,
                                  &pool->master_journal);
  if (es == 0) es = injected(7);
  if (es == 0) es = open_integrity(pool, log, *unclean);
  if (es == 0) es = injected(8);
  if (es == 0) es = open_recovery(pool, log);
  // Still checking after the recovery: a BLOB sub-tree it found damaged
  // held the clean-up back, and the sub-tree's repair can only run on the
  // work queue, which open_finish makes.
  const bool held_back = es == 0 && zn_integrity_is_checking(pool->integrity);
  if (es == 0) es = open_finish(pool, log);
  if (es == 0 && held_back) es = open_recovery_after_repairs(pool, log);
  if (es == 0) es = injected(9);
  return es;
}

}  // namespace

// ================================================================ create

u64 zn_zarnel_create_on_disk(const char* root_directory, const zn_settings* settings,
                             log_object* log) {
  HX_ASSERT(root_directory != nullptr && settings != nullptr, "NULL argument.");
  const size_t length = std::strlen(root_directory);
  HX_ASSERT(length > 0 && root_directory[length - 1] == '/', "Root must end with '/'.");
  u32 first = 0;
  if (u64 es = zn_settings_verify_all(settings, &first)) return es;

  zn_statistics* statistics = zn_statistics_create();
  zn_states* states = zn_states_create();
  zn_settings* own = zn_settings_create();
  zn_settings_copy(settings, own);
  zn_settings_set_repository_id(own, zn_settings_new_repository_id());

  u64 es = make_root(statistics, log, root_directory);
  bool exists = false;
  if (es == 0)
    es = directory_exists(statistics, log, joined(root_directory, kAdminDirectory), &exists);
  if (es == 0 && exists) {
    es = es_create(ZN_ERROR_EXISTS, "A Zarnel already exists in \"%s\".", root_directory);
  } else if (es == 0) {
    es = create_structures(statistics, states, own, log, root_directory);
    if (es != 0) es_add(es, "Error creating the Zarnel in \"%s\".", root_directory);
  }
  zn_settings_destroy(own);
  zn_states_destroy(states);
  zn_statistics_destroy(statistics);
  return es;
}

// ================================================================ open

u64 zn_zarnel_open(zn_zarnel* pool, u32 recovery_mode, const zn_zarnel_open_options* options,
                   log_object* log) {
  zn_zarnel_check(pool, ZN_ZARNEL_CHECK_FULL);
  // The members keep the log for work that starts later (the cluster
  // cache's lazy start reports progress on it): refused here, not at the
  // first store.
  HX_ASSERT(log != nullptr, "NULL log object.");
  HX_ASSERT(recovery_mode <= ZN_ZARNEL_RECOVER_BACKGROUND, "Unknown recovery mode.");
  HX_ASSERT(pool->open_time == 0 && pool->store_lock == nullptr && pool->statistics == nullptr,
            "Zarnel is already open.");
  pool->operation_logging = options != nullptr && options->operation_logging;
  bool entered = false;
  bool unclean = false;
  u64 es = open_steps(pool, log, &entered, &unclean);
  if (es == 0) return 0;
  if (es_code(es) == ZN_ERROR_BUSY && !entered) return es;  // the root is another's here
  if (!entered) {                                           // no pool there: nothing to undo
    es_add(es, "Error opening the Zarnel.");
    return es;
  }
  // The unclean stop this open found stays on disk for the next one.
  const u64 closed =
      unclean ? zn_zarnel_close_keeping_lock_file(pool, log) : zn_zarnel_close(pool, false, log);
  if (closed != 0) {
    log_optional(log, LOG_ERROR, "%s", es_text(closed, 3));
    es_free(closed);
  }
  es_add(es, "Error opening the Zarnel.");
  return es;
}

// ================================================================ the set of open roots

// Called by the close once the lock file is released.
void zn_zarnel_open_leave_root(const zn_zarnel* pool) {
  std::lock_guard<std::mutex> lock(g_roots_mutex);
  for (auto it = open_roots().begin(); it != open_roots().end(); ++it) {
    if (it->second.pool == pool && it->second.owner == getpid()) {
      open_roots().erase(it);
      return;
    }
  }
}

bool zn_zarnel_open_holds_root(const char* root_directory) {
  const std::string key = resolved_root(root_directory);
  std::lock_guard<std::mutex> lock(g_roots_mutex);
  return held_here(key);
}

void zn_zarnel_open_fail_after_step(u32 step) {
  g_fail_after_step.store(step, std::memory_order_relaxed);
}
