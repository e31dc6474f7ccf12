// The index disk cache file "<prefix>index_cache.dat": the pending changes
// of hybrid cycles (their write caches) kept across a close, so that a
// close need not fold every write cache into the data array. A cycle that
// is used again takes its record back and the record is consumed.
//
// Layout (little-endian, written and read field by field): slots of R
// bytes; slot 0 the header, slot c + 1 the record of cycle c.
//   header: u32 version at 0 (2 written; 1 and 2 read), u32 flag 1 at 4,
//     u32 R at 8, u32 M (entries per record) at 12, zeros to 143, MD5 of
//     bytes 0..143 at 144, zeros to R;
//   record: u32 cycle number at 0, u32 additions A at 4, u32 removals D at
//     8, zeros to 27, MD5 of bytes 0..27 at 28, then A additions and D
//     removals of 12 bytes {u64 key, u32 cluster}, zeros to R.
// R = 12 M + 44, M the largest write-cache capacity of the settings
// (zn_index_write_cache_get_max_capacity); an existing file keeps its own.
// A record with A = D = 0 is empty; empty records fill the slots between
// the old end of the file and a record written beyond it.
//
// Consumption (a read without keep, a buffer fill) overwrites the record's
// first 44 bytes with a valid empty record and syncs the file before the
// changes are handed over, so a reopened file never gives a consumed
// record back, also after a power cut. A reopened file counts as present
// only the records that hold changes (or damage, reported when read). The
// file is deleted when its last present record is consumed, or at open
// when it has none, and synced at close when anything was written.
//
// Damage never reaches an assertion. A header that is short, fails its
// digest, or holds values the format does not allow (flag other than 1, M
// of 0 or above ZN_INDEX_DISK_CACHE_MAX_ENTRIES, R other than 12 M + 44)
// is corruption: open logs the error stack as a Warning ending "The index
// disk cache is corrupt. Fixed.", deletes the file and carries on without
// it (those pending changes are lost: the index is a cache). A record that
// fails its digest, names another cycle, counts more than M entries or
// holds cluster 0 logs the Warning "Index disk cache cycle %u is corrupt."
// and gives no changes. The digest does not cover the entries: applying a
// record drops it whole, with the same Warning, when one of its keys lies
// outside the cycle's hash mask. A wrong cluster number is left to the
// match function, which rejects it.
//
// Thread safety: one mutex per disk cache held for each whole call; calls
// for different cycles are serialised on the file. A buffer and an image
// belong to one thread.
#ifndef ZARNEL_INDEX_ZN_INDEX_DISK_CACHE_H
#define ZARNEL_INDEX_ZN_INDEX_DISK_CACHE_H

#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_cycle.h"

struct log_object;
struct zn_index_write_cache;
struct zn_settings;
struct zn_statistics;

inline constexpr u32 ZN_INDEX_DISK_CACHE_VERSION = 2;
inline constexpr u64 ZN_INDEX_DISK_CACHE_HEADER_BYTES = 160;  // what open reads of slot 0
inline constexpr u64 ZN_INDEX_DISK_CACHE_RECORD_HEAD = 44;    // record bytes before the entries
// The largest M the settings allow (IndexCycleWriteCacheSize_ <= 512 KiB);
// a header naming more is damage.
inline constexpr u32 ZN_INDEX_DISK_CACHE_MAX_ENTRIES = 58253;
inline constexpr u32 ZN_DISK_CACHE_CYCLE_MAG2 = 0xE1A5E422;

// "Unknown index disk cache file format." (a version other than 1 or 2).
inline constexpr u32 ZN_INDEX_DISK_CACHE_UNKNOWN_FORMAT = 10004;

struct zn_index_disk_cache;         // opaque
struct zn_index_disk_cache_buffer;  // opaque

// ------------------------------------------------------------ the disk-cache cycle image
// One cycle's pending changes as its record held them. Embedded in its
// user: init before use, finalise after; the disk cache fills it.
struct zn_disk_cache_cycle {
  u32 mag1;                               // ZN_KIND_DISK_CACHE_CYCLE
  u32 additions_first;                    // 1: apply additions before removals (version-1 files)
  std::vector<zn_cycle_entry> additions;  // pending additions, clusters never 0
  std::vector<zn_cycle_entry> removals;   // pending removals, clusters never 0
  u32 mag2;                               // ZN_DISK_CACHE_CYCLE_MAG2
};

void zn_disk_cache_cycle_init(zn_disk_cache_cycle* image, bool additions_first);
// Frees the entries; the image may be initialised again.
void zn_disk_cache_cycle_finalise(zn_disk_cache_cycle* image);
// Asserts "Index disk cache cycle is NULL.", "... mag1.", "... mag2.".
void zn_disk_cache_cycle_check(const zn_disk_cache_cycle* image);
u64 zn_disk_cache_cycle_get_count(const zn_disk_cache_cycle* image);  // additions + removals

// Applies the image to a cycle buffer, in its order: an addition is
// inserted only when the cycle lacks the pair; removals go without
// warnings. A record with a key outside the cycle's mask is dropped whole
// (Warning "Index disk cache cycle %u is corrupt."). Empties the image.
// Returns whether the cycle changed (the caller writes it).
bool zn_disk_cache_cycle_apply_to_cycle(zn_disk_cache_cycle* image, log_object* log, u8* cycle);
// Applies the image to a write cache instead, checking keys against
// `cycle` (its header and entries): an addition becomes pending when the
// cycle lacks the pair or the write cache holds it as a pending removal;
// every removal becomes pending. Empties the image. REQUIRES:
// zn_index_write_cache_has_room(cache, zn_disk_cache_cycle_get_count).
void zn_disk_cache_cycle_apply_to_write_cache(zn_disk_cache_cycle* image, log_object* log,
                                              u8* cycle, zn_index_write_cache* cache);

// ------------------------------------------------------------ the disk cache

// Opens the disk cache of the index whose files start with `prefix` (the
// file need not exist: it is created by the first write). A damaged header
// is repaired as above and is no error. Errors: an unknown version (code
// 10004, "Unknown index disk cache file format." and "You need a newer
// version of this program to read this Zarnel."), I/O errors; *out is then
// NULL. The caller owns the disk cache and closes it.
u64 zn_index_disk_cache_open(const zn_settings* settings, zn_statistics* statistics,
                             log_object* log, const char* prefix, zn_index_disk_cache** out);
// Syncs the file when written since it was opened, closes it and frees the
// disk cache (also on error, which is returned).
u64 zn_index_disk_cache_close(zn_index_disk_cache* cache, log_object* log);
// Stores the write cache's pending changes as cycle `cycle`'s record. An
// empty write cache for a cycle beyond the file's records writes nothing;
// within them it writes an empty record, cancelling the old one.
// REQUIRES: zn_index_disk_cache_fits(cache, zn_index_write_cache_get_count).
u64 zn_index_disk_cache_write_cycle(zn_index_disk_cache* cache, log_object* log, u32 cycle,
                                    const zn_index_write_cache* write_cache);
// Initialises `image` and gives it cycle `cycle`'s pending changes, if its
// record is present. Without `keep` the record is consumed (see above). On
// an error the image is empty and the record stays present.
u64 zn_index_disk_cache_read_cycle(zn_index_disk_cache* cache, log_object* log, u32 cycle,
                                   bool keep, zn_disk_cache_cycle* image);
bool zn_index_disk_cache_is_empty(zn_index_disk_cache* cache);  // no file or no present record
bool zn_index_disk_cache_fits(zn_index_disk_cache* cache,
                              u64 n);                          // n <= M (file's, else settings')
u64 zn_index_disk_cache_get_size(zn_index_disk_cache* cache);  // file bytes

// ------------------------------------------------------------ the batch reader
// Takes the records of a run of k cycles in one read (before a resize).

zn_index_disk_cache_buffer* zn_index_disk_cache_buffer_create(const zn_settings* settings, u32 k);
// Consumes the present records of cycles first .. first + count - 1 (at
// most k) into the buffer: cycle first + i lands in slot i. On an error
// the buffer holds nothing and the records stay present.
u64 zn_index_disk_cache_buffer_fill(zn_index_disk_cache* cache, log_object* log, u32 first,
                                    u32 count, zn_index_disk_cache_buffer* buffer);
// Initialises `image` with slot i's changes (none when slot i holds no
// record; a corrupt record gives none, with its Warning). Asserts "Request
// for index disk cache cycle at index %u, but buffer only has room for
// %u." when i >= k.
void zn_index_disk_cache_buffer_get_cycle(zn_index_disk_cache_buffer* buffer, log_object* log,
                                          u32 i, zn_disk_cache_cycle* image);
void zn_index_disk_cache_buffer_destroy(zn_index_disk_cache_buffer* buffer);

#endif
