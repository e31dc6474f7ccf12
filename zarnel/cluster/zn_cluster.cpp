/*
 * Manages one cluster in memory: a header that holds the table of blocklets and, while the cluster
 * is complete, a body buffer in which their elements lie back to back. Additions pass through one
 * entry step that checks duplicates and room, and then write the element at the end of the used
 * bytes. Flags, reference counts and modified bits live in the header, and many calls here check
 * the guard words and forward to it. Detaching the body makes a cluster incomplete, which is the
 * state that reset and loading a header record require. Nothing here takes a lock, so callers must
 * keep two threads from changing one cluster together.
 */
#include "zarnel/cluster/zn_cluster.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/pool/zn_rcvol_phase.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

namespace {

i64 setting(const zn_settings* settings, u32 id) { return zn_settings_get_integer(settings, id); }

// Callers may pass no statistics, and a zero amount is dropped before the call.
void add_stat(zn_statistics* statistics, log_object* log, u32 id, i64 amount) {
  if (statistics != nullptr && amount != 0) zn_statistics_add(statistics, log, id, amount);
}

// Formats into a fixed buffer, so text beyond 511 characters is cut off. The finished text is
// logged through "%s" so that a percent sign in it is not read as a format again. Without a log
// the warning is dropped.
void warn(log_object* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warn(log_object* log, const char* format, ...) {
  if (log == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "%s", text);
}

// Reads the settings that stay fixed for a cluster's life and gives a
// complete cluster its empty body and zeroed work buffer.
void initialise(zn_cluster* cluster, u32 number, bool complete) {
  HX_ASSERT(!cluster->complete, "Cluster must be incomplete.");
  const zn_settings* s = cluster->settings;
  // Everything that describes earlier content goes back to zero, because reset runs this on a
  // cluster that has been used before.
  cluster->verified = false;
  cluster->stored_body_length = 0;
  cluster->bytes_before_compression = 0;
  cluster->bytes_after_compression = 0;
  cluster->body_length = 0;
  cluster->compact_while_storing = setting(s, ZN_SETTING_StoreCompactClusters) == 1;
  cluster->transfer_size = static_cast<u32>(setting(s, ZN_SETTING_OptimumBlockTransferSize));
  const u64 percent = static_cast<u64>(setting(s, ZN_SETTING_ClusterFatBlockletPercent_));
  // Multiplies before dividing to keep the fraction: a body size of 1000 at 90 percent gives 900,
  // while 90 / 100 on its own would be 0 in integers. The entry limit further down follows the
  // same pattern, so 250 entries at 90 percent give 225.
  cluster->fat_length = static_cast<u64>(setting(s, ZN_SETTING_ClusterBodySize)) * percent / 100;
  cluster->maximum_blocklet_length = static_cast<u32>(setting(s, ZN_SETTING_MaximumBlockletLength));
  cluster->body_size = zn_cluster_body_get_allocation_size(s);
  cluster->compression_function = static_cast<u32>(setting(s, ZN_SETTING_CompressionFunction));
  cluster->fat_count =
      static_cast<u32>(percent * zn_cluster_blocklets_get_maximum_count(s, cluster->states) / 100);
  HX_ASSERT(cluster->fat_length <= cluster->body_size, "Cluster is over-fat.");
  // An incomplete cluster keeps its null body and work buffer. The work buffer has room for the
  // largest blocklet plus its 4-byte length word, which is the plain form that the compressor
  // reads.
  if (complete) {
    cluster->body = zn_cluster_body_create();
    cluster->work_buffer = static_cast<u8*>(mb_allocate(cluster->maximum_blocklet_length + 4));
    std::memset(cluster->work_buffer, 0, cluster->maximum_blocklet_length + 4);
    cluster->complete = true;
  }
  // A new cluster has no header yet; a reset one keeps its header object and empties it under the
  // new number.
  if (cluster->header == nullptr) {
    cluster->header = zn_cluster_header_create(number, s, cluster->states);
  } else {
    zn_cluster_header_reset(cluster->header, cluster->states, number);
  }
}

void check_guard(const zn_cluster* cluster) {
  HX_GUARD_CHECK(cluster, ZN_KIND_CLUSTER, ZN_CLUSTER_MAG2, "Cluster is NULL.", "Cluster MAG1.",
                 "Cluster MAG2.");
}

void check_normal(const zn_cluster* cluster) { zn_cluster_check(cluster, HX_CHECK_NORMAL); }

// The table belongs to the header, so the pointer must not be used after the header is destroyed.
zn_cluster_blocklets* table_of(const zn_cluster* cluster) {
  return zn_cluster_header_get_blocklets(cluster->header);
}

// The lookup key is the first eight bytes of the hash read as little-endian: bytes 01 02 followed
// by six zeros give 0x0201.
u64 key_of(const u8* hash) { return hx_le_get64(hash); }

// The hash in lower-case hexadecimal, as the Warnings name blocklets.
void hash_text(const u8* hash, u64 width, char* text) {
  static const char kDigits[] = "0123456789abcdef";
  for (u64 i = 0; i < width; ++i) {
    text[2 * i] = kDigits[hash[i] >> 4];
    text[2 * i + 1] = kDigits[hash[i] & 15];
  }
  text[2 * width] = 0;
}

// Bytes after the last element. Space held by unreferenced blocklets counts as used here. The
// subtraction cannot wrap, because the used length is asserted to be at most the body size.
u64 free_bytes(const zn_cluster* cluster) {
  return cluster->body_size - zn_cluster_get_used_length(cluster);
}

// The body buffer takes the full body size before an element is written
// into it at `offset`: elements are appended in place, never moved. A body
// the queue is still writing keeps its buffer unless bytes it writes would
// change.
void size_body_for_writing(zn_cluster* cluster, u64 offset) {
  // Padding can leave the body sized to a rounded length below the full body size, and the next
  // append has to bring it back to the full size first.
  if (zn_cluster_body_get_size(cluster->body) != cluster->body_size ||
      zn_cluster_body_get_data(cluster->body) == nullptr) {
    zn_cluster_body_set_size(cluster->body, cluster->body_size);
  }
  zn_cluster_body_prepare_write(cluster->body, offset);
}

void count_compression(zn_statistics* statistics, log_object* log, u64 input, u64 output) {
  add_stat(statistics, log, ZN_STAT_COMPRESS_INPUT_BYTES, static_cast<i64>(input));
  add_stat(statistics, log, ZN_STAT_COMPRESS_TOTAL_INPUT_BYTES, static_cast<i64>(input));
  add_stat(statistics, log, ZN_STAT_COMPRESS_OUTPUT_BYTES, static_cast<i64>(output));
  add_stat(statistics, log, ZN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, static_cast<i64>(output));
  add_stat(statistics, log, ZN_STAT_COMPRESS_BLOCKLETS, 1);
  add_stat(statistics, log, ZN_STAT_COMPRESS_TOTAL_BLOCKLETS, 1);
}

// What a blocklet added to the cluster counts, however it was compressed.
void count_added(const zn_cluster* cluster, zn_statistics* statistics, log_object* log,
                 u32 plain_length, u32 serialised, u32 data_length, u32 reference_count) {
  if (reference_count >=
      static_cast<u64>(setting(cluster->settings, ZN_SETTING_BlockletTenureThreshold_))) {
    add_stat(statistics, log, ZN_STAT_TENURE_BLOCKLETS, 1);
    add_stat(statistics, log, ZN_STAT_TENURE_BYTES, data_length);
  }
  add_stat(statistics, log, ZN_STAT_SERIALISED_PRE_DATA_BYTES, plain_length);
  add_stat(statistics, log, ZN_STAT_SERIALISED_POST_DATA_BYTES, serialised);
  add_stat(statistics, log, ZN_STAT_DATA_BLOCKLETS, 1);
  add_stat(statistics, log, ZN_STAT_DATA_BYTES, data_length);
  if (reference_count == 0) {
    add_stat(statistics, log, ZN_STAT_DELETED_BLOCKLETS, 1);
    add_stat(statistics, log, ZN_STAT_DELETED_BYTES, serialised);
  }
}

}  // namespace

// ------------------------------------------------------------ life cycle

zn_cluster* zn_cluster_create(u32 number, bool complete, const zn_settings* settings,
                              zn_states* states) {
  zn_cluster* cluster = static_cast<zn_cluster*>(mb_allocate(sizeof(zn_cluster)));
  // The zeroes matter to the steps below: complete must be false for the assertion in initialise,
  // and a null header tells it to create one. Settings and states are kept as borrowed pointers
  // and must outlive the cluster.
  std::memset(cluster, 0, sizeof(zn_cluster));
  cluster->mag1 = ZN_KIND_CLUSTER;
  cluster->mag2 = ZN_CLUSTER_MAG2;
  cluster->settings = settings;
  cluster->states = states;
  initialise(cluster, number, complete);
  zn_cluster_check(cluster, HX_CHECK_FULL);
  return cluster;
}

// Reuses an incomplete cluster under a new number. A complete one is refused because its body and
// work buffer would be overwritten without being freed; detach the body first.
void zn_cluster_reset(zn_cluster* cluster, u32 number, bool complete) {
  check_guard(cluster);
  HX_ASSERT(!cluster->complete, "Cannot reset a complete cluster.");
  initialise(cluster, number, complete);
  zn_cluster_check(cluster, HX_CHECK_FULL);
}

void zn_cluster_destroy(zn_cluster* cluster) {
  if (cluster == nullptr) return;
  check_guard(cluster);
  zn_cluster_header_destroy(cluster->header);
  zn_cluster_body_destroy(cluster->body);
  mb_free(cluster->work_buffer);
  cluster->header = nullptr;
  cluster->body = nullptr;
  cluster->work_buffer = nullptr;
  // Inverting the guard words makes them fail the guard check if a stale pointer is used while the
  // memory still holds these values.
  cluster->mag1 = ~ZN_KIND_CLUSTER;
  cluster->mag2 = ~ZN_CLUSTER_MAG2;
  mb_free(cluster);
}

// Makes the destination equal to the source. Both need the same settings and the same
// completeness, since a body is neither created nor dropped here. The work buffer is left out: it
// holds scratch data, and each complete cluster has its own.
u64 zn_cluster_copy(zn_cluster* destination, log_object* log, const zn_cluster* source) {
  zn_cluster_check(destination, HX_CHECK_FULL);
  zn_cluster_check(source, HX_CHECK_FULL);
  HX_ASSERT(destination != source, "Source and destination are the same!");
  HX_ASSERT(destination->settings == source->settings, "Must have same settings.");
  HX_ASSERT(destination->complete == source->complete, "Complete status different.");
  if (source->complete) {
    // The body goes first because it is the step that can fail. On an error the destination's
    // lengths, counters and header have not been touched yet.
    if (const u64 es = zn_cluster_body_set_content(destination->body, log, "8AD7D744",
                                                   zn_cluster_body_get_data(source->body),
                                                   zn_cluster_body_get_size(source->body))) {
      es_add(es, "Internal reference #8AD7D744.");
      return es;
    }
  }
  destination->verified = source->verified;
  destination->compact_while_storing = source->compact_while_storing;
  destination->stored_body_length = source->stored_body_length;
  destination->bytes_before_compression = source->bytes_before_compression;
  destination->bytes_after_compression = source->bytes_after_compression;
  destination->body_length = source->body_length;
  destination->states = source->states;
  destination->transfer_size = source->transfer_size;
  destination->fat_length = source->fat_length;
  destination->maximum_blocklet_length = source->maximum_blocklet_length;
  destination->body_size = source->body_size;
  destination->compression_function = source->compression_function;
  destination->fat_count = source->fat_count;
  zn_cluster_header_copy(destination->header, source->header);
  return 0;
}

// Checks in three strengths. Light looks at the guard words alone, normal adds that header, body
// and completeness agree, and full also walks the whole table. The cost of full grows with the
// number of blocklets, so the mutating calls here use normal, while creating, resetting, copying
// and loading use full.
void zn_cluster_check(const zn_cluster* cluster, hx_check_strength strength) {
  check_guard(cluster);
  if (strength == HX_CHECK_LIGHT) return;
  HX_ASSERT(strength == HX_CHECK_NORMAL || strength == HX_CHECK_FULL, "Unknown checking strength.");
  HX_ASSERT(cluster->header != nullptr, "Cluster Header is NULL.");
  if (cluster->complete) {
    HX_ASSERT(cluster->body != nullptr, "Cluster blocklet buffer missing in complete cluster.");
    // The buffer may be larger than the content, since appending sizes it to the full body size at
    // once.
    HX_ASSERT(zn_cluster_body_get_size(cluster->body) >= cluster->body_length ||
                  (zn_cluster_body_get_data(cluster->body) == nullptr && cluster->body_length == 0),
              "Cluster has not enough room for blocklets.");
  } else {
    HX_ASSERT(cluster->body == nullptr, "Cluster blocklets in an incomplete cluster.");
    // Without a body there would be nothing to write for this bit, which is why detaching the body
    // clears it.
    HX_ASSERT(
        (zn_cluster_header_get_modified_type(cluster->header) & ZN_CLUSTER_MODIFIED_BODY) == 0,
        "Cluster body in an incomplete cluster is modified.");
  }
  if (strength == HX_CHECK_NORMAL) return;

  const zn_cluster_blocklets* table = table_of(cluster);
  const u32 count = zn_cluster_blocklets_get_count(table);
  u64 expected_offset = 0;
  u64 total = 0;
  for (u32 i = 0; i < count; ++i) {
    // Elements must follow each other without a gap. With serialised lengths 104 and 54 the
    // offsets are 0 and 104, and a third element must start at 158. The used length is computed
    // from the last entry alone and depends on this rule.
    const u32 flags = zn_cluster_blocklets_get_flags(table, i);
    HX_ASSERT(zn_cluster_blocklets_get_length(table, i) <= cluster->maximum_blocklet_length,
              "Blocklet is bigger than maximum blocklet length.");
    HX_ASSERT((flags & ZN_BLOCKLET_FLAG_COMPACTED) == 0,
              "Blocklet is improperly flagged as compacted.");
    HX_ASSERT((flags & ZN_BLOCKLET_FLAG_COMPRESSED) == 0 ||
                  (flags & ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION) == 0,
              "Blocklet is compressed and flagged as having skipped compression.");
    const u64 offset = zn_cluster_blocklets_get_offset(table, i);
    if (i == 0) {
      HX_ASSERT(offset == 0, "First blocklet is not at start of cluster.");
    } else {
      HX_ASSERT(offset == expected_offset, "Hole in cluster.");
    }
    const u64 serialised = zn_cluster_blocklets_get_serialised_length(table, i);
    expected_offset = offset + serialised;
    total += serialised;
  }
  const u32 compacted = zn_cluster_blocklets_get_compacted_count(table);
  // Compacted entries are kept apart from the others and own no bytes, so their offset and
  // serialised length must be zero and they add nothing to the total.
  for (u32 k = 0; k < compacted; ++k) {
    zn_cluster_blocklet_entry entry;
    zn_cluster_blocklets_get_compacted_entry(table, k, &entry);
    HX_ASSERT((entry.flags & (ZN_BLOCKLET_FLAG_COMPACTED | ZN_BLOCKLET_FLAG_PLACEHOLDER)) ==
                  (ZN_BLOCKLET_FLAG_COMPACTED | ZN_BLOCKLET_FLAG_PLACEHOLDER),
              "Unexpected compacted blocklet flags.");
    HX_ASSERT(entry.offset == 0 && entry.serialised_length == 0,
              "Compacted blocklet offset/length not zero.");
    HX_ASSERT(entry.length <= cluster->maximum_blocklet_length,
              "Compacted blocklet is bigger than maximum blocklet length.");
  }
  // At most, not exactly: a padded body counts its pad bytes in the body length, and no entry
  // covers them.
  HX_ASSERT(total <= cluster->body_length, "Cluster body size is incorrect.");
}

bool zn_cluster_is_complete(const zn_cluster* cluster) {
  check_guard(cluster);
  return cluster->complete;
}

bool zn_cluster_is_verified(const zn_cluster* cluster) {
  check_guard(cluster);
  return cluster->verified;
}

void zn_cluster_set_verified(zn_cluster* cluster, bool verified) {
  check_guard(cluster);
  cluster->verified = verified;
}

u32 zn_cluster_get_modified_type(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_modified_type(cluster->header);
}

bool zn_cluster_is_modified(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_is_modified(cluster->header);
}

void zn_cluster_mark_modified(zn_cluster* cluster, u32 bits) {
  check_guard(cluster);
  zn_cluster_header_mark_modified(cluster->header, bits);
  // A verification made earlier says nothing about changed content, so the flag falls with every
  // change marked here.
  cluster->verified = false;
}

void zn_cluster_mark_unmodified(zn_cluster* cluster) {
  check_guard(cluster);
  zn_cluster_header_mark_unmodified(cluster->header);
}

zn_cluster_body* zn_cluster_get_body(const zn_cluster* cluster) {
  check_guard(cluster);
  HX_ASSERT(cluster->complete, "Cluster is not complete.");
  return cluster->body;
}

// Hands the body to the caller, who then owns it, and leaves an incomplete cluster with its
// header. The work buffer goes too, since it serves the adding of blocklets, which needs a
// complete cluster.
zn_cluster_body* zn_cluster_detach_body(zn_cluster* cluster) {
  check_normal(cluster);
  HX_ASSERT(cluster->work_buffer != nullptr, "Blocklet buffer has not been allocated.");
  zn_cluster_body* body = cluster->body;
  cluster->body = nullptr;
  cluster->complete = false;
  mb_free(cluster->work_buffer);
  cluster->work_buffer = nullptr;
  const u32 type = zn_cluster_header_get_modified_type(cluster->header);
  // A cluster marked BODY with SAFE_REWRITE comes out marked HEADER, and bits outside the three
  // named here are kept. If the body was not modified, the marks stay as they are. Leaving BODY
  // set would trip the next normal check, because the cluster is now incomplete.
  if ((type & ZN_CLUSTER_MODIFIED_BODY) != 0) {
    // The body leaves with its writer; what stays is a header to write.
    zn_cluster_header_set_modified_type_raw(
        cluster->header, (type & ~(ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY |
                                   ZN_CLUSTER_MODIFIED_SAFE_REWRITE)) |
                             ZN_CLUSTER_MODIFIED_HEADER);
  }
  return body;
}

// Rounds the body up to a multiple of the transfer size and fills the rest with the pad byte. With
// a transfer size of 4096 a length of 10000 becomes 12288, which takes 2288 pad bytes. The padding
// is not kept by later additions: they start at the used length and overwrite it.
void zn_cluster_pad_body(zn_cluster* cluster) {
  check_normal(cluster);
  HX_ASSERT(cluster->complete, "Cluster is not complete.");
  const u64 old_length = cluster->body_length;
  const u64 padded = misc_round_up(old_length, cluster->transfer_size);
  zn_cluster_body_set_size(cluster->body, padded);
  // A length that is already a multiple, 0 included, needs no fill, so the buffer is neither
  // prepared for writing nor touched.
  if (padded > old_length) {
    zn_cluster_body_prepare_write(cluster->body, old_length);
    std::memset(zn_cluster_body_get_data(cluster->body) + old_length, ZN_CLUSTER_PAD_BYTE,
                padded - old_length);
  }
  cluster->body_length = padded;
  HX_ASSERT(zn_cluster_body_get_size(cluster->body) % cluster->transfer_size == 0,
            "Cluster body is improperly sized.");
}

// ------------------------------------------------------------ information

u32 zn_cluster_get_number(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_number(cluster->header);
}

zn_cluster_header* zn_cluster_get_header(const zn_cluster* cluster) {
  check_guard(cluster);
  return cluster->header;
}

zn_cluster_blocklets* zn_cluster_get_blocklets(const zn_cluster* cluster) {
  check_guard(cluster);
  return table_of(cluster);
}

u32 zn_cluster_get_blocklet_count(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_count(cluster->header);
}

void zn_cluster_get_blocklet_entry(const zn_cluster* cluster, u32 index,
                                   zn_cluster_blocklet_entry* entry) {
  check_guard(cluster);
  zn_cluster_header_get_entry(cluster->header, index, entry);
}

u32 zn_cluster_get_placeholder_count(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_placeholder_count(cluster->header);
}

bool zn_cluster_has_placeholders(const zn_cluster* cluster) {
  return zn_cluster_get_placeholder_count(cluster) != 0;
}

// Counts by walking the flags of the table, entry by entry, instead of taking the figure that the
// header reports.
u32 zn_cluster_count_placeholders(const zn_cluster* cluster) {
  check_guard(cluster);
  const zn_cluster_blocklets* table = table_of(cluster);
  u32 n = 0;
  for (u32 i = 0; i < zn_cluster_blocklets_get_count(table); ++i) {
    if ((zn_cluster_blocklets_get_flags(table, i) & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0) ++n;
  }
  return n;
}

bool zn_cluster_take_new_placeholder_flag(zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_take_new_placeholder_flag(cluster->header);
}

u32 zn_cluster_get_compacted_count(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_compacted_count(cluster->header);
}

void zn_cluster_get_compacted_entry(const zn_cluster* cluster, u32 k,
                                    zn_cluster_blocklet_entry* entry) {
  check_guard(cluster);
  zn_cluster_header_get_compacted_entry(cluster->header, k, entry);
}

u32 zn_cluster_get_unreferenced_count(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_unreferenced_count(cluster->header);
}

array_t* zn_cluster_get_unreferenced_hashes(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_unreferenced_hashes(cluster->header);
}

u32 zn_cluster_get_integrity_tag(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_integrity_tag(cluster->header);
}

void zn_cluster_set_integrity_tag(zn_cluster* cluster, u32 tag) {
  check_guard(cluster);
  zn_cluster_header_set_integrity_tag(cluster->header, tag);
}

u64 zn_cluster_get_write_count(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_write_count(cluster->header);
}

// Marks the header directly and not through zn_cluster_mark_modified, so the verified flag keeps
// its value.
void zn_cluster_increment_write_count(zn_cluster* cluster) {
  check_guard(cluster);
  zn_cluster_header_set_write_count(cluster->header,
                                    zn_cluster_header_get_write_count(cluster->header) + 1);
  zn_cluster_header_mark_modified(cluster->header, ZN_CLUSTER_MODIFIED_HEADER);
}

u64 zn_cluster_get_body_length(const zn_cluster* cluster) {
  check_guard(cluster);
  return cluster->body_length;
}

// The end of the last element, which equals the sum of all elements because they have no gaps. A
// last entry at offset 104 with 54 bytes gives 158. Padding is not included, so this can be less
// than the body length, and an empty table gives 0.
u64 zn_cluster_get_used_length(const zn_cluster* cluster) {
  check_guard(cluster);
  const zn_cluster_blocklets* table = table_of(cluster);
  const u32 count = zn_cluster_blocklets_get_count(table);
  if (count == 0) return 0;
  // Widened to 64 bits before adding, so that the sum cannot wrap in 32 bits before it is compared
  // with the body size.
  const u64 used = u64{zn_cluster_blocklets_get_offset(table, count - 1)} +
                   zn_cluster_blocklets_get_serialised_length(table, count - 1);
  HX_ASSERT(used <= cluster->body_size, "Cluster is too big.");
  return used;
}

// The bytes that would remain if the unreferenced blocklets were taken out: 158 used with 54
// unreferenced gives 104. The assertion keeps the subtraction from wrapping.
u64 zn_cluster_get_referenced_length(const zn_cluster* cluster) {
  const u64 used = zn_cluster_get_used_length(cluster);
  const u64 unreferenced = zn_cluster_header_get_unreferenced_length(cluster->header);
  HX_ASSERT(unreferenced <= used,
            "Cluster %u: Unreferenced serialised length %lu is too large. Body size %lu.",
            zn_cluster_get_number(cluster), static_cast<unsigned long>(unreferenced),
            static_cast<unsigned long>(used));
  return used - unreferenced;
}

u64 zn_cluster_get_referenced_end(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_header_get_referenced_end(cluster->header);
}

u64 zn_cluster_get_stored_body_length(const zn_cluster* cluster) {
  check_guard(cluster);
  return cluster->stored_body_length;
}

void zn_cluster_set_stored_body_length(zn_cluster* cluster, u64 length) {
  check_guard(cluster);
  cluster->stored_body_length = length;
}

u32 zn_cluster_get_capacity(const zn_settings* settings, zn_states* states) {
  return zn_cluster_blocklets_get_maximum_count(settings, states);
}

// Measures by building an incomplete throwaway cluster and asking its header, so each call
// allocates and frees. The figure covers the header and the cluster object, not the body or the
// work buffer.
u64 zn_cluster_get_memory_size(const zn_settings* settings, zn_states* states) {
  zn_cluster* probe = zn_cluster_create(0, false, settings, states);
  const u64 size = zn_cluster_header_get_memory_size(probe->header) + sizeof(zn_cluster);
  zn_cluster_destroy(probe);
  return size;
}

// Both results are written without a test, so neither pointer may be NULL.
void zn_cluster_get_compression_counters(const zn_cluster* cluster, u64* before, u64* after) {
  check_guard(cluster);
  *before = cluster->bytes_before_compression;
  *after = cluster->bytes_after_compression;
}

void zn_cluster_reset_compression_counters(zn_cluster* cluster) {
  check_guard(cluster);
  cluster->bytes_before_compression = 0;
  cluster->bytes_after_compression = 0;
}

u32 zn_cluster_get_reference_count(const zn_cluster* cluster, u32 index) {
  check_guard(cluster);
  const zn_cluster_blocklets* table = table_of(cluster);
  const u32 count = zn_cluster_blocklets_get_count(table);
  HX_ASSERT(index < count, "Blocklet number (%u) must be less than the number of blocklets (%u).",
            index, count);
  return zn_cluster_blocklets_get_reference_count(table, index);
}

i64 zn_cluster_find_blocklet(const zn_cluster* cluster, const u8* hash) {
  check_guard(cluster);
  return zn_cluster_header_find_hash(cluster->header, hash);
}

// The result is an index into the table, and the callers here take a negative one as not found.
i64 zn_cluster_find_blocklet_key(const zn_cluster* cluster, u64 key) {
  check_guard(cluster);
  return zn_cluster_header_find_key(cluster->header, key);
}

// True while the cluster has entries counted by the rcvol count and the reference rebuild is
// running. During that time zn_cluster_is_open does not treat unreferenced bytes as space to be
// won back.
bool zn_cluster_awaits_reference_rebuild(const zn_cluster* cluster) {
  check_guard(cluster);
  return zn_cluster_blocklets_get_rcvol_count(table_of(cluster)) != 0 &&
         zn_verify_references_online_is_rebuilding(cluster->states);
}

// ------------------------------------------------------------ changes

void zn_cluster_set_blocklet_flags(zn_cluster* cluster, u32 index, u32 bits, bool set) {
  check_normal(cluster);
  zn_cluster_header_set_blocklet_flags(cluster->header, index, bits, set);
}

void zn_cluster_set_reference_count(zn_cluster* cluster, zn_statistics* statistics, log_object* log,
                                    u32 index, u32 count) {
  check_normal(cluster);
  zn_cluster_header_set_reference_count(cluster->header, statistics, log, index, count, nullptr);
}

u32 zn_cluster_add_reference_count(zn_cluster* cluster, zn_statistics* statistics, log_object* log,
                                   u32 index, u32 amount) {
  check_normal(cluster);
  return zn_cluster_header_add_reference_count(cluster->header, statistics, log, index, amount);
}

u32 zn_cluster_decrement_reference_count(log_object* log, zn_cluster* cluster,
                                         zn_statistics* statistics, u32 index, u32 amount,
                                         zn_operation_statistics* operation,
                                         bool* suspect_flagged) {
  check_normal(cluster);
  return zn_cluster_header_decrement_reference_count(cluster->header, statistics, log, index,
                                                     amount, operation, suspect_flagged);
}

// The common step of all additions: appends an entry at the end of the used bytes and writes no
// body data. All refusals come before the first change, so false leaves the cluster as it was. It
// marks just the header as modified; callers that write bytes add the body mark themselves. It
// does not ask for a complete cluster, so a placeholder can be entered without a body.
bool zn_cluster_enter_blocklet(zn_cluster* cluster, u32 length, u32 data_length,
                               u32 serialised_length, const u8* hash, u32 flags,
                               u32 reference_count) {
  HX_ASSERT(length <= cluster->maximum_blocklet_length,
            "Blocklet is bigger than maximum blocklet length.");
  // The duplicate test compares the 64-bit key, not the whole hash: a second hash that shares its
  // first eight bytes with a stored one is refused.
  if (zn_cluster_header_find_key(cluster->header, key_of(hash)) >= 0) return false;
  const u64 used = zn_cluster_get_used_length(cluster);
  if (cluster->body_size - used < serialised_length) return false;
  if (!zn_cluster_header_has_room(cluster->header, 1, false)) return false;
  // A placeholder without bytes has its own header call but still gets the current end as its
  // offset, so the rule that offsets follow each other holds for the next entry.
  if ((flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0 && serialised_length == 0) {
    zn_cluster_header_add_placeholder(cluster->header, length, data_length, static_cast<u32>(used),
                                      hash, flags, reference_count);
  } else {
    zn_cluster_header_add_blocklet(cluster->header, length, data_length, static_cast<u32>(used),
                                   serialised_length, hash, flags, reference_count);
  }
  // Counted from the used length and not from the old body length, which drops any padding from
  // the count.
  cluster->body_length = used + serialised_length;
  zn_cluster_header_mark_modified(cluster->header, ZN_CLUSTER_MODIFIED_HEADER);
  cluster->verified = false;
  return true;
}

// Appends a blocklet from plain data and returns 1, or 0 when it is refused. The entry is first
// made at the plain size and shrunk once compression has succeeded. So the plain form must fit:
// with 1000 bytes of data and 600 bytes free the answer is 0, even if the block would compress to
// 400.
u32 zn_cluster_add_blocklet(zn_cluster* cluster, zn_statistics* statistics, u32 compression,
                            const void* data, u32 length, u32 data_length, const u8* hash,
                            u32 flags, u32 reference_count, log_object* log) {
  check_normal(cluster);
  HX_ASSERT(cluster->complete, "Cluster is incomplete.");
  HX_ASSERT((flags & ZN_BLOCKLET_FLAG_COMPRESSED) == 0, "Must not set compressed flag.");
  HX_ASSERT((flags & ZN_BLOCKLET_FLAG_COMPACTED) == 0, "Must not set compacted flag.");
  HX_ASSERT((flags & ZN_BLOCKLET_FLAG_INCOMPRESSIBLE) == 0 ||
                (flags & ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION) == 0,
            "Should not specify skip compression on incompressible blocklet.");
  const u32 function =
      compression == ZN_CLUSTER_OWN_COMPRESSION ? cluster->compression_function : compression;
  const u32 plain_length = length + ZN_CLUSTER_ELEMENT_HEADER_SIZE;
  if (!zn_cluster_enter_blocklet(cluster, length, data_length, plain_length, hash, flags,
                                 reference_count)) {
    return 0;
  }
  // The entry was appended at the end of the table, so the last index is the new one.
  const u32 index = zn_cluster_header_get_count(cluster->header) - 1;
  const u32 offset = zn_cluster_blocklets_get_offset(table_of(cluster), index);
  // Comes before the data pointer is fetched, because the body may have no buffer until it has
  // been sized.
  size_body_for_writing(cluster, offset);
  zn_cluster_header_mark_modified(cluster->header,
                                  ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY);
  u8* element = zn_cluster_body_get_data(cluster->body) + offset;

  u32 serialised = plain_length;
  if (cluster->compression_function == COMPRESS_NONE ||
      (flags & (ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION | ZN_BLOCKLET_FLAG_INCOMPRESSIBLE)) != 0) {
    zn_cluster_element_write_plain(element, data, length);
  } else {
    // The block goes straight into the body with room for at most `length`
    // bytes: an element never grows by compression, and a useless
    // compression costs no copy of its result.
    zn_cluster_element_write_plain(cluster->work_buffer, data, length);
    zn_cluster_blocklet_entry entry;
    zn_cluster_header_get_entry(cluster->header, index, &entry);
    u64 block = 0;
    const u64 es = compress_compress_this(function, 2, cluster->work_buffer, plain_length,
                                          element + ZN_CLUSTER_ELEMENT_HEADER_SIZE, length, &block);
    // No error leaves this function: whatever went wrong, a result too large for the room
    // included, the blocklet is stored plain. The whole element is copied again because the
    // attempt may have written part of a block into it. The entry already carries the plain size,
    // so just the flag is added.
    if (es != 0) {
      es_free(es);
      std::memcpy(element, cluster->work_buffer, plain_length);
      entry.flags |= ZN_BLOCKLET_FLAG_INCOMPRESSIBLE;
      zn_cluster_blocklets_set_entry(table_of(cluster), index, &entry);
    } else {
      HX_ASSERT(block + ZN_CLUSTER_ELEMENT_HEADER_SIZE <= 0xFFFFFFFFu,
                "Serialised blocklet length out of range.");
      // 1000 bytes of data that compress to 400 give 404 here, against 1004 for the plain form.
      serialised = static_cast<u32>(block) + ZN_CLUSTER_ELEMENT_HEADER_SIZE;
      // The marker stands where a plain element has its length word, and it is written once a
      // complete block lies behind it.
      zn_cluster_element_write_marker(element);
      entry.flags |= ZN_BLOCKLET_FLAG_COMPRESSED;
      // The next addition starts where this entry ends. Were it left at 1004 instead of 404, 600
      // unused bytes would stay behind the block.
      entry.serialised_length = serialised;
      zn_cluster_blocklets_set_entry(table_of(cluster), index, &entry);
      cluster->body_length = offset + u64{serialised};
      count_compression(statistics, log, plain_length, serialised);
    }
  }
  if (statistics != nullptr) {
    count_added(cluster, statistics, log, plain_length, serialised, data_length, reference_count);
    cluster->bytes_before_compression += plain_length;
    cluster->bytes_after_compression += serialised;
  }
  return 1;
}

// Appends a block that is compressed already. The final size is known from the start, so the entry
// needs no correction afterwards. The bytes are copied without being decoded, so the flags and the
// uncompressed length must describe the block correctly.
u32 zn_cluster_add_compressed_blocklet(zn_cluster* cluster, zn_statistics* statistics,
                                       const void* block, u32 length, u32 data_length,
                                       u32 block_size, const u8* hash, u32 flags,
                                       u32 reference_count, log_object* log) {
  check_normal(cluster);
  HX_ASSERT(cluster->complete, "Cluster is incomplete.");
  HX_ASSERT((flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0, "Compressed flag must be set.");
  HX_ASSERT((flags & ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION) == 0,
            "Skipped compression flag must not be set.");
  // Keeps the rule that compression never makes an element larger than its plain form of length +
  // 4 bytes.
  HX_ASSERT(block_size <= length, "Compressed length is bigger than uncompressed length!");
  const u32 serialised = block_size + ZN_CLUSTER_ELEMENT_HEADER_SIZE;
  if (!zn_cluster_enter_blocklet(cluster, length, data_length, serialised, hash, flags,
                                 reference_count)) {
    return 0;
  }
  const u32 index = zn_cluster_header_get_count(cluster->header) - 1;
  const u32 offset = zn_cluster_blocklets_get_offset(table_of(cluster), index);
  size_body_for_writing(cluster, offset);
  u8* element = zn_cluster_body_get_data(cluster->body) + offset;
  zn_cluster_element_write_marker(element);
  std::memcpy(element + ZN_CLUSTER_ELEMENT_HEADER_SIZE, block, block_size);
  zn_cluster_header_mark_modified(cluster->header,
                                  ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY);
  const u32 plain_length = length + ZN_CLUSTER_ELEMENT_HEADER_SIZE;
  cluster->bytes_before_compression += plain_length;
  cluster->bytes_after_compression += serialised;
  if (statistics != nullptr) {
    count_compression(statistics, log, plain_length, serialised);
    count_added(cluster, statistics, log, plain_length, serialised, data_length, reference_count);
  }
  return 1;
}

// Tells whether a compressed block has the form this cluster would have written itself, so that it
// could be stored unchanged. The settings of the cluster decide: without compression the answer is
// false. The header of the block is examined, but its payload is not decompressed.
bool zn_cluster_writes_block(const zn_cluster* cluster, const void* block, u64 block_size,
                             u32 length) {
  check_normal(cluster);
  const u32 function = cluster->compression_function;
  const u64 h = COMPRESS_HEADER_V2PLUS_SIZE;
  // A block must have bytes behind its header, and it may not exceed the data length, which is the
  // room that zn_cluster_add_blocklet gives the compressor.
  if (function == COMPRESS_NONE || block == nullptr || block_size <= h || block_size > length)
    return false;
  compress_header header;
  compress_header_init(&header, 0, COMPRESS_UNKNOWN, 1);
  u64 es = compress_header_read(&header, block, block_size, true);
  // Every property must match, the sizes among them: for 1000 bytes of data the header must state
  // 1004 uncompressed bytes, and its compressed length plus the header size must be the size of
  // the block. The uncompressed CRC is expected for RLC and must be absent for the other
  // functions.
  bool same = es == 0 && compress_header_get_version(&header) == 2 &&
              compress_header_get_algorithm(&header) == function &&
              compress_header_is_compressed(&header) && compress_header_get_flags(&header) == 0 &&
              header.compressed_crc_present == 1 &&
              header.uncompressed_crc_present == (function == COMPRESS_RLC ? 1u : 0u) &&
              compress_header_get_compressed_length(&header) + h == block_size &&
              compress_header_get_uncompressed_length(&header) ==
                  u64{length} + ZN_CLUSTER_ELEMENT_HEADER_SIZE;
  if (same) {
    // The fields alone leave the reserved bytes and the unused CRC words
    // free: the header written from them must be the one received.
    u8 written[COMPRESS_HEADER_V2PLUS_SIZE];
    compress_header_write(&header, written);
    same = std::memcmp(written, block, h) == 0;
  }
  // A header that cannot be read is an answer of false and not an error for the caller, so its
  // error stack is freed here. The header is finalised on both outcomes.
  if (es != 0) es_free(es);
  compress_header_finalise(&header);
  return same;
}

// Enters a blocklet whose hash is known but whose data is not there. It takes an entry and no body
// bytes, so an incomplete cluster will do as well.
u32 zn_cluster_add_placeholder_hash(zn_cluster* cluster, log_object* log, u32 length,
                                    const u8* hash, bool meta_data, u32 reference_count) {
  check_normal(cluster);
  const u32 flags = ZN_BLOCKLET_FLAG_PLACEHOLDER | (meta_data ? ZN_BLOCKLET_FLAG_META_DATA : 0u);
  if (!zn_cluster_enter_blocklet(cluster, length, 0, 0, hash, flags, reference_count)) {
    // Two digits per byte and the closing zero: room for hashes of up to 64 bytes.
    char text[2 * 64 + 1];
    hash_text(hash, zn_settings_get_hash_width(cluster->settings), text);
    warn(log, "Cluster %u is too full to add placeholder blocklet with hash %s.",
         zn_cluster_get_number(cluster), text);
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------ room

bool zn_cluster_can_add(const zn_cluster* cluster, u64 key, u32 length) {
  check_normal(cluster);
  return zn_cluster_header_find_key(cluster->header, key) < 0 &&
         free_bytes(cluster) >= u64{length} + ZN_CLUSTER_ELEMENT_HEADER_SIZE &&
         zn_cluster_header_has_room(cluster->header, 1, false);
}

// Full means that a blocklet of the maximum length might not fit in plain form. A smaller one may
// still be accepted, as zn_cluster_can_add would tell.
bool zn_cluster_is_full(const zn_cluster* cluster) {
  check_normal(cluster);
  return free_bytes(cluster) <
             u64{cluster->maximum_blocklet_length} + ZN_CLUSTER_ELEMENT_HEADER_SIZE ||
         !zn_cluster_header_has_room(cluster->header, 1, false);
}

// Tells whether the data for the entry at this index can be placed. Take a body size of 1000 with
// 900 used and 600 referenced. A length of 96 needs 100 bytes and fits now; 196 needs 200 and fits
// after compaction, as 600 + 200 stays within 1000; 496 needs 500 and does not fit at all.
u32 zn_cluster_check_room(const zn_cluster* cluster, u32 index, u32 length) {
  check_normal(cluster);
  HX_ASSERT(cluster->complete, "Cluster is not complete.");
  const zn_cluster_blocklets* table = table_of(cluster);
  // An entry that is no placeholder has its bytes in the body already, so no further room is
  // needed.
  if (!zn_cluster_blocklets_is_placeholder(table, index) ||
      (zn_cluster_blocklets_get_flags(table, index) & ZN_BLOCKLET_FLAG_COMPRESSED) != 0) {
    return ZN_CLUSTER_ROOM_NOW;
  }
  // The element takes its length word besides the data: a repair that
  // fills the placeholder needs length + 4 free bytes.
  const u64 element = u64{length} + ZN_CLUSTER_ELEMENT_HEADER_SIZE;
  if (cluster->body_size >= zn_cluster_get_used_length(cluster) + element) {
    return ZN_CLUSTER_ROOM_NOW;
  }
  if (cluster->body_size >= element + zn_cluster_get_referenced_length(cluster)) {
    return ZN_CLUSTER_ROOM_AFTER_COMPACTION;
  }
  return ZN_CLUSTER_ROOM_NONE;
}

// Decides whether the cluster should take more blocklets. Beyond room for one more, it needs the
// free share that the fat limits ask for, in bytes and in entries. With a body size of 1000 and a
// fat length of 900, at least 100 bytes must be available: 60 free bytes fail alone, but pass if
// 50 unreferenced ones may be counted as well.
bool zn_cluster_is_open(const zn_cluster* cluster) {
  check_normal(cluster);
  // Unreferenced bytes count as available if storing may compact, compaction is not disabled at
  // the moment, and no reference rebuild is pending that could still change which blocklets are
  // referenced.
  const bool reclaim = cluster->compact_while_storing &&
                       zn_states_get(cluster->states, ZN_STATES_COMPACT_DISABLED) == 0 &&
                       !zn_cluster_awaits_reference_rebuild(cluster);
  const u64 unreferenced = zn_cluster_header_get_unreferenced_length(cluster->header);
  HX_ASSERT(unreferenced <= cluster->body_length,
            "Unreferenced serialised length larger than the cluster.");
  const u64 available = free_bytes(cluster) + (reclaim ? unreferenced : 0);
  const u32 capacity = zn_cluster_header_get_capacity(cluster->header);
  // At a fat percentage of 100 the entry limit equals the capacity and the first condition asks
  // for no free entry at all. The last two conditions still demand room for one blocklet of the
  // maximum length and for one entry.
  return zn_cluster_header_has_room(cluster->header, capacity - cluster->fat_count, reclaim) &&
         available >= cluster->body_size - cluster->fat_length &&
         available >= u64{cluster->maximum_blocklet_length} + ZN_CLUSTER_ELEMENT_HEADER_SIZE &&
         zn_cluster_header_has_room(cluster->header, 1, reclaim);
}

bool zn_cluster_is_reusable(const zn_cluster* cluster) {
  return zn_cluster_is_open(cluster) && !zn_cluster_has_placeholders(cluster);
}

// The skip-reuse flag is worked out at each call and joined to the flags that the header supplies,
// so it follows the current room and placeholders.
u64 zn_cluster_get_cluster_flags(const zn_cluster* cluster) {
  check_normal(cluster);
  return zn_cluster_header_get_cluster_flags(cluster->header) |
         (zn_cluster_is_reusable(cluster) ? 0 : ZN_CLUSTER_FLAG_SKIP_REUSE);
}

// ------------------------------------------------------------ reading

u64 zn_cluster_get_blocklet_data(zn_cluster* cluster, log_object* log, zn_cluster_context* context,
                                 u32 index, void* buffer, u32 buffer_size) {
  zn_cluster_blocklet_request request;
  std::memset(&request, 0, sizeof(request));
  request.buffer = static_cast<u8*>(buffer);
  request.buffer_size = buffer_size;
  request.index = index;
  return zn_cluster_get_blocklets_data(cluster, log, ~hx_compress_set{0}, context, &request, 1);
}

// Serves several requests from the body in one call. The body length is passed along with the
// buffer, as the buffer itself may be larger than its content.
u64 zn_cluster_get_blocklets_data(zn_cluster* cluster, log_object* log, hx_compress_set set,
                                  zn_cluster_context* context,
                                  zn_cluster_blocklet_request* requests, u32 count) {
  check_normal(cluster);
  HX_ASSERT(cluster->complete, "Cluster is not complete.");
  return zn_cluster_header_get_blocklets_data(cluster->header, log, set, context,
                                              zn_cluster_body_get_data(cluster->body), 0,
                                              cluster->body_length, requests, count);
}

// ------------------------------------------------------------ the header record

void zn_cluster_serialise_header(zn_cluster* cluster, u8* record) {
  zn_cluster_check(cluster, setting(cluster->settings, ZN_SETTING_ClusterHeaderExtraChecking) == 1
                                ? HX_CHECK_FULL
                                : HX_CHECK_NORMAL);
  // Clears the summary so that bytes without a field have a fixed value; they may fall under the
  // digest, which would otherwise depend on what the buffer held before.
  std::memset(record, 0, ZN_CLUSTER_SUMMARY_SIZE);
  hx_le_put32(record + ZN_CLUSTER_SUMMARY_NUMBER, zn_cluster_get_number(cluster));
  hx_le_put32(record + ZN_CLUSTER_SUMMARY_COUNT, zn_cluster_header_get_count(cluster->header));
  hx_le_put32(record + ZN_CLUSTER_SUMMARY_TAG,
              zn_cluster_header_get_integrity_tag(cluster->header));
  hx_le_put32(record + ZN_CLUSTER_SUMMARY_COMPACTED,
              zn_cluster_header_get_compacted_count(cluster->header));
  hx_le_put64(record + ZN_CLUSTER_SUMMARY_WRITE_COUNT,
              zn_cluster_header_get_write_count(cluster->header));
  hx_le_put32(record + ZN_CLUSTER_SUMMARY_BODY_LENGTH, static_cast<u32>(cluster->body_length));
  // Must come after all the fields: the digest covers the bytes before it and is stored directly
  // behind them.
  sf_md5_buffer(record, ZN_CLUSTER_SUMMARY_DIGESTED, record + ZN_CLUSTER_SUMMARY_DIGESTED);
  zn_cluster_blocklets_serialise(table_of(cluster), record + ZN_CLUSTER_SUMMARY_SIZE);
}

// Rebuilds an incomplete cluster from a record. The reset comes first, so whatever the cluster
// held is gone even if the record is turned down, and an error leaves it empty under the record's
// number.
u64 zn_cluster_load_header(zn_cluster* cluster, log_object* log, const u8* record) {
  check_guard(cluster);
  const u32 number = hx_le_get32(record + ZN_CLUSTER_SUMMARY_NUMBER);
  zn_cluster_reset(cluster, number, false);
  const u32 count = hx_le_get32(record + ZN_CLUSTER_SUMMARY_COUNT);
  const u32 compacted = hx_le_get32(record + ZN_CLUSTER_SUMMARY_COMPACTED);
  u64 body_length = hx_le_get32(record + ZN_CLUSTER_SUMMARY_BODY_LENGTH);
  // The digests say the record is what was written, not that what was
  // written makes sense: its content is judged before a table is built from
  // it, so that a lying record is an error and never an assertion.
  (void)log;
  if (const u64 es =
          zn_cluster_header_validate_record(cluster->settings, cluster->states, record)) {
    return es;
  }
  zn_cluster_header_set_integrity_tag(cluster->header,
                                      hx_le_get32(record + ZN_CLUSTER_SUMMARY_TAG));
  zn_cluster_header_deserialise(cluster->header, record + ZN_CLUSTER_SUMMARY_SIZE, count,
                                compacted);
  const u64 used = zn_cluster_get_used_length(cluster);
  // A record with blocklets and a body length of 0 gets the length derived from its table: 10000
  // used bytes with a transfer size of 4096 give 12288.
  if (body_length == 0 && count != 0) body_length = misc_round_up(used, cluster->transfer_size);
  if (body_length < used) {
    const u64 es = es_create(ZN_ERROR_CORRUPTION,
                             "Body for cluster %u is not large enough for the blocklets in the "
                             "header. Expected %u bytes, but it has %u bytes.",
                             number, static_cast<u32>(used), static_cast<u32>(body_length));
    // The table has been filled by now, so it is emptied again and the caller does not get a
    // half-loaded cluster with the error.
    zn_cluster_reset(cluster, number, false);
    return es;
  }
  cluster->body_length = body_length;
  cluster->stored_body_length = body_length;
  zn_cluster_header_set_write_count(cluster->header,
                                    hx_le_get64(record + ZN_CLUSTER_SUMMARY_WRITE_COUNT));
  // The content now matches the record, so nothing needs writing. This stands after the setters
  // above so that any mark they leave is removed.
  zn_cluster_header_mark_unmodified(cluster->header);
  zn_cluster_check(cluster, HX_CHECK_FULL);
  return 0;
}

// Checks the digests of a record and returns its cluster number. A failure returns 0 and names the
// part; success sets the part to NULL, which tells a failure from a cluster whose number is 0.
u32 zn_cluster_verify_header_record(const zn_settings* settings, zn_states* states, log_object* log,
                                    const u8* record, const char** failed_part) {
  u8 digest[16];
  // The summary is checked before the table because the count that the table check relies on is
  // read from it.
  sf_md5_buffer(record, ZN_CLUSTER_SUMMARY_DIGESTED, digest);
  if (std::memcmp(digest, record + ZN_CLUSTER_SUMMARY_DIGESTED, sizeof(digest)) != 0) {
    *failed_part = "header summary";
    return 0;
  }
  if (!zn_cluster_blocklets_verify_record(record + ZN_CLUSTER_SUMMARY_SIZE,
                                          hx_le_get32(record + ZN_CLUSTER_SUMMARY_COUNT), log,
                                          settings, states, failed_part)) {
    return 0;
  }
  *failed_part = nullptr;
  return hx_le_get32(record + ZN_CLUSTER_SUMMARY_NUMBER);
}

// Attaches the header record and, for a complete cluster, the body to a quarantine event. This
// changes the cluster: its body is padded and its body length grows to a multiple of the transfer
// size. If the header cannot be attached, the body is not tried.
u64 zn_cluster_quarantine(zn_cluster* cluster, hx_quarantine_event* event, log_object* log,
                          const char* prefix) {
  check_normal(cluster);
  const u32 number = zn_cluster_get_number(cluster);
  const u64 size = zn_cluster_blocklets_get_record_size(cluster->settings, cluster->states);
  u8* buffer = static_cast<u8*>(mb_allocate(size));
  std::memset(buffer, 0, size);
  // The record starts 64 bytes into the buffer, and the bytes before it stay zero. It is written
  // before the padding below, so it states the body length from before.
  zn_cluster_serialise_header(cluster, buffer + 64);
  char name[256];
  std::snprintf(name, sizeof(name), "%s cluster header %u", prefix, number);
  u64 es = hx_quarantine_event_attach(event, log, 0, name, buffer, size);
  mb_free(buffer);
  if (es == 0 && cluster->complete) {
    zn_cluster_pad_body(cluster);
    std::snprintf(name, sizeof(name), "%s cluster body %u", prefix, number);
    es = hx_quarantine_event_attach(event, log, 0, name, zn_cluster_body_get_data(cluster->body),
                                    cluster->body_length);
  }
  // The name still holds the part that was being attached when the error arose, header or body.
  if (es != 0) es_add(es, "Error attaching %s to quarantine event.", name);
  return es;
}

// ------------------------------------------------------------ cluster-table flags

bool zn_cluster_flags_test(u32 value, u32 bits, bool all) {
  return all ? (value & bits) == bits : (value & bits) == 0;
}

// Returns the new value and leaves storing it to the caller. For value 6 and bits 2, setting gives
// 6 and clearing gives 4.
u32 zn_cluster_flags_update(u32 value, u32 bits, bool set) {
  return set ? value | bits : value & ~bits;
}
