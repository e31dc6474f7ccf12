// A new BLOB of vexa-sim's in-memory engine (sim_memory_engine.h), as
// store streams and parsed stores build it alike: its pieces in order, its
// counts, its tag and its entry into the store. The same blocklets entered
// either way give the same BLOB and the same tag.
//
// Thread safety: one builder is used by one thread at a time (its stream
// or parsed store's); it takes the store's mutex where it reaches the
// store.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_BUILDER_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_BUILDER_H_

#include <memory>
#include <string>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_types.h"
#include "tools/appliance/sim_memory_engine_blob.h"
#include "tools/appliance/sim_memory_engine_blocklets.h"
#include "tools/appliance/sim_memory_engine_tag.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

namespace vexa {
namespace memory {

struct Store;

class Builder {
 public:
  // `initial_references` is a new BLOB's reference count (0 counts as 1).
  Builder(Store* store, u32 initial_references);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // A blocklet with its plain bytes (NULL for a pattern placeholder).
  void add(const zn_parsed_blocklet& b, const u8* plain);
  // A blocklet by hash: false (nothing added) when the store does not
  // hold it, or a test hook loses it.
  bool add_by_hash(const zn_parsed_blocklet& b);
  // `length` bytes of the BLOB of `source_tag` from `source_offset` (0:
  // to its end), kept as a range; a corrupt source only with
  // `store_corrupt`, and the new BLOB is then corrupt too.
  u64 add_range(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt,
                u64* written, bool* source_corrupt);
  // A finished BLOB has left blob_: its length stays readable for the
  // statistics asked after the finish.
  u64 offset() const { return done_ ? finished_length_ : blob_.length; }
  u64 unique() const { return unique_; }
  bool done() const { return done_; }
  bool tagged() const { return !tag_.empty(); }
  zn_blob_store_counts counts() const;
  // The BLOB being stored: its pieces in order (nothing once finished).
  const BlobData& building() const { return blob_; }
  u64 references() const { return references_; }
  // Header flags of the BLOB being stored. A corrupt mark the store set
  // itself stays, whatever the caller clears.
  u32 flags() const { return flags_ | (corrupt_ ? u32{zn::ZN_BLOB_FLAG_CORRUPT} : 0u); }
  void set_flags(u32 flag, bool value) { flags_ = value ? flags_ | flag : flags_ & ~flag; }
  // A blocklet a peer says lies in `cluster`: held there, it gains a
  // reference and is appended (a pattern is stored as a pattern). Held
  // only in another cluster, it is appended the same way when `tolerate`
  // says so, and the BLOB marked corrupt, as the peer's word was wrong. The
  // store cannot keep a blocklet without its bytes, so one it does not hold
  // at all is never appended: a made-up copy would be matched later and
  // hand out wrong bytes. False when nothing was appended.
  bool add_in_cluster(const zn_parsed_blocklet& b, u32 cluster, bool tolerate);
  // Settles the tag (kept once settled).
  u64 tag(u8* out);
  // Enters the BLOB under `tag`, or a reference to the BLOB held there.
  u64 finish(const u8* tag);
  void cancel();

 private:
  void append(const zn_parsed_blocklet& b, u32 slot, bool fresh, const Slot& held);
  u64 settle();

  Store* const store_;                     // not owned; lives with the engine
  const u64 references_;                   // a new BLOB's reference count
  signature* hashes_;                      // BLOBTag 1: the blocklet hashes so far; owned
  std::unique_ptr<TagHasher> bytes_hash_;  // BLOBTag 0 without meta-data: the bytes so far
  BlobData blob_;                          // pieces in order, blocklet references held
  zn_blob_store_counts counts_{};
  u64 unique_ = 0;           // bytes of blocklets this store entered first
  u64 finished_length_ = 0;  // the BLOB's length once finished
  bool corrupt_ = false;     // a range came from a corrupt source, or a
                             // blocklet from another cluster than named
  u32 flags_ = 0;            // header flags set by the caller
  std::string tag_;          // once settled
  bool done_ = false;        // finished or cancelled
};

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_BUILDER_H_
