#include "zarnel/index/zn_index_disk_cache.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/index/zn_index_mask.h"
#include "zarnel/index/zn_index_write_cache.h"

namespace {

constexpr u32 kIndexDiskCacheMag2 = 0xDFE20584;
constexpr u32 kBufferMag2 = 0xE29DA83F;
constexpr u32 kCritical = 0;
constexpr u64 kHeaderDigestAt = 144;
constexpr u64 kRecordDigestAt = 28;
constexpr u64 kEntryBytes = ZN_BUCKET_SLOT_SIZE;

u32 get_le32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

u64 get_le64(const u8* p) { return u64{get_le32(p)} | u64{get_le32(p + 4)} << 32; }

void put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}

void put_le64(u8* p, u64 v) {
  put_le32(p, static_cast<u32>(v));
  put_le32(p + 4, static_cast<u32>(v >> 32));
}

u8* aligned_zeroed(u64 n, u64 alignment) {
  u8* p = static_cast<u8*>(mb_aligned_allocate(n, alignment));
  std::memset(p, 0, n);
  return p;
}

u64 record_size_for(u64 entries) { return entries * kEntryBytes + ZN_INDEX_DISK_CACHE_RECORD_HEAD; }

void warn(log_object* log, const char* format, u32 cycle) {
  if (log != nullptr) log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, format, cycle);
}

void warn_corrupt(log_object* log, u32 cycle) {
  warn(log, "Index disk cache cycle %u is corrupt.", cycle);
}

// The empty record of cycle c into the first 44 bytes of `record`.
void put_record_head(u8* record, u32 cycle, u32 additions, u32 removals) {
  std::memset(record, 0, ZN_INDEX_DISK_CACHE_RECORD_HEAD);
  put_le32(record, cycle);
  put_le32(record + 4, additions);
  put_le32(record + 8, removals);
  sf_md5_buffer(record, kRecordDigestAt, record + kRecordDigestAt);
}

// Parses one record of R bytes as cycle `cycle` into an initialised image.
// Anything the format does not allow drops the whole record with a
// Warning: the index is a cache, and a half-applied record would be worse
// than none. Returns whether the record held changes or damage (either way
// it has to be overwritten when consumed).
bool parse_record(const u8* record, u64 record_size, u32 entries, u32 cycle, log_object* log,
                  zn_disk_cache_cycle* image) {
  const u32 number = get_le32(record);
  const u64 additions = get_le32(record + 4);
  const u64 removals = get_le32(record + 8);
  if (!zn_wrap_md5_matches(record, kRecordDigestAt, record + kRecordDigestAt) || number != cycle ||
      additions + removals > entries || record_size_for(additions + removals) > record_size) {
    warn_corrupt(log, cycle);
    return true;
  }
  if (additions + removals == 0) return false;
  const u8* at = record + ZN_INDEX_DISK_CACHE_RECORD_HEAD;
  std::vector<zn_cycle_entry> added(additions);
  std::vector<zn_cycle_entry> removed(removals);
  for (u64 i = 0; i < additions + removals; i++, at += kEntryBytes) {
    zn_cycle_entry e{get_le64(at), get_le32(at + 8)};
    if (e.cluster == 0) {
      warn_corrupt(log, cycle);
      return true;
    }
    (i < additions ? added[i] : removed[i - additions]) = e;
  }
  image->additions = std::move(added);
  image->removals = std::move(removed);
  return true;
}

// Whether every key of the image lies under the cycle's hash mask; the
// record digest does not cover the entries, so this is their only check.
bool keys_owned(const zn_disk_cache_cycle* image, const u8* cycle) {
  const u32 bits = zn_cycle_get_mask_bits(cycle);
  const u64 top = zn_index_mask_normalise(~u64{0}, bits);
  const u64 mask = zn_cycle_get_mask(cycle);
  for (const auto* list : {&image->additions, &image->removals}) {
    for (const zn_cycle_entry& e : *list) {
      if ((e.key & top) != mask) return false;
    }
  }
  return true;
}

bool owned_or_dropped(zn_disk_cache_cycle* image, log_object* log, const u8* cycle) {
  if (keys_owned(image, cycle)) return true;
  warn_corrupt(log, zn_cycle_get_number(cycle));
  image->additions.clear();
  image->removals.clear();
  return false;
}

}  // namespace

// ------------------------------------------------------------ the disk-cache cycle image

void zn_disk_cache_cycle_init(zn_disk_cache_cycle* image, bool additions_first) {
  HX_ASSERT(image != nullptr, "Index disk cache cycle is NULL.");
  image->mag1 = ZN_KIND_DISK_CACHE_CYCLE;
  image->additions_first = additions_first ? 1 : 0;
  image->additions.clear();
  image->removals.clear();
  image->mag2 = ZN_DISK_CACHE_CYCLE_MAG2;
}

void zn_disk_cache_cycle_finalise(zn_disk_cache_cycle* image) {
  zn_disk_cache_cycle_check(image);
  std::vector<zn_cycle_entry>().swap(image->additions);
  std::vector<zn_cycle_entry>().swap(image->removals);
}

void zn_disk_cache_cycle_check(const zn_disk_cache_cycle* image) {
  HX_ASSERT(image != nullptr, "Index disk cache cycle is NULL.");
  HX_ASSERT(image->mag1 == ZN_KIND_DISK_CACHE_CYCLE, "Index disk cache cycle mag1.");
  HX_ASSERT(image->mag2 == ZN_DISK_CACHE_CYCLE_MAG2, "Index disk cache cycle mag2.");
}

u64 zn_disk_cache_cycle_get_count(const zn_disk_cache_cycle* image) {
  zn_disk_cache_cycle_check(image);
  return image->additions.size() + image->removals.size();
}

bool zn_disk_cache_cycle_apply_to_cycle(zn_disk_cache_cycle* image, log_object* log, u8* cycle) {
  zn_disk_cache_cycle_check(image);
  if (zn_disk_cache_cycle_get_count(image) == 0) return false;
  if (!owned_or_dropped(image, log, cycle)) return false;
  bool changed = false;
  auto add = [&] {
    for (const zn_cycle_entry& e : image->additions) {
      if (zn_cycle_find(cycle, e.cluster, e.key) < 0) {
        zn_cycle_insert(cycle, log, e.cluster, e.key);
        changed = true;
      }
    }
  };
  auto remove = [&] {
    for (const zn_cycle_entry& e : image->removals) {
      changed |= zn_cycle_remove(cycle, log, e.cluster, e.key, false);
    }
  };
  if (image->additions_first != 0) {
    add();
    remove();
  } else {
    remove();
    add();
  }
  image->additions.clear();
  image->removals.clear();
  return changed;
}

void zn_disk_cache_cycle_apply_to_write_cache(zn_disk_cache_cycle* image, log_object* log,
                                              u8* cycle, zn_index_write_cache* cache) {
  zn_disk_cache_cycle_check(image);
  zn_index_write_cache_check(cache);
  if (zn_disk_cache_cycle_get_count(image) == 0) return;
  HX_ASSERT(
      zn_index_write_cache_has_room(cache, static_cast<u32>(zn_disk_cache_cycle_get_count(image))),
      "Cache is already full.");
  if (!owned_or_dropped(image, log, cycle)) return;
  auto add = [&] {
    for (const zn_cycle_entry& e : image->additions) {
      if (zn_cycle_find(cycle, e.cluster, e.key) < 0 ||
          zn_index_write_cache_is_removed(cache, e.cluster, e.key)) {
        zn_index_write_cache_add(cache, e.cluster, e.key);
      }
    }
  };
  auto remove = [&] {
    for (const zn_cycle_entry& e : image->removals)
      zn_index_write_cache_remove(cache, e.cluster, e.key);
  };
  if (image->additions_first != 0) {
    add();
    remove();
  } else {
    remove();
    add();
  }
  image->additions.clear();
  image->removals.clear();
}

// ------------------------------------------------------------ the disk cache

struct zn_index_disk_cache {
  u32 mag1;                     // ZN_KIND_INDEX_DISK_CACHE
  const zn_settings* settings;  // borrowed; gives R and M for a new file
  zn_statistics* statistics;    // borrowed, may be NULL
  hx_mutex* mutex;              // guards everything below
  std::string path;             // "<prefix>index_cache.dat"
  u64 file_bytes;               // counted in ZN_STAT_DISK
  file_object* file;            // NULL: no file
  u32 version;                  // of the open file (2 for one created here)
  u32 record_size;              // R of the open file
  u32 entries;                  // M of the open file
  u32 record_count;             // record slots after the header
  std::vector<bool> present;    // bit c: cycle c's record not consumed
  u32 present_count;            // set bits of present
  bool written;                 // written since opened: synced at close
  bool created;                 // created since opened: its directory synced at close
  u32 mag2;                     // kIndexDiskCacheMag2
};

struct zn_index_disk_cache_buffer {
  u32 mag1;                // ZN_KIND_INDEX_DISK_CACHE_BUFFER
  u32 entries;             // M of the last fill's file
  u32 record_size;         // R of the last fill's file
  u32 version;             // of the last fill's file
  u32 capacity;            // k, records the buffer holds
  i64 first;               // cycle in slot 0; -1 before the first fill
  std::vector<bool> full;  // slot i holds a record
  u8* records;             // k x R bytes, 512-aligned
  u32 mag2;                // kBufferMag2
};

namespace {

void check(const zn_index_disk_cache* c) {
  HX_ASSERT(c != nullptr, "Index disk cache is NULL.");
  HX_ASSERT(c->mag1 == ZN_KIND_INDEX_DISK_CACHE, "Index disk cache mag1.");
  HX_ASSERT(c->mag2 == kIndexDiskCacheMag2, "Index disk cache mag2.");
}

void check(const zn_index_disk_cache_buffer* b) {
  HX_ASSERT(b != nullptr, "Index disk cache buffer is NULL.");
  HX_ASSERT(b->mag1 == ZN_KIND_INDEX_DISK_CACHE_BUFFER, "Index disk cache buffer buffer magic 1.");
  HX_ASSERT(b->mag2 == kBufferMag2, "Index disk cache buffer magic 2.");
  HX_ASSERT(b->records != nullptr, "Index disk cache buffer has no buffer.");
}

u32 settings_entries(const zn_settings* settings) {
  return zn_index_write_cache_get_max_capacity(settings);
}

void add_disk(zn_index_disk_cache* c, log_object* log, i64 bytes) {
  c->file_bytes += bytes;
  if (c->statistics != nullptr) zn_statistics_add(c->statistics, log, ZN_STAT_DISK, bytes);
}

void set_present(zn_index_disk_cache* c, u32 cycle, bool on) {
  if (cycle >= c->present.size()) {
    if (!on) return;
    c->present.resize(u64{cycle} + 1, false);
  }
  if (c->present[cycle] == on) return;
  c->present[cycle] = on;
  if (on) {
    c->present_count++;
  } else {
    c->present_count--;
  }
}

bool is_present(const zn_index_disk_cache* c, u32 cycle) {
  return cycle < c->present.size() && c->present[cycle];
}

u64 slot_offset(const zn_index_disk_cache* c, u64 cycle) { return (cycle + 1) * c->record_size; }

// Closes the file and forgets its shape; the bytes stay counted until the
// file is deleted. Syncs first when something was written.
u64 close_file(zn_index_disk_cache* c, log_object* log) {
  HX_ASSERT(c->file != nullptr, "Index disk cache file is already closed.");
  u64 es = 0;
  if (c->written) {
    es = file_sync_data(c->file);
    if (es != 0) es_add(es, "Error syncing the index disk cache \"%s\".", c->path.c_str());
  }
  // A file made here is not there after a power cut until its directory
  // entry is synced too.
  if (es == 0 && c->created) es = file_sync_parent_directory(c->path.c_str());
  const u64 closed = zn_wrap_file_close(c->statistics, log, 0, kCritical, c->file);
  c->file = nullptr;
  es = es_merge(es, closed);
  c->record_size = 0;
  c->entries = 0;
  c->record_count = 0;
  c->present.clear();
  c->present_count = 0;
  c->written = false;
  c->created = false;
  return es;
}

u64 delete_file(zn_index_disk_cache* c, log_object* log) {
  HX_ASSERT(c->file == nullptr, "Index disk cache file is open.");
  const u64 es =
      zn_wrap_file_delete(c->statistics, log, 0, kCritical, c->path.c_str(), FT_FILE, false);
  if (es == 0) add_disk(c, log, -static_cast<i64>(c->file_bytes));
  return es;
}

u64 write_at(zn_index_disk_cache* c, log_object* log, u64 offset, const u8* data, u64 n) {
  u64 es = zn_wrap_file_seek(c->statistics, log, 0, kCritical, c->file, static_cast<i64>(offset),
                             SEEK_SET);
  if (es == 0) es = zn_wrap_file_write(c->statistics, log, 0, kCritical, c->file, data, n);
  if (es == 0) c->written = true;
  return es;
}

// Reads up to n bytes at offset, zero-filling what the file lacks.
u64 read_at(zn_index_disk_cache* c, log_object* log, u64 offset, u8* data, u64 n, u64* got) {
  std::memset(data, 0, n);
  *got = 0;
  u64 es = zn_wrap_file_seek(c->statistics, log, 0, kCritical, c->file, static_cast<i64>(offset),
                             SEEK_SET);
  while (es == 0 && *got < n) {
    u64 part = 0;
    es = zn_wrap_file_read(c->statistics, log, 0, kCritical, c->file, data + *got, n - *got, &part);
    if (part == 0) break;
    *got += part;
  }
  return es;
}

// Marks cycles [first, first + n) of `mask` consumed on disk: each gets a
// whole empty record (zeros after its head, so that a later record torn
// over this slot can never end in entries of an older one), then the file
// is synced, so a reopened file never gives them back.
u64 consume_on_disk(zn_index_disk_cache* c, log_object* log, u32 first, u32 n,
                    const std::vector<bool>& which) {
  const u64 r = c->record_size;
  u8* empty = static_cast<u8*>(aligned_zeroed(u64{n} * r, 512));
  for (u32 i = 0; i < n; i++) {
    if (which[i]) put_record_head(empty + u64{i} * r, first + i, 0, 0);
  }
  u64 es = 0;
  // Runs of consumed slots, one write each.
  for (u32 i = 0; i < n && es == 0;) {
    if (!which[i]) {
      i++;
      continue;
    }
    u32 j = i;
    while (j < n && which[j]) j++;
    es = write_at(c, log, slot_offset(c, u64{first} + i), empty + u64{i} * r, u64{j - i} * r);
    i = j;
  }
  mb_aligned_free(empty);
  if (es == 0) {
    es = file_sync_data(c->file);
    if (es != 0) es_add(es, "Error syncing the index disk cache \"%s\".", c->path.c_str());
  }
  return es;
}

// After consumption: the file goes when no record is left.
u64 drop_file_if_empty(zn_index_disk_cache* c, log_object* log) {
  if (c->file == nullptr || c->present_count != 0) return 0;
  u64 es = close_file(c, log);
  if (es == 0) es = delete_file(c, log);
  return es;
}

// Reads and checks the header of the open file. Returns an error stack
// with code 6 for damage the open repairs by deletion.
u64 read_header(zn_index_disk_cache* c, log_object* log) {
  u8 header[ZN_INDEX_DISK_CACHE_HEADER_BYTES];
  u64 got = 0;
  u64 es = read_at(c, log, 0, header, sizeof header, &got);
  if (es != 0) return es;
  if (got < sizeof header ||
      !zn_wrap_md5_matches(header, kHeaderDigestAt, header + kHeaderDigestAt)) {
    return es_create(6, "The index disk cache is corrupt. Fixed.");
  }
  const u32 version = get_le32(header);
  if (version != 1 && version != 2) {
    es = es_create(ZN_INDEX_DISK_CACHE_UNKNOWN_FORMAT, "Unknown index disk cache file format.");
    es_add(es, "You need a newer version of this program to read this Zarnel.");
    return es;
  }
  const u32 flag = get_le32(header + 4);
  const u32 record_size = get_le32(header + 8);
  const u32 entries = get_le32(header + 12);
  // R = 12 M + 44 is the one relation the format defines; a header slot
  // smaller than what open reads of it could not have been written.
  if (flag != 1 || entries == 0 || entries > ZN_INDEX_DISK_CACHE_MAX_ENTRIES ||
      record_size != record_size_for(entries) || record_size < ZN_INDEX_DISK_CACHE_HEADER_BYTES) {
    return es_create(6, "The index disk cache is corrupt. Fixed.");
  }
  c->version = version;
  c->record_size = record_size;
  c->entries = entries;
  return 0;
}

u64 open_existing(zn_index_disk_cache* c, log_object* log) {
  u64 es = zn_wrap_file_open(c->statistics, log, 0, kCritical, c->path.c_str(),
                             FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED, &c->file);
  if (es != 0) return es;
  es = read_header(c, log);
  u64 length = 0;
  if (es == 0) es = file_get_length(c->file, &length);
  if (es != 0) {
    file_close(c->file);
    c->file = nullptr;
    c->record_size = 0;
    c->entries = 0;
    return es;
  }
  c->written = false;
  c->record_count = static_cast<u32>(
      std::min<u64>(0xFFFFFFFFull, (length - ZN_INDEX_DISK_CACHE_HEADER_BYTES) / c->record_size));
  add_disk(c, log, static_cast<i64>(length));
  // Only records that hold changes, or damage to report when read, are
  // present: consumed and filler records are valid empty ones, and counting
  // them would keep the file, and is_empty false, until every cycle had
  // been loaded again.
  c->present.assign(c->record_count, false);
  c->present_count = 0;
  for (u32 n = 0; n < c->record_count; n++) {
    u8 head[ZN_INDEX_DISK_CACHE_RECORD_HEAD];
    u64 got = 0;
    es = read_at(c, log, slot_offset(c, n), head, sizeof head, &got);
    if (es != 0) {
      add_disk(c, log, -static_cast<i64>(length));
      es = es_merge(es, close_file(c, log));
      return es;
    }
    const bool empty = zn_wrap_md5_matches(head, kRecordDigestAt, head + kRecordDigestAt) &&
                       get_le32(head) == n && get_le32(head + 4) == 0 && get_le32(head + 8) == 0;
    if (!empty) set_present(c, n, true);
  }
  return 0;
}

u64 create_file(zn_index_disk_cache* c, log_object* log) {
  const u32 entries = settings_entries(c->settings);
  const u64 r = record_size_for(entries);
  HX_ASSERT(r >= ZN_INDEX_DISK_CACHE_HEADER_BYTES && r <= 0xFFFFFFFFull, "Bad cycle size.");
  u64 es = zn_wrap_file_open(c->statistics, log, 0, kCritical, c->path.c_str(),
                             FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_BINARY | FILE_UNBUFFERED,
                             &c->file);
  if (es != 0) return es;
  c->created = true;
  // A file truncated here no longer holds the bytes counted for it.
  add_disk(c, log, -static_cast<i64>(c->file_bytes));
  c->version = ZN_INDEX_DISK_CACHE_VERSION;
  c->record_size = static_cast<u32>(r);
  c->entries = entries;
  c->record_count = 0;
  c->present.clear();
  c->present_count = 0;
  std::vector<u8> header(r, 0);
  put_le32(header.data(), ZN_INDEX_DISK_CACHE_VERSION);
  put_le32(header.data() + 4, 1);
  put_le32(header.data() + 8, static_cast<u32>(r));
  put_le32(header.data() + 12, entries);
  sf_md5_buffer(header.data(), kHeaderDigestAt, header.data() + kHeaderDigestAt);
  es = write_at(c, log, 0, header.data(), r);
  if (es != 0) {
    es = es_merge(es, close_file(c, log));
    return es;
  }
  add_disk(c, log, static_cast<i64>(r));
  return 0;
}

}  // namespace

u64 zn_index_disk_cache_open(const zn_settings* settings, zn_statistics* statistics,
                             log_object* log, const char* prefix, zn_index_disk_cache** out) {
  *out = nullptr;
  auto* c = new zn_index_disk_cache{};
  c->mag1 = ZN_KIND_INDEX_DISK_CACHE;
  c->settings = settings;
  c->statistics = statistics;
  c->mutex = hx_mutex_create("index disk cache mutex", false, HX_MUTEX_NO_LEVEL);
  c->path = std::string(prefix) + "index_cache.dat";
  c->version = ZN_INDEX_DISK_CACHE_VERSION;
  c->mag2 = kIndexDiskCacheMag2;
  u64 es = 0;
  {
    hx::MutexLocker locked(c->mutex);
    bool exists = false;
    es = zn_wrap_file_exists(statistics, log, 0, kCritical, c->path.c_str(), &exists);
    if (es == 0 && exists) es = open_existing(c, log);
    if (es != 0 && es_code(es) == 6) {
      if (log != nullptr) log_errstack(log, LOG_WARNING, __FILE__, __func__, __LINE__, es);
      es_free(es);
      es = zn_wrap_file_delete(statistics, log, 0, kCritical, c->path.c_str(), FT_FILE, false);
      c->version = ZN_INDEX_DISK_CACHE_VERSION;
    }
    if (es == 0) {
      // A file left with nothing pending goes at once.
      const u64 dropped = drop_file_if_empty(c, log);
      if (dropped != 0 && log != nullptr) {
        log_errstack(log, LOG_WARNING, __FILE__, __func__, __LINE__, dropped);
      }
      if (dropped != 0) es_free(dropped);
    }
  }
  if (es != 0) {
    hx_mutex_destroy(c->mutex);
    delete c;
    return es;
  }
  *out = c;
  return 0;
}

u64 zn_index_disk_cache_close(zn_index_disk_cache* c, log_object* log) {
  check(c);
  u64 es = 0;
  {
    hx::MutexLocker locked(c->mutex);
    if (c->file != nullptr) es = close_file(c, log);
  }
  hx_mutex_destroy(c->mutex);
  c->mag1 = ~ZN_KIND_INDEX_DISK_CACHE;
  c->mag2 = ~kIndexDiskCacheMag2;
  delete c;
  return es;
}

u64 zn_index_disk_cache_write_cycle(zn_index_disk_cache* c, log_object* log, u32 cycle,
                                    const zn_index_write_cache* write_cache) {
  check(c);
  zn_index_write_cache_check(write_cache);
  hx::MutexLocker locked(c->mutex);
  const u32 additions = zn_index_write_cache_get_added_count(write_cache);
  const u32 removals = zn_index_write_cache_get_removed_count(write_cache);
  if ((c->file == nullptr || cycle >= c->record_count) && additions + removals == 0) {
    set_present(c, cycle, false);
    return 0;
  }
  if (c->file == nullptr) {
    const u64 es = create_file(c, log);
    if (es != 0) return es;
  }
  if (cycle < c->record_count && is_present(c, cycle)) {
    // The slot holds a pending record: a new one torn or cut short over it
    // would end in the old one's entries and pass for whole. Empty the slot,
    // durably, first; the caller still holds what it replaces.
    const u64 es = consume_on_disk(c, log, cycle, 1, std::vector<bool>{true});
    if (es != 0) return es;
    set_present(c, cycle, false);
  }
  const u64 r = c->record_size;
  HX_ASSERT(u64{additions} + removals <= c->entries, "Too many entries in cycle.");
  HX_ASSERT(record_size_for(u64{additions} + removals) <= r, "Bad cycle size.");
  // The empty records between the old end and this record, and the record,
  // in one write.
  const u64 start = cycle >= c->record_count ? c->record_count : cycle;
  const u64 slots = u64{cycle} - start + 1;
  u8* bytes = static_cast<u8*>(aligned_zeroed(slots * r, 512));
  for (u64 s = start; s < cycle; s++)
    put_record_head(bytes + (s - start) * r, static_cast<u32>(s), 0, 0);
  u8* record = bytes + (slots - 1) * r;
  put_record_head(record, cycle, additions, removals);
  u8* at = record + ZN_INDEX_DISK_CACHE_RECORD_HEAD;
  const zn_cycle_entry* added = zn_index_write_cache_get_added(write_cache);
  HX_ASSERT(additions == 0 || added != nullptr, "New array is NULL.");
  for (u32 i = 0; i < additions; i++, at += kEntryBytes) {
    put_le64(at, added[i].key);
    put_le32(at + 8, added[i].cluster);
  }
  const zn_cycle_entry* removed = zn_index_write_cache_get_removed(write_cache);
  HX_ASSERT(removals == 0 || removed != nullptr, "Deleted array is NULL.");
  for (u32 i = 0; i < removals; i++, at += kEntryBytes) {
    put_le64(at, removed[i].key);
    put_le32(at + 8, removed[i].cluster);
  }
  const u64 es = write_at(c, log, slot_offset(c, start), bytes, slots * r);
  mb_aligned_free(bytes);
  if (es != 0) return es;
  if (cycle >= c->record_count) {
    add_disk(c, log, static_cast<i64>(slots * r));
    c->record_count = cycle + 1;
  }
  // An empty record cancels what the slot held: nothing is pending.
  set_present(c, cycle, additions + removals != 0);
  return 0;
}

u64 zn_index_disk_cache_read_cycle(zn_index_disk_cache* c, log_object* log, u32 cycle, bool keep,
                                   zn_disk_cache_cycle* image) {
  check(c);
  hx::MutexLocker locked(c->mutex);
  zn_disk_cache_cycle_init(image, c->version == 1);
  if (c->file == nullptr || cycle >= c->record_count || !is_present(c, cycle)) return 0;
  const u64 r = c->record_size;
  u8* record = static_cast<u8*>(mb_aligned_allocate(r, 512));
  u64 got = 0;
  u64 es = read_at(c, log, slot_offset(c, cycle), record, r, &got);
  bool held = false;
  if (es == 0) {
    if (got < r) warn(log, "Index disk cache cycle %u is shorter than expected.", cycle);
    held = parse_record(record, r, c->entries, cycle, log, image);
  }
  mb_aligned_free(record);
  if (es == 0 && !keep) {
    if (held) es = consume_on_disk(c, log, cycle, 1, std::vector<bool>{true});
    if (es == 0) {
      set_present(c, cycle, false);
      es = drop_file_if_empty(c, log);
      // The changes are the caller's now: a failed deletion leaves only
      // empty records behind.
      if (es != 0 && log != nullptr) {
        log_errstack(log, LOG_WARNING, __FILE__, __func__, __LINE__, es);
      }
      if (es != 0) es_free(es);
      es = 0;
    }
  }
  if (es != 0) {
    zn_disk_cache_cycle_finalise(image);
    zn_disk_cache_cycle_init(image, c->version == 1);
    return es;
  }
  zn_disk_cache_cycle_check(image);
  return 0;
}

bool zn_index_disk_cache_is_empty(zn_index_disk_cache* c) {
  check(c);
  hx::MutexLocker locked(c->mutex);
  return c->file == nullptr || c->present_count == 0;
}

bool zn_index_disk_cache_fits(zn_index_disk_cache* c, u64 n) {
  check(c);
  hx::MutexLocker locked(c->mutex);
  return n <= (c->file != nullptr ? c->entries : settings_entries(c->settings));
}

u64 zn_index_disk_cache_get_size(zn_index_disk_cache* c) {
  check(c);
  hx::MutexLocker locked(c->mutex);
  return c->file_bytes;
}

// ------------------------------------------------------------ the batch reader

zn_index_disk_cache_buffer* zn_index_disk_cache_buffer_create(const zn_settings* settings, u32 k) {
  auto* b = new zn_index_disk_cache_buffer{};
  b->mag1 = ZN_KIND_INDEX_DISK_CACHE_BUFFER;
  b->entries = settings_entries(settings);
  b->record_size = static_cast<u32>(record_size_for(b->entries));
  b->version = ZN_INDEX_DISK_CACHE_VERSION;
  b->capacity = k;
  b->first = -1;
  b->full.assign(k, false);
  b->records =
      static_cast<u8*>(mb_aligned_allocate(std::max<u64>(1, u64{k} * b->record_size), 512));
  b->mag2 = kBufferMag2;
  return b;
}

u64 zn_index_disk_cache_buffer_fill(zn_index_disk_cache* c, log_object* log, u32 first, u32 count,
                                    zn_index_disk_cache_buffer* b) {
  check(c);
  check(b);
  hx::MutexLocker locked(c->mutex);
  if (c->file != nullptr && c->record_size != b->record_size) {
    mb_aligned_free(b->records);
    b->record_size = c->record_size;
    b->records = static_cast<u8*>(
        mb_aligned_allocate(std::max<u64>(1, u64{b->capacity} * b->record_size), 512));
  }
  if (c->file != nullptr) {
    b->entries = c->entries;
    b->version = c->version;
  }
  b->full.assign(b->capacity, false);
  b->first = first;
  if (c->file == nullptr || count == 0 || first >= c->record_count) return 0;
  const u32 n = std::min<u32>({count, b->capacity, c->record_count - first});
  u32 low = n;
  u32 high = 0;
  for (u32 i = 0; i < n; i++) {
    if (!is_present(c, first + i)) continue;
    b->full[i] = true;
    low = std::min(low, i);
    high = i;
  }
  if (low == n) return 0;
  const u64 r = b->record_size;
  const u64 span = u64{high} - low + 1;
  u64 got = 0;
  u64 es =
      read_at(c, log, slot_offset(c, u64{first} + low), b->records + u64{low} * r, span * r, &got);
  if (es == 0 && got < span * r) {
    warn(log, "Index disk cache cycle %u is shorter than expected.",
         static_cast<u32>(u64{first} + low + got / r));
  }
  if (es == 0) {
    std::vector<bool> which(span);
    for (u64 i = 0; i < span; i++) which[i] = b->full[low + i];
    es = consume_on_disk(c, log, first + low, static_cast<u32>(span), which);
  }
  if (es != 0) {
    b->full.assign(b->capacity, false);
    return es;
  }
  for (u32 i = low; i <= high; i++) {
    if (b->full[i]) set_present(c, first + i, false);
  }
  es = drop_file_if_empty(c, log);
  if (es != 0 && log != nullptr) log_errstack(log, LOG_WARNING, __FILE__, __func__, __LINE__, es);
  if (es != 0) es_free(es);
  return 0;
}

void zn_index_disk_cache_buffer_get_cycle(zn_index_disk_cache_buffer* b, log_object* log, u32 i,
                                          zn_disk_cache_cycle* image) {
  check(b);
  zn_disk_cache_cycle_init(image, b->version == 1);
  HX_ASSERT(i < b->capacity,
            "Request for index disk cache cycle at index %u, but buffer only has room for %u.", i,
            b->capacity);
  if (b->first < 0 || !b->full[i]) return;
  parse_record(b->records + u64{i} * b->record_size, b->record_size, b->entries,
               static_cast<u32>(b->first + i), log, image);
}

void zn_index_disk_cache_buffer_destroy(zn_index_disk_cache_buffer* b) {
  check(b);
  mb_aligned_free(b->records);
  b->records = nullptr;
  b->mag1 = ~ZN_KIND_INDEX_DISK_CACHE_BUFFER;
  b->mag2 = ~kBufferMag2;
  delete b;
}
