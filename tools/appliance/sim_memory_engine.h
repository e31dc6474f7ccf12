// vexa-sim's store engine: stores kept in memory for the simulator's run,
// behind the store-engine seam (zarnel/engine/zn_engine.h). It lives only
// in the simulator; no deliverable registers it.
//
// Its files, one subject each (the header of each says what it holds):
//   sim_memory_engine.h/.cpp          the engine, its pools, figures and
//                                     test hooks (this header: the whole
//                                     picture and the interface)
//   sim_memory_engine_settings.h/.cpp the settings every store starts from
//   sim_memory_engine_store.h/.cpp    one root's store: BLOBs, blocklets,
//                                     statistics, hooks; entering and
//                                     resolving
//   sim_memory_engine_blob.h/.cpp     a BLOB's pieces, ranges and segments
//   sim_memory_engine_blocklets.h     the blocklet table and cluster numbers
//   sim_memory_engine_arena.h/.cpp    blocklet bytes in large chunks
//   sim_memory_engine_tag.h/.cpp      tags: fingerprints, hashes of a
//                                     range, the hashing thread
//   sim_memory_engine_builder.h/.cpp  a new BLOB: pieces, tag, entry
//   sim_memory_engine_session.h/.cpp  sessions and the ports they make
//   sim_memory_engine_store_stream.h/.cpp  store streams (the BLOB parser)
//   sim_memory_engine_parsed_store.h/.cpp  matches and parsed stores (ZNP4)
//   sim_memory_engine_retrieve.h/.cpp retrieve streams, parsed retrievals
// Everything but this header and the settings' is private to the engine
// (namespace vexa::memory).
//
// A store is known by its root-directory text: every pool made for one root
// reaches the same store, whose repository id is drawn once, when the root
// is first seen, and whose data lives until the engine goes, whatever a
// close does (as files would). A pool holds its own settings object (the
// engine's template: defaults, then the simulator's zn_setting values,
// with the store's repository id), the root directory and a mutex that
// guards its open state and observe link.
//
// A store's data: BLOBs by tag (reference count, length, header flags and
// their pieces in BLOB order), and one table of blocklets by hash and
// length with reference counts and a synthetic cluster number (1 for the
// first 1024 blocklets entered, 2 for the next, ...); a match answers
// collision for a hash entered under another length. A BLOB's pieces are
// data blocklets, meta-data blocklets, pattern placeholders (no bytes) and
// ranges of other BLOBs. Blocklet bytes live in large chunks, copied once
// when a blocklet is first entered and kept for the engine's life (the
// table keeps an unreferenced blocklet too, so a later store still finds
// it). A read of a BLOB with meta-data puts the records back between the
// stretches of data as it goes: no copy of the BLOB is made or kept, only
// the records of the last few such BLOBs read.
//
// A store stream shifts its bytes (a filter argument is added, modulo
// 65536, to every little-endian 16-bit word counted from the BLOB's start;
// a last odd byte stays as it is) and runs them through the BLOB parser of
// its filter type; a parsed store (the ZNP4 target's) takes blocklets
// parsed by the client. Both enter blocklets the same way, so one stream
// stored either way gives the same blocklets and the same tag. The tag is
// settled by BLOBTag: 0 the hash of the BLOB's bytes (data blocklets
// concatenated, meta-data put back with zn_meta_data_array_reinsert; a
// BLOB whose pieces equal a stored BLOB's has that BLOB's tag without
// rehashing), 1 the hash of the blocklet hashes in BLOB order, 2 a 16-byte
// sequence tag. A tag already held gains a reference and the new copy's
// blocklet references are dropped. A range write keeps {source tag,
// offset, length}, resolved when the BLOB is read, and passes the
// source's corrupt mark on to the new BLOB.
//
// Parsed retrieval gives every piece but a stitched range (a BLOB with one
// is code 7), data always plain.
//
// A parsed store also answers for the BLOB it is building: a data segment
// is cut as a store stream of filter type 1 cuts it; blocklets named in a
// cluster must be held under that synthetic cluster number (held in
// another, they are taken only when missing ones are tolerated, and the
// BLOB marked corrupt; never held, they are code 6, the store usable);
// the offset moves only to where it is (BLOBs stay in order, without
// holes); the lookup of a byte, the blocklet starting at an offset (code 8
// for an offset inside one), the blocklet count and the header flags come
// from its pieces in order, a stitched range holding no blocklet.
//
// Test hooks (engine calls, off unless a test asks): a match answers
// flagged or unchecked instead of present for the next blocklets it finds
// held, and blocklets added by hash can be "lost", reported not found as
// if they went between the match and the store (the ZNP4 retry path).
//
// Thread safety: create_pool and the counters may run on any thread (the
// engine's mutex guards the store table); one pool is used by one thread
// at a time, as the seam requires, and guards itself all the same. Each
// store has one mutex, shared by the pools, sessions and streams of its
// root, over its BLOBs, blocklets and statistics; blocklet bytes are
// immutable once entered, so reads copy them without it.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/appliance/sim_engine.h"
#include "tools/appliance/sim_memory_engine_settings.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"

struct zn_settings;

namespace vexa {

namespace memory {
struct Store;  // one root's store (sim_memory_engine_store.h)
}  // namespace memory

// Both the seam's engine and the simulator's view of it (sim_engine.h).
class MemoryEngine final : public zn::store_engine, public SimEngine {
 public:
  // Takes ownership of `settings` (from build_store_settings).
  explicit MemoryEngine(zn_settings* settings);
  ~MemoryEngine() override;

  const char* name() const override { return "memory"; }
  u64 create_pool(const char* root_directory, log_object* log, zn::pool_port** out) override;

  // What tests read: the stores seen, and the opens and closes of pools.
  size_t store_count() const;
  uint64_t repository_id(const std::string& root) const;  // 0: not seen
  uint64_t opens() const;
  uint64_t closes() const;

  // A store's data, for tests (0 or false when the root was not seen):
  // the blocklets and BLOBs it holds, the sum a statistic id was given
  // through add_statistic, and the test hook that marks the BLOB of a tag
  // (tag-width bytes) corrupt.
  uint64_t blocklet_count(const std::string& root) const;
  uint64_t blob_count(const std::string& root) const;
  int64_t statistic(const std::string& root, uint32_t id) const;
  bool mark_corrupt(const std::string& root, const std::string& tag);

  // Test hooks of a root's store (false when the root was not seen): the
  // next `count` blocklets a match finds held are answered `answer`
  // (flagged, with their cluster, or unchecked) instead of present; the
  // next `count` blocklets added by hash are reported not found. Count 0
  // turns a hook off.
  bool set_match_hook(const std::string& root, zn::match_answer answer, uint64_t count);
  bool lose_matched(const std::string& root, uint64_t count);
  // The same over every store seen: the number of stores hooked.
  size_t set_match_hook_everywhere(zn::match_answer answer, uint64_t count);
  size_t lose_matched_everywhere(uint64_t count);

  // Sums over every store seen (the control port's "stats"): blocklet
  // bytes count once per blocklet held; no disk bytes.
  using Totals = EngineTotals;
  Totals totals() const override;
  // The corrupt-mark hook over every store: the number of stores holding
  // a BLOB of `tag` (tag-width bytes), each now marked corrupt.
  size_t mark_corrupt_everywhere(const std::string& tag) override;
  // The flip hook over every store: gives the BLOB of `tag` bytes of its
  // own with one byte changed (other BLOBs sharing its blocklets keep
  // theirs), its tag, pieces and header unchanged, so only a check of the
  // data against the tag finds it. The number of stores whose BLOB was
  // changed (an empty BLOB is left alone).
  size_t flip_everywhere(const std::string& tag) override;
  // The BLOB of `tag` in the first store (by root) holding it; false when
  // none does.
  using BlobInfo = EngineBlobInfo;
  bool find_blob_anywhere(const std::string& tag, BlobInfo* out) const override;
  // Bytes [offset, offset + length) of the BLOB of `tag` in the first store
  // (by root) holding it, as a retrieve gives them, into `out`; *got is how
  // many there were (fewer at the BLOB's end). False when no store holds
  // the tag or its bytes cannot be rebuilt.
  bool read_blob_anywhere(const std::string& tag, uint64_t offset, uint64_t length,
                          unsigned char* out, uint64_t* got) const override;
  // The hooks above over every store, as the simulator's view asks: an
  // error when no store was seen yet.
  bool hook_matches(zn::match_answer answer, uint64_t count, std::string* error) override;
  bool hook_lost_blocklets(uint64_t count, std::string* error) override;

 private:
  friend class MemoryPool;

  mutable std::mutex mu_;                                         // guards the fields below
  std::map<std::string, std::unique_ptr<memory::Store>> stores_;  // by root directory
  // The store of a root, or NULL; the store itself lives as long as the
  // engine.
  memory::Store* find_store(const std::string& root) const;
  std::vector<memory::Store*> all_stores() const;
  uint64_t opens_ = 0;
  uint64_t closes_ = 0;
  zn_settings* settings_;  // the template; owned, read only after construction
};

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_H_
