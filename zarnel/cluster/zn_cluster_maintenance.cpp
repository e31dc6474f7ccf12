/*
 * Reworks clusters that already hold blocklets: it drops unreferenced ones, puts lost data back,
 * checks a body against its header, derives a header from body bytes and attaches a body to its
 * cluster. Compaction and truncation work from a duplicate of the blocklet table, clear the live
 * header and enter the survivors again in order. A check that meets damage hands over to Rebuild,
 * which parses the raw body in several passes, merges the result with the old header and leaves
 * placeholders for referenced blocklets it could not find. Repair later fills those placeholders.
 * Errors travel as u64 handles where 0 is success, and the corruption code alone means damage that
 * a rebuild may deal with, so other codes end the work early.
 */
#include "zarnel/cluster/zn_cluster_maintenance.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "halvex/containers/hx_range_list.h"
#include "halvex/containers/hx_scanner.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/settings/zn_settings.h"

namespace {

constexpr const char* kMissing = "BLOB or blocklet data is missing or corrupt.";
// Each element starts with this word: the data length for a plain element, a marker for a
// compressed one. It is why lengths and serialised lengths differ by this amount throughout.
constexpr u32 kElementHeader = ZN_CLUSTER_ELEMENT_HEADER_SIZE;

i64 setting(const zn_cluster* cluster, u32 id) {
  return zn_settings_get_integer(cluster->settings, id);
}

void warn(log_object* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warn(log_object* log, const char* format, ...) {
  // A null log makes every warning a no-op, so callers pass their log on untested.
  if (log == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text beyond the buffer is cut off, not refused.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // The finished text goes through "%s", so a percent sign that came in with an error text is not
  // read as a format again.
  log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "%s", text);
}

// Code 6 with "<what>. Internal reference <site>." and the missing-data line.
u64 corrupt(const char* what, const char* site) {
  const u64 es = es_create(ZN_ERROR_CORRUPTION, "%s. Internal reference %s.", what, site);
  es_add(es, "%s", kMissing);
  return es;
}

// The first failure is kept, unless a later one is not about damage (code
// 6): that one ends the rebuild and must not hide behind the damage.
u64 merge(u64 into, u64 es) {
  // 0 is neutral on either side, so a pass can fold in its result without testing it first.
  if (into == 0) return es;
  if (es == 0) return into;
  return es_merge_avoid_code(into, es, ZN_ERROR_CORRUPTION);
}

// Both callers print the text before they free the error it was taken from.
const char* one_line(u64 es) { return es_text(es, ES_LAYOUT_LINE); }

// Writes two digits per byte and a closing zero, so text needs 2 * width + 1 bytes; callers
// reserve 2 * 64 + 1, enough for widths up to 64. The byte 0xA7 becomes "a7".
void hash_text(const u8* hash, u64 width, char* text) {
  static const char kDigits[] = "0123456789abcdef";
  for (u64 i = 0; i < width; ++i) {
    text[2 * i] = kDigits[hash[i] >> 4];
    text[2 * i + 1] = kDigits[hash[i] & 15];
  }
  text[2 * width] = 0;
}

// A dropped blocklet leaves no bytes behind, so what the flags said about the compression of its
// element no longer applies. The remaining flags pass through.
u32 compacted_flags(u32 flags) {
  return (flags & ~(ZN_BLOCKLET_FLAG_COMPRESSED | ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION)) |
         ZN_BLOCKLET_FLAG_COMPACTED | ZN_BLOCKLET_FLAG_PLACEHOLDER;
}

// Tells a placeholder without bytes in the body from one whose element is still there but was
// flagged as damaged by check_elements. The first needs new room, the second can be overwritten or
// found again.
bool is_open_placeholder(const zn_cluster_blocklet_entry& e) {
  return e.serialised_length == 0 && (e.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0;
}

// What compaction and truncation drop, and the statistics they give back.
struct Dropped {
  u64 count = 0;
  u64 bytes = 0;
  u64 compressed_count = 0;
  u64 compressed_input = 0;
  u64 compressed_output = 0;

  // Also records the blocklet in the cluster's header as compacted, so the header must have been
  // cleared before the first call; a later clear would lose the record.
  void add(zn_cluster* cluster, const zn_cluster_blocklet_entry& e) {
    ++count;
    bytes += e.serialised_length;
    if ((e.flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0) {
      ++compressed_count;
      // The compressor's input was the whole plain element, length word included. A blocklet of
      // 1000 bytes stored in 604 counts 1004 in and 604 out.
      compressed_input += u64{e.length} + kElementHeader;
      compressed_output += e.serialised_length;
    }
    zn_cluster_header_add_compacted(cluster->header, e.length, e.data_length, e.hash.bytes,
                                    compacted_flags(e.flags));
  }

  // Called once, after the loop over all entries, when the totals are complete. Both statistics
  // and reclaimed may be null.
  void give_back(zn_statistics* statistics, log_object* log, u64* reclaimed) const {
    if (statistics != nullptr) {
      zn_statistics_subtract(statistics, log, ZN_STAT_DELETED_BLOCKLETS, static_cast<i64>(count));
      zn_statistics_subtract(statistics, log, ZN_STAT_DELETED_BYTES, static_cast<i64>(bytes));
      zn_statistics_subtract(statistics, log, ZN_STAT_COMPRESS_TOTAL_INPUT_BYTES,
                             static_cast<i64>(compressed_input));
      zn_statistics_subtract(statistics, log, ZN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES,
                             static_cast<i64>(compressed_output));
      zn_statistics_subtract(statistics, log, ZN_STAT_COMPRESS_TOTAL_BLOCKLETS,
                             static_cast<i64>(compressed_count));
    }
    // Serialised bytes, so dropping an open placeholder adds to the count but reclaims nothing.
    if (reclaimed != nullptr) *reclaimed = bytes;
  }
};

// Carries over the entries that were compacted on earlier occasions, with their flags as they
// stand. The header was cleared before, so they would be forgotten without this.
void readd_compacted(zn_cluster* cluster, const zn_cluster_blocklets* old) {
  const u32 c = zn_cluster_blocklets_get_compacted_count(old);
  for (u32 k = 0; k < c; ++k) {
    zn_cluster_blocklet_entry e;
    zn_cluster_blocklets_get_compacted_entry(old, k, &e);
    zn_cluster_header_add_compacted(cluster->header, e.length, e.data_length, e.hash.bytes,
                                    e.flags);
  }
}

bool judge_suspect(const zn_cluster* cluster) {
  // Any value of the setting other than 1 counts as no.
  return setting(cluster, ZN_SETTING_CompactBlockletsWithSuspectReferences) == 1;
}

}  // namespace

// ------------------------------------------------------------ compaction and truncation

u64 zn_cluster_compact(zn_cluster* cluster, zn_statistics* statistics, u64* reclaimed,
                       log_object* log) {
  // On failure *reclaimed is not written; the one early return comes before anything in the
  // cluster has changed.
  zn_cluster_check(cluster, HX_CHECK_NORMAL);
  HX_ASSERT(cluster->complete, "Cannot compact an incomplete cluster.");
  zn_cluster_body* copy = nullptr;
  // The elements are written back into the same buffer they come from, and that buffer is
  // overwritten with fill first. The copy is therefore the source of every element below.
  if (const u64 es = zn_cluster_body_duplicate(cluster->body, log, "8FFB2F01", &copy)) return es;
  zn_cluster_blocklets* old = zn_cluster_blocklets_duplicate(zn_cluster_get_blocklets(cluster));
  // Taken from the duplicate and set on the rebuilt table at the end, since the table in between
  // is filled from nothing.
  const bool new_placeholder = zn_cluster_blocklets_take_new_placeholder_flag(old);
  const u32 n = zn_cluster_blocklets_get_count(old);
  // Read before the header is cleared; it decides below whether the body must be rewritten in the
  // safe way.
  const u64 stored = cluster->stored_body_length;

  zn_cluster_header_clear(cluster->header);
  cluster->body_length = 0;
  zn_cluster_body_prepare_write(cluster->body, 0);
  u8* body = zn_cluster_body_get_data(cluster->body);
  const u8* before = zn_cluster_body_get_data(copy);
  if (body != nullptr) {  // a cluster of placeholders only has no buffer yet
    // Whatever the survivors do not cover afterwards holds the fill value and no bytes of dropped
    // blocklets.
    std::memset(body, ZN_CLUSTER_COMPACT_FILL, zn_cluster_body_get_size(cluster->body));
  }

  const bool judge = judge_suspect(cluster);
  Dropped dropped;
  for (u32 i = 0; i < n; ++i) {
    zn_cluster_blocklet_entry e;
    zn_cluster_blocklets_get_entry(old, i, &e);
    // The question goes to the duplicate, because index i no longer means the same blocklet in the
    // live table once one has been dropped.
    if (!zn_cluster_blocklets_is_referenced(old, i, judge)) {
      // With elements of 104, 204 and 304 bytes and the second unreferenced, the first and third
      // are entered again and 204 bytes are reclaimed.
      dropped.add(cluster, e);
      continue;
    }
    const bool open = is_open_placeholder(e);
    const bool entered =
        zn_cluster_enter_blocklet(cluster, e.length, e.data_length, e.serialised_length,
                                  e.hash.bytes, e.flags, e.reference_count);
    // An open placeholder has no bytes to copy. Leaving here also keeps the copy below from using
    // a null body when the cluster consists of such placeholders.
    if (open) {
      HX_ASSERT(entered, "Failed to add placeholder blocklet.");
      continue;
    }
    HX_ASSERT(entered, "Can't re-add blocklet.");
    // The blocklet just entered is the last in the table, and its offset there, not the old one,
    // says where its bytes go.
    const u32 at = zn_cluster_blocklets_get_offset(zn_cluster_get_blocklets(cluster),
                                                   zn_cluster_get_blocklet_count(cluster) - 1);
    std::memmove(body + at, before + e.offset, e.serialised_length);
    zn_cluster_header_mark_modified(cluster->header,
                                    ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY);
  }
  // After the loop, so the entries dropped now precede those compacted earlier.
  readd_compacted(cluster, old);
  zn_cluster_blocklets_set_new_placeholder_flag(zn_cluster_get_blocklets(cluster), new_placeholder);
  zn_cluster_body_destroy(copy);
  zn_cluster_blocklets_destroy(old);
  // A nonzero stored length means a body of this cluster has already been put on disk, and
  // replacing that one asks for the safe rewrite. A body not stored yet needs no such care.
  zn_cluster_mark_modified(cluster, stored != 0
                                        ? ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY |
                                              ZN_CLUSTER_MODIFIED_SAFE_REWRITE
                                        : ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY);
  dropped.give_back(statistics, log, reclaimed);
  // The full check has to wait until header, body length and flags agree again; in the middle of
  // the loop they do not.
  zn_cluster_check(cluster, HX_CHECK_FULL);
  return 0;
}

// True when the unreferenced blocklets form one unbroken run up to the end of the table.
// Referenced, referenced, dead, dead qualifies; referenced, dead, referenced does not. A table
// without dead entries or without entries gives false, one with dead entries only gives true.
bool zn_cluster_can_truncate(const zn_cluster* cluster) {
  zn_cluster_check(cluster, HX_CHECK_NORMAL);
  // A body still waiting to be written rules truncation out.
  if ((zn_cluster_get_modified_type(cluster) & ZN_CLUSTER_MODIFIED_BODY) != 0) return false;
  const u32 n = zn_cluster_get_blocklet_count(cluster);
  if (n == 0) return false;
  // n stands for "no unreferenced blocklet found" and is tested as such below.
  u32 first = n;
  for (u32 i = 0; i < n; ++i) {
    if (!zn_cluster_header_is_referenced(cluster->header, i)) {
      first = i;
      break;
    }
  }
  if (first == n) return false;
  // One referenced blocklet behind the first dead one would have to move, which cutting the tail
  // cannot do.
  for (u32 i = first + 1; i < n; ++i) {
    if (zn_cluster_header_is_referenced(cluster->header, i)) return false;
  }
  return true;
}

u64 zn_cluster_truncate(zn_cluster* cluster, zn_statistics* statistics, u64* reclaimed,
                        log_object* log) {
  HX_ASSERT(zn_cluster_can_truncate(cluster), "Cannot truncate.");
  // With the body in memory the work is left to compaction, which moves bytes as well. What
  // follows handles a cluster with its header alone.
  if (cluster->complete) return zn_cluster_compact(cluster, statistics, reclaimed, log);
  zn_cluster_blocklets* old = zn_cluster_blocklets_duplicate(zn_cluster_get_blocklets(cluster));
  const u32 n = zn_cluster_blocklets_get_count(old);
  const u64 stored = cluster->stored_body_length;
  zn_cluster_header_clear(cluster->header);
  // Counted up again as the kept blocklets are entered, so it ends as the length of the part that
  // stays.
  cluster->body_length = 0;

  // The header judges referencedness as can_truncate did, so that the tail
  // it promised is the tail cut.
  const bool judge = judge_suspect(cluster);
  Dropped dropped;
  for (u32 i = 0; i < n; ++i) {
    zn_cluster_blocklet_entry e;
    zn_cluster_blocklets_get_entry(old, i, &e);
    if (!zn_cluster_blocklets_is_referenced(old, i, judge)) {
      dropped.add(cluster, e);
      continue;
    }
    // A kept blocklet behind a dropped one would get a lower offset, while its bytes on disk stay
    // where they are. The order promised by zn_cluster_can_truncate excludes this.
    HX_ASSERT(dropped.count == 0, "Cluster cannot be truncated!");
    const bool entered =
        zn_cluster_enter_blocklet(cluster, e.length, e.data_length, e.serialised_length,
                                  e.hash.bytes, e.flags, e.reference_count);
    HX_ASSERT(entered, "Can't re-add blocklet!");
  }
  readd_compacted(cluster, old);
  zn_cluster_blocklets_destroy(old);
  // The body on disk is still the long one. complete() compares this value with the shorter body
  // length to recognise a tail that was cut in the header but is still attached to the body it is
  // given.
  cluster->stored_body_length = stored;
  // The header alone is marked: no body is attached here that could be written.
  zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
  dropped.give_back(statistics, log, reclaimed);
  zn_cluster_check(cluster, HX_CHECK_FULL);
  return 0;
}

// ------------------------------------------------------------ repair

namespace {

// The repair by rebuilding: a compressed blocklet's new element may differ
// in size, so every element after it moves; a fresh cluster receives them
// all in order and the old one becomes its copy.
u64 repair_by_rebuilding(zn_cluster* cluster, log_object* log, u32 index, const void* data,
                         u32 length) {
  // Everything up to the final copy goes into this cluster, so an error on the way leaves the old
  // elements and their table as they were.
  zn_cluster* fresh =
      zn_cluster_create(zn_cluster_get_number(cluster), true, cluster->settings, cluster->states);
  const u8* old_body = zn_cluster_body_get_data(cluster->body);
  const u32 n = zn_cluster_get_blocklet_count(cluster);
  u64 es = 0;
  for (u32 j = 0; j < n && es == 0; ++j) {
    zn_cluster_blocklet_entry e;
    zn_cluster_get_blocklet_entry(cluster, j, &e);
    if (j == index) {
      // The element is built anew from plain data, so the flags describing its old state are
      // removed and the add decides about compression itself. The return value 0 means it was not
      // added.
      if (zn_cluster_add_blocklet(
              fresh, nullptr, ZN_CLUSTER_OWN_COMPRESSION, data, length, e.data_length, e.hash.bytes,
              e.flags & ~(ZN_BLOCKLET_FLAG_COMPRESSED | ZN_BLOCKLET_FLAG_PLACEHOLDER),
              e.reference_count, log) == 0) {
        es = es_create(ZN_ERROR_INTERNAL, "Internal reference #44869596.");
      }
      continue;
    }
    // The other elements keep their stored form byte for byte; nothing is expanded or compressed
    // again.
    if (!zn_cluster_enter_blocklet(fresh, e.length, e.data_length, e.serialised_length,
                                   e.hash.bytes, e.flags, e.reference_count)) {
      es = es_create(ZN_ERROR_INTERNAL, "Internal reference #9435737A.");
      continue;
    }
    if (e.serialised_length != 0) {
      // The buffer is brought to the full body size before the first copy, so there is room for
      // whatever offset the table hands out.
      if (zn_cluster_body_get_data(fresh->body) == nullptr ||
          zn_cluster_body_get_size(fresh->body) != fresh->body_size) {
        zn_cluster_body_set_size(fresh->body, fresh->body_size);
      }
      // Index j holds in both tables because each entry of the old one, placeholders included, is
      // added in turn and the loop ends at the first that fails.
      const u32 at = zn_cluster_blocklets_get_offset(zn_cluster_get_blocklets(fresh), j);
      std::memcpy(zn_cluster_body_get_data(fresh->body) + at, old_body + e.offset,
                  e.serialised_length);
    }
  }
  if (es == 0) {
    // What the store knows of the cluster stays: its stored length, tag,
    // write count and byte counters describe the cluster, not this body.
    fresh->stored_body_length = cluster->stored_body_length;
    fresh->bytes_before_compression = cluster->bytes_before_compression;
    fresh->bytes_after_compression = cluster->bytes_after_compression;
    zn_cluster_header_set_integrity_tag(fresh->header,
                                        zn_cluster_header_get_integrity_tag(cluster->header));
    zn_cluster_header_set_write_count(fresh->header,
                                      zn_cluster_header_get_write_count(cluster->header));
    // Read before the copy replaces the header it lives in, then put back on the new table.
    const bool new_placeholder = zn_cluster_header_take_new_placeholder_flag(cluster->header);
    es = zn_cluster_copy(cluster, log, fresh);
    zn_cluster_blocklets_set_new_placeholder_flag(zn_cluster_get_blocklets(cluster),
                                                  new_placeholder);
  }
  // The contents were copied, so the fresh cluster goes away on success and failure alike.
  zn_cluster_destroy(fresh);
  return es;
}

// Chooses between three ways: an open plain placeholder gets a new element at the end, a
// compressed blocklet leads to a rebuilt body, and a plain element that still has its bytes is
// overwritten in place. *index follows the blocklet when it moves. The placeholder flag is left
// for the caller to clear.
u64 repair(zn_cluster* cluster, u32* index, const void* data, u32 length) {
  const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
  zn_cluster_blocklet_entry e;
  zn_cluster_blocklets_get_entry(table, *index, &e);
  const bool open = is_open_placeholder(e);
  if (open && (e.flags & ZN_BLOCKLET_FLAG_COMPRESSED) == 0) {
    // Space is needed for the data and its length word. With a body size of 65536 and 65000 bytes
    // used, 600 bytes of data need 604 but find 536, and the repair is refused before anything is
    // changed.
    if (cluster->body_size - zn_cluster_get_used_length(cluster) < u64{length} + kElementHeader) {
      return es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES,
                       "Cluster body %u does not have space to repair placeholder blocklet.",
                       zn_cluster_get_number(cluster));
    }
    // At the end the placeholder can receive bytes without shifting another element. The call
    // updates *index, so the entry is read again below.
    zn_cluster_header_move_placeholder_to_end(cluster->header, index);
    zn_cluster_blocklets* moved = zn_cluster_get_blocklets(cluster);
    zn_cluster_blocklets_get_entry(moved, *index, &e);
    e.serialised_length = length + kElementHeader;
    zn_cluster_blocklets_set_entry(moved, *index, &e);
    // The new element is now the last one and its end is the end of the body: offset 5000 with 100
    // bytes of data gives a serialised length of 104 and a body length of 5104.
    cluster->body_length = u64{e.offset} + e.serialised_length;
    if (zn_cluster_body_get_data(cluster->body) == nullptr ||
        zn_cluster_body_get_size(cluster->body) != cluster->body_size) {
      zn_cluster_body_set_size(cluster->body, cluster->body_size);
    }
    // The write is announced first and the data pointer fetched after it, the order kept wherever
    // this code writes to a body.
    zn_cluster_body_prepare_write(cluster->body, e.offset);
    zn_cluster_element_write_plain(zn_cluster_body_get_data(cluster->body) + e.offset, data,
                                   length);
    return 0;
  }
  if ((e.flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0) {
    // Moved to the end first, so that the new element becomes the last one of the rebuilt body and
    // *index still names it.
    if (open) zn_cluster_header_move_placeholder_to_end(cluster->header, index);
    // No log is passed; the error comes back and zn_cluster_repair_blocklet reports it in its own
    // line.
    return repair_by_rebuilding(cluster, nullptr, *index, data, length);
  }
  // Overwriting in place works because a plain element of equal length takes exactly the same
  // bytes; another size would run into the next element or leave a gap.
  HX_ASSERT(e.serialised_length == length + kElementHeader, "Unexpected serialised length.");
  zn_cluster_body_prepare_write(cluster->body, e.offset);
  zn_cluster_element_write_plain(zn_cluster_body_get_data(cluster->body) + e.offset, data, length);
  return 0;
}

}  // namespace

// Returns 1 for a repaired blocklet and 0 otherwise; the error itself is logged and freed here.
// The cluster must be complete and length must be the one in the table. *index can change, also
// when a compressed placeholder was moved and its rebuild then failed.
u32 zn_cluster_repair_blocklet(zn_cluster* cluster, log_object* log, u32* index, const void* data,
                               u32 length) {
  zn_cluster_check(cluster, HX_CHECK_NORMAL);
  HX_ASSERT(length == zn_cluster_blocklets_get_length(zn_cluster_get_blocklets(cluster), *index),
            "Length is different!");
  HX_ASSERT(cluster->complete, "Cluster is not complete.");
  const u32 number = zn_cluster_get_number(cluster);
  if (const u64 es = repair(cluster, index, data, length)) {
    warn(log, "Failed to repair blocklet in cluster %u. %s", number, one_line(es));
    es_free(es);
    return 0;
  }
  // Uses *index after the repair, since the blocklet may have moved to another position.
  zn_cluster_header_set_blocklet_flags(cluster->header, *index, ZN_BLOCKLET_FLAG_PLACEHOLDER,
                                       false);
  zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY);
  warn(log, "Repaired blocklet in cluster %u.", number);
  // Counted after this blocklet's flag was cleared, so zero means it was the last one outstanding.
  if (zn_cluster_get_placeholder_count(cluster) == 0) {
    warn(log, "Repaired all referenced blocklets in cluster %u.", number);
  }
  return 1;
}

// Takes the blocklet as a compressed block, expands it and passes the plain data on to
// zn_cluster_repair_blocklet.
u32 zn_cluster_repair_compressed_blocklet(zn_cluster* cluster, log_object* log, u32* index,
                                          const void* block, u32 block_size, u32 length) {
  zn_cluster_context* context = zn_cluster_context_create(cluster->settings);
  u64 expanded = 0;
  u32 result = 0;
  const u64 es = zn_cluster_header_decompress(cluster->header, log, context,
                                              static_cast<const u8*>(block), block_size, &expanded);
  if (es != 0) {
    // A block that does not expand is no error to the caller, just a repair that did not happen:
    // the result stays 0.
    es_free(es);
  } else if (expanded == u64{length} + kElementHeader) {
    // The expanded block is a whole plain element, so its size must be length plus the length
    // word, and the data starts behind that word. The pointer leads into the context's buffer,
    // which is why the context is destroyed after the repair.
    result = zn_cluster_repair_blocklet(
        cluster, log, index, zn_cluster_context_get_buffer(context) + kElementHeader, length);
  }
  zn_cluster_context_destroy(context);
  return result;
}

void zn_cluster_repair_blocklet_by_hash(zn_cluster* cluster, log_object* log, i64* index,
                                        const u8* hash, const void* data, u32 length,
                                        bool* repaired) {
  // Looked up by hash, because a compaction since the damage was noticed may have changed the
  // index or removed the blocklet.
  const i64 found = zn_cluster_find_blocklet(cluster, hash);
  if (found < 0) {
    warn(log,
         "Failed to repair blocklet in cluster %u. The corrupt blocklet went missing after "
         "compaction. Internal reference #%s.",
         zn_cluster_get_number(cluster), "1CACE048");
    *repaired = false;
    *index = -1;
    return;
  }
  // A copy, as the repair may move the blocklet and reports its new index through this variable.
  u32 at = static_cast<u32>(found);
  // No longer a placeholder: the data is already there, so this counts as repaired and nothing is
  // written.
  if ((zn_cluster_blocklets_get_flags(zn_cluster_get_blocklets(cluster), at) &
       ZN_BLOCKLET_FLAG_PLACEHOLDER) == 0) {
    *repaired = true;
    *index = found;
    return;
  }
  *repaired = zn_cluster_repair_blocklet(cluster, log, &at, data, length) == 1;
  *index = *repaired ? i64{at} : -1;
}

// ------------------------------------------------------------ rebuilding a header

namespace {

// One rebuild: the body, the header the parse fills, the old header and
// the reconstruction counters.
class Rebuild {
 public:
  // The body's pointer and size are read once here. The write must therefore have been announced
  // on the body beforehand, and the buffer must stay in place while the passes run. The caller's
  // counters start from zero.
  Rebuild(zn_cluster* cluster, log_object* log, zn_statistics* statistics,
          zn_cluster_context* context, zn_cluster_reconstruction* counters, bool header_describes)
      : cluster_(cluster),
        log_(log),
        statistics_(statistics),
        context_(context),
        counters_(counters),
        header_describes_(header_describes),
        number_(zn_cluster_get_number(cluster)),
        maximum_(cluster->maximum_blocklet_length),
        hash_width_(zn_settings_get_hash_width(cluster->settings)),
        body_(zn_cluster_body_get_data(cluster->body)),
        size_(zn_cluster_body_get_size(cluster->body)),
        parsed_(zn_cluster_header_create(number_, cluster->settings, cluster->states)),
        unparsed_(hx_range_list_create(0)) {
    *counters_ = {};
  }
  // Frees the header of the parse, not the one installed in the cluster; merge_result builds that
  // one separately.
  ~Rebuild() {
    zn_cluster_header_destroy(parsed_);
    hx_range_list_destroy(unparsed_);
  }
  // Two copies would destroy the same header and range list twice.
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  u64 run();

 private:
  u64 parse_element(u64 at, u64 available, u64* serialised);
  u64 enter(const u8* element, u64 available, u64 offset, u32 serialised, u32 flags);
  u64 parse_region(u64 start, u64 end, u64 tail, u64* stop);
  void find_by_marker();
  u64 find_by_meta_data();
  u64 find_at_old_offsets();
  u64 find_backwards();
  // Takes a half-open range, while the list stores closed ones: 100 and 200 remove bytes 100 to
  // 199. An empty range is skipped, as its last byte would lie before its first.
  void unparsed_remove(u64 first, u64 end) {
    if (end > first)
      hx_range_list_remove(unparsed_, static_cast<u32>(first), static_cast<u32>(end - 1));
  }
  std::vector<std::pair<u64, u64>> unparsed_ranges() const;
  // Padding concerns just the range that reaches the end of the buffer. With 4096 bytes of which
  // 4000 are data, a range ending at 4096 has a tail of 96 and one ending at 3000 has none.
  u64 tail_of(u64 end) const { return end == size_ ? padding_ : 0; }
  void merge_result(zn_cluster_header* old);
  bool is_damaged_copy(const zn_cluster_blocklet_entry& e, const zn_cluster_blocklets* old_table,
                       const hx_bitmap_t* seen) const;

  zn_cluster* cluster_;
  log_object* log_;
  zn_statistics* statistics_;
  zn_cluster_context* context_;
  zn_cluster_reconstruction* counters_;
  bool header_describes_;  // the old header was written with this body
  u32 number_;
  u32 maximum_;
  u64 hash_width_;
  u8* body_;
  u64 size_;                   // bytes of the body buffer
  u64 data_end_ = 0;           // size_ less the padding at its end
  u64 padding_ = 0;            // size_ - data_end_
  zn_cluster_header* parsed_;  // the elements found, in the order found
  hx_range_list* unparsed_;    // body bytes no parsed element covers
  u64 failures_ = 0;           // every pass's failures, merged
};

// An element at `at` with `available` bytes up to the region's end.
u64 Rebuild::parse_element(u64 at, u64 available, u64* serialised) {
  // The caller guarantees 4 readable bytes here; parse_region stops with 3 or fewer left, and
  // find_backwards passes at least 5.
  const u8* element = body_ + at;
  const u32 word = hx_le_get32(element);
  if (word == ZN_CLUSTER_ELEMENT_MARKER) {
    // Asks for the marker and at least four more bytes before the block behind it is looked at.
    if (available < kElementHeader + 4) {
      return corrupt("Not enough data for element header", "#111ACBE3");
    }
    const u8* block = element + kElementHeader;
    const u64 block_room = available - kElementHeader;
    // The block's header is verified before its lengths are read, since the stored length decides
    // how far the element reaches.
    if (const u64 es = compress_header_verify(block, block_room)) {
      es_free(es);
      const u64 bad = es_create(ZN_ERROR_CORRUPTION, "Internal reference #AA95791D.");
      es_add(bad, "%s", kMissing);
      return bad;
    }
    u64 uncompressed = 0;
    u64 stored = 0;
    if (const u64 es =
            compress_header_get_block_lengths(block, block_room, &uncompressed, &stored)) {
      es_free(es);
      return corrupt("Compressed block lengths are unreadable", "#AA95791D");
    }
    // Any failure to expand, a too-large expansion included, is damage in
    // this element alone: it fails here and its bytes stay for the later
    // passes.
    u64 expanded = 0;
    if (const u64 es =
            compress_decompress_this(block, stored, zn_cluster_context_get_buffer(context_),
                                     zn_cluster_context_get_buffer_size(context_), &expanded)) {
      es_free(es);
      return corrupt("Compressed element does not expand", "#5E1C0A93");
    }
    // The block states its own expanded length; a different result means the block or that
    // statement is damaged.
    if (expanded != uncompressed) {
      return corrupt("Compressed element expands to another length", "#5E1C0A94");
    }
    *serialised = stored + kElementHeader;
    // The expanded bytes are again an element with a length word in front, so enter() handles both
    // kinds. The offset and serialised length still describe the compressed form in the body.
    return enter(zn_cluster_context_get_buffer(context_), expanded, at,
                 static_cast<u32>(*serialised), ZN_BLOCKLET_FLAG_COMPRESSED);
  }
  // The marker was ruled out above, so the word can only be a plain length, and one above the
  // maximum is neither.
  if (word <= maximum_) {
    *serialised = u64{word} + kElementHeader;
    return enter(element, available, at, static_cast<u32>(*serialised), 0);
  }
  return corrupt("Not enough data for blocklet data", "#44B4397D");
}

// Enters the plain element `element` (its u32 length first) found at body
// offset `offset`.
u64 Rebuild::enter(const u8* element, u64 available, u64 offset, u32 serialised, u32 flags) {
  // One byte of data is the least an element can have.
  if (available < kElementHeader + 1) {
    return corrupt("Not enough data for element header", "#400BFE3A");
  }
  const u32 length = hx_le_get32(element);
  // The sum is taken in 64 bits, so a damaged length near the top of the u32 range cannot wrap
  // around and pass.
  if (length == 0 || u64{length} + kElementHeader > available || length > maximum_) {
    return corrupt("Blocklet data not fully contained in body", "#7011AE5A");
  }
  // A compressed element is never larger than its plain one: the header
  // record's validation refuses it, and so does the rebuild.
  if ((flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0 &&
      (serialised <= kElementHeader || serialised > length + kElementHeader)) {
    return corrupt("Compressed element is larger than its data", "#7011AE5B");
  }
  const u8* data = element + kElementHeader;
  u32 data_length = length;
  // Data that checks out as an array of meta-data records is treated as a meta-data blocklet, and
  // its data length is then worked out record by record.
  if (zn_meta_data_array_check_buffer(data, length)) {
    flags |= ZN_BLOCKLET_FLAG_META_DATA;
    data_length = 0;
    for (u64 at = 0; at < length;) {
      zn_meta_data record;
      HX_ASSERT(zn_meta_data_deserialise(&record, const_cast<u8*>(data + at), length - at),
                "Metadata blocklet deserialisation failed after serialisation check.");
      // Repeats and record headers do not count: records of 300, 200 (a repeat) and 100 bytes give
      // a data length of 400. The position still advances over every record with its header.
      if (!zn_meta_data_is_repeat(&record))
        data_length += static_cast<u32>(zn_meta_data_get_length(&record));
      at += ZN_META_DATA_HEADER_SIZE + zn_meta_data_get_length(&record);
    }
  }
  u8 hash[64];
  sg_whole(zn_cluster_context_get_hash_object(context_), data, length, hash);
  // The key is the first 8 bytes of the hash, so a second element with the same key is not
  // entered. It returns the same error as a full header, but without the warning.
  if (zn_cluster_header_find_key(parsed_, hx_le_get64(hash)) >= 0 ||
      !zn_cluster_header_has_room(parsed_, 1, false)) {
    if (!zn_cluster_header_has_room(parsed_, 1, false)) {
      char text[2 * 64 + 1];
      hash_text(hash, hash_width_, text);
      warn(log_, "Cluster %u is too full to add blocklet with hash %s.", number_, text);
    }
    return corrupt("Cluster header is full", "#39A2FFCA");
  }
  // The tenure threshold serves as a starting reference count, since the body does not say who
  // refers to a blocklet. merge_result replaces it with the old count when the old header knows
  // the hash.
  zn_cluster_header_add_blocklet(parsed_, length, data_length, static_cast<u32>(offset), serialised,
                                 hash, flags | ZN_BLOCKLET_FLAG_RECONSTRUCTED,
                                 static_cast<u32>(zn_settings_get_integer(
                                     cluster_->settings, ZN_SETTING_BlockletTenureThreshold_)));
  // Counts elements entered by any pass; merge_result takes one off again for each damaged copy it
  // drops.
  ++counters_->found;
  return 0;
}

// Elements one after another from `start` while start lies below end - tail
// and more than 3 bytes remain; *stop is where the parse stopped (the start
// of the failing element on failure).
u64 Rebuild::parse_region(u64 start, u64 end, u64 tail, u64* stop) {
  u64 at = start;
  // The tail limits where an element may start, not where it may end. With an end of 4096 and a
  // tail of 96 no element starts at 4000 or later, but one starting at 3990 may run into the last
  // 96 bytes, whose content could be its data.
  while (at + tail < end && end - at > 3) {
    u64 serialised = 0;
    if (const u64 es = parse_element(at, end - at, &serialised)) {
      *stop = at;
      // Elements entered before the failing one stay entered.
      return es;
    }
    at += serialised;
  }
  *stop = at;
  return 0;
}

// Returns a snapshot, because the passes remove bytes from the list while they go through its
// ranges.
std::vector<std::pair<u64, u64>> Rebuild::unparsed_ranges() const {
  std::vector<std::pair<u64, u64>> ranges;
  hx_range_list_iterator it = nullptr;
  hx_range_list_iterator_start(unparsed_, 0, &it);
  u32 first = 0;
  u32 last = 0;
  while (hx_range_list_iterator_next(unparsed_, &it, &first, &last)) {
    // The list's last byte is inclusive; adding 1 gives the half-open form the passes use.
    ranges.emplace_back(first, u64{last} + 1);
  }
  return ranges;
}

// Pass 1: from offset 0, and after each failure from the next compressed
// marker; what lies between is left unparsed.
void Rebuild::find_by_marker() {
  const u8 marker[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const hx_block needle = {const_cast<u8*>(marker), sizeof(marker)};
  hx_scanner* scanner = hx_scanner_create(&needle, 1);
  u64 stop = 0;
  // An undamaged body is read completely by this call, and the loop below then has nothing to do.
  failures_ = merge(failures_, parse_region(0, size_, padding_, &stop));
  u64 search = stop;
  while (stop < data_end_) {
    hx_scanner_match match;
    // Without another marker the rest of the buffer is the gap: the parse at size_ does nothing
    // and the loop ends.
    const u64 next =
        hx_scanner_find_one(scanner, body_, size_, search, &match) ? match.position : size_;
    // If the parse stops at 1000 and the next marker is at 1500, bytes 1000 to 1499 are recorded.
    // When the parse from there fails at 1800, the next gap starts at 1800. When it fails at 1500
    // itself, the gap starts at 1500 and the search goes on at 1501.
    if (next > stop)
      hx_range_list_add(unparsed_, static_cast<u32>(stop), static_cast<u32>(next - 1));
    u64 after = next;
    failures_ = merge(failures_, parse_region(next, size_, padding_, &after));
    // A marker that fails at once is skipped; otherwise the failing element
    // starts the next unparsed range.
    search = after == next ? next + 1 : after;
    stop = after;
    if (next == size_) break;
  }
  hx_scanner_destroy(scanner);
}

// Between the passes: a meta-data record's magic in an unparsed range; its
// element starts 4 bytes before it.
u64 Rebuild::find_by_meta_data() {
  const u8 magic[4] = {0xE9, 0x1A, 0x39, 0x91};
  const hx_block needle = {const_cast<u8*>(magic), sizeof(magic)};
  hx_scanner* scanner = hx_scanner_create(&needle, 1);
  u64 result = 0;
  for (const auto& [first, end] : unparsed_ranges()) {
    // Starting this far in keeps the element's start, which lies before the match, from falling
    // below the range.
    u64 search = first + kElementHeader;
    hx_scanner_match match;
    while (search < end && hx_scanner_find_one(scanner, body_, end, search, &match)) {
      const u64 start = match.position - kElementHeader;
      u64 stop = start;
      // Reads on to the end of the range, so the elements following the one found by its magic are
      // picked up too, whatever their kind.
      const u64 es = parse_region(start, end, tail_of(end), &stop);
      unparsed_remove(start, stop);
      if (stop == start) {
        es_free(es);  // not an element: the magic lay in other data
        search = match.position + 1;
      } else {
        result = merge(result, es);
        // An element starting at stop would have its magic at stop + 4, which is still ahead of
        // the search.
        search = stop + 1;
      }
    }
  }
  hx_scanner_destroy(scanner);
  return result;
}

// Pass 2: at the offsets the old header gives, inside each unparsed range.
u64 Rebuild::find_at_old_offsets() {
  // The cluster still has its old header here; merge_result replaces it after all passes.
  const zn_cluster_blocklets* old = zn_cluster_get_blocklets(cluster_);
  const u32 n = zn_cluster_blocklets_get_count(old);
  u64 result = 0;
  for (const auto& [first, end] : unparsed_ranges()) {
    u64 from = first;
    for (u32 i = 0; i < n; ++i) {
      const u64 offset = zn_cluster_blocklets_get_offset(old, i);
      const u64 serialised = zn_cluster_blocklets_get_serialised_length(old, i);
      // Skips offsets outside the range or already passed, open placeholders, and blocklets that
      // would reach beyond the range.
      if (offset < from || serialised == 0 || offset + serialised > end) continue;
      u64 stop = offset;
      // Goes on past the one blocklet to whatever follows it, so one good offset can recover a
      // whole run.
      result = merge(result, parse_region(offset, end, tail_of(end), &stop));
      unparsed_remove(offset, stop);
      // Later offsets inside the part just read, and the offset that failed, are not tried again.
      from = stop + 1;
    }
  }
  return result;
}

// Pass 3: backwards from each unparsed range's end, a plain element ending
// there has its length n in the word n + 4 bytes before the end.
u64 Rebuild::find_backwards() {
  u64 result = 0;
  for (auto [first, end] : unparsed_ranges()) {
    // A plain element is looked for at the end of the data, so the padding is taken off first.
    if (end == size_) end = data_end_;
    if (end <= first) continue;
    u64 low = end;  // start of the lowest element found
    u64 n = 1;
    bool failed = false;
    // Keeps the tested word inside the range: the element would start at low - 4 - n, which must
    // not lie below first.
    while (!failed && low >= first + kElementHeader + n) {
      // No blocklet is longer than the maximum, so trying greater lengths is pointless.
      if (n > maximum_) break;
      const u64 at = low - kElementHeader - n;
      // With the end at 1000 and an element of 50 data bytes at 946, n counts up to 50, the word
      // at 946 matches, and the search resumes from 946 with n at 1. The element found is the one
      // that ends exactly at low.
      if (hx_le_get32(body_ + at) == n) {
        u64 serialised = 0;
        // Passes exactly the bytes of the supposed element. A failure ends this range, as the
        // position of the element before it is then unknown.
        if (const u64 es = parse_element(at, n + kElementHeader, &serialised)) {
          result = merge(result, es);
          failed = true;
          break;
        }
        HX_ASSERT(serialised == n + kElementHeader, "Incorrect element length.");
        // unparsed_ is not updated: this is the last pass, and nothing reads the list after it.
        low = at;
        n = 1;
      } else {
        ++n;
      }
    }
    // Bytes below the lowest element belong to nothing that was recognised. After a failure the
    // range has already been reported.
    if (!failed && low > first) {
      result = merge(result, corrupt("Data did not get allocated to a blocklet", "#F27EAD1A"));
    }
  }
  return result;
}

// An element the old header does not know by its hash, found exactly where
// that header put a blocklet of the same length and kind whose own data
// the body no longer holds: that blocklet's bytes, damaged. Only a header
// written with this body is trusted so; a rebuild over a body of another
// size (or with no header) keeps every element it finds.
bool Rebuild::is_damaged_copy(const zn_cluster_blocklet_entry& e,
                              const zn_cluster_blocklets* old_table,
                              const hx_bitmap_t* seen) const {
  // After a size mismatch the old offsets may belong to another body, so agreement with them
  // proves nothing.
  if (!header_describes_) return false;
  const u32 n = zn_cluster_blocklets_get_count(old_table);
  for (u32 k = 0; k < n; ++k) {
    // The data of a seen blocklet was found in this body, so it is not the one damaged here.
    if (hx_bitmap_test_bit(seen, k)) continue;
    zn_cluster_blocklet_entry before;
    zn_cluster_blocklets_get_entry(old_table, k, &before);
    if (is_open_placeholder(before)) continue;
    // All four must agree; an element that merely starts at the same offset may be a good one.
    if (before.offset == e.offset && before.serialised_length == e.serialised_length &&
        before.length == e.length &&
        (before.flags & ZN_BLOCKLET_FLAG_COMPRESSED) == (e.flags & ZN_BLOCKLET_FLAG_COMPRESSED)) {
      return true;
    }
  }
  return false;
}

// Steps after the parse: sort by offset, take what the old header knew,
// close the gaps, turn what was lost into placeholders.
void Rebuild::merge_result(zn_cluster_header* old) {
  const zn_cluster_blocklets* found = zn_cluster_header_get_blocklets(parsed_);
  const u32 count = zn_cluster_blocklets_get_count(found);
  std::vector<zn_cluster_blocklet_entry> entries(count);
  for (u32 i = 0; i < count; ++i) zn_cluster_blocklets_get_entry(found, i, &entries[i]);
  // Later passes filled gaps left by earlier ones, so the order found is not the order in the
  // body. Closing the gaps below depends on ascending offsets.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const zn_cluster_blocklet_entry& a, const zn_cluster_blocklet_entry& b) {
                     return a.offset < b.offset;
                   });
  zn_cluster_header* sorted =
      zn_cluster_header_create(number_, cluster_->settings, cluster_->states);
  // The rebuilt header describes the same cluster: its tag, write count and
  // what is still to be written stay.
  zn_cluster_header_set_integrity_tag(sorted, zn_cluster_header_get_integrity_tag(old));
  zn_cluster_header_set_write_count(sorted, zn_cluster_header_get_write_count(old));
  // Without this, a change still waiting to be written would be forgotten along with the old
  // header.
  zn_cluster_header_set_modified_type_raw(sorted, zn_cluster_header_get_modified_type(old));
  const zn_cluster_blocklets* old_table = zn_cluster_header_get_blocklets(old);
  const u32 old_count = zn_cluster_blocklets_get_count(old_table);
  // At least one bit is requested, also when the old table is empty.
  hx_bitmap_t* seen = hx_bitmap_create(old_count == 0 ? 1 : old_count);
  std::vector<i64> known(count);
  // A loop of its own, because is_damaged_copy needs the complete set: the blocklet once stored at
  // the first element's offset may turn up intact in the last element.
  for (u32 j = 0; j < count; ++j) {
    known[j] = zn_cluster_header_find_hash(old, entries[j].hash.bytes);
    if (known[j] >= 0) hx_bitmap_set_bit(seen, static_cast<u64>(known[j]));
  }
  u32 kept = 0;
  for (u32 j = 0; j < count; ++j) {
    zn_cluster_blocklet_entry& e = entries[j];
    const i64 k = known[j];
    if (k < 0 && is_damaged_copy(e, old_table, seen)) {
      // No BLOB names these bytes: kept, they would be pinned by the
      // tenure count for good and take the room the lost blocklet's
      // repair needs. Dropped, the gap closes below and the body is
      // written again without them.
      char text[2 * 64 + 1];
      hash_text(e.hash.bytes, hash_width_, text);
      warn(log_, "Cluster %u holds damaged data at offset %u; dropped (it hashes to %s).", number_,
           e.offset, text);
      --counters_->found;
      // Marked here because a damaged element at the very end leaves no gap to close, yet the body
      // still changes.
      zn_cluster_header_mark_modified(sorted, ZN_CLUSTER_MODIFIED_BODY);
      continue;
    }
    ++kept;
    // Unknown to the old header but apparently good: it stays with the tenure count given in
    // enter(), and is counted among the tenured blocklets when statistics are kept.
    if (k < 0) {
      ++counters_->added;
      if (statistics_ != nullptr) {
        zn_statistics_add(statistics_, log_, ZN_STAT_TENURE_BLOCKLETS, 1);
        zn_statistics_add(statistics_, log_, ZN_STAT_TENURE_BYTES, e.data_length);
      }
    } else {
      zn_cluster_blocklet_entry before;
      zn_cluster_blocklets_get_entry(old_table, static_cast<u32>(k), &before);
      // What the body shows wins for these three flags, everything else comes from the old header.
      // A blocklet once flagged as a placeholder whose data has been found is thereby no longer
      // one.
      u32 flags = before.flags & ~(ZN_BLOCKLET_FLAG_PLACEHOLDER | ZN_BLOCKLET_FLAG_COMPRESSED |
                                   ZN_BLOCKLET_FLAG_META_DATA);
      if ((e.flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0) {
        // A compressed element contradicts both of these flags.
        flags = (flags | ZN_BLOCKLET_FLAG_COMPRESSED) &
                ~(ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION | ZN_BLOCKLET_FLAG_INCOMPRESSIBLE);
      }
      e.flags = flags | (e.flags & ZN_BLOCKLET_FLAG_META_DATA);
      // The true reference count replaces the tenure count from enter(); without it, live
      // references would be lost.
      e.reference_count = before.reference_count;
      e.data_length = before.data_length;
    }
    // Added in offset order, so index j in the new table is the j-th element in the body, which
    // the loop below relies on.
    zn_cluster_header_add_blocklet(sorted, e.length, e.data_length, e.offset, e.serialised_length,
                                   e.hash.bytes, e.flags, e.reference_count);
  }
  cluster_->header = sorted;  // the caller destroys the old header

  // Close the gaps: the elements move down so that each starts where the
  // one before ends.
  zn_cluster_blocklets* table = zn_cluster_header_get_blocklets(sorted);
  u64 running = 0;
  // Elements at 0 with 104 bytes and at 300 with 50 bytes end up at 0 and 104, and running ends at
  // 154. Going upwards and moving only downwards, a move cannot hit an element still to be moved.
  for (u32 j = 0; j < kept; ++j) {
    const u64 offset = zn_cluster_blocklets_get_offset(table, j);
    const u32 serialised = zn_cluster_blocklets_get_serialised_length(table, j);
    // A lower offset would mean that two elements overlap.
    HX_ASSERT(offset >= running, "Illegal serialised offset, serialised offset %u, offset %u.",
              static_cast<u32>(offset), static_cast<u32>(running));
    if (offset > running) {
      // Source and target can overlap when the gap is smaller than the element, hence the move.
      std::memmove(body_ + running, body_ + offset, serialised);
      zn_cluster_header_mark_modified(sorted, ZN_CLUSTER_MODIFIED_BODY);
      cluster_->verified = false;
      zn_cluster_blocklets_set_offset(table, j, static_cast<u32>(running));
    }
    running += serialised;
  }
  cluster_->body_length = running;
  // The moves have left old bytes behind the new end, so padding comes after them.
  zn_cluster_pad_body(cluster_);

  u32 lost = 0;
  for (u32 k = 0; k < old_count; ++k) {
    if (hx_bitmap_test_bit(seen, k)) continue;
    // Counts each old blocklet whose data is gone, referenced or not; the result becomes
    // not_found, and any such loss is reported as damage below.
    ++lost;
    // Nobody asks for an unreferenced blocklet, so it gets no placeholder and disappears from the
    // header.
    if (!zn_cluster_header_is_referenced(old, k)) continue;
    zn_cluster_blocklet_entry e;
    zn_cluster_blocklets_get_entry(old_table, k, &e);
    if (zn_cluster_header_find_key(sorted, hx_le_get64(e.hash.bytes)) < 0 &&
        zn_cluster_header_has_room(sorted, 1, false)) {
      // The placeholder sits at the end of the data and takes no bytes. It keeps hash, lengths and
      // reference count, so that a repair can fill it later.
      zn_cluster_header_add_placeholder(sorted, e.length, e.data_length, static_cast<u32>(running),
                                        e.hash.bytes, e.flags, e.reference_count);
    } else {
      char text[2 * 64 + 1];
      hash_text(e.hash.bytes, hash_width_, text);
      warn(log_, "Cluster %u is too full to add placeholder blocklet with hash %s.", number_, text);
    }
  }
  hx_bitmap_destroy(seen);
  counters_->not_found = lost;
  if (lost != 0) failures_ = merge(failures_, corrupt("No data for blocklet", "#D2DC47A0"));
  // Compares the new header with the old one, so it must run before the caller destroys the
  // latter.
  zn_cluster_header_update_new_placeholder_flag(sorted, old);
}

u64 Rebuild::run() {
  // Measured before any pass, since the first one already needs the padding.
  data_end_ = zn_cluster_body_find_data_end(body_, size_);
  padding_ = size_ - data_end_;
  // Records the unparsed ranges that the passes after it work on, so it has to come first. A
  // failure it reports stays in failures_ even if a later pass recovers the element, so the result
  // still tells of damage.
  find_by_marker();
  failures_ = merge(failures_, find_by_meta_data());
  failures_ = merge(failures_, find_at_old_offsets());
  failures_ = merge(failures_, find_backwards());
  // Something other than damage went wrong, so what was parsed may be incomplete and must not
  // replace the header.
  if (failures_ != 0 && es_code(failures_) != ZN_ERROR_CORRUPTION) {
    const u64 es = failures_;
    failures_ = 0;
    return es;  // the old header was never replaced
  }
  zn_cluster_header* old = cluster_->header;
  merge_result(old);
  // Not earlier: merge_result reads the old table up to its last step.
  zn_cluster_header_destroy(old);
  zn_cluster_header_mark_modified(cluster_->header, ZN_CLUSTER_MODIFIED_HEADER);
  cluster_->verified = true;
  // Ownership of the error passes to the caller. With the corruption code the cluster nevertheless
  // has its rebuilt header.
  const u64 es = failures_;
  failures_ = 0;
  return es;
}

// The body check: every element against its entry, until the first
// failure.
u64 check_elements(zn_cluster* cluster, log_object* log, zn_cluster_context* context, bool deep) {
  const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
  const u8* body = zn_cluster_body_get_data(cluster->body);
  const u32 number = zn_cluster_get_number(cluster);
  const u32 n = zn_cluster_blocklets_get_count(table);
  for (u32 i = 0; i < n; ++i) {
    zn_cluster_blocklet_entry e;
    zn_cluster_blocklets_get_entry(table, i, &e);
    // Any placeholder ends the check as damage, which in verify_body starts a rebuild that may
    // find the data elsewhere in the body.
    if ((e.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0) {
      return corrupt("Blocklet marked as corrupt", "#CE231AFE");
    }
    // Tested before the element is touched, in 64 bits so that the sum cannot wrap.
    if (u64{e.offset} + e.serialised_length > cluster->body_length) {
      return corrupt("Not enough data for blocklet", "#80A0DF2C");
    }
    const u8* element = body + e.offset;
    const u32 word = hx_le_get32(element);
    if ((e.flags & ZN_BLOCKLET_FLAG_COMPRESSED) == 0) {
      u64 es = 0;
      if (word != e.length)
        es = es_create(ZN_ERROR_CORRUPTION, "Corrupt cluster body element header.");
      // The hash is checked even when the length word is wrong, and both results are merged.
      es = merge(es, zn_cluster_header_verify_blocklet_hash(
                         cluster->header, log, zn_cluster_context_get_hash_object(context), i,
                         element + kElementHeader, e.length, false, false));
      if (es != 0) return es;
      continue;
    }
    if (word != ZN_CLUSTER_ELEMENT_MARKER) {
      // The flag marks the blocklet as damaged but keeps its serialised length, so it does not
      // become an open placeholder. A rebuild that finds the data clears the flag again.
      zn_cluster_header_set_blocklet_flags(cluster->header, i, ZN_BLOCKLET_FLAG_PLACEHOLDER, true);
      return es_create(ZN_ERROR_CORRUPTION, "Corrupt cluster body element header.");
    }
    // The shallow check looks at the block's header and the lengths it states without expanding
    // the data or checking the hash.
    if (!deep) {
      if (u64 es = zn_wrap_decompress_with_header(element + kElementHeader,
                                                  e.serialised_length - kElementHeader,
                                                  u64{e.length} + kElementHeader)) {
        es_add(es, "Compressed blocklet in cluster %u is corrupt.", number);
        es_add(es, "%s", kMissing);
        // verify_body rebuilds for this code alone, so the error is given it whatever its origin.
        es_set_code(es, ZN_ERROR_CORRUPTION);
        zn_cluster_header_set_blocklet_flags(cluster->header, i, ZN_BLOCKLET_FLAG_PLACEHOLDER,
                                             true);
        return es;
      }
      continue;
    }
    u64 expanded = 0;
    if (const u64 es = zn_cluster_header_decompress_element(cluster->header, log, context, element,
                                                            e.serialised_length, &expanded)) {
      // Another failure says nothing about the data, so the blocklet is not flagged for it.
      if (es_code(es) == ZN_ERROR_CORRUPTION) {
        zn_cluster_header_set_blocklet_flags(cluster->header, i, ZN_BLOCKLET_FLAG_PLACEHOLDER,
                                             true);
      }
      return es;
    }
    const u8* plain = zn_cluster_context_get_buffer(context);
    // The expanded bytes start with a length word of their own, which must agree with the header's
    // entry.
    if (expanded < kElementHeader || hx_le_get32(plain) != e.length) {
      zn_cluster_header_set_blocklet_flags(cluster->header, i, ZN_BLOCKLET_FLAG_PLACEHOLDER, true);
      return es_create(ZN_ERROR_CORRUPTION, "Corrupt cluster body element header.");
    }
    if (const u64 es =
            zn_cluster_header_check_expanded_length(cluster->header, log, i, e.length, expanded)) {
      return es;
    }
    if (const u64 es = zn_cluster_header_verify_blocklet_hash(
            cluster->header, log, zn_cluster_context_get_hash_object(context), i,
            plain + kElementHeader, e.length, true, false)) {
      return es;
    }
  }
  return 0;
}

}  // namespace

u64 zn_cluster_verify_body(zn_cluster* cluster, log_object* log, zn_statistics* statistics,
                           zn_cluster_context* context, zn_cluster_reconstruction* counters,
                           bool deep, bool force) {
  // Returns 0 for a body that passed or was rebuilt without a failure. The corruption code means
  // damage was found and the header rebuilt from what remained; with any other code the old header
  // is still in place.
  zn_cluster_check(cluster, HX_CHECK_NORMAL);
  // An incomplete cluster has no body to compare, so it counts as verified at once.
  if (!cluster->complete || zn_cluster_context_is_analysis_pool(context)) {
    cluster->verified = true;
    return 0;
  }
  // A forced call skips the comparison and goes straight to the rebuild.
  if (!force) {
    const u64 es = check_elements(cluster, log, context, deep);
    if (es == 0) {
      cluster->verified = true;
      return 0;
    }
    // A failure that is not damage gives no reason to replace the header.
    if (es_code(es) != ZN_ERROR_CORRUPTION) return es;
    warn(log, "Cluster %u contains corrupt data. %s", zn_cluster_get_number(cluster), one_line(es));
    es_free(es);
    // The buffer of a cluster filled in memory runs past its body length
    // with bytes never written; the rebuild reads the body as it would be
    // stored, padded to the transfer size.
    zn_cluster_pad_body(cluster);
  }
  // Stands in when the caller wants no counters, as Rebuild writes to them without testing for
  // null.
  zn_cluster_reconstruction own = {};
  // The rebuild moves elements down in place.
  zn_cluster_body_prepare_write(cluster->body, 0);
  // Unforced, the check above found the damage against the header this
  // body was written with; forced, the body may not be the header's.
  Rebuild rebuild(cluster, log, statistics, context, counters != nullptr ? counters : &own, !force);
  return rebuild.run();
}

u64 zn_cluster_verify(zn_cluster* cluster, log_object* log, zn_cluster_context* context,
                      bool deep) {
  zn_cluster_check(cluster, HX_CHECK_NORMAL);
  u64 es = 0;
  if (cluster->complete) {
    zn_cluster_context* own =
        context == nullptr ? zn_cluster_context_create(cluster->settings) : nullptr;
    zn_cluster_reconstruction counters = {};
    // No statistics are passed, so blocklets a rebuild adds here are not counted as tenured.
    es = zn_cluster_verify_body(cluster, log, nullptr, context != nullptr ? context : own,
                                &counters, deep, false);
    zn_cluster_context_destroy(own);
  }
  zn_cluster_check(cluster, HX_CHECK_FULL);
  return es;
}

// ------------------------------------------------------------ completion

namespace {

// The stored body length stays: it says what the header log and the queue
// last put on disk, which a body that failed to attach has not changed.
// Zeroed, the cluster (still cached, its header loaded) would count no
// body bytes until it is read again from its header, so the disk
// statistic would depend on which walk saw it last.
void undo_completion(zn_cluster* cluster) {
  // The body is detached but not destroyed; it still belongs to whoever passed it in.
  cluster->body = nullptr;
  cluster->complete = false;
  mb_free(cluster->work_buffer);
  cluster->work_buffer = nullptr;
  cluster->bytes_before_compression = 0;
  cluster->bytes_after_compression = 0;
}

// Gives the bytes gained by a resize a defined value. Nothing happens when the body stayed the
// same or shrank.
void fill_beyond(zn_cluster_body* body, u64 old_size) {
  const u64 size = zn_cluster_body_get_size(body);
  if (size > old_size) {
    zn_cluster_body_prepare_write(body, old_size);
    std::memset(zn_cluster_body_get_data(body) + old_size, ZN_CLUSTER_PAD_BYTE, size - old_size);
  }
}

// *damaged: the rebuild found damage (code 6, freed here).
u64 complete(zn_cluster* cluster, log_object* log, zn_statistics* statistics, zn_cluster_body* body,
             bool repair, zn_cluster_reconstruction* counters, bool* damaged) {
  zn_cluster_check(cluster, HX_CHECK_NORMAL);
  zn_cluster_body_check(body);
  HX_ASSERT(!cluster->complete, "Cluster is already complete.");
  HX_ASSERT(cluster->work_buffer == nullptr, "Blocklet buffer is already allocated.");
  *damaged = false;
  // Attached before the sizes are compared, because the rebuild works on the cluster's own body.
  // Every error return below must therefore go through undo_completion.
  cluster->body = body;
  cluster->complete = true;
  // Room for the longest blocklet with its length word.
  cluster->work_buffer = static_cast<u8*>(mb_allocate(cluster->maximum_blocklet_length + 4));
  std::memset(cluster->work_buffer, 0, cluster->maximum_blocklet_length + 4);
  u64 size = zn_cluster_body_get_size(body);
  const u64 length = cluster->body_length;
  const u64 rounded = misc_round_up(length, cluster->transfer_size);
  const u64 stored = cluster->stored_body_length;
  // With a body length of 600, a stored length of 3000 and a transfer size of 512, a body of 3000
  // or 3072 bytes is the one from before the truncation and is cut to 600. Any other excess is
  // treated as a mismatch below.
  if (size > length && stored > length &&
      (size == stored || size == misc_round_up(stored, cluster->transfer_size))) {
    // A truncation without the body cut the header only; until write-back
    // cuts the stored body, a body read from disk still holds the cut tail,
    // bytes of blocklets the header no longer names. The cut stays owed.
    if (const u64 es = zn_cluster_body_resize(body, log, "5C0A7E13", length)) {
      undo_completion(cluster);
      return es;
    }
    size = length;
  }
  // Bodies are also stored padded to the transfer size: for a length of 600 and a transfer size of
  // 512, both 600 and 1024 are accepted.
  if (size == length || size == rounded) return 0;
  if (!repair) {
    undo_completion(cluster);
    return corrupt("Body size does not match header body size", "#43DFEB2A");
  }
  // A short body is extended to the expected length and the missing part padded. A body that is
  // too long is left alone, as elements may lie anywhere in it.
  if (size < length) {
    if (const u64 es = zn_cluster_body_resize(body, log, "07BD98C7", length)) {
      undo_completion(cluster);
      return es;
    }
    fill_beyond(body, size);
  }
  const u32 number = zn_cluster_get_number(cluster);
  // The size reported is the one the body arrived with; the extension above does not change it.
  warn(log,
       "Cluster %u contains corrupt data, cluster body size %lu, cluster header expected body size "
       "%lu, cluster header blocklet count %u.",
       number, static_cast<unsigned long>(size), static_cast<unsigned long>(length),
       zn_cluster_get_blocklet_count(cluster));
  zn_cluster_context* context = zn_cluster_context_create(cluster->settings);
  zn_cluster_reconstruction own = {};
  // Forced, because a body of the wrong size may not belong to this header at all; the rebuild
  // then trusts no old offset as proof of damage.
  u64 es = zn_cluster_verify_body(cluster, log, statistics, context,
                                  counters != nullptr ? counters : &own, true, true);
  zn_cluster_context_destroy(context);
  zn_cluster_check(cluster, HX_CHECK_FULL);
  if (es != 0 && es_code(es) != ZN_ERROR_CORRUPTION) {
    undo_completion(cluster);
    return es;
  }
  // Damage is no failure at this point: the rebuild has dealt with it, and the caller learns of it
  // through the flag.
  if (es != 0) {
    *damaged = true;
    es_free(es);
  }
  // Dropped elements and closed gaps can leave the body at a size that no longer matches its new
  // length.
  const u64 now = zn_cluster_body_get_size(body);
  if (now != cluster->body_length &&
      now != misc_round_up(cluster->body_length, cluster->transfer_size)) {
    if (const u64 failure = zn_cluster_body_resize(body, log, "8FFB2F01", cluster->body_length)) {
      undo_completion(cluster);
      return failure;
    }
    fill_beyond(body, now);
  }
  // Header and body both differ from what is stored now, and the stored body is to be replaced in
  // the safe way.
  zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY |
                                        ZN_CLUSTER_MODIFIED_SAFE_REWRITE);
  cluster->verified = true;
  const u32 placeholders = zn_cluster_get_placeholder_count(cluster);
  char text[300];
  const int used = std::snprintf(
      text, sizeof(text),
      "Cluster %u has been successfully verified, cluster body size %lu, blocklet count %u.",
      number, static_cast<unsigned long>(zn_cluster_body_get_size(body)),
      zn_cluster_get_blocklet_count(cluster));
  // snprintf returns the length it would have needed, so used can exceed the buffer; without the
  // test the second call would write behind it.
  if (placeholders != 0 && used > 0 && static_cast<u64>(used) < sizeof(text)) {
    std::snprintf(text + used, sizeof(text) - used, " Cluster contains %u corrupt blocklets.",
                  placeholders);
  }
  warn(log, "*** %s", text);
  return 0;
}

}  // namespace

u64 zn_cluster_complete(zn_cluster* cluster, log_object* log, zn_statistics* statistics,
                        zn_cluster_body* body, bool repair, zn_cluster_reconstruction* counters) {
  // The flag is dropped here, so 0 is returned even when blocklets were lost. The counters, the
  // log and the placeholders in the header tell the difference.
  bool damaged = false;
  return complete(cluster, log, statistics, body, repair, counters, &damaged);
}

u64 zn_cluster_attach_body(zn_cluster* cluster, log_object* log, zn_cluster_body* body,
                           bool repair) {
  return zn_cluster_complete(cluster, log, nullptr, body, repair, nullptr);
}

// Takes over the body: on success it is attached to the cluster, on failure it is destroyed here.
// A body the cluster already had is destroyed first.
u64 zn_cluster_reconstruct_header(log_object* log, u32 number, zn_cluster_body* body,
                                  zn_cluster* cluster, zn_statistics* statistics) {
  zn_cluster_check(cluster, HX_CHECK_NORMAL);
  // Read before the reset empties the table; the message on a partial reconstruction compares it
  // with what was found.
  const u32 remembered = zn_cluster_get_blocklet_count(cluster);
  if (cluster->complete) zn_cluster_body_destroy(zn_cluster_detach_body(cluster));
  zn_cluster_reset(cluster, number, false);
  zn_cluster_reconstruction counters = {};
  bool damaged = false;
  if (const u64 es = complete(cluster, log, statistics, body, true, &counters, &damaged)) {
    // undo_completion has already detached the body, so the cluster keeps no pointer to it.
    zn_cluster_body_destroy(body);
    return es;
  }
  if (damaged) {
    warn(log,
         "Cluster header %u was partially reconstructed. Cluster header contains %u blocklets. "
         "Cluster body contains %u blocklets. %u blocklets were added to the header. %u blocklets "
         "from the header were not found in the body.",
         number, remembered, counters.found, counters.added, counters.not_found);
  } else {
    warn(log, "Cluster header %u was reconstructed. Cluster contains %u blocklets.", number,
         counters.found);
  }
  zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
  // Takes back what complete() set, so the cluster does not count as verified after its header was
  // made from the body.
  cluster->verified = false;
  return 0;
}
