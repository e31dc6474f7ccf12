// vexa-sim's in-memory store engine: the engine, its pools and the
// figures and test hooks it offers. See sim_memory_engine.h; the other
// subjects are in the files its map names.
#include "tools/appliance/sim_memory_engine.h"

#include <algorithm>
#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "tools/appliance/sim_memory_engine_session.h"
#include "tools/appliance/sim_memory_engine_store.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_settings.h"

namespace vexa {

using memory::BlobData;
using memory::Segment;
using memory::Store;

// Pools are light handles onto stores that the engine keeps in a map by root text, while figures
// and test hooks reach into those stores directly. create_pool finds or makes the store, and a
// pool must be opened before begin_session passes that store to a session. The engine's mutex
// covers the map and the open and close counts, and each store's own mutex covers its contents.
// Hooks and figures release the first before taking the second. Pools keep plain pointers to
// engine and store, so the engine has to outlive their use.
class MemoryPool final : public zn::pool_port {
 public:
  MemoryPool(MemoryEngine* engine, Store* store, std::string root, zn_settings* settings)
      : engine_(engine), store_(store), root_(std::move(root)), settings_(settings) {}

  u64 open(u32, u32, log_object*) override {
    std::lock_guard<std::mutex> g(mu_);
    // The flag belongs to this pool, not to the store: two pools made for one root can both be
    // open, and only a second open of the same pool is refused.
    if (open_) return es_create(ZN_ERROR_BUSY, "The store \"%s\" is already open.", root_.c_str());
    open_ = true;
    // The pool's mutex is taken before the engine's, here and in close(). Code that needs both
    // must keep this order or risk a deadlock.
    std::lock_guard<std::mutex> e(engine_->mu_);
    engine_->opens_++;
    return 0;
  }
  // The data stays with the engine's store: a later pool for the root
  // finds it again.
  u64 close(bool, log_object*) override {
    std::lock_guard<std::mutex> g(mu_);
    // Closing a pool that is not open succeeds without being counted, so closes_ never runs ahead
    // of opens_.
    if (!open_) return 0;
    open_ = false;
    std::lock_guard<std::mutex> e(engine_->mu_);
    engine_->closes_++;
    return 0;
  }
  zn_settings* settings() override { return settings_; }
  const char* root_directory() const override { return root_.c_str(); }
  // The store publishes no values of its own: the link is only kept.
  u64 attach_observe(hx_observe_t* observe) override {
    std::lock_guard<std::mutex> g(mu_);
    observe_ = observe;
    return 0;
  }
  u64 detach_observe() override {
    std::lock_guard<std::mutex> g(mu_);
    observe_ = nullptr;
    return 0;
  }
  u64 begin_session(log_object*, zn::session_port** out) override {
    std::lock_guard<std::mutex> g(mu_);
    // Checked only when the session is made: close() merely clears the flag and does not reach
    // sessions already handed out.
    if (!open_)
      return es_create(ZN_ERROR_CALL_ORDER, "The store \"%s\" is not open.", root_.c_str());
    *out = memory::make_session(store_);
    return 0;
  }
  // The destructor is private, so this is the one way to free a pool from outside. The pool's
  // store and its data are left untouched.
  void destroy() override { delete this; }

 private:
  ~MemoryPool() override { zn_settings_destroy(settings_); }

  MemoryEngine* engine_;            // the engine that made it
  Store* store_;                    // the root's store; lives with the engine
  const std::string root_;          // the root directory as given
  zn_settings* const settings_;     // the template with the store's id; owned
  std::mutex mu_;                   // guards the two fields below
  bool open_ = false;               // between a successful open and close
  hx_observe_t* observe_{nullptr};  // the attached observe object, not owned
};

MemoryEngine::MemoryEngine(zn_settings* settings) : settings_(settings) {}

MemoryEngine::~MemoryEngine() { zn_settings_destroy(settings_); }

u64 MemoryEngine::create_pool(const char* root_directory, log_object*, zn::pool_port** out) {
  std::string root = root_directory != nullptr ? root_directory : "";
  // Each pool gets its own copy of the template, since the pool destroys its settings when it
  // goes.
  zn_settings* s = zn_settings_create();
  zn_settings_copy(settings_, s);
  Store* store = nullptr;
  {
    // Held from lookup to creation, so two threads asking for a new root at once end up with one
    // store and one repository id.
    std::lock_guard<std::mutex> g(mu_);
    // The key is the text as given, with no path clean-up: "/a" and "/a/" are two stores.
    // operator[] adds an empty slot for a new root, which the null test then fills.
    std::unique_ptr<Store>& slot = stores_[root];
    if (!slot) {
      zn_settings* own = zn_settings_create();
      zn_settings_copy(settings_, own);
      zn_settings_set_repository_id(own, zn_settings_new_repository_id());
      slot.reset(new Store(zn_settings_get_repository_id(own), own));
    }
    store = slot.get();
    // Needed for a root seen before as well: the copy came from the template, which does not carry
    // the id drawn for this store.
    zn_settings_set_repository_id(s, store->repository_id);
  }
  *out = new MemoryPool(this, store, root, s);
  return 0;
}

size_t MemoryEngine::store_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return stores_.size();
}

uint64_t MemoryEngine::repository_id(const std::string& root) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = stores_.find(root);
  return it == stores_.end() ? 0 : it->second->repository_id;
}

// Uses find, not operator[], so asking about an unknown root adds no slot. The pointer stays good
// after the unlock because nothing removes a store from the map while the engine lives.
Store* MemoryEngine::find_store(const std::string& root) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = stores_.find(root);
  return it == stores_.end() ? nullptr : it->second.get();
}

uint64_t MemoryEngine::blocklet_count(const std::string& root) const {
  Store* s = find_store(root);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  return s->table.live;
}

uint64_t MemoryEngine::blob_count(const std::string& root) const {
  Store* s = find_store(root);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  return s->blobs.size();
}

int64_t MemoryEngine::statistic(const std::string& root, uint32_t id) const {
  Store* s = find_store(root);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->statistics.find(id);
  return it == s->statistics.end() ? 0 : it->second;
}

bool MemoryEngine::mark_corrupt(const std::string& root, const std::string& tag) {
  Store* s = find_store(root);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->blobs.find(tag);
  if (it == s->blobs.end()) return false;
  it->second.flags |= zn::ZN_BLOB_FLAG_CORRUPT;
  return true;
}

// Replaces whatever is left of an earlier hook instead of adding to it: a count of 5 followed by a
// count of 2 leaves 2.
bool MemoryEngine::set_match_hook(const std::string& root, zn::match_answer answer,
                                  uint64_t count) {
  Store* s = find_store(root);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> g(s->mu);
  s->hook_answer = answer;
  s->hook_count = count;
  return true;
}

bool MemoryEngine::lose_matched(const std::string& root, uint64_t count) {
  Store* s = find_store(root);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> g(s->mu);
  s->lose_count = count;
  return true;
}

// A snapshot in root order. A store made after it is taken is missed by the caller's loop.
std::vector<Store*> MemoryEngine::all_stores() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Store*> out;
  for (const auto& s : stores_) out.push_back(s.second.get());
  return out;
}

// Every store gets the full count: with 3 stores and a count of 5, up to 15 answers can change.
// Stores are locked one after another, so the hook does not take effect everywhere at once.
size_t MemoryEngine::set_match_hook_everywhere(zn::match_answer answer, uint64_t count) {
  const std::vector<Store*> stores = all_stores();
  for (Store* s : stores) {
    std::lock_guard<std::mutex> g(s->mu);
    s->hook_answer = answer;
    s->hook_count = count;
  }
  return stores.size();
}

size_t MemoryEngine::lose_matched_everywhere(uint64_t count) {
  const std::vector<Store*> stores = all_stores();
  for (Store* s : stores) {
    std::lock_guard<std::mutex> g(s->mu);
    s->lose_count = count;
  }
  return stores.size();
}

// Fails when there is no store yet, even for a count of 0. The error text is written only then.
bool MemoryEngine::hook_matches(zn::match_answer answer, uint64_t count, std::string* error) {
  if (set_match_hook_everywhere(answer, count) != 0) return true;
  *error = "no store to hook";
  return false;
}

bool MemoryEngine::hook_lost_blocklets(uint64_t count, std::string* error) {
  if (lose_matched_everywhere(count) != 0) return true;
  *error = "no store to hook";
  return false;
}

// Figures agree within a store but are not one moment across stores. A blocklet held by two stores
// counts in both.
MemoryEngine::Totals MemoryEngine::totals() const {
  Totals t;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    t.stores++;
    t.blobs += s->blobs.size();
    t.blocklets += s->table.live;
    t.unique_bytes += s->table.live_bytes;
  }
  return t;
}

size_t MemoryEngine::mark_corrupt_everywhere(const std::string& tag) {
  size_t marked = 0;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end()) continue;
    it->second.flags |= zn::ZN_BLOB_FLAG_CORRUPT;
    // Counts holders, including one whose BLOB was already marked.
    marked++;
  }
  return marked;
}

size_t MemoryEngine::flip_everywhere(const std::string& tag) {
  size_t flipped = 0;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end() || it->second.data->length == 0) continue;
    // Blocklet bytes are shared with every BLOB that holds them: the BLOB
    // gets bytes of its own instead (read in place of its pieces), one of
    // them changed.
    std::vector<Segment> segments;
    const BlobData& old = *it->second.data;
    // A BLOB that cannot be resolved is skipped and not counted; the error is freed here because
    // it goes no further.
    if (u64 es = s->resolve(old, 0, old.length, 0, &segments)) {
      es_free(es);
      continue;
    }
    // The byte changed is the middle one: for a length of 5, index 2. Since XOR toggles its lowest
    // bit, a second flip of the same BLOB puts it back.
    auto bytes = std::make_shared<std::string>(old.length, '\0');
    memory::copy_segments(segments, 0, old.length, reinterpret_cast<u8*>(bytes->data()));
    (*bytes)[bytes->size() / 2] ^= 0x01;
    // A fresh BlobData is made instead of editing the old one, so anything still sharing the old
    // one sees unchanged bytes.
    auto data = std::make_shared<BlobData>(old);
    data->rebuilt = std::move(bytes);
    // This may free what `old` refers to, so it has to come after the last use of `old`.
    it->second.data = std::move(data);
    flipped++;
  }
  return flipped;
}

bool MemoryEngine::find_blob_anywhere(const std::string& tag, BlobInfo* out) const {
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end()) continue;
    *out = BlobInfo{it->second.references, it->second.data->length, it->second.flags};
    return true;
  }
  return false;
}

bool MemoryEngine::read_blob_anywhere(const std::string& tag, uint64_t offset, uint64_t length,
                                      unsigned char* out, uint64_t* got) const {
  *got = 0;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end()) continue;
    const BlobData& blob = *it->second.data;
    // The offset is clamped first so that the subtraction below cannot wrap. For a BLOB of 10
    // bytes, offset 8 and length 5 give 2 bytes; offset 20 gives 0 bytes and still returns true.
    const u64 from = std::min<u64>(offset, blob.length);
    const u64 n = std::min<u64>(length, blob.length - from);
    std::vector<Segment> segments;
    // A failure ends the search without trying later stores, and *got stays 0.
    if (u64 es = s->resolve(blob, from, n, 0, &segments)) {
      es_free(es);
      return false;
    }
    // `out` needs room for n bytes, which is never more than `length`.
    memory::copy_segments(segments, 0, n, out);
    *got = n;
    return true;
  }
  return false;
}

uint64_t MemoryEngine::opens() const {
  std::lock_guard<std::mutex> g(mu_);
  return opens_;
}

// Read apart from opens(), so the two may not match while pools are in use: after opens() returns
// 1, a second pool can open and both close, and this returns 2.
uint64_t MemoryEngine::closes() const {
  std::lock_guard<std::mutex> g(mu_);
  return closes_;
}

}  // namespace vexa
