// The 64-byte record the cluster header log writes at the front of every
// entry and the header index keeps one of per log offset: one layout, one
// codec, so an entry header and its index record can never disagree.
//
// Layout (little-endian, written field by field):
//   0  u64  log offset (the position the record belongs at)
//   8  u64  time stamp (ZN_CLUSTER_LOG_DUMMY_TIME_STAMP for a dummy)
//   16 u32  cluster number (0 for a dummy)
//   20 u32  attribute word (the log's rewrite count; the index carries it)
//   24 u32  flags (bit 0 only; anything above 1 is damage)
//   28      28 zero bytes
//   56      the first 8 bytes of the MD5 digest of bytes 0-55
//
// Thread safety: none needed; the functions touch only their arguments.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_LOG_RECORD_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_LOG_RECORD_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 ZN_CLUSTER_LOG_RECORD_SIZE = 64;
inline constexpr u32 ZN_CLUSTER_LOG_RECORD_DIGEST_AT = 56;
inline constexpr u64 ZN_CLUSTER_LOG_DUMMY_TIME_STAMP = 0xFFFFFFFFFFFFFFFFull;
// The highest flags value a sound record carries.
inline constexpr u32 ZN_CLUSTER_LOG_RECORD_MAX_FLAGS = 1;

struct zn_cluster_log_record {
  u64 offset;      // log offset the record was written at
  u64 time_stamp;  // entry sequence number, or the dummy value
  u32 cluster;     // cluster number, 0 for a dummy
  u32 attribute;   // carried unchanged
  u32 flags;       // 0 or 1 when sound
};

// Writes the record's 64 bytes (zero padding and digest included) to out.
void zn_cluster_log_record_encode(const zn_cluster_log_record* record, u8* out);

// Reads 64 bytes into *record (every field, whatever the digest says).
// Returns true when the stored digest matches bytes 0-55. The flags are
// not judged here: a caller decides what a digest-valid record with flags
// above ZN_CLUSTER_LOG_RECORD_MAX_FLAGS means to it.
bool zn_cluster_log_record_decode(const u8* in, zn_cluster_log_record* record);

// True for a record of a dummy entry (the dummy time stamp).
inline bool zn_cluster_log_record_is_dummy(const zn_cluster_log_record* record) {
  return record->time_stamp == ZN_CLUSTER_LOG_DUMMY_TIME_STAMP;
}

#endif
