// How vexa-sim's in-memory engine settles a BLOB's tag
// (sim_memory_engine.h): the fingerprint of a BLOB's pieces (BLOBTag
// Hash's shortcut for a BLOB stored again), the blocklet hashes of a
// stitched range (BLOBTag HashOfHashes), and the pass over a new BLOB's
// bytes on a thread of its own (BLOBTag Hash).
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_TAG_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_TAG_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_types.h"
#include "tools/appliance/sim_memory_engine_blob.h"

namespace vexa {
namespace memory {

struct Store;

// The fingerprint of a list of pieces (BLOBTag 0's shortcut; equal lists
// are compared in full before it is trusted).
u64 fingerprint(const std::vector<Piece>& pieces);

// Cuts bytes into blocklets with the store's plain parser and adds their
// hashes to `tag_hash`: a stitched range's part of a hash-of-hashes tag.
void hash_run(const Store* store, const u8* data, u64 n, signature* tag_hash);

// BLOBTag Hash's pass over a new BLOB's bytes, on a thread of its own so
// that it overlaps the transfer instead of following it. Blocklet bytes
// never move once entered, so the thread reads them without the store's
// lock. Pieces wait unhashed until the first new blocklet: a re-store
// brings only held blocklets and usually ends with a BLOB already stored
// (the tag then comes from that BLOB, and no byte is hashed).
//
// Thread safety: one caller at a time; the thread it starts is its own.
class TagHasher {
 public:
  explicit TagHasher(u32 hash_id) : hash_id_(hash_id) {}
  ~TagHasher() { abandon(); }
  TagHasher(const TagHasher&) = delete;
  TagHasher& operator=(const TagHasher&) = delete;

  // Bytes to hash next (data NULL: `length` bytes of `fill`). `fresh`
  // starts the thread.
  void add(const u8* data, int fill, u64 length, bool fresh);
  // The hash of everything added (width bytes into `answer`).
  void answer(u8* answer);
  u64 width() const { return sg_width_of(hash_id_); }
  // Stops hashing: what was added is dropped.
  void abandon();

 private:
  struct Item {
    const u8* data;
    int fill;
    u64 length;
  };
  void hash_items(const std::deque<Item>& items);
  void run();

  const u32 hash_id_;
  signature* sg_ = nullptr;  // owned; made when hashing starts
  std::thread thread_;
  std::mutex mu_;                 // guards the three fields below
  std::condition_variable wake_;  // queue_ gained items, or closing_ set
  std::deque<Item> queue_;        // added, not yet hashed
  bool closing_ = false;          // no more items: finish and stop
  bool dropped_ = false;          // stop without hashing the rest
};

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_TAG_H_
