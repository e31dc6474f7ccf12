// The in-memory engine's sessions. See sim_memory_engine_session.h.
#include "tools/appliance/sim_memory_engine_session.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "tools/appliance/sim_memory_engine_parsed_store.h"
#include "tools/appliance/sim_memory_engine_retrieve.h"
#include "tools/appliance/sim_memory_engine_store.h"
#include "tools/appliance/sim_memory_engine_store_stream.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"

namespace vexa {
namespace memory {

namespace {

// Works as a thin front on a shared Store. Lookups turn the raw tag into a string key, take the
// store's mutex and read its map of BLOBs. The retrieve and parsed retrieval makers lock only to
// copy what the new port needs, above all a shared pointer to the BLOB's data, and build the port
// once the lock is released. The session's own changing state is a single flag that pairs
// operation_start with operation_finish; end() destroys the object.
class MemorySession final : public zn::session_port {
 public:
  explicit MemorySession(Store* store) : store_(store) {}

  // No access control: every mode, kind and wait style is taken alike.
  u64 operation_start(u32, u32, u32) override {
    // A second start is refused until operation_finish clears the flag; the operation already open
    // stays open.
    if (in_operation_) return es_create(ZN_ERROR_CALL_ORDER, "Already in operation.");
    in_operation_ = true;
    return 0;
  }
  bool in_operation() override { return in_operation_; }
  u64 operation_finish() override {
    // Finishing with no operation open also succeeds, as the flag is cleared without being tested.
    in_operation_ = false;
    return 0;
  }
  u64 find_blob(const u8* tag, zn::blob_properties* out) override {
    // The tag is raw bytes that may hold zeros, so its length is given rather than found; the
    // caller must pass at least tag_width readable bytes.
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    auto it = store_->blobs.find(t);
    if (it == store_->blobs.end()) return blob_not_found(t);
    out->reference_count = it->second.references;
    out->length = it->second.data->length;
    out->header_flags = it->second.flags;
    out->lookup_flags = 0;
    return 0;
  }
  // The cluster figures are those of the blocklets' synthetic cluster
  // numbers; 0 for a BLOB without blocklets of its own.
  u64 query_blob(const u8* tag, zn::blob_query* out) override {
    *out = zn::blob_query{};
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    store_->statistics[ZN_STAT_OP_QUERY_BLOB_COUNT]++;
    auto it = store_->blobs.find(t);
    // Unlike find_blob, an unknown tag is no error here: the caller gets success and the cleared
    // result, and the query has already been counted.
    if (it == store_->blobs.end()) return 0;
    // Held to the 32-bit maximum instead of wrapping: 4294967296 references are reported as
    // 4294967295, where a bare cast would give 0.
    out->reference_count = static_cast<u32>(std::min<u64>(it->second.references, 0xFFFFFFFFu));
    out->length = it->second.data->length;
    out->flags = it->second.flags;
    std::set<u32> clusters;
    // A range piece's slot indexes the BLOB's ranges, not the blocklet table, so it must not be
    // turned into a cluster number. The set drops duplicates and sorts: clusters 7, 3, 7 give 2
    // unique, lowest 3, highest 7.
    for (const Piece& p : it->second.data->pieces)
      if ((p.flags & kRange) == 0) clusters.insert(cluster_of(p.slot));
    if (!clusters.empty()) {
      out->unique_clusters = static_cast<u32>(clusters.size());
      out->lowest_cluster = *clusters.begin();
      out->highest_cluster = *clusters.rbegin();
    }
    return 0;
  }
  u64 query_blob_length(const u8* tag, bool* exists, u64* length) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    store_->statistics[ZN_STAT_OP_QUERY_BLOB_COUNT]++;
    auto it = store_->blobs.find(t);
    *exists = it != store_->blobs.end();
    *length = *exists ? it->second.data->length : 0;
    return 0;
  }
  u64 add_statistic(u32 id, i64 amount) override {
    std::lock_guard<std::mutex> g(store_->mu);
    // An id not seen before starts from zero, and a negative amount lowers the sum.
    store_->statistics[id] += amount;
    return 0;
  }
  u64 tag_width() override { return store_->tag_width; }
  u64 create_store_stream(const zn::store_stream_options& options, hx_observe_t*,
                          zn::store_stream_port** out) override {
    return make_store_stream(store_, options, out);
  }
  u64 create_retrieve_stream(const u8* tag, u32, hx_observe_t*,
                             zn::retrieve_stream_port** out) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::shared_ptr<const BlobData> data;
    u32 flags = 0;
    std::vector<Segment> segments;
    {
      // resolve() needs the mutex held. The segments stay readable after it is released because
      // blocklet bytes never move once entered.
      std::lock_guard<std::mutex> g(store_->mu);
      auto it = store_->blobs.find(t);
      if (it == store_->blobs.end()) return blob_not_found(t);
      data = it->second.data;
      flags = it->second.flags;
      // Covers the whole BLOB, placed from position 0; on an error no stream is made and *out is
      // left as it was.
      if (u64 es = store_->resolve(*data, 0, data->length, 0, &segments)) return es;
    }
    *out = make_retrieve_stream(store_, t, std::move(data), flags, std::move(segments));
    return 0;
  }
  u64 create_parsed_store(const zn::parsed_store_options& options,
                          zn::parsed_store_port** out) override {
    *out = make_parsed_store(store_, options);
    return 0;
  }
  u64 create_match(zn::match_port** out) override {
    *out = make_match(store_);
    return 0;
  }
  // The simulator keeps no operation log and flushes nothing: the log and
  // keep flags change nothing here.
  u64 increment_reference_count(const u8* tag, u64 count, bool allow_corrupt, bool, bool,
                                zn_operation_statistics* out) override {
    // Mode 2 is sequence tags. The mode is fixed when the store is made, so it can be tested
    // before taking the lock.
    if (store_->tag_mode == 2)
      return not_supported("This operation is not supported for Zarnels using BLOB sequence tags.");
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    auto it = store_->blobs.find(t);
    if (it == store_->blobs.end()) return blob_not_found(t);
    // Tested before the count changes, so a refused call leaves the references as they were.
    if ((it->second.flags & zn::ZN_BLOB_FLAG_CORRUPT) && !allow_corrupt)
      return es_create(ZN_ERROR_CORRUPTION, "Blob corrupt flag set.");
    it->second.references += count;
    // The bytes reported are those the new references stand for: 3 more references to a BLOB of
    // 1000 bytes give 3000. The caller may pass null to skip this.
    if (out != nullptr) zn_operation_statistics_set(out, it->second.data->length * count, 0, 0);
    return 0;
  }
  u64 create_parsed_retrieval(const u8* tag, u64, bool patterns,
                              zn::parsed_retrieval_port** out) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::shared_ptr<const BlobData> data;
    {
      // Only the lookup needs the lock; the shared pointer then keeps the data alive even if the
      // entry changes.
      std::lock_guard<std::mutex> g(store_->mu);
      auto it = store_->blobs.find(t);
      if (it == store_->blobs.end()) return blob_not_found(t);
      data = it->second.data;
    }
    // A stitched range has no blocklets of its own to offer.
    if (!data->ranges.empty())
      return not_supported("Parsed retrieval of a BLOB with stitched ranges is not supported.");
    *out = make_parsed_retrieval(store_, std::move(data), patterns);
    return 0;
  }
  // Nothing to make durable: the store lives in memory.
  u64 end() override {
    // The destructor is private, so a session is ended through here, and no member may be touched
    // after this line.
    delete this;
    return 0;
  }

 private:
  ~MemorySession() override = default;

  Store* const store_;         // not owned; lives with the engine
  bool in_operation_ = false;  // between operation_start and operation_finish
};

}  // namespace

zn::session_port* make_session(Store* store) { return new MemorySession(store); }

}  // namespace memory
}  // namespace vexa
