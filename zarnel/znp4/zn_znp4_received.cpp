/*
 * Proves that received blocklet data is what its record declared. A compressed blocklet goes alone
 * through check, which expands it into plain_; plain ones can go together through check_plain,
 * which hashes them in one pass and leaves the compressed ones for check. Both then walk the
 * records of a meta-data blocklet and raise the shared meta_data_end_, which does not go down
 * again while the checker lives.
 */
#include "zarnel/znp4/zn_znp4_received.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/parse/zn_meta_data.h"

namespace {

u64 mismatch() { return es_create(ZN_ERROR_NETWORK, "%s", ZN_ZNP4_CONTENT_MISMATCH); }

// Records back to back, each header inside the BLOB. check_buffer has
// already proved the framing, so every deserialise succeeds.
bool meta_data_inside(const u8* data, u64 length, u64 blob_length, u64* end) {
  u64 at = 0;
  while (at < length) {
    zn_meta_data record;
    if (!zn_meta_data_deserialise(&record, const_cast<u8*>(data) + at, length - at)) return false;
    const u64 offset = zn_meta_data_get_offset(&record);
    const u64 bytes = zn_meta_data_get_length(&record);
    // Subtracts rather than adds, so a huge offset or length cannot wrap around: in a BLOB of 100
    // bytes, offset 90 with 20 bytes fails because 20 > 10.
    if (offset > blob_length || bytes > blob_length - offset) return false;
    *end = std::max(*end, offset + bytes);
    at += ZN_META_DATA_HEADER_SIZE + bytes;
  }
  return true;
}

}  // namespace

zn_znp4_received_check::zn_znp4_received_check(u32 hash_function, u64 max_length)
    : hash_function_(hash_function), signature_(sg_create(hash_function)), plain_(max_length + 4) {}

zn_znp4_received_check::~zn_znp4_received_check() { sg_destroy(signature_); }

u64 zn_znp4_received_check::check(zn_parsed_blocklet* b, u64 blob_length) {
  if (b->data == nullptr) return mismatch();
  if (u64 es = zn_parsed_blocklet_expand(b, signature_, plain_.data(), plain_.size())) return es;
  if ((b->flags & ZN_BLOCKLET_META_DATA) &&
      !meta_data_inside(b->data, b->length, blob_length, &meta_data_end_)) {
    return mismatch();
  }
  return 0;
}

void zn_znp4_received_check::check_plain(zn_parsed_blocklet* const* blocklets, u64 count,
                                         u64 blob_length, u64* errors, bool* checked) {
  const u64 width = sg_get_width(signature_);
  // Sized before a record takes a pointer into it, since a later resize could move the digests.
  // Slot i belongs to blocklets[i] even when others were skipped, so the second loop finds its
  // digest by index.
  answers_.resize(count * width);
  std::vector<sg_many_record> records;
  records.reserve(count);
  for (u64 i = 0; i < count; i++) {
    zn_parsed_blocklet* b = blocklets[i];
    errors[i] = 0;
    checked[i] = (b->flags & ZN_BLOCKLET_COMPRESSED) == 0;
    if (!checked[i]) continue;
    if (b->data == nullptr) {
      errors[i] = mismatch();
      continue;
    }
    records.push_back(sg_many_record{b->data, b->length, answers_.data() + i * width});
  }
  sg_many(hash_function_, records.data(), records.size());
  for (u64 i = 0; i < count; i++) {
    zn_parsed_blocklet* b = blocklets[i];
    if (!checked[i] || errors[i]) continue;
    // A declared hash may be shorter than the digest; then only that many leading bytes are
    // compared.
    const bool equal = b->hash.width <= width &&
                       std::memcmp(answers_.data() + i * width, b->hash.bytes, b->hash.width) == 0;
    bool good = equal;
    if (good && (b->flags & ZN_BLOCKLET_META_DATA)) {
      good = zn_meta_data_array_check_buffer(b->data, b->length) &&
             meta_data_inside(b->data, b->length, blob_length, &meta_data_end_);
    }
    if (!good) errors[i] = mismatch();
  }
}
