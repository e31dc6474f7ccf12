// Log records and header index files built from the layout (the table in
// zn_cluster_log_record.h) with OpenSSL's MD5, never with the codec under
// test, and the scaffolding the header index's tests share: a scratch
// directory pool of the small profile and the raw index file. Header-only;
// tests include it.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_LOG_RECORD_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_LOG_RECORD_TESTING_H

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_types.h"

namespace zn_cluster_log_record_testing {

using Bytes = std::vector<u8>;

inline constexpr u64 kDummy = 0xFFFFFFFFFFFFFFFFull;

inline void put(Bytes* b, u64 at, u64 value, u32 width) {
  for (u32 i = 0; i < width; i++) (*b)[at + i] = static_cast<u8>(value >> (8 * i));
}

// Recomputes bytes 56-63 of a record: the first 8 bytes of MD5(0..55).
inline void reseal(Bytes* b) {
  u8 digest[EVP_MAX_MD_SIZE];
  unsigned got = 0;
  EVP_Digest(b->data(), 56, digest, &got, EVP_md5(), nullptr);
  for (u32 i = 0; i < 8; i++) (*b)[56 + i] = digest[i];
}

// One 64-byte record, field by field.
inline Bytes record(u64 offset, u64 time_stamp, u32 cluster, u32 attribute = 0, u32 flags = 0) {
  Bytes b(64, 0);
  put(&b, 0, offset, 8);
  put(&b, 8, time_stamp, 8);
  put(&b, 16, cluster, 4);
  put(&b, 20, attribute, 4);
  put(&b, 24, flags, 4);
  reseal(&b);
  return b;
}

// A record with fields set and the digest recomputed afterwards.
inline Bytes forged(Bytes b, u64 at, u64 value, u32 width) {
  put(&b, at, value, width);
  reseal(&b);
  return b;
}

// The record at byte `at` of `bytes` (an index file or a log entry) made
// to name `cluster` through the crash harness's field mutator, its digest
// recomputed, as damage that passes the digest arrives. The mutator stores
// a whole 16-byte MD5, 8 bytes more than the record keeps, so the record
// is forged in a copy with room behind it and only its 64 bytes go back.
inline void forge_cluster(Bytes* bytes, u64 at, u32 cluster) {
  Bytes copy(bytes->begin() + static_cast<i64>(at), bytes->begin() + static_cast<i64>(at) + 64);
  copy.resize(64 + 8);
  hx_crash::mutate_field(copy, 16, 4, cluster, hx_crash::Edit::set, {{0, 56, 56}});
  std::copy(copy.begin(), copy.begin() + 64, bytes->begin() + static_cast<i64>(at));
}

// One row of an index file: position p holds cluster `cluster` at time
// stamp `time_stamp` (kDummy: a dummy).
struct Row {
  u64 time_stamp;
  u32 cluster;
};

inline Bytes file_of(const std::vector<Row>& rows) {
  Bytes out;
  for (u64 p = 0; p < rows.size(); p++) {
    const Bytes r = record(p, rows[p].time_stamp, rows[p].cluster);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zn_cluster_log_record_testing

#endif
