// The BLOB header: its stored forms against bytes built here from the
// layout (OpenSSL's MD5 for the digest), the accounting and flag rules as
// tables, and what the readers make of damaged or foreign bytes: an error
// code, never an assertion, never a header.
#include "zarnel/blob/zn_blob_header.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_blob_header_test {

using Bytes = std::vector<u8>;

// The width reaches the readers through the settings and the probe as an argument, so this
// constant must agree with the value 2 set in Settings below. It also fixes the tagged sizes: 41 +
// 16 + 16 = 73 bytes for version 1, 113 for version 2 and 136 for version 3.
constexpr u64 kTagWidth = 16;  // the "Sequence" tags these tests' settings choose

// Settings whose BLOB tags are 16 bytes wide.
struct Settings {
  zn_settings* s = zn_settings_create();
  Settings() { zn_settings_set_integer(s, ZN_SETTING_BLOBTag, 2); }
  // The object owns the pointer and destroys it once. A copy would hold the same pointer and
  // destroy it a second time.
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() { zn_settings_destroy(s); }
  operator zn_settings*() const { return s; }
};

// A header, destroyed at the end.
struct Header {
  // Left public so that a test can hand &h.h to a reader as its out parameter. Start such a Header
  // empty: a reader that stores into h overwrites whatever pointer was there, and the destructor
  // then destroys only the new one.
  zn_blob_header* h;
  explicit Header(zn_blob_header* header = nullptr) : h(header) {}
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;
  ~Header() { zn_blob_header_destroy(h); }
  zn_blob_header* operator->() const { return h; }
  operator zn_blob_header*() const { return h; }
};

// One-shot digest over the first length bytes of data. The result is sized to the 16 bytes of an
// MD5 before the call, because EVP_Digest writes through the bare pointer and does not grow the
// vector.
Bytes md5(const u8* data, u64 length) {
  Bytes out(16);
  unsigned got = 0;
  EVP_Digest(data, length, out.data(), &got, EVP_md5(), nullptr);
  return out;
}

// Writes the low size bytes of value, most significant first, over bytes that must already exist:
// nothing is appended and the range is not checked. With size 4 the shifts are 24, 16, 8 and 0, so
// value 3 becomes 00 00 00 03. Higher bits that do not fit are dropped.
void put_be(Bytes& b, u64 at, u64 value, int size) {
  for (int i = 0; i < size; i++) b[at + i] = static_cast<u8>(value >> (8 * (size - 1 - i)));
}

// Every field distinct, so that a field at a wrong place shows.
struct Fields {
  u64 length = 0x0102030405060708;
  u64 blocklets = 0x1112131415161718;
  u32 blob_references = 0x21222324;
  // 258049, large for the sake of a pattern in several bytes but still accepted; 262145 is refused
  // as too large, so this field cannot take an arbitrary pattern as its neighbours do.
  u32 unique = 0x0003F001;
  u32 lowest = 0x41424344;
  u32 highest = 0x51525354;
  u64 sequence = 0x6162636465666768;
  // Must stay non-zero while blob_references is non-zero, or the readers refuse a version 3 part.
  u32 blocklet_references = 0x71727374;
  u64 metadata_blocklets = 0x8182838485868788;
  u64 metadata_length = 0x9192939495969798;
  // Has bits above the low eight on purpose: version 3 stores 0x5A5 whole, while versions 1 and 2
  // have one byte for it and keep 0xA5.
  u32 flags = 0x5A5;
  u64 non_linear = 0xA1A2A3A4A5A6A7A8;
};

// A fixed part of `version` from the layout tables; `magic` false gives
// the form from before the magic (eight zero bytes).
Bytes fixed_part(u64 version, const Fields& f, bool magic = true) {
  // Version 1 ends with its last field: 37 + 4 = 41. Version 2 has fields up to byte 49 and
  // version 3 up to byte 80; the zero fill here supplies the remaining 32 and 24 bytes, which the
  // comparisons expect to be zero as well.
  Bytes b(version == 1 ? 41 : version == 2 ? 81 : 104, 0);
  if (magic) {
    put_be(b, 0, 0xEAEBE84E, 4);
    put_be(b, 4, version, 4);
  }
  put_be(b, 8, f.length, 8);
  put_be(b, 16, f.blocklets, 8);
  put_be(b, 24, f.blob_references, 4);
  if (version < 3) {
    // The single flag byte at 28 pushes the three cluster fields to the odd offsets 29, 33 and 37.
    // Version 3 moves the flags to 68 as four bytes, so there the same fields start one byte
    // earlier, at 28, 32 and 36.
    b[28] = static_cast<u8>(f.flags);
    put_be(b, 29, f.unique, 4);
    put_be(b, 33, f.lowest, 4);
    put_be(b, 37, f.highest, 4);
    // Version 1 has no sequence number, so its part ends at 41 and a reader has to report 0.
    if (version == 2) put_be(b, 41, f.sequence, 8);
    return b;
  }
  put_be(b, 28, f.unique, 4);
  put_be(b, 32, f.lowest, 4);
  put_be(b, 36, f.highest, 4);
  put_be(b, 40, f.sequence, 8);
  put_be(b, 48, f.blocklet_references, 4);
  put_be(b, 52, f.metadata_blocklets, 8);
  put_be(b, 60, f.metadata_length, 8);
  put_be(b, 68, f.flags, 4);
  put_be(b, 72, f.non_linear, 8);
  return b;
}

// Consecutive bytes from first, C0 to CF by default. No byte is zero, so a tag that was cleared
// cannot be mistaken for one that was kept, and a different first gives a different tag.
Bytes tag_bytes(u8 first = 0xC0) {
  Bytes t(kTagWidth);
  for (u64 i = 0; i < kTagWidth; i++) t[i] = static_cast<u8>(first + i);
  return t;
}

// Fixed part, tag and their MD5.
Bytes tagged(const Bytes& fixed, const Bytes& tag) {
  Bytes b = fixed;
  b.insert(b.end(), tag.begin(), tag.end());
  // The digest covers the tag as well as the fixed part, so it must be taken after the tag is
  // appended and before the digest itself is. For version 3 that is 104 + 16 = 120 bytes, with the
  // digest in bytes 120 to 135.
  const Bytes d = md5(b.data(), b.size());
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

// The fields a header of `version` read from `f` must show.
void expect_fields(const zn_blob_header* h, u64 version, const Fields& f) {
  EXPECT_EQ(zn_blob_header_get_version(h), version);
  EXPECT_EQ(zn_blob_header_get_length(h), f.length);
  EXPECT_EQ(zn_blob_header_get_blocklet_count(h), f.blocklets);
  EXPECT_EQ(zn_blob_header_get_blob_reference_count(h), f.blob_references);
  // Versions 1 and 2 store one reference count, and the reader uses it for the blocklet references
  // too. The fields those versions lack are expected as 0, whatever the Fields value holds.
  EXPECT_EQ(zn_blob_header_get_blocklet_reference_count(h),
            version < 3 ? f.blob_references : f.blocklet_references);
  EXPECT_EQ(zn_blob_header_get_flags(h), version < 3 ? (f.flags & 0xFF) : f.flags);
  EXPECT_EQ(zn_blob_header_get_unique_cluster_count(h), f.unique);
  EXPECT_EQ(zn_blob_header_get_lowest_cluster(h), f.lowest);
  EXPECT_EQ(zn_blob_header_get_highest_cluster(h), f.highest);
  EXPECT_EQ(zn_blob_header_get_sequence_number(h), version == 1 ? 0 : f.sequence);
  EXPECT_EQ(zn_blob_header_get_metadata_blocklet_count(h), version < 3 ? 0 : f.metadata_blocklets);
  EXPECT_EQ(zn_blob_header_get_metadata_length(h), version < 3 ? 0 : f.metadata_length);
  EXPECT_EQ(zn_blob_header_get_non_linear_segment_count(h), version < 3 ? 0 : f.non_linear);
}

// The code and first message of an error stack, which is freed.
struct Failure {
  u32 code = 0;
  std::string text;
};
// Takes ownership of the error stack. The message is copied into the string before es_free, since
// the text may go with the stack. An es of 0 means success and gives code 0 with an empty text, so
// a test that expects a failure also fails when none came.
Failure take(u64 es) {
  Failure f;
  if (es == 0) return f;
  f.code = es_code(es);
  f.text = es_message(es, 0);
  es_free(es);
  return f;
}

// ------------------------------------------------------------------ golden bytes

TEST(ZnBlobHeader, FixedPartsReadAndWriteTheLayoutOfEachVersion) {
  Settings settings;
  const Fields f;
  const Bytes tag = tag_bytes();
  for (u64 version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    const Bytes stored = fixed_part(version, f);
    // A fresh, empty Header for each version, so that each read stores into a null pointer. The
    // tag and the serial number 7 are passed beside the bytes because the fixed part contains
    // neither.
    Header h;
    ASSERT_EQ(
        zn_blob_header_read(settings, stored.data(), stored.size(), tag.data(), 7, nullptr, &h.h),
        0u);
    expect_fields(h, version, f);
    EXPECT_EQ(zn_blob_header_get_serial_number(h), 7u);
    EXPECT_EQ(Bytes(zn_blob_header_get_tag(h), zn_blob_header_get_tag(h) + kTagWidth), tag);
    EXPECT_FALSE(zn_blob_header_is_modified(h));

    // Five bytes more than the part needs, filled with a value the serialiser has no reason to
    // write, and the full size is passed on. The serialiser must therefore go by the header's
    // version and not by the room it is given.
    Bytes written(stored.size() + 5, 0xEE);
    zn_blob_header_serialise_fixed(h, written.data(), written.size());
    EXPECT_EQ(Bytes(written.begin(), written.begin() + stored.size()), stored);
    EXPECT_EQ(written.back(), 0xEE) << "wrote past its fixed part";
  }
}

TEST(ZnBlobHeader, PartsFromBeforeTheMagicReadByTheirLength) {
  Settings settings;
  const Fields f;
  const Bytes tag = tag_bytes();
  for (u64 version : {1, 2}) {
    SCOPED_TRACE(version);
    const Bytes stored = fixed_part(version, f, false);
    // With eight zero bytes in front there is no version word to go by, so 41 bytes mean version 1
    // and 81 bytes mean version 2.
    EXPECT_EQ(zn_blob_header_probe_version(stored.data(), stored.size(), false, kTagWidth),
              version);
    Header h;
    ASSERT_EQ(
        zn_blob_header_read(settings, stored.data(), stored.size(), tag.data(), 0, nullptr, &h.h),
        0u);
    expect_fields(h, version, f);
    // Written again, it carries the magic.
    Bytes written(stored.size());
    zn_blob_header_serialise_fixed(h, written.data(), written.size());
    EXPECT_EQ(written, fixed_part(version, f));
  }
}

TEST(ZnBlobHeader, ANewHeaderSerialisesTo136TaggedBytes) {
  Settings settings;
  Header h(zn_blob_header_create(settings));
  const Bytes tag = tag_bytes(0x30);
  zn_blob_header_set_tag(h, tag.data());
  hx_block whole{}, fixed{};
  // With false the header is written in the current form, version 3. The whole block is 104 + 16 +
  // 16 = 136 bytes and the fixed block repeats its first 104. Both blocks belong to the caller,
  // who frees them at the end of the test.
  zn_blob_header_serialise(h, false, &whole, &fixed);
  ASSERT_EQ(whole.length, 136u);
  ASSERT_EQ(fixed.length, 104u);
  const Bytes got(static_cast<u8*>(whole.address), static_cast<u8*>(whole.address) + 136);

  Fields zero;  // a new header: both reference counts 1, all else 0
  zero.length = zero.blocklets = zero.sequence = 0;
  zero.unique = zero.lowest = zero.highest = zero.flags = 0;
  zero.metadata_blocklets = zero.metadata_length = zero.non_linear = 0;
  zero.blob_references = zero.blocklet_references = 1;
  const Bytes expected = tagged(fixed_part(3, zero), tag);
  EXPECT_EQ(got, expected);
  // The first eight bytes are also spelled out literally, so a mistake in fixed_part that matched
  // one in the serialiser would still show.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8),
            (Bytes{0xEA, 0xEB, 0xE8, 0x4E, 0x00, 0x00, 0x00, 0x03}));
  EXPECT_EQ(Bytes(got.begin() + 120, got.end()), md5(got.data(), 120));
  EXPECT_EQ(memcmp(fixed.address, got.data(), 104), 0);
  EXPECT_EQ(zn_blob_header_get_serialised_size(h), 136u);

  // Read back from inside a larger block: the cursor stops after the digest.
  Bytes strand = got;
  // The 64 bytes after the header stand for whatever follows it in a block. The reader is told 200
  // bytes and has to find the end by itself, at 136.
  strand.resize(200, 0x55);
  const u8* cursor = strand.data();
  Header back;
  ASSERT_EQ(zn_blob_header_deserialise(settings, nullptr, &cursor, strand.size(), 3, &back.h), 0u);
  EXPECT_EQ(cursor, strand.data() + 136);
  EXPECT_TRUE(zn_blob_header_same_blob(h, back));
  EXPECT_EQ(zn_blob_header_get_serial_number(back), 3u);
  hx_block_free_data(&whole);
  hx_block_free_data(&fixed);
}

TEST(ZnBlobHeader, AHeaderReadAsAnOlderVersionIsWrittenAsVersion3) {
  Settings settings;
  const Fields f;
  const Bytes tag = tag_bytes();
  const Bytes stored = fixed_part(1, f);
  Header h;
  ASSERT_EQ(
      zn_blob_header_read(settings, stored.data(), stored.size(), tag.data(), 0, nullptr, &h.h),
      0u);
  hx_block kept{}, upgraded{};
  // The flag decides the form: true keeps the version the header was read with, giving 41 bytes,
  // and false upgrades to 104. The order matters, because the second call also changes the version
  // held in the header to 3, after which keeping the version would no longer give 41 bytes.
  zn_blob_header_serialise(h, true, nullptr, &kept);
  EXPECT_EQ(kept.length, 41u);
  zn_blob_header_serialise(h, false, nullptr, &upgraded);
  EXPECT_EQ(upgraded.length, 104u);
  EXPECT_EQ(zn_blob_header_get_version(h), 3u);
  Header back;
  ASSERT_EQ(zn_blob_header_read(settings, static_cast<u8*>(upgraded.address), upgraded.length,
                                tag.data(), 0, nullptr, &back.h),
            0u);
  // The single count of version 1 was taken for both counts on reading, so the upgraded part
  // stores it at byte 48 too. Were that field left 0, the part would be refused for having BLOB
  // references without blocklet references.
  EXPECT_EQ(zn_blob_header_get_blocklet_reference_count(back), f.blob_references);
  hx_block_free_data(&kept);
  hx_block_free_data(&upgraded);
}

// ------------------------------------------------------------------ the rules as tables

TEST(ZnBlobHeader, AccountingFollowsTheOrderOfAddedBlocklets) {
  // One blocklet to add, then the running totals expected after it. Step 2 ends at 100 + 100 = 200
  // and adds 100 - 60 = 40 to the metadata length. Step 3 starts at 50 where 200 was expected, so
  // it opens a segment but leaves the length at 200. Step 4 starts at 300 where 100 was expected,
  // a second segment, and as metadata does not lengthen the BLOB. Step 5 ends at 320.
  struct Step {
    u64 offset;
    u32 flags;
    u64 data, unfiltered;
    u64 count, length, segments, metadata_count, metadata_length;
    bool non_linear;
  };
  const Step steps[] = {
      {0, 0, 100, 100, 1, 100, 0, 0, 0, false},
      {100, 0, 60, 100, 2, 200, 0, 0, 40, false},
      {50, 0, 50, 50, 3, 200, 1, 0, 40, true},  // out of order: one segment
      {300, ZN_BLOB_BLOCKLET_FLAG_METADATA, 10, 0, 4, 200, 2, 1, 40, true},
      {300, 0, 20, 20, 5, 320, 2, 1, 40, true},  // 300 was expected after the metadata
  };
  // One header for the whole table: each row builds on the totals left by the rows before it, so
  // rows cannot be reordered or removed alone.
  Header h(zn_blob_header_create_for_width(kTagWidth));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.count);
    zn_blob_header_add_blocklet(h, s.offset, s.flags, s.data, s.unfiltered);
    EXPECT_EQ(zn_blob_header_get_blocklet_count(h), s.count);
    EXPECT_EQ(zn_blob_header_get_length(h), s.length);
    EXPECT_EQ(zn_blob_header_get_non_linear_segment_count(h), s.segments);
    EXPECT_EQ(zn_blob_header_get_metadata_blocklet_count(h), s.metadata_count);
    EXPECT_EQ(zn_blob_header_get_metadata_length(h), s.metadata_length);
    EXPECT_EQ(zn_blob_header_test_flag(h, ZN_BLOB_FLAG_NON_LINEAR), s.non_linear);
    EXPECT_TRUE(zn_blob_header_is_modified(h));
  }
}

TEST(ZnBlobHeader, FlagsAboveTheLowEightAreLostInVersions1And2Only) {
  Settings settings;
  const Bytes tag = tag_bytes();
  for (u64 version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    const Bytes stored = fixed_part(version, Fields{});
    Header h;
    ASSERT_EQ(
        zn_blob_header_read(settings, stored.data(), stored.size(), tag.data(), 0, nullptr, &h.h),
        0u);
    zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_NEW_STATS, true);
    zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_FILTERED, true);
    hx_block fixed{};
    // The version must be kept here. Written as version 3, the part would have four bytes for the
    // flags and no flag would be lost in any round.
    zn_blob_header_serialise(h, true, nullptr, &fixed);
    Header back;
    ASSERT_EQ(zn_blob_header_read(settings, static_cast<u8*>(fixed.address), fixed.length,
                                  tag.data(), 0, nullptr, &back.h),
              0u);
    const u32 flags = zn_blob_header_get_flags(back);
    EXPECT_EQ((flags & ZN_BLOB_FLAG_NEW_STATS) != 0, version == 3);
    EXPECT_NE(flags & ZN_BLOB_FLAG_FILTERED, 0u);
    hx_block_free_data(&fixed);
  }
}

TEST(ZnBlobHeader, SettingFlagsFollowsTheirRules) {
  zn_cluster_testing::Log log;
  Header h(zn_blob_header_create_for_width(kTagWidth));
  const Bytes tag = tag_bytes();
  const Bytes zeros(kTagWidth, 0);
  // Copies the tag at the moment of the call, since setting a flag may change it.
  auto tag_now = [&] { return Bytes(zn_blob_header_get_tag(h), zn_blob_header_get_tag(h) + 16); };

  zn_blob_header_set_tag(h, tag.data());
  // The repair message belongs to the change from set to clear. Clearing a flag that is already
  // clear must therefore stay silent, while setting and then clearing it logs the tag in
  // upper-case hex and leaves the tag itself alone.
  zn_blob_header_set_flag(h, log.get(), ZN_BLOB_FLAG_POSSIBLY_CORRUPT, false);
  EXPECT_TRUE(log.lines().empty()) << "clearing a flag never set logs nothing";
  zn_blob_header_set_flag(h, log.get(), ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  zn_blob_header_set_flag(h, log.get(), ZN_BLOB_FLAG_POSSIBLY_CORRUPT, false);
  EXPECT_TRUE(log.has(LOG_INFORMATION, "BLOB C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF has been repaired."));
  EXPECT_EQ(tag_now(), tag);

  // Setting either flag zeroes the tag. The tag is set again at the start of each round, otherwise
  // the second flag would find zeros already there and the check would prove nothing.
  for (u32 flag : {ZN_BLOB_FLAG_PARTIAL, ZN_BLOB_FLAG_CANCELLED}) {
    zn_blob_header_set_tag(h, tag.data());
    zn_blob_header_set_flag(h, nullptr, flag, true);
    EXPECT_EQ(tag_now(), zeros) << flag;
    zn_blob_header_set_flag(h, nullptr, flag, false);
    EXPECT_FALSE(zn_blob_header_test_flag(h, flag));
  }

  // A call takes exactly one known flag: 0 names none, 3 combines two bits, 2048 is the first bit
  // past the eleven named ones and 0x80000000 is the highest bit. Testing and setting apply the
  // same rule.
  for (u32 bad : {0u, 3u, 2048u, 0x80000000u}) {
    EXPECT_EQ(hx::assertion_message([&] { zn_blob_header_test_flag(h, bad); }),
              "Unknown BLOB flag.")
        << bad;
    EXPECT_EQ(hx::assertion_message([&] { zn_blob_header_set_flag(h, nullptr, bad, true); }),
              "Unknown BLOB flag.")
        << bad;
  }
}

TEST(ZnBlobHeader, FlagNamesInTableOrder) {
  // Names are joined by a bar in table order, not in the order the caller combined the bits: 1024
  // | 128 | 16 starts with the name for 16. "Normal" is for the value 0 alone, so 2048, which has
  // a bit but no name, gives an empty text. 2047 has all eleven bits.
  const struct {
    u32 flags;
    const char* names;
  } cases[] = {
      {0, "Normal"},
      {1, "Possibly Corrupt"},
      {4 | 1, "Possibly Corrupt|Partial"},
      {1024 | 128 | 16, "Full hash|Support non-linear|References required"},
      {2048, ""},  // bits outside the table are not shown
      {2047,
       "Possibly Corrupt|Cancelled|Partial|Filtered|Full hash|Skipped filter|Budget "
       "limited|Support non-linear|Non-linear|New stats|References required"},
  };
  for (const auto& c : cases) {
    rope* text = rope_create("");
    zn_blob_header_flag_names(c.flags, text);
    EXPECT_STREQ(rope_cstr(text), c.names) << c.flags;
    rope_destroy(text);
  }
}

TEST(ZnBlobHeader, ReferenceCountsMarkWhatChanged) {
  // A new header has both counts at 1, so setting 1 and 1 changes nothing and marks nothing.
  // Setting 2 and 1 changes the BLOB count alone; once the blocklet count differs, as in 1 and 2
  // or 3 and 4, the narrower mark must not be reported. Setting both to 0 is allowed.
  const struct {
    u32 blob, blocklet;
    bool only_blob, any;
  } cases[] = {
      {1, 1, false, false},  // unchanged
      {2, 1, true, true},   {1, 2, false, true}, {3, 4, false, true}, {0, 0, false, true},
  };
  for (const auto& c : cases) {
    Header h(zn_blob_header_create_for_width(kTagWidth));
    zn_blob_header_set_reference_counts(h, c.blob, c.blocklet);
    EXPECT_EQ(zn_blob_header_only_blob_reference_count_modified(h), c.only_blob) << c.blob;
    EXPECT_EQ(zn_blob_header_is_modified(h), c.any) << c.blob;
    zn_blob_header_clear_modified(h);
    EXPECT_FALSE(zn_blob_header_is_modified(h));
  }
  Header h(zn_blob_header_create_for_width(kTagWidth));
  // Only the mixed case is refused: blocklet references may not be 0 while BLOB references remain.
  // The readers report these two messages as error codes for stored bytes, whereas a caller who
  // passes such values gets an assertion.
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_header_set_reference_counts(h, 1, 0); }),
            "Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_header_set_clusters(h, 262145, 1, 2); }),
            "Unique cluster count is too large.");
}

TEST(ZnBlobHeader, SameBlobWhenTagsAndCountsAgreeAndClustersDoNotDiffer) {
  // Header a always has clusters 3, 10, 20 and five blocklets; each row describes b. A zero
  // cluster field counts as not recorded and is skipped on its own, so 3, 10, 0 still matches
  // although its highest cluster is not 20. A non-zero difference such as 4 against 3 separates
  // the two.
  const struct {
    u32 other_unique, other_lowest, other_highest;
    u64 other_blocklets;
    bool other_tag, same;
  } cases[] = {
      {3, 10, 20, 5, false, true},  // identical
      {0, 0, 0, 5, false, true},    // nothing recorded on one side
      {4, 10, 20, 5, false, false}, {3, 11, 20, 5, false, false}, {3, 10, 0, 5, false, true},
      {3, 10, 20, 6, false, false}, {3, 10, 20, 5, true, false},
  };
  const Bytes tag = tag_bytes();
  for (const auto& c : cases) {
    Header a(zn_blob_header_create_for_width(kTagWidth));
    Header b(zn_blob_header_create_for_width(kTagWidth));
    zn_blob_header_set_tag(a, tag.data());
    zn_blob_header_set_tag(b, c.other_tag ? tag_bytes(1).data() : tag.data());
    zn_blob_header_set_clusters(a, 3, 10, 20);
    zn_blob_header_set_clusters(b, c.other_unique, c.other_lowest, c.other_highest);
    // One-byte blocklets at offsets 0, 1, 2 and so on are in order, so neither header gains a
    // non-linear segment. The row with six blocklets differs in length as well as in count, 6
    // against 5.
    for (u64 i = 0; i < 5; i++) zn_blob_header_add_blocklet(a, i, 0, 1, 1);
    for (u64 i = 0; i < c.other_blocklets; i++) zn_blob_header_add_blocklet(b, i, 0, 1, 1);
    EXPECT_EQ(zn_blob_header_same_blob(a, b), c.same)
        << c.other_unique << " " << c.other_lowest << " " << c.other_highest;
  }
}

TEST(ZnBlobHeader, DuplicateAndAssignCopyEveryField) {
  Settings settings;
  const Bytes stored = fixed_part(3, Fields{});
  const Bytes tag = tag_bytes();
  Header h;
  ASSERT_EQ(
      zn_blob_header_read(settings, stored.data(), stored.size(), tag.data(), 9, nullptr, &h.h),
      0u);
  Header copy(zn_blob_header_duplicate(h));
  Bytes a(104), b(104);
  zn_blob_header_serialise_fixed(h, a.data(), a.size());
  zn_blob_header_serialise_fixed(copy, b.data(), b.size());
  EXPECT_EQ(a, b);
  // Checked apart from the bytes, because the serial number lives only in memory and equal fixed
  // parts say nothing about it.
  EXPECT_EQ(zn_blob_header_get_serial_number(copy), 9u);
  // Assigning needs equal tag widths, here 8 against 16. A mismatch is a caller's mistake and
  // asserts.
  Header other(zn_blob_header_create_for_width(8));
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_header_assign(other, h); }),
            "Incompatible tag widths. ");
}

// ------------------------------------------------------------------ probe and reserialise

TEST(ZnBlobHeader, ProbeTellsTheVersionOrNothing) {
  const Fields f;
  const Bytes tag = tag_bytes();
  auto with_version_word = [&](u32 word) {
    Bytes b = fixed_part(3, f);
    put_be(b, 4, word, 4);
    return b;
  };
  Bytes flipped = tagged(fixed_part(3, f), tag);
  // Byte 50 lies in the blocklet reference count, away from the magic and the version word. The
  // digest no longer matches, so the probe with checksum says 0, while the one without still
  // recognises version 3.
  flipped[50] ^= 1;
  // Version 0 is the probe's answer for bytes it does not recognise; it returns no error. The
  // checksum column chooses between a bare fixed part and the tagged form, and the expected
  // version depends on it: 104 intact bytes of version 3 give 3 as a fixed part but 0 as a tagged
  // header.
  const struct {
    const char* what;
    Bytes bytes;
    bool checksum;
    u64 version;
  } cases[] = {
      {"v1 with magic", fixed_part(1, f), false, 1},
      {"v3 with magic", fixed_part(3, f), false, 3},
      {"v1 before the magic", fixed_part(1, f, false), false, 1},
      {"v2 before the magic", fixed_part(2, f, false), false, 2},
      {"v1 before the magic in 104 bytes",
       [&] {
         // Without the magic only the length speaks, and 104 bytes are enough for the 81 of
         // version 2. Padding an old version 1 part therefore changes what it is taken for, which
         // is why reserialising has to add the magic.
         Bytes b = fixed_part(1, f, false);
         b.resize(104, 0);
         return b;
       }(),
       false, 2},  // the length rule takes it for version 2
      {"magic, version 0", with_version_word(0), false, 0},
      {"magic, version 4", with_version_word(4), false, 0},
      {"magic, version 0xFFFFFFFF", with_version_word(0xFFFFFFFF), false, 0},
      {"no magic", Bytes(104, 0x11), false, 0},
      {"seven bytes", Bytes{0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0}, false, 0},
      {"empty", Bytes{}, false, 0},
      {"tagged v3", tagged(fixed_part(3, f), tag), true, 3},
      {"tagged v1", tagged(fixed_part(1, f), tag), true, 1},
      {"tagged v2 before the magic", tagged(fixed_part(2, f, false), tag), true, 2},
      {"tagged v1 before the magic", tagged(fixed_part(1, f, false), tag), true, 1},
      {"tagged v3, one bit flipped", flipped, true, 0},
      {"tagged v3, no digest", fixed_part(3, f), true, 0},
      {"tagged v3 with version 4", tagged(with_version_word(4), tag), true, 0},
  };
  for (const auto& c : cases) {
    Bytes exact = c.bytes;  // exactly its length, so that a read past it shows
    EXPECT_EQ(zn_blob_header_probe_version(exact.empty() ? nullptr : exact.data(), exact.size(),
                                           c.checksum, kTagWidth),
              c.version)
        << c.what;
  }
  // The probe without checksum still reports a damaged tagged header.
  EXPECT_EQ(zn_blob_header_probe_version(flipped.data(), flipped.size(), false, kTagWidth), 3u);
}

TEST(ZnBlobHeader, ReserialisingKeepsTheVersionAndAddsTheMagic) {
  Settings settings;
  const Fields f;
  const Bytes tag = tag_bytes();
  for (bool magic : {true, false}) {
    for (u64 version : {1, 2, 3}) {
      // Version 3 was never stored without the magic, so there is no such part to upgrade.
      if (!magic && version == 3) continue;
      SCOPED_TRACE(std::to_string(version) + (magic ? " with magic" : " before the magic"));
      const Bytes old = fixed_part(version, f, magic);
      // Filled with a value other than zero so that the padding is tested too: for version 1 the
      // 63 bytes after the first 41 must be written as zeros, not left alone.
      Bytes slot(104, 0x77);
      zn_cluster_testing::Log log;
      ASSERT_EQ(zn_blob_header_reserialise_user_data(nullptr, old.data(), old.size(), slot.data(),
                                                     slot.size(), log.get()),
                0u);
      Bytes expected = fixed_part(version, f, true);
      expected.resize(104, 0);
      EXPECT_EQ(slot, expected);
      // The slot has 104 bytes for each version, so the length no longer tells them apart. A
      // version 1 part is still found to be version 1 because it now carries the magic and its
      // version word.
      EXPECT_EQ(zn_blob_header_probe_version(slot.data(), slot.size(), false, kTagWidth), version);
      Header h;
      ASSERT_EQ(
          zn_blob_header_read(settings, slot.data(), slot.size(), tag.data(), 0, nullptr, &h.h),
          0u);
      expect_fields(h, version, f);
    }
  }
  Bytes small(41);
  const Bytes v3 = fixed_part(3, f);
  // A slot that is too small is a caller's mistake and asserts, unlike damaged input, which gives
  // a code. The es_free inside the lambda is reached only when no assertion is raised.
  EXPECT_EQ(hx::assertion_message([&] {
              u64 es = zn_blob_header_reserialise(v3.data(), v3.size(), small.data(), small.size(),
                                                  nullptr);
              es_free(es);
            }),
            "Cannot reserialise into smaller block.");
}

// ------------------------------------------------------------------ damaged bytes

struct Damage {
  // One damaged part, the name that marks it in a trace, and the message expected from the reader
  // and from the upgrade alike.
  const char* what;
  Bytes bytes;
  const char* text;
};

std::vector<Damage> damaged_fixed_parts() {
  const Fields f;
  // Starts from an intact part with the magic and lets change spoil one thing, so the message can
  // only come from that. The offsets used in the changes depend on the version: the unique cluster
  // count is at 28 in version 3 but at 29 in version 1.
  auto edit = [&](u64 version, auto change) {
    Bytes b = fixed_part(version, f);
    change(b);
    return b;
  };
  return {
      {"foreign first word", edit(3, [](Bytes& b) { b[0] = 0xEB; }),
       "BLOB header magic number mismatch."},
      {"zero first word, version word set", edit(1, [](Bytes& b) { put_be(b, 0, 0, 4); }),
       "BLOB header magic number mismatch."},
      {"magic, version 0", edit(3, [](Bytes& b) { put_be(b, 4, 0, 4); }),
       "Unsupported BLOB header version."},
      {"magic, version 4", edit(3, [](Bytes& b) { put_be(b, 4, 4, 4); }),
       "Unsupported BLOB header version."},
      {"magic, version 0x80000003", edit(3, [](Bytes& b) { put_be(b, 4, 0x80000003, 4); }),
       "Unsupported BLOB header version."},
      {"v3 cut to 103 bytes", edit(3, [](Bytes& b) { b.resize(103); }),
       "BLOB header is too short."},
      {"v1 cut to 40 bytes", edit(1, [](Bytes& b) { b.resize(40); }), "BLOB header is too short."},
      {"v2 before the magic cut to 50 bytes",
       [&] {
         // Fifty bytes would hold the 41 of version 1, yet the part is refused as too short and
         // not read as version 1 with bytes to spare.
         Bytes b = fixed_part(2, f, false);
         b.resize(50);
         return b;
       }(),
       "BLOB header is too short."},
      {"seven bytes", edit(3, [](Bytes& b) { b.resize(7); }), "BLOB header is too short."},
      {"no bytes", Bytes{}, "BLOB header is too short."},
      {"v3, BLOB references without blocklet references",
       edit(3, [](Bytes& b) { put_be(b, 48, 0, 4); }),
       "Cannot have a BLOB with BLOB references > 0, blocklet references 0."},
      {"v3, 262145 unique clusters", edit(3, [](Bytes& b) { put_be(b, 28, 262145, 4); }),
       "Unique cluster count is too large."},
      {"v1, 0xFFFFFFFF unique clusters", edit(1, [](Bytes& b) { put_be(b, 29, 0xFFFFFFFF, 4); }),
       "Unique cluster count is too large."},
  };
}

TEST(ZnBlobHeader, DamagedFixedPartsAreRefusedWithCode6) {
  Settings settings;
  const Bytes tag = tag_bytes();
  // An assertion raised by a reader now throws and fails this test, instead of going to the
  // default handler.
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  for (const Damage& d : damaged_fixed_parts()) {
    SCOPED_TRACE(d.what);
    zn_blob_header* h = nullptr;
    const Failure read =
        take(zn_blob_header_read(settings, d.bytes.empty() ? nullptr : d.bytes.data(),
                                 d.bytes.size(), tag.data(), 0, nullptr, &h));
    EXPECT_EQ(read.code, ZN_ERROR_CORRUPTION);
    EXPECT_EQ(read.text, d.text);
    EXPECT_EQ(h, nullptr);

    // The upgrade refuses it too, leaving the new slot as it was.
    Bytes slot(104 + d.bytes.size(), 0x77);
    const Failure upgrade =
        take(zn_blob_header_reserialise(d.bytes.empty() ? nullptr : d.bytes.data(), d.bytes.size(),
                                        slot.data(), slot.size(), nullptr));
    EXPECT_EQ(upgrade.code, ZN_ERROR_CORRUPTION);
    EXPECT_EQ(upgrade.text, d.text);
    EXPECT_EQ(slot, Bytes(slot.size(), 0x77));

    // With a valid digest around a part that has the magic, the tagged
    // reader says the same (without it, the digest test cannot pass).
    if ((d.bytes.size() == 104 || d.bytes.size() == 41) && d.bytes[0] == 0xEA) {
      const Bytes whole = tagged(d.bytes, tag);
      const u8* cursor = whole.data();
      zn_blob_header* t = nullptr;
      const Failure tagged_read =
          take(zn_blob_header_deserialise(settings, nullptr, &cursor, whole.size(), 0, &t));
      EXPECT_EQ(tagged_read.code, ZN_ERROR_CORRUPTION);
      EXPECT_EQ(tagged_read.text, d.text);
      EXPECT_EQ(t, nullptr);
      // The cursor may move only on success, so a caller can still tell where the refused header
      // began.
      EXPECT_EQ(cursor, whole.data());
    }
  }
}

TEST(ZnBlobHeader, ATaggedHeaderWithAChangedByteFailsItsChecksum) {
  Settings settings;
  const Bytes good = tagged(fixed_part(3, Fields{}), tag_bytes());
  // One byte from each region: 9 is in the length, 70 in the flags, 110 in the tag and 130 in the
  // digest itself. A failed digest gives ZN_ERROR_NO_CODE, not the corruption code that a valid
  // digest around a bad fixed part gives.
  for (u64 at : {u64{9}, u64{70}, u64{110}, u64{130}}) {
    Bytes bad = good;
    bad[at] ^= 0x40;
    const u8* cursor = bad.data();
    zn_blob_header* h = nullptr;
    const Failure f =
        take(zn_blob_header_deserialise(settings, nullptr, &cursor, bad.size(), 0, &h));
    EXPECT_EQ(f.code, ZN_ERROR_NO_CODE) << at;
    EXPECT_EQ(f.text, "BLOB header checksum failed.") << at;
    EXPECT_EQ(cursor, bad.data());
    EXPECT_EQ(h, nullptr);
  }
  // Fewer bytes than a whole tagged header.
  const u8* cursor = good.data();
  zn_blob_header* h = nullptr;
  // 135 bytes, one short of the whole. The reader must go by the length it is told, although the
  // last byte is really there.
  const Failure f =
      take(zn_blob_header_deserialise(settings, nullptr, &cursor, good.size() - 1, 0, &h));
  EXPECT_EQ(f.code, ZN_ERROR_NO_CODE);
  EXPECT_EQ(cursor, good.data());
}

// ------------------------------------------------------------------ dumps

TEST(ZnBlobHeader, DumpShowsTheHeadersOwnClustersOnlyWhenAllAreRecorded) {
  Header h(zn_blob_header_create_for_width(4));
  const u8 tag[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  zn_blob_header_set_tag(h, tag);
  zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_NEW_STATS, true);
  // Each call uses its own rope and stream. The stream is destroyed while the rope it writes to
  // still exists, and the text is copied out before the rope goes.
  auto dump = [&](bool verbose) {
    rope* text = rope_create("");
    o_stream* s = os_create();
    os_attach_rope(s, text);
    zn_blob_header_dump(h, s, 12, 100, 200, 3, 5, verbose);
    os_destroy(s);
    std::string out = rope_cstr(text);
    rope_destroy(text);
    return out;
  };
  std::string out = dump(false);
  EXPECT_NE(out.find("BLOB Tag                 = DEADBEEF\n"), std::string::npos);
  EXPECT_NE(out.find("BLOB Flags               = New stats\n"), std::string::npos);
  // The header has no clusters recorded yet, so the 100 passed by the caller is shown. After
  // zn_blob_header_set_clusters below has given it 7, 8 and 9, its own 8 takes that place.
  EXPECT_NE(out.find("Lowest Cluster           = 100\n"), std::string::npos);
  EXPECT_NE(out.find("Newly Added Blocklets    = 12\n"), std::string::npos);
  EXPECT_NE(out.find("On-disk Header Version   = 3\nSub-tree ID              = 5\n"),
            std::string::npos);
  EXPECT_NE(out.find("Non-Linear Segment Count = 0\n"), std::string::npos);
  // The header is modified by now, since a flag was set, but that line belongs to the verbose form
  // only.
  EXPECT_EQ(out.find("In-memory modified"), std::string::npos);
  zn_blob_header_set_clusters(h, 7, 8, 9);
  out = dump(true);
  EXPECT_NE(out.find("Unique Clusters          = 7\nLowest Cluster           = 8\n"),
            std::string::npos);
  EXPECT_NE(out.find("In-memory modified:                      Yes\n"), std::string::npos);
}

class ZnBlobHeaderQuarantine : public hx_disk_test::MemoryScratchTest {};

TEST_F(ZnBlobHeaderQuarantine, AnEventKeepsTheVerboseDumpWithItsNote) {
  hx_quarantine* q = nullptr;
  ASSERT_EQ(hx_quarantine_create(nullptr, 0, p("q").c_str(), 1 << 20, 10, &q), 0u);
  hx_quarantine_event* e = nullptr;
  ASSERT_EQ(hx_quarantine_event_create(q, nullptr, 0, "damaged BLOB", &e), 0u);
  Header h(zn_blob_header_create_for_width(kTagWidth));
  // The lowest and highest cluster are known but the unique count is 0, so the set is incomplete
  // and the header's own 4 is not shown. No other values are passed when attaching, so the dump
  // prints 0 and adds the note that explains it.
  zn_blob_header_set_clusters(h, 0, 4, 5);  // not all recorded: the dump shows zeros
  ASSERT_EQ(zn_blob_header_attach_dump(e, h, nullptr, "sub-tree 3"), 0u);
  const std::string dir = hx_quarantine_event_get_directory(e);
  // The directory already ends in its separator, so the file name is simply appended. The dump is
  // in the .dat file, and the description with the "sub-tree 3" given above is in the .txt file
  // beside it.
  const std::string text = hx_disk_test::read_text(dir + "00-attach.dat");
  EXPECT_NE(text.find("Lowest Cluster           = 0\n"), std::string::npos);
  EXPECT_NE(text.find("In-memory modified:                      Yes\n"), std::string::npos);
  EXPECT_NE(text.find("data. The field has been set to zero to reflect this.\n"),
            std::string::npos);
  EXPECT_NE(hx_disk_test::read_text(dir + "00-attach.txt").find("BLOB header from sub-tree 3."),
            std::string::npos);
  // The event was created from the quarantine, so it is destroyed first.
  hx_quarantine_event_destroy(e, nullptr, nullptr);
  hx_quarantine_destroy(q);
}

// ------------------------------------------------------------------ bounded fuzz

// Random and mutated bytes through every reader: each answers with a
// header or a code, never an assertion or a read past what it was given
// (the copies are exactly as long as the reader is told, for ASan), and
// what a reader accepts writes back to bytes that read the same.
TEST(ZnBlobHeader, FuzzedBytesGiveHeadersOrCodes) {
  Settings settings;
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  // A fixed seed makes each run try the same bytes, so the round number in a failure message is
  // enough to find the input again. Adding or removing a call to random() shifts the inputs that
  // follow it.
  std::mt19937_64 random(51);
  const Bytes tag = tag_bytes();
  std::vector<Bytes> seeds;
  for (u64 v : {1, 2, 3}) {
    seeds.push_back(fixed_part(v, Fields{}));
    if (v < 3) seeds.push_back(fixed_part(v, Fields{}, false));
  }
  u64 accepted = 0;
  for (int round = 0; round < 20000; round++) {
    Bytes b;
    // Odd rounds go to the tagged reader, even rounds to the fixed-part reader and the upgrade.
    // Every fifth round uses 0 to 200 random bytes instead of a changed seed; those are not
    // sealed, so the odd ones among them also exercise a digest that does not match.
    const bool tagged_form = round % 2 == 1;
    if (round % 5 == 0) {
      b.resize(random() % 201);
      for (u8& x : b) x = static_cast<u8>(random());
    } else {
      b = seeds[random() % seeds.size()];
      // One to four changes. A resize may leave nothing, so the loop stops on an empty vector;
      // otherwise the remainder below would divide by zero.
      for (int k = 1 + random() % 4; k > 0 && !b.empty(); k--) {
        const u64 at = random() % b.size();
        switch (random() % 4) {
          case 0:
            b[at] ^= static_cast<u8>(1u << (random() % 8));
            break;
          case 1:
            b[at] = static_cast<u8>(random());
            break;
          case 2:
            b.resize(random() % 201);
            break;
          default:  // a version word near the known ones
            // Gives 0 to 5, so the known versions 1 to 3 and their unsupported neighbours 0, 4 and
            // 5 all come up often, which random words would hardly manage.
            if (b.size() >= 8) put_be(b, 4, random() % 6, 4);
        }
      }
      // Mutations past the digest would only test MD5: seal them.
      if (tagged_form) b = tagged(b, tag);
    }
    const Bytes exact = b;
    const u8* data = exact.empty() ? nullptr : exact.data();
    try {
      for (bool checksum : {false, true})
        EXPECT_LE(zn_blob_header_probe_version(data, exact.size(), checksum, kTagWidth), 3u);
      zn_blob_header* h = nullptr;
      u64 es = 0;
      if (tagged_form) {
        const u8* cursor = data;
        es = zn_blob_header_deserialise(settings, nullptr, &cursor, exact.size(), 0, &h);
        // Success moves the cursor by exactly the size the header says it occupies, and failure
        // leaves it in place. The size is asked for only when es is 0, since h is null otherwise.
        EXPECT_EQ(cursor, es == 0 ? data + zn_blob_header_get_serialised_size(h) : data);
      } else {
        es = zn_blob_header_read(settings, data, exact.size(), tag.data(), 0, nullptr, &h);
        Bytes slot(std::max<u64>(exact.size(), 104));
        const u64 up =
            zn_blob_header_reserialise(data, exact.size(), slot.data(), slot.size(), nullptr);
        // Bytes the reader refuses must not be upgraded, and bytes it accepts must not be lost for
        // want of an upgrade. Each call returns its own error stack, so up is freed here and es
        // further down.
        EXPECT_EQ(up == 0, es == 0) << "the upgrade and the reader disagree";
        if (up != 0) es_free(up);
      }
      if (es != 0) {
        EXPECT_TRUE(es_code(es) == ZN_ERROR_CORRUPTION || es_code(es) == ZN_ERROR_NO_CODE);
        EXPECT_EQ(h, nullptr);
        es_free(es);
        continue;
      }
      accepted++;
      // Sized for the version the header was read with, since zn_blob_header_serialise_fixed does
      // not upgrade. The second read then gets exactly one fixed part, even if the input had bytes
      // after it.
      Bytes again(zn_blob_header_fixed_size(zn_blob_header_get_version(h)));
      zn_blob_header_serialise_fixed(h, again.data(), again.size());
      zn_blob_header* back = nullptr;
      ASSERT_EQ(
          zn_blob_header_read(settings, again.data(), again.size(), tag.data(), 0, nullptr, &back),
          0u);
      EXPECT_TRUE(zn_blob_header_same_blob(h, back));
      EXPECT_EQ(zn_blob_header_get_flags(h), zn_blob_header_get_flags(back));
      zn_blob_header_destroy(back);
      zn_blob_header_destroy(h);
    } catch (const hx::AssertionError& e) {
      // Caught inside the loop, so one assertion is recorded with its round and the remaining
      // rounds still run.
      ADD_FAILURE() << "round " << round << " asserted: " << e.message();
    }
  }
  // Guards the test itself: if nearly all inputs were refused, the write-back checks above would
  // hardly run and the test would pass without showing much.
  EXPECT_GT(accepted, 100u) << "the mutations should leave some headers readable";
}

}  // namespace zn_blob_header_test
}  // namespace
