#include "zarnel/store/zn_local_parsed_store.h"

#include <cstring>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_retrieve_blocklet.h"
#include "zarnel/store/zn_retrieve_blocklets.h"
#include "zarnel/store/zn_stitch_master.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_store_parsed_internal.h"
#include "zarnel/store/zn_store_stream.h"
#include "zarnel/store/zn_tag_calculator.h"

namespace {

class local_parsed_store final : public zn::parsed_store_port {
 public:
  local_parsed_store(zn::session_port* session, zn_store_parsed* store,
                     zn_tag_calculator* calculator, log_object* log, u64 algorithm, u64 tag_width)
      : session_(session),
        store_(store),
        calculator_(calculator),
        log_(log),
        algorithm_(algorithm),
        tag_width_(tag_width) {}

  u64 add_hashes(const zn_parsed_blocklet* blocklets, u64 count, u64* added) override {
    *added = 0;
    for (u64 i = 0; i < count; i++) {
      const zn_parsed_blocklet* b = &blocklets[i];
      if (u64 es = check(b, ZN_STORE_PARSED_BY_HASH)) return es;
      const u64 at = store_->offset;
      bool matched = false;
      if (u64 es = zn_store_parsed_hashes(store_, log_, b, b->cluster, &matched)) return es;
      if (!matched) return 0;
      tag(b, at);
      (*added)++;
    }
    return 0;
  }

  u64 add_blocklet(const zn_parsed_blocklet& b) override { return add_with_data(b, false); }

  u64 add_blocklet_matched(const zn_parsed_blocklet& b, bool match) override {
    return add_with_data(b, match);
  }

  // The plain bytes feed the tag and the match; the block, when the
  // blocklet is new, may be what its cluster keeps.
  u64 add_received(const zn_parsed_blocklet& b, const zn::received_block& block,
                   zn::add_way way) override {
    return add_with_data(b, way == zn::add_way::matched, block.data != nullptr ? &block : nullptr);
  }

  u64 add_cluster_blocklets(const zn_parsed_blocklet* blocklets, u64 count, u32 cluster,
                            bool tolerate_missing, u64* added) override {
    *added = 0;
    for (u64 i = 0; i < count; i++) {
      const zn_parsed_blocklet* b = &blocklets[i];
      if (u64 es = check(b, ZN_STORE_PARSED_IN_CLUSTER)) return es;
      const u64 at = store_->offset;
      bool flagged = false;
      if (u64 es = zn_store_parsed_in_cluster(store_, log_, b, cluster, tolerate_missing, &flagged))
        return es;
      tag(b, at);
      (*added)++;
    }
    return 0;
  }

  u64 get_offset() override { return store_->offset; }
  u64 get_length() override { return store_->length; }

  u64 flush() override {
    if (u64 es = ended()) return es;
    return zn_store_parsed_flush(store_, log_);
  }

  u64 get_summary(zn::parsed_store_summary* out) override {
    if (u64 es = ended()) return es;
    zn_store_parsed_get_counts(store_, out);
    return 0;
  }

  u64 get_tag(u8* out) override {
    if (u64 es = ended()) return es;
    const u64 count = zn_blob_get_blocklet_count(store_->blob);
    if (tagged_) {
      if (count != tagged_count_)
        return es_create(ZN_ERROR_NOT_SUPPORTED,
                         "Internal reference #2D6B90F3.\nBlocklets were stored after the BLOB's "
                         "tag was taken.");
      std::memcpy(out, tag_, tag_width_);
      return 0;
    }
    if (algorithm_ == ZN_TAG_ALGORITHM_HASH && untagged_bytes_) {
      if (u64 es = hash_stored_bytes()) return es;
    }
    zn_tag_calculator_wait(calculator_);
    if (u64 es = zn_tag_calculator_add_blocklets(calculator_, store_->blob, log_, tag_)) return es;
    tagged_ = true;
    tagged_count_ = count;
    std::memcpy(out, tag_, tag_width_);
    return 0;
  }

  // Plain stream bytes, cut as an unfiltered store stream cuts them; each
  // blocklet stored matched and fed to the tag.
  u64 store_data(const void* data, u64 length, u64* added) override {
    *added = 0;
    if (u64 es = ended()) return es;
    return zn_store_stream_store_segment(store_, zn_zarnel_get_settings(store_->pool), log_, data,
                                         length, &local_parsed_store::stored, this, added);
  }

  // A peer's stitch is written at once (a master without deferral): the
  // port's offset must have moved past it when the call returns, as the
  // peer's next blocklets land there.
  u64 stitch(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt, u64* stitched,
             bool* source_corrupt) override {
    *stitched = 0;
    *source_corrupt = false;
    if (u64 es = ended()) return es;
    if (master_ == nullptr) {
      if (u64 es = zn_stitch_master_create(session_, 0, 0, log_, &master_)) return es;
    }
    const u64 es =
        zn_stitch_master_stitch(master_, store_, calculator_, log_, source_tag, store_corrupt,
                                source_offset, length, stitched, source_corrupt);
    if (es != 0) {
      // The segment may be half written: nothing more but cancel. Nothing
      // counts as copied, whatever the source turned out to be.
      stitch_failed_ = true;
      close_master();
      *stitched = 0;
      *source_corrupt = false;
    }
    return es;
  }

  u64 finish(const u8* tag) override {
    if (u64 es = ended()) return es;
    if (master_ != nullptr) {
      const u64 es = zn_stitch_master_finish(master_, store_, calculator_, log_);
      if (es != 0) {
        stitch_failed_ = true;
        close_master();
        return es;
      }
      // Finished, not flushed: destroy records the BLOB's stitch figures.
      zn_stitch_master_destroy(master_, log_);
      master_ = nullptr;
    }
    if (u64 es = zn_store_parsed_refuse_finish(store_)) return es;
    return zn_store_parsed_finish(store_, log_, tag);
  }

  u64 cancel() override {
    close_master();
    // A failed stitch leaves the store itself usable: it is cancelled.
    if (store_->failed || store_->ended) return ended();
    return zn_store_parsed_cancel(store_, log_);
  }

  bool is_done() override { return zn_store_parsed_has_ended(store_); }

  u64 operation_statistics(zn_operation_statistics* out) override {
    zn_operation_statistics s;
    zn_store_parsed_get_statistics(store_, &s);
    zn_operation_statistics_set(out, s.input, s.unique_before, s.unique_after);
    return 0;
  }

  u64 set_offset(u64 offset) override {
    if (u64 es = ended()) return es;
    zn_store_parsed_set_offset(store_, offset);
    return 0;
  }

  bool lookup(u64 position, u64* number, u64* start) override {
    *number = 0;
    *start = 0;
    zn_blob* blob = store_->blob;
    if (blob == nullptr || position >= store_->length || !zn_blob_covers_offset(blob, position))
      return false;
    u64 within = 0;
    u64 es = zn_blob_find_offset(blob, position, log_, number, &within);
    if (es != 0) {
      es_free(es);
      *number = 0;
      return false;
    }
    *start = position - within;
    return true;
  }

  u64 find_blocklet(u64 offset, u64 length, bool* found, bool* more,
                    zn_parsed_blocklet* out) override {
    *found = false;
    *more = false;
    if (u64 es = ended()) return es;
    u64 number = 0;
    u64 start = 0;
    if (lookup(offset, &number, &start) && start != offset)
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "Internal reference #91F04B2E.\nBlocklet does not start at given offset.");
    zn_blob_blocklet* bb = zn_blob_create_blocklet(store_->blob);
    u64 es = 0;
    for (u64 k = 1;; k++) {
      bool here = false;
      bool after = false;
      es = zn_store_parsed_read_blocklet(store_, log_, offset, k, &here, &after, bb);
      if (es != 0 || !here) break;
      if (zn_blob_blocklet_get_length(bb) == length) {
        describe(bb, out);
        *found = true;
        *more = after;
        break;
      }
      if (!after) break;
    }
    zn_blob_blocklet_destroy(bb);
    return es;
  }

  u64 get_blocklet_count() override {
    return store_->blob != nullptr ? zn_blob_get_blocklet_count(store_->blob) : 0;
  }

  u64 get_blob(zn::blob_properties* out) override {
    if (u64 es = ended()) return es;
    out->reference_count = store_->reference_count;
    out->length = store_->length;
    out->header_flags = zn_blob_get_flags(store_->blob);
    out->lookup_flags = 0;
    return 0;
  }

  u32 get_blob_flags() override {
    return store_->blob != nullptr ? zn_blob_get_flags(store_->blob) : 0;
  }

  u64 set_blob_flag(u32 flag, bool value) override {
    if (u64 es = ended()) return es;
    zn_store_parsed_set_blob_flag(store_, log_, flag, value);
    return 0;
  }

  void destroy() override {
    close_master();
    if (!zn_store_parsed_has_ended(store_)) {
      if (u64 es = zn_store_parsed_cancel(store_, log_)) es_free(es);
    }
    zn_store_parsed_destroy(store_);
    zn_tag_calculator_destroy(calculator_);
    delete this;
  }

 private:
  ~local_parsed_store() override = default;

  // Drops the stitch master: its readers, and nothing deferred (it defers
  // nothing).
  void close_master() {
    if (master_ == nullptr) return;
    zn_stitch_master_flush(master_, log_);
    zn_stitch_master_destroy(master_, log_);
    master_ = nullptr;
  }

  // The store's refusal of a used store, as an error instead of its
  // assertion.
  u64 ended() const {
    if (store_->failed || stitch_failed_)
      return es_create(ZN_ERROR_CALL_ORDER,
                       "Internal reference #0E5D7A21.\nAttempt to continue on error.");
    if (store_->ended)
      return es_create(ZN_ERROR_CALL_ORDER,
                       "Internal reference #0E5D7A22.\nThe file has already been "
                       "stored/cancelled.");
    return 0;
  }

  // Whether the store may be handed `b` the way `way`: 0, or the error.
  u64 check(const zn_parsed_blocklet* b, u32 way) const {
    if (u64 es = ended()) return es;
    return zn_store_parsed_refuse(store_, b, way);
  }

  // A blocklet with its data, matched or added as new. A pattern the
  // store keeps as one needs no cluster (and may come without data, which
  // adding as new would read).
  u64 add_with_data(const zn_parsed_blocklet& b, bool match,
                    const zn::received_block* block = nullptr) {
    if (u64 es = check(&b, ZN_STORE_PARSED_BY_DATA)) return es;
    const bool pattern = (b.flags & ZN_BLOCKLET_PATTERN) != 0 && store_->full_hashes &&
                         store_->options.check_data == 0;
    const u64 at = store_->offset;
    const u64 es = match || pattern ? zn_store_parsed_data(store_, log_, &b, block)
                                    : zn_store_parsed_data_limited(store_, log_, &b, true, block);
    if (es != 0) return es;
    tag(&b, at);
    return 0;
  }

  static void stored(void* context, const zn_parsed_blocklet* b, u64 at) {
    static_cast<local_parsed_store*>(context)->tag(b, at);
  }

  // Feeds the tag calculator a blocklet stored at `at`.
  void tag(const zn_parsed_blocklet* b, u64 at) {
    if (algorithm_ == ZN_TAG_ALGORITHM_HASH_OF_HASHES) {
      zn_tag_calculator_add_blocklet(calculator_, &b->hash, b->unfiltered_length, at);
      return;
    }
    if (algorithm_ != ZN_TAG_ALGORITHM_HASH || untagged_bytes_) return;
    const bool pattern = (b->flags & ZN_BLOCKLET_PATTERN) != 0;
    const bool plain = b->data != nullptr && (b->flags & ZN_BLOCKLET_COMPRESSED) == 0 &&
                       (b->flags & ZN_BLOCKLET_META_DATA) == 0;
    if (at != hashed_ || (!pattern && !plain) || b->unfiltered_length != b->length) {
      untagged_bytes_ = true;
      return;
    }
    // The calculator borrows the bytes until the next call: a pattern's
    // are kept here.
    if (pattern) {
      fill_.assign(b->length, static_cast<u8>(b->pattern));
      zn_tag_calculator_add_data(calculator_, fill_.data(), fill_.size(), at);
    } else {
      zn_tag_calculator_add_data(calculator_, b->data, b->length, at);
    }
    zn_tag_calculator_wait(calculator_);
    hashed_ = at + b->length;
  }

  // "Hash" once a blocklet came without its bytes (matched by hash, as a
  // re-store sends almost everything) or out of order: the store holds
  // every blocklet from where the in-order run stopped, so the bytes are
  // read back from their clusters in offset order, checked against their
  // hashes by the cluster read, meta-data put back, and hashed on.
  u64 hash_stored_bytes() {
    // The held cluster goes back first: the reads check clusters out.
    if (u64 es = zn_store_parsed_flush(store_, log_)) return es;
    zn_cluster_context* context = zn_cluster_context_create(zn_zarnel_get_settings(store_->pool));
    zn_meta_data_array* meta = zn_meta_data_array_create();
    zn_blob_blocklet* bb = zn_blob_create_blocklet(store_->blob);
    std::vector<u8> records;  // one meta-data blocklet's bytes
    u64 es = 0;
    while (es == 0 && hashed_ < store_->length) {
      bool found = false;
      bool more = true;
      for (u64 k = 1; es == 0 && more; k++) {
        es = zn_store_parsed_read_blocklet(store_, log_, hashed_, k, &found, &more, bb);
        if (es != 0) break;
        if (!found) {
          es = missing_bytes();
          break;
        }
        if (!zn_blob_blocklet_test_flag(bb, ZN_BLOB_BLOCKLET_FLAG_METADATA)) break;
        records.assign(zn_blob_blocklet_get_data_length(bb), 0);
        es = read_stored(context, bb, records.data(), records.size());
        if (es == 0) es = zn_meta_data_array_deserialise(meta, records.data(), records.size());
        if (es == 0 && !more) es = missing_bytes();  // meta-data with no data after it
      }
      if (es != 0) break;
      const u64 span = zn_blob_blocklet_get_length(bb);
      const u64 stored = zn_blob_blocklet_get_data_length(bb);
      if (span == 0 || stored > span) {
        es = missing_bytes();
        break;
      }
      fill_.assign(span, 0);
      es = read_stored(context, bb, fill_.data(), stored);
      if (es == 0 && stored != span)
        es = zn_meta_data_array_reinsert(meta, 0, fill_.data(), hashed_, span);
      if (es != 0) break;
      zn_tag_calculator_add_data(calculator_, fill_.data(), span, hashed_);
      zn_tag_calculator_wait(calculator_);
      hashed_ += span;
      zn_meta_data_array_drop_before(meta, hashed_);
    }
    zn_blob_blocklet_destroy(bb);
    zn_meta_data_array_destroy(meta);
    zn_cluster_context_destroy(context);
    if (es != 0) es_add(es, "The BLOB's bytes could not be read back for its tag.");
    return es;
  }

  // The stored bytes of one blocklet (`length` of them) into `out`: a
  // pattern's filled, a cluster's read and checked.
  u64 read_stored(zn_cluster_context* context, zn_blob_blocklet* bb, u8* out, u64 length) {
    zn_retrieve_job job;
    zn_retrieve_job_init(&job, nullptr, out, zn_blob_blocklet_get_partial_hash(bb),
                         zn_blob_blocklet_get_cluster_number(bb), zn_blob_blocklet_get_pattern(bb),
                         length, nullptr);
    return zn_retrieve_blocklets_fetch(store_->pool, job.cluster, ~hx_compress_set{0}, context,
                                       store_->view, &job, 1, log_);
  }

  // A range of the BLOB with no blocklet to read back.
  static u64 missing_bytes() {
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "Internal reference #6A1C0E57.\nThe BLOB's bytes are needed for its "
                     "tag: part of the BLOB has no stored blocklet.");
  }

  // A stored blocklet as a parsed blocklet without data.
  void describe(zn_blob_blocklet* bb, zn_parsed_blocklet* out) const {
    const u8 flags = zn_blob_blocklet_get_flags(bb);
    u32 parsed_flags = 0;
    if ((flags & ZN_BLOB_BLOCKLET_FLAG_METADATA) != 0) parsed_flags |= ZN_BLOCKLET_META_DATA;
    if ((flags & ZN_BLOB_BLOCKLET_FLAG_PATTERN) != 0) parsed_flags |= ZN_BLOCKLET_PATTERN;
    const u64 width = zn_blob_blocklet_get_hash_width(bb);
    std::vector<u8> hash(width);
    zn_blob_blocklet_get_hash(bb, hash.data(), width);
    const u32 pattern = zn_blob_blocklet_get_pattern(bb);
    const u32 cluster =
        (flags & ZN_BLOB_BLOCKLET_FLAG_PATTERN) != 0 ? 0 : zn_blob_blocklet_get_cluster_number(bb);
    const u64 data_length = zn_blob_blocklet_get_data_length(bb);
    zn_parsed_blocklet_initialise_checked(out, nullptr, data_length, 0, data_length,
                                          zn_blob_blocklet_get_length(bb), parsed_flags, cluster,
                                          pattern, hash.data(), width);
  }

  zn::session_port* session_;           // the local session that made the port, not owned
  zn_store_parsed* store_;              // owned
  zn_stitch_master* master_ = nullptr;  // owned, made by the first stitch
  bool stitch_failed_ = false;          // a stitch failed: nothing more but cancel
  zn_tag_calculator* calculator_;       // owned
  log_object* log_;                     // the session's; may be NULL
  u64 algorithm_;                       // BLOBTag
  u64 tag_width_;                       // the pool's
  u64 hashed_ = 0;                      // "Hash": bytes handed to the calculator
  bool untagged_bytes_ = false;         // "Hash": a blocklet came without its bytes or out of order
  std::vector<u8> fill_;                // bytes made here while the calculator borrows them
  bool tagged_ = false;                 // the tag was taken
  u64 tagged_count_ = 0;                // blocklets stored when it was
  u8 tag_[32] = {};                     // the tag taken
};

}  // namespace

u64 zn_local_parsed_store_create(zn::session_port* session, const zn::parsed_store_options& options,
                                 log_object* log, zn::parsed_store_port** out) {
  HX_ASSERT(out != nullptr && *out == nullptr, "NULL context required.");
  zn_transaction* transaction = zn_local_session_get_transaction(session);
  HX_ASSERT(transaction != nullptr, "Not a local session.");
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  zn_tag_calculator* calculator = nullptr;
  if (u64 es = zn_tag_calculator_create(zn_zarnel_get_settings(pool), log, &calculator)) return es;
  zn_store_parsed* store = nullptr;
  if (u64 es = zn_store_parsed_create(transaction, &options, log, &store)) {
    zn_tag_calculator_destroy(calculator);
    return es;
  }
  *out = new local_parsed_store(session, store, calculator, log,
                                zn_tag_calculator_get_algorithm(calculator),
                                zn_zarnel_get_tag_width(pool));
  return 0;
}
