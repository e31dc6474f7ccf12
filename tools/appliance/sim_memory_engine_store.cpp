// One store of the in-memory engine. See sim_memory_engine_store.h.
#include "tools/appliance/sim_memory_engine_store.h"

#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace vexa {
namespace memory {

Store::Store(uint64_t id, zn_settings* s)
    : repository_id(id),
      settings(s),
      tag_mode(static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBTag))),
      hash_id(zn_settings_get_hash_function(s)),
      tag_width(zn_settings_get_tag_width(s)) {}

Store::~Store() { zn_settings_destroy(settings); }

u32 Store::enter(const zn_parsed_blocklet& b, const u8* plain, bool* fresh) {
  const i64 found = table.find(b.hash.bytes, b.hash.width, b.length);
  u32 n;
  *fresh = found < 0;
  if (found >= 0) {
    n = static_cast<u32>(found);
  } else {
    Slot s;
    std::memcpy(s.hash, b.hash.bytes, b.hash.width);
    s.width = b.hash.width;
    s.length = b.length;
    if (plain != nullptr) {
      s.bytes = arena.copy(plain, b.length);
    } else {
      s.fill = static_cast<u8>(b.pattern & 0xFF);
    }
    n = table.insert(s);
  }
  Slot& s = table.at(n);
  if (s.references++ == 0) {
    table.live++;
    if (s.bytes != nullptr) table.live_bytes += s.length;
  }
  return n;
}

void Store::release(const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) {
    if (p.flags & kRange) continue;
    Slot& s = table.at(p.slot);
    if (s.references > 0 && --s.references == 0) {
      table.live--;
      if (s.bytes != nullptr) table.live_bytes -= s.length;
    }
  }
}

u64 Store::materialize(const BlobData& blob, std::string* out) {
  out->assign(blob.length, '\0');
  u8* at = reinterpret_cast<u8*>(out->data());
  u64 stripped = 0;
  zn_meta_data_array* records = blob.has_meta ? zn_meta_data_array_create() : nullptr;
  u64 es = 0;
  for (const Piece& p : blob.pieces) {
    if (p.flags & kRange) {
      const Range& r = blob.ranges[p.slot];
      std::vector<Segment> segments;
      auto src = blobs.find(r.source);
      if (src != blobs.end()) es = resolve(*src->second.data, r.offset, r.length, 0, &segments);
      if (es != 0) break;
      if (stripped + r.length > blob.length) break;
      copy_segments(segments, 0, r.length, at + stripped);
      stripped += r.length;
      continue;
    }
    const Slot& s = table.at(p.slot);
    if (p.flags & ZN_BLOCKLET_META_DATA) {
      es = zn_meta_data_array_deserialise(records, s.bytes, s.length);
      if (es != 0) break;
      continue;
    }
    if (stripped + s.length > blob.length) {
      es = es_create(ZN_ERROR_CORRUPTION, "Meta-data does not fit the BLOB.");
      break;
    }
    if (s.bytes != nullptr)
      std::memcpy(at + stripped, s.bytes, s.length);
    else
      std::memset(at + stripped, s.fill, s.length);
    stripped += s.length;
  }
  if (es == 0 && records != nullptr)
    es = zn_meta_data_array_reinsert(records, 0, at, 0, blob.length);
  if (records != nullptr) zn_meta_data_array_destroy(records);
  return es;
}

u64 Store::resolve(const BlobData& blob, u64 offset, u64 length, u64 at,
                   std::vector<Segment>* out) {
  // A BLOB with bytes of its own (filtered, or changed by the flip hook)
  // is read from them.
  if (blob.has_meta || blob.rebuilt) {
    if (!blob.rebuilt) {
      auto bytes = std::make_shared<std::string>();
      if (u64 es = materialize(blob, bytes.get())) return es;
      blob.rebuilt = std::move(bytes);
    }
    const u64 n = std::min(length, blob.length - std::min(offset, blob.length));
    if (n > 0)
      out->push_back(Segment{at, n, reinterpret_cast<const u8*>(blob.rebuilt->data()) + offset, -1,
                             blob.rebuilt});
    return 0;
  }
  u64 start = 0;
  for (const Piece& p : blob.pieces) {
    if (length == 0) return 0;
    const bool range = (p.flags & kRange) != 0;
    const u64 size = range ? blob.ranges[p.slot].length : table.at(p.slot).length;
    const u64 end = start + size;
    if (end > offset) {
      const u64 from = offset - start;
      const u64 n = std::min(size - from, length);
      if (range) {
        const Range& r = blob.ranges[p.slot];
        auto src = blobs.find(r.source);
        if (src != blobs.end()) {
          if (u64 es = resolve(*src->second.data, r.offset + from, n, at, out)) return es;
        }
      } else {
        const Slot& s = table.at(p.slot);
        out->push_back(Segment{at, n, s.bytes != nullptr ? s.bytes + from : nullptr,
                               s.bytes != nullptr ? -1 : s.fill, nullptr});
      }
      at += n;
      offset += n;
      length -= n;
    }
    start = end;
  }
  return 0;
}

}  // namespace memory
}  // namespace vexa
