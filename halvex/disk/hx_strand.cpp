// The strand system object: files, open and close, maintenance, and the
// strand iterator. Strands themselves are in hx_strand_ops.cpp.
#include "halvex/disk/hx_strand.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/disk/hx_strand_internal.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

using namespace hx_strand_internal;

namespace {

constexpr u32 kNoLockLevel = 0x7FFFFFFF;
constexpr const char* kDataSuffix = "_data.dat";
constexpr const char* kIndexSuffix = "_index";
// Files under this suffix mark an index repair that has not finished. open_index refuses while one
// of them exists, so they must be gone before a normal open can succeed.
constexpr const char* kRebuiltSuffix = "_index_rec";

std::string index_prefix(const hx_strand_system* sys) {
  return hx_strand_system_path(sys->directory.c_str(), sys->name.c_str(), kIndexSuffix);
}

std::string data_path(const hx_strand_system* sys) {
  return hx_strand_system_path(sys->directory.c_str(), sys->name.c_str(), kDataSuffix);
}

// Whether either file of the stash at `prefix` exists (a failure to test
// counts as present: the caller then refuses rather than guesses).
bool stash_present(const std::string& prefix) {
  for (const char* suffix : {".dat", "_journal.dat"}) {
    bool exists = true;
    u64 es = file_exists((prefix + suffix).c_str(), &exists);
    if (es) es_free(es);
    if (exists) return true;
  }
  return false;
}

// Expects a nonzero stack. Lack of disk space or of resources keeps its own meaning; any other
// cause takes the code of the test that failed.
u64 exists_code(u64 es, u32 code) {
  u32 c = es_code(es);
  es_set_code(es, c == ES_OUT_OF_SPACE       ? STRAND_NO_SPACE
                  : c == ES_OUT_OF_RESOURCES ? STRAND_NO_MEMORY
                                             : code);
  return es;
}

u64 open_index(hx_strand_system* sys, const char* journal_affinity, log_object* lg) {
  const std::string rebuilt =
      hx_strand_system_path(sys->directory.c_str(), sys->name.c_str(), kRebuiltSuffix);
  // Tested before the index is touched: after an interrupted repair the normal index files may be
  // half replaced, and opening them could pass off an incomplete index as whole.
  if (stash_present(rebuilt)) {
    return es_create(STRAND_INDEX_CORRUPT, "Strand system open detected unfinished index repair.");
  }
  return bplustree_open(&sys->index, sys->index_stats, journal_affinity, index_prefix(sys).c_str(),
                        sys->key_width, sys->leaf_cache, sys->internal_cache,
                        sys->index_display.c_str(), lg);
}

}  // namespace

// ------------------------------------------------------------ shared helpers

namespace hx_strand_internal {

// Changes only the code and returns the same stack, so the messages survive. A zero passes
// through, which lets callers wrap a heap call directly. What a bad address means depends on who
// supplied it, so that code comes from the caller: hx_strand_system_verify, for one, blames the
// index.
u64 recode_heap(u64 es, u32 address_code) {
  if (es == 0) return 0;
  u32 code;
  switch (es_code(es)) {
    case DH_CORRUPT_DATA:
      code = STRAND_DATA_LIST_CORRUPT;
      break;
    case DH_READ_ERROR:
      code = STRAND_DATA_READ;
      break;
    case DH_BLOCK_SIZE:
      code = STRAND_BLOCK_SIZE;
      break;
    case DH_WRITE_ERROR:
      code = STRAND_DATA_WRITE;
      break;
    case DH_OPEN_ERROR:
      code = STRAND_DATA_OPEN;
      break;
    case DH_BAD_ADDRESS:
      code = address_code;
      break;
    case DH_NO_SPACE:
      code = STRAND_NO_SPACE;
      break;
    case DH_NO_MEMORY:
      code = STRAND_NO_MEMORY;
      break;
    default:
      code = STRAND_DATA_CORRUPT;
      break;
  }
  es_set_code(es, code);
  return es;
}

// The site is a short tag that ends up in the message and tells which call was refused. The
// callers here hold the system's mutex, because a reopen or repair could otherwise change the
// index right after the test.
u64 need_index(hx_strand_system* sys, const char* site) {
  if (sys->index != nullptr && bplustree_is_open(sys->index)) return 0;
  return es_create(STRAND_INDEX_NOT_OPEN, "Strand system index not open. %s", site);
}

u64 need_heap_readable(hx_strand_system* sys, const char* site) {
  if (hx_disk_heap_is_readable(sys->heap)) return 0;
  return es_create(STRAND_DATA_NOT_OPEN, "Strand system data not open. %s", site);
}

u64 need_heap_writable(hx_strand_system* sys, const char* site) {
  if (hx_disk_heap_is_writable(sys->heap)) return 0;
  return es_create(STRAND_DATA_NOT_OPEN, "Strand system data not open. %s", site);
}

}  // namespace hx_strand_internal

// ------------------------------------------------------------ files

std::string hx_strand_system_path(const char* directory, const char* name, const char* suffix) {
  std::string p = directory;
  // "/d" and "/d/" both lead to "/d/s_data.dat" for the name "s"; an empty directory gives the
  // relative "s_data.dat" and not a path at the root.
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name + suffix;
}

u64 hx_strand_system_create(const char* directory, const char* data_affinity,
                            const char* journal_affinity, const char* name, u32 key_width,
                            u32 user_data_length, u32 node_size, const hx_strand_heap_params& heap,
                            iostat* index_stats, log_object* lg, u64* size) {
  HX_ASSERT(size != nullptr, "Size pointer NULL.");
  *size = 0;
  const std::string prefix = hx_strand_system_path(directory, name, kIndexSuffix);
  u64 header = 0;
  // The index comes first and the heap second. *size stays 0 until both exist, and then holds the
  // index's header size plus the end of the new heap.
  u64 es = bplustree_create(data_affinity, journal_affinity, prefix.c_str(), node_size, key_width,
                            user_data_length, index_stats, lg, &header);
  if (es) return es;
  u64 end = 0;
  es = hx_disk_heap_create(hx_strand_system_path(directory, name, kDataSuffix).c_str(),
                           heap.block_size, heap.growth_blocks, heap.span_blocks, &end);
  if (es) return recode_heap(es, STRAND_DATA_OPEN);
  *size = header + end;
  return 0;
}

bool hx_strand_system_is_absent(const char* directory, const char* name) {
  // Starts as true, so a test that fails without an answer counts as present. Only a clear absence
  // of the data file, the index files and the files of an unfinished repair gives true.
  bool data = true;
  u64 es = hx_strand_system_data_exists(directory, name, &data);
  if (es) es_free(es);
  return !data && !stash_present(hx_strand_system_path(directory, name, kIndexSuffix)) &&
         !stash_present(hx_strand_system_path(directory, name, kRebuiltSuffix));
}

u64 hx_strand_system_data_exists(const char* directory, const char* name, bool* exists) {
  u64 es = file_exists(hx_strand_system_path(directory, name, kDataSuffix).c_str(), exists);
  return es ? exists_code(es, STRAND_DATA_EXISTS_TEST) : 0;
}

u64 hx_strand_system_index_exists(const char* directory, const char* name, bool* exists) {
  const std::string p = hx_strand_system_path(directory, name, kIndexSuffix) + ".dat";
  u64 es = file_exists(p.c_str(), exists);
  return es ? exists_code(es, STRAND_INDEX_EXISTS_TEST) : 0;
}

u64 hx_strand_system_recreate_data(const char* directory, const char* name,
                                   const hx_strand_heap_params& heap, log_object* lg,
                                   bool* recreated) {
  *recreated = false;
  bool exists = true;
  u64 es = hx_strand_system_data_exists(directory, name, &exists);
  // Three cases leave here: a failed test returns its error, and an existing data file returns 0
  // with *recreated still false. Only a data file known to be missing goes on.
  if (es || exists) return es;
  const std::string prefix = hx_strand_system_path(directory, name, kIndexSuffix);
  // The old index holds addresses into the heap that is gone. It is deleted before the new heap is
  // created, so a crash in between cannot leave those addresses paired with an empty heap.
  bplustree_delete_files(prefix.c_str());
  const std::string path = hx_strand_system_path(directory, name, kDataSuffix);
  u64 end = 0;
  es = hx_disk_heap_create(path.c_str(), heap.block_size, heap.growth_blocks, heap.span_blocks,
                           &end);
  if (es) return recode_heap(es, STRAND_DATA_CORRUPT);
  *recreated = true;
  hx_disk_log(lg, LOG_WARNING, "%s was missing, recreated.", path.c_str());
  return 0;
}

u64 hx_strand_system_get_size_by_name(const char* directory, const char* name, u64* size) {
  *size = 0;
  const std::string data = hx_strand_system_path(directory, name, kDataSuffix);
  u64 es = file_get_size_by_name(data.c_str(), data.size(), true, size);
  // The data file is required, unlike the index files below, whose sizes are added only where they
  // can be read. With 100 bytes of data, 40 of index and no journal the result is 140.
  if (es) {
    es_set_code(es, STRAND_DATA_OPEN);
    return es;
  }
  const std::string prefix = hx_strand_system_path(directory, name, kIndexSuffix);
  for (const char* suffix : {".dat", "_journal.dat"}) {
    const std::string p = prefix + suffix;
    u64 part = 0;
    es = file_get_size_by_name(p.c_str(), p.size(), true, &part);
    if (es) {
      es_free(es);  // a journal may be absent
      continue;
    }
    *size += part;
  }
  return 0;
}

// ------------------------------------------------------------ the system

u64 hx_strand_system_open(hx_strand_system** out, const char* directory,
                          const char* journal_affinity, const char* name, u32 key_width,
                          const char* description, u32 leaf_cache, u32 internal_cache,
                          const hx_strand_heap_params& heap, iostat* index_stats, log_object* lg) {
  *out = nullptr;
  auto* sys = new hx_strand_system;
  sys->directory = directory;
  sys->name = name;
  sys->description = description;
  sys->mutex_name = sys->description + " mutex";
  sys->index_display = sys->description + " index";
  sys->mutex = mutex_shared_create(sys->mutex_name.c_str(), kNoLockLevel);
  // The one failure that leaves *out NULL: without a mutex there is no system object to hand back.
  if (sys->mutex == nullptr) {
    delete sys;
    return es_create(STRAND_NO_MEMORY, "Unable to create BLOB index mutex.");
  }
  sys->heap_params = heap;
  sys->key_width = key_width;
  sys->leaf_cache = leaf_cache;
  sys->internal_cache = internal_cache;
  sys->index_stats = index_stats;
  // Held until the function returns, so the system is complete before another thread could get
  // hold of the mutex.
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  const std::string heap_name = sys->description + " heap";
  sys->heap = hx_disk_heap_new(heap_name.c_str(), heap.block_size, heap.growth_blocks,
                               heap.span_blocks, data_path(sys).c_str());
  // From here on the system is handed out even when an error comes back, so the caller must still
  // close it and can reopen or repair it. The index is tried even if the heap failed, and es_merge
  // keeps both errors.
  u64 es = recode_heap(hx_disk_heap_open(sys->heap), STRAND_DATA_CORRUPT);
  es = es_merge(es, open_index(sys, journal_affinity, lg));
  *out = sys;
  return es;
}

// The guards catch a pointer to something else, and, since closing inverts both values, often one
// to a system already closed.
void hx_strand_system_check(const hx_strand_system* sys) {
  HX_ASSERT(sys != nullptr, "Strand system is NULL.");
  HX_ASSERT(sys->mag1 == STRAND_SYSTEM_MAG1, "Strand system MAG1.");
  HX_ASSERT(sys->mag2 == STRAND_SYSTEM_MAG2, "Strand system MAG2.");
}

u64 hx_strand_system_close(hx_strand_system* sys, log_object* lg, u64* final_size) {
  hx_strand_system_check(sys);
  // The caller has to end a repair and close every strand first. Both tests come before anything
  // is released.
  HX_ASSERT(!sys->repairing, "Strand system still refers to a corrupt index.");
  HX_ASSERT(sys->open_strands.load() == 0, "Attempting to close strand system with open strands.");
  u64 es = 0;
  u64 total = 0;
  {
    // The inner block ends the lock before the mutex is destroyed and the system deleted; a lock
    // living to the end of the function would release a mutex that no longer exists.
    Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (sys->index != nullptr) {
      u64 size = 0;
      es = bplustree_close(sys->index, lg, &size);
      sys->index = nullptr;
      total += size;
    }
    if (hx_disk_heap_is_readable(sys->heap)) {
      // The size is taken while the file is still open. After that the file is closed, and last
      // the heap object itself.
      total += hx_disk_heap_get_file_size(sys->heap);
      es = es_merge(es, recode_heap(hx_disk_heap_close_file(sys->heap), STRAND_DATA_CORRUPT));
    }
    hx_disk_heap_close(sys->heap);
    sys->heap = nullptr;
  }
  mutex_shared_destroy(sys->mutex);
  sys->mag1 = ~STRAND_SYSTEM_MAG1;
  sys->mag2 = ~STRAND_SYSTEM_MAG2;
  delete sys;
  // Filled in even when an error is returned, with the sizes that could be collected.
  if (final_size != nullptr) *final_size = total;
  return es;
}

bool hx_strand_system_is_open(hx_strand_system* sys) {
  // NULL is an ordinary "no" here, while the other calls on a system assert.
  if (sys == nullptr) return false;
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  return hx_disk_heap_is_readable(sys->heap) && sys->index != nullptr &&
         bplustree_is_open(sys->index);
}

u64 hx_strand_system_get_size(hx_strand_system* sys, u64* size) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  // Measured on the files by name, so the answer does not depend on an open index, and changes
  // that have not reached the files are not in it.
  return hx_strand_system_get_size_by_name(sys->directory.c_str(), sys->name.c_str(), size);
}

u64 hx_strand_system_count_elements(hx_strand_system* sys, log_object* lg, u64* count) {
  hx_strand_system_check(sys);
  *count = 0;
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  if (u64 es = need_index(sys, "SSC1")) return es;
  return bplustree_count_elements(sys->index, lg, count);
}

u32 hx_strand_system_get_key_width(hx_strand_system* sys) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  // 0 stands for an index that is missing or closed. The lock keeps a repair from swapping the
  // tree between the test and the read.
  return sys->index != nullptr && bplustree_is_open(sys->index)
             ? bplustree_get_key_width(sys->index)
             : 0;
}

u32 hx_strand_system_get_user_data_length(hx_strand_system* sys) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  return sys->index != nullptr && bplustree_is_open(sys->index)
             ? bplustree_get_user_data_length(sys->index)
             : 0;
}

u64 hx_strand_system_get_strand_count(hx_strand_system* sys) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  // 0 therefore means either no strands or a heap that is not open for writing. The number comes
  // from the heap's header and not from the index.
  if (!hx_disk_heap_is_writable(sys->heap)) return 0;
  return hx_disk_heap_header(sys->heap).initial_lists;
}

u32 hx_strand_system_get_generation(const hx_strand_system* sys) {
  hx_strand_system_check(sys);
  // Read without the lock. The number goes up whenever the files or the index are replaced,
  // detached or reopened as a whole, and iterators compare it with the value they were created
  // under.
  return sys->generation.load();
}

u32 hx_strand_system_get_open_strands(const hx_strand_system* sys) {
  hx_strand_system_check(sys);
  return static_cast<u32>(sys->open_strands.load());
}

void hx_strand_system_get_info(hx_strand_system* sys, hx_strand_system_info* info) {
  hx_strand_system_check(sys);
  *info = hx_strand_system_info{};
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  // The zeros written above remain when there is no open index, so a caller gets a defined result
  // in both cases.
  if (sys->index == nullptr || !bplustree_is_open(sys->index)) return;
  bplustree_info b{};
  bplustree_get_info(sys->index, &b);
  info->depth = b.depth;
  info->leaf_hits = b.leaf_hits;
  info->leaf_misses = b.leaf_misses;
  info->leaf_churn = b.leaf_churn;
  info->internal_hits = b.internal_hits;
  info->internal_misses = b.internal_misses;
  info->internal_churn = b.internal_churn;
  info->modified_nodes = b.modified_nodes;
}

u64 hx_strand_system_verify(hx_strand_system* sys, bool io_as_corruption, bool heap_only,
                            log_object* lg) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (u64 es = need_heap_writable(sys, "SSV1")) return es;
  if (u64 es = need_index(sys, "SSV2")) return es;
  // The heap is checked before the index, because the walk below reads spans from it and judges
  // the index by them.
  u64 es = hx_disk_heap_verify(sys->heap);
  if (es) {
    // With io_as_corruption a read error in the heap check becomes STRAND_DATA_CORRUPT; without it
    // recode_heap makes it STRAND_DATA_READ. The index walk below does not look at the flag.
    if (io_as_corruption && es_code(es) == DH_READ_ERROR) {
      es_set_code(es, STRAND_DATA_CORRUPT);
      return es;
    }
    return recode_heap(es, STRAND_DATA_CORRUPT);
  }
  if (heap_only) return 0;
  u64 count = 0;
  es = bplustree_verify(sys->index, lg, &count);
  if (es) return es;
  // Every element must name the first span of an initial data list: any
  // other address would make the strand read from the middle of a chain,
  // from a free list or from nothing.
  bplustree_iterator* it = nullptr;
  es = bplustree_iterator_create(sys->index, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, nullptr,
                                 lg, &it);
  if (es) return es;
  // A progress report needs a log; a caller without one gets a silent one.
  log_object* own = lg ? nullptr : log_create(nullptr, nullptr, nullptr);
  hx_progress* p = hx_progress_create_printf(
      lg ? lg : own, count, nullptr, "Verifying %s index references", sys->description.c_str());
  hx_progress_start(p);
  while (es == 0 && !bplustree_iterator_at_end(it)) {
    const u64 value = bplustree_iterator_get_value(it);
    dh_span span;
    u64 rs = hx_disk_heap_read_span(sys->heap, &span, value, true, DH_MODE_DATA);
    // All three conditions are needed: the span must carry a list header, the list must be an
    // initial one, and the span must be number 1 of its chain.
    if (rs == 0 && (!span.has_list_header || !span.initial || span.number != 1)) {
      rs = es_create(DH_BAD_ADDRESS, "Address %#" PRIx64 " is no strand's first segment.", value);
    }
    if (rs) {
      es = recode_heap(rs, STRAND_INDEX_CORRUPT);
      // The heap has already passed its own check, so a bad span points to a wrong address in the
      // index. DH_CORRUPT_DATA, for example, first becomes STRAND_DATA_LIST_CORRUPT and then
      // STRAND_INDEX_CORRUPT. Only a read error keeps its own code, since it says nothing about
      // the address.
      if (es_code(es) != STRAND_INDEX_CORRUPT && es_code(es) != STRAND_DATA_READ) {
        es_set_code(es, STRAND_INDEX_CORRUPT);
      }
      es_add(es, "Strand system %s index names a value that is not a data list start.",
             sys->description.c_str());
      break;
    }
    // The progress object can answer with an error of its own, which ends the walk and is reported
    // as a cancellation, not as damage.
    if (u64 t = hx_progress_add_done(p, 1)) {
      es_set_code(t, STRAND_CANCELLED);
      es = t;
      break;
    }
    es = bplustree_iterator_next(it, lg);
  }
  // The progress learns the outcome first and is destroyed before the private log, to which it may
  // still write.
  hx_progress_finish(p, es);
  hx_progress_destroy(p);
  if (own) log_destroy(own);
  bplustree_iterator_destroy(it);
  return es;
}

u64 hx_strand_system_flush(hx_strand_system* sys, bool write_free_list, log_object* lg, u64* size) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (u64 es = need_index(sys, "SSF1")) return es;
  if (u64 es = need_heap_writable(sys, "SSF2")) return es;
  u64 index_size = 0;
  u64 es = bplustree_flush(sys->index, lg, &index_size);
  // The heap is flushed even when the index failed, so one error does not hold back the other
  // half. The reported size adds the index's size to the file end in the heap header.
  es = es_merge(es,
                recode_heap(hx_disk_heap_flush(sys->heap, write_free_list), STRAND_DATA_CORRUPT));
  if (size != nullptr) *size = index_size + hx_disk_heap_header(sys->heap).file_end;
  return es;
}

u64 hx_strand_system_empty_caches(hx_strand_system* sys, log_object* lg) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (u64 es = need_index(sys, "SSE1")) return es;
  u64 es = bplustree_flush(sys->index, lg, nullptr);
  // A failed flush returns without reopening, so changes that did not reach the file are not
  // dropped with the cached nodes.
  if (es) return es;
  return bplustree_reopen(sys->index, nullptr, lg);
}

u64 hx_strand_system_reopen(hx_strand_system* sys, const char* journal_affinity, log_object* lg) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = 0;
  if (hx_disk_heap_is_readable(sys->heap)) {
    es = recode_heap(hx_disk_heap_close_file(sys->heap), STRAND_DATA_CORRUPT);
  }
  es = es_merge(es, recode_heap(hx_disk_heap_open(sys->heap), STRAND_DATA_CORRUPT));
  // There is no index object when the last open_index failed before making one, for example over
  // an unfinished repair. A full open is then needed, with the same refusal; otherwise the
  // existing tree is reopened in place.
  if (sys->index == nullptr) {
    es = es_merge(es, open_index(sys, journal_affinity, lg));
  } else {
    es = es_merge(es, bplustree_reopen(sys->index, journal_affinity, lg));
  }
  // Raised even after an error, since the heap file has been closed by then and older iterators
  // must not go on.
  sys->generation.fetch_add(1);
  return es;
}

u64 hx_strand_system_detach(hx_strand_system* sys, log_object* lg) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  // The tree and heap objects stay allocated and only let go of their files, so
  // hx_strand_system_reopen can bring the same system back.
  if (sys->index != nullptr) bplustree_detach(sys->index, lg);
  u64 es = 0;
  if (hx_disk_heap_is_readable(sys->heap)) {
    es = recode_heap(hx_disk_heap_close_file(sys->heap), STRAND_DATA_CORRUPT);
  }
  sys->generation.fetch_add(1);
  return es;
}

namespace {

// Copies every element of `from` into `to` with user data of `length`.
u64 copy_elements(bplustree* from, bplustree* to, u32 length, log_object* lg,
                  hx_strand_convert_fn convert, void* context) {
  const u32 old_length = bplustree_get_user_data_length(from);
  const u32 key_width = bplustree_get_key_width(from);
  bplustree_iterator* it = nullptr;
  u64 es =
      bplustree_iterator_create(from, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, nullptr, lg, &it);
  if (es) return es;
  // One pair of buffers serves all elements, with sizes taken from the new length and the tree's
  // key width.
  std::vector<u8> data(length), key(key_width);
  while (es == 0 && !bplustree_iterator_at_end(it)) {
    std::memcpy(key.data(), bplustree_iterator_get_key(it), key_width);
    // Cleared for each element, or the bytes of the previous one would show through. Growing from
    // 8 to 12 bytes copies bytes 0 to 7 and leaves 8 to 11 at zero.
    std::fill(data.begin(), data.end(), 0);
    if (old_length != 0) std::memcpy(data.data(), bplustree_iterator_get_user_data(it), old_length);
    if (convert != nullptr) {
      // The callback runs after the default copy, so it may change just a few bytes. It gets both
      // the old user data and the new buffer, and an error from it ends the copying.
      es = convert(key.data(), bplustree_iterator_get_user_data(it), old_length, data.data(),
                   length, context);
      if (es) break;
    }
    hx_block kb{key.data(), key.size()}, ub{data.data(), data.size()};
    u32 serial = 0;
    es = bplustree_insert(to, &kb, &ub, bplustree_iterator_get_value(it), lg, &serial);
    // The source moves on only after a successful insert, so the error that stops the loop belongs
    // to the element just read.
    if (es == 0) es = bplustree_iterator_next(it, lg);
  }
  bplustree_iterator_destroy(it);
  return es;
}

void delete_stash_files(const std::string& prefix) { bplustree_delete_files(prefix.c_str()); }

u64 rename_file(const std::string& from, const std::string& to) {
  return file_rename(from.c_str(), from.size(), to.c_str(), to.size(), FT_FILE);
}

}  // namespace

u64 hx_strand_system_upgrade_user_data(hx_strand_system* sys, const char* data_affinity,
                                       const char* journal_affinity, u32 node_size, u32 new_length,
                                       log_object* lg, hx_strand_convert_fn convert,
                                       void* context) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (u64 es = need_index(sys, "SSU1")) return es;
  // The live index is a repair's partial rebuild: copied over the index's
  // files it would stand in for the whole index.
  if (sys->repairing) {
    return es_create(STRAND_INDEX_CORRUPT, "Another repair is already in progress.");
  }
  // copy_elements copies the old length into a buffer of the new one, so a shorter length would
  // write past its end.
  HX_ASSERT(new_length > bplustree_get_user_data_length(sys->index), "User data length must grow.");
  const std::string prefix = index_prefix(sys);
  const std::string temp = prefix + "_user_data_upgrade";
  // Clears what an earlier, interrupted upgrade may have left under this name, because the copy
  // must start from an empty tree.
  delete_stash_files(temp);
  u64 header = 0;
  u64 es = bplustree_create(data_affinity, journal_affinity, temp.c_str(), node_size,
                            bplustree_get_key_width(sys->index), new_length, sys->index_stats, lg,
                            &header);
  bplustree* copy = nullptr;
  if (es == 0) {
    es = bplustree_open(&copy, sys->index_stats, journal_affinity, temp.c_str(),
                        bplustree_get_key_width(sys->index), 32 * sys->leaf_cache,
                        32 * sys->internal_cache, sys->index_display.c_str(), lg);
  }
  if (es == 0) {
    // The copy is worthless until it is complete, so its changes need not reach the disk one by
    // one. The live index's files are not touched before the copy has closed.
    bplustree_set_flush_mode(copy, BPLUSTREE_DEFERRED);
    es = copy_elements(sys->index, copy, new_length, lg, convert, context);
  }
  // Closed on the failure path as well. An error from closing counts as a failed upgrade, because
  // the exchange below depends on a cleanly closed copy.
  if (copy != nullptr) es = es_merge(es, bplustree_close(copy, lg, nullptr));
  if (es) {
    delete_stash_files(temp);
    sys->generation.fetch_add(1);
    es_add(es, "Upgrading the user data of %s failed; the index is kept.",
           sys->description.c_str());
    return es;
  }
  // Both trees are closed cleanly, so each data file opens without its
  // journal: dropping the index's journal first, then moving the copy's
  // data file and journal over, every crash point opens as one of the two.
  es = bplustree_close(sys->index, lg, nullptr);
  // Set to NULL whether or not the close succeeded; open_index below makes a new object from the
  // files.
  sys->index = nullptr;
  if (es == 0) {
    // The 12 is the length of "_journal.dat". A journal that does not exist is as good as a
    // deleted one, so that error is dropped.
    es = file_delete_object((prefix + "_journal.dat").c_str(), prefix.size() + 12, FT_FILE);
    if (es && es_code(es) == ES_NOT_FOUND) {
      es_free(es);
      es = 0;
    }
  }
  if (es == 0) es = rename_file(temp + ".dat", prefix + ".dat");
  if (es == 0) {
    bool exists = false;
    es = file_exists((temp + "_journal.dat").c_str(), &exists);
    if (es == 0 && exists) es = rename_file(temp + "_journal.dat", prefix + "_journal.dat");
  }
  // Renames become durable only with the directory that holds the names, so it is synced before
  // the upgrade counts as done.
  if (es == 0) es = file_sync_parent_directory((prefix + ".dat").c_str());
  // Tried even after a failed step, so the system gets back whichever index the files now form,
  // while the merged stack still reports the first error.
  es = es_merge(es, open_index(sys, journal_affinity, lg));
  sys->generation.fetch_add(1);
  return es;
}

u64 hx_strand_system_print_statistics(hx_strand_system* sys, std::string* out) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  // Only the heap is needed here and in hx_strand_system_dump, so both work while the index is
  // refused or missing.
  if (u64 es = need_heap_readable(sys, "SSP1")) return es;
  *out = hx_disk_heap_statistics_text(sys->heap);
  return 0;
}

u64 hx_strand_system_dump(hx_strand_system* sys, std::string* out) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  if (u64 es = need_heap_readable(sys, "SSD1")) return es;
  std::string heap;
  u64 es = hx_disk_heap_dump(sys->heap, &heap);
  if (es) return recode_heap(es, STRAND_DATA_READ);
  *out = "STRAND SYSTEM DATA HEAP\n-----------------------\n\n" + heap;
  return 0;
}

u64 hx_strand_system_buffer_add(hx_strand_system* sys, u64 address, u64 length, u8* buffer) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  return hx_disk_heap_buffer_add(sys->heap, address, length, buffer);
}

u64 hx_strand_system_buffer_remove(hx_strand_system* sys, const u8* buffer) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  return hx_disk_heap_buffer_remove(sys->heap, buffer, nullptr, nullptr);
}

// ------------------------------------------------------------ repair hooks

u64 hx_strand_recode_heap_error(u64 es, u32 address_code) { return recode_heap(es, address_code); }

u64 hx_strand_system_repair_begin(hx_strand_system* sys, bplustree* rebuilt, log_object* lg,
                                  u64 (*start)(hx_strand_system*, void*), void* context) {
  (void)lg;
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (sys->repairing) {
    return es_create(STRAND_INDEX_CORRUPT, "Another repair is already in progress.");
  }
  HX_ASSERT(rebuilt != nullptr, "Rebuilt index is NULL.");
  if (start != nullptr) {
    // The callback runs under the exclusive lock and before the first change. If it fails, the
    // system is as it was, and rebuilt still belongs to the caller.
    if (u64 es = start(sys, context)) return es;
  }
  // A refused or missing index is the usual reason for a repair: there is
  // then no previous index, and readers see the rebuilt one alone.
  if (sys->index != nullptr && !bplustree_is_open(sys->index)) {
    u64 es = bplustree_close(sys->index, lg, nullptr);
    if (es) es_free(es);
    sys->index = nullptr;
  }
  // Both trees stay open during the repair: new iterators walk the rebuilt one first and then this
  // one. It may be NULL, and hx_strand_system_repair_end closes it or puts it back.
  sys->previous = sys->index;
  sys->index = rebuilt;
  sys->repairing = true;
  sys->generation.fetch_add(1);
  return 0;
}

u64 hx_strand_system_repair_end(hx_strand_system* sys, bool install, const char* journal_affinity,
                                log_object* lg, bool keep_rebuilt_files) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  HX_ASSERT(sys->repairing, "No repair in progress.");
  const std::string prefix = index_prefix(sys);
  const std::string rebuilt =
      hx_strand_system_path(sys->directory.c_str(), sys->name.c_str(), kRebuiltSuffix);
  // Iterators created during the repair may point into either tree, and at least one of them is
  // closed below, so they all have to become stale.
  sys->generation.fetch_add(1);
  sys->repairing = false;
  if (!install) {
    // Nothing of the rebuilt tree is wanted: detached, it writes nothing.
    bplustree_detach(sys->index, lg);
    u64 es = bplustree_close(sys->index, lg, nullptr);
    if (es) es_free(es);
    if (!keep_rebuilt_files) delete_stash_files(rebuilt);
    // Goes back to the state before the repair, which includes having no index at all if there was
    // none.
    sys->index = sys->previous;
    sys->previous = nullptr;
    return 0;
  }
  // Closing writes out the rest of the rebuilt tree. Its error is kept in es and looked at only
  // after the previous tree has been closed too.
  u64 es = bplustree_close(sys->index, lg, nullptr);
  sys->index = nullptr;
  if (sys->previous != nullptr) {
    // The previous index is about to be replaced: its own errors do not
    // stop the install.
    u64 pe = bplustree_close(sys->previous, lg, nullptr);
    if (pe) es_free(pe);
    sys->previous = nullptr;
  }
  if (es) {
    // At this return both trees are closed and sys->index is NULL, but the files of both are still
    // in place, since the old ones are deleted only below.
    es_add(es, "The rebuilt index of %s was not installed.", sys->description.c_str());
    return es;
  }
  // The "_index_rec" journal (or data file) stays until the very end, so
  // the next open refuses whatever a crash leaves between these steps.
  delete_stash_files(prefix);
  es = rename_file(rebuilt + ".dat", prefix + ".dat");
  if (es == 0) {
    bool exists = false;
    es = file_exists((rebuilt + "_journal.dat").c_str(), &exists);
    if (es == 0 && exists) es = rename_file(rebuilt + "_journal.dat", prefix + "_journal.dat");
  }
  if (es == 0) es = file_sync_parent_directory((prefix + ".dat").c_str());
  if (es) return es;
  // The renames have removed the files with the rebuilt suffix, so open_index no longer sees an
  // unfinished repair and opens the installed tree under the normal name.
  return open_index(sys, journal_affinity, lg);
}

bool hx_strand_system_is_repairing(hx_strand_system* sys) {
  hx_strand_system_check(sys);
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  return sys->repairing;
}

std::string hx_strand_system_own_path(const hx_strand_system* sys, const char* suffix) {
  hx_strand_system_check(sys);
  // Needs no lock: the directory and the name are set when the system is opened and do not change
  // later.
  return hx_strand_system_path(sys->directory.c_str(), sys->name.c_str(), suffix);
}

u64 hx_strand_system_with_lock(hx_strand_system* sys, bool exclusive,
                               u64 (*fn)(hx_strand_system*, void*), void* context) {
  hx_strand_system_check(sys);
  Lock lock(sys, exclusive ? MUTEX_SHARED_LOCK_EXCLUSIVE : MUTEX_SHARED_LOCK_SHARED);
  // Lets a caller group several steps under one lock. The plain accessors that follow take no
  // lock, so fn can call them while this one is held.
  return fn(sys, context);
}

disk_heap* hx_strand_system_heap(hx_strand_system* sys) {
  hx_strand_system_check(sys);
  return sys->heap;
}

bplustree* hx_strand_system_index(hx_strand_system* sys) {
  hx_strand_system_check(sys);
  // The pointer is good only as long as the caller holds the lock: a repair, an upgrade or a close
  // replaces or frees the tree under the exclusive one.
  return sys->index;
}

bplustree* hx_strand_system_previous_index(hx_strand_system* sys) {
  hx_strand_system_check(sys);
  // NULL outside a repair, and also during one that began without an open index.
  return sys->previous;
}

const std::string& hx_strand_system_description(const hx_strand_system* sys) {
  hx_strand_system_check(sys);
  return sys->description;
}

// ------------------------------------------------------------ iterator

namespace {

void check_iterator(const hx_strand_iterator* it) {
  HX_ASSERT(it != nullptr, "Iterator is NULL.");
  HX_ASSERT(it->mag1 == STRAND_ITERATOR_MAG1, "Iterator MAG1.");
  HX_ASSERT(it->mag2 == STRAND_ITERATOR_MAG2, "Iterator MAG2.");
}

// Gives a stale walk a code of its own, so a caller can tell the need for a new iterator from real
// damage.
u64 stale_iterator(const char* site) {
  return es_create(STRAND_STALE, "Strand iterator is stale. %s", site);
}

}  // namespace

namespace {

// After every positioning: when the live part is done (or failed), the
// walk goes on in the previous index during a repair, and the live part's
// error waits for the end of the whole walk.
u64 apply_switch_rule(hx_strand_iterator* it, u64 es, log_object* lg) {
  if (es != 0 && es_code(es) == STRAND_STALE) return es;
  // The usual case: the tree now being walked still has an element, so nothing changes.
  if (es == 0 && !bplustree_iterator_at_end(it->current)) return es;
  if (it->previous != nullptr && it->current != it->previous &&
      !bplustree_iterator_at_end(it->previous)) {
    bool moved = false;
    // The previous tree's iterator has stood still since it was created, while its tree may have
    // changed, so it is brought up to date before the walk relies on it. If it turns out to be at
    // its end, no switch takes place.
    u64 rs = bplustree_iterator_refresh(it->previous, lg, &moved);
    if (rs == 0 && !bplustree_iterator_at_end(it->previous)) {
      // The live tree's error is put aside, because the elements of the previous tree can still be
      // read. With two live elements and three previous ones, the second step forward lands on the
      // first previous one and returns 0.
      it->deferred = es_merge(it->deferred, es);
      it->current = it->previous;
      it->current_tree = it->system->previous;
      return 0;
    }
    if (rs) es = es_merge(es, rs);
  }
  // No tree is left to continue in, so the saved errors come out now. Setting deferred to 0 hands
  // the stack to the caller and prevents a second free on destroy.
  es = es_merge(es, it->deferred);
  it->deferred = 0;
  return es;
}

}  // namespace

u64 hx_strand_iterator_create(hx_strand_iterator** out, hx_strand_system* sys, u32 style,
                              u32 direction, const hx_block* start_key, log_object* lg) {
  hx_strand_system_check(sys);
  *out = nullptr;
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  if (u64 es = need_heap_readable(sys, "SIC1")) return es;
  if (u64 es = need_index(sys, "SIC2")) return es;
  auto* it = new hx_strand_iterator;
  it->system = sys;
  // Taken under the lock, so the number belongs to exactly the trees from which the iterators
  // below are made.
  it->generation = sys->generation.load();
  u64 es = bplustree_iterator_create(sys->index, style, direction, start_key, lg, &it->live);
  u64 ps = 0;
  if (sys->previous != nullptr) {
    ps = bplustree_iterator_create(sys->previous, style, direction, start_key, lg, &it->previous);
  }
  // Gives up only when neither tree yields an iterator. If one does, the walk uses it, and the
  // other's error waits in deferred.
  if (it->live == nullptr && it->previous == nullptr) {
    delete it;
    return es_merge(es, ps);
  }
  it->current = it->live != nullptr ? it->live : it->previous;
  it->current_tree = it->live != nullptr ? sys->index : sys->previous;
  it->deferred = es_merge(es, ps);
  // Applied before the first element is read, so that an empty live tree starts the walk in the
  // previous one. The iterator is handed out even if this returns an error, and the caller then
  // has to destroy it.
  es = apply_switch_rule(it, 0, lg);
  *out = it;
  return es;
}

bool hx_strand_iterator_is_stale(const hx_strand_iterator* it) {
  check_iterator(it);
  // Takes no lock itself, since the functions below call it while they already hold one.
  return it->generation != it->system->generation.load();
}

u64 hx_strand_iterator_next(hx_strand_iterator* it, log_object* lg) {
  check_iterator(it);
  Lock lock(it->system, MUTEX_SHARED_LOCK_SHARED);
  // Tested after the lock is taken: the generation changes only under the exclusive lock, so the
  // answer stays true for the rest of the call. A stale iterator's trees may be closed and must
  // not be touched.
  if (hx_strand_iterator_is_stale(it)) return stale_iterator("SIN1");
  return apply_switch_rule(it, bplustree_iterator_next(it->current, lg), lg);
}

u64 hx_strand_iterator_refresh(hx_strand_iterator* it, log_object* lg, bool* moved) {
  check_iterator(it);
  *moved = false;
  Lock lock(it->system, MUTEX_SHARED_LOCK_SHARED);
  if (hx_strand_iterator_is_stale(it)) return stale_iterator("SIR1");
  bplustree_iterator* before = it->current;
  u64 es = apply_switch_rule(it, bplustree_iterator_refresh(it->current, lg, moved), lg);
  // After a switch of trees the position is in another index, whatever the refresh of the old one
  // reported, so the caller must read the element again.
  if (it->current != before) *moved = true;
  return es;
}

bool hx_strand_iterator_at_end(hx_strand_iterator* it) {
  check_iterator(it);
  Lock lock(it->system, MUTEX_SHARED_LOCK_SHARED);
  // A stale iterator counts as ended, so a loop stops instead of reading a closed tree. A caller
  // that must tell the two apart asks hx_strand_iterator_is_stale.
  return hx_strand_iterator_is_stale(it) || bplustree_iterator_at_end(it->current);
}

const u8* hx_strand_iterator_get_key(const hx_strand_iterator* it) {
  check_iterator(it);
  // This and the three getters below read from the same current position and test neither the lock
  // nor staleness. The caller has to know that the iterator is fresh and not at its end.
  return bplustree_iterator_get_key(it->current);
}

u32 hx_strand_iterator_get_serial(const hx_strand_iterator* it) {
  check_iterator(it);
  return bplustree_iterator_get_serial(it->current);
}

u64 hx_strand_iterator_get_value(const hx_strand_iterator* it) {
  check_iterator(it);
  return bplustree_iterator_get_value(it->current);
}

const u8* hx_strand_iterator_get_user_data(const hx_strand_iterator* it) {
  check_iterator(it);
  return bplustree_iterator_get_user_data(it->current);
}

void hx_strand_iterator_destroy(hx_strand_iterator* it) {
  check_iterator(it);
  if (it->live) bplustree_iterator_destroy(it->live);
  if (it->previous) bplustree_iterator_destroy(it->previous);
  // A walk given up before its end may still hold an error nobody has seen; it is dropped here.
  if (it->deferred) es_free(it->deferred);
  it->mag1 = ~STRAND_ITERATOR_MAG1;
  it->mag2 = ~STRAND_ITERATOR_MAG2;
  delete it;
}
