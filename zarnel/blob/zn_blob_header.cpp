/*
 * Keeps the in-memory header of a BLOB and converts it to and from its stored bytes. A header
 * starts in allocate() or is read from disk; the accounting functions and setters then change it
 * and raise one of two marks, which stay up until zn_blob_header_clear_modified, since serialising
 * does not lower them. Going out, one routine lays down the fixed part, alone or followed by the
 * tag and an MD5 digest. Coming back, stored bytes pass parse_fixed before a header is made from
 * them, and the tagged form must also match its digest. Caller mistakes assert, while bad stored
 * bytes come back as an error. No function here takes a lock, so threads sharing a header must
 * order their own access.
 */
#include "zarnel/blob/zn_blob_header.h"

#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/settings/zn_settings.h"

// The guard words at both ends are set last in allocate() and cleared in zn_blob_header_destroy,
// so the checks in between catch a header that was freed or overwritten. The tag is a separate
// allocation: a plain struct copy would leave two owners, which is why copying goes through
// zn_blob_header_assign.
struct zn_blob_header {
  u32 mag1;                       // ZN_KIND_BLOB_HEADER while alive
  // A header read from disk keeps the version it was stored with until zn_blob_header_serialise is
  // called without keep_version; the version decides the layout, the size and which fields survive
  // a write.
  u64 version;                    // read as, or to be written as
  // May not be above 0 while blocklet_references is 0. 0 and 0, or 0 and 5, are allowed; 1 and 0
  // is refused.
  u32 blob_references;            // references to the BLOB as a whole
  u32 blocklet_references;        // references held on its blocklets
  u64 blocklet_count;             // elements of its blocklet list
  u64 metadata_blocklet_count;    // of them, metadata blocklets
  // Grows in zn_blob_header_add_blocklet and is not lowered there; zn_blob_header_set_length can
  // put any value here.
  u64 length;                     // highest end of a non-metadata blocklet
  u64 metadata_length;            // unfiltered − data length, summed
  u32 flags;                      // ZN_BLOB_FLAG_* bits
  u8* tag;                        // tag_width bytes, owned
  u64 tag_width;                  // fixed for the header's life
  u32 serial;                     // the strand's, never stored here
  u32 unique_clusters;            // at most ZN_BLOB_HEADER_MAX_UNIQUE_CLUSTERS
  u32 lowest_cluster;             // 0: none recorded
  u32 highest_cluster;            // 0: none recorded
  u64 sequence;                   // 0: none
  // Starts at 0 in a new header and also in one just read, because the fixed part has no place for
  // it.
  u64 next_expected_offset;       // in memory only
  u64 non_linear_segments;        // blocklets added out of offset order
  bool blob_references_modified;  // BLOB count changed since the last read, write or clear
  bool modified;                  // anything else changed since then
  u32 mag2;                       // ZN_BLOB_HEADER_MAG2 while alive
};

namespace {

constexpr u32 kMagic = 0xEAEBE84Eu;
constexpr u64 kMaxTagWidth = 255;
constexpr u32 kKnownFlags = 2047;  // the eleven bits of the table

constexpr const char* kMagicMismatch = "BLOB header magic number mismatch.";
constexpr const char* kUnsupportedVersion = "Unsupported BLOB header version.";
constexpr const char* kTooShort = "BLOB header is too short.";
// Shared by two kinds of check: counts set in memory assert with this text, counts found in stored
// bytes are reported with it as a corruption error.
constexpr const char* kCountsInvariant =
    "Cannot have a BLOB with BLOB references > 0, blocklet references 0.";
constexpr const char* kTooManyClusters = "Unique cluster count is too large.";

// Stored integers are big-endian whatever the machine's byte order: the shift goes 24, 16, 8, 0,
// so 0x01020304 is written as 01 02 03 04. Working byte by byte also allows the unaligned offsets
// of the old layouts, such as 29 and 33.
void put32(u8* at, u32 v) {
  for (int i = 0; i < 4; i++) at[i] = static_cast<u8>(v >> (24 - 8 * i));
}
void put64(u8* at, u64 v) {
  for (int i = 0; i < 8; i++) at[i] = static_cast<u8>(v >> (56 - 8 * i));
}
u32 get32(const u8* at) {
  u32 v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | at[i];
  return v;
}
u64 get64(const u8* at) {
  u64 v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | at[i];
  return v;
}

bool is_known_version(u64 version) { return version >= 1 && version <= 3; }

// Accepts exactly one known bit. The test flag & (flag - 1) is 0 just for a power of two: 8 & 7 is
// 0 and passes, 12 & 11 is 8 and asserts. 2048 is a single bit but lies outside the mask, so it
// asserts too.
void check_flag(u32 flag) {
  HX_ASSERT(flag != 0 && (flag & (flag - 1)) == 0 && (flag & kKnownFlags) == flag,
            "Unknown BLOB flag.");
}

void check_counts(u32 blob_references, u32 blocklet_references) {
  HX_ASSERT(!(blob_references > 0 && blocklet_references == 0), "%s", kCountsInvariant);
}

// The fields a fixed part holds, taken from stored bytes.
struct fixed_fields {
  u64 version;
  u64 length;
  u64 blocklet_count;
  u32 blob_references;
  u32 blocklet_references;
  u32 flags;
  u32 unique_clusters;
  u32 lowest_cluster;
  u32 highest_cluster;
  u64 sequence;
  u64 metadata_blocklet_count;
  u64 metadata_length;
  u64 non_linear_segments;
};

// Reads and checks one stored fixed part; the text of what is wrong, or
// NULL. Never reads past `length` and never asserts: these bytes came from
// disk.
const char* parse_fixed(const u8* bytes, u64 length, fixed_fields* f) {
  *f = fixed_fields{};
  // The magic and version words take the first 8 bytes, so nothing can be read before this check.
  // It also covers a null pointer passed with length 0.
  if (length < 8) return kTooShort;
  const u32 first = get32(bytes);
  const u32 second = get32(bytes + 4);
  if (first == kMagic) {
    if (!is_known_version(second)) return kUnsupportedVersion;
    f->version = second;
  } else if (first == 0 && second == 0) {
    // Before the magic existed only the length told the versions apart.
    f->version = length == ZN_BLOB_HEADER_V1_SIZE ? 1 : 2;
  } else {
    // Reached with a wrong first word, and also with a zero first word followed by a non-zero
    // second: a part from before the magic must have both words zero.
    return kMagicMismatch;
  }
  // The version has to be known first, as it sets the size needed. With no magic, 41 bytes are
  // taken as version 1; 60 bytes are taken as version 2 and refused here as too short.
  if (length < zn_blob_header_fixed_size(f->version)) return kTooShort;
  // Bytes 8 to 27 are laid out alike in the three versions; from byte 28 on the layouts part.
  f->length = get64(bytes + 8);
  f->blocklet_count = get64(bytes + 16);
  f->blob_references = get32(bytes + 24);
  // The old layouts hold a single reference count, so it serves for both and the counts check
  // below cannot fail for them. Flags are one byte, which shifts the cluster fields to odd
  // offsets. Fields the old layouts lack stay 0 from the reset at the top.
  if (f->version < 3) {
    f->blocklet_references = f->blob_references;
    f->flags = bytes[28];
    f->unique_clusters = get32(bytes + 29);
    f->lowest_cluster = get32(bytes + 33);
    f->highest_cluster = get32(bytes + 37);
    if (f->version == 2) f->sequence = get64(bytes + 41);
  } else {
    f->unique_clusters = get32(bytes + 28);
    f->lowest_cluster = get32(bytes + 32);
    f->highest_cluster = get32(bytes + 36);
    f->sequence = get64(bytes + 40);
    f->blocklet_references = get32(bytes + 48);
    f->metadata_blocklet_count = get64(bytes + 52);
    f->metadata_length = get64(bytes + 60);
    f->flags = get32(bytes + 68);
    f->non_linear_segments = get64(bytes + 72);
  }
  if (f->blob_references > 0 && f->blocklet_references == 0) return kCountsInvariant;
  if (f->unique_clusters > ZN_BLOB_HEADER_MAX_UNIQUE_CLUSTERS) return kTooManyClusters;
  return nullptr;
}

// True when the digest after fixed size + tag width bytes matches them.
bool digest_matches(const u8* bytes, u64 length, u64 version, u64 tag_width) {
  // The digest follows the tag directly, so its place depends on both the version and the tag
  // width. The tag width is compared with the length first, so that an oversized width is refused
  // even if it made this sum wrap around.
  const u64 covered = zn_blob_header_fixed_size(version) + tag_width;
  if (tag_width > length || covered + ZN_BLOB_HEADER_DIGEST_SIZE > length) return false;
  u8 digest[ZN_BLOB_HEADER_DIGEST_SIZE];
  sf_md5_buffer(bytes, covered, digest);
  return memcmp(digest, bytes + covered, sizeof digest) == 0;
}

// Every header made in this code comes from here. Both reference counts start at 1, which
// satisfies the counts rule, and both modification marks start clear. The tag is zeroed until the
// caller sets one.
zn_blob_header* allocate(u64 tag_width) {
  HX_ASSERT(tag_width >= 1 && tag_width <= kMaxTagWidth, "Invalid tag width.");
  auto* h = static_cast<zn_blob_header*>(mb_allocate(sizeof(zn_blob_header)));
  *h = zn_blob_header{};
  h->tag = static_cast<u8*>(mb_allocate(tag_width));
  memset(h->tag, 0, tag_width);
  h->tag_width = tag_width;
  h->version = ZN_BLOB_HEADER_CURRENT_VERSION;
  h->blob_references = 1;
  h->blocklet_references = 1;
  hx_guard_set(h, ZN_KIND_BLOB_HEADER, ZN_BLOB_HEADER_MAG2);
  return h;
}

}  // namespace

// ------------------------------------------------------------------ lifecycle

zn_blob_header* zn_blob_header_create(const zn_settings* settings) {
  return allocate(zn_settings_get_tag_width(settings));
}

// For callers that know the tag width but have no settings at hand; the width must be 1 to 255.
zn_blob_header* zn_blob_header_create_for_width(u64 tag_width) { return allocate(tag_width); }

void zn_blob_header_check(const zn_blob_header* header) {
  HX_GUARD_CHECK(header, ZN_KIND_BLOB_HEADER, ZN_BLOB_HEADER_MAG2, "BLOB header is NULL.",
                 "BLOB header mag1.", "BLOB header mag2.");
}

// The copy has its own tag buffer and carries over the modification marks and the expected offset
// too. The caller must destroy it separately.
zn_blob_header* zn_blob_header_duplicate(const zn_blob_header* header) {
  zn_blob_header_check(header);
  zn_blob_header* copy = allocate(header->tag_width);
  zn_blob_header_assign(copy, header);
  return copy;
}

// Copies all fields, then restores the destination's own tag pointer and fills that buffer.
// Without the saved pointer the destination would lose its buffer and share the source's, and
// destroying both would free it twice. Since the buffer stays and is not resized, the widths must
// be equal.
void zn_blob_header_assign(zn_blob_header* destination, const zn_blob_header* source) {
  zn_blob_header_check(destination);
  zn_blob_header_check(source);
  HX_ASSERT(destination->tag_width == source->tag_width, "Incompatible tag widths. ");
  // Comes after the checks, so even a self-assignment verifies the header.
  if (destination == source) return;
  u8* tag = destination->tag;
  *destination = *source;
  destination->tag = tag;
  memcpy(tag, source->tag, source->tag_width);
}

// Null is accepted. The guard words are cleared before the memory is released, so that a later use
// through a stale pointer has a chance to be caught by the check.
void zn_blob_header_destroy(zn_blob_header* header) {
  if (header == nullptr) return;
  zn_blob_header_check(header);
  mb_free(header->tag);
  hx_guard_clear(header, ZN_KIND_BLOB_HEADER, ZN_BLOB_HEADER_MAG2);
  mb_free(header);
}

// ------------------------------------------------------------------ accounting

void zn_blob_header_add_blocklet(zn_blob_header* header, u64 offset, u32 blocklet_flags,
                                 u64 data_length, u64 unfiltered_length) {
  // Call this once per blocklet in the order of the list, because each call is judged against the
  // end of the one before. From a new header, a blocklet at offset 0 with 3000 data bytes and 4096
  // unfiltered gives metadata_length 1096, length 4096 and next offset 4096. If the next one comes
  // at 8192, it does not match 4096: the flag is set, non_linear_segments becomes 1 and length
  // goes to 12288.
  zn_blob_header_check(header);
  header->blocklet_count++;
  header->modified = true;
  if (offset != header->next_expected_offset) {
    header->flags |= ZN_BLOB_FLAG_NON_LINEAR;
    header->non_linear_segments++;
  }
  // A metadata blocklet takes up no room in the BLOB: the next expected offset is its own offset,
  // so a data blocklet that follows at that same offset still counts as linear. It leaves both
  // length and metadata_length alone.
  if ((blocklet_flags & ZN_BLOB_BLOCKLET_FLAG_METADATA) != 0) {
    header->next_expected_offset = offset;
    header->metadata_blocklet_count++;
    return;
  }
  header->metadata_length += unfiltered_length - data_length;
  header->next_expected_offset = offset + unfiltered_length;
  // A blocklet added below the current end must not shorten the BLOB, so length moves upwards
  // only.
  if (header->next_expected_offset > header->length) header->length = header->next_expected_offset;
}

void zn_blob_header_set_reference_counts(zn_blob_header* header, u32 blob_count,
                                         u32 blocklet_count) {
  zn_blob_header_check(header);
  // The comparisons must come before the new values are stored. The two counts raise different
  // marks, so that a change of the BLOB count alone can be told apart later; setting a count to
  // the value it already has raises neither.
  if (header->blob_references != blob_count) header->blob_references_modified = true;
  if (header->blocklet_references != blocklet_count) header->modified = true;
  header->blob_references = blob_count;
  header->blocklet_references = blocklet_count;
  check_counts(blob_count, blocklet_count);
}

// Only the unique count is checked, against the same limit parse_fixed applies, so that what is
// written can be read back. The header is marked modified even if the values are unchanged.
void zn_blob_header_set_clusters(zn_blob_header* header, u32 unique, u32 lowest, u32 highest) {
  zn_blob_header_check(header);
  HX_ASSERT(unique <= ZN_BLOB_HEADER_MAX_UNIQUE_CLUSTERS, "%s", kTooManyClusters);
  header->unique_clusters = unique;
  header->lowest_cluster = lowest;
  header->highest_cluster = highest;
  header->modified = true;
}

// ------------------------------------------------------------------ flags

bool zn_blob_header_test_flag(const zn_blob_header* header, u32 flag) {
  zn_blob_header_check(header);
  check_flag(flag);
  return (header->flags & flag) != 0;
}

void zn_blob_header_set_flag(zn_blob_header* header, log_object* log, u32 flag, bool on) {
  zn_blob_header_check(header);
  check_flag(flag);
  // Logs just on the change from set to clear: clearing a flag that was not set says nothing, and
  // neither does a null log.
  if (flag == ZN_BLOB_FLAG_POSSIBLY_CORRUPT && !on && (header->flags & flag) != 0 &&
      log != nullptr) {
    char hex[2 * kMaxTagWidth + 1];
    zn_blob_tag_bytes_to_hex(header->tag, header->tag_width, hex);
    log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__, "BLOB %s has been repaired.",
               hex);
  }
  // Setting the cancelled or partial flag wipes the tag for good. Clearing the flag later does not
  // bring it back; the caller must set the tag again.
  if (on) {
    header->flags |= flag;
    // A cancelled or unfinished BLOB answers to no tag.
    if (flag == ZN_BLOB_FLAG_CANCELLED || flag == ZN_BLOB_FLAG_PARTIAL)
      memset(header->tag, 0, header->tag_width);
  } else {
    header->flags &= ~flag;
  }
  header->modified = true;
}

// ------------------------------------------------------------------ fields

u64 zn_blob_header_get_version(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->version;
}
u32 zn_blob_header_get_blob_reference_count(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->blob_references;
}
u32 zn_blob_header_get_blocklet_reference_count(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->blocklet_references;
}
u64 zn_blob_header_get_blocklet_count(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->blocklet_count;
}
u64 zn_blob_header_get_metadata_blocklet_count(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->metadata_blocklet_count;
}
u64 zn_blob_header_get_length(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->length;
}
// Replaces the length that the blocklet accounting built up. A later zn_blob_header_add_blocklet
// raises it again if that blocklet ends beyond the value given here.
void zn_blob_header_set_length(zn_blob_header* header, u64 length) {
  zn_blob_header_check(header);
  header->length = length;
  header->modified = true;
}
u64 zn_blob_header_get_metadata_length(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->metadata_length;
}
u32 zn_blob_header_get_flags(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->flags;
}
// Points into the header and stays valid until it is destroyed. The bytes behind it change in
// place when a tag is set, another header is assigned, or the cancelled or partial flag is set.
const u8* zn_blob_header_get_tag(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->tag;
}
u64 zn_blob_header_get_tag_width(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->tag_width;
}
void zn_blob_header_set_tag(zn_blob_header* header, const u8* tag) {
  zn_blob_header_check(header);
  HX_ASSERT(tag != nullptr, "No tag passed.");
  // memmove rather than memcpy, because the tag passed may be the header's own, as returned by
  // zn_blob_header_get_tag. The caller must supply tag_width bytes.
  memmove(header->tag, tag, header->tag_width);
  header->modified = true;
}
u32 zn_blob_header_get_serial_number(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->serial;
}
void zn_blob_header_set_serial_number(zn_blob_header* header, u32 serial) {
  zn_blob_header_check(header);
  header->serial = serial;
  header->modified = true;
}
u32 zn_blob_header_get_unique_cluster_count(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->unique_clusters;
}
u32 zn_blob_header_get_lowest_cluster(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->lowest_cluster;
}
u32 zn_blob_header_get_highest_cluster(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->highest_cluster;
}
u64 zn_blob_header_get_sequence_number(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->sequence;
}
void zn_blob_header_set_sequence_number(zn_blob_header* header, u64 sequence) {
  zn_blob_header_check(header);
  header->sequence = sequence;
  header->modified = true;
}
u64 zn_blob_header_get_non_linear_segment_count(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->non_linear_segments;
}
// Without the full-hash flag the width is 8 and the settings are not consulted.
u64 zn_blob_header_get_hash_width(const zn_blob_header* header, const zn_settings* settings) {
  zn_blob_header_check(header);
  return (header->flags & ZN_BLOB_FLAG_FULL_HASH) != 0 ? zn_settings_get_hash_width(settings) : 8;
}

// Compares what identifies the content: tag, blocklet count and cluster figures. Reference counts,
// flags, version and length are left out. A cluster figure of 0 means none recorded and agrees
// with anything, so 5 and 0 match while 5 and 6 do not.
bool zn_blob_header_same_blob(const zn_blob_header* a, const zn_blob_header* b) {
  zn_blob_header_check(a);
  zn_blob_header_check(b);
  auto agree = [](u32 x, u32 y) { return x == y || x == 0 || y == 0; };
  return a->tag_width == b->tag_width && zn_blob_tag_bytes_equal(a->tag, b->tag, a->tag_width) &&
         a->blocklet_count == b->blocklet_count && agree(a->lowest_cluster, b->lowest_cluster) &&
         agree(a->highest_cluster, b->highest_cluster) &&
         agree(a->unique_clusters, b->unique_clusters);
}

// ------------------------------------------------------------------ modification marks

bool zn_blob_header_only_blob_reference_count_modified(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->blob_references_modified && !header->modified;
}
bool zn_blob_header_is_modified(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return header->blob_references_modified || header->modified;
}
// For the caller to use once the header has been stored; the serialising functions leave the marks
// up.
void zn_blob_header_clear_modified(zn_blob_header* header) {
  zn_blob_header_check(header);
  header->blob_references_modified = false;
  header->modified = false;
}

// ------------------------------------------------------------------ stored forms

u64 zn_blob_header_fixed_size(u64 version) {
  // Takes known versions only, so code handling stored bytes must validate the version first, as
  // parse_fixed and zn_blob_header_probe_version do.
  switch (version) {
    case 1:
      return ZN_BLOB_HEADER_V1_SIZE;
    case 2:
      return ZN_BLOB_HEADER_V2_SIZE;
    case 3:
      return ZN_BLOB_HEADER_V3_SIZE;
    default:
      HX_ASSERT(false, "Invalid BLOB header version.");
      return 0;
  }
}

// Goes by the header's present version. A later zn_blob_header_serialise without keep_version can
// raise that version and so change the size: a version 1 header with a 20-byte tag takes 41 + 20 +
// 16 = 77 bytes here, but is then written in the current layout.
u64 zn_blob_header_get_serialised_size(const zn_blob_header* header) {
  zn_blob_header_check(header);
  return zn_blob_header_fixed_size(header->version) + header->tag_width +
         ZN_BLOB_HEADER_DIGEST_SIZE;
}

void zn_blob_header_serialise_fixed(const zn_blob_header* header, u8* destination, u64 length) {
  zn_blob_header_check(header);
  HX_ASSERT(destination != nullptr, "Null data passed.");
  const u64 size = zn_blob_header_fixed_size(header->version);
  HX_ASSERT(length >= size, "Insufficient buffer space to store short BLOB header.");
  // Clears the bytes that the chosen layout leaves unused, so they are the same on each write and
  // the digest over them is repeatable. Bytes of the buffer beyond the fixed size are not touched.
  memset(destination, 0, size);
  put32(destination, kMagic);
  put32(destination + 4, static_cast<u32>(header->version));
  put64(destination + 8, header->length);
  put64(destination + 16, header->blocklet_count);
  put32(destination + 24, header->blob_references);
  // Writing an old version loses what it has no room for: the separate blocklet reference count,
  // the metadata figures, the non-linear segment count and flags above bit 7. Read back, the
  // blocklet count equals the BLOB count.
  if (header->version < 3) {
    // Versions 1 and 2 keep one reference count and the low 8 flag bits.
    destination[28] = static_cast<u8>(header->flags);
    put32(destination + 29, header->unique_clusters);
    put32(destination + 33, header->lowest_cluster);
    put32(destination + 37, header->highest_cluster);
    if (header->version == 2) put64(destination + 41, header->sequence);
    return;
  }
  put32(destination + 28, header->unique_clusters);
  put32(destination + 32, header->lowest_cluster);
  put32(destination + 36, header->highest_cluster);
  put64(destination + 40, header->sequence);
  put32(destination + 48, header->blocklet_references);
  put64(destination + 52, header->metadata_blocklet_count);
  put64(destination + 60, header->metadata_length);
  put32(destination + 68, header->flags);
  put64(destination + 72, header->non_linear_segments);
}

void zn_blob_header_serialise(zn_blob_header* header, bool keep_version, hx_block* tagged,
                              hx_block* fixed) {
  zn_blob_header_check(header);
  // Changes the header itself, not just the output, so the header reports the current version
  // afterwards. This has to precede the size calculations, which depend on it.
  if (!keep_version) header->version = ZN_BLOB_HEADER_CURRENT_VERSION;
  const u64 fixed_size = zn_blob_header_fixed_size(header->version);
  const u64 covered = fixed_size + header->tag_width;
  // Either output may be null when it is not wanted. Both carry the same fixed bytes, so a copy
  // kept beside the tag and one kept alone agree.
  if (tagged != nullptr) {
    hx_block_init_zeroed(tagged, covered + ZN_BLOB_HEADER_DIGEST_SIZE);
    auto* bytes = static_cast<u8*>(tagged->address);
    zn_blob_header_serialise_fixed(header, bytes, fixed_size);
    memcpy(bytes + fixed_size, header->tag, header->tag_width);
    // Must come last, since the digest covers the fixed part and the tag.
    sf_md5_buffer(bytes, covered, bytes + covered);
  }
  if (fixed != nullptr) {
    hx_block_init_zeroed(fixed, fixed_size);
    zn_blob_header_serialise_fixed(header, static_cast<u8*>(fixed->address), fixed_size);
  }
}

// Returns 0 when the bytes are no recognised header. Without checksum the length is not compared
// with the size the version needs, so the answer only names a layout; parse_fixed still has to
// accept the bytes before fields are taken from them.
u64 zn_blob_header_probe_version(const u8* bytes, u64 length, bool checksum, u64 tag_width) {
  if (bytes == nullptr || length < 8) return 0;
  const u32 first = get32(bytes);
  const u32 second = get32(bytes + 4);
  if (first == kMagic) {
    if (!is_known_version(second)) return 0;
    if (!checksum) return second;
    return digest_matches(bytes, length, second, tag_width) ? second : 0;
  }
  if (first != 0 || second != 0) return 0;
  // With no magic, the exact length is the only clue when no digest is asked for. With a digest
  // the length may run on past the header, so both old layouts are tried and the one whose digest
  // matches wins.
  if (!checksum) return length == ZN_BLOB_HEADER_V1_SIZE ? 1 : 2;
  if (digest_matches(bytes, length, 2, tag_width)) return 2;
  if (digest_matches(bytes, length, 1, tag_width)) return 1;
  return 0;
}

u64 zn_blob_header_read(const zn_settings* settings, const u8* fixed, u64 length, const u8* tag,
                        u32 serial, log_object* log, zn_blob_header** out) {
  (void)log;
  HX_ASSERT(out != nullptr, "Null data passed.");
  *out = nullptr;
  // Null input with length 0 is allowed and ends as a too-short error, not as an assertion.
  HX_ASSERT(fixed != nullptr || length == 0, "Null data passed.");
  HX_ASSERT(tag != nullptr, "No tag passed.");
  fixed_fields f;
  if (const char* wrong = parse_fixed(fixed, length, &f))
    return es_create(ZN_ERROR_CORRUPTION, "%s", wrong);
  // The tag width comes from the settings, and tag must hold that many bytes. Fields are stored
  // directly rather than through the setters, which would raise the modified mark on a header that
  // equals its stored form.
  zn_blob_header* h = zn_blob_header_create(settings);
  h->version = f.version;
  h->length = f.length;
  h->blocklet_count = f.blocklet_count;
  h->blob_references = f.blob_references;
  h->blocklet_references = f.blocklet_references;
  h->flags = f.flags;
  h->unique_clusters = f.unique_clusters;
  h->lowest_cluster = f.lowest_cluster;
  h->highest_cluster = f.highest_cluster;
  h->sequence = f.sequence;
  h->metadata_blocklet_count = f.metadata_blocklet_count;
  h->metadata_length = f.metadata_length;
  h->non_linear_segments = f.non_linear_segments;
  memcpy(h->tag, tag, h->tag_width);
  // The serial number is not among the stored bytes, so the caller has to pass it in.
  h->serial = serial;
  *out = h;
  return 0;
}

// Reads the tagged form at *cursor, with available bytes left from there. On success the cursor
// moves past the fixed part, tag and digest and the caller owns *out; on an error the cursor stays
// put and *out is null.
u64 zn_blob_header_deserialise(const zn_settings* settings, log_object* log, const u8** cursor,
                               u64 available, u32 serial, zn_blob_header** out) {
  HX_ASSERT(out != nullptr && cursor != nullptr, "Null data passed.");
  *out = nullptr;
  const u64 tag_width = zn_settings_get_tag_width(settings);
  const u8* bytes = *cursor;
  // A version this code does not know is no checksum failure: say what it
  // is, as the fixed-part reader does.
  if (bytes != nullptr && available >= 8 && get32(bytes) == kMagic &&
      !is_known_version(get32(bytes + 4)))
    return es_create(ZN_ERROR_CORRUPTION, "%s", kUnsupportedVersion);
  // Null or too few bytes also give 0 here and so end in the checksum error.
  const u64 version = zn_blob_header_probe_version(bytes, available, true, tag_width);
  if (version == 0) return es_create(ZN_ERROR_NO_CODE, "BLOB header checksum failed.");
  const u64 fixed_size = zn_blob_header_fixed_size(version);
  zn_blob_header* h = nullptr;
  // The fixed part is given exactly its size, so that a part from before
  // the magic reads as the version its digest proved.
  if (u64 es =
          zn_blob_header_read(settings, bytes, fixed_size, bytes + fixed_size, serial, log, &h))
    return es;
  HX_ASSERT(h->version == version, "Detected version mismatch.");
  *cursor = bytes + fixed_size + tag_width + ZN_BLOB_HEADER_DIGEST_SIZE;
  *out = h;
  return 0;
}

// Moves a bare fixed part into a slot of equal or greater size and keeps its version. For example,
// 41 bytes of version 1 without magic going into 81 get 40 zero bytes behind them; read by length
// alone they would then pass for version 2. Not for the tagged form: stamping the magic into a
// part from before it would change bytes the digest covers.
u64 zn_blob_header_reserialise(const u8* old_data, u64 old_length, u8* new_data, u64 new_length,
                               log_object* log) {
  (void)log;
  HX_ASSERT(new_data != nullptr && (old_data != nullptr || old_length == 0), "Null data passed.");
  HX_ASSERT(old_length <= new_length, "Cannot reserialise into smaller block.");
  // A part the readers would refuse fails the upgrade here, so that the
  // old index stays rather than carrying damage into the new one.
  fixed_fields f;
  // Also settles the version before anything moves: the two buffers may overlap, and afterwards
  // the old length is no longer there to tell it.
  if (const char* wrong = parse_fixed(old_data, old_length, &f))
    return es_create(ZN_ERROR_CORRUPTION, "%s", wrong);
  memmove(new_data, old_data, old_length);
  memset(new_data + old_length, 0, new_length - old_length);
  // In a longer slot the length no longer tells version 1 from 2: the
  // explicit magic and version do.
  put32(new_data, kMagic);
  put32(new_data + 4, static_cast<u32>(f.version));
  return 0;
}

// Adapter with the signature of a per-entry callback: the context is the log, and the key plays no
// part.
u64 zn_blob_header_reserialise_user_data(const u8* key, const u8* old_data, u32 old_length,
                                         u8* new_data, u32 new_length, void* context) {
  (void)key;
  return zn_blob_header_reserialise(old_data, old_length, new_data, new_length,
                                    static_cast<log_object*>(context));
}

// ------------------------------------------------------------------ dumps

void zn_blob_header_dump(const zn_blob_header* header, o_stream* stream, u64 newly_added,
                         u32 lowest, u32 highest, u32 unique, u32 subtree, bool verbose) {
  zn_blob_header_check(header);
  char hex[2 * kMaxTagWidth + 1];
  zn_blob_tag_bytes_to_hex(header->tag, header->tag_width, hex);
  rope* flags = rope_create("");
  zn_blob_header_flag_names(header->flags, flags);
  // The caller's cluster figures are a fallback for headers that record none. The header's own are
  // used only as a full set: if one of the three is 0, all three come from the arguments, so the
  // lines printed do not mix two sources.
  if (header->lowest_cluster != 0 && header->highest_cluster != 0 && header->unique_clusters != 0) {
    lowest = header->lowest_cluster;
    highest = header->highest_cluster;
    unique = header->unique_clusters;
  }
  os_printf(stream,
            "BLOB Tag                 = %s\n"
            "Serial Number            = %u\n"
            "Sequence Number          = %lu\n"
            "BLOB Reference Count     = %u\n"
            "Blocklet Reference Count = %u\n"
            "BLOB Flags               = %s\n"
            "Length                   = %lu\n"
            "Unique Clusters          = %u\n"
            "Lowest Cluster           = %u\n"
            "Highest Cluster          = %u\n"
            "Blocklets                = %lu\n"
            "Newly Added Blocklets    = %lu\n"
            "On-disk Header Version   = %li\n"
            "Sub-tree ID              = %u\n",
            hex, header->serial, header->sequence, header->blob_references,
            header->blocklet_references, rope_cstr(flags), header->length, unique, lowest, highest,
            header->blocklet_count, newly_added, static_cast<long>(header->version), subtree);
  // The rope supplies the flag text for the call above, so it can go only now.
  rope_destroy(flags);
  if ((header->flags & ZN_BLOB_FLAG_NEW_STATS) != 0)
    os_printf(stream, "Non-Linear Segment Count = %lu\n", header->non_linear_segments);
  os_printf(stream,
            "\nNote: The newly added blocklet count and the BLOB blocklet flags may not be\n"
            "valid for zarnels upgraded from an older MIVO version.\n\n");
  if (verbose)
    os_printf(stream,
              "Metadata blocklets:                      %lu\n"
              "Metadata length:                         %lu\n"
              "In-memory modified:                      %s\n"
              "In-memory BLOB reference count modified: %s\n",
              header->metadata_blocklet_count, header->metadata_length,
              header->modified ? "Yes" : "No", header->blob_references_modified ? "Yes" : "No");
}

// Dumps the header as text and attaches it to the event. The dump is given 0 for the newly added
// count, the fallback cluster figures and the sub-tree, so the sub-tree line reads 0 whichever one
// the header came from. A null source leaves the place after "from" empty.
u64 zn_blob_header_attach_dump(hx_quarantine_event* event, const zn_blob_header* header,
                               log_object* log, const char* source) {
  zn_blob_header_check(header);
  rope* text = rope_create("");
  o_stream* stream = os_create();
  os_attach_rope(stream, text);
  zn_blob_header_dump(header, stream, 0, 0, 0, 0, 0, true);
  os_printf(stream,
            "\nThe newly-added blocklet count is not available directly in the\n"
            "BLOB header on-disk; it must be calculated from the Blocklet\n"
            "data. The field has been set to zero to reflect this.\n");
  // The stream is flushed and destroyed before the rope is read, so that text still held in the
  // stream is part of the attachment.
  os_flush(stream);
  os_destroy(stream);
  rope* name = rope_create_printf("BLOB header from %s.", source != nullptr ? source : "");
  const u64 es = hx_quarantine_event_attach(event, log, 0, rope_cstr(name), rope_data(text),
                                            rope_length(text));
  // The result is kept in es so that both ropes are released whether or not attaching worked.
  rope_destroy(name);
  rope_destroy(text);
  return es;
}
