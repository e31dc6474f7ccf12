#include "zarnel/pool/zn_zarnel.h"

#include <new>
#include <string>

#include "halvex/disk/hx_dirpath.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/disk/hx_pathname.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// Bytes held by the general library's two thin banks. The thin allocator
// answers the same bank for both, which must then count once.
u64 thin_bank_bytes() {
  mb_bank* base = mb_thin_get_default_bank();
  mb_bank* statics = mb_thin_get_static_bank();
  u64 bytes = mb_thin_get_allocated_bytes(base);
  if (statics != base) bytes += mb_thin_get_allocated_bytes(statics);
  return bytes;
}

void check_text(const rope* text, const char* message) {
  HX_ASSERT(text != nullptr && rope_check(text) && !rope_is_empty(text), "%s", message);
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

zn_zarnel* zn_zarnel_create(const char* root_directory) {
  HX_ASSERT(root_directory != nullptr && *root_directory != '\0', "Root dir.");
  void* memory = mb_allocate(sizeof(zn_zarnel));
  auto* pool = new (memory) zn_zarnel{};
  pool->root_dir = rope_create(root_directory);
  pool->blob_dir = rope_create_printf("%sblobs/", root_directory);
  pool->cluster_dir = zn_zarnel_clusters_path(root_directory);
  pool->index_dir = rope_create_printf("%sindex/", root_directory);
  pool->settings_file = zn_zarnel_settings_path(root_directory);
  pool->statistics_file = zn_zarnel_statistics_path(root_directory);
  pool->states_file = zn_zarnel_states_path(root_directory);
  pool->lock_file = rope_create_printf("%sadmin/file_lock.txt", root_directory);
  pool->settings = zn_settings_create();
  pool->pending_settings = zn_settings_create();
  const u64 es = hx_observe_create(&pool->observe);
  if (es != 0) {
    es_free(es);
    HX_FAIL("Failed to create observe object.");
  }
  pool->baseline_memory = thin_bank_bytes();
  pool->reserve_size = ZN_ZARNEL_RESERVE_SIZE;
  hx_guard_set(pool, ZN_KIND_ZARNEL, ZN_ZARNEL_MAG2);
  return pool;
}

void zn_zarnel_check(const zn_zarnel* pool, u32 strength) {
  if (!HX_GUARD_CHECK(pool, ZN_KIND_ZARNEL, ZN_ZARNEL_MAG2, "NULL!", "Mag1.", "Mag2.")) return;
  HX_ASSERT(strength <= ZN_ZARNEL_CHECK_FULL, "Unknown strength argument.");
  // The light check stays on guard words: every accessor runs it.
  if (strength <= HX_CHECK_LIGHT) return;
  check_text(pool->root_dir, "Root dir.");
  check_text(pool->blob_dir, "BLOBs dir.");
  check_text(pool->cluster_dir, "Cluster dir.");
  check_text(pool->index_dir, "Index dir.");
  check_text(pool->settings_file, "Settings file.");
  check_text(pool->lock_file, "Lock file.");
  check_text(pool->states_file, "States file.");
  check_text(pool->statistics_file, "Statistic file.");
  zn_settings_check(pool->settings);
  zn_settings_check(pool->pending_settings);
}

void zn_zarnel_destroy(zn_zarnel* pool) {
  zn_zarnel_check(pool, ZN_ZARNEL_CHECK_FULL);
  zn_settings_destroy(pool->settings);
  zn_settings_destroy(pool->pending_settings);
  rope* texts[] = {pool->root_dir,      pool->blob_dir,        pool->cluster_dir, pool->index_dir,
                   pool->settings_file, pool->statistics_file, pool->states_file, pool->lock_file};
  for (rope* text : texts) rope_destroy(text);
  hx_observe_destroy(pool->observe);
  hx_guard_clear(pool, ZN_KIND_ZARNEL, ZN_ZARNEL_MAG2);
  // The complemented words outlive the destructor, which touches only the
  // atomic and the mutex.
  pool->~zn_zarnel();
  mb_free(pool);
}

// ------------------------------------------------------------ layout

u64 zn_zarnel_check_directory(const char* path) {
  // The syntax is judged on the absolute form with its trailing '/' (a
  // caller's directory path may leave it off), so a relative root passes
  // when it names a valid directory from here.
  const char* refusal = nullptr;
  if (path == nullptr || *path == '\0') {
    refusal = "Path must be non-empty.";
  } else if (rope* absolute = pn_absolute_path(path)) {
    if (rope_length(absolute) == 0 || rope_cstr(absolute)[rope_length(absolute) - 1] != '/')
      rope_append_char(absolute, '/');
    refusal = dirpath_validate_absolute(rope_cstr(absolute), rope_length(absolute));
    rope_destroy(absolute);
  } else {
    refusal = "The working directory cannot be read.";
  }
  if (refusal != nullptr) {
    const u64 es = es_create(ZN_ERROR_BAD_DIRECTORY, "%s", refusal);
    es_add(es, "The string \"%s\" is not a syntactically valid directory specification.",
           path == nullptr ? "" : path);
    return es;
  }
  bool exists = false;
  u64 es = zn_wrap_dir_exists(nullptr, nullptr, 0, 0, path, &exists);
  if (es != 0) return es;
  if (!exists) return es_create(ZN_ERROR_STORE_NOT_FOUND, "No directory found at \"%s\".", path);
  std::string admin = path;
  if (admin.back() != '/') admin += '/';
  admin += "admin";
  es = zn_wrap_dir_exists(nullptr, nullptr, 0, 0, admin.c_str(), &exists);
  if (es != 0) return es;
  if (!exists)
    return es_create(ZN_ERROR_STORE_IO, "Critical files were not found in \"%s\".", path);
  return 0;
}

rope* zn_zarnel_settings_path(const char* root) {
  return rope_create_printf("%sadmin/settings.dat", root);
}
rope* zn_zarnel_statistics_path(const char* root) {
  return rope_create_printf("%sadmin/statistics.dat", root);
}
rope* zn_zarnel_states_path(const char* root) {
  return rope_create_printf("%sadmin/states.dat", root);
}
rope* zn_zarnel_disk_reserve_path(const char* root) {
  return rope_create_printf("%sadmin/disk_reserve.dat", root);
}
rope* zn_zarnel_clusters_path(const char* root) { return rope_create_printf("%sclusters/", root); }
rope* zn_zarnel_quarantine_path(const char* root) {
  return rope_create_printf("%squarantine/", root);
}

// ------------------------------------------------------------ accessors

zn_settings* zn_zarnel_get_settings(const zn_zarnel* pool) { return pool->settings; }

i64 zn_zarnel_get_setting(const zn_zarnel* pool, u32 id) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  return zn_settings_get_integer(pool->settings, id);
}

u64 zn_zarnel_get_tag_width(const zn_zarnel* pool) {
  return zn_settings_get_tag_width(pool->settings);
}

#define ZN_ZARNEL_MEMBER(type, name, member)         \
  type zn_zarnel_get_##name(const zn_zarnel* pool) { \
    zn_zarnel_check(pool, HX_CHECK_LIGHT);           \
    return pool->member;                             \
  }
ZN_ZARNEL_MEMBER(zn_states*, states, states)
ZN_ZARNEL_MEMBER(zn_statistics*, statistics, statistics)
ZN_ZARNEL_MEMBER(zn_access*, access, access)
ZN_ZARNEL_MEMBER(zn_index*, index, index)
ZN_ZARNEL_MEMBER(zn_cluster_cache*, cluster_cache, cluster_cache)
ZN_ZARNEL_MEMBER(hx_quarantine*, quarantine, quarantine)
ZN_ZARNEL_MEMBER(zn_blob_tree*, blob_tree, blob_tree)
ZN_ZARNEL_MEMBER(zn_master_journal*, master_journal, master_journal)
ZN_ZARNEL_MEMBER(zn_integrity*, integrity, integrity)
ZN_ZARNEL_MEMBER(zn_retrieve_queue*, retrieve_queue, retrieve_queue)
ZN_ZARNEL_MEMBER(zn_work_queue*, work_queue, work_queue)
ZN_ZARNEL_MEMBER(zn_blocklet_filter*, blocklet_filter, blocklet_filter)
ZN_ZARNEL_MEMBER(blocklet_parser*, parse_context, parse_context)
ZN_ZARNEL_MEMBER(zn_pattern_blocklet_matcher*, pattern_matcher, pattern_matcher)
ZN_ZARNEL_MEMBER(zn_blocklet_extractor*, blocklet_extractor, extractor)
ZN_ZARNEL_MEMBER(i32, blocklet_option, blocklet_option)
ZN_ZARNEL_MEMBER(u32, open_time, open_time)
ZN_ZARNEL_MEMBER(bool, operation_logging, operation_logging)
#undef ZN_ZARNEL_MEMBER

u64 zn_zarnel_get_hash_width(const zn_zarnel* pool) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  return static_cast<u64>(pool->hash_width);
}

u32 zn_zarnel_get_hash_function(const zn_zarnel* pool) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  return static_cast<u32>(pool->hash_function);
}

bool zn_zarnel_has_blocklet_option(const zn_zarnel* pool) {
  return zn_zarnel_get_blocklet_option(pool) != 0;
}

const char* zn_zarnel_get_settings_path(const zn_zarnel* pool) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  return rope_cstr(pool->settings_file);
}

void zn_zarnel_get_root_dir(const zn_zarnel* pool, rope* out) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  HX_ASSERT(out != nullptr, "Arg rope.");
  rope_set_rope(out, pool->root_dir);
}

bool zn_zarnel_is_pending_active(const zn_zarnel* pool) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  return pool->pending_thread != nullptr && pool->pending_flags[0] != 0 &&
         pool->pending_flags[1] == 0;
}

void zn_zarnel_fill_from_settings(zn_zarnel* pool) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  pool->hash_width = static_cast<i64>(zn_settings_get_hash_width(pool->settings));
  pool->hash_function = static_cast<i32>(zn_settings_get_hash_function(pool->settings));
  // No setting carries the blocklet option: it stays what the opener set
  // (0, no option, unless it chose one).
}

// ------------------------------------------------------------ disk limit

u64 zn_zarnel_check_disk_usage(zn_zarnel* pool) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  const i64 limit = zn_settings_get_integer(pool->settings, ZN_SETTING_MaxDisk);
  const i64 used = zn_statistics_get(pool->statistics, ZN_STAT_DISK);
  if (limit > 0 && used >= limit)
    return es_create(ZN_ERROR_DISK_LIMIT,
                     "Zarnel disk usage limit exceeded:\nCurrent usage = %ld bytes, MaxDisk = %ld "
                     "bytes.",
                     static_cast<long>(used), static_cast<long>(limit));
  return 0;
}
