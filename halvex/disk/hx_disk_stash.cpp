#include "halvex/disk/hx_disk_stash.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_disk_stash_internal.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"

namespace {

std::atomic<u64> g_journal_limit{HX_DISK_STASH_JOURNAL_LIMIT};

std::string data_path(const char* prefix) { return std::string(prefix) + ".dat"; }
std::string journal_path(const char* prefix) { return std::string(prefix) + "_journal.dat"; }

void stash_log(log_object* lg, u32 level, const char* format, const char* a, const char* b = "") {
  if (lg != nullptr) log_printf(lg, level, __FILE__, "", __LINE__, format, a, b);
}

u64 corrupt(const char* text) { return es_create(HX_DISK_STASH_CORRUPT, "%s", text); }

// The fields of a header area that passed its checks.
struct stash_headers {
  u32 version = 0;
  u32 block_size = 0;
  u32 header_blocks = 0;
  u32 user_header_size = 0;
  u64 block_count = 0;
  hx_free_list* main_list = nullptr;
  hx_block user_header{nullptr, 0};
};

void headers_free(stash_headers* h) {
  if (h->main_list != nullptr) hx_free_list_destroy(h->main_list);
  h->main_list = nullptr;
  if (h->user_header.address != nullptr) hx_block_free_data(&h->user_header);
}

// Reads and checks the header area of `source` (the data file, or the
// journal during recovery). Every size taken from the file is checked in 64
// bits against the file's real length before anything is allocated for it.
u64 read_headers(hx_array_file* source, hx_array_file* partner, bool is_data, iostat* s,
                 log_object* lg, const char* display, stash_headers* out) {
  hx_array_file_set_block_size(source, HX_DISK_STASH_PRIMARY_SIZE);
  if (hx_array_file_get_stored_blocks(source) < 1) return corrupt("Disk stash corrupt, too small.");
  u8 primary[HX_DISK_STASH_PRIMARY_SIZE];
  bool short_read = false;
  u64 es = hx_array_file_read_blocks(source, s, 0, 1, &short_read, primary);
  if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
  es = hx_disk_stash_check_primary(primary, "Disk stash primary header corrupt.");
  if (es) return es;
  u32 version = hx_le_get32(primary);
  u32 block_size = hx_le_get32(primary + 4);
  u32 hb = hx_le_get32(primary + 8);
  u32 user_size = hx_le_get32(primary + 16);
  u64 block_count = hx_le_get64(primary + 20);
  u64 area = u64{hb} * block_size;
  if (area < u64{user_size} + 180) return corrupt("Disk stash header size mismatch.");
  if (block_size <= 71) return corrupt("Disk stash header corrupt, blocks too small.");
  // Below hb the free list's range would be empty and N - 1 would wrap;
  // N·B past 64 bits would wrap every offset computed from it.
  if (block_count < hb || block_count > ~u64{0} / block_size)
    return corrupt("Disk stash header corrupt, block count out of range.");
  hx_array_file_set_block_size(source, block_size);
  if (hx_array_file_get_stored_blocks(source) < hb)
    return corrupt("Disk stash corrupt, too small.");

  if (is_data) {
    bool cut = false;
    u64 bytes_cut = 0;
    es = hx_array_file_trim_partial_block(source, s, &cut, &bytes_cut);
    if (es == 0 && hx_array_file_get_stored_blocks(source) > block_count) {
      es = hx_array_file_truncate(source, s, block_count);
      cut = true;
    }
    if (es == 0 && hx_array_file_get_allocated_blocks(source) < block_count)
      es = hx_array_file_set_allocation(source, s, block_count);
    if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_WRITE);
    if (cut) stash_log(lg, LOG_WARNING, "Ignoring excess trailing bytes in %s.", display);
  }

  u8* bytes = static_cast<u8*>(mb_allocate(area));
  short_read = false;
  es = hx_array_file_read_blocks(source, s, 0, hb, &short_read, bytes);
  if (es) {
    mb_free(bytes);
    return hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
  }
  if (!hx_disk_stash_sealed(bytes + HX_DISK_STASH_PRIMARY_SIZE,
                            area - HX_DISK_STASH_PRIMARY_SIZE)) {
    mb_free(bytes);
    return corrupt("Disk stash extended header corrupt.");
  }
  hx_block list_region{bytes + HX_DISK_STASH_PRIMARY_SIZE + user_size,
                       area - HX_DISK_STASH_PRIMARY_SIZE - user_size - 16};
  es = hx_free_list_deserialise(&out->main_list, &list_region, hb, block_count - 1);
  if (es) {
    mb_free(bytes);
    es_set_code(es, HX_DISK_STASH_CORRUPT);
    return es;
  }
  if (user_size != 0) {
    hx_block_init_zeroed(&out->user_header, user_size);
    std::memcpy(out->user_header.address, bytes + HX_DISK_STASH_PRIMARY_SIZE, user_size);
  }
  mb_free(bytes);
  hx_array_file_set_block_size(partner, block_size);
  out->version = version;
  out->block_size = block_size;
  out->header_blocks = hb;
  out->user_header_size = user_size;
  out->block_count = block_count;
  return 0;
}

void free_record(hx_disk_stash_overflow* rec) {
  if (rec->list != nullptr) hx_free_list_destroy(rec->list);
  hx_guard_clear(rec, HX_DISK_STASH_OVERFLOW_MAG1, HX_DISK_STASH_OVERFLOW_MAG2);
  mb_free(rec);
}

hx_disk_stash_overflow* new_record(u64 index, bool modified, hx_free_list* list) {
  HX_ASSERT(index != 0, "Attempt to create overflow at index 0.");
  auto* rec = static_cast<hx_disk_stash_overflow*>(mb_allocate(sizeof(hx_disk_stash_overflow)));
  hx_guard_set(rec, HX_DISK_STASH_OVERFLOW_MAG1, HX_DISK_STASH_OVERFLOW_MAG2);
  rec->index = index;
  rec->modified = modified;
  rec->list = list;
  return rec;
}

void check_record(const hx_disk_stash_overflow* rec) {
  HX_GUARD_CHECK(rec, HX_DISK_STASH_OVERFLOW_MAG1, HX_DISK_STASH_OVERFLOW_MAG2, "NULL overflow.",
                 "Mag1.", "Mag2.");
}

void drop_placeholders(hx_disk_stash* stash) {
  if (!stash->overflows.empty() && stash->overflows.front()->list == nullptr)
    hx_disk_stash_drop_overflows(stash);
}

void close_files(hx_array_file* data, hx_array_file* journal, iostat* s, log_object* lg) {
  for (hx_array_file* af : {journal, data}) {
    if (af == nullptr) continue;
    u64 es = hx_array_file_destroy(af, s, lg);
    if (es) {
      if (lg != nullptr)
        log_printf_errstack(lg, LOG_DEBUG, es, __FILE__, "", __LINE__, "Closing disk stash file.");
      es_free(es);
    }
  }
}

void stash_free(hx_disk_stash* stash) {
  if (stash->journal_cache.address != nullptr) mb_aligned_free(stash->journal_cache.address);
  hx_disk_stash_drop_overflows(stash);
  if (stash->main_list != nullptr) hx_free_list_destroy(stash->main_list);
  hx_guard_clear(stash, HX_DISK_STASH_MAG1, HX_DISK_STASH_MAG2);
  stash->~hx_disk_stash();
  mb_free(stash);
}

}  // namespace

// ------------------------------------------------------------ shared with the journal

u64 hx_disk_stash_io_code(u64 es, u32 code) {
  u32 under = es_code(es);
  es_set_code(es, under == ES_OUT_OF_SPACE       ? HX_DISK_STASH_NO_SPACE
                  : under == ES_OUT_OF_RESOURCES ? HX_DISK_STASH_NO_MEMORY
                                                 : code);
  return es;
}

void hx_disk_stash_seal(u8* bytes, u64 length) {
  sf_md5_buffer(bytes, length - 16, bytes + length - 16);
}

bool hx_disk_stash_sealed(const u8* bytes, u64 length) {
  u8 digest[16];
  sf_md5_buffer(bytes, length - 16, digest);
  return std::memcmp(digest, bytes + length - 16, 16) == 0;
}

u64 hx_disk_stash_check_primary(const u8* primary, const char* corrupt_text) {
  if (!hx_disk_stash_sealed(primary, HX_DISK_STASH_PRIMARY_SIZE)) return corrupt(corrupt_text);
  if (hx_le_get32(primary + 12) != 0)
    return corrupt("Disk stash primary header contains invalid magic number.");
  return 0;
}

void hx_disk_stash_lay_header_area(const hx_disk_stash* stash, u8* area) {
  u32 block_size = hx_array_file_get_block_size(stash->data);
  u64 length = u64{stash->header_blocks} * block_size;
  std::memset(area, 0, HX_DISK_STASH_PRIMARY_SIZE);
  hx_le_put32(area, stash->version);
  hx_le_put32(area + 4, block_size);
  hx_le_put32(area + 8, stash->header_blocks);
  hx_le_put32(area + 16, stash->user_header_size);
  hx_le_put64(area + 20, stash->block_count);
  hx_disk_stash_seal(area, HX_DISK_STASH_PRIMARY_SIZE);
  u64 list_at = HX_DISK_STASH_PRIMARY_SIZE + stash->user_header_size;
  HX_ASSERT(list_at + 16 <= length, "Total header size length error.");
  hx_block list_region{area + list_at, length - list_at - 16};
  hx_free_list_serialise(stash->main_list, &list_region);
  hx_disk_stash_seal(area + HX_DISK_STASH_PRIMARY_SIZE, length - HX_DISK_STASH_PRIMARY_SIZE);
}

void hx_disk_stash_drop_overflows(hx_disk_stash* stash) {
  for (hx_disk_stash_overflow* rec : stash->overflows) free_record(rec);
  stash->overflows.clear();
}

u32 hx_disk_stash_modified_overflows(const hx_disk_stash* stash) {
  u32 c = 0;
  while (c < stash->overflows.size() && stash->overflows[c]->modified) c++;
  return c;
}

u64 hx_disk_stash_load_overflows(hx_disk_stash* stash, iostat* s) {
  hx_free_list* main = stash->main_list;
  HX_ASSERT(main->min_index == stash->header_blocks, "Free list out of sync with header size.");
  HX_ASSERT(main->max_index == stash->block_count - 1, "Free list out of sync with file size.");
  drop_placeholders(stash);
  u32 block_size = hx_array_file_get_block_size(stash->data);
  u64 count = main->active;
  u64 next = main->overflow_index;
  std::unordered_set<u64> seen;
  // Every index the free lists hold, and every overflow block, built only
  // when a list is read from disk: a read list must not repeat one of them,
  // or two owners would be handed one block.
  std::unordered_set<u64> taken;
  bool taken_built = false;
  for (size_t pos = 0; next != 0 && count < stash->cache_target; pos++) {
    // A chain that names a block twice would go round for ever.
    if (!seen.insert(next).second)
      return corrupt("Disk stash free list corrupt, overflow chain names a block twice.");
    if (pos < stash->overflows.size()) {
      hx_disk_stash_overflow* rec = stash->overflows[pos];
      HX_ASSERT(rec->index == next, "Overflow list inconsistent.");
      count += rec->list->active;
      next = rec->list->overflow_index;
      continue;
    }
    // Blocks at or past the committed count are not in the file.
    if (next >= stash->committed_block_count)
      return corrupt("Disk stash free list corrupt, read reference out of range.");
    if (!taken_built) {
      taken.insert(main->entries, main->entries + main->active);
      for (const hx_disk_stash_overflow* rec : stash->overflows) {
        taken.insert(rec->index);
        taken.insert(rec->list->entries, rec->list->entries + rec->list->active);
      }
      taken_built = true;
    }
    if (!taken.insert(next).second)
      return corrupt("Disk stash free list corrupt, an index is listed twice.");
    std::vector<u8> block(block_size, 0);
    bool short_read = false;
    u64 es = hx_array_file_read_blocks(stash->data, s, next, 1, &short_read, block.data());
    if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
    if (!hx_disk_stash_sealed(block.data(), block_size))
      return corrupt("Disk stash free list overflow corrupt.");
    hx_block region{block.data(), block_size - 16u};
    hx_free_list* list = nullptr;
    es = hx_free_list_deserialise(&list, &region, stash->header_blocks, stash->block_count - 1);
    if (es) {
      es_set_code(es, HX_DISK_STASH_CORRUPT);
      return es;
    }
    for (u32 i = 0; i < list->active; i++) {
      if (!taken.insert(list->entries[i]).second) {
        hx_free_list_destroy(list);
        return corrupt("Disk stash free list corrupt, an index is listed twice.");
      }
    }
    stash->overflows.push_back(new_record(next, false, list));
    count += list->active;
    next = list->overflow_index;
  }
  return 0;
}

// ------------------------------------------------------------ limits

void hx_disk_stash_set_journal_limit(u64 bytes) {
  // Only ever lowered: L is stored in 32 bits.
  g_journal_limit =
      bytes == 0 ? HX_DISK_STASH_JOURNAL_LIMIT : std::min(bytes, HX_DISK_STASH_JOURNAL_LIMIT);
}

u64 hx_disk_stash_get_journal_limit() { return g_journal_limit; }

// ------------------------------------------------------------ create

u64 hx_disk_stash_create(const char* data_affinity, const char* journal_affinity,
                         const char* prefix, const hx_block* user_header, u32 block_size,
                         u32 free_list_size, u32 initial_free, iostat* s, u64* header_size,
                         log_object* lg) {
  u64 user_size = user_header != nullptr ? user_header->length : 0;
  HX_ASSERT(block_size >= 72, "Block size too small.");
  HX_ASSERT(header_size != nullptr, "NULL stash size pointer.");
  HX_ASSERT(free_list_size >= 4, "Free list size too small.");
  *header_size = 0;
  u64 hb = (user_size + 8 * u64{free_list_size} + 147) / block_size + 1;
  u64 area = hb * block_size;
  HX_ASSERT(area >= user_size + 180 && area <= 0xFFFFFFFFu, "Header too short.");

  hx_free_list* list =
      hx_free_list_create_for_buffer(static_cast<u32>(area - user_size - 124), hb, ~u64{0});
  u64 free_blocks = std::min<u64>(initial_free, list->capacity);
  std::string data = data_path(prefix);
  u64 es =
      hx_array_file_create_file(s, data.c_str(), block_size, hb + free_blocks, data_affinity, lg);
  hx_array_file* af = nullptr;
  if (es == 0) es = hx_array_file_create(data.c_str(), block_size, false, true, s, &af);
  if (es) {
    hx_free_list_destroy(list);
    es_add(es, "Unable to create disk stash %s.", data.c_str());
    return hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
  }
  hx_free_list_push_range(list, hb, free_blocks);

  u8* bytes = static_cast<u8*>(mb_allocate(area));
  std::memset(bytes, 0, area);
  hx_le_put32(bytes, HX_DISK_STASH_VERSION);
  hx_le_put32(bytes + 4, block_size);
  hx_le_put32(bytes + 8, static_cast<u32>(hb));
  hx_le_put32(bytes + 16, static_cast<u32>(user_size));
  hx_le_put64(bytes + 20, hb + free_blocks);
  hx_disk_stash_seal(bytes, HX_DISK_STASH_PRIMARY_SIZE);
  if (user_size != 0)
    std::memcpy(bytes + HX_DISK_STASH_PRIMARY_SIZE, user_header->address, user_size);
  hx_block list_region{bytes + HX_DISK_STASH_PRIMARY_SIZE + user_size,
                       area - HX_DISK_STASH_PRIMARY_SIZE - user_size - 16};
  hx_free_list_serialise(list, &list_region);
  hx_disk_stash_seal(bytes + HX_DISK_STASH_PRIMARY_SIZE, area - HX_DISK_STASH_PRIMARY_SIZE);
  hx_free_list_destroy(list);

  // The new file reserves nothing yet: reserve the whole stash first.
  es = hx_array_file_set_allocation(af, s, hb + free_blocks);
  if (es == 0) es = hx_array_file_write_blocks(af, s, 0, hb, bytes);
  mb_free(bytes);
  // The header must be durable before the caller is told the stash exists.
  if (es == 0) es = hx_array_file_sync(af);
  es = es_merge(es, hx_array_file_destroy(af, s, lg));
  if (es) {
    es_add(es, "Unable to create disk stash %s.", data.c_str());
    return hx_disk_stash_io_code(es, HX_DISK_STASH_WRITE);
  }
  *header_size = area;
  std::string journal = journal_path(prefix);
  es = hx_array_file_create_file(s, journal.c_str(), block_size, 0, journal_affinity, lg);
  if (es) {
    es_add(es, "Unable to create disk stash %s.", journal.c_str());
    return hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
  }
  return 0;
}

// ------------------------------------------------------------ open

u64 hx_disk_stash_open(const char* journal_affinity, const char* prefix, bool recover,
                       u32 cache_target, u32 growth, const char* display_name, iostat* s,
                       log_object* lg, hx_disk_stash** out, hx_block* user_header,
                       bool* journal_existed, bool* used_journal, hx_block* journal_header) {
  HX_ASSERT(out != nullptr, "Passed NULL stash handle.");
  HX_ASSERT(user_header != nullptr, "Passed NULL user header handle.");
  HX_ASSERT(journal_header != nullptr, "Passed NULL journal header handle.");
  HX_ASSERT(used_journal != nullptr, "Passed NULL used journal pointer.");
  HX_ASSERT(journal_existed != nullptr, "Passed NULL journal existed pointer.");
  HX_ASSERT(lg != nullptr, "Passed NULL log object.");
  *out = nullptr;
  *user_header = hx_block{nullptr, 0};
  *journal_header = hx_block{nullptr, 0};
  *journal_existed = false;
  *used_journal = false;
  const char* display = display_name != nullptr ? display_name : prefix;
  std::string data = data_path(prefix);
  std::string journal = journal_path(prefix);

  hx_array_file* data_af = nullptr;
  hx_array_file* journal_af = nullptr;
  hx_disk_stash* stash = nullptr;
  stash_headers headers;
  u64 es = hx_array_file_create(data.c_str(), HX_DISK_STASH_PRIMARY_SIZE, false, true, s, &data_af);
  if (es) es = hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
  if (es == 0) {
    bool exists = false;
    u64 size = 0;
    es = hx_io_file_exists(s, lg, 0, journal.c_str(), &exists);
    if (es == 0 && exists) es = file_get_size_by_name(journal.c_str(), journal.size(), true, &size);
    if (es) {
      es = hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
    } else if (exists && size > 0) {
      *journal_existed = true;
    } else {
      es = hx_array_file_create_file(s, journal.c_str(), HX_DISK_STASH_PRIMARY_SIZE, 0,
                                     journal_affinity, lg);
      if (es) es = hx_disk_stash_io_code(es, HX_DISK_STASH_WRITE);
    }
  }
  if (es == 0) {
    es = hx_array_file_create(journal.c_str(), HX_DISK_STASH_PRIMARY_SIZE, false, true, s,
                              &journal_af);
    if (es) es = hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
  }

  bool recovering = false;
  if (es == 0) {
    es = read_headers(data_af, journal_af, true, s, lg, display, &headers);
    if (es && es_code(es) == HX_DISK_STASH_CORRUPT && recover && *journal_existed) {
      headers_free(&headers);
      u64 again = read_headers(journal_af, data_af, false, s, lg, display, &headers);
      if (again) {
        headers_free(&headers);
        es_free(again);
      } else {
        log_printf(lg, LOG_DEBUG, __FILE__, "", __LINE__, "%s using journal, error was: %s",
                   display, es_text(es, ES_LAYOUT_LINE));
        es_free(es);
        es = 0;
        recovering = true;
      }
    }
  }
  if (es == 0) {
    void* block = mb_allocate(sizeof(hx_disk_stash));
    stash = new (block) hx_disk_stash{};
    hx_guard_set(stash, HX_DISK_STASH_MAG1, HX_DISK_STASH_MAG2);
    stash->version = headers.version;
    stash->main_list = headers.main_list;
    headers.main_list = nullptr;
    stash->cache_target = cache_target;
    stash->committed_block_count = headers.block_count;
    stash->block_count = headers.block_count;
    stash->journal = journal_af;
    stash->data = data_af;
    journal_af = data_af = nullptr;
    u32 capacity = stash->main_list->capacity;
    stash->growth_blocks = growth != 0 && growth <= capacity ? growth : capacity;
    stash->header_blocks = headers.header_blocks;
    stash->user_header_size = headers.user_header_size;
  }
  if (es == 0 && recovering) {
    log_printf(lg, LOG_WARNING, __FILE__, "", __LINE__,
               "%s header corrupt. Attempting to apply journal.", display);
    es = hx_disk_stash_read_journal(stash, s, nullptr);
    if (es == 0) es = hx_disk_stash_replay(stash, s);
    if (es) {
      log_printf(lg, LOG_DEBUG, __FILE__, "", __LINE__, "%s failed to be repaired with journal.",
                 display);
    } else {
      log_printf(lg, LOG_NOTICE, __FILE__, "", __LINE__, "%s journal applied.", display);
      *used_journal = true;
    }
  }
  bool journal_valid = false;
  if (es == 0 && *journal_existed) {
    u64 jes = hx_disk_stash_read_journal(stash, s, journal_header);
    if (jes) {
      log_printf(lg, LOG_DEBUG, __FILE__, "", __LINE__, "%s journal error: %s", display,
                 es_text(jes, ES_LAYOUT_LINE));
      es_free(jes);
    }
    journal_valid = jes == 0;
  }
  if (es == 0) es = hx_disk_stash_load_overflows(stash, s);
  // A commit cut short while it wrote its blocks may have put a user block
  // where the old header area still names an overflow list: the old state
  // cannot load, the journal holds the new one whole. Finish the commit.
  if (es != 0 && es_code(es) == HX_DISK_STASH_CORRUPT && recover && journal_valid) {
    log_printf(lg, LOG_WARNING, __FILE__, "", __LINE__,
               "%s free list corrupt. Attempting to apply journal.", display);
    u64 again = hx_disk_stash_read_journal(stash, s, nullptr);
    if (again == 0) again = hx_disk_stash_replay(stash, s);
    if (again) {
      log_printf(lg, LOG_DEBUG, __FILE__, "", __LINE__, "%s failed to be repaired with journal.",
                 display);
      es_free(again);
    } else {
      log_printf(lg, LOG_NOTICE, __FILE__, "", __LINE__, "%s journal applied.", display);
      es_free(es);
      es = 0;
      *used_journal = true;
      recovering = true;
    }
  }
  if (es == 0) {
    // After a replay the header area is the journal's: hand out that one.
    if (recovering) {
      headers_free(&headers);
      if (stash->user_header_size != 0) {
        hx_block_init_zeroed(&headers.user_header, stash->user_header_size);
        std::memcpy(headers.user_header.address,
                    static_cast<u8*>(stash->journal_cache.address) + HX_DISK_STASH_PRIMARY_SIZE,
                    stash->user_header_size);
      }
    }
    *user_header = headers.user_header;
    *out = stash;
    return 0;
  }
  es_add(es, "Unable to open disk stash %s.", data.c_str());
  headers_free(&headers);
  if (journal_header->address != nullptr) hx_block_free_data(journal_header);
  if (stash != nullptr) {
    hx_disk_stash_close(stash, s, lg);
  } else {
    close_files(data_af, journal_af, s, lg);
  }
  return es;
}

void hx_disk_stash_close(hx_disk_stash* stash, iostat* s, log_object* lg) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  close_files(stash->data, stash->journal, s, lg);
  stash_free(stash);
}

void hx_disk_stash_close_and_delete(hx_disk_stash* stash, iostat* s, log_object* lg) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  for (hx_array_file* af : {stash->data, stash->journal}) {
    u64 es = hx_array_file_close(af, s, lg);
    if (es == 0) es = hx_array_file_delete(af);
    if (es) es_free(es);
  }
  close_files(stash->data, stash->journal, s, lg);
  stash_free(stash);
}

void hx_disk_stash_check(const hx_disk_stash* stash, hx_check_strength strength) {
  HX_GUARD_CHECK(stash, HX_DISK_STASH_MAG1, HX_DISK_STASH_MAG2, "Stash is NULL.",
                 "Header magic invalid.", "Trailer magic invalid.");
  HX_ASSERT(stash->journal != nullptr, "NULL journal.");
  HX_ASSERT(stash->data != nullptr, "NULL store.");
  if (strength == HX_CHECK_LIGHT) return;
  hx_array_file_check(stash->journal, strength);
  hx_array_file_check(stash->data, strength);
  hx_free_list_check(stash->main_list, strength);
  for (const hx_disk_stash_overflow* rec : stash->overflows) {
    check_record(rec);
    if (rec->list != nullptr) hx_free_list_check(rec->list, strength);
  }
}

// ------------------------------------------------------------ blocks

void hx_disk_stash_allocate(hx_disk_stash* stash, u64* index) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  hx_free_list* main = stash->main_list;
  if (hx_free_list_is_empty(main) && main->overflow_index != 0) {
    HX_ASSERT(!stash->overflows.empty(), "Underflowing free list not empty, but has no children.");
    hx_disk_stash_overflow* first = stash->overflows.front();
    HX_ASSERT(first->list != nullptr, "Overflow not read.");
    bool keep = true;
    hx_free_list_balance(main, first->list, &keep);
    if (keep) {
      first->modified = true;
    } else {
      // Its entries and its own block are in the main list now.
      free_record(first);
      stash->overflows.erase(stash->overflows.begin());
    }
  } else if (hx_free_list_is_empty(main)) {
    HX_ASSERT(stash->block_count == main->max_index + 1, "Block count shrunk.");
    HX_ASSERT(stash->overflows.empty(), "Empty free list has overflow.");
    u64 first_new = stash->block_count;
    stash->block_count += stash->growth_blocks;
    hx_free_list_add_max_index(main, stash->growth_blocks);
    hx_free_list_push_range(main, first_new, stash->growth_blocks);
    HX_ASSERT(main->max_index == stash->block_count - 1, "Free list has wrong max index.");
  }
  hx_free_list_pop(main, index);
  HX_ASSERT(*index >= stash->header_blocks, "Disk stash corrupt, header block reported free.");
}

void hx_disk_stash_free(hx_disk_stash* stash, u64 index) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  HX_ASSERT(index >= stash->header_blocks, "Disk stash, attempt to make header block free.");
  hx_free_list* main = stash->main_list;
  if (!hx_free_list_is_full(main)) {
    hx_free_list_push(main, index);
    return;
  }
  if (!hx_free_list_is_full_with_overflow(main)) {
    HX_ASSERT(!stash->overflows.empty(), "Overflow free list missing.");
    hx_disk_stash_overflow* first = stash->overflows.front();
    HX_ASSERT(first->list != nullptr, "Overflow not read.");
    first->modified = true;
    bool keep = true;
    hx_free_list_balance(main, first->list, &keep);
    HX_ASSERT(keep, "Overflowing free list deleted overflow.");
    hx_free_list_push(main, index);
    return;
  }
  drop_placeholders(stash);
  // Bound the cache: the last clean record is on disk and not needed to
  // meet the target.
  size_t records = stash->overflows.size();
  if (records >= 2 && !stash->overflows.back()->modified) {
    u64 held = main->active;
    for (size_t i = 0; i + 1 < records; i++) held += stash->overflows[i]->list->active;
    if (held >= stash->cache_target) {
      free_record(stash->overflows.back());
      stash->overflows.pop_back();
    }
  }
  u32 block_size = hx_array_file_get_block_size(stash->data);
  hx_free_list* list = nullptr;
  hx_free_list_create_overflow(main, block_size - 16, &list);
  HX_ASSERT(list != nullptr, "Unexpected failure to overflow.");
  stash->overflows.insert(stash->overflows.begin(), new_record(main->overflow_index, true, list));
  hx_free_list_push(main, index);
}

u64 hx_disk_stash_read(hx_disk_stash* stash, iostat* s, u64 index, const hx_block* buffer) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  HX_ASSERT(buffer->length == hx_array_file_get_block_size(stash->data), "Buffer incorrect size.");
  // The index may come from a damaged node: refuse it rather than let the
  // array file's bounds check fire.
  if (index < stash->header_blocks || index >= stash->block_count ||
      index >= hx_array_file_get_allocated_blocks(stash->data))
    return es_create(HX_DISK_STASH_CORRUPT, "Disk stash read out of range.");
  bool short_read = false;
  u64 es = hx_array_file_read_blocks(stash->data, s, index, 1, &short_read, buffer->address);
  if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
  return 0;
}

u64 hx_disk_stash_set_cache_target(hx_disk_stash* stash, u64 target, iostat* s, log_object*) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  stash->cache_target = target;
  return hx_disk_stash_load_overflows(stash, s);
}

// ------------------------------------------------------------ queries and files

u32 hx_disk_stash_get_block_size(const hx_disk_stash* stash) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  return hx_array_file_get_block_size(stash->data);
}

u64 hx_disk_stash_get_block_count(const hx_disk_stash* stash) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  return stash->block_count;
}

u32 hx_disk_stash_get_header_blocks(const hx_disk_stash* stash) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  return stash->header_blocks;
}

u64 hx_disk_stash_get_sequence(const hx_disk_stash* stash) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  return stash->sequence;
}

u64 hx_disk_stash_get_size(const hx_disk_stash* stash) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  return hx_array_file_get_length(stash->data) + hx_array_file_get_length(stash->journal);
}

u64 hx_disk_stash_get_size_by_name(const char* prefix, u64* bytes) {
  *bytes = 0;
  for (const std::string& path : {data_path(prefix), journal_path(prefix)}) {
    u64 size = 0;
    u64 es = file_get_size_by_name(path.c_str(), path.size(), true, &size);
    if (es && es_code(es) == ES_NOT_FOUND) {
      es_free(es);
      continue;
    }
    if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
    *bytes += size;
  }
  return 0;
}

bool hx_disk_stash_is_absent(const char* prefix) {
  for (const std::string& path : {data_path(prefix), journal_path(prefix)}) {
    bool exists = true;
    u64 es = hx_io_file_exists(nullptr, nullptr, 0, path.c_str(), &exists);
    if (es) es_free(es);
    if (es || exists) return false;
  }
  return true;
}

u64 hx_disk_stash_data_exists(const char* prefix, iostat* s, log_object* lg, bool* exists) {
  std::string path = data_path(prefix);
  u64 es = hx_io_file_exists(s, lg, 0, path.c_str(), exists);
  if (es) es_set_code(es, HX_DISK_STASH_READ);
  return es;
}

void hx_disk_stash_delete_files(const char* prefix) {
  for (const std::string& path : {data_path(prefix), journal_path(prefix)}) {
    u64 es = hx_io_delete_file(nullptr, 0, path.c_str(), path.size(), FT_FILE);
    if (es) es_free(es);
  }
}

u64 hx_disk_stash_rename_files(const char* old_prefix, const char* new_prefix) {
  u64 es = hx_io_rename(nullptr, 0, journal_path(old_prefix).c_str(),
                        journal_path(new_prefix).c_str(), FT_FILE);
  if (es == 0)
    es = hx_io_rename(nullptr, 0, data_path(old_prefix).c_str(), data_path(new_prefix).c_str(),
                      FT_FILE);
  if (es) es_set_code(es, HX_DISK_STASH_WRITE);
  return es;
}

u64 hx_disk_stash_rename(hx_disk_stash* stash, const char* new_prefix, log_object* lg) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  HX_ASSERT(hx_array_file_is_open(stash->data), "Disk stash store not open.");
  HX_ASSERT(hx_array_file_is_open(stash->journal), "Disk stash journal not open.");
  char* old_data = hx_array_file_get_name(stash->data);
  char* old_journal = hx_array_file_get_name(stash->journal);
  std::string new_data = data_path(new_prefix);
  std::string new_journal = journal_path(new_prefix);
  const char* failed = "Renaming disk stash %s from \"%s\" to \"%s\" failed";
  u64 es = hx_array_file_rename(stash->data, nullptr, new_data.c_str());
  if (es) {
    if (lg != nullptr)
      log_printf(lg, LOG_ERROR, __FILE__, "", __LINE__, failed, "data file", old_data,
                 new_data.c_str());
  } else {
    es = hx_array_file_rename(stash->journal, nullptr, new_journal.c_str());
    if (es) {
      if (lg != nullptr)
        log_printf(lg, LOG_ERROR, __FILE__, "", __LINE__, failed, "journal", old_journal,
                   new_journal.c_str());
      // Put the data file back, so that both files keep one prefix.
      u64 back = hx_array_file_rename(stash->data, nullptr, old_data);
      if (back) {
        if (lg != nullptr)
          log_printf(lg, LOG_ERROR, __FILE__, "", __LINE__,
                     "Renaming disk stash %s from \"%s\" to \"%s\" failed (unwinding data file "
                     "rename after failed journal rename)",
                     "data file", old_data, new_data.c_str());
        es_free(back);
      }
    }
  }
  mb_free(old_data);
  mb_free(old_journal);
  if (es) es_set_code(es, HX_DISK_STASH_WRITE);
  return es;
}

u64 hx_disk_stash_reconstruct(hx_disk_stash* stash, iostat* s) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  bool again = false;
  u64 es = hx_array_file_reconstruct(stash->data, s, &again);
  if (es == 0) es = hx_array_file_reconstruct(stash->journal, s, &again);
  if (es) es_set_code(es, HX_DISK_STASH_WRITE);
  return es;
}
