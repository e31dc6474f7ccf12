// A new BLOB of the in-memory engine. See sim_memory_engine_builder.h.
#include "tools/appliance/sim_memory_engine_builder.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "tools/appliance/sim_memory_engine_store.h"
#include "zarnel/base/zn_error.h"

namespace vexa {
namespace memory {

// Collects pieces into blob_ and turns them into a tagged entry of the store. Each blocklet is
// entered in the table under the store's mutex, which takes its reference, and then appended
// outside it. How the tag comes about depends on tag_mode: 0 hashes the BLOB's bytes, 1 the
// blocklets' hashes, both as pieces arrive where possible, and 2 takes a sequence number. tag()
// settles it once; finish() then moves blob_ into the store, while cancel() gives the references
// back. One of the two has to end the builder, as the destructor frees only the hash state.
Builder::Builder(Store* store, u32 initial_references)
    : store_(store),
      references_(initial_references > 0 ? initial_references : 1),
      hashes_(store->tag_mode == 1 ? sg_create(store->hash_id) : nullptr),
      bytes_hash_(store->tag_mode == 0 ? new TagHasher(store->hash_id) : nullptr) {}

Builder::~Builder() {
  if (hashes_ != nullptr) sg_destroy(hashes_);
}

void Builder::add(const zn_parsed_blocklet& b, const u8* plain) {
  bool fresh = false;
  u32 slot;
  Slot held;
  {
    std::lock_guard<std::mutex> g(store_->mu);
    slot = store_->enter(b, plain, &fresh);
    // Copied while locked: another session's insert may grow the table's vector and move its
    // slots, so append() must not hold a reference into it.
    held = store_->table.at(slot);
  }
  append(b, slot, fresh, held);
}

bool Builder::add_by_hash(const zn_parsed_blocklet& b) {
  u32 slot;
  Slot held;
  {
    std::lock_guard<std::mutex> g(store_->mu);
    if (store_->lose_count > 0) {
      store_->lose_count--;
      return false;
    }
    const bool pattern = (b.flags & ZN_BLOCKLET_PATTERN) != 0;
    const i64 found = store_->table.find(b.hash.bytes, b.hash.width, b.length);
    // A pattern may be new to the table, since its fill byte stands in for stored bytes; other
    // blocklets must be there already.
    if (found < 0 && !pattern) return false;
    bool fresh = false;
    slot = store_->enter(b, nullptr, &fresh);
    held = store_->table.at(slot);
  }
  append(b, slot, false, held);
  counts_.h++;
  return true;
}

u64 Builder::add_range(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt,
                       u64* written, bool* source_corrupt) {
  *written = 0;
  *source_corrupt = false;
  // A settled tag would not cover a range added after it.
  if (done_ || !tag_.empty()) return ended();
  if (store_->tag_mode == 0)
    return not_supported(
        "Writing another BLOB's data is not supported with the current BLOB tag type.");
  const std::string source(reinterpret_cast<const char*>(source_tag), store_->tag_width);
  std::vector<Segment> segments;
  bool corrupt = false;
  {
    std::lock_guard<std::mutex> g(store_->mu);
    auto it = store_->blobs.find(source);
    if (it == store_->blobs.end()) return blob_not_found(source);
    corrupt = (it->second.flags & zn::ZN_BLOB_FLAG_CORRUPT) != 0;
    if (corrupt && !store_corrupt) return es_create(ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.");
    const u64 size = it->second.data->length;
    // Length 0 becomes the rest of the source: size 100 and offset 40 give 60. At offset 100 it
    // stays 0, and the call succeeds without adding a piece.
    if (length == 0 && source_offset <= size) length = size - source_offset;
    // Compared by subtraction so that a huge offset plus length cannot overflow; the first test
    // keeps size - source_offset from wrapping.
    if (source_offset > size || length > size - source_offset)
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "The requested segment is not in the source BLOB. Segment offset is %lu, "
                       "length is %lu. Source BLOB length is %lu.",
                       static_cast<unsigned long>(source_offset),
                       static_cast<unsigned long>(length), static_cast<unsigned long>(size));
    if (store_->tag_mode == 1) {
      if (u64 es = store_->resolve(*it->second.data, source_offset, length, 0, &segments))
        return es;
    }
  }
  // Runs without the mutex, as the segments point at bytes that stay put or are owned through
  // keep. The whole range is held in memory a second time meanwhile.
  if (store_->tag_mode == 1 && length > 0) {
    std::string bytes(length, '\0');
    copy_segments(segments, 0, length, reinterpret_cast<u8*>(bytes.data()));
    hash_run(store_, reinterpret_cast<const u8*>(bytes.data()), length, hashes_);
  }
  if (length > 0) {
    // The piece goes in before its range, so ranges.size() is the index that range is about to
    // get.
    blob_.pieces.push_back(Piece{static_cast<u32>(blob_.ranges.size()), kRange, length});
    blob_.ranges.push_back(Range{source, source_offset, length});
  }
  blob_.length += length;
  corrupt_ = corrupt_ || corrupt;
  *written = length;
  *source_corrupt = corrupt;
  return 0;
}

zn_blob_store_counts Builder::counts() const {
  zn_blob_store_counts c = counts_;
  // Follows corrupt_ alone: a corrupt bit set through set_flags() shows in flags() but not here.
  c.c = corrupt_ ? 1 : 0;
  return c;
}

bool Builder::add_in_cluster(const zn_parsed_blocklet& b, u32 cluster, bool tolerate) {
  u32 slot;
  Slot held;
  {
    std::lock_guard<std::mutex> g(store_->mu);
    const bool pattern = (b.flags & ZN_BLOCKLET_PATTERN) != 0;
    const i64 found = store_->table.find(b.hash.bytes, b.hash.width, b.length);
    if (found < 0 && !pattern) return false;
    // Testing pattern first keeps a found of -1 out of cluster_of. Slot 1500 lies in cluster 1500
    // / 1024 + 1 = 2, so a peer naming 3 is wrong about it.
    const bool there = pattern || cluster_of(static_cast<u32>(found)) == cluster;
    if (!there && !tolerate) return false;
    if (!there) corrupt_ = true;
    bool fresh = false;
    slot = store_->enter(b, nullptr, &fresh);
    held = store_->table.at(slot);
  }
  append(b, slot, false, held);
  counts_.h++;
  return true;
}

u64 Builder::tag(u8* out) {
  if (done_) return ended();
  // Later calls return the same bytes, and in mode 2 use up no further sequence number. A failed
  // settle() leaves tag_ empty, so the next call tries again.
  if (tag_.empty()) {
    if (u64 es = settle()) return es;
  }
  std::memcpy(out, tag_.data(), tag_.size());
  return 0;
}

u64 Builder::finish(const u8* tag) {
  if (done_) return ended();
  bytes_hash_.reset();  // a tag given without asking for one
  // Saved before blob_ is moved or cleared, because offset() answers from it once done_ is set.
  finished_length_ = blob_.length;
  const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
  std::lock_guard<std::mutex> g(store_->mu);
  auto it = store_->blobs.find(t);
  if (it != store_->blobs.end()) {
    // The same BLOB again: more references, no second copy.
    it->second.references += references_;
    // The stored BLOB has its own blocklet references; those this builder took would otherwise be
    // counted twice.
    store_->release(blob_.pieces);
    unique_ = 0;
  } else {
    auto data = std::make_shared<BlobData>(std::move(blob_));
    // Ranges are left out because their pieces carry an index into the BLOB's own ranges: equal
    // pieces could then stand for different bytes.
    if (store_->tag_mode == 0 && data->ranges.empty())
      store_->by_pieces[fingerprint(data->pieces)] = t;
    store_->blobs[t] = BlobEntry{std::move(data), references_, flags()};
  }
  blob_ = BlobData();
  done_ = true;
  return 0;
}

void Builder::cancel() {
  bytes_hash_.reset();
  // After a finish or an earlier cancel the references are no longer this builder's to release.
  if (done_) return;
  std::lock_guard<std::mutex> g(store_->mu);
  store_->release(blob_.pieces);
  blob_ = BlobData();
  done_ = true;
}

void Builder::append(const zn_parsed_blocklet& b, u32 slot, bool fresh, const Slot& held) {
  const bool meta = (b.flags & ZN_BLOCKLET_META_DATA) != 0;
  if (bytes_hash_ != nullptr) {
    if (meta) {
      // Meta-data goes back between the data: the tag is hashed from
      // the rebuilt BLOB instead.
      bytes_hash_.reset();
    } else {
      // Hashes the table's copy of the blocklet, so blocklets added by hash alone work too; a
      // placeholder has NULL bytes and its fill instead.
      bytes_hash_->add(held.bytes, held.fill, held.length, fresh);
    }
  }
  blob_.pieces.push_back(Piece{slot, b.flags & kPieceFlags, meta ? 0 : b.unfiltered_length});
  blob_.length += meta ? 0 : b.unfiltered_length;
  blob_.has_meta = blob_.has_meta || meta;
  counts_.b++;
  // Meta-data hashes count as well, in the order of adding, so mode 1 tags depend on how the
  // stream was cut.
  if (hashes_ != nullptr) sg_add_block(hashes_, b.hash.bytes, b.hash.width);
  if (fresh) {
    unique_ += b.length;
    counts_.n++;
  }
  if (meta) counts_.md++;
  if (b.flags & ZN_BLOCKLET_PATTERN) counts_.p++;
}

u64 Builder::settle() {
  if (store_->tag_mode == 2) {
    u64 n;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      n = ++store_->sequence;
    }
    // Four zero bytes, sub-tree 0 (u32), the sequence number (u64),
    // both big-endian.
    tag_.assign(16, '\0');
    // For n = 258, byte 14 becomes 1 and byte 15 becomes 2.
    for (int i = 0; i < 8; i++) tag_[8 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xFF);
    return 0;
  }
  u8 answer[SG_MAX_WIDTH];
  if (store_->tag_mode == 1) {
    sg_retrieve(hashes_, answer);
    tag_.assign(store_->tag_width, '\0');
    // A hash shorter than the tag leaves zeros at the end; a longer one is cut.
    std::memcpy(tag_.data(), answer, std::min<u64>(store_->tag_width, sg_get_width(hashes_)));
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(store_->mu);
    // The same pieces as a stored BLOB are the same bytes.
    auto known = store_->by_pieces.find(fingerprint(blob_.pieces));
    if (known != store_->by_pieces.end()) {
      auto it = store_->blobs.find(known->second);
      // The fingerprint only finds a candidate, which may have left the store or merely share the
      // fingerprint, so the pieces themselves are compared.
      if (it != store_->blobs.end() && it->second.data->pieces == blob_.pieces) {
        tag_ = known->second;
        bytes_hash_.reset();
        return 0;
      }
    }
  }
  if (bytes_hash_ != nullptr) {
    bytes_hash_->answer(answer);
    tag_.assign(store_->tag_width, '\0');
    std::memcpy(tag_.data(), answer, std::min<u64>(store_->tag_width, bytes_hash_->width()));
    bytes_hash_.reset();
    return 0;
  }
  // Reached when meta-data dropped the running hash: the BLOB is resolved from its start, records
  // put back, and hashed whole.
  signature* h = sg_create(store_->hash_id);
  u64 es = 0;
  std::vector<Segment> segments;  // bytes to hash once the lock is let go
  {
    std::lock_guard<std::mutex> g(store_->mu);
    es = store_->resolve(blob_, 0, blob_.length, 0, &segments);
    // The BLOB may still grow: its records are read again next time.
    blob_.meta_layout.reset();
  }
  // Blocklet bytes never move once entered: they are hashed without
  // holding up the store's other sessions.
  std::string fill;
  for (const Segment& s : segments) {
    if (s.data != nullptr) {
      sg_add_block(h, s.data, s.length);
    } else {
      // A placeholder has no bytes to point at, so its fill is written out to the segment's full
      // length.
      fill.assign(s.length, static_cast<char>(s.fill));
      sg_add_block(h, fill.data(), fill.size());
    }
  }
  if (es == 0) {
    sg_retrieve(h, answer);
    tag_.assign(store_->tag_width, '\0');
    std::memcpy(tag_.data(), answer, std::min<u64>(store_->tag_width, sg_get_width(h)));
  }
  sg_destroy(h);
  return es;
}

}  // namespace memory
}  // namespace vexa
