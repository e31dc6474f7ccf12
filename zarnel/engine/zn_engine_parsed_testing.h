// A scriptable parsed side for the fake engine (zn_engine_testing.h):
// install one on a fake_store_engine and its sessions make parsed stores,
// matches, reference increments and parsed retrievals over the fake's
// BLOBs. Parsed stores keep what they were given (fake_parsed_add, in
// order, across the side) and finish it as a BLOB under the tag given (its
// bytes the plain data blocklets and stitches, its blocklets kept for
// parsed retrieval); a match answers present for every hash and length a
// parsed store was given data for, missing otherwise, unless the script's
// hook answers; add_hashes reports "not found" where the script's hook
// says (add_cluster_blocklets finds those missing: code 6, or stored and
// the BLOB marked corrupt when missing ones are tolerated); a data segment
// is one blocklet hashed by the fake's tag of its bytes; lookup and
// find_blocklet answer from where the adds landed (set_offset moves that,
// unchecked); a reference increment works on the fake's BLOBs (codes 5 and 6; 7
// with sequence_tags); parsed retrieval serves the blocklets of BLOBs
// finished by a parsed store and fails the job the script names.
//
// Thread safety: as the fake engine: its state is read and written under
// its own mutex (taken after the engine's, never before); a test changes
// the script while no port runs.
#ifndef ZARNEL_ENGINE_ZN_ENGINE_PARSED_TESTING_H
#define ZARNEL_ENGINE_ZN_ENGINE_PARSED_TESTING_H

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

namespace zn {

// One blocklet a fake parsed store was given, as it was given.
struct fake_parsed_add {
  enum kind_t { by_hash, new_copy, matched, unmatched, in_cluster, segment } kind = by_hash;
  std::string key;              // hash bytes, then the length as 8 bytes
  std::string data;             // plain bytes as given (compressed ones stay so)
  u64 length = 0;               // uncompressed length
  u64 unfiltered = 0;           // unfiltered length
  u32 flags = 0;                // ZN_BLOCKLET_*
  u32 cluster = 0;              // the hint given
  u64 offset = 0;               // where it landed
  zn_parsed_blocklet record{};  // a copy; its data pointer is not kept valid
};

// What the parsed side of the fake does; set by a test while no port runs.
struct fake_parsed_script {
  // Answers one blocklet of a match; unset: present (cluster 1) when data
  // for its key was added, missing otherwise; patterns present, cluster 0.
  std::function<match_entry(const zn_parsed_blocklet&)> match;
  // True: add_hashes reports this blocklet "not found", and
  // add_cluster_blocklets finds it missing from the cluster.
  std::function<bool(const zn_parsed_blocklet&)> not_found;
  bool sequence_tags = false;             // increments answer code 7
  u32 create_failure = 0;                 // create_parsed_store fails with this code
  u32 add_failure = 0;                    // adds with data fail with this code
  u32 finish_failure = 0;                 // finish fails with this code
  u32 stitch_failure = 0;                 // stitch fails with this code
  u64 failing_job = 0;                    // wait_job of this job (1-based, per retrieval) fails
  u64 failing_start = 0;                  // start_job of this job (1-based, per retrieval) fails
  u32 job_failure = ZN_ERROR_CORRUPTION;  // ... with this code
};

// What the parsed side was asked.
struct fake_parsed_counts {
  int stores = 0;    // parsed stores created
  int finishes = 0;  // finished
  int cancels = 0;   // cancelled (destroy of an unfinished one included)
  int flushes = 0;
  int matches = 0;                  // match calls
  int increments = 0;               // reference increments that succeeded
  int retrievals = 0;               // parsed retrievals created
  int jobs = 0;                     // jobs started
  std::string last_tag;             // of the last finish
  bool last_log_increment = false;  // flags of the last reference increment asked
  bool last_keep = false;
  parsed_store_options last_options;
};

class fake_parsed_side final : public fake_parsed_side_port {
 public:
  // Installs itself on `engine` until destroyed.
  explicit fake_parsed_side(fake_store_engine* engine) : engine_(engine) {
    engine_->set_parsed_side(this);
  }
  ~fake_parsed_side() override { engine_->set_parsed_side(nullptr); }
  fake_parsed_side(const fake_parsed_side&) = delete;
  fake_parsed_side& operator=(const fake_parsed_side&) = delete;

  void set_script(fake_parsed_script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }
  fake_parsed_counts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  // Every blocklet given to a parsed store, in order.
  std::vector<fake_parsed_add> adds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return adds_;
  }
  // The blocklets a parsed store finished under a tag; false when none did.
  bool blob_blocklets(const std::string& tag, std::vector<fake_parsed_add>* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blob_blocklets_.find(tag);
    if (it == blob_blocklets_.end()) return false;
    *out = it->second;
    return true;
  }
  // The key this side files a blocklet under: hash bytes, then the length
  // as 8 little-endian bytes.
  static std::string key_of(const zn_parsed_blocklet& b) {
    std::string key(reinterpret_cast<const char*>(b.hash.bytes), b.hash.width);
    for (int i = 0; i < 8; i++) key += static_cast<char>((b.length >> (8 * i)) & 0xFF);
    return key;
  }

  u64 create_parsed_store(const parsed_store_options& options, parsed_store_port** out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_.create_failure)
      return es_create(script_.create_failure, "Fake parsed store failure.");
    counts_.stores++;
    counts_.last_options = options;
    *out = new fake_parsed_store(this, options);
    return 0;
  }
  u64 create_match(match_port** out) override {
    *out = new fake_match(this);
    return 0;
  }
  u64 increment_reference_count(const u8* tag, u64 count, bool allow_corrupt, bool log_increment,
                                bool keep, zn_operation_statistics* out) override {
    const std::string t(reinterpret_cast<const char*>(tag), fake_store_engine::tag_width());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before any answer: the flags are the caller's, whatever
      // the store makes of them.
      counts_.last_log_increment = log_increment;
      counts_.last_keep = keep;
      if (script_.sequence_tags)
        return es_create(ZN_ERROR_NOT_SUPPORTED,
                         "This operation is not supported for Zarnels using BLOB sequence tags.");
    }
    u64 es = 0;
    u64 length = 0;
    const bool held = engine_->change_blob(t, false, [&](fake_blob* b) {
      if ((b->flags & ZN_BLOB_FLAG_CORRUPT) && !allow_corrupt) {
        es = es_create(ZN_ERROR_CORRUPTION, "Blob corrupt flag set.");
        return;
      }
      b->references += count;
      length = b->data.size();
    });
    if (!held) return not_found(t);
    if (es != 0) return es;
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.increments++;
    if (out != nullptr) zn_operation_statistics_set(out, length * count, 0, 0);
    return 0;
  }
  u64 create_parsed_retrieval(const u8* tag, u64, bool, parsed_retrieval_port** out) override {
    const std::string t(reinterpret_cast<const char*>(tag), fake_store_engine::tag_width());
    fake_blob b;
    if (!engine_->get_blob(t, &b)) return not_found(t);
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.retrievals++;
    auto it = blob_blocklets_.find(t);
    *out = new fake_parsed_retrieval(
        this, it == blob_blocklets_.end() ? std::vector<fake_parsed_add>() : it->second);
    return 0;
  }

 private:
  static u64 not_found(const std::string& tag) {
    std::string hex;
    char two[3];
    for (unsigned char c : tag) {
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    return es_create(ZN_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the zarnel.", hex.c_str());
  }

  class fake_parsed_store final : public parsed_store_port {
   public:
    fake_parsed_store(fake_parsed_side* side, const parsed_store_options& options)
        : side_(side), options_(options) {}
    u64 add_hashes(const zn_parsed_blocklet* blocklets, u64 count, u64* added) override {
      *added = 0;
      if (done_) return es_create(ZN_ERROR_CALL_ORDER, "Fake parsed store is done.");
      std::function<bool(const zn_parsed_blocklet&)> not_found;
      {
        std::lock_guard<std::mutex> lock(side_->mutex_);
        not_found = side_->script_.not_found;
      }
      for (u64 i = 0; i < count; i++) {
        if (not_found && not_found(blocklets[i])) return 0;
        keep(blocklets[i], fake_parsed_add::by_hash);
        ++*added;
      }
      return 0;
    }
    u64 add_blocklet(const zn_parsed_blocklet& blocklet) override {
      return add_with_data(blocklet, fake_parsed_add::new_copy);
    }
    u64 add_blocklet_matched(const zn_parsed_blocklet& blocklet, bool match) override {
      return add_with_data(blocklet, match ? fake_parsed_add::matched : fake_parsed_add::unmatched);
    }
    u64 get_offset() override { return offset_; }
    u64 get_length() override { return length_; }
    // As the local store: a finished or cancelled store takes no flush.
    u64 flush() override {
      if (done_) return es_create(ZN_ERROR_CALL_ORDER, "Fake parsed store is done.");
      std::lock_guard<std::mutex> lock(side_->mutex_);
      side_->counts_.flushes++;
      return 0;
    }
    u64 get_summary(parsed_store_summary* out) override {
      *out = zn_blob_store_counts{};
      for (const fake_parsed_add& a : adds_) {
        out->b++;
        if (a.kind != fake_parsed_add::by_hash) out->n++;
        if (a.flags & ZN_BLOCKLET_META_DATA) out->md++;
        if (a.flags & ZN_BLOCKLET_PATTERN) out->p++;
      }
      out->c = corrupt_ ? 1 : 0;
      return 0;
    }
    u64 get_tag(u8* tag) override {
      const std::string t = fake_store_engine::tag_of(data_);
      std::memcpy(tag, t.data(), t.size());
      return 0;
    }
    u64 finish(const u8* tag) override {
      if (done_) return es_create(ZN_ERROR_CALL_ORDER, "Fake parsed store is done.");
      const std::string t(reinterpret_cast<const char*>(tag), fake_store_engine::tag_width());
      {
        std::lock_guard<std::mutex> lock(side_->mutex_);
        if (side_->script_.finish_failure)
          return es_create(side_->script_.finish_failure, "Fake parsed finish failure.");
      }
      const u64 count = options_.initial_reference_count ? options_.initial_reference_count : 1;
      bool fresh = false;
      side_->engine_->change_blob(t, true, [&](fake_blob* b) {
        fresh = b->references == 0;
        if (fresh) {
          b->data = data_;
          b->flags = get_blob_flags();
        }
        b->references += count;
      });
      std::lock_guard<std::mutex> lock(side_->mutex_);
      if (fresh) side_->blob_blocklets_[t] = adds_;
      side_->counts_.finishes++;
      side_->counts_.last_tag = t;
      done_ = true;
      return 0;
    }
    u64 cancel() override {
      if (done_) return es_create(ZN_ERROR_CALL_ORDER, "Fake parsed store is done.");
      std::lock_guard<std::mutex> lock(side_->mutex_);
      side_->counts_.cancels++;
      done_ = true;
      return 0;
    }
    bool is_done() override { return done_; }
    u64 operation_statistics(zn_operation_statistics* out) override {
      zn_operation_statistics_set(out, offset_, unique_, unique_);
      return 0;
    }
    u64 stitch(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt,
               u64* stitched, bool* source_corrupt) override {
      *stitched = 0;
      *source_corrupt = false;
      {
        std::lock_guard<std::mutex> lock(side_->mutex_);
        if (side_->script_.stitch_failure)
          return es_create(side_->script_.stitch_failure, "Fake stitch failure.");
      }
      fake_blob source;
      const std::string tag(reinterpret_cast<const char*>(source_tag),
                            fake_store_engine::tag_width());
      if (!side_->engine_->get_blob(tag, &source)) return not_found(tag);
      const bool corrupt = (source.flags & ZN_BLOB_FLAG_CORRUPT) != 0;
      if (corrupt && !store_corrupt)
        return es_create(ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.");
      const u64 size = source.data.size();
      if (length == 0 && source_offset <= size) length = size - source_offset;
      if (source_offset > size || length > size - source_offset)
        return es_create(ZN_ERROR_INVALID_ARGUMENT, "Range beyond the source BLOB.");
      data_.append(source.data, source_offset, length);
      offset_ += length;
      length_ = std::max(length_, offset_);
      corrupt_ = corrupt_ || corrupt;
      *stitched = length;
      *source_corrupt = corrupt;
      return 0;
    }
    u64 store_data(const void* data, u64 length, u64* added) override {
      *added = 0;
      if (done_) return es_create(ZN_ERROR_CALL_ORDER, "Fake parsed store is done.");
      const std::string bytes(static_cast<const char*>(data), length);
      const std::string hash = fake_store_engine::tag_of(bytes);
      zn_parsed_blocklet b;
      if (u64 es = zn_parsed_blocklet_initialise(
              &b, length > 0 ? static_cast<const u8*>(data) : nullptr, length, 0, length, length, 0,
              0, 0, reinterpret_cast<const u8*>(hash.data()), std::min<u64>(hash.size(), 32)))
        return es;
      if (u64 es = add_with_data(b, fake_parsed_add::segment)) return es;
      *added = 1;
      return 0;
    }
    u64 add_cluster_blocklets(const zn_parsed_blocklet* blocklets, u64 count, u32 cluster,
                              bool tolerate_missing, u64* added) override {
      *added = 0;
      if (done_) return es_create(ZN_ERROR_CALL_ORDER, "Fake parsed store is done.");
      std::function<bool(const zn_parsed_blocklet&)> not_found;
      {
        std::lock_guard<std::mutex> lock(side_->mutex_);
        not_found = side_->script_.not_found;
      }
      for (u64 i = 0; i < count; i++) {
        zn_parsed_blocklet b = blocklets[i];
        b.cluster = cluster;
        if (not_found && not_found(b)) {
          if (!tolerate_missing) {
            const u64 es =
                es_create(ZN_ERROR_CORRUPTION, "Cluster %u does not contain blocklet.", cluster);
            es_add(es, "BLOB or blocklet data is missing or corrupt.");
            return es;
          }
          corrupt_ = true;
        }
        keep(b, fake_parsed_add::in_cluster);
        ++*added;
      }
      return 0;
    }
    u64 set_offset(u64 offset) override {
      offset_ = offset;
      return 0;
    }
    bool lookup(u64 position, u64* number, u64* start) override {
      for (size_t i = 0; i < adds_.size(); i++) {
        const fake_parsed_add& a = adds_[i];
        if (a.offset <= position && position - a.offset < a.unfiltered) {
          *number = i;
          *start = a.offset;
          return true;
        }
      }
      *number = 0;
      *start = 0;
      return false;
    }
    u64 find_blocklet(u64 offset, u64 length, bool* found, bool* more,
                      zn_parsed_blocklet* out) override {
      *found = false;
      *more = false;
      for (size_t i = 0; i < adds_.size(); i++) {
        const fake_parsed_add& a = adds_[i];
        if (a.offset < offset && offset - a.offset < a.unfiltered)
          return es_create(ZN_ERROR_INVALID_ARGUMENT, "Blocklet does not start at given offset.");
        if (*found) {
          *more = a.offset == offset;
          return 0;
        }
        if (a.offset == offset && a.unfiltered == length) {
          *found = true;
          *out = a.record;
        }
      }
      return 0;
    }
    u64 get_blocklet_count() override { return adds_.size(); }
    u64 get_blob(blob_properties* out) override {
      out->reference_count = options_.initial_reference_count;
      out->length = length_;
      out->header_flags = get_blob_flags();
      out->lookup_flags = 0;
      return 0;
    }
    u32 get_blob_flags() override { return flags_ | (corrupt_ ? ZN_BLOB_FLAG_CORRUPT : 0u); }
    u64 set_blob_flag(u32 flag, bool value) override {
      if (done_) return es_create(ZN_ERROR_CALL_ORDER, "Fake parsed store is done.");
      flags_ = value ? flags_ | flag : flags_ & ~flag;
      return 0;
    }
    void destroy() override {
      if (!done_) {
        std::lock_guard<std::mutex> lock(side_->mutex_);
        side_->counts_.cancels++;
      }
      delete this;
    }

   private:
    ~fake_parsed_store() override = default;
    u64 add_with_data(const zn_parsed_blocklet& b, fake_parsed_add::kind_t kind) {
      if (done_) return es_create(ZN_ERROR_CALL_ORDER, "Fake parsed store is done.");
      {
        std::lock_guard<std::mutex> lock(side_->mutex_);
        if (side_->script_.add_failure)
          return es_create(side_->script_.add_failure, "Fake parsed add failure.");
      }
      keep(b, kind);
      return 0;
    }
    void keep(const zn_parsed_blocklet& b, fake_parsed_add::kind_t kind) {
      fake_parsed_add a;
      a.kind = kind;
      a.key = key_of(b);
      const u64 n = (b.flags & ZN_BLOCKLET_COMPRESSED) ? b.compressed_length : b.length;
      if (b.data != nullptr) a.data.assign(reinterpret_cast<const char*>(b.data), n);
      a.length = b.length;
      a.unfiltered = b.unfiltered_length;
      a.flags = b.flags;
      a.cluster = b.cluster;
      a.offset = offset_;
      a.record = b;
      a.record.data = nullptr;
      if (kind == fake_parsed_add::by_hash || kind == fake_parsed_add::in_cluster) {
        // The bytes of a blocklet added by hash are those given before.
        std::lock_guard<std::mutex> lock(side_->mutex_);
        auto it = side_->blocklet_data_.find(a.key);
        if (it != side_->blocklet_data_.end()) a.data = it->second;
      } else if (!(b.flags & ZN_BLOCKLET_COMPRESSED)) {
        std::lock_guard<std::mutex> lock(side_->mutex_);
        auto [it, fresh] = side_->blocklet_data_.try_emplace(a.key, a.data);
        if (fresh) unique_ += b.length;
      }
      if (!(b.flags & (ZN_BLOCKLET_META_DATA | ZN_BLOCKLET_COMPRESSED))) {
        if (b.flags & ZN_BLOCKLET_PATTERN)
          data_.append(b.length, static_cast<char>(b.pattern & 0xFF));
        else
          data_ += a.data;
      }
      offset_ += b.unfiltered_length;
      length_ = std::max(length_, offset_);
      adds_.push_back(a);
      std::lock_guard<std::mutex> lock(side_->mutex_);
      side_->adds_.push_back(std::move(a));
    }

    fake_parsed_side* side_;              // not owned
    const parsed_store_options options_;  // as created
    std::vector<fake_parsed_add> adds_;   // this store's blocklets, in order
    std::string data_;                    // plain data blocklets and stitches, in order
    u64 offset_ = 0;                      // where the next blocklet lands
    u64 length_ = 0;                      // the highest offset reached
    u32 flags_ = 0;                       // header flags set
    u64 unique_ = 0;                      // bytes of blocklets first given here
    bool corrupt_ = false;  // a corrupt stitch source, or a missing blocklet tolerated
    bool done_ = false;     // finished or cancelled
  };

  class fake_match final : public match_port {
   public:
    explicit fake_match(fake_parsed_side* side) : side_(side) {}
    u64 match(const zn_parsed_blocklet* blocklets, u64 count, match_entry* entries) override {
      std::lock_guard<std::mutex> lock(side_->mutex_);
      side_->counts_.matches++;
      for (u64 i = 0; i < count; i++) {
        if (entries[i].answer == match_answer::present) continue;
        if (side_->script_.match) {
          entries[i] = side_->script_.match(blocklets[i]);
        } else if (blocklets[i].flags & ZN_BLOCKLET_PATTERN) {
          entries[i] = match_entry{match_answer::present, 0};
        } else if (side_->blocklet_data_.count(key_of(blocklets[i])) > 0) {
          entries[i] = match_entry{match_answer::present, 1};
        } else {
          entries[i] = match_entry{match_answer::missing, 0};
        }
      }
      return 0;
    }
    void destroy() override { delete this; }

   private:
    ~fake_match() override = default;
    fake_parsed_side* side_;  // not owned
  };

  class fake_parsed_retrieval final : public parsed_retrieval_port {
   public:
    fake_parsed_retrieval(fake_parsed_side* side, std::vector<fake_parsed_add> blocklets)
        : side_(side), blocklets_(std::move(blocklets)) {}
    u64 blocklet_count() override { return blocklets_.size(); }
    u64 length() override {
      u64 n = 0;
      for (const fake_parsed_add& a : blocklets_) n += a.unfiltered;
      return n;
    }
    u64 get_blocklets(u64 count, zn_parsed_blocklet* out, u64* got) override {
      *got = 0;
      while (*got < count && next_ < blocklets_.size()) {
        out[*got] = blocklets_[next_++].record;
        out[*got].data = nullptr;
        ++*got;
      }
      return 0;
    }
    u64 start_job(u8* buffer, u64 size, zn_parsed_blocklet* blocklets, u64 count, u64,
                  u64* job) override {
      std::lock_guard<std::mutex> lock(side_->mutex_);
      if (++starts_ == side_->script_.failing_start) {
        return es_create(side_->script_.job_failure, "Fake retrieval job did not start.");
      }
      side_->counts_.jobs++;
      *job = ++jobs_;
      job_state j;
      j.failure = jobs_ == side_->script_.failing_job ? side_->script_.job_failure : 0;
      u64 at = 0;
      for (u64 i = 0; i < count && j.failure == 0 && j.error == 0; i++) {
        zn_parsed_blocklet& b = blocklets[i];
        std::string bytes;
        if (b.flags & ZN_BLOCKLET_PATTERN) {
          bytes.assign(b.length, static_cast<char>(b.pattern & 0xFF));
        } else {
          auto it = side_->blocklet_data_.find(key_of(b));
          if (it == side_->blocklet_data_.end()) {
            j.error = ZN_ERROR_CORRUPTION;
            break;
          }
          bytes = it->second;
        }
        if (bytes.size() > size - at) {
          j.error = ZN_ERROR_INVALID_ARGUMENT;
          break;
        }
        std::memcpy(buffer + at, bytes.data(), bytes.size());
        b.data = buffer + at;
        at += bytes.size();
        j.count++;
      }
      pending_[*job] = j;
      return 0;
    }
    u64 wait_job(u64 job, u64* count) override {
      *count = 0;
      auto it = pending_.find(job);
      if (it == pending_.end()) return es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown job.");
      const job_state j = it->second;
      pending_.erase(it);
      if (j.failure) return es_create(j.failure, "Fake retrieval job failure.");
      if (j.error) return es_create(j.error, "Fake retrieval could not read a blocklet.");
      *count = j.count;
      return 0;
    }
    void destroy() override { delete this; }

   private:
    struct job_state {
      u32 failure = 0;  // scripted
      u32 error = 0;    // a blocklet missing, or no room
      u64 count = 0;    // blocklets delivered
    };
    ~fake_parsed_retrieval() override = default;
    fake_parsed_side* side_;                  // not owned
    std::vector<fake_parsed_add> blocklets_;  // the BLOB's, copied at creation
    u64 next_ = 0;                            // the next blocklet get_blocklets gives
    u64 jobs_ = 0;                            // the last job number given
    u64 starts_ = 0;                          // start_job calls, failed ones too
    std::map<u64, job_state> pending_;        // started, not waited for
  };

  fake_store_engine* engine_;          // the engine whose BLOBs this side uses; not owned
  mutable std::mutex mutex_;           // guards everything below
  fake_parsed_script script_;          // what to answer
  fake_parsed_counts counts_;          // what was asked
  std::vector<fake_parsed_add> adds_;  // every blocklet given, in order
  std::map<std::string, std::string> blocklet_data_;                    // plain bytes by key_of
  std::map<std::string, std::vector<fake_parsed_add>> blob_blocklets_;  // by tag
};

}  // namespace zn

#endif
