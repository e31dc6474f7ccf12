// The test rig of the local store: a zn::store_engine (engine/zn_engine.h)
// whose pools assemble a local store from the parts built so far, so that
// the landed handle and session-handle code (zn_handle_open,
// zn_session_handle_create) reach a real BLOB tree through
// zn_local_session. Header-only; a test registers it for its scope:
//
//   zn_store_testing::LocalStoreEngine engine;
//   zn::scoped_store_engine registered(&engine);
//   // a local handle connected to a root directory, opened: its sessions
//   // are local sessions over the pool engine.opened_pool()
//
// A pool of root R (a directory the test made, ending with '/') is, by
// default, the store-path rig's pool (view/zn_store_rig_testing.h,
// zn_view_testing::StorePool) over R with the BLOB layer on top:
//   - settings: the rig's small profile, then the test's configure step;
//     before the first open the pool port hands out a settings object of
//     the defaults and the configure step (the handle reads it), after it
//     the open pool's;
//   - states in R "admin/states.dat" (the rig's), statistics in memory;
//   - the real blocklet index in R "index/" in options.index_mode (or the
//     test's options.index instead, not owned), the cluster cache over R,
//     the master journal in R "journal/" (quarantining into R
//     "quarantine"), engine.opened_master_journal() while open;
//   - the BLOB tree in R "blob/": when the rig made the store,
//     zn_blob_tree_create_on_disk makes one sub-tree and the states are
//     saved at once; every open creates the tree with
//     ZN_BLOB_TREE_SPACE_RECORDS (1024, growing) BLOB-space records and
//     opens it;
//   - the pool's retrieve queue (zn_retrieve_queue_create:
//     RetrieveQueueThreadCount threads fetching through each entry's local
//     session), destroyed at close;
//   - each session's transaction (store/zn_transaction.h) has a cluster
//     view of its own over the cache, journalling into its own session
//     journal (zn_local_session), and takes its grants from the rig's
//     access object.
// Close frees the BLOB layer, then the rig's pool (the cache flushed, the
// states saved, even at a close that does not save: the rig always
// saves).
//
// With options.fake_clusters the pool is the earlier assembly instead, for
// the tests that need the fake cluster store's knobs: a pool object of its
// own (zn_zarnel_create over R) with settings at their defaults and the
// configure step, states, BLOB tree, retrieve queue, access object and
// master journal as above but no index (unless options.index) and no
// cluster cache, and a fake cluster store (cluster/zn_cluster_store_testing.h)
// over the pool's settings, states and statistics, registered behind the
// cluster view's test seam while the pool is open, mirrored to R
// "clusters/" at each view flush and loaded back at the next open
// (engine.opened_clusters() while open). The sessions' views then have no
// cache and every view call the seam covers goes to the fake. With options.own_fake_clusters the
// same assembly without that fake: the test registers its own (a real
// pool's index, cache and journals would only cost it time).
// Sessions are zn_local_session over the pool record.
//
// Thread safety: create_pool on any thread; one pool is opened and closed
// by one thread at a time (the engine seam's rule). No daemon is started.
#ifndef ZARNEL_STORE_ZN_LOCAL_ENGINE_TESTING_H
#define ZARNEL_STORE_ZN_LOCAL_ENGINE_TESTING_H

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_maint_seam_testing.h"
#include "zarnel/store/zn_retrieve_queue.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace zn_store_testing {

// What a test changes of every pool the engine assembles.
struct LocalEngineOptions {
  std::function<void(zn_settings*)> configure;  // after the profile; may be empty
  bool fake_clusters = false;  // the earlier assembly with a fake cluster store (see above)
  // The earlier assembly with no clusters at all: the test registers its
  // own fake behind the view's seam (see above).
  bool own_fake_clusters = false;
  // Every open pool's index instead of its own (not owned, outlives it);
  // NULL: the pool's own (none with fake_clusters).
  zn_index* index = nullptr;
  u32 index_mode = ZN_CACHE_MODE_MEMORY;  // the pool's own index: Memory or Hybrid
};

class LocalStoreEngine final : public zn::store_engine {
 public:
  explicit LocalStoreEngine(LocalEngineOptions options = {}) : options_(std::move(options)) {}

  const char* name() const override { return "local test"; }

  u64 create_pool(const char* root_directory, log_object*, zn::pool_port** out) override {
    *out = new LocalPool(this, root_directory);
    return 0;
  }

  // The record of the pool opened last and not closed since; NULL when
  // none. Valid until that pool closes.
  zn_zarnel* opened_pool() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  // That pool's master journal, else NULL.
  zn_master_journal* opened_master_journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_ != nullptr ? opened_->master_journal : nullptr;
  }
  // That pool's store-path rig pool (the real assembly), else NULL: a test
  // may run a zn_view_testing::StoreStream on it beside the sessions.
  zn_view_testing::StorePool* opened_store() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_store_;
  }
  // That pool's fake cluster store (options.fake_clusters), else NULL.
  zn_cluster_store_testing::FakeClusterStore* opened_clusters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_clusters_;
  }

 private:
  class LocalPool final : public zn::pool_port {
   public:
    LocalPool(LocalStoreEngine* engine, const char* root)
        : engine_(engine), root_(root), settings_(zn_settings_create()) {
      zn_settings_set_defaults(settings_);
      if (engine_->options_.configure) engine_->options_.configure(settings_);
    }

    u64 open(u32, u32, log_object* log) override {
      HX_ASSERT(!open_, "Local test pool is already open.");
      const bool fake = engine_->options_.fake_clusters || engine_->options_.own_fake_clusters;
      const u64 es = fake ? open_fake(log) : open_real(log);
      if (es != 0) return es;
      open_ = true;
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->opened_ = pool_;
      engine_->opened_clusters_ = clusters_.get();
      engine_->opened_store_ = store_.is_open() ? &store_ : nullptr;
      return 0;
    }

    // The rig's pool with the BLOB layer on top.
    u64 open_real(log_object* log) {
      zn_view_testing::StoreRigOptions rig;
      rig.root = root_;
      rig.index_mode = engine_->options_.index_mode;
      rig.configure = engine_->options_.configure;
      const std::string failed = store_.open(rig);
      if (!failed.empty()) return es_create(ZN_ERROR_STORE_IO, "%s", failed.c_str());
      // The rig's pool object, with the BLOB layer lent to it as well (and
      // the test's index instead of the rig's, when it gave one).
      pool_ = store_.pool();
      if (engine_->options_.index != nullptr) pool_->index = engine_->options_.index;
      const std::string states_path = rope_cstr(pool_->states_file);
      const std::string blob_directory = root_ + "blob/";
      u64 es = 0;
      if (store_.created()) {
        // The rig made the store just now: the BLOB tree with it, and the
        // states that count its sub-trees written before anything relies
        // on them.
        es = zn_blob_tree_create_on_disk(blob_directory.c_str(), 1, pool_->settings, pool_->states,
                                         log, pool_->statistics);
        if (es == 0)
          es = zn_states_save(pool_->states, log, pool_->statistics, states_path.c_str(), true);
      }
      if (es == 0)
        es = zn_blob_tree_create(&pool_->blob_tree, nullptr, 0, log,
                                 zn_settings_get_hash_function(pool_->settings),
                                 blob_directory.c_str(), pool_->settings, pool_->statistics,
                                 pool_->states, ZN_BLOB_TREE_SPACE_RECORDS);
      if (es == 0) es = zn_blob_tree_open(pool_->blob_tree, log);
      if (es == 0) es = zn_retrieve_queue_create(pool_->settings, log, &pool_->retrieve_queue);
      if (es != 0) {
        if (u64 released = release(log)) es_free(released);
        return es;
      }
      return 0;
    }

    // The earlier assembly over a fake cluster store.
    u64 open_fake(log_object* log) {
      pool_ = zn_zarnel_create(root_.c_str());
      zn_settings_copy(settings_, pool_->settings);
      zn_zarnel_fill_from_settings(pool_);
      const std::string states_path = rope_cstr(pool_->states_file);
      const std::string blob_directory = root_ + "blob/";
      zn_settings* settings = pool_->settings;
      pool_->index = engine_->options_.index;
      pool_->statistics = zn_statistics_create();
      pool_->states = zn_states_create();
      bool created = false;
      u64 es = 0;
      const std::string admin = root_ + "admin";
      if (hx_sys_mkdir(admin.c_str(), 0700) != 0 && errno != EEXIST)
        es = es_create(ZN_ERROR_STORE_IO, "Cannot make \"%s\".", admin.c_str());
      if (es == 0) es = file_exists(states_path.c_str(), &created);
      created = es == 0 && !created;
      if (es == 0 && !created)
        es = zn_states_load(pool_->states, log, pool_->statistics, states_path.c_str(), true);
      if (es == 0 && created) {
        // The pool is made now: its BLOB tree with it, and the states that
        // count its sub-trees written before anything relies on them.
        es = zn_blob_tree_create_on_disk(blob_directory.c_str(), 1, settings, pool_->states, log,
                                         pool_->statistics);
        if (es == 0)
          es = zn_states_save(pool_->states, log, pool_->statistics, states_path.c_str(), true);
      }
      if (es == 0)
        es = zn_blob_tree_create(&pool_->blob_tree, nullptr, 0, log,
                                 zn_settings_get_hash_function(settings), blob_directory.c_str(),
                                 settings, pool_->statistics, pool_->states,
                                 ZN_BLOB_TREE_SPACE_RECORDS);
      if (es == 0) es = zn_blob_tree_open(pool_->blob_tree, log);
      if (es == 0 && engine_->options_.fake_clusters) es = open_clusters(log);
      if (es == 0) es = zn_retrieve_queue_create(settings, log, &pool_->retrieve_queue);
      if (es == 0)
        es = hx_quarantine_create(log, 0, (root_ + "quarantine").c_str(), kQuarantineQuota,
                                  HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine_);
      pool_->quarantine = quarantine_;
      if (es == 0)
        es =
            zn_master_journal_create(log, root_.c_str(), settings, pool_->statistics, pool_->states,
                                     states_path.c_str(), quarantine_, &pool_->master_journal);
      if (es == 0) es = zn_access_create(&pool_->access, log);
      if (es != 0) {
        if (u64 released = release(log)) es_free(released);
        return es;
      }
      return 0;
    }

    u64 close(bool save, log_object* log) override {
      u64 es = 0;
      if (save && !store_.is_open())
        es = zn_states_save(pool_->states, log, pool_->statistics, rope_cstr(pool_->states_file),
                            false);
      zn_zarnel* closing = pool_;
      const u64 released = release(log);
      if (es == 0) {
        es = released;
      } else if (released != 0) {
        es_free(released);
      }
      open_ = false;
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      if (engine_->opened_ == closing) {
        engine_->opened_ = nullptr;
        engine_->opened_clusters_ = nullptr;
        engine_->opened_store_ = nullptr;
      }
      return es;
    }

    zn_settings* settings() override { return open_ ? pool_->settings : settings_; }
    const char* root_directory() const override { return root_.c_str(); }
    u64 attach_observe(hx_observe_t*) override { return 0; }
    u64 detach_observe() override { return 0; }

    u64 begin_session(log_object* log, zn::session_port** out) override {
      HX_ASSERT(open_, "Local test pool is not open.");
      return zn_local_session_create(pool_, log, out);
    }

    void destroy() override {
      HX_ASSERT(!open_, "Local test pool destroyed while open.");
      delete this;
    }

   private:
    ~LocalPool() override { zn_settings_destroy(settings_); }

    // The pool's own fake cluster store, registered while the pool is
    // open, loaded from its mirror (empty the first time).
    u64 open_clusters(log_object* log) {
      const std::string directory = root_ + "clusters";
      if (hx_sys_mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return es_create(ZN_ERROR_STORE_IO, "Cannot make \"%s\".", directory.c_str());
      clusters_ = std::make_unique<zn_cluster_store_testing::FakeClusterStore>(
          pool_->settings, pool_->states, pool_->statistics);
      if (u64 es = clusters_->load(directory, log)) return es;
      clusters_->mirror_to(directory);
      registered_ = std::make_unique<zn_maint_seam_testing::Registered>(clusters_.get());
      return 0;
    }

    // Frees what open assembled, in the reverse order: the master journal's
    // error (its closing writes) or the rig's close, or 0.
    u64 release(log_object* log) {
      if (pool_ == nullptr) return 0;
      if (store_.is_open()) {
        if (pool_->retrieve_queue != nullptr) zn_retrieve_queue_destroy(pool_->retrieve_queue);
        if (pool_->blob_tree != nullptr) zn_blob_tree_destroy(pool_->blob_tree, log);
        pool_->retrieve_queue = nullptr;
        pool_->blob_tree = nullptr;
        pool_ = nullptr;  // the rig's, which it empties and destroys
        const std::string failed = store_.close();
        return failed.empty() ? 0 : es_create(ZN_ERROR_STORE_IO, "%s", failed.c_str());
      }
      const u64 es = zn_master_journal_destroy(pool_->master_journal, log);
      if (pool_->access != nullptr) zn_access_destroy(pool_->access);
      if (quarantine_ != nullptr) hx_quarantine_destroy(quarantine_);
      quarantine_ = nullptr;
      if (pool_->retrieve_queue != nullptr) zn_retrieve_queue_destroy(pool_->retrieve_queue);
      registered_.reset();
      clusters_.reset();
      if (pool_->blob_tree != nullptr) zn_blob_tree_destroy(pool_->blob_tree, log);
      if (pool_->states != nullptr) zn_states_destroy(pool_->states);
      if (pool_->statistics != nullptr) zn_statistics_destroy(pool_->statistics);
      pool_->master_journal = nullptr;
      pool_->quarantine = nullptr;
      pool_->access = nullptr;
      pool_->retrieve_queue = nullptr;
      pool_->blob_tree = nullptr;
      pool_->states = nullptr;
      pool_->statistics = nullptr;
      pool_->index = nullptr;
      zn_zarnel_destroy(pool_);
      pool_ = nullptr;
      return es;
    }

    static constexpr i64 kQuarantineQuota = 1 << 30;  // bytes

    LocalStoreEngine* engine_;  // not owned
    std::string root_;          // as given, ending with '/'
    zn_settings* settings_;  // owned: before the first open; copied into the fake assembly's pool
    zn_zarnel* pool_ = nullptr;         // the pool the sessions share, while open: the rig's,
                                        // or (fake assembly) made and owned here
    zn_view_testing::StorePool store_;  // the real assembly's pool, while open
    bool open_ = false;
    std::unique_ptr<zn_cluster_store_testing::FakeClusterStore> clusters_;  // fake_clusters
    std::unique_ptr<zn_maint_seam_testing::Registered> registered_;         // while open
    hx_quarantine* quarantine_ = nullptr;  // the master journal's; owned while open
  };

  LocalEngineOptions options_;
  mutable std::mutex mutex_;                                               // guards opened_
  zn_zarnel* opened_ = nullptr;                                            // see opened_pool
  zn_cluster_store_testing::FakeClusterStore* opened_clusters_ = nullptr;  // see opened_clusters
  zn_view_testing::StorePool* opened_store_ = nullptr;                     // see opened_store
};

// A local handle on `root` (ending with '/') over the registered engine,
// connected and opened in the foreground: 0 with *out set, or the first
// failing call's error stack with *out NULL (the handle destroyed).
inline u64 open_local_handle(const std::string& root, zn_handle** out) {
  *out = nullptr;
  zn_connect_info* info = zn_connect_info_create();
  zn_connect_info_set_local(info, root.c_str());
  zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
  u64 es = zn_handle_connect(h, info);
  zn_connect_info_destroy(info);
  if (es == 0) es = zn_handle_open(h, ZN_RECOVER_FOREGROUND, 0, nullptr);
  if (es != 0) {
    zn_handle_destroy(h);
    return es;
  }
  *out = h;
  return 0;
}

// Closes (saving) and destroys a handle of open_local_handle; the close's
// error stack or 0.
inline u64 close_local_handle(zn_handle* h) {
  const u64 es = zn_handle_close(h, true, true, nullptr);
  zn_handle_destroy(h);
  return es;
}

}  // namespace zn_store_testing

#endif
