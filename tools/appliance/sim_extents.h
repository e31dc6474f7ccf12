// vexa-sim: an image's extents, the stretches of it that name a BLOB by tag,
// kept by image offset. Private to tools/appliance/.
//
// A newer extent replaces what it overlaps, as the appliance does when a
// range of an image is written again: older extents are cut around it, never
// left to answer for the same bytes. A stretch no extent covers is a hole.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_EXTENTS_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_EXTENTS_H_

#include <cstdint>
#include <map>
#include <string>

namespace vexa {
namespace sim {

struct Extent {
  std::string tag;  // the BLOB's tag as the plug-in sends it (hexadecimal)
  uint64_t tag_offset = 0;
  uint64_t length = 0;
};

using ExtentMap = std::map<uint64_t, Extent>;  // by image offset; never overlapping

// Records `e` at `offset`, cutting the extents it overlaps (their parts before
// and after it stay). REQUIRES: e.length > 0 and offset + e.length does not
// wrap.
void put_extent(ExtentMap* map, uint64_t offset, Extent e);

// Makes [offset, offset + length) a hole, cutting the extents it overlaps.
// REQUIRES: offset + length does not wrap.
void clear_range(ExtentMap* map, uint64_t offset, uint64_t length);

// Where the last extent ends (0 when there is none).
uint64_t extents_end(const ExtentMap& map);

// What an image of `size` bytes holds at `offset`: the rest of the extent
// covering it, or a hole (empty tag) up to the next extent or `size`; at or
// past `size`, an empty tag of length 0.
Extent extent_at(const ExtentMap& map, uint64_t size, uint64_t offset);

}  // namespace sim
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_EXTENTS_H_
