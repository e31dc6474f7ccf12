// The in-memory engine's parsed stores and matches. See
// sim_memory_engine_parsed_store.h.
#include "tools/appliance/sim_memory_engine_parsed_store.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "tools/appliance/sim_memory_engine_builder.h"
#include "tools/appliance/sim_memory_engine_store.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/parse/zn_blob_parser.h"

namespace vexa {
namespace memory {

namespace {

// A compressed blocklet's plain bytes into `buffer` (the sender's checks
// are the caller's; here only the block's own framing is trusted).
u64 decode_compressed(const zn_parsed_blocklet& b, std::vector<u8>* buffer, const u8** plain) {
  // The decompressed block holds a prefix ahead of the blocklet's own bytes, so the buffer is
  // sized for both and the pointer handed back skips the prefix.
  buffer->resize(b.length + ZN_PARSED_BLOCKLET_PREFIX);
  u64 size = 0;
  u64 es =
      compress_decompress_this(b.data, b.compressed_length, buffer->data(), buffer->size(), &size);
  // A short result must fail: the buffer is reused from call to call, and its tail could still
  // hold bytes of an earlier blocklet.
  if (es == 0 && size != buffer->size()) {
    es = es_create(ZN_ERROR_CORRUPTION,
                   "Blocklet length mismatch after decompression. Expected %lu, got %lu.",
                   static_cast<unsigned long>(buffer->size()), static_cast<unsigned long>(size));
  }
  *plain = buffer->data() + ZN_PARSED_BLOCKLET_PREFIX;
  // The plain pointer is set even on error, so callers look at the result first. It lasts until
  // the buffer is next resized.
  return es;
}

// The BLOB under construction lives in the builder; this class checks the state, picks the plain
// bytes and turns refusals into errors. A failed add latches failed_, after which further adds are
// refused.
class MemoryParsedStore final : public zn::parsed_store_port {
 public:
  MemoryParsedStore(Store* store, const zn::parsed_store_options& options)
      : store_(store),
        builder_(store, options.initial_reference_count),
        check_data_(options.check_data) {}

  // Stops at the first blocklet the store lacks and still returns 0, so the caller must compare
  // *added with count. If the third of five is missing, *added is 2 and the caller goes on from
  // index 2, with data.
  u64 add_hashes(const zn_parsed_blocklet* blocklets, u64 count, u64* added) override {
    *added = 0;
    if (builder_.done() || failed_) return ended();
    for (u64 i = 0; i < count; i++) {
      if (!builder_.add_by_hash(blocklets[i])) return 0;
      ++*added;
    }
    return 0;
  }
  u64 add_blocklet(const zn_parsed_blocklet& b) override { return add_with_data(b); }
  // The flag makes no difference here: both calls enter the blocklet with its data.
  u64 add_blocklet_matched(const zn_parsed_blocklet& b, bool) override { return add_with_data(b); }
  u64 get_offset() override { return builder_.offset(); }
  // Without holes, the length so far and the offset of the next blocklet are the same number.
  u64 get_length() override { return builder_.offset(); }
  u64 flush() override { return 0; }
  // Neither this nor the statistics check the state, so both still answer after finish().
  u64 get_summary(zn::parsed_store_summary* out) override {
    *out = builder_.counts();
    return 0;
  }
  u64 get_tag(u8* tag) override {
    if (failed_) return ended();
    return builder_.tag(tag);
  }
  u64 finish(const u8* tag) override {
    if (failed_) return ended();
    return builder_.finish(tag);
  }
  // A failed store may still be cancelled, which is why failed_ is not checked; a finished one
  // gets an error.
  u64 cancel() override {
    if (builder_.done()) return ended();
    builder_.cancel();
    return 0;
  }
  bool is_done() override { return builder_.done() || failed_; }
  u64 operation_statistics(zn_operation_statistics* out) override {
    zn_operation_statistics_set(out, builder_.offset(), builder_.unique(), builder_.unique());
    return 0;
  }
  // Both outputs are set before the state check, so they are defined on a refusal too. An error
  // from the builder does not latch failed_: the store can go on after a refused range.
  u64 stitch(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt, u64* stitched,
             bool* source_corrupt) override {
    *stitched = 0;
    *source_corrupt = false;
    if (failed_) return ended();
    return builder_.add_range(source_tag, source_offset, length, store_corrupt, stitched,
                              source_corrupt);
  }
  // Cut as a store stream of filter type 1 cuts, so the same bytes give
  // the same blocklets either way.
  u64 store_data(const void* data, u64 length, u64* added) override {
    *added = 0;
    if (builder_.done() || failed_) return ended();
    zn_blob_parser* parser = nullptr;
    // The parser lives for one call, so the end of the data is always a blocklet boundary and no
    // blocklet spans two calls.
    u64 es = zn_blob_parser_create(store_->settings, nullptr, check_data_ ? 1 : 0, nullptr, 1,
                                   nullptr, &parser);
    const u8* in = static_cast<const u8*>(data);
    const u64 window = zn_blob_parser_buffer_size(store_->settings);
    std::vector<u8> buffer;
    for (u64 at = 0; es == 0;) {
      const u64 carried = buffer.size();
      // Tops the buffer up to one window: with a window of 100 and 30 bytes carried over, at most
      // 70 new bytes come in.
      const u64 fresh = std::min<u64>(window - carried, length - at);
      buffer.insert(buffer.end(), in + at, in + at + fresh);
      at += fresh;
      // Empty data makes this true on the first pass, so the parser still runs once and the loop
      // then ends.
      const bool last = at == length;
      es = zn_blob_parser_parse(parser, buffer.data(), carried, fresh, last);
      zn_parsed_blocklet b;
      // Blocklets are taken until the parser has no more, before the erase below moves the bytes
      // it was given.
      while (es == 0 && zn_blob_parser_next_blocklet(parser, &b) == 1) {
        es = add_with_data(b);
        if (es == 0) ++*added;
      }
      if (es != 0 || last) break;
      // What the parser has not consumed moves to the front and counts as carried in the next
      // pass.
      buffer.erase(buffer.begin(), buffer.begin() + zn_blob_parser_get_consumed(parser));
    }
    if (parser != nullptr) zn_blob_parser_destroy(parser);
    // add_with_data() latches its own failures and adds this text itself; here it is added for
    // parser errors, so it does not appear twice.
    if (es != 0 && !failed_) {
      failed_ = true;
      es_add(es, "Error storing BLOB.");
    }
    return es;
  }
  // Unlike add_hashes(), a blocklet that is not found is an error here. *added still counts those
  // entered before it, and failed_ stays unset.
  u64 add_cluster_blocklets(const zn_parsed_blocklet* blocklets, u64 count, u32 cluster,
                            bool tolerate_missing, u64* added) override {
    *added = 0;
    if (builder_.done() || failed_) return ended();
    for (u64 i = 0; i < count; i++) {
      const zn_parsed_blocklet& b = blocklets[i];
      if (!builder_.add_in_cluster(b, cluster, tolerate_missing)) {
        // Two digits a byte and a closing zero: a 16-byte hash gives 32 digits. The width is
        // capped so that a larger one cannot overrun the buffer.
        char hex[2 * ZN_BLOCKLET_HASH_MAX_WIDTH + 1] = {};
        misc_bintohex_buffer(b.hash.bytes, std::min<u64>(b.hash.width, ZN_BLOCKLET_HASH_MAX_WIDTH),
                             hex, sizeof(hex) - 1);
        const u64 es = es_create(ZN_ERROR_CORRUPTION, "Cluster %u does not contain blocklet: '%s'.",
                                 cluster, hex);
        es_add(es, "BLOB or blocklet data is missing or corrupt.");
        return es;
      }
      ++*added;
    }
    return 0;
  }
  // BLOBs here are kept in order without holes: the one place the next
  // blocklet may land is the end.
  u64 set_offset(u64 offset) override {
    if (builder_.done() || failed_) return ended();
    // With the end at 60000, offset 60000 is accepted, 59999 would overwrite and 60001 would leave
    // a hole. A refusal changes nothing.
    const u64 end = builder_.offset();
    if (offset < end)
      return es_create(ZN_ERROR_NOT_SUPPORTED, "Store does not support overwriting data.");
    if (offset > end)
      return es_create(ZN_ERROR_NOT_SUPPORTED,
                       "This store keeps BLOBs without holes: the next blocklet lands at %lu, "
                       "not %lu.",
                       static_cast<unsigned long>(end), static_cast<unsigned long>(offset));
    return 0;
  }
  // A stitched range is kept whole, not as its source's blocklets: it
  // holds no blocklet here.
  bool lookup(u64 position, u64* number, u64* start) override {
    *number = 0;
    *start = 0;
    // With pieces of 100, a range of 50 and 80, position 160 gives number 1 and start 150, while
    // 120 lies in the range and gives false. A piece of unfiltered length 0 never matches but is
    // still counted.
    u64 at = 0, n = 0;
    for (const Piece& p : builder_.building().pieces) {
      const bool range = (p.flags & kRange) != 0;
      if (position < at + p.unfiltered) {
        if (range) return false;
        *number = n;
        *start = at;
        return true;
      }
      at += p.unfiltered;
      if (!range) n++;
    }
    return false;
  }
  u64 find_blocklet(u64 offset, u64 length, bool* found, bool* more,
                    zn_parsed_blocklet* out) override {
    *found = false;
    *more = false;
    const std::vector<Piece>& pieces = builder_.building().pieces;
    u64 at = 0;
    // The offset moves on before the index does, also after a continue, so it is the start of
    // pieces[i] in every turn.
    for (size_t i = 0; i < pieces.size(); at += pieces[i].unfiltered, i++) {
      const Piece& p = pieces[i];
      if (at > offset) break;
      if (p.flags & kRange) continue;
      // For a piece covering 100 to 199, an offset of 150 is a caller's error rather than "not
      // found".
      if (at < offset && offset < at + p.unfiltered)
        return es_create(ZN_ERROR_INVALID_ARGUMENT, "Blocklet does not start at given offset.");
      // Pieces of unfiltered length 0 share their offset with the next piece, so the length must
      // match as well to tell them apart.
      if (at != offset || p.unfiltered != length) continue;
      // The slot table belongs to the store and is shared with its matches, hence the lock.
      std::lock_guard<std::mutex> g(store_->mu);
      const Slot& s = store_->table.at(p.slot);
      const bool meta = (p.flags & ZN_BLOCKLET_META_DATA) != 0;
      const bool pattern = (p.flags & ZN_BLOCKLET_PATTERN) != 0;
      // The record describes the blocklet without its bytes. A pattern has no cluster, and its
      // fill byte is repeated four times: 0x41 becomes 0x41414141.
      if (u64 es = zn_parsed_blocklet_initialise(
              out, nullptr, s.length, 0, s.length, meta ? 0 : p.unfiltered, p.flags & kPieceFlags,
              pattern ? 0 : cluster_of(p.slot), pattern ? s.fill * 0x01010101u : 0, s.hash,
              s.width))
        return es;
      *found = true;
      *more = i + 1 < pieces.size() && p.unfiltered == 0 && !(pieces[i + 1].flags & kRange);
      return 0;
    }
    return 0;
  }
  u64 get_blocklet_count() override { return builder_.counts().b; }
  u64 get_blob(zn::blob_properties* out) override {
    if (builder_.done() || failed_) return ended();
    out->reference_count = builder_.references();
    out->length = builder_.offset();
    out->header_flags = builder_.flags();
    out->lookup_flags = 0;
    return 0;
  }
  u32 get_blob_flags() override { return builder_.flags(); }
  u64 set_blob_flag(u32 flag, bool value) override {
    if (builder_.done() || failed_) return ended();
    builder_.set_flags(flag, value);
    return 0;
  }
  // Cancelling first drops what an unfinished store has entered; after a finish the BLOB stays in
  // the store.
  void destroy() override {
    builder_.cancel();
    delete this;
  }

 private:
  ~MemoryParsedStore() override = default;

  // Flagged, unchecked and missing blocklets alike: the table holds one
  // copy per hash and length, so a held one gains a reference.
  u64 add_with_data(const zn_parsed_blocklet& b) {
    if (builder_.done() || failed_) return ended();
    const u8* plain = b.data;
    // A pattern is passed on without bytes, even if the record has a data pointer.
    if (b.flags & ZN_BLOCKLET_PATTERN) {
      plain = nullptr;
    } else if (b.flags & ZN_BLOCKLET_COMPRESSED) {
      if (u64 es = decode_compressed(b, &scratch_, &plain)) {
        failed_ = true;
        es_add(es, "Error storing BLOB.");
        return es;
      }
    } else if (plain == nullptr && b.length > 0) {
      failed_ = true;
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Blocklet without data. Error storing BLOB.");
    }
    builder_.add(b, plain);
    return 0;
  }

  Store* const store_;  // not owned
  Builder builder_;
  const bool check_data_;    // for the parser of a data segment
  std::vector<u8> scratch_;  // a decompressed blocklet
  bool failed_ = false;      // an add failed: nothing more but cancel
};

// Answers from the store's table, with entries used for input as well as output: one already
// marked present is left as it is.
class MemoryMatch final : public zn::match_port {
 public:
  explicit MemoryMatch(Store* store) : store_(store) {}
  u64 match(const zn_parsed_blocklet* blocklets, u64 count, zn::match_entry* entries) override {
    // One lock covers the whole batch, so its answers describe a single state of the table.
    std::lock_guard<std::mutex> g(store_->mu);
    for (u64 i = 0; i < count; i++) {
      zn::match_entry& e = entries[i];
      if (e.answer == zn::match_answer::present) continue;
      const zn_parsed_blocklet& b = blocklets[i];
      if (b.flags & ZN_BLOCKLET_PATTERN) {
        e = zn::match_entry{zn::match_answer::present, 0};
        continue;
      }
      const i64 found = store_->table.find(b.hash.bytes, b.hash.width, b.length);
      if (found < 0) {
        const bool collision = store_->table.collides(b.hash.bytes, b.hash.width, b.length);
        e = zn::match_entry{collision ? zn::match_answer::collision : zn::match_answer::missing, 0};
        continue;
      }
      const u32 cluster = cluster_of(static_cast<u32>(found));
      e = zn::match_entry{zn::match_answer::present, cluster};
      // The hook is used up by blocklets found in the table, not by patterns, missing ones or
      // preset answers. With a count of 1 and two held blocklets, the first gets the hook's answer
      // and the second stays present.
      if (store_->hook_count > 0) {
        store_->hook_count--;
        e.answer = store_->hook_answer;
        if (e.answer == zn::match_answer::unchecked) e.cluster = 0;
      }
    }
    return 0;
  }
  void destroy() override { delete this; }

 private:
  ~MemoryMatch() override = default;
  Store* const store_;  // not owned
};

}  // namespace

zn::parsed_store_port* make_parsed_store(Store* store, const zn::parsed_store_options& options) {
  return new MemoryParsedStore(store, options);
}

zn::match_port* make_match(Store* store) { return new MemoryMatch(store); }

}  // namespace memory
}  // namespace vexa
