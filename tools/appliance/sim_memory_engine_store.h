// One store of vexa-sim's in-memory engine (sim_memory_engine.h): what
// every pool made for one root directory reaches. Its BLOBs by tag, its
// blocklet table and the arena of their bytes, its statistics, the
// sequence of its tags and the test hooks; how a blocklet is entered and
// released, and how a BLOB's bytes are rebuilt or resolved into segments.
//
// Thread safety: `mu` guards every field below it; the methods marked
// "Holds: mu" expect the caller to hold it. Blocklet bytes never move once
// entered, so segments resolved under the lock may be read after it.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_STORE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_STORE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvex/foundation/hx_types.h"
#include "tools/appliance/sim_memory_engine_arena.h"
#include "tools/appliance/sim_memory_engine_blob.h"
#include "tools/appliance/sim_memory_engine_blocklets.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

struct zn_settings;

namespace vexa {
namespace memory {

struct Store {
  // Takes ownership of `s` (the engine's template with the store's id).
  Store(uint64_t id, zn_settings* s);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const uint64_t repository_id;  // drawn when the root was first seen
  zn_settings* const settings;   // the template with the id; owned, read only
  const u32 tag_mode;            // BLOBTag: 0 hash, 1 hash of hashes, 2 sequence
  const u32 hash_id;             // the signature function of HashFunction
  const u64 tag_width;

  std::mutex mu;                           // guards the fields below
  std::map<std::string, BlobEntry> blobs;  // by tag bytes
  BlockletTable table;
  Arena arena;
  std::map<u32, i64> statistics;  // add_statistic sums
  u64 sequence = 0;               // the last sequence tag issued
  // BLOBTag 0: a stored BLOB by the fingerprint of its pieces, so that the
  // same pieces again need no rehash.
  std::unordered_map<u64, std::string> by_pieces;
  // Test hooks.
  zn::match_answer hook_answer = zn::match_answer::present;
  u64 hook_count = 0;  // match answers still to turn into hook_answer
  u64 lose_count = 0;  // adds by hash still to report not found

  // Holds: mu. The slot of a blocklet (plain bytes, or NULL for a
  // placeholder), entered when new, with one more reference; *fresh when
  // its bytes were not held before.
  u32 enter(const zn_parsed_blocklet& b, const u8* plain, bool* fresh);
  // Holds: mu. Drops the references pieces hold on blocklets.
  void release(const std::vector<Piece>& pieces);
  // Holds: mu. The bytes [offset, offset + length) of a BLOB as flat
  // segments placed from `at`, ranges resolved through their sources (a
  // BLOB only ever names BLOBs finished before it, so this ends), a
  // filtered BLOB's meta-data put back on the way.
  u64 resolve(const BlobData& blob, u64 offset, u64 length, u64 at, std::vector<Segment>* out);

 private:
  // The stretch [offset, offset + length) of the BLOB's data pieces alone
  // (meta-data blocklets left out), as resolve places it.
  u64 resolve_data(const BlobData& blob, u64 offset, u64 length, u64 at, std::vector<Segment>* out);
  // Holds: mu. The records of a filtered BLOB. The store keeps the last
  // few made (a restore reads a BLOB from start to end in many calls); the
  // BLOB points at its own only weakly, so layouts never outlive their
  // place here and the memory they take stays bounded.
  u64 layout_of(const BlobData& blob, std::shared_ptr<const MetaLayout>* out);
  std::vector<std::shared_ptr<const MetaLayout>> layouts_;  // the newest last
  static constexpr size_t kLayouts = 4;
};

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_STORE_H_
