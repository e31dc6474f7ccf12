// The journal file. The list is kept as made (the getters copy before they
// compact); every write rewrites the whole file through the temporary name,
// so a crash at any step leaves the previous journal or the new one.
#include "zarnel/journal/zn_journal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/containers/hx_metrics.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_char.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

struct entry {
  u8 action;                      // ZN_JOURNAL_ADD or ZN_JOURNAL_REMOVE
  u8 kind;                        // ZN_JOURNAL_BLOB or ZN_JOURNAL_CLUSTER
  u8 written;                     // 1 until it went into a written log
  u32 cluster;                    // kind 1
  u8 tag[ZN_BLOB_TAG_MAX_WIDTH];  // kind 0: tag-width bytes, the rest zero
  u64 sequence;                   // its place among the entries of its key
};

// Signature function id of MD5.
constexpr u32 kMd5 = 9;

}  // namespace

struct zn_journal {
  u32 mag1;                    // ZN_JOURNAL_MAG1; ~ once closed
  zn_statistics* statistics;   // the store's, passed to every file call
  u64 tag_width;               // BLOB tag width of the store
  u64 next_sequence;           // the number the next entry takes
  std::vector<entry> entries;  // in the order added or read
  u64 pending;                 // entries made since the last write
  bool needs_compaction;       // a remove is waiting
  u64 sorted;                  // entries [0, sorted) are in order, adds only
  std::string name;            // the journal's path
  std::string temporary;       // name + ".tmp"
  std::atomic<u64> size{0};    // file bytes after the last write or open (read by any thread)
  u64 limit;                   // JournalFileSize_
  u32 mag2;                    // ZN_JOURNAL_MAG2; ~ once closed
};

namespace {

// ------------------------------------------------------------ ordering and compaction

u64 entry_size(const zn_journal* j, const entry& e) {
  return e.kind == ZN_JOURNAL_BLOB ? ZN_JOURNAL_ENTRY_HEAD + j->tag_width
                                   : ZN_JOURNAL_CLUSTER_ENTRY;
}

int compare_keys(const entry& a, const entry& b, u64 width) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (a.kind == ZN_JOURNAL_BLOB) return hx_char_compare_bytes(a.tag, width, b.tag, width);
  if (a.cluster != b.cluster) return a.cluster < b.cluster ? -1 : 1;
  return 0;
}

bool before(const entry& a, const entry& b, u64 width) {
  const int c = compare_keys(a, b, width);
  if (c != 0) return c < 0;
  return a.sequence < b.sequence;
}

// Puts the list in order. Its first `sorted` entries are in order already
// (what the last compaction left): only the entries made since are sorted,
// then merged in, so a write after a few changes to a long journal costs
// a pass, not a sort.
void sort_entries(std::vector<entry>& list, u64 width, u64 sorted) {
  auto less = [width](const entry& a, const entry& b) { return before(a, b, width); };
  const auto middle =
      list.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(sorted, list.size()));
  std::sort(middle, list.end(), less);
  std::inplace_merge(list.begin(), middle, list.end(), less);
}

// Sorts, then within each key lets every remove cancel the nearest earlier
// add still standing; a remove with none is dropped. What is left is the
// uncancelled adds, in sorted order.
void compact(std::vector<entry>& list, u64 width, u64 sorted) {
  sort_entries(list, width, sorted);
  u64 kept = 0;  // the list is rewritten in place: kept <= i always
  u64 i = 0;
  while (i < list.size()) {
    const u64 group_start = kept;
    u64 k = i;
    for (; k < list.size() && compare_keys(list[i], list[k], width) == 0; k++) {
      if (list[k].action == ZN_JOURNAL_REMOVE) {
        if (kept > group_start) kept--;
      } else {
        list[kept++] = list[k];
      }
    }
    HX_ASSERT(k > i, "Expected to process at least one entry.");
    i = k;
  }
  list.resize(kept);
}

u64 highest_next(const std::vector<entry>& list) {
  u64 next = 0;
  for (const entry& e : list) next = std::max(next, e.sequence + 1);
  return next;
}

void append(zn_journal* j, u8 action, u8 kind, const u8* tag, u32 cluster) {
  entry e{};
  e.action = action;
  e.kind = kind;
  e.written = 1;
  e.cluster = cluster;
  if (kind == ZN_JOURNAL_BLOB) memcpy(e.tag, tag, j->tag_width);
  e.sequence = j->next_sequence++;
  j->entries.push_back(e);
  j->pending++;
  if (action == ZN_JOURNAL_REMOVE) j->needs_compaction = true;
}

std::vector<entry> compacted_copy(const zn_journal* j) {
  std::vector<entry> copy = j->entries;
  compact(copy, j->tag_width, j->sorted);
  return copy;
}

// ------------------------------------------------------------ errors

u64 corrupt(const char* site) {
  const u64 es = es_create(ZN_ERROR_CORRUPTION, "The journal file is corrupt.");
  es_add(es, "Internal reference #%s.", site);
  return es;
}

u64 write_failed(const zn_journal* j, u64 es) {
  es_add(es, "An error was encountered while writing to the journal file \"%s\".",
         j->temporary.c_str());
  return es;
}

// ------------------------------------------------------------ the writer

void seal(u8* block) { sf_md5_buffer(block, ZN_JOURNAL_DIGEST_AT, block + ZN_JOURNAL_DIGEST_AT); }

// Packs the list greedily in list order into 512-byte logs after room for
// the header, then seals the header over the logs' digests: the whole file
// in one buffer.
std::vector<u8> pack_file(zn_journal* j) {
  u64 log_count = 0, used = ZN_JOURNAL_BLOCK_SIZE;
  for (const entry& e : j->entries) {
    HX_ASSERT(e.kind == ZN_JOURNAL_BLOB || e.kind == ZN_JOURNAL_CLUSTER, "Unknown entry type.");
    const u64 n = entry_size(j, e);
    if (used + n > 1 + ZN_JOURNAL_LOG_ROOM) {
      log_count++;
      used = 1;
    }
    used += n;
  }
  std::vector<u8> file((log_count + 1) * ZN_JOURNAL_BLOCK_SIZE, ZN_JOURNAL_FILLER);
  signature* chain = sg_create(kMd5);
  u64 at = 0;
  for (u64 l = 1; l <= log_count; l++) {
    u8* block = file.data() + l * ZN_JOURNAL_BLOCK_SIZE;
    u64 offset = 1, count = 0;
    while (at < j->entries.size()) {
      entry& e = j->entries[at];
      const u64 n = entry_size(j, e);
      if (offset + n > 1 + ZN_JOURNAL_LOG_ROOM) break;
      u8* p = block + offset;
      p[0] = e.action;
      p[1] = e.kind;
      hx_le_put64(p + 2, e.sequence);
      if (e.kind == ZN_JOURNAL_BLOB) {
        memcpy(p + ZN_JOURNAL_ENTRY_HEAD, e.tag, j->tag_width);
      } else {
        hx_le_put32(p + ZN_JOURNAL_ENTRY_HEAD, e.cluster);
      }
      e.written = 0;
      offset += n;
      count++;
      at++;
    }
    HX_ASSERT(count <= 255, "Too many entries!");
    block[0] = static_cast<u8>(count);
    seal(block);
    sg_add_block(chain, block + ZN_JOURNAL_DIGEST_AT, 16);
  }
  u8* header = file.data();
  hx_le_put32(header, ZN_JOURNAL_MAGIC);
  hx_le_put16(header + 4, ZN_JOURNAL_VERSION);
  memcpy(header + ZN_JOURNAL_CHAIN_AT, sg_get_answer(chain), 16);
  seal(header);
  sg_destroy(chain);
  return file;
}

u64 write_file(zn_journal* j, log_object* log) {
  // The temporary is made (or one an interrupted write left emptied) by a
  // plain create: the disk array's own create would sync the directory for
  // a name nobody needs to survive; the rename's directory sync makes the
  // journal's name durable.
  file_object* created = nullptr;
  u64 es = zn_wrap_file_open(j->statistics, log, 0, 1, j->temporary.c_str(),
                             FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_BINARY, &created);
  if (es == 0) es = zn_wrap_file_close(j->statistics, log, 0, 1, created);
  hx_disk_array* array = nullptr;
  if (es == 0)
    es = zn_disk_array_open(j->statistics, log, &array, nullptr, j->temporary.c_str(), "", 1, 1,
                            ZN_JOURNAL_BLOCK_SIZE, 0, 0, nullptr);
  if (es != 0) return write_failed(j, es);

  if (j->needs_compaction) {
    compact(j->entries, j->tag_width, j->sorted);
    j->needs_compaction = false;
    j->sorted = j->entries.size();
  }
  // Header and logs go down in one write: the temporary is invisible until
  // the rename, so the order of its blocks does not matter to a crash.
  const std::vector<u8> file = pack_file(j);
  const u64 blocks = file.size() / ZN_JOURNAL_BLOCK_SIZE;
  es = zn_disk_array_write_blocks(j->statistics, log, array, file.data(), 0, blocks, nullptr);
  if (es == 0) j->pending = 0;
  // The close syncs the file (every array file syncs as it closes), so no
  // sync of its own before it.
  const u64 close_es = zn_disk_array_close(j->statistics, log, array);
  es = es != 0 ? es_merge(es, close_es) : close_es;
  // The disk array's rename syncs the directory holding the new name, so
  // the journal's entry is durable before an add returns.
  if (es == 0) es = zn_disk_array_rename(j->temporary.c_str(), j->name.c_str(), "", 1);
  if (es != 0) return write_failed(j, es);

  const u64 size = file.size();
  const u64 previous = j->size.load(std::memory_order_relaxed);
  zn_statistics_add(j->statistics, log, ZN_STAT_DISK,
                    static_cast<i64>(size) - static_cast<i64>(previous));
  j->size.store(size, std::memory_order_relaxed);
  return 0;
}

// ------------------------------------------------------------ the reader

// Parses one sealed log's entries onto the list.
u64 parse_log(zn_journal* j, const u8* block) {
  const u64 count = block[0];
  u64 at = 1;
  for (u64 i = 0; i < count; i++) {
    if (at + ZN_JOURNAL_ENTRY_HEAD > ZN_JOURNAL_DIGEST_AT) return corrupt("C2D05E39");
    const u8* p = block + at;
    entry e{};
    e.action = p[0];
    e.kind = p[1];
    e.written = 0;
    e.sequence = hx_le_get64(p + 2);
    // A digest only says the log was not damaged by accident: a log sealed
    // over an unknown action or kind is refused, never trusted.
    if (e.action > ZN_JOURNAL_REMOVE || e.kind > ZN_JOURNAL_CLUSTER) return corrupt("4E6A0B17");
    const u64 n = entry_size(j, e);
    if (at + n > ZN_JOURNAL_DIGEST_AT) return corrupt("C2D05E39");
    if (e.kind == ZN_JOURNAL_BLOB) {
      memcpy(e.tag, p + ZN_JOURNAL_ENTRY_HEAD, j->tag_width);
    } else {
      e.cluster = hx_le_get32(p + ZN_JOURNAL_ENTRY_HEAD);
    }
    if (e.action == ZN_JOURNAL_REMOVE) j->needs_compaction = true;
    j->entries.push_back(e);
    at += n;
  }
  return 0;
}

u64 read_file(zn_journal* j, log_object* log, hx_disk_array* array) {
  const u64 blocks = zn_disk_array_get_block_count(array);
  if (blocks == 0) return corrupt("59FDD5CA");
  u8 block[ZN_JOURNAL_BLOCK_SIZE];
  bool short_read = false;
  u64 es = zn_disk_array_read_blocks(j->statistics, log, array, block, &short_read, 0, 1);
  if (es != 0) return es;
  if (short_read) return corrupt("59FDD5CA");
  if (!zn_wrap_md5_matches(block, ZN_JOURNAL_DIGEST_AT, block + ZN_JOURNAL_DIGEST_AT))
    return corrupt("F7447DB1");
  u16 version = 1;
  if (hx_le_get32(block) != 1) {
    if (hx_le_get32(block) != ZN_JOURNAL_MAGIC) return corrupt("EB3CEDAB");
    version = hx_le_get16(block + 4);
    if (version > ZN_JOURNAL_VERSION) {
      es = es_create(ZN_ERROR_VERSION_TOO_NEW, "Unknown journal file format.");
      es_add(es, "You need a newer version of this program to read this Zarnel.");
      return es;
    }
  }
  u8 stored_chain[16];
  memcpy(stored_chain, block + ZN_JOURNAL_CHAIN_AT, 16);

  signature* chain = sg_create(kMd5);
  for (u64 b = 1; b < blocks && es == 0; b++) {
    short_read = false;
    es = zn_disk_array_read_blocks(j->statistics, log, array, block, &short_read, b, 1);
    if (es != 0) break;
    if (short_read) {
      es = corrupt("E9193E1D");
    } else if (!zn_wrap_md5_matches(block, ZN_JOURNAL_DIGEST_AT, block + ZN_JOURNAL_DIGEST_AT)) {
      es = corrupt("DB5BB5A5");
    } else {
      sg_add_block(chain, block + ZN_JOURNAL_DIGEST_AT, 16);
      es = parse_log(j, block);
    }
  }
  if (es == 0 && version >= 2 && memcmp(sg_get_answer(chain), stored_chain, 16) != 0)
    es = corrupt("1A1B1430");
  sg_destroy(chain);
  return es;
}

zn_journal* make(const char* file_name, const zn_settings* settings, zn_statistics* s) {
  zn_journal* j = new zn_journal();
  j->mag1 = ZN_JOURNAL_MAG1;
  j->mag2 = ZN_JOURNAL_MAG2;
  j->statistics = s;
  j->tag_width = zn_settings_get_tag_width(settings);
  j->limit = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_JournalFileSize_));
  j->name = file_name;
  j->temporary = j->name + ".tmp";
  return j;
}

void free_journal(zn_journal* j) {
  j->mag1 = ~ZN_JOURNAL_MAG1;
  j->mag2 = ~ZN_JOURNAL_MAG2;
  delete j;
}

}  // namespace

// ------------------------------------------------------------ create, check, close

u64 zn_journal_open(const char* file_name, log_object* log, const zn_settings* settings,
                    zn_statistics* s, bool no_read, zn_journal** out) {
  *out = nullptr;
  zn_journal* j = make(file_name, settings, s);

  // What an interrupted write left never replaced the journal: drop it.
  u64 es = zn_disk_array_delete(s, log, j->temporary.c_str(), "", 1);
  if (es != 0) {
    free_journal(j);
    return es;
  }
  bool exists = false;
  es = zn_disk_array_exists(s, log, j->name.c_str(), "", 1, &exists);
  const bool create = es == 0 && !exists;
  if (create) es = zn_journal_write(j, log);
  hx_disk_array* array = nullptr;
  bool repaired = false;
  if (es == 0)
    es = zn_disk_array_open(s, log, &array, nullptr, j->name.c_str(), "", 1, 1,
                            ZN_JOURNAL_BLOCK_SIZE, 0, 0, &repaired);
  if (es != 0) {
    // A journal this open made and cannot use is not left behind, nor
    // counted in the store's disk use.
    if (create) {
      const u64 delete_es = zn_disk_array_delete(s, log, j->name.c_str(), "", 1);
      if (delete_es != 0) es_free(delete_es);
      zn_statistics_subtract(s, log, ZN_STAT_DISK,
                             static_cast<i64>(j->size.load(std::memory_order_relaxed)));
    }
    free_journal(j);
    return es;
  }
  j->size.store(zn_disk_array_get_size(array), std::memory_order_relaxed);
  if (!no_read) {
    if (repaired && exists)
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "The journal file is incomplete, using partial journal.");
    es = read_file(j, log, array);
    // New entries must number above every entry read, or a remove could
    // sort before the add it cancels.
    j->next_sequence = highest_next(j->entries);
  }
  const u64 close_es = zn_disk_array_close(s, log, array);
  es = es != 0 ? es_merge(es, close_es) : close_es;
  if (es != 0) {
    free_journal(j);
    return es;
  }
  *out = j;
  return 0;
}

u64 zn_journal_open_compacted(const char* file_name, log_object* log, const zn_settings* settings,
                              zn_statistics* s, bool no_compaction, zn_journal** out) {
  const u64 es = zn_journal_open(file_name, log, settings, s, false, out);
  if (es != 0 || no_compaction) return es;
  zn_journal* j = *out;
  compact(j->entries, j->tag_width, 0);
  j->needs_compaction = false;
  j->sorted = j->entries.size();
  j->next_sequence = zn_journal_next_sequence(j);
  return 0;
}

u64 zn_journal_reset(const char* file_name, log_object* log, const zn_settings* settings,
                     zn_statistics* s) {
  zn_journal* j = nullptr;
  const u64 es = zn_journal_open(file_name, log, settings, s, true, &j);
  if (es != 0) return es;
  j->next_sequence = zn_journal_next_sequence(j);
  return zn_journal_close(j, log, false);
}

void zn_journal_check(const zn_journal* journal) {
  HX_ASSERT(journal != nullptr, "Journal is NULL.");
  HX_ASSERT(journal->mag1 == ZN_JOURNAL_MAG1, "Journal mag1.");
  HX_ASSERT(journal->mag2 == ZN_JOURNAL_MAG2, "Journal mag2.");
}

u64 zn_journal_close(zn_journal* journal, log_object* log, bool no_write) {
  if (journal == nullptr) return 0;
  zn_journal_check(journal);
  const u64 es = no_write ? 0 : zn_journal_write(journal, log);
  free_journal(journal);
  return es;
}

// ------------------------------------------------------------ changes

u64 zn_journal_add_blob(zn_journal* journal, log_object* log, const u8* tag) {
  zn_journal_check(journal);
  append(journal, ZN_JOURNAL_ADD, ZN_JOURNAL_BLOB, tag, 0);
  return zn_journal_write(journal, log);
}

u64 zn_journal_add_blobs(zn_journal* journal, log_object* log, const array_t* tags) {
  zn_journal_check(journal);
  const u64 n = array_get_length(tags);
  if (n == 0) return 0;
  HX_ASSERT(array_get_element_size(tags) == journal->tag_width, "Bad entry size.");
  for (u64 i = 0; i < n; i++)
    append(journal, ZN_JOURNAL_ADD, ZN_JOURNAL_BLOB,
           static_cast<const u8*>(array_get_element(tags, i)), 0);
  return zn_journal_write(journal, log);
}

u64 zn_journal_add_clusters(zn_journal* journal, log_object* log, const array_t* numbers) {
  zn_journal_check(journal);
  HX_ASSERT(array_get_element_size(numbers) == 4, "Array is wrong type.");
  const u64 n = array_get_length(numbers);
  if (n == 0) return 0;
  for (u64 i = 0; i < n; i++) {
    u32 number;
    memcpy(&number, array_get_element(numbers, i), 4);
    append(journal, ZN_JOURNAL_ADD, ZN_JOURNAL_CLUSTER, nullptr, number);
  }
  return zn_journal_write(journal, log);
}

void zn_journal_remove_blob(zn_journal* journal, const u8* tag) {
  zn_journal_check(journal);
  append(journal, ZN_JOURNAL_REMOVE, ZN_JOURNAL_BLOB, tag, 0);
}

void zn_journal_remove_cluster(zn_journal* journal, u32 number) {
  zn_journal_check(journal);
  append(journal, ZN_JOURNAL_REMOVE, ZN_JOURNAL_CLUSTER, nullptr, number);
}

void zn_journal_remove_clusters(zn_journal* journal, const array_t* numbers) {
  zn_journal_check(journal);
  HX_ASSERT(array_get_element_size(numbers) == 4, "Array is wrong type.");
  for (u64 i = 0; i < array_get_length(numbers); i++) {
    u32 number;
    memcpy(&number, array_get_element(numbers, i), 4);
    append(journal, ZN_JOURNAL_REMOVE, ZN_JOURNAL_CLUSTER, nullptr, number);
  }
}

u64 zn_journal_clear(zn_journal* journal, log_object* log) {
  zn_journal_check(journal);
  journal->entries.clear();
  journal->pending = 0;
  journal->needs_compaction = false;
  journal->sorted = 0;
  return zn_journal_write(journal, log);
}

u64 zn_journal_flush(zn_journal* journal, log_object* log) {
  zn_journal_check(journal);
  if (journal->pending == 0) return 0;
  return zn_journal_write(journal, log);
}

u64 zn_journal_write(zn_journal* journal, log_object* log) {
  zn_journal_check(journal);
  const u64 start = hx_metrics_get_time();
  const u64 es = write_file(journal, log);
  if (hx_metrics_is_initialised()) hx_metrics_record_duration("journal write", start);
  return es;
}

// ------------------------------------------------------------ getters

bool zn_journal_has_blob(const zn_journal* journal, const u8* tag) {
  zn_journal_check(journal);
  for (const entry& e : compacted_copy(journal))
    if (e.kind == ZN_JOURNAL_BLOB && memcmp(e.tag, tag, journal->tag_width) == 0) return true;
  return false;
}

bool zn_journal_has_cluster(const zn_journal* journal, u32 number) {
  zn_journal_check(journal);
  for (const entry& e : compacted_copy(journal))
    if (e.kind == ZN_JOURNAL_CLUSTER && e.cluster == number) return true;
  return false;
}

array_t* zn_journal_get_blob_tags(const zn_journal* journal) {
  zn_journal_check(journal);
  array_t* out = array_create(journal->tag_width);
  const entry* previous = nullptr;
  const std::vector<entry> list = compacted_copy(journal);
  for (const entry& e : list) {
    if (e.kind != ZN_JOURNAL_BLOB) continue;
    if (previous != nullptr && memcmp(previous->tag, e.tag, journal->tag_width) == 0) continue;
    array_append(out, e.tag);
    previous = &e;
  }
  return out;
}

array_t* zn_journal_get_cluster_numbers(const zn_journal* journal) {
  zn_journal_check(journal);
  array_t* out = array_create(4);
  u32 previous = 0;  // so that cluster 0 at the start is skipped
  for (const entry& e : compacted_copy(journal)) {
    if (e.kind != ZN_JOURNAL_CLUSTER || e.cluster == previous) continue;
    array_append(out, &e.cluster);
    previous = e.cluster;
  }
  return out;
}

bool zn_journal_is_empty(const zn_journal* journal) {
  zn_journal_check(journal);
  return compacted_copy(journal).empty();
}

bool zn_journal_is_full(const zn_journal* journal) {
  zn_journal_check(journal);
  return journal->size.load(std::memory_order_relaxed) >= journal->limit;
}

u64 zn_journal_get_size(const zn_journal* journal) {
  zn_journal_check(journal);
  return journal->size.load(std::memory_order_relaxed);
}

u64 zn_journal_next_sequence(const zn_journal* journal) {
  zn_journal_check(journal);
  return highest_next(journal->entries);
}

u64 zn_journal_entry_count(const zn_journal* journal) {
  zn_journal_check(journal);
  return journal->entries.size();
}

zn_journal_entry_view zn_journal_entry_at(const zn_journal* journal, u64 i) {
  zn_journal_check(journal);
  HX_ASSERT(i < journal->entries.size(), "Out of bounds.");
  const entry& e = journal->entries[i];
  return {e.action, e.kind, e.written == 1, e.cluster, e.tag, e.sequence};
}
