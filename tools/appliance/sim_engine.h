// What vexa-sim reads of its block store's engine itself, whichever engine
// holds the stores: the control port's figures and hooks, and the data
// mover's reads of images kept as extents. The in-memory engine
// (sim_memory_engine.h) and the local engine's view (sim_local_engine.h)
// implement it; the block store (sim_blockstore.h) hands out the one it
// registered.
//
// Tags are raw bytes of the stores' tag width, in a std::string. "Every
// store" is every store the engine knows: the in-memory engine's stores
// seen this run, the local engine's open pools. "Anywhere" is the first of
// them (by root text) that holds the tag.
//
// Thread safety: every call may run on any thread, at the same time as the
// block store's sessions (the control port and the data mover have threads
// of their own).
//
// Readers: a client that reads ranges one after another (the data mover's
// restore of an image, window by window) asks for a reader and reads
// through it, so that an engine may keep what it opened for one range
// (a session, a retrieve stream and the BLOB's blocklet list) for the
// next. What it keeps may hold others up (the local engine's stream holds
// a reference that a delete of its BLOB waits for), so a holder releases
// a reader it will not read through for a while. A reader belongs to its
// holder, is used by one thread at a time, and must be destroyed before
// its engine.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_ENGINE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zarnel/engine/zn_engine_parsed.h"

namespace vexa {

// Sums over every store. Blocklet bytes count once per blocklet held.
// disk_bytes is what the stores take on disk (0 for stores kept in memory).
struct EngineTotals {
  uint64_t stores = 0;
  uint64_t blobs = 0;
  uint64_t blocklets = 0;
  uint64_t unique_bytes = 0;
  uint64_t disk_bytes = 0;
  uint64_t unclean_stops = 0;  // stops a pool's next open found unclean (0 in memory)
};

// One stored BLOB as the control port's "blob" shows it.
struct EngineBlobInfo {
  uint64_t references = 0;
  uint64_t length = 0;
  uint32_t flags = 0;  // ZN_BLOB_FLAG_* of the BLOB's header
};

// Ranges of BLOBs read one after another for one holder.
class SimBlobReader {
 public:
  virtual ~SimBlobReader() = default;
  // As SimEngine::read_blob_anywhere. A range that starts where the last
  // one of the same BLOB ended is the cheap case; any other is served too.
  virtual bool read(const std::string& tag, uint64_t offset, uint64_t length, unsigned char* out,
                    uint64_t* got) = 0;
  // Lets go of what the reader keeps (the next read opens it again): its
  // holder calls it when no read is coming soon.
  virtual void release() {}
};

class SimEngine {
 public:
  virtual ~SimEngine() = default;

  // "memory" or "local": the control port's "engine=".
  virtual const char* name() const = 0;
  virtual EngineTotals totals() const = 0;
  // The BLOB of `tag` in the first store holding it; false when none does.
  virtual bool find_blob_anywhere(const std::string& tag, EngineBlobInfo* out) const = 0;
  // Bytes [offset, offset + length) of the BLOB of `tag` in the first store
  // holding it, as a retrieve gives them, into `out`; *got is how many
  // there were (fewer at the BLOB's end). False when no store holds the
  // tag or its bytes cannot be read.
  virtual bool read_blob_anywhere(const std::string& tag, uint64_t offset, uint64_t length,
                                  unsigned char* out, uint64_t* got) const = 0;
  // A reader for one holder's reads. This base reads every range through
  // read_blob_anywhere, keeping nothing between reads; the engine must
  // outlive the reader.
  virtual std::unique_ptr<SimBlobReader> open_reader();
  // Test hook: marks the BLOB of `tag` corrupt (header flag
  // ZN_BLOB_FLAG_CORRUPT) in every store holding it; the number of stores.
  virtual size_t mark_corrupt_everywhere(const std::string& tag) = 0;
  // Test hook: changes one stored byte of the BLOB of `tag` (tag and header
  // kept, so only a check of the data against the tag finds it) in every
  // store holding it; the number of stores whose BLOB changed (an empty
  // BLOB is left alone).
  virtual size_t flip_everywhere(const std::string& tag) = 0;
  // The ZNP4 retry path's hooks, which only an engine that answers
  // matches itself can give: the next `count` blocklets a match finds held
  // are answered `answer` (count 0: off); the next `count` blocklets added
  // by hash are reported not found. False with *error set when the engine
  // has no such hook or no store to hook.
  virtual bool hook_matches(zn::match_answer answer, uint64_t count, std::string* error) = 0;
  virtual bool hook_lost_blocklets(uint64_t count, std::string* error) = 0;
};

// The base reader: every range on its own.
class SimDirectBlobReader final : public SimBlobReader {
 public:
  explicit SimDirectBlobReader(const SimEngine* engine) : engine_(engine) {}
  bool read(const std::string& tag, uint64_t offset, uint64_t length, unsigned char* out,
            uint64_t* got) override {
    return engine_->read_blob_anywhere(tag, offset, length, out, got);
  }

 private:
  const SimEngine* engine_;  // borrowed
};

inline std::unique_ptr<SimBlobReader> SimEngine::open_reader() {
  return std::make_unique<SimDirectBlobReader>(this);
}

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_ENGINE_H_
