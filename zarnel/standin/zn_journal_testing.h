// A fake session journal for the tests of what records BLOBs and clusters
// in it (the parsed store's finish, the deletion): the journal's states
// kept as the real one keeps them, its refusals of an unbalanced record,
// the records in the order written, and an injected failure of the next
// durable write. Header-only; a test registers it for its scope:
//
//   zn_journal_testing::FakeSessionJournal journal(tag_width);
//   zn::scoped_standin_fake<zn::journal_standin_fake> on(&journal);
//
// States: a BLOB is open from its open record to its close record, then
// closed (reopening a closed one writes no new entry); a cluster is open
// from open_clusters to its close, then closed until discarded. The open
// count counts open BLOBs and clusters; the store that leaves it above 0
// left a record unbalanced. The fake keeps one journal whatever handle is
// passed, so a BLOB open twice is a fault; a test whose sessions store the
// same tag at once (each in its own journal, in a real pool) calls
// share_sessions() first, and then a tag's opens and closes are counted.
//
// Thread safety: one mutex over everything.
#ifndef ZARNEL_STANDIN_ZN_JOURNAL_TESTING_H
#define ZARNEL_STANDIN_ZN_JOURNAL_TESTING_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/standin/zn_journal_standin.h"

namespace zn_journal_testing {

using Tag = std::vector<u8>;

class FakeSessionJournal final : public zn::journal_standin_fake {
 public:
  explicit FakeSessionJournal(u32 tag_width) : tag_width_(tag_width) {}
  FakeSessionJournal(const FakeSessionJournal&) = delete;
  FakeSessionJournal& operator=(const FakeSessionJournal&) = delete;

  // ------------------------------------------------------------ views and knobs

  // The records written, in order: "open blob <hex>", "close blob <hex>",
  // "open cluster <n>", "close cluster <n>", "discard cluster <n>".
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  u64 open_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_count_;
  }
  bool blob_open(const Tag& tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blobs_.find(tag);
    return it != blobs_.end() && it->second;
  }
  // Clusters recorded and not discarded, open or closed.
  std::vector<u32> clusters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<u32> out;
    for (const auto& [n, open] : clusters_) out.push_back(n);
    return out;
  }
  // Several sessions' stores of one tag may overlap (see above).
  void share_sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_ = true;
  }
  // The next `times` durable writes (open records) fail with `code` and
  // change nothing.
  void fail_next(u32 code, u32 times = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_code_ = code;
    fail_times_ = times;
  }

  // ------------------------------------------------------------ the stand-ins' answers

  u64 open_blob(zn_session_journal*, log_object*, const u8* tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Tag t(tag, tag + tag_width_);
    auto it = blobs_.find(t);
    if (shared_ && it != blobs_.end() && it->second) {
      ++shared_opens_[t];
      ++open_count_;
      return 0;
    }
    HX_ASSERT(it == blobs_.end() || !it->second, "BLOB is already open.");
    if (it == blobs_.end()) {
      if (u64 es = injected()) return es;
      records_.push_back("open blob " + hex(t));
    }
    blobs_[t] = true;
    ++open_count_;
    return 0;
  }
  u64 close_blob(zn_session_journal*, log_object*, const u8* tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Tag t(tag, tag + tag_width_);
    auto it = blobs_.find(t);
    HX_ASSERT(it != blobs_.end() && it->second, "BLOB is not open.");
    HX_ASSERT(open_count_ > 0, "Open count is too low.");
    if (shared_opens_[t] > 0) {
      --shared_opens_[t];
      --open_count_;
      return 0;
    }
    it->second = false;
    --open_count_;
    records_.push_back("close blob " + hex(t));
    return 0;
  }
  u64 open_clusters(zn_session_journal*, log_object*, const array_t* numbers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<u32> list = numbers_of(numbers);
    for (u32 n : list) {
      auto it = clusters_.find(n);
      HX_ASSERT(it == clusters_.end() || !it->second, "Cluster is already open.");
    }
    if (u64 es = injected()) return es;
    for (u32 n : list) {
      if (clusters_.find(n) == clusters_.end())
        records_.push_back("open cluster " + std::to_string(n));
      clusters_[n] = true;
      ++open_count_;
    }
    return 0;
  }
  u64 close_cluster(zn_session_journal*, log_object*, u32 number) override {
    std::lock_guard<std::mutex> lock(mutex_);
    close_locked(number);
    return 0;
  }
  u64 close_clusters(zn_session_journal*, log_object*, const array_t* numbers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (u32 n : numbers_of(numbers)) close_locked(n);
    return 0;
  }
  void discard_clusters(zn_session_journal*, const array_t* numbers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (u32 n : numbers_of(numbers)) {
      auto it = clusters_.find(n);
      if (it == clusters_.end() || it->second) continue;
      clusters_.erase(it);
      records_.push_back("discard cluster " + std::to_string(n));
    }
  }

 private:
  // REQUIRES: mutex_ held.
  void close_locked(u32 number) {
    auto it = clusters_.find(number);
    HX_ASSERT(it != clusters_.end() && it->second, "Cluster not open.");
    HX_ASSERT(open_count_ > 0, "Open count too low.");
    it->second = false;
    --open_count_;
    records_.push_back("close cluster " + std::to_string(number));
  }
  // REQUIRES: mutex_ held.
  u64 injected() {
    if (fail_times_ == 0) return 0;
    --fail_times_;
    return es_create(fail_code_, "Fake journal: injected failure.");
  }
  static std::vector<u32> numbers_of(const array_t* numbers) {
    HX_ASSERT(array_get_element_size(numbers) == sizeof(u32), "Not an array of cluster numbers.");
    std::vector<u32> out(array_get_length(numbers));
    for (u64 i = 0; i < out.size(); ++i)
      out[i] = *static_cast<const u32*>(array_get_element(numbers, i));
    return out;
  }
  static std::string hex(const Tag& t) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (u8 b : t) {
      s += digits[b >> 4];
      s += digits[b & 15];
    }
    return s;
  }

  const u32 tag_width_;               // bytes of a BLOB tag
  mutable std::mutex mutex_;          // guards everything below
  std::map<Tag, bool> blobs_;         // tag -> open
  bool shared_ = false;               // share_sessions() called
  std::map<Tag, u32> shared_opens_;   // tag -> opens beyond the first (shared_)
  std::map<u32, bool> clusters_;      // number -> open; closed ones until discarded
  u64 open_count_ = 0;                // open BLOBs and clusters
  std::vector<std::string> records_;  // in the order written
  u32 fail_code_ = 0;                 // code of the injected failures
  u32 fail_times_ = 0;                // durable writes still to fail
};

}  // namespace zn_journal_testing

#endif
