// A fake store engine for tests of the server side: its pools count what
// is asked of them and fail where the test says. The settings are a real
// settings object at its defaults, changed by the test's configure
// function. An opened pool begins sessions over one in-process store
// shared by all the engine's pools: BLOBs by tag (the store's tag width;
// the tag is the MD5 of the data repeated to that width), each with its
// bytes, reference count and header flags. Store streams append and accept
// a seek to their current end only; retrieve streams serve the bytes of a
// BLOB, and their asynchronous requests complete in issue order when next
// is called. Enough to serve the server's tests, nothing more.
//
// The parsed side of a session (zn_engine_parsed.h) answers code 7 unless
// a test installs one with set_parsed_side: zn_engine_parsed_testing.h
// holds a scriptable one over this fake's BLOBs.
//
// Misuse that a real engine could not survive (destroying an open pool,
// closing one that is not open, opening one twice) is counted in
// `misuses`, not asserted, so a test can show that its caller never does it.
//
// Thread safety: every member is read and written under the engine's mutex
// through the functions below; a test changes the failure codes and the
// configure function while no pool call runs.
#ifndef ZARNEL_ENGINE_ZN_ENGINE_TESTING_H
#define ZARNEL_ENGINE_ZN_ENGINE_TESTING_H

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/settings/zn_settings.h"

namespace zn {

// What the fake engine was asked, and what its pools did.
struct fake_engine_counts {
  int creates = 0;   // pools created
  int destroys = 0;  // pools destroyed
  int opens = 0;     // open calls (failed ones too)
  int closes = 0;    // close calls
  int attaches = 0;  // attach_observe calls
  int detaches = 0;  // detach_observe calls
  int misuses = 0;   // destroy while open, close while closed, open while open
  u32 last_recovery_mode = 0;
  u32 last_open_argument = 0;
  bool last_save = false;
  std::string last_root;           // root directory of the last pool created
  int sessions = 0;                // sessions begun
  int sessions_ended = 0;          // sessions ended
  int operation_starts = 0;        // operation_start calls
  u32 last_start_mode = ~0u;       // the last operation_start's access mode
  u32 last_start_operation = ~0u;  // its operation kind
  u32 last_start_wait = ~0u;       // its wait style
  int streams = 0;                 // store and retrieve streams created
  int streams_destroyed = 0;       // store and retrieve streams destroyed
  int cancels = 0;                 // store streams cancelled
  i64 statistics = 0;              // the sum of add_statistic amounts
  int queries = 0;                 // query_blob and query_blob_length calls
  int checks = 0;                  // retrieve streams' check_hash calls
  std::string last_check_digest;   // the digest the last one carried ("" for NULL)
};

// What a fake session does on the parsed side, installed by a test.
class fake_parsed_side_port {
 public:
  virtual ~fake_parsed_side_port() = default;
  virtual u64 create_parsed_store(const parsed_store_options& options, parsed_store_port** out) = 0;
  virtual u64 create_match(match_port** out) = 0;
  virtual u64 increment_reference_count(const u8* tag, u64 count, bool allow_corrupt,
                                        bool log_increment, bool keep,
                                        zn_operation_statistics* out) = 0;
  virtual u64 create_parsed_retrieval(const u8* tag, u64 compression_set, bool patterns,
                                      parsed_retrieval_port** out) = 0;
};

// One BLOB of the fake store.
struct fake_blob {
  std::string data;
  u64 references = 1;
  u32 flags = 0;  // ZN_BLOB_FLAG_*
};

class fake_store_engine final : public store_engine {
 public:
  // A code not 0 makes that port fail with it ("Fake <port> failure."); the
  // pool stays as it was (a failed open leaves it closed).
  struct failures {
    u32 create = 0;
    u32 open = 0;
    u32 close = 0;
    u32 attach = 0;
    u32 detach = 0;
    u32 session = 0;     // begin_session
    u32 statistics = 0;  // a store stream's operation_statistics
    u32 finish = 0;      // a store stream's finish
    u32 end = 0;         // a session's end (the session is freed all the same)
  };

  fake_store_engine() = default;

  const char* name() const override { return "fake"; }

  u64 create_pool(const char* root_directory, log_object*, pool_port** out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.creates++;
    counts_.last_root = root_directory ? root_directory : "";
    if (fail_.create) return es_create(fail_.create, "Fake create failure.");
    auto* p = new fake_pool(this, counts_.last_root);
    live_++;
    if (configure_) configure_(p->settings_);
    *out = p;
    return 0;
  }

  void set_failures(const failures& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = f;
  }
  // Called with each new pool's settings object.
  void set_configure(std::function<void(zn_settings*)> configure) {
    std::lock_guard<std::mutex> lock(mutex_);
    configure_ = std::move(configure);
  }
  fake_engine_counts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  // Retrieve streams made from now on hand out at most `most` bytes a read
  // (0: all that was asked), and nothing beyond offset `stall_at`, short of
  // the BLOB's end: an engine that falls short. A read starting at or past
  // `fail_at` fails with code 6 "Fake read failure." and moves nothing.
  void set_retrieve_reads(u64 most, u64 stall_at = ~0ull, u64 fail_at = ~0ull) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_most_ = most;
    read_stall_at_ = stall_at;
    read_fail_at_ = fail_at;
  }
  // Pools created and not yet destroyed.
  int live_pools() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }

  // The tag width of the store: that of settings at their defaults.
  static u64 tag_width() {
    zn_settings* defaults = zn_settings_create();
    const u64 width = zn_settings_get_tag_width(defaults);
    zn_settings_destroy(defaults);
    return width;
  }
  // The tag the store gives these bytes.
  static std::string tag_of(const std::string& data) {
    signature* sg = sg_create(SG_MD5);
    sg_add_block(sg, data.data(), data.size());
    u8 answer[16];
    sg_retrieve(sg, answer);
    sg_destroy(sg);
    std::string tag(tag_width(), '\0');
    for (size_t i = 0; i < tag.size(); i++) tag[i] = static_cast<char>(answer[i % 16]);
    return tag;
  }
  // Stores a BLOB (another reference when present); its tag.
  std::string put_blob(const std::string& data) {
    std::string tag = tag_of(data);
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = blobs_.try_emplace(tag, fake_blob{data, 1, 0});
    if (!fresh) it->second.references++;
    return tag;
  }
  // The BLOB of a tag; false when absent.
  bool get_blob(const std::string& tag, fake_blob* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blobs_.find(tag);
    if (it == blobs_.end()) return false;
    *out = it->second;
    return true;
  }
  // Changes one byte of the BLOB's data, its tag kept: damage that only a
  // check of the data against the tag finds.
  void flip(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blobs_.find(tag);
    if (it != blobs_.end() && !it->second.data.empty()) it->second.data[0] ^= 1;
  }
  void mark_corrupt(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blobs_.find(tag);
    if (it != blobs_.end()) it->second.flags |= ZN_BLOB_FLAG_CORRUPT;
  }
  // Runs `change` on the BLOB of a tag under the engine's mutex, creating
  // it (empty, no references) when absent and `create`; false when absent
  // and not created.
  bool change_blob(const std::string& tag, bool create,
                   const std::function<void(fake_blob*)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blobs_.find(tag);
    if (it == blobs_.end()) {
      if (!create) return false;
      it = blobs_.emplace(tag, fake_blob{std::string(), 0, 0}).first;
    }
    change(&it->second);
    return true;
  }
  // The parsed side of every session (NULL: code 7); not owned, it
  // outlives the sessions that use it.
  void set_parsed_side(fake_parsed_side_port* side) {
    std::lock_guard<std::mutex> lock(mutex_);
    parsed_side_ = side;
  }
  // What every pool's operation_logging answers (false until set).
  void set_operation_logging(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    operation_logging_ = on;
  }

 private:
  class fake_pool final : public pool_port {
   public:
    fake_pool(fake_store_engine* engine, std::string root)
        : engine_(engine), root_(std::move(root)), settings_(zn_settings_create()) {}
    friend class fake_store_engine;

    u64 open(u32 recovery_mode, u32 open_argument, log_object*) override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      auto& c = engine_->counts_;
      c.opens++;
      c.last_recovery_mode = recovery_mode;
      c.last_open_argument = open_argument;
      if (open_) c.misuses++;
      if (engine_->fail_.open) return es_create(engine_->fail_.open, "Fake open failure.");
      open_ = true;
      return 0;
    }
    u64 close(bool save, log_object*) override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      auto& c = engine_->counts_;
      c.closes++;
      c.last_save = save;
      if (!open_) c.misuses++;
      // A real close runs every step even when one fails: the pool ends
      // closed either way.
      open_ = false;
      if (engine_->fail_.close) return es_create(engine_->fail_.close, "Fake close failure.");
      return 0;
    }
    zn_settings* settings() override { return settings_; }
    const char* root_directory() const override { return root_.c_str(); }
    bool operation_logging() const override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      return engine_->operation_logging_;
    }
    u64 attach_observe(hx_observe_t* observe) override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->counts_.attaches++;
      if (engine_->fail_.attach) return es_create(engine_->fail_.attach, "Fake attach failure.");
      observe_ = observe;
      return 0;
    }
    u64 detach_observe() override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->counts_.detaches++;
      observe_ = nullptr;
      if (engine_->fail_.detach) return es_create(engine_->fail_.detach, "Fake detach failure.");
      return 0;
    }
    u64 begin_session(log_object*, session_port** out) override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      if (!open_) engine_->counts_.misuses++;
      if (engine_->fail_.session) return es_create(engine_->fail_.session, "Fake session failure.");
      engine_->counts_.sessions++;
      *out = new fake_session(engine_);
      return 0;
    }
    void destroy() override {
      {
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        engine_->counts_.destroys++;
        engine_->live_--;
        if (open_) engine_->counts_.misuses++;
      }
      delete this;
    }

   private:
    ~fake_pool() override { zn_settings_destroy(settings_); }

    fake_store_engine* engine_;       // the engine that counts for this pool
    std::string root_;                // as given to create_pool
    zn_settings* settings_;           // defaults, then the configure step; owned
    bool open_ = false;               // between a successful open and a close
    hx_observe_t* observe_{nullptr};  // attached observe object, not owned
  };

  static u64 blob_not_found(const std::string& tag) {
    std::string hex;
    char two[3];
    for (unsigned char c : tag) {
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    return es_create(ZN_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the zarnel.", hex.c_str());
  }

  class fake_store_stream final : public store_stream_port {
   public:
    explicit fake_store_stream(fake_store_engine* engine) : engine_(engine) {}
    u64 write(const void* data, u64 length) override {
      if (finished_) return es_create(ZN_ERROR_CALL_ORDER, "Fake stream is finished.");
      data_.append(static_cast<const char*>(data), length);
      return 0;
    }
    u64 write_partial(const void* data, u64 length, u64* written) override {
      *written = length;
      return write(data, length);
    }
    u64 write_blob_range(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt,
                         u64* written, bool* source_corrupt) override {
      *written = 0;
      *source_corrupt = false;
      fake_blob source;
      const std::string tag(reinterpret_cast<const char*>(source_tag), tag_width());
      if (!engine_->get_blob(tag, &source)) return blob_not_found(tag);
      const bool corrupt = (source.flags & ZN_BLOB_FLAG_CORRUPT) != 0;
      if (corrupt && !store_corrupt)
        return es_create(ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.");
      if (source_offset > source.data.size() || length > source.data.size() - source_offset)
        return es_create(ZN_ERROR_INVALID_ARGUMENT, "Range beyond the source BLOB.");
      data_.append(source.data, source_offset, length);
      *written = length;
      *source_corrupt = corrupt;
      return 0;
    }
    u64 seek(u64 offset) override {
      if (offset == data_.size()) return 0;
      return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
    }
    u64 tell() override { return data_.size(); }
    u64 length() override { return data_.size(); }
    u64 flush() override { return 0; }
    u64 get_tag(u8* tag) override {
      const std::string t = tag_of(data_);
      std::memcpy(tag, t.data(), t.size());
      return 0;
    }
    u64 finish(u8* tag) override {
      {
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        if (engine_->fail_.finish) return es_create(engine_->fail_.finish, "Fake finish failure.");
      }
      const std::string t = engine_->put_blob(data_);
      std::memcpy(tag, t.data(), t.size());
      finished_ = true;
      return 0;
    }
    u64 cancel() override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->counts_.cancels++;
      finished_ = true;
      return 0;
    }
    bool is_finished() override { return finished_; }
    u64 operation_statistics(zn_operation_statistics* out) override {
      {
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        if (engine_->fail_.statistics)
          return es_create(engine_->fail_.statistics, "Fake statistics failure.");
      }
      zn_operation_statistics_set(out, data_.size(), data_.size(), data_.size());
      return 0;
    }
    void destroy() override {
      {
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        engine_->counts_.streams_destroyed++;
        if (!finished_) engine_->counts_.cancels++;
      }
      delete this;
    }

   private:
    ~fake_store_stream() override = default;
    fake_store_engine* engine_;  // not owned
    std::string data_;           // written so far
    bool finished_ = false;      // finished or cancelled
  };

  class fake_retrieve_stream final : public retrieve_stream_port {
   public:
    fake_retrieve_stream(fake_store_engine* engine, fake_blob blob, u64 most, u64 stall_at,
                         u64 fail_at)
        : engine_(engine),
          blob_(std::move(blob)),
          most_(most),
          stall_at_(stall_at),
          fail_at_(fail_at) {}
    u64 read(void* buffer, u64 length, u64* count) override {
      *count = 0;
      if (position_ >= fail_at_) return es_create(ZN_ERROR_CORRUPTION, "Fake read failure.");
      if (most_ != 0) length = std::min(length, most_);
      length = std::min(length, stall_at_ > position_ ? stall_at_ - position_ : 0);
      *count = std::min<u64>(length, blob_.data.size() - position_);
      std::memcpy(buffer, blob_.data.data() + position_, *count);
      position_ += *count;
      return 0;
    }
    u64 seek(u64 offset) override {
      if (offset > blob_.data.size())
        return es_create(ZN_ERROR_INVALID_ARGUMENT, "Seek beyond the end of the BLOB.");
      position_ = offset;
      return 0;
    }
    u64 tell() override { return position_; }
    u64 length() override { return blob_.data.size(); }
    bool at_end() override { return position_ >= blob_.data.size(); }
    bool test_blob_flag(u32 flag) override { return (blob_.flags & flag) == flag; }
    u64 check_hash(const u8* digest) override {
      {
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        engine_->counts_.checks++;
        engine_->counts_.last_check_digest =
            digest ? std::string(reinterpret_cast<const char*>(digest), tag_width()) : "";
      }
      // A BLOB marked corrupt is one whose bytes no longer hash to its tag;
      // the digest is not compared.
      if (blob_.flags & ZN_BLOB_FLAG_CORRUPT)
        return es_create(ZN_ERROR_CORRUPTION, "The BLOB's data does not match its tag.");
      return 0;
    }
    u64 issue(retrieve_request* const* requests, u64 count) override {
      for (u64 i = 0; i < count; i++) {
        requests[i]->token = ++tokens_;
        pending_.push_back(requests[i]);
      }
      return 0;
    }
    u64 next(u32, retrieve_request** out) override {
      *out = nullptr;
      if (pending_.empty())
        return es_create(ZN_ERROR_INVALID_ARGUMENT, "No asynchronous request is outstanding.");
      retrieve_request* r = pending_.front();
      pending_.pop_front();
      if (cancelled_.erase(r->token)) {
        r->error = es_create(ZN_ERROR_CANCELLED, "Request cancelled.");
      } else {
        const u64 size = blob_.data.size();
        const u64 start = std::min(r->blob_offset, size);
        const u64 room = r->buffer.end - r->buffer.offset;
        const u64 n = std::min<u64>({r->length, size - start, room});
        std::memcpy(r->buffer.data + r->buffer.offset, blob_.data.data() + start, n);
        r->data_length = static_cast<u32>(n);
      }
      *out = r;
      return 0;
    }
    u64 cancel(u64 token) override {
      for (retrieve_request* r : pending_) {
        if (r->token == token) {
          cancelled_[token] = true;
          return 0;
        }
      }
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.",
                       static_cast<unsigned long>(token));
    }
    void destroy() override {
      {
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        engine_->counts_.streams_destroyed++;
      }
      delete this;
    }

   private:
    ~fake_retrieve_stream() override = default;
    fake_store_engine* engine_;              // not owned
    fake_blob blob_;                         // a copy taken at creation
    u64 most_;                               // most bytes a read hands out; 0: no limit
    u64 stall_at_;                           // reads give nothing beyond this offset
    u64 fail_at_;                            // reads from here fail
    u64 position_ = 0;                       // the read offset
    u64 tokens_ = 0;                         // the last token given
    std::deque<retrieve_request*> pending_;  // issued, in issue order; not owned
    std::map<u64, bool> cancelled_;          // tokens cancelled while pending
  };

  class fake_session final : public session_port {
   public:
    explicit fake_session(fake_store_engine* engine) : engine_(engine) {}
    u64 operation_start(u32 mode, u32 operation, u32 wait_style) override {
      {
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        engine_->counts_.operation_starts++;
        engine_->counts_.last_start_mode = mode;
        engine_->counts_.last_start_operation = operation;
        engine_->counts_.last_start_wait = wait_style;
      }
      if (in_operation_) return es_create(ZN_ERROR_CALL_ORDER, "Already in operation.");
      in_operation_ = true;
      return 0;
    }
    bool in_operation() override { return in_operation_; }
    u64 operation_finish() override {
      in_operation_ = false;
      return 0;
    }
    u64 find_blob(const u8* tag, blob_properties* out) override {
      const std::string t(reinterpret_cast<const char*>(tag), tag_width());
      fake_blob b;
      if (!engine_->get_blob(t, &b)) return blob_not_found(t);
      out->reference_count = b.references;
      out->length = b.data.size();
      out->header_flags = b.flags;
      out->lookup_flags = 0;
      return 0;
    }
    // A held BLOB sits in one cluster, number 1; an empty one in none.
    u64 query_blob(const u8* tag, blob_query* out) override {
      *out = blob_query{};
      count_query();
      const std::string t(reinterpret_cast<const char*>(tag), tag_width());
      fake_blob b;
      if (!engine_->get_blob(t, &b)) return 0;
      out->reference_count = static_cast<u32>(std::min<u64>(b.references, 0xFFFFFFFFu));
      out->length = b.data.size();
      out->flags = b.flags;
      if (!b.data.empty()) out->unique_clusters = out->lowest_cluster = out->highest_cluster = 1;
      return 0;
    }
    u64 query_blob_length(const u8* tag, bool* exists, u64* length) override {
      count_query();
      const std::string t(reinterpret_cast<const char*>(tag), tag_width());
      fake_blob b;
      *exists = engine_->get_blob(t, &b);
      *length = *exists ? b.data.size() : 0;
      return 0;
    }
    u64 add_statistic(u32, i64 amount) override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->counts_.statistics += amount;
      return 0;
    }
    u64 tag_width() override { return fake_store_engine::tag_width(); }
    u64 create_store_stream(const store_stream_options& options, hx_observe_t*,
                            store_stream_port** out) override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->counts_.streams++;
      engine_->last_options_ = options;
      *out = new fake_store_stream(engine_);
      return 0;
    }
    u64 create_retrieve_stream(const u8* tag, u32, hx_observe_t*,
                               retrieve_stream_port** out) override {
      const std::string t(reinterpret_cast<const char*>(tag), tag_width());
      fake_blob b;
      if (!engine_->get_blob(t, &b)) return blob_not_found(t);
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->counts_.streams++;
      *out = new fake_retrieve_stream(engine_, std::move(b), engine_->read_most_,
                                      engine_->read_stall_at_, engine_->read_fail_at_);
      return 0;
    }
    u64 create_parsed_store(const parsed_store_options& options, parsed_store_port** out) override {
      fake_parsed_side_port* side = engine_->parsed_side();
      return side ? side->create_parsed_store(options, out)
                  : session_port::create_parsed_store(options, out);
    }
    u64 create_match(match_port** out) override {
      fake_parsed_side_port* side = engine_->parsed_side();
      return side ? side->create_match(out) : session_port::create_match(out);
    }
    u64 increment_reference_count(const u8* tag, u64 count, bool allow_corrupt, bool log_increment,
                                  bool keep, zn_operation_statistics* out) override {
      fake_parsed_side_port* side = engine_->parsed_side();
      return side ? side->increment_reference_count(tag, count, allow_corrupt, log_increment, keep,
                                                    out)
                  : session_port::increment_reference_count(tag, count, allow_corrupt,
                                                            log_increment, keep, out);
    }
    u64 create_parsed_retrieval(const u8* tag, u64 compression_set, bool patterns,
                                parsed_retrieval_port** out) override {
      fake_parsed_side_port* side = engine_->parsed_side();
      return side ? side->create_parsed_retrieval(tag, compression_set, patterns, out)
                  : session_port::create_parsed_retrieval(tag, compression_set, patterns, out);
    }
    u64 end() override {
      u64 es = 0;
      {
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        engine_->counts_.sessions_ended++;
        if (engine_->fail_.end) es = es_create(engine_->fail_.end, "Fake end failure.");
      }
      delete this;
      return es;
    }

   private:
    ~fake_session() override = default;
    void count_query() {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->counts_.queries++;
    }
    fake_store_engine* engine_;  // not owned
    bool in_operation_ = false;  // between operation_start and operation_finish
  };

  mutable std::mutex mutex_;                      // guards everything below
  fake_engine_counts counts_;                     // what was asked
  failures fail_;                                 // ports set to fail
  std::function<void(zn_settings*)> configure_;   // applied to new pools
  int live_ = 0;                                  // pools created, not destroyed
  std::map<std::string, fake_blob> blobs_;        // the store, by tag bytes
  store_stream_options last_options_;             // of the last store stream created
  fake_parsed_side_port* parsed_side_ = nullptr;  // installed by a test; not owned
  u64 read_most_ = 0;                             // set_retrieve_reads
  u64 read_stall_at_ = ~0ull;                     // set_retrieve_reads
  u64 read_fail_at_ = ~0ull;                      // set_retrieve_reads
  bool operation_logging_ = false;                // set_operation_logging

  fake_parsed_side_port* parsed_side() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parsed_side_;
  }

 public:
  store_stream_options last_store_options() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_options_;
  }
};

// Registers an engine for one scope and takes it back at its end.
class scoped_store_engine {
 public:
  explicit scoped_store_engine(store_engine* engine) { zn_set_store_engine(engine); }
  ~scoped_store_engine() { zn_set_store_engine(nullptr); }
  scoped_store_engine(const scoped_store_engine&) = delete;
  scoped_store_engine& operator=(const scoped_store_engine&) = delete;
};

}  // namespace zn

#endif
