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
//   StoreRigOptions again;
//   again.root = pool.root();
//   ASSERT_EQ(pool.open(again), "");          // reopened: everything there
//
// A pool of root R (ending with '/'):
//   - settings: the defaults, the small profile with the cluster header
//     log's and queue's small sizes (settings/zn_settings_small_testing.h),
//     runs of 128 in the cluster table with a cache of
//     kClusterTableCacheSize bytes, the cluster cache index off, an index
//     of kIndexCycles cycles at least, a header cache of kHeaderSlots
//     clusters and a body cache of kBodySlots bodies; then the options'
//     configure step;
//   - states in R "admin/states.dat" (the pool object's path; "admin/"
//     made at open): loaded at open when the file is there, else the store
//     is made (the cluster header log created) and the states written at
//     once; saved at close; statistics in memory (saved to R
//     "admin/statistics.dat" only by a transaction's flush);
//   - the quarantine store in R "quarantine";
//   - the blocklet index in R "index/" in the options' cache mode;
//   - the cluster cache over R (header log, table, body tree, allocator),
//     started at open;
//   - the master journal in R "journal/", whose leftover lists (what an
//     earlier run left unacknowledged) open leaves for the caller to read
//     and clear (zn_master_journal_clear);
//   - the pool object (pool/zn_zarnel.h, zn_zarnel_create over R) with
//     the settings above, naming them and an access object of its own (no
//     BLOB tree, no filter, no retrieve queue), its hash width and function
//     filled from the settings; a local transaction may be made on it.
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
// exists; streams may run at once, each on one thread at a time. Every
// line is captured under the log's own mutex, but the reads (log_text,
// captured) take none: read while nothing logs, which is certain only
// once the pool is closed (the cache's writer thread logs too).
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

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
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
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/view/zn_cluster_view.h"
#include "testsupport/scratch_dir.h"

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
// The cluster table's cache in bytes: 256 runs of 128 clusters. The
// default (a MiB, 65536 runs) is set up at every open and took most of an
// open's time.
inline constexpr i64 kClusterTableCacheSize = 4096;

// How a pool is opened.
struct StoreRigOptions {
  // A directory ending in '/', made when missing; empty: the pool makes a
  // scratch one in memory (on a real disk when /dev/shm is none) at its
  // first open and removes it when the pool object goes.
  std::string root;
  u32 index_mode = ZN_CACHE_MODE_MEMORY;        // ZN_CACHE_MODE_MEMORY or _HYBRID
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
  zn_zarnel* pool() { return record_; }
  zn_settings* settings() { return settings_; }
  zn_statistics* statistics() { return statistics_; }
  zn_states* states() { return states_; }
  zn_index* index() { return index_; }
  zn_cluster_cache* cache() { return cache_; }
  zn_master_journal* master_journal() { return master_journal_; }
  hx_quarantine* quarantine() { return quarantine_; }
  zn_access* access() { return access_; }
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

  static constexpr i64 kQuarantineQuota = 1 << 30;  // bytes

  zn_cluster_testing::Log log_;                  // the captured log
  std::string scratch_;                          // the root this pool made; "" none
  std::string root_;                             // ending with '/'
  bool created_ = false;                         // the last open made the store
  bool opened_ = false;                          // open succeeded; close saves the states
  zn_settings* settings_ = nullptr;              // the pool object's, while open
  zn_statistics* statistics_ = nullptr;          // owned while open
  zn_states* states_ = nullptr;                  // owned while open
  hx_quarantine* quarantine_ = nullptr;          // owned while open
  zn_index* index_ = nullptr;                    // owned while open
  zn_cluster_cache* cache_ = nullptr;            // owned while open
  zn_master_journal* master_journal_ = nullptr;  // owned while open
  zn_access* access_ = nullptr;                  // owned while open
  zn_zarnel* record_ = nullptr;                  // owned while open; names the above
};

class StoreStream {
 public:
  // A session journal from the pool's master journal and a view over its
  // cache; open_error says whether they are there. REQUIRES: pool open.
  explicit StoreStream(StorePool& pool);
  // close, when not done yet.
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
  // REQUIRES (here and for flush and find): open_error() is "".
  u64 store(const zn_parsed_blocklet* blocklet, Stored* out);
  // The acknowledgement: zn_cluster_view_flush.
  u64 flush();
  // Releases the view's clusters, destroys the view, flushes the session
  // journal (its closed clusters written and removed) and gives it back:
  // the first error (after a failure the journal keeps what it lists). The
  // destructor does it when not done (its error then goes to the pool's
  // log at Error). Idempotent.
  u64 close();

  struct Found {
    bool found = false;  // the index led to a cluster holding the hash
    u32 cluster = 0;
    u32 index = 0;
    u32 references = 0;    // the blocklet's reference count
    u32 flags = 0;         // its table flags
    std::vector<u8> data;  // its bytes, plain, read through the view
  };
  // Looks `hash` up through the index (the matcher's hash path, methods 2
  // and 8, any length) and reads the blocklet back through the view.
  u64 find(const u8* hash, Found* out);

 private:
  // The part of store after a miss: under `lock`, into the view's store
  // cluster, which *held names while checked out.
  u64 store_new(const zn_parsed_blocklet* blocklet, zn_cycle_lock* lock, zn_cluster** held,
                Stored* out);

  StorePool& pool_;
  std::string error_;                      // see open_error
  zn_session_journal* journal_ = nullptr;  // owned
  zn_cluster_view* view_ = nullptr;        // owned
  zn_blob_budget* budget_ = nullptr;       // owned, unlimited
  array_t* scratch_ = nullptr;             // the matcher's candidates (u32)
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
  if (es == 0) {
    opened_ = true;
    return "";
  }
  const std::string text = take_text(es);
  if (u64 freed = free_parts()) es_free(freed);
  return text;
}

// A scratch root in memory when /dev/shm is a tmpfs, else under the
// tests' scratch root (testsupport/scratch_dir.h);
// "" when none could be made.
inline std::string make_scratch_root() {
  struct statfs fs {};
  const bool memory = statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
  std::string name =
      memory ? "/dev/shm/zn_store_rig_XXXXXX" : test_scratch::path("zn_store_rig_XXXXXX");
  if (mkdtemp(name.data()) == nullptr) return "";
  return name;
}

inline u64 StorePool::open_parts(const StoreRigOptions& options) {
  root_ = options.root;
  if (root_.empty()) {
    if (scratch_.empty()) scratch_ = make_scratch_root();
    if (scratch_.empty())
      return es_create(ZN_ERROR_NOT_FOUND, "Store pool: no scratch directory could be made.");
    root_ = scratch_ + "/";
  }
  HX_ASSERT(root_.back() == '/', "Store pool root must end with '/'.");
  std::error_code made;
  std::filesystem::create_directories(root_, made);
  if (made) return es_create(ZN_ERROR_STORE_IO, "Store pool: cannot make \"%s\".", root_.c_str());

  // The pool object owns its settings; everything else the rig makes and
  // lends it.
  record_ = zn_zarnel_create(root_.c_str());
  settings_ = record_->settings;
  statistics_ = zn_statistics_create();
  states_ = zn_states_create();
  zn_settings_small_testing::apply(settings_);
  zn_settings_small_testing::apply_cluster_header_log(settings_);
  zn_settings_set_integer(settings_, ZN_SETTING_ClusterTableBlockSize, 32);
  zn_settings_set_integer(settings_, ZN_SETTING_ClusterCacheIndexMode, 0);
  zn_settings_set_integer(settings_, ZN_SETTING_ClusterTableCacheSize_, kClusterTableCacheSize);
  zn_settings_set_integer(settings_, ZN_SETTING_IndexMinSize,
                          zn_settings_small_testing::kIndexCycleSize * kIndexCycles);
  zn_settings_set_integer(
      settings_, ZN_SETTING_ClusterHeaderCacheSize,
      static_cast<i64>(kHeaderSlots * zn_cluster_cache_get_cluster_memory(settings_, states_)));
  zn_settings_set_integer(
      settings_, ZN_SETTING_ClusterBodyCacheSize,
      static_cast<i64>(kBodySlots) * zn_settings_small_testing::kClusterBodySize);
  if (options.configure) options.configure(settings_);

  zn_zarnel_fill_from_settings(record_);
  std::filesystem::create_directories(root_ + "admin", made);
  if (made)
    return es_create(ZN_ERROR_STORE_IO, "Store pool: cannot make \"%sadmin\".", root_.c_str());
  const std::string states_path = rope_cstr(record_->states_file);
  bool exists = false;
  u64 es = file_exists(states_path.c_str(), &exists);
  if (es != 0) return es;
  created_ = !exists;
  if (created_) {
    // The store is made now, and the states that describe it written
    // before anything relies on them: a crash from here on reopens it.
    es = zn_cluster_header_log_create(statistics_, settings_, states_, log(), root_.c_str());
    if (es == 0) es = zn_states_save(states_, log(), statistics_, states_path.c_str(), true);
  } else {
    es = zn_states_load(states_, log(), statistics_, states_path.c_str(), true);
  }
  if (es == 0)
    es = hx_quarantine_create(log(), 0, (root_ + "quarantine").c_str(), kQuarantineQuota,
                              HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine_);
  if (es == 0)
    es = zn_index_create(log(), statistics_, states_, (root_ + "index/").c_str(), settings_,
                         options.index_mode, &index_);
  if (es == 0) {
    bool index_created = false;
    const u64 size = static_cast<u64>(zn_settings_get_integer(settings_, ZN_SETTING_IndexMinSize));
    es = zn_index_open(index_, log(), size, &index_created, nullptr);
  }
  if (es == 0)
    es = zn_cluster_cache_create(&cache_, log(), statistics_, states_, root_.c_str(), settings_,
                                 nullptr, quarantine_, nullptr, nullptr, true);
  if (es == 0)
    es = zn_master_journal_create(log(), root_.c_str(), settings_, statistics_, states_,
                                  states_path.c_str(), quarantine_, &master_journal_);
  if (es == 0) es = zn_access_create(&access_, log());
  if (es != 0) return es;
  record_->statistics = statistics_;
  record_->states = states_;
  record_->quarantine = quarantine_;
  record_->index = index_;
  record_->cluster_cache = cache_;
  record_->master_journal = master_journal_;
  record_->access = access_;
  return 0;
}

// Frees what open assembled, in the reverse order, saving on the way: the
// first error, the later ones dropped.
inline u64 StorePool::free_parts() {
  u64 first = 0;
  auto keep = [&first](u64 es) {
    if (first == 0) {
      first = es;
    } else if (es != 0) {
      es_free(es);
    }
  };
  if (record_ != nullptr) {
    record_->statistics = nullptr;
    record_->states = nullptr;
    record_->quarantine = nullptr;
    record_->index = nullptr;
    record_->cluster_cache = nullptr;
    record_->master_journal = nullptr;
    record_->access = nullptr;
  }
  if (access_ != nullptr) zn_access_destroy(access_);
  access_ = nullptr;
  if (master_journal_ != nullptr) keep(zn_master_journal_destroy(master_journal_, log()));
  master_journal_ = nullptr;
  if (cache_ != nullptr) keep(zn_cluster_cache_destroy(cache_, log()));
  cache_ = nullptr;
  if (index_ != nullptr) keep(zn_index_close(index_, log()));
  index_ = nullptr;
  // The states only once everything that changes them is gone; a pool that
  // failed to open is not saved (its states may be the defaults).
  if (states_ != nullptr && first == 0 && opened_)
    keep(zn_states_save(states_, log(), statistics_, rope_cstr(record_->states_file), true));
  opened_ = false;
  if (quarantine_ != nullptr) hx_quarantine_destroy(quarantine_);
  quarantine_ = nullptr;
  if (states_ != nullptr) zn_states_destroy(states_);
  if (statistics_ != nullptr) zn_statistics_destroy(statistics_);
  if (record_ != nullptr) zn_zarnel_destroy(record_);
  record_ = nullptr;
  states_ = nullptr;
  statistics_ = nullptr;
  settings_ = nullptr;
  return first;
}

inline std::string StorePool::close() { return take_text(free_parts()); }

inline std::string StorePool::log_text() const {
  std::string out;
  for (const auto& line : log_.lines())
    out += std::to_string(line.first) + " " + line.second + "\n";
  return out;
}

inline zn_blocklet_hash StorePool::hash(const void* data, u64 length) const {
  signature* sg = sg_create(zn_settings_get_hash_function(settings_));
  u8 bytes[ZN_BLOCKLET_HASH_MAX_WIDTH] = {};
  sg_whole(sg, data, length, bytes);
  zn_blocklet_hash out;
  zn_blocklet_hash_initialise(&out, bytes, sg_get_width(sg));
  sg_destroy(sg);
  return out;
}

// ------------------------------------------------------------------ StoreStream

inline StoreStream::StoreStream(StorePool& pool) : pool_(pool) {
  HX_ASSERT(pool.is_open(), "Store pool is not open.");
  u64 es = zn_session_journal_create(pool.settings(), pool.log(), pool.cache(),
                                     pool.master_journal(), &journal_);
  if (es == 0)
    es = zn_cluster_view_create(&view_, pool.log(), pool.cache(), pool.settings(),
                                pool.statistics(), pool.states(), journal_);
  budget_ = zn_blob_budget_create_unlimited();
  scratch_ = array_create_with_capacity(sizeof(u32), 16);
  error_ = take_text(es);
}

inline StoreStream::~StoreStream() {
  if (u64 es = close()) {
    log_optional(pool_.log(), LOG_ERROR, "Store stream close: %s", es_text(es, 3));
    es_free(es);
  }
  zn_blob_budget_destroy(budget_);
  array_destroy(scratch_);
}

inline u64 StoreStream::close() {
  u64 es = 0;
  if (view_ != nullptr) {
    es = zn_cluster_view_release_clusters(view_, pool_.log());
    zn_cluster_view_destroy(view_);
    view_ = nullptr;
  }
  // Numbers the view released unused stay closed in the journal (a flush
  // discards only what it wrote), as do clusters written since the last
  // flush: the journal's own flush writes and removes them, so a stream
  // closed cleanly leaves nothing for a recovery to check.
  if (journal_ != nullptr && es == 0) es = zn_session_journal_flush(journal_, pool_.log());
  if (journal_ != nullptr) {
    const u64 released = zn_session_journal_destroy(journal_, pool_.log());
    journal_ = nullptr;
    if (es == 0) {
      es = released;
    } else if (released != 0) {
      es_free(released);
    }
  }
  return es;
}

inline u64 StoreStream::store(const zn_parsed_blocklet* blocklet, Stored* out) {
  HX_ASSERT(view_ != nullptr, "Store stream is not open.");
  *out = Stored{};
  zn_cycle_lock lock{};
  zn_cluster* held = nullptr;
  bool found = false;
  u32 index = 0;
  u64 es = zn_blocklet_matcher_match_parsed(pool_.pool(), view_, pool_.log(), budget_, scratch_,
                                            blocklet, false, ZN_MATCH_ALL, &lock, &found, &held,
                                            &index, &out->collision, &out->unavailable);
  if (es == 0 && found) {
    HX_ASSERT(held != nullptr, "A match names its cluster.");
    zn_cluster_add_reference_count(held, pool_.statistics(), pool_.log(), index, 1);
    out->deduplicated = true;
    out->cluster = zn_cluster_get_number(held);
    out->index = index;
  } else if (es == 0) {
    es = store_new(blocklet, &lock, &held, out);
  }
  // Nothing waits here, so the lock may go while a cluster is held.
  if (zn_cycle_lock_is_locked(&lock))
    zn_index_delete_stale_entries(pool_.index(), pool_.log(), &lock);
  if (held != nullptr) {
    const u64 in = zn_cluster_view_check_in(view_, held, 0);
    if (es == 0) {
      es = in;
    } else if (in != 0) {
      es_free(in);
    }
  }
  return es;
}

inline u64 StoreStream::store_new(const zn_parsed_blocklet* blocklet, zn_cycle_lock* lock,
                                  zn_cluster** held, Stored* out) {
  log_object* log = pool_.log();
  // A cluster the lookup left checked out goes back before any wait.
  if (*held != nullptr) {
    zn_cluster* checked = *held;
    *held = nullptr;
    if (u64 es = zn_cluster_view_check_in(view_, checked, 0)) return es;
  }
  if (!zn_cycle_lock_is_locked(lock))
    zn_index_lock_cycle_of_hash(pool_.index(), log, blocklet->hash.bytes, lock);
  // The cluster compresses its elements itself: a compressed blocklet goes
  // in plain.
  zn_parsed_blocklet plain = *blocklet;
  std::vector<u8> expanded;
  if ((blocklet->flags & ZN_BLOCKLET_COMPRESSED) != 0) {
    expanded.resize(blocklet->length + ZN_PARSED_BLOCKLET_PREFIX);
    if (u64 es = zn_parsed_blocklet_decompress(&plain, expanded.data(), expanded.size())) return es;
  }
  const u64 key = hx_le_get64(plain.hash.bytes);
  const u32 need = static_cast<u32>(plain.length) + 4;
  // A hash stored with other bytes must not be matched again by the view.
  bool dedupe = !out->collision;
  for (;;) {
    zn_cluster* cluster = nullptr;
    bool matched = false;
    if (u64 es =
            zn_cluster_view_get_store_cluster(view_, log, &plain.hash, dedupe, &cluster, &matched))
      return es;
    *held = cluster;
    if (matched) {
      // Stored meanwhile in one of the view's clusters: refer to that copy
      // when it is whole.
      const i64 at = zn_cluster_find_blocklet(cluster, plain.hash.bytes);
      HX_ASSERT(at >= 0, "The view matched a cluster without the hash.");
      zn_cluster_blocklet_entry entry;
      zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &entry);
      if (entry.length == plain.length && (entry.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) == 0) {
        zn_cluster_add_reference_count(cluster, pool_.statistics(), log, static_cast<u32>(at), 1);
        out->deduplicated = true;
        out->cluster = zn_cluster_get_number(cluster);
        out->index = static_cast<u32>(at);
        return 0;
      }
      *held = nullptr;
      if (u64 es = zn_cluster_view_check_in(view_, cluster, 0)) return es;
      dedupe = false;
      continue;
    }
    if (!zn_cluster_can_add(cluster, key, need)) {
      *held = nullptr;
      if (u64 es = zn_cluster_view_release_cluster(view_, log, cluster)) return es;
      continue;
    }
    const u32 number = zn_cluster_get_number(cluster);
    // An entry the lookup found stale for this very cluster is right again:
    // keep it rather than delete it at the unlock and add it anew.
    if (zn_cycle_lock_has_stale_entry(lock, plain.hash.bytes, number)) {
      zn_cycle_lock_remove_stale_entry(lock, plain.hash.bytes, number);
    } else if (u64 es = zn_index_add_entry(pool_.index(), log, lock, number, plain.hash.bytes)) {
      return es;
    }
    const u32 flags = out->collision ? 1u : 0u;
    const u32 added = zn_cluster_add_blocklet(
        cluster, pool_.statistics(), ZN_CLUSTER_OWN_COMPRESSION, plain.data,
        static_cast<u32>(plain.length), static_cast<u32>(plain.input_length), plain.hash.bytes,
        flags, 1, log);
    HX_ASSERT(added == 1, "A cluster with room refused a blocklet.");
    out->cluster = number;
    out->index = static_cast<u32>(zn_cluster_find_blocklet(cluster, plain.hash.bytes));
    if (zn_cluster_is_full(cluster)) {
      *held = nullptr;
      return zn_cluster_view_release_cluster(view_, log, cluster);
    }
    return 0;
  }
}

inline u64 StoreStream::flush() { return zn_cluster_view_flush(view_, pool_.log()); }

inline u64 StoreStream::find(const u8* hash, Found* out) {
  *out = Found{};
  zn_cluster* held = nullptr;
  u32 index = 0;
  bool found = false;
  u64 es = zn_blocklet_matcher_match(pool_.pool(), view_, pool_.log(), budget_, scratch_, hash, 0,
                                     ZN_MATCH_INDEX_CACHED | ZN_MATCH_INDEX_DISK, true, &held,
                                     &index, &found, nullptr, nullptr);
  if (es == 0 && found) {
    zn_cluster_blocklet_entry entry;
    zn_cluster_get_blocklet_entry(held, index, &entry);
    out->found = true;
    out->cluster = zn_cluster_get_number(held);
    out->index = index;
    out->references = zn_cluster_get_reference_count(held, index);
    out->flags = entry.flags;
    out->data.resize(entry.length);
    zn_cluster_blocklet_request request{};
    request.buffer = out->data.data();
    request.buffer_size = out->data.size();
    request.index = index;
    es = zn_cluster_view_read_blocklets(view_, pool_.log(), held, ~hx_compress_set{0}, nullptr,
                                        &request, 1);
    out->data.resize(es == 0 ? request.length : 0);
  }
  if (held != nullptr) {
    const u64 in = zn_cluster_view_check_in(view_, held, 0);
    if (es == 0) {
      es = in;
    } else if (in != 0) {
      es_free(in);
    }
  }
  return es;
}

}  // namespace zn_view_testing

#endif
