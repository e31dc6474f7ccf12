/*
 * Converts a log record to and from its fixed byte image, with one digest helper serving both
 * directions.
 */
#include "zarnel/cluster/zn_cluster_log_record.h"

#include <cstring>

#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/foundation/hx_md5.h"

namespace {

void digest_of(const u8* bytes, u8 out[8]) {
  u8 digest[16];
  sf_md5_buffer(bytes, ZN_CLUSTER_LOG_RECORD_DIGEST_AT, digest);
  std::memcpy(out, digest, 8);
}

}  // namespace

void zn_cluster_log_record_encode(const zn_cluster_log_record* record, u8* out) {
  // Clears bytes 28 to 55, which no store below touches but the digest covers; leftovers would
  // make equal records encode differently.
  std::memset(out, 0, ZN_CLUSTER_LOG_RECORD_SIZE);
  hx_le_put64(out + 0, record->offset);
  hx_le_put64(out + 8, record->time_stamp);
  hx_le_put32(out + 16, record->cluster);
  hx_le_put32(out + 20, record->attribute);
  hx_le_put32(out + 24, record->flags);
  // Must follow every store, since it hashes the finished bytes 0 to 55.
  digest_of(out, out + ZN_CLUSTER_LOG_RECORD_DIGEST_AT);
}

bool zn_cluster_log_record_decode(const u8* in, zn_cluster_log_record* record) {
  record->offset = hx_le_get64(in + 0);
  record->time_stamp = hx_le_get64(in + 8);
  record->cluster = hx_le_get32(in + 16);
  record->attribute = hx_le_get32(in + 20);
  record->flags = hx_le_get32(in + 24);
  u8 digest[8];
  // Hashes the raw input rather than the parsed fields, so altered padding fails too.
  digest_of(in, digest);
  return std::memcmp(digest, in + ZN_CLUSTER_LOG_RECORD_DIGEST_AT, 8) == 0;
}
