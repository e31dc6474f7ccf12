#include "zarnel/blob/zn_blob_subtree_dirs.h"

#include <sys/stat.h>

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"

namespace {

// The sub-tree's files are the store's own: their failures are store
// errors (10007), not a file error a caller may step over.
constexpr u32 kCritical = 1;

// Syncs the directory that holds `path`, so that its creation, rename or
// deletion is on disk before the caller goes on.
u64 sync_parent(zn_statistics* s, log_object* log, const std::string& path) {
  return zn_wrap_dir_sync(s, log, 0, kCritical, zn_blob_dir_parent(path).c_str());
}

bool has(u32 mask, u32 bits) { return (mask & bits) == bits; }

// A directory named in a recovery: its text and which sibling it is.
struct Candidate {
  const std::string* path;
  const char* name;  // "defrag" or "temp"
  u32 mask;
  u32 bit;  // its bit in zn_blob_subtree_recovery::deleted
};

// The first candidate whose mask holds `bits`, in the order given.
const Candidate* first_with(std::initializer_list<std::pair<const Candidate*, u32>> order) {
  for (const auto& o : order)
    if (has(o.first->mask, o.second)) return o.first;
  return nullptr;
}

}  // namespace

std::string zn_blob_dir_bare(const std::string& directory) {
  std::string p = directory;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string zn_blob_dir_parent(const std::string& path) {
  const std::string p = zn_blob_dir_bare(path);
  const std::string::size_type slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

zn_blob_subtree_dirs zn_blob_subtree_dirs_name(const char* blob_directory, u32 sub_tree) {
  std::string b = blob_directory;
  if (!b.empty() && b.back() != '/') b += '/';
  char number[16];
  std::snprintf(number, sizeof number, "%08X", sub_tree);
  zn_blob_subtree_dirs d;
  d.sub_tree = sub_tree;
  d.live = b + number + "/";
  d.defrag = b + number + "_defrag/";
  d.temp = b + number + "_temp/";
  return d;
}

u64 zn_blob_subtree_dir_mask(zn_statistics* s, log_object* log, const char* directory, u32* mask) {
  *mask = 0;
  const std::string path = zn_blob_dir_bare(directory);
  struct stat st;
  u64 es = file_stat_path(path.c_str(), path.size(), false, &st);
  if (es != 0) {
    if (es_code(es) == ES_NOT_FOUND) {
      es_free(es);
      return 0;
    }
    return zn_wrap_set_error_number(es, kCritical);
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link here could take the sub-tree's renames and deletes outside
    // the BLOB directory: never follow it, refuse it.
    return es_create(ZN_ERROR_STORE_IO, "BLOB sub-tree directory %s is not a directory.",
                     path.c_str());
  }
  *mask = ZN_BLOB_DIR_EXISTS;
  bool exists = false;
  es = zn_wrap_file_exists(
      s, log, 0, kCritical,
      hx_strand_system_path(directory, ZN_BLOB_SUBTREE_STRAND_NAME, "_data.dat").c_str(), &exists);
  if (es != 0) return es;
  if (exists) *mask |= ZN_BLOB_DIR_DATA;
  es = zn_wrap_file_exists(
      s, log, 0, kCritical,
      hx_strand_system_path(directory, ZN_BLOB_SUBTREE_STRAND_NAME, "_index.dat").c_str(), &exists);
  if (es != 0) return es;
  if (exists) *mask |= ZN_BLOB_DIR_INDEX;
  return 0;
}

u64 zn_blob_subtree_create_directory(zn_statistics* s, log_object* log, const char* directory) {
  const std::string path = zn_blob_dir_bare(directory);
  const std::string parent = zn_blob_dir_parent(path);
  bool exists = false;
  u64 es = zn_wrap_dir_exists(s, log, 0, kCritical, parent.c_str(), &exists);
  if (es != 0) return es;
  if (!exists) {
    if (log != nullptr)
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "BLOB directory [%s] is missing. Recreating...", parent.c_str());
    es = zn_wrap_dir_create(s, log, 0, kCritical, parent.c_str(), FT_DIRECTORY);
    if (es != 0 && es_code(es) == ZN_ERROR_EXISTS) {
      es_free(es);
      es = 0;
    }
    if (es == 0) es = sync_parent(s, log, parent);
    if (es != 0) return es;
  }
  es = zn_wrap_dir_create(s, log, 0, kCritical, path.c_str(), FT_DIRECTORY);
  if (es != 0) {
    if (es_code(es) == ZN_ERROR_EXISTS) es_add(es, "%s already exists.", directory);
    return es;
  }
  return sync_parent(s, log, path);
}

u64 zn_blob_subtree_delete_directory(zn_statistics* s, log_object* log, const char* directory,
                                     bool* missing) {
  if (missing != nullptr) *missing = false;
  const std::string path = zn_blob_dir_bare(directory);
  // The tree delete is the file layer's: it reaches every entry through its
  // parent's descriptor and refuses a link as the root. The counting
  // wrapper would re-code "not found" before it could be told apart.
  if (s != nullptr) zn_statistics_add(s, log, ZN_STAT_DELETE_COUNT, 1);
  u64 es = file_delete_object(path.c_str(), path.size(), FT_DIRECTORY);
  if (es != 0 && es_code(es) == ES_NOT_FOUND) {
    es_free(es);
    if (missing != nullptr) *missing = true;
    return 0;
  }
  if (es != 0) {
    es_add(es, "Error deleting directory \"%s\".", path.c_str());
    return zn_wrap_set_error_number(es, kCritical);
  }
  return sync_parent(s, log, path);
}

namespace {

// Renames, then syncs the directories holding both names. *renamed says
// whether the rename itself was done, whatever the syncs gave.
u64 rename_and_sync(zn_statistics* s, log_object* log, const std::string& from,
                    const std::string& to, bool* renamed) {
  const std::string old_path = zn_blob_dir_bare(from);
  const std::string new_path = zn_blob_dir_bare(to);
  *renamed = false;
  u64 es = zn_wrap_file_rename(s, log, 0, kCritical, old_path.c_str(), new_path.c_str());
  if (es != 0) return es;
  *renamed = true;
  es = sync_parent(s, log, new_path);
  if (es == 0 && zn_blob_dir_parent(old_path) != zn_blob_dir_parent(new_path))
    es = sync_parent(s, log, old_path);
  return es;
}

}  // namespace

u64 zn_blob_subtree_rename_directory(zn_statistics* s, log_object* log, const char* from,
                                     const char* to) {
  bool renamed = false;
  return rename_and_sync(s, log, from, to, &renamed);
}

u64 zn_blob_subtree_swap(zn_statistics* s, log_object* log, const zn_blob_subtree_dirs& dirs) {
  bool renamed = false;
  u64 es = rename_and_sync(s, log, dirs.live, dirs.temp, &renamed);
  if (es != 0) {
    if (log != nullptr)
      log_printf_errstack(log, LOG_ERROR, es, __FILE__, __func__, __LINE__,
                          "BLOB sub-tree 0x%08X: the live directory was not moved aside.",
                          dirs.sub_tree);
    return es;
  }
  es = rename_and_sync(s, log, dirs.defrag, dirs.live, &renamed);
  if (es == 0) return 0;
  if (log != nullptr)
    log_printf_errstack(log, LOG_ERROR, es, __FILE__, __func__, __LINE__,
                        "BLOB sub-tree 0x%08X: the copy did not take the live directory's place.",
                        dirs.sub_tree);
  // The copy is in place and only its sync failed: putting the old files
  // back would fail on the new D anyway, and either is whole.
  if (renamed) return es;
  // Put the old files back, so that the sub-tree reopens as it was; if
  // even that fails, the next open's recovery finds D missing beside
  // D_temp and D_defrag and takes the copy.
  u64 back = rename_and_sync(s, log, dirs.temp, dirs.live, &renamed);
  if (back != 0) {
    if (log != nullptr)
      log_printf_errstack(log, LOG_ERROR, back, __FILE__, __func__, __LINE__,
                          "BLOB sub-tree 0x%08X: the live directory was not put back.",
                          dirs.sub_tree);
    es_free(back);
  }
  return es;
}

u64 zn_blob_subtree_recover(zn_statistics* s, log_object* log, const zn_blob_subtree_dirs& dirs,
                            zn_blob_subtree_create_fn create_empty, void* context,
                            zn_blob_subtree_recovery* what) {
  zn_blob_subtree_recovery local{};
  zn_blob_subtree_recovery& w = what != nullptr ? *what : local;
  w = zn_blob_subtree_recovery{};
  const u32 n = dirs.sub_tree;

  u64 es = zn_blob_subtree_dir_mask(s, log, dirs.live.c_str(), &w.live_mask);
  if (es == 0) es = zn_blob_subtree_dir_mask(s, log, dirs.defrag.c_str(), &w.defrag_mask);
  if (es == 0) es = zn_blob_subtree_dir_mask(s, log, dirs.temp.c_str(), &w.temp_mask);
  if (es != 0) return es;

  const Candidate defrag{&dirs.defrag, "defrag", w.defrag_mask, 1};
  const Candidate temp{&dirs.temp, "temp", w.temp_mask, 2};
  const Candidate* source = nullptr;

  if (has(w.live_mask, ZN_BLOB_DIR_EXISTS)) {
    if (has(defrag.mask, ZN_BLOB_DIR_EXISTS) && has(temp.mask, ZN_BLOB_DIR_EXISTS))
      return es_create(ZN_ERROR_STORE_INTERNAL, "Unknown BLOB sub-tree 0x%08X directory state.", n);
    if (!has(w.live_mask, ZN_BLOB_DIR_DATA)) {
      // The old files of a finished swap are preferred here: a D without
      // its data heap is what is left of a copy that never became whole.
      source = first_with({{&temp, ZN_BLOB_DIR_COMPLETE},
                           {&defrag, ZN_BLOB_DIR_COMPLETE},
                           {&temp, ZN_BLOB_DIR_EXISTS | ZN_BLOB_DIR_DATA},
                           {&defrag, ZN_BLOB_DIR_EXISTS | ZN_BLOB_DIR_DATA}});
      if (source != nullptr) {
        es = zn_blob_subtree_delete_directory(s, log, dirs.live.c_str(), nullptr);
        if (es != 0) {
          if (log != nullptr)
            log_printf_errstack(log, LOG_ERROR, es, __FILE__, __func__, __LINE__,
                                "BLOB sub-tree 0x%08X directory %s was not deleted.", n,
                                dirs.live.c_str());
          return es;
        }
        w.deleted_live = true;
      }
    }
  } else {
    source = first_with({{&defrag, ZN_BLOB_DIR_COMPLETE},
                         {&temp, ZN_BLOB_DIR_COMPLETE},
                         {&defrag, ZN_BLOB_DIR_EXISTS | ZN_BLOB_DIR_DATA},
                         {&temp, ZN_BLOB_DIR_EXISTS | ZN_BLOB_DIR_DATA},
                         {&defrag, ZN_BLOB_DIR_EXISTS},
                         {&temp, ZN_BLOB_DIR_EXISTS}});
    if (source == nullptr) {
      if (log != nullptr)
        log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                   "BLOB sub-tree 0x%08X directory %s is missing. Recreating...", n,
                   dirs.live.c_str());
      w.recreated = true;
      return create_empty(context, dirs.live.c_str(), log);
    }
  }

  if (source != nullptr) {
    if (log != nullptr)
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "BLOB sub-tree 0x%08X directory is missing. Recovering from %s...", n,
                 source->path->c_str());
    es = zn_blob_subtree_rename_directory(s, log, source->path->c_str(), dirs.live.c_str());
    if (es != 0) {
      if (log != nullptr)
        log_printf_errstack(log, LOG_ERROR, es, __FILE__, __func__, __LINE__,
                            "BLOB sub-tree 0x%08X directory %s was not renamed.", n,
                            source->path->c_str());
      return es;
    }
    w.source = source->name;
  }

  // What is left beside D is either the copy of a defragmentation that
  // never swapped, or the old files of one that did: D now holds its own
  // data heap (or none was anywhere), so they go.
  for (const Candidate* c : {&defrag, &temp}) {
    if (c == source || !has(c->mask, ZN_BLOB_DIR_EXISTS)) continue;
    es = zn_blob_subtree_delete_directory(s, log, c->path->c_str(), nullptr);
    if (es == 0) {
      w.deleted |= c->bit;
      if (log != nullptr)
        log_printf(log, LOG_NOTICE, __FILE__, __func__, __LINE__,
                   "Deleted BLOB sub-tree 0x%08X directory %s.", n, c->path->c_str());
    } else {
      // A leftover that stays is deleted by the next open, or refused by
      // its state then; the sub-tree itself is whole.
      if (log != nullptr)
        log_printf_errstack(log, LOG_WARNING, es, __FILE__, __func__, __LINE__,
                            "BLOB sub-tree 0x%08X directory %s was not deleted.", n,
                            c->path->c_str());
      es_free(es);
    }
  }
  return 0;
}
