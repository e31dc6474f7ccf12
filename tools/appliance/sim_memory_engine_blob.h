// What a BLOB of vexa-sim's in-memory engine is made of (sim_memory_engine.h
// has the whole picture): its pieces in order (blocklets of the store's
// table, or ranges of other BLOBs), the entry the store keeps under its
// tag, the flat segments a read resolves it to, and the refusals every
// port of the engine shares.
//
// Thread safety: a BlobData is immutable once entered, but for the weak
// reference to its meta-data layout, which the store's mutex guards.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_BLOB_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_BLOB_H_

#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

namespace vexa {
namespace memory {

// A piece's flags: the blocklet's kind and its skipped-filter mark, or a
// range of another BLOB.
enum : u32 {
  kPieceFlags = ZN_BLOCKLET_META_DATA | ZN_BLOCKLET_PATTERN | ZN_BLOCKLET_SKIPPED_FILTER,
  kRange = 0x80000000,
};

// One stretch of a BLOB in order: a blocklet (slot in the table) or a
// range (index into the BLOB's ranges). `unfiltered` is the stream bytes
// it stands for: 0 for meta-data.
struct Piece {
  u32 slot = 0;
  u32 flags = 0;  // kPieceFlags bits, or kRange
  u64 unfiltered = 0;
  bool operator==(const Piece& o) const {
    return slot == o.slot && flags == o.flags && unfiltered == o.unfiltered;
  }
};

struct Range {
  std::string source;  // the source BLOB's tag
  u64 offset = 0;      // where it starts in the source
  u64 length = 0;
};

// What a BLOB holds; immutable once entered.
struct BlobData {
  std::vector<Piece> pieces;
  std::vector<Range> ranges;
  u64 length = 0;
  bool has_meta = false;
  // A flipped BLOB's changed copy, read in place of its pieces.
  std::shared_ptr<const std::string> rebuilt;
  // A filtered BLOB's records while its store keeps them (Store::resolve,
  // under the store's mutex).
  mutable std::weak_ptr<const struct MetaLayout> meta_layout;
};

// Where a filtered BLOB's meta-data records go back: the records in BLOB
// order (each inside the BLOB, none overlapping) with their bytes in one
// string, and the record bytes before each. A read puts them back between
// the stretches of stripped data as it resolves, so no copy of the whole
// BLOB is made.
struct MetaLayout {
  struct Record {
    u64 offset = 0;  // in the BLOB
    u64 length = 0;
    u64 at = 0;      // of its bytes in `bytes`
    u64 before = 0;  // record bytes of the records before it
  };
  std::vector<Record> records;
  std::shared_ptr<const std::string> bytes;
  u64 stripped = 0;  // bytes of the data pieces (meta-data left out)
};

struct BlobEntry {
  std::shared_ptr<const BlobData> data;
  u64 references = 0;
  u32 flags = 0;  // ZN_BLOB_FLAG_*
};

// A flat stretch of resolved bytes: `length` bytes at `blob_offset` of the
// BLOB being read, from `data` or, for a placeholder, the byte `fill`.
struct Segment {
  u64 blob_offset = 0;
  u64 length = 0;
  const u8* data = nullptr;
  int fill = -1;
  std::shared_ptr<const std::string> keep;  // owns `data` when it is rebuilt or record bytes
};

// The bytes [offset, offset + length) of resolved segments (sorted by
// offset, as resolve makes them) into `out`.
void copy_segments(const std::vector<Segment>& segments, u64 offset, u64 length, u8* out);

// The refusals the ports share; each returns a new error stack.
std::string hex_of(const std::string& tag);  // a tag's bytes as hex
u64 blob_not_found(const std::string& tag);
u64 not_supported(const char* why);
u64 ended();  // a store used after its finish or cancel

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_BLOB_H_
