/*
 * Writes and checks single blocklet-list records. The parser goes from size to count to digest,
 * each test making the next one's reads stay inside the buffer.
 */
#include "zarnel/blob/zn_blob_record.h"

#include <cstring>

#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/base/zn_error.h"

u64 zn_blob_record_length(u64 count, u64 element_size) {
  return ZN_BLOB_RECORD_OVERHEAD + count * element_size;
}

void zn_blob_record_encode(const u8* elements, u64 count, u64 element_size, std::vector<u8>* out) {
  HX_ASSERT(count <= 0xFFFFFFFFu, "Too many blocklets for one record.");
  const u64 bytes = count * element_size;
  const u64 at = out->size();
  out->resize(at + ZN_BLOB_RECORD_OVERHEAD + bytes);
  u8* p = out->data() + at;
  hx_le_put32(p, static_cast<u32>(count));
  // An empty record may come with a NULL element pointer, which memcpy must not be given even for
  // zero bytes.
  if (bytes != 0) std::memcpy(p + 4, elements, bytes);
  sf_md5_buffer(p + 4, bytes, p + 4 + bytes);
}

u64 zn_blob_record_parse(const u8* bytes, u64 length, u64 element_size, u64* count,
                         const u8** elements) {
  // Guarantees the four count bytes read below.
  if (length < ZN_BLOB_RECORD_OVERHEAD) {
    return es_create(ZN_ERROR_CORRUPTION, "BLOB blocklet list too small.");
  }
  // The count is at most 2^32 - 1 and an element a few dozen bytes, so the
  // product cannot wrap in 64 bits: a hostile count only fails the match.
  const u64 n = hx_le_get32(bytes);
  if (length != zn_blob_record_length(n, element_size)) {
    return es_create(ZN_ERROR_CORRUPTION, "BLOB blocklet list checksum failed.");
  }
  u8 digest[16];
  sf_md5_buffer(bytes + 4, n * element_size, digest);
  // With three elements of 25 bytes the digest starts at 4 + 75 = 79 and ends at 95.
  if (std::memcmp(digest, bytes + 4 + n * element_size, sizeof digest) != 0) {
    return es_create(ZN_ERROR_CORRUPTION, "BLOB blocklet list checksum failed.");
  }
  *count = n;
  *elements = bytes + 4;
  // The outputs are written only once all checks have passed.
  return 0;
}
