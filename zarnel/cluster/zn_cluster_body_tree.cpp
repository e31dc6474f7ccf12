/*
 * Keeps the bodies of a store's clusters as files in a directory tree. Callers pass a cluster
 * number; the path object turns it into a directory and file name, and a strategy picked by pool
 * type does most of the body I/O, while the functions here add guard checks, statistics and the
 * handling of missing files. Directories have to exist before bodies are written, so a cluster is
 * prepared or pre-allocated first. The mutex covers the two pieces of state that change, the
 * highest prepared cluster and the table of empty placeholders; body I/O runs outside it.
 */
#include "zarnel/cluster/zn_cluster_body_tree.h"

#include <cstring>
#include <string>
#include <vector>

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_path.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree_path.h"
#include "zarnel/cluster/zn_cluster_body_tree_strategy.h"
#include "zarnel/cluster/zn_cluster_body_tree_strategy_filesystem.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_file.h"

// Settings, statistics, states and quarantine are borrowed and must outlive the tree. The highest
// number and the placeholder table are read and changed under the mutex once the tree has been
// handed out.
struct zn_cluster_body_tree {
  u32 mag1;                               // ZN_CLUSTER_BODY_TREE_MAG1 while alive
  zn_statistics* statistics;              // where body operations are counted; borrowed
  const zn_settings* settings;            // borrowed
  zn_states* states;                      // borrowed; attached to quarantine events
  hx_mutex* mutex;                        // "cluster body tree mutex"
  hash_table_t* preallocated;             // u32 clusters created empty and not yet written
  u32 highest;                            // highest cluster whose directories exist
  hx_quarantine* quarantine;              // where names in the way go; borrowed
  zn::ClusterBodyTreeStrategy* strategy;  // owned
  zn::ClusterBodyTreePath* path;          // owned; the strategy borrows it
  u32 mag2;                               // ZN_CLUSTER_BODY_TREE_MAG2 while alive
};

namespace {

// Body files are the store's own: their failures carry the store codes
// (10014 a full disk, 10007 otherwise), not those of an ordinary file.
constexpr u32 kCritical = 1;

// Also serves a tree whose creation stopped halfway, so any of the owned pointers may still be
// null. The strategy goes before the path it borrows. The mutex is destroyed here, so no other
// thread may be inside a tree function.
void release(zn_cluster_body_tree* tree) {
  delete tree->strategy;
  delete tree->path;
  if (tree->preallocated != nullptr) hash_table_destroy(tree->preallocated);
  if (tree->mutex != nullptr) hx_mutex_destroy(tree->mutex);
  tree->mag1 = ~ZN_CLUSTER_BODY_TREE_MAG1;
  tree->mag2 = ~ZN_CLUSTER_BODY_TREE_MAG2;
  delete tree;
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 zn_cluster_body_tree_create(zn_cluster_body_tree** out, hx_quarantine* quarantine,
                                log_object* log, const zn_settings* settings, zn_states* states,
                                zn_statistics* statistics, const char* root_directory) {
  *out = nullptr;
  HX_ASSERT(root_directory != nullptr && root_directory[0] != '\0', "Directory is empty.");
  // Repeats the asserted condition, so that a caller still gets an error should the assertion
  // return.
  if (root_directory == nullptr || root_directory[0] == '\0')
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Directory is empty.");
  // The braces zero all fields, which is what lets the release function run after a failure at any
  // later step.
  auto* tree = new zn_cluster_body_tree{};
  tree->mag1 = ZN_CLUSTER_BODY_TREE_MAG1;
  tree->mag2 = ZN_CLUSTER_BODY_TREE_MAG2;
  tree->statistics = statistics;
  tree->settings = settings;
  tree->states = states;
  tree->quarantine = quarantine;
  tree->path = new zn::ClusterBodyTreePath(root_directory, statistics, settings);
  tree->preallocated =
      hash_table_create(HASH_TABLE_LINEAR, ZN_CLUSTER_BODY_TREE_PREALLOCATED_SIZE, sizeof(u32), 0);
  // From here on each step runs only while no error is set, and the first error is the one
  // returned.
  u64 es = zn_wrap_mutex_create(&tree->mutex, ZN_CLUSTER_BODY_TREE_LOCK_LEVEL,
                                "cluster body tree mutex");
  if (es == 0) es = tree->path->check_directories(log);
  // Starts the highest number from what the path object finds, so that preparing a cluster in a
  // reopened store goes on from there instead of from 1.
  if (es == 0) es = tree->path->find_highest_cluster_number(log, &tree->highest);
  if (es == 0) {
    const i64 type = zn_settings_get_integer(settings, ZN_SETTING_PoolType_);
    if (type == 0) {
      tree->strategy = new zn::FilesystemClusterBodyTreeStrategy(tree->path, settings, statistics);
    } else if (type == 1) {
      // The analysis strategy is given no path object; the tree still has one, which the functions
      // that build file names themselves go on using.
      tree->strategy = new zn::AnalysisClusterBodyTreeStrategy(settings);
    } else {
      es = es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "Pool type must be one of \"Normal\" or \"Analysis\".");
    }
  }
  // The strategy is still null on this path, and the output was cleared at the start, so the
  // caller is left with nothing to destroy.
  if (es != 0) {
    release(tree);
    return es;
  }
  *out = tree;
  return 0;
}

// The light level reads only the guard words and is cheap enough for each entry point. The full
// level also follows the path pointer, so it needs a completely built tree.
void zn_cluster_body_tree_check(const zn_cluster_body_tree* tree, hx_check_strength level) {
  HX_ASSERT(tree != nullptr, "Cluster body tree is NULL.");
  if (tree == nullptr) return;
  HX_ASSERT(tree->mag1 == ZN_CLUSTER_BODY_TREE_MAG1, "Mag1.");
  HX_ASSERT(tree->mag2 == ZN_CLUSTER_BODY_TREE_MAG2, "Mag2.");
  if (level != HX_CHECK_FULL) return;
  HX_ASSERT(tree->statistics != nullptr, "Stats is NULL.");
  HX_ASSERT(tree->path->bodies_directory()[0] != '\0', "Cluster bodies directory.");
}

// The tree is released even when the sync fails: the returned error reports the failed sync, and
// the pointer must not be used again either way.
u64 zn_cluster_body_tree_destroy(zn_cluster_body_tree* tree, log_object* log, bool sync) {
  if (tree == nullptr) return 0;
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  const u64 es = sync ? zn_cluster_body_tree_sync(tree, log) : 0;
  release(tree);
  return es;
}

// ------------------------------------------------------------ directories

u64 zn_cluster_body_tree_create_directory(zn_statistics* statistics, log_object* log,
                                          const char* root_directory) {
  // Needs no tree, so it can run before one is created. The text is copied into a string of its
  // own because the path object is finalised before the directory is made.
  hx_file_path p;
  hx_file_path_init(&p, root_directory);
  hx_file_path_append_directory(&p, ZN_CLUSTER_BODIES_DIRECTORY);
  const std::string directory = hx_file_path_get_string(&p);
  hx_file_path_finalise(&p);
  u64 es = zn_wrap_dir_create(statistics, log, 0, kCritical, directory.c_str(), FT_DIRECTORY);
  // A store opened again finds its bodies directory in place.
  if (es != 0 && es_code(es) == 2) {
    es_free(es);
    return 0;
  }
  if (es != 0) {
    es_add(es, "Internal reference #34BF8409.");
    es_add(es, "Error creating directory \"%s\".", directory.c_str());
  }
  return es;
}

// Makes directories for each number above the highest one so far: with 5 prepared, a request for 8
// handles 6, 7 and 8, and a request for 4 does nothing. The lock is held throughout, so two
// callers cannot work on the same numbers at once.
u64 zn_cluster_body_tree_prepare(zn_cluster_body_tree* tree, log_object* log, u32 cluster) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  hx::MutexLocker locked(tree->mutex);
  // Counts in 64 bits, because a 32-bit counter would wrap to 0 after cluster 0xFFFFFFFF and the
  // loop would not end.
  for (u64 c = static_cast<u64>(tree->highest) + 1; c <= cluster; c++) {
    const u32 number = static_cast<u32>(c);
    u64 es = tree->path->create_directories(log, number);
    // The strategy is told about a new cluster only when it has its own handling for that, and
    // only once the directories stand.
    if (es == 0 && !tree->strategy->keeps_default_cluster_added())
      es = tree->strategy->cluster_added(log, number);
    if (es != 0) return es;
    // Raised after each number, not once at the end: if 7 fails after 6 succeeded, the next call
    // starts again at 7.
    tree->highest = number;
  }
  return 0;
}

// ------------------------------------------------------------ body I/O

u64 zn_cluster_body_tree_read(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                              zn_cluster_body* body) {
  // Takes an empty body, enlarges it to the full allocation size so that the strategy has room for
  // any body, then cuts it to the bytes that were read. A failure in the read itself leaves the
  // body at the allocation size, so it has to be emptied or replaced before it is passed in again.
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  HX_ASSERT(zn_cluster_body_get_size(body) == 0, "Cluster body should be empty.");
  u64 es = zn_cluster_body_resize(body, log, "AC226B15", tree->strategy->body_allocation_size());
  if (es != 0) return es;
  zn_statistics_add(tree->statistics, log, ZN_STAT_CLUSTER_BODY_READ_COUNT, 1);
  u64 bytes = 0;
  es = tree->strategy->read_body(log, cluster, body, &bytes);
  if (es != 0) return es;
  // With an allocation of 8388608 bytes and 65536 read, the body ends up with size 65536; later
  // code can then take the size as the amount of real data.
  return zn_cluster_body_resize(body, log, "CED36E57", bytes);
}

// Fills the caller's buffer completely on success. For a length of 4096 with 1000 bytes read, the
// remaining 3096 are padded, while the reported count stays 1000. After an error the buffer is not
// padded and its content must not be used.
u64 zn_cluster_body_tree_read_range(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                    u64 offset, u64 length, u8* buffer, u64* bytes_read) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  hx::metrics::Timed timed("cluster body random read");
  *bytes_read = 0;
  zn_statistics_add(tree->statistics, log, ZN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT, 1);
  const u64 es = tree->strategy->read_body_range(log, cluster, offset, length, buffer, bytes_read);
  // What lies past a body's end reads as its padding, so a short body or a
  // missing one parses as ending there.
  if (es == 0 && *bytes_read < length)
    std::memset(buffer + *bytes_read, 0xFE, length - *bytes_read);
  return es;
}

u64 zn_cluster_body_tree_write(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                               const zn_cluster_body* body, bool temporary, i64* expected_change) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  {
    // Out first: a write that fails halfway has still touched the file, so
    // it is no longer an empty placeholder the pre-allocator may remove.
    hx::MutexLocker locked(tree->mutex);
    // Runs for any cluster, pre-allocated or not. The lock covers just the table and is dropped
    // before the write, so slow I/O does not hold up other callers.
    hash_table_remove(tree->preallocated, &cluster);
  }
  // Starts from the caller's estimate, and the strategy can put another value in its place.
  // Whatever stands there afterwards is booked, also when the write failed.
  i64 disk_change = *expected_change;
  const u64 es =
      tree->strategy->write_body(log, cluster, temporary, body, expected_change, &disk_change);
  zn_statistics_add2(tree->statistics, log, ZN_STAT_CLUSTER_BODY_WRITE_COUNT, 1, ZN_STAT_DISK,
                     disk_change);
  return es;
}

u64 zn_cluster_body_tree_truncate(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                  u64 new_length, i64 disk_change) {
  // The disk change comes from the caller and is negative when the file gets shorter. It is booked
  // before the cut and taken back if the cut does not happen.
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  if (!tree->strategy->supports_truncation())
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Truncation is not supported.");
  zn_statistics_add2(tree->statistics, log, ZN_STAT_CLUSTER_BODY_TRUNCATE_COUNT, 1, ZN_STAT_DISK,
                     disk_change);
  u64 es = tree->strategy->truncate_body(log, cluster, new_length);
  if (es == 0) return 0;
  // Cancels only the disk usage: a booked change of -4096 is followed by +4096. The truncation
  // count stays, so it counts attempts.
  zn_statistics_add(tree->statistics, log, ZN_STAT_DISK, -disk_change);
  // A missing file has nothing left to cut, so this ends as a success with a warning.
  if (zn_wrap_error_is_not_found(es)) {
    es_free(es);
    log_optional(log, LOG_WARNING, "Cluster body %u not found for truncation. Ignored.", cluster);
    return 0;
  }
  return es;
}

u64 zn_cluster_body_tree_shrink(zn_cluster_body_tree* tree, log_object* log, u32 cluster) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  // Works on the file under its final name directly, without the strategy; a body still under its
  // temporary name is not touched.
  const std::string path = tree->path->file_path_text(cluster, false);
  u64 released = 0;
  bool exists = true;
  const u64 es =
      zn_wrap_file_shrink(tree->statistics, log, 0, kCritical, path.c_str(), &released, &exists);
  // A missing file is reported through the flag and not as an error, so the caller sees success
  // and only the log tells of it.
  if (es == 0 && !exists)
    log_optional(log, LOG_WARNING, "Attempt to shrink missing cluster at \"%s\".", path.c_str());
  return es;
}

u64 zn_cluster_body_tree_replace(zn_cluster_body_tree* tree, log_object* log, u32 cluster) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  // The result goes back unchanged and no tree lock is taken; the same holds for committing and
  // preserving a body.
  return tree->strategy->replace_body(log, cluster);
}

u64 zn_cluster_body_tree_commit(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                u64 header_length) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  return tree->strategy->commit_body(log, cluster, header_length);
}

u64 zn_cluster_body_tree_finish_cut(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                    u64 header_length) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  // Stays 0 when the file already agreed with its header; then nothing is counted or logged.
  i64 disk_change = 0;
  const u64 es = tree->strategy->finish_cut(log, cluster, header_length, &disk_change);
  if (es != 0 || disk_change == 0) return es;
  zn_statistics_add2(tree->statistics, log, ZN_STAT_CLUSTER_BODY_TRUNCATE_COUNT, 1, ZN_STAT_DISK,
                     disk_change);
  // The former length is worked out from the change: a header length of 6144 and a change of -2048
  // mean the file had 8192 bytes.
  log_optional(log, LOG_WARNING,
               "Cluster body %u was %lu bytes, its header names %lu. Finished the cut.", cluster,
               static_cast<unsigned long>(static_cast<i64>(header_length) - disk_change),
               static_cast<unsigned long>(header_length));
  return 0;
}

u64 zn_cluster_body_tree_preserve(zn_cluster_body_tree* tree, hx_quarantine_event* event,
                                  log_object* log, u32 cluster) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  return tree->strategy->preserve_body(event, log, cluster);
}

u64 zn_cluster_body_tree_exists(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                bool count_preallocated, bool* exists) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  *exists = false;
  u64 allocated = 0;
  u64 size = 0;
  // Looks under the final name first and then under the temporary one, so a body that is only
  // present under its temporary name counts as existing.
  for (const bool temporary : {false, true}) {
    const std::string path = tree->path->file_path_text(cluster, temporary);
    const u64 es = zn_wrap_file_get_size(tree->statistics, log, 0, kCritical, path.c_str(),
                                         &allocated, &size, exists);
    if (es != 0) {
      *exists = false;
      return es;
    }
    // Stopping at the first hit keeps the sizes of the file that was found; the placeholder test
    // below relies on them and would otherwise judge by the other name.
    if (*exists) break;
  }
  // An empty file holding exactly a body's space is what pre-allocation
  // leaves: no body has been written there yet.
  if (*exists && !count_preallocated && size == 0 &&
      allocated == tree->strategy->body_allocation_size())
    *exists = false;
  return 0;
}

u64 zn_cluster_body_tree_sync(zn_cluster_body_tree* tree, log_object* log) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  // Shares the lock with the preparation of clusters, so no directories are added by it while they
  // are being synced.
  hx::MutexLocker locked(tree->mutex);
  return tree->strategy->sync_directories(log);
}

void zn_cluster_body_tree_update_settings(zn_cluster_body_tree* tree, log_object* log) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  // The settings object is the one given at creation, so changed values must already be in it. A
  // strategy without its own handling is not called.
  if (!tree->strategy->keeps_default_update_settings())
    tree->strategy->update_settings(log, tree->settings);
}

u64 zn_cluster_body_tree_describe(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                  std::string* out) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  return tree->strategy->describe(log, cluster, out);
}

bool zn_cluster_body_tree_supports_truncation(const zn_cluster_body_tree* tree) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  return tree->strategy->supports_truncation();
}

u64 zn_cluster_body_tree_get_allocation_size(const zn_cluster_body_tree* tree) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  // Reading sizes its buffer by this value, and the existence check recognises an empty
  // placeholder by it.
  return tree->strategy->body_allocation_size();
}

// ------------------------------------------------------------ state

u32 zn_cluster_body_tree_get_highest_cluster(zn_cluster_body_tree* tree) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  hx::MutexLocker locked(tree->mutex);
  return tree->highest;
}

void zn_cluster_body_tree_set_highest_cluster(zn_cluster_body_tree* tree, u32 cluster) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  hx::MutexLocker locked(tree->mutex);
  // Set without touching the disk. Raising the number makes later preparation skip the directories
  // up to it; lowering it makes preparation go through those numbers again.
  tree->highest = cluster;
}

array_t* zn_cluster_body_tree_get_preallocated(zn_cluster_body_tree* tree) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  hx::MutexLocker locked(tree->mutex);
  // Shows the table as it was under the lock. A write or delete may take a number out right
  // afterwards, so a listed cluster need not still be an empty placeholder.
  return hash_table_to_array(tree->preallocated);
}

rope* zn_cluster_body_tree_get_path(const zn_cluster_body_tree* tree, u32 cluster) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Invalid cluster number.");
  // Gives the final name, whether or not a file exists there. The rope is created for this call
  // and not kept by the tree, so the caller has to destroy it.
  return rope_create(tree->path->file_path_text(cluster, false).c_str());
}

// ------------------------------------------------------------ pre-allocation

namespace {

// Moves whatever stands at `path` into a quarantine event of its own, with
// the settings, states and statistics beside it.
u64 quarantine_in_the_way(zn_cluster_body_tree* tree, log_object* log, const char* path) {
  // Without a quarantine store this is an error and not a silent success, which sends the caller
  // on to deleting the file.
  if (tree->quarantine == nullptr)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "No quarantine store to preserve \"%s\" in.", path);
  const std::string name = std::string("Bulk file allocation failed on file \"") + path + "\".";
  hx_quarantine_event* event = nullptr;
  // Settings, states and statistics are attached before the file is preserved; a failure in any of
  // them skips the rest, and the file is then not preserved by this function.
  u64 es = hx_quarantine_event_create(tree->quarantine, log, 0, name.c_str(), &event);
  if (es == 0) es = zn_settings_quarantine_attach(tree->settings, event, log);
  if (es == 0) es = zn_states_quarantine_attach(tree->states, event, log);
  if (es == 0) es = zn_statistics_quarantine_attach(tree->statistics, event, log);
  if (es == 0) es = hx_quarantine_event_preserve(event, log, 0, "Unexpected file", path);
  // Runs after a failure too, since an event that was created must be closed. The space it used
  // counts both as quarantine and as total disk usage.
  if (event != nullptr) {
    u64 used = 0;
    hx_quarantine_event_destroy(event, log, &used);
    zn_statistics_add2(tree->statistics, log, ZN_STAT_QUARANTINE_DISK, static_cast<i64>(used),
                       ZN_STAT_DISK, static_cast<i64>(used));
  }
  return es;
}

// Clears a name a single creation failed on: into the quarantine, or when
// that fails, deleted.
u64 clear_in_the_way(zn_cluster_body_tree* tree, log_object* log, const char* path) {
  u64 es = quarantine_in_the_way(tree, log, path);
  if (es == 0) return 0;
  es_add(es, "Error collecting corruption forensics for unexpected file \"%s\".", path);
  // The failure is only logged, because deletion still follows. The text has to be taken before
  // the stack is freed.
  log_optional(log, LOG_WARNING, "%s", es_text(es, 3));
  es_free(es);
  u8 type = FT_FILE;
  // What stands in the way may be something other than a plain file, and the deletion needs to be
  // told its type.
  es = zn_wrap_file_get_type(tree->statistics, log, 0, kCritical, path, false, &type);
  if (es == 0) es = file_delete_object(path, std::strlen(path), type);
  if (es != 0) {
    // The deletion is called without the store's wrapper, so its error gets the store's codes
    // here.
    es = zn_wrap_set_error_number(es, kCritical);
    es_add(es, "Error deleting unexpected file \"%s\".", path);
  }
  return es;
}

// Creates one file; a name in the way is cleared and the creation tried
// once more. A full disk stops at once.
u64 create_one(zn_cluster_body_tree* tree, log_object* log, file_alloc_element* element) {
  u64 es = zn_wrap_file_create_allocated_many(tree->statistics, log, 0, kCritical, element, 1);
  // On a full disk the name is not the problem, so nothing is quarantined or deleted for it.
  if (es == 0 || es_code(es) == ZN_ERROR_STORE_DISK_FULL) return es;
  es_free(es);
  es = clear_in_the_way(tree, log, rope_cstr(element->path));
  if (es != 0) return es;
  // The one retry: if it fails as well, its error goes to the caller and no further clearing is
  // attempted.
  return zn_wrap_file_create_allocated_many(tree->statistics, log, 0, kCritical, element, 1);
}

// Creates the files of one leaf directory. `first` is the request's first
// cluster, `batch_first` the batch's. *created: files of the batch this
// left in place (all of them on success, a prefix on failure).
u64 create_batch(zn_cluster_body_tree* tree, log_object* log, u32 first, u32 batch_first,
                 std::vector<file_alloc_element>& list, u64 n, u64* created) {
  *created = 0;
  // Goes from cheap to slow: one bulk call, a second one after missing directories were recreated,
  // then file by file. The slow way is needed to find which name is in the way.
  u64 es = zn_wrap_file_create_allocated_many(tree->statistics, log, 0, kCritical, list.data(), n);
  if (es != 0 && zn_wrap_error_is_not_found(es)) {
    es_free(es);
    const std::string directory = tree->path->directory_path_text(first);
    log_optional(log, LOG_WARNING,
                 "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                 directory.c_str(), "54E57CAC");
    {
      // The request's first chain, and the batch's own: a later batch lies
      // in another leaf directory that may be the one missing.
      hx::MutexLocker locked(tree->mutex);
      // Done under the lock because preparation creates directories under it as well.
      es = tree->path->recreate_directories(log, first);
      if (es == 0 && batch_first != first) es = tree->path->recreate_directories(log, batch_first);
    }
    if (es != 0) return es;
    es = zn_wrap_file_create_allocated_many(tree->statistics, log, 0, kCritical, list.data(), n);
  }
  if (es == 0) {
    *created = n;
    return 0;
  }
  // The bulk call removed what it made; one at a time, names in the way are
  // cleared.
  es_free(es);
  // The count grows with each file that succeeds: a failure at index 3 reports 3, meaning the
  // files at 0, 1 and 2 are in place and the caller has to remove them.
  for (u64 i = 0; i < n; i++) {
    es = create_one(tree, log, &list[i]);
    if (es != 0) return es;
    *created = i + 1;
  }
  return 0;
}

}  // namespace

u64 zn_cluster_body_tree_preallocate(zn_cluster_body_tree* tree, log_object* log, u32 first,
                                     u32 count, u64 size) {
  // Either creates empty files for the whole range or removes those it made. Directories are
  // prepared for the full range first and stay, as does the raised highest number, even if the
  // files fail.
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(first != 0, "Cluster is zero.");
  // Computed in 64 bits so that a range past 0xFFFFFFFF is noticed instead of wrapping. First 100
  // and count 50 give 149.
  const u64 last = static_cast<u64>(first) + count - 1;
  HX_ASSERT(last <= 0xFFFFFFFFu, "Cluster range too large.");
  // An empty range still prepares everything below its start; with a start of 1 there is nothing
  // below.
  if (count == 0) return first > 1 ? zn_cluster_body_tree_prepare(tree, log, first - 1) : 0;
  u64 es = zn_cluster_body_tree_prepare(tree, log, static_cast<u32>(last));
  if (es != 0) return es;

  const u32 furcation = tree->path->furcation();
  std::vector<file_alloc_element> list;
  list.reserve(furcation);
  u64 done = first;  // clusters first .. done - 1 were created by this call
  u64 c = first;
  // Each pass handles a run of clusters in one leaf directory. If 5, 6 and 7 share a directory and
  // 8 begins the next, the range 5 to 8 becomes two batches.
  while (c <= last && es == 0) {
    const std::string directory = tree->path->directory_path_text(static_cast<u32>(c));
    list.clear();
    for (u64 k = c; k <= last && tree->path->directory_path_text(static_cast<u32>(k)) == directory;
         k++) {
      HX_ASSERT(list.size() < furcation,
                "Attempt to store too many cluster allocations in p_bulks.");
      // Clusters left out here are not lost: the position advances by the length of the list, so
      // they start the next batch.
      if (list.size() >= furcation) break;
      const std::string path = tree->path->file_path_text(static_cast<u32>(k), false);
      list.push_back(file_alloc_element{rope_create(path.c_str()), size, FT_FILE});
    }
    u64 created = 0;
    es = create_batch(tree, log, first, static_cast<u32>(c), list, list.size(), &created);
    // Moves the end of the created range by what was really made. A batch starting at 8 that
    // stopped after 2 files gives 10, so 8 and 9 are included in the removal.
    done = c + created;
    // Only a complete batch enters the table. Files of a partial one are removed below by number
    // and do not need an entry.
    if (es == 0) {
      hx::MutexLocker locked(tree->mutex);
      for (u64 k = c; k < c + list.size(); k++) {
        const u32 number = static_cast<u32>(k);
        hash_table_add(tree->preallocated, &number, nullptr);
      }
    }
    c += list.size();
    // The paths belong to this function and are freed after success and failure alike.
    for (file_alloc_element& e : list) rope_destroy(e.path);
  }
  if (es == 0) return 0;
  // Nothing half-done stays behind: a request either leaves all its
  // placeholders or none.
  for (u64 k = done; k > first; k--) {
    const u64 dropped =
        zn_cluster_body_tree_delete_preallocated(tree, log, static_cast<u32>(k - 1));
    // Errors from the removal are dropped so that the caller receives the one that stopped the
    // request.
    if (dropped != 0) es_free(dropped);
  }
  return es;
}

u64 zn_cluster_body_tree_delete_preallocated(zn_cluster_body_tree* tree, log_object* log,
                                             u32 cluster) {
  zn_cluster_body_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  {
    hx::MutexLocker locked(tree->mutex);
    // Leaves the table first, whatever the file turns out to be, so the number is no longer
    // offered as a placeholder even if the deletion fails.
    hash_table_remove(tree->preallocated, &cluster);
  }
  const std::string path = tree->path->file_path_text(cluster, false);
  u64 allocated = 0;
  u64 size = 0;
  bool exists = false;
  u64 es = zn_wrap_file_get_size(tree->statistics, log, 0, kCritical, path.c_str(), &allocated,
                                 &size, &exists);
  if (es != 0) return es;
  // The goal is that no placeholder remains, so a file that is already missing is a success.
  if (!exists) {
    log_optional(log, LOG_DEBUG, "Pre-allocated cluster body file %s is missing.", path.c_str());
    return 0;
  }
  // Only the length decides here, not the allocated space: a placeholder has its space reserved
  // but a length of 0.
  if (size != 0) {
    // Written since it was made: a body now, not ours to remove.
    log_optional(log, LOG_DEBUG, "Pre-allocated cluster body file %s is unexpectedly not empty.",
                 path.c_str());
    return 0;
  }
  es = zn_wrap_file_delete(tree->statistics, log, 0, kCritical, path.c_str(), FT_FILE, false);
  // The file can vanish between the size query and the deletion, as no lock is held across the
  // two; that too ends as a success.
  if (es != 0 && zn_wrap_error_is_not_found(es)) {
    es_free(es);
    log_optional(log, LOG_DEBUG,
                 "Pre-allocated cluster body file %s is missing. It was here a moment ago!",
                 path.c_str());
    return 0;
  }
  return es;
}
