// The store-path rig: a local store's pool assembled for real over one
// root directory on the small profile, and streams that store parsed
// blocklets through a cluster view and the blocklet matcher as the store
// path does. For the tests and benchmarks of view/ and what stands on it.
// Header-only, no test framework, plain calls: a benchmark or a forked
// child may use it.
//
//   zn_view_testing::StorePool pool;
//   ASSERT_EQ(pool.open({}), "");             // a scratch root, Memory index
//   {
//     zn_view_testing::StoreStream stream(pool);
//     ASSERT_EQ(stream.open_error(), "");
//     zn_view_testing::StoreStream::Stored s;
//     ASSERT_EQ(take_text(stream.store(&blocklet, &s)), "");
//     ASSERT_EQ(take_text(stream.flush()), "");   // acknowledged from here
//   }                                             // clusters released
//   ASSERT_EQ(pool.close(), "");              // cache flushed, states saved
//   ASSERT_EQ(pool.open({pool.root()}), "");  // reopened: everything there
//
// A pool of root R (ending with '/'):
//   - settings: the defaults, the small profile with the cluster header
//     log's and queue's small sizes (settings/zn_settings_small_testing.h),
//     runs of 128 in the cluster table, the cluster cache index off, an
//     index of kIndexCycles cycles at least, a header cache of
//     kHeaderSlots clusters and a body cache of kBodySlots bodies; then the
//     options' configure step;
//   - states in R "states.dat": loaded at open when the file is there,
//     else the store is made (the cluster header log created) and the
//     states written at once; saved at close; statistics in memory;
//   - the quarantine store in R "quarantine";
//   - the blocklet index in R "index/" in the options' cache mode;
//   - the cluster cache over R (header log, table, body tree, allocator),
//     started at open;
//   - the master journal in R "journal/";
//   - a zn_zarnel record naming them (no BLOB tree, no filter).
// Close flushes and frees them in the reverse order. A pool may be opened
// again after a close, over the same root or another; the scratch root it
// made is removed when the pool object goes.
//
// A stream borrows a session journal from the master journal and has its
// own cluster view over the pool's cache, a scratch array for the matcher
// and an unlimited budget. It holds no cluster between calls, so streams
// on other threads never wait for an idle one.
//
// Thread safety: a pool is opened and closed by one thread while no stream
// exists; streams may run at once, each on one thread at a time. log_text
// and the captured lines are read while no stream runs.
#ifndef ZARNEL_VIEW_ZN_STORE_RIG_TESTING_H
#define ZARNEL_VIEW_ZN_STORE_RIG_TESTING_H

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/standin/zn_cluster_standin.h"
#include "zarnel/standin/zn_matcher_standin.h"
#include "zarnel/standin/zn_pool_standin.h"

namespace zn_view_testing {

// The text of an error stack, which it frees ("" for 0).
inline std::string take_text(u64 es) {
  if (es == 0) return "";
  std::string text = std::string(es_text(es, 3)) + " (code " + std::to_string(es_code(es)) + ")";
  es_free(es);
  return text;
}

// What the rig's small profile sets beyond settings/zn_settings_small_testing.h.
inline constexpr i64 kIndexCycles = 8;   // IndexMinSize in small-profile cycles
inline constexpr u32 kHeaderSlots = 64;  // clusters the header cache holds
inline constexpr u32 kBodySlots = 16;    // bodies the body cache holds

// How a pool is opened.
struct StoreRigOptions {
  // A directory ending in '/', made when missing; empty: the pool makes a
  // scratch one in memory (on a real disk when /dev/shm is none) at its
  // first open and removes it when the pool object goes.
  std::string root;
  u32 index_mode = ZN_CACHE_MODE_MEMORY;  // ZN_CACHE_MODE_MEMORY or _HYBRID
  std::function<void(zn_settings*)> configure;  // after the small profile; may be empty
};

class StorePool {
 public:
  StorePool() { file_initialise(); }
  ~StorePool();
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // Creates or reopens the pool over options.root: "" or the text of the
  // first failure (nothing stays open then). REQUIRES: not open.
  std::string open(const StoreRigOptions& options);
  // Flushes the cache, closes the index and the master journal, saves the
  // states and frees everything: "" or the first error's text (everything
  // is freed all the same). REQUIRES: no stream exists. Closed: "".
  std::string close();
  bool is_open() const { return cache_ != nullptr; }

  // What the pool holds; valid from open to close.
  zn_zarnel* pool() { return &record_; }
  zn_settings* settings() { return settings_; }
  zn_statistics* statistics() { return statistics_; }
  zn_states* states() { return states_; }
  zn_index* index() { return index_; }
  zn_cluster_cache* cache() { return cache_; }
  zn_master_journal* master_journal() { return master_journal_; }
  hx_quarantine* quarantine() { return quarantine_; }
  // The root of the last open, ending with '/'; kept after close.
  const std::string& root() const { return root_; }
  // Whether the last open made the store (no states file was there).
  bool created() const { return created_; }

  // The log every part of the pool writes to, and what it holds: one line
  // per message, "<level> <text>".
  log_object* log() const { return log_.get(); }
  zn_cluster_testing::Log& captured() { return log_; }
  std::string log_text() const;

  // The hash of `length` bytes with the pool's hash function, as a
  // blocklet hash.
  zn_blocklet_hash hash(const void* data, u64 length) const;

 private:
  u64 open_parts(const StoreRigOptions& options);
  u64 free_parts();

  zn_cluster_testing::Log log_;                  // the captured log
  std::string scratch_;                          // the root this pool made; "" none
  std::string root_;                             // ending with '/'
  bool created_ = false;                         // the last open made the store
  zn_settings* settings_ = nullptr;              // owned while open
  zn_statistics* statistics_ = nullptr;          // owned while open
  zn_states* states_ = nullptr;                  // owned while open
  hx_quarantine* quarantine_ = nullptr;          // owned while open
  zn_index* index_ = nullptr;                    // owned while open
  zn_cluster_cache* cache_ = nullptr;            // owned while open
  zn_master_journal* master_journal_ = nullptr;  // owned while open
  zn_zarnel record_;                             // names the above while open
};

class StoreStream {
 public:
  // A session journal from the pool's master journal and a view over its
  // cache; open_error says whether they are there. REQUIRES: pool open.
  explicit StoreStream(StorePool& pool);
  // Releases the view's clusters, destroys the view and gives the session
  // journal back (what it still lists stays journaled).
  ~StoreStream();
  StoreStream(const StoreStream&) = delete;
  StoreStream& operator=(const StoreStream&) = delete;

  // "" when the stream is ready, else why not.
  const std::string& open_error() const { return error_; }
  zn_cluster_view* view() { return view_; }
  zn_session_journal* journal() { return journal_; }

  struct Stored {
    bool deduplicated = false;  // a reference was added to a stored copy
    u32 cluster = 0;            // where the blocklet is
    u32 index = 0;              // its entry in that cluster's table
    bool collision = false;     // the hash is stored with other data
    bool unavailable = false;   // a lookup could not decide (budget, busy)
  };
  // Stores one parsed blocklet the way the store path does: matched with
  // methods 15 under the hash's cycle lock, a reference added when found;
  // else the view's store cluster (dedupe on) takes it, or a reference
  // when it holds the hash already, the index entry added under the lock
  // and the cluster released when full; the lock's stale entries go at
  // its unlock. Holds no cluster on return. 0 or an error stack.
  u64 store(const zn_parsed_blocklet* blocklet, Stored* out);
  // The acknowledgement: zn_cluster_view_flush.
  u64 flush();

  struct Found {
    bool found = false;  // the index led to a cluster holding the hash
    u32 cluster = 0;
    u32 index = 0;
    u32 references = 0;     // the blocklet's reference count
    u32 flags = 0;          // its table flags
    std::vector<u8> data;   // its bytes, plain, read through the view
  };
  // Looks `hash` up through the index (the matcher's hash path, methods 2
  // and 8, any length) and reads the blocklet back through the view.
  u64 find(const u8* hash, Found* out);

 private:
  StorePool& pool_;
  std::string error_;                       // see open_error
  zn_session_journal* journal_ = nullptr;   // owned
  zn_cluster_view* view_ = nullptr;         // owned
  zn_blob_budget* budget_ = nullptr;        // owned, unlimited
  array_t* scratch_ = nullptr;              // the matcher's candidates (u32)
};

// ------------------------------------------------------------------ StorePool

inline StorePool::~StorePool() {
  close();
  if (!scratch_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
}

inline std::string StorePool::open(const StoreRigOptions& options) {
  HX_ASSERT(!is_open(), "Store pool is already open.");
  const u64 es = open_parts(options);
  if (es == 0) return "";
  const std::string text = take_text(es);
  if (u64 freed = free_parts()) es_free(freed);
  return text;
}

inline u64 StorePool::open_parts(const StoreRigOptions& options) {
  (void)options;
  return es_create(ZN_ERROR_NOT_FOUND, "Store pool: not yet.");
}

inline u64 StorePool::free_parts() { return 0; }

inline std::string StorePool::close() { return take_text(free_parts()); }

inline std::string StorePool::log_text() const {
  std::string out;
  for (const auto& line : log_.lines()) out += std::to_string(line.first) + " " + line.second + "\n";
  return out;
}

inline zn_blocklet_hash StorePool::hash(const void* data, u64 length) const {
  zn_blocklet_hash out{};
  (void)data;
  (void)length;
  return out;
}

// ------------------------------------------------------------------ StoreStream

inline StoreStream::StoreStream(StorePool& pool) : pool_(pool) { error_ = "Store stream: not yet."; }

inline StoreStream::~StoreStream() {}

inline u64 StoreStream::store(const zn_parsed_blocklet*, Stored* out) {
  *out = Stored{};
  return es_create(ZN_ERROR_NOT_FOUND, "Store stream: not yet.");
}

inline u64 StoreStream::flush() { return es_create(ZN_ERROR_NOT_FOUND, "Store stream: not yet."); }

inline u64 StoreStream::find(const u8*, Found* out) {
  *out = Found{};
  return es_create(ZN_ERROR_NOT_FOUND, "Store stream: not yet.");
}

}  // namespace zn_view_testing

#endif
