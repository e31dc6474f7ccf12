#include "zarnel/znp4/zn_znp4_received.h"

#include <cstring>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/parse/zn_meta_data.h"

namespace {

u64 mismatch() { return es_create(ZN_ERROR_NETWORK, "%s", ZN_ZNP4_CONTENT_MISMATCH); }

// Records back to back, each header inside the BLOB. check_buffer has
// already proved the framing, so every deserialise succeeds.
bool meta_data_inside(const u8* data, u64 length, u64 blob_length) {
  if (!zn_meta_data_array_check_buffer(data, length)) return false;
  u64 at = 0;
  while (at < length) {
    zn_meta_data record;
    if (!zn_meta_data_deserialise(&record, const_cast<u8*>(data) + at, length - at)) return false;
    const u64 offset = zn_meta_data_get_offset(&record);
    const u64 bytes = zn_meta_data_get_length(&record);
    if (offset > blob_length || bytes > blob_length - offset) return false;
    at += ZN_META_DATA_HEADER_SIZE + bytes;
  }
  return true;
}

}  // namespace

zn_znp4_received_check::zn_znp4_received_check(u32 hash_function)
    : signature_(sg_create(hash_function)) {}

zn_znp4_received_check::~zn_znp4_received_check() { sg_destroy(signature_); }

u64 zn_znp4_received_check::check(const zn_parsed_blocklet& b, u64 blob_length) {
  if (b.data == nullptr) return mismatch();
  const u8* plain = b.data;
  if (b.flags & ZN_BLOCKLET_COMPRESSED) {
    // The compressed form is the blocklet length (u32, little-endian)
    // followed by the bytes.
    const u64 expected = b.length + 4;
    if (plain_.size() < expected) plain_.resize(expected);
    u64 produced = 0;
    const u64 es =
        compress_decompress_this(b.data, b.compressed_length, plain_.data(), expected, &produced);
    if (es) {
      es_free(es);
      return mismatch();
    }
    if (produced != expected) return mismatch();
    const u8* p = plain_.data();
    const u64 prefix = u64(p[0]) | u64(p[1]) << 8 | u64(p[2]) << 16 | u64(p[3]) << 24;
    if (prefix != b.length) return mismatch();
    plain = p + 4;
  }
  const u64 width = b.hash.width;
  if (width == 0 || width != sg_get_width(signature_)) return mismatch();
  u8 answer[SG_MAX_WIDTH];
  sg_whole(signature_, plain, b.length, answer);
  if (std::memcmp(answer, b.hash.bytes, width) != 0) return mismatch();
  if ((b.flags & ZN_BLOCKLET_META_DATA) && !meta_data_inside(plain, b.length, blob_length)) {
    return mismatch();
  }
  return 0;
}
