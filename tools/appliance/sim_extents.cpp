// vexa-sim: an image's extents. See sim_extents.h.
#include "tools/appliance/sim_extents.h"

#include <iterator>

namespace vexa {
namespace sim {

// Over one extent [0, 100), putting 20 bytes at 40 leaves [0, 40), the new [40, 60) and a tail at
// 60 of length 40, whose tag_offset has grown by 60 so that it still names the same BLOB bytes.
void put_extent(ExtentMap* map, uint64_t offset, Extent e) {
  const uint64_t end = offset + e.length;
  auto it = map->upper_bound(offset);
  if (it != map->begin()) {
    // The extent starting before `offset` keeps its head, and its tail when
    // it reaches past `end`.
    auto prev = std::prev(it);
    const uint64_t prev_end = prev->first + prev->second.length;
    if (prev_end > offset) {
      // The tail is copied off before prev is shortened, as both are cut from the same record.
      if (prev_end > end) {
        Extent tail = prev->second;
        tail.tag_offset += end - prev->first;
        tail.length = prev_end - end;
        (*map)[end] = tail;
      }
      prev->second.length = offset - prev->first;
      if (prev->second.length == 0) map->erase(prev);
    }
  }
  // Those starting inside [offset, end) go, all but a tail past `end`.
  it = map->lower_bound(offset);
  while (it != map->end() && it->first < end) {
    const uint64_t it_end = it->first + it->second.length;
    if (it_end > end) {
      Extent tail = it->second;
      tail.tag_offset += end - it->first;
      tail.length = it_end - end;
      it = map->erase(it);
      (*map)[end] = tail;
      // Extents never overlap, so the one reaching past `end` was the last to start before it.
      break;
    }
    it = map->erase(it);
  }
  (*map)[offset] = std::move(e);
}

void clear_range(ExtentMap* map, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  // Lets put_extent do the cutting with a placeholder, then removes it; left in the map, it would
  // count in extents_end.
  put_extent(map, offset, Extent{"", 0, length});
  map->erase(offset);
}

uint64_t extents_end(const ExtentMap& map) {
  if (map.empty()) return 0;
  const auto& last = *map.rbegin();
  return last.first + last.second.length;
}

Extent extent_at(const ExtentMap& map, uint64_t size, uint64_t offset) {
  Extent out;
  if (offset >= size) return out;
  auto it = map.upper_bound(offset);
  if (it != map.begin()) {
    auto prev = std::prev(it);
    const uint64_t into = offset - prev->first;
    if (into < prev->second.length) {
      out.tag = prev->second.tag;
      out.tag_offset = prev->second.tag_offset + into;
      out.length = prev->second.length - into;
      return out;
    }
  }
  // A hole at offset 20 with the next extent at 50 has length 30; with no extent before a size of
  // 80 it has 60.
  const uint64_t next = it != map.end() && it->first < size ? it->first : size;
  out.length = next - offset;
  return out;
}

}  // namespace sim
}  // namespace vexa
