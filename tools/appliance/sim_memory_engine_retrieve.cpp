// The in-memory engine's retrieve streams and parsed retrievals. See
// sim_memory_engine_retrieve.h.
#include "tools/appliance/sim_memory_engine_retrieve.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "tools/appliance/sim_memory_engine_store.h"
#include "tools/appliance/sim_memory_engine_tag.h"
#include "zarnel/base/zn_error.h"

namespace vexa {
namespace memory {

namespace {

// Hands out a BLOB's blocklet descriptors in BLOB order, then copies the bytes of descriptors
// passed back to it. get_blocklets walks the pieces with a cursor that persists between calls;
// start_job does the whole copy at once and parks the outcome until wait_job collects it. The
// store's mutex is taken for each access to the slot table.
class MemoryParsedRetrieval final : public zn::parsed_retrieval_port {
 public:
  MemoryParsedRetrieval(Store* store, std::shared_ptr<const BlobData> blob, bool patterns)
      : store_(store), blob_(std::move(blob)), patterns_(patterns) {}

  u64 blocklet_count() override { return blob_->pieces.size(); }
  u64 length() override { return blob_->length; }
  u64 get_blocklets(u64 count, zn_parsed_blocklet* out, u64* got) override {
    *got = 0;
    std::lock_guard<std::mutex> g(store_->mu);
    // The cursor next_ outlives the call, so a BLOB of 10 pieces asked for 4 at a time gives 4, 4,
    // 2 and then 0, with success each time.
    while (*got < count && next_ < blob_->pieces.size()) {
      const Piece& p = blob_->pieces[next_++];
      const Slot& s = store_->table.at(p.slot);
      const bool meta = (p.flags & ZN_BLOCKLET_META_DATA) != 0;
      const bool pattern = patterns_ && (p.flags & ZN_BLOCKLET_PATTERN) != 0;
      // The pattern bit is dropped here and put back only when the caller asked for patterns;
      // otherwise a pattern piece goes out as an ordinary blocklet with its cluster and a zero
      // fill.
      u32 flags = p.flags & (ZN_BLOCKLET_META_DATA | ZN_BLOCKLET_SKIPPED_FILTER);
      if (pattern) flags |= ZN_BLOCKLET_PATTERN;
      // The multiplication repeats the fill byte in all four bytes of the word: 0x20 becomes
      // 0x20202020.
      const u32 fill = pattern ? s.fill * 0x01010101u : 0;
      if (u64 es = zn_parsed_blocklet_initialise(
              &out[*got], nullptr, s.length, 0, s.length, meta ? 0 : p.unfiltered, flags,
              pattern ? 0 : cluster_of(p.slot), fill, s.hash, s.width))
        return es;
      ++*got;
    }
    return 0;
  }
  // The copy is finished on return. A failure is not returned here but kept in the job, so the
  // caller learns of it from wait_job.
  u64 start_job(u8* buffer, u64 size, zn_parsed_blocklet* blocklets, u64 count, u64,
                u64* job) override {
    Job j;
    u64 at = 0;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      for (u64 i = 0; i < count; i++) {
        zn_parsed_blocklet& b = blocklets[i];
        // The slot is looked up by hash and length, so the descriptors may come in a different
        // order or number from those get_blocklets gave.
        const i64 found = store_->table.find(b.hash.bytes, b.hash.width, b.length);
        if (found < 0) {
          j.error = es_create(ZN_ERROR_CORRUPTION, "Blocklet %lu of the job is not held.",
                              static_cast<unsigned long>(i));
          break;
        }
        const Slot& s = store_->table.at(static_cast<u32>(found));
        // Comparing with the room left avoids an overflowing sum; `at` never passes `size`, so the
        // subtraction cannot wrap. With a 3000-byte buffer and lengths 1024 and 2048, the second
        // finds 1976 bytes left and the job stops with one blocklet copied.
        if (s.length > size - at) {
          j.error =
              es_create(ZN_ERROR_INVALID_ARGUMENT, "The job's buffer of %lu bytes is too small.",
                        static_cast<unsigned long>(size));
          break;
        }
        // A slot without bytes is a run of its fill byte, which is written out in full.
        if (s.bytes != nullptr)
          std::memcpy(buffer + at, s.bytes, s.length);
        else
          std::memset(buffer + at, s.fill, s.length);
        // The descriptor points into the caller's buffer, so it is usable only as long as that
        // buffer is.
        b.data = buffer + at;
        at += s.length;
        j.count++;
      }
    }
    *job = ++jobs_;
    pending_[*job] = j;
    return 0;
  }
  // A job can be waited for once: its entry is removed, and a second wait reports an unknown job.
  // On failure the error passes to the caller and the count stays 0, even if some blocklets were
  // copied.
  u64 wait_job(u64 job, u64* count) override {
    *count = 0;
    auto it = pending_.find(job);
    if (it == pending_.end())
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown retrieval job %lu.",
                       static_cast<unsigned long>(job));
    const Job j = it->second;
    pending_.erase(it);
    if (j.error != 0) return j.error;
    *count = j.count;
    return 0;
  }
  void destroy() override {
    // Errors of jobs nobody waited for still belong to this object.
    for (auto& p : pending_)
      if (p.second.error != 0) es_free(p.second.error);
    delete this;
  }

 private:
  struct Job {
    u64 error = 0;  // owned until waited for
    u64 count = 0;  // blocklets delivered
  };
  ~MemoryParsedRetrieval() override = default;

  Store* const store_;                          // not owned
  const std::shared_ptr<const BlobData> blob_;  // as it was at creation
  const bool patterns_;                         // placeholders come back as such
  u64 next_ = 0;                                // the next piece get_blocklets gives
  u64 jobs_ = 0;                                // the last job number given
  std::map<u64, Job> pending_;                  // started, not waited for
};

// Serves a BLOB's bytes from segments resolved before construction. read and seek share position_,
// while issue and next use each request's own offset and leave position_ alone.
class MemoryRetrieveStream final : public zn::retrieve_stream_port {
 public:
  MemoryRetrieveStream(Store* store, std::string tag, std::shared_ptr<const BlobData> blob,
                       u32 flags, std::vector<Segment> segments)
      : store_(store),
        tag_(std::move(tag)),
        blob_(std::move(blob)),
        flags_(flags),
        segments_(std::move(segments)) {}

  // position_ never exceeds the length, since seek refuses more and read stops at the end, so the
  // subtraction cannot wrap. At position 90 of 100, a read of 50 gives 10 bytes and the next gives
  // 0 with success.
  u64 read(void* buffer, u64 length, u64* count) override {
    *count = std::min<u64>(length, blob_->length - position_);
    copy_segments(segments_, position_, *count, static_cast<u8*>(buffer));
    position_ += *count;
    return 0;
  }
  u64 seek(u64 offset) override {
    // Seeking exactly to the end is allowed and makes at_end true.
    if (offset > blob_->length)
      return es_create(
          ZN_ERROR_INVALID_ARGUMENT, "Seek to %lu beyond the end of the BLOB (%lu bytes).",
          static_cast<unsigned long>(offset), static_cast<unsigned long>(blob_->length));
    position_ = offset;
    return 0;
  }
  u64 tell() override { return position_; }
  u64 length() override { return blob_->length; }
  bool at_end() override { return position_ >= blob_->length; }
  bool test_blob_flag(u32 flag) override { return (flags_ & flag) == flag; }
  // The simulator rehashes what it holds whatever the caller read, so the
  // caller's digest is not compared.
  u64 check_hash(const u8*) override {
    // A BLOB marked corrupt stands for one whose bytes no longer hash to
    // its tag.
    if (flags_ & zn::ZN_BLOB_FLAG_CORRUPT) return mismatch();
    // This tag mode is accepted without any rehash.
    if (store_->tag_mode == 2) return 0;
    signature* h = sg_create(store_->hash_id);
    std::string bytes;
    // Mode 0 runs one digest over the stream's bytes; the other branch digests the blocklets'
    // digests.
    if (store_->tag_mode == 0) {
      for (const Segment& s : segments_) {
        bytes.resize(s.length);
        copy_segments(segments_, s.blob_offset, s.length, reinterpret_cast<u8*>(bytes.data()));
        sg_add_block(h, bytes.data(), bytes.size());
      }
    } else {
      // Every blocklet rehashed from its bytes, in BLOB order.
      signature* one = sg_create(store_->hash_id);
      std::vector<Segment> range;
      for (const Piece& p : blob_->pieces) {
        if (p.flags & kRange) {
          // For a range piece, p.slot indexes the BLOB's ranges, not the slot table.
          const Range& r = blob_->ranges[p.slot];
          range.clear();
          {
            std::lock_guard<std::mutex> g(store_->mu);
            auto src = store_->blobs.find(r.source);
            if (src != store_->blobs.end())
              es_free_if(store_->resolve(*src->second.data, r.offset, r.length, 0, &range));
          }
          bytes.resize(r.length);
          copy_segments(range, 0, r.length, reinterpret_cast<u8*>(bytes.data()));
          // The range's bytes go into the same running digest h, which keeps its place in BLOB
          // order.
          hash_run(store_, reinterpret_cast<const u8*>(bytes.data()), bytes.size(), h);
          continue;
        }
        // The slot is copied so that the hashing below runs without the mutex.
        Slot s;
        {
          std::lock_guard<std::mutex> g(store_->mu);
          s = store_->table.at(p.slot);
        }
        if (s.bytes != nullptr)
          bytes.assign(reinterpret_cast<const char*>(s.bytes), s.length);
        else
          bytes.assign(s.length, static_cast<char>(s.fill));
        u8 answer[SG_MAX_WIDTH];
        sg_whole(one, bytes.data(), bytes.size(), answer);
        sg_add_block(h, answer, sg_get_width(one));
      }
      sg_destroy(one);
    }
    u8 answer[SG_MAX_WIDTH];
    sg_retrieve(h, answer);
    // Only the shorter of the two widths is compared: a 20-byte tag is checked against the first
    // 20 bytes of a 32-byte digest.
    const bool same =
        std::memcmp(answer, tag_.data(), std::min<u64>(tag_.size(), sg_get_width(h))) == 0;
    sg_destroy(h);
    return same ? 0 : mismatch();
  }
  // Only queues the requests; the bytes move in next. The pointers are kept, so each request must
  // stay valid until next hands it back. Tokens start at 1.
  u64 issue(zn::retrieve_request* const* requests, u64 count) override {
    for (u64 i = 0; i < count; i++) {
      requests[i]->token = ++tokens_;
      pending_.push_back(requests[i]);
    }
    return 0;
  }
  // Requests complete in issue order, each when asked for.
  u64 next(u32, zn::retrieve_request** out) override {
    *out = nullptr;
    if (pending_.empty())
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "No asynchronous request is outstanding.");
    zn::retrieve_request* r = pending_.front();
    pending_.pop_front();
    // erase both tests for the cancellation and forgets it. The request's own failure goes in
    // r->error, while next itself still returns 0.
    if (cancelled_.erase(r->token) > 0) {
      r->error = es_create(ZN_ERROR_CANCELLED, "Request cancelled.");
    } else if (r->buffer.offset > r->buffer.end) {
      r->error = es_create(ZN_ERROR_INVALID_ARGUMENT, "Buffer offset %u beyond its end %u.",
                           r->buffer.offset, r->buffer.end);
    } else {
      const u64 size = blob_->length;
      // An offset past the end is pulled back to it, giving 0 bytes and no error. For a 1000-byte
      // BLOB, offset 900, length 300 and room 4096 give 100 bytes.
      const u64 start = std::min(r->blob_offset, size);
      const u64 room = r->buffer.end - r->buffer.offset;
      const u64 n = std::min<u64>({r->length, size - start, room});
      copy_segments(segments_, start, n, r->buffer.data + r->buffer.offset);
      r->data_length = static_cast<u32>(n);
    }
    *out = r;
    return 0;
  }
  // Only marks the token: the request keeps its place in the queue and comes back through next
  // with the cancelled error. A token already handed back is refused.
  u64 cancel(u64 token) override {
    for (zn::retrieve_request* r : pending_) {
      if (r->token == token) {
        cancelled_.insert(token);
        return 0;
      }
    }
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.",
                     static_cast<unsigned long>(token));
  }
  void destroy() override { delete this; }

 private:
  ~MemoryRetrieveStream() override = default;

  static void es_free_if(u64 es) {
    if (es != 0) es_free(es);
  }
  u64 mismatch() const {
    return es_create(ZN_ERROR_CORRUPTION, "The data of BLOB %s does not match its tag.",
                     hex_of(tag_).c_str());
  }

  Store* const store_;                          // not owned
  const std::string tag_;                       // the BLOB's tag
  const std::shared_ptr<const BlobData> blob_;  // as it was at creation
  const u32 flags_;                             // its header flags then
  const std::vector<Segment> segments_;         // its bytes, ranges resolved
  u64 position_ = 0;
  u64 tokens_ = 0;                             // the last token given
  std::deque<zn::retrieve_request*> pending_;  // issued, in order; not owned
  std::set<u64> cancelled_;                    // tokens cancelled while pending
};

}  // namespace

// The caller owns the result and releases it with destroy(); the store must outlive it.
zn::retrieve_stream_port* make_retrieve_stream(Store* store, std::string tag,
                                               std::shared_ptr<const BlobData> blob, u32 flags,
                                               std::vector<Segment> segments) {
  return new MemoryRetrieveStream(store, std::move(tag), std::move(blob), flags,
                                  std::move(segments));
}

zn::parsed_retrieval_port* make_parsed_retrieval(Store* store, std::shared_ptr<const BlobData> blob,
                                                 bool patterns) {
  return new MemoryParsedRetrieval(store, std::move(blob), patterns);
}

}  // namespace memory
}  // namespace vexa
