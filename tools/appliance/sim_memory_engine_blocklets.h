// The blocklet table of one store of vexa-sim's in-memory engine
// (sim_memory_engine.h): every blocklet entered, by hash and length, with
// its reference count and a synthetic cluster number, and the hashes
// entered under more than one length (a match answers collision for them).
//
// Thread safety: none of its own; the store's mutex guards the table.
// Header only: the lookups run once a blocklet on every store's path.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_BLOCKLETS_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_BLOCKLETS_H_

#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/parse/zn_blocklet_hash.h"

namespace vexa {
namespace memory {

// Blocklets entered into one cluster number, for the synthetic numbers.
constexpr u32 kClusterBlocklets = 1024;

// One blocklet of the store's table.
struct Slot {
  u8 hash[ZN_BLOCKLET_HASH_MAX_WIDTH];
  u64 width = 0;
  u64 length = 0;
  const u8* bytes = nullptr;  // in the arena; NULL for a pattern placeholder
  u8 fill = 0;                // a placeholder's byte
  u64 references = 0;
  u32 lengths = 0;  // the first slot of a hash: the lengths entered under it
};

// A slot's synthetic cluster number: 1 for the first kClusterBlocklets
// blocklets entered, 2 for the next, ...
inline u32 cluster_of(u32 slot) { return slot / kClusterBlocklets + 1; }

// The blocklets by hash and length: open addressing over slot numbers,
// slots kept for the engine's life (a slot's number is its identity).
class BlockletTable {
 public:
  // The slot of a hash and length, or -1.
  i64 find(const u8* hash, u64 width, u64 length) const {
    if (buckets_.empty()) return -1;
    for (u64 i = mix(hash, width, length) & mask_;; i = (i + 1) & mask_) {
      const u32 b = buckets_[i];
      if (b == 0) return -1;
      const Slot& s = slots_[b - 1];
      if (s.length == length && s.width == width && std::memcmp(s.hash, hash, width) == 0)
        return b - 1;
    }
  }
  // True when a blocklet of this hash but another length was entered: the
  // hash names two contents.
  bool collides(const u8* hash, u64 width, u64 length) const {
    if (buckets_.empty()) return false;
    for (u64 i = mix(hash, width, 0) & mask_;; i = (i + 1) & mask_) {
      const u32 b = by_hash_[i];
      if (b == 0) return false;
      const Slot& s = slots_[b - 1];
      if (s.width == width && std::memcmp(s.hash, hash, width) == 0)
        return s.lengths > 1 || s.length != length;
    }
  }
  // REQUIRES: not held.
  u32 insert(const Slot& slot) {
    if ((slots_.size() + 1) * 2 > buckets_.size()) grow();
    const u32 n = static_cast<u32>(slots_.size());
    slots_.push_back(slot);
    place(n);
    place_hash(n);
    return n;
  }
  Slot& at(u32 n) { return slots_[n]; }
  const Slot& at(u32 n) const { return slots_[n]; }
  // Referenced blocklets, and the bytes of those that have bytes.
  u64 live = 0;
  u64 live_bytes = 0;

 private:
  static u64 mix(const u8* hash, u64 width, u64 length) {
    u64 h = 0;
    std::memcpy(&h, hash, std::min<u64>(width, 8));
    h ^= length * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return h * 0xBF58476D1CE4E5B9ull;
  }
  void place(u32 n) {
    const Slot& s = slots_[n];
    u64 i = mix(s.hash, s.width, s.length) & mask_;
    while (buckets_[i] != 0) i = (i + 1) & mask_;
    buckets_[i] = n + 1;
  }
  // The first slot of each hash counts the lengths entered under it.
  void place_hash(u32 n) {
    const Slot& s = slots_[n];
    for (u64 i = mix(s.hash, s.width, 0) & mask_;; i = (i + 1) & mask_) {
      const u32 b = by_hash_[i];
      if (b == 0) {
        by_hash_[i] = n + 1;
        slots_[n].lengths = 1;
        return;
      }
      Slot& first = slots_[b - 1];
      if (first.width == s.width && std::memcmp(first.hash, s.hash, s.width) == 0) {
        if (b - 1 != n) first.lengths++;
        return;
      }
    }
  }
  void grow() {
    buckets_.assign(std::max<size_t>(1024, buckets_.size() * 2), 0);
    by_hash_.assign(buckets_.size(), 0);
    mask_ = buckets_.size() - 1;
    for (Slot& s : slots_) s.lengths = 0;
    for (u32 n = 0; n < slots_.size(); n++) {
      place(n);
      place_hash(n);
    }
  }
  std::vector<Slot> slots_;
  std::vector<u32> buckets_;  // slot + 1 by hash and length; 0 empty
  std::vector<u32> by_hash_;  // the first slot + 1 of each hash; 0 empty
  u64 mask_ = 0;
};

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_BLOCKLETS_H_
