// The in-memory engine's BLOB pieces and segments. See
// sim_memory_engine_blob.h.
#include "tools/appliance/sim_memory_engine_blob.h"

#include <algorithm>
#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"

namespace vexa {
namespace memory {

// Builds the error stacks the ports return, with a tag cut to ZN_BLOB_TAG_MAX_WIDTH bytes before
// it is printed as hex, and copies a stretch of resolved segments into one flat buffer.
std::string hex_of(const std::string& tag) {
  char text[ZN_BLOB_TAG_HEX_SIZE] = {};
  zn_blob_tag_bytes_to_hex(reinterpret_cast<const u8*>(tag.data()),
                           std::min<u64>(tag.size(), ZN_BLOB_TAG_MAX_WIDTH), text);
  return text;
}

u64 blob_not_found(const std::string& tag) {
  return es_create(ZN_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the zarnel.", hex_of(tag).c_str());
}

u64 not_supported(const char* why) { return es_create(ZN_ERROR_NOT_SUPPORTED, "%s", why); }

u64 ended() { return es_create(ZN_ERROR_CALL_ORDER, "The store has ended."); }

// The bytes [offset, offset + length) of resolved segments into `out`.
void copy_segments(const std::vector<Segment>& segments, u64 offset, u64 length, u8* out) {
  // Finds the last segment starting at or before offset: with segments at 0 and 100, offset 150
  // gives the end, one step back the second, and copying begins 50 bytes into it.
  auto it = std::upper_bound(segments.begin(), segments.end(), offset,
                             [](u64 o, const Segment& s) { return o < s.blob_offset; });
  if (it != segments.begin()) --it;
  for (; it != segments.end() && length > 0; ++it) {
    if (it->blob_offset + it->length <= offset) continue;
    // Segments must follow each other without a gap: one starting past offset would make this
    // subtraction wrap.
    const u64 from = offset - it->blob_offset;
    const u64 n = std::min(it->length - from, length);
    if (it->data != nullptr)
      std::memcpy(out, it->data + from, n);
    else
      std::memset(out, it->fill, n);
    out += n;
    offset += n;
    length -= n;
  }
}

}  // namespace memory
}  // namespace vexa
