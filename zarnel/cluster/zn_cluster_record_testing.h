// A cluster header record written by the tests themselves, field by field
// from the layout in zn_cluster_blocklets.h, with OpenSSL's MD5: golden
// bytes that do not come from the code under test, and records that lie
// with valid digests (reseal after changing any byte). Header-only; tests
// include it.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_RECORD_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_RECORD_TESTING_H

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/settings/zn_settings.h"

namespace zn_cluster_record_testing {

using Digest = std::array<u8, 16>;

inline Digest md5(const u8* data, u64 length) {
  Digest out{};
  unsigned int got = 0;
  EVP_Digest(data, length, out.data(), &got, EVP_md5(), nullptr);
  return out;
}

// A hash whose first 8 bytes (the key) are `key` little-endian, the rest
// drawn from it.
inline std::array<u8, 16> hash_of(u64 key) {
  std::array<u8, 16> h{};
  for (int i = 0; i < 8; i++) h[i] = static_cast<u8>(key >> (8 * i));
  for (int i = 8; i < 16; i++) h[i] = static_cast<u8>((key * 31 + i) >> 3);
  return h;
}

struct Entry {
  u32 reference_count = 0;
  u32 serialised_length = 0;
  u32 length = 0;
  u32 data_length = 0;
  u32 flags = 0;
  std::array<u8, 16> hash{};
};

struct Record {
  u32 number = 7;
  u32 integrity_tag = 0;
  u64 write_count = 0;
  u32 body_length = 0;
  std::vector<Entry> entries;    // blocklet entries 0 to n-1
  std::vector<Entry> compacted;  // in stored order: array index capacity - c upward
};

// The pool's widths and sizes, computed from the settings by the rules.
struct Layout {
  u32 record_size;
  u32 width_serialised;
  u32 width_length;
  u32 hash_width;
  u32 entry_size() const { return width_serialised + 2 * width_length + 4 + hash_width; }
};

inline Layout layout_of(const zn_settings* settings, zn_states* states) {
  const u64 max =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  return {zn_cluster_blocklets_get_record_size(settings, states),
          zn_cluster_blocklets_field_width(max + 4), zn_cluster_blocklets_field_width(max),
          static_cast<u32>(zn_settings_get_hash_width(settings))};
}

inline void put(std::vector<u8>& out, u64 at, u32 width, u64 value) {
  for (u32 i = 0; i < width; i++) out[at + i] = static_cast<u8>(value >> (8 * i));
}

inline u32 get32(const std::vector<u8>& in, u64 at) {
  return u32{in[at]} | u32{in[at + 1]} << 8 | u32{in[at + 2]} << 16 | u32{in[at + 3]} << 24;
}

// Recomputes the three digests from what the bytes say (n from the
// summary), as a writer that lies would. An n whose counts do not fit the
// record leaves the table's digests alone.
inline void reseal(const Layout& l, std::vector<u8>& bytes) {
  const Digest summary = md5(bytes.data() + 64, 88);
  std::memcpy(bytes.data() + 152, summary.data(), 16);
  const u64 n = get32(bytes, 68);
  if (184 + 4 * n > l.record_size - 16) return;
  const Digest counts = md5(bytes.data() + 168, 4 * n);
  std::memcpy(bytes.data() + 168 + 4 * n, counts.data(), 16);
  const Digest main = md5(bytes.data() + 184 + 4 * n, l.record_size - 16 - (184 + 4 * n));
  std::memcpy(bytes.data() + l.record_size - 16, main.data(), 16);
}

// The whole log entry: 64 zero bytes of the log, then the record.
inline std::vector<u8> encode(const Layout& l, const Record& r) {
  std::vector<u8> out(l.record_size, 0);
  const u64 n = r.entries.size();
  put(out, 64, 4, r.number);
  put(out, 68, 4, n);
  put(out, 72, 4, r.integrity_tag);
  put(out, 76, 4, r.compacted.size());
  put(out, 80, 8, r.write_count);
  put(out, 88, 4, r.body_length);
  for (u64 i = 0; i < n; i++) put(out, 168 + 4 * i, 4, r.entries[i].reference_count);
  u64 at = 184 + 4 * n;
  auto entry = [&](const Entry& e) {
    put(out, at, l.width_serialised, e.serialised_length);
    at += l.width_serialised;
    put(out, at, l.width_length, e.length);
    at += l.width_length;
    put(out, at, l.width_length, e.data_length);
    at += l.width_length;
    put(out, at, 4, e.flags);
    at += 4;
    std::memcpy(out.data() + at, e.hash.data(), l.hash_width);
    at += l.hash_width;
  };
  for (const Entry& e : r.entries) entry(e);
  for (const Entry& e : r.compacted) entry(e);
  reseal(l, out);
  return out;
}

// A plain, a compressed and a placeholder blocklet and one compacted entry
// (body length 1536: three transfers of the small profile).
inline Record sample_record() {
  Record r;
  r.number = 7;
  r.integrity_tag = 0x01020304;
  r.write_count = 9;
  r.body_length = 1536;
  r.entries = {
      {3, 104, 100, 100, 0x0, hash_of(0x1111)},
      {1, 1234, 3000, 2900, ZN_BLOCKLET_FLAG_COMPRESSED, hash_of(0x2222)},
      {0, 0, 500, 500, ZN_BLOCKLET_FLAG_PLACEHOLDER, hash_of(0x3333)},
  };
  r.compacted = {
      {0, 0, 7000, 6000,
       ZN_BLOCKLET_FLAG_META_DATA | ZN_BLOCKLET_FLAG_COMPACTED | ZN_BLOCKLET_FLAG_PLACEHOLDER,
       hash_of(0x4444)}};
  return r;
}

}  // namespace zn_cluster_record_testing

#endif
