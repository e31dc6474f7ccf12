// A local pool of the store's test rig with one session on it, for the
// benchmarks that drive the local ports (header-only): made in a fresh
// directory from a mkdtemp template, removed at the end, with the test's
// settings applied before the first open. Its clusters are a fake kept in
// memory, or, with `files`, the rig's own fake mirrored into the pool's
// directory at each flush.
#ifndef BENCH_SUPPORT_LOCAL_STREAM_POOL_H
#define BENCH_SUPPORT_LOCAL_STREAM_POOL_H

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"

namespace bench_local_pool {

// "code: text" of an error stack, which it frees; "" for none.
inline std::string error_text(u64 es) {
  if (es == 0) return "";
  std::string out = std::to_string(es_code(es)) + ": " + es_text(es, 3);
  es_free(es);
  return out;
}

class LocalStreamPool : private zn_local_stream_testing::StreamRig {
 public:
  // `root_template` ends in "XXXXXX". A failure leaves error() set.
  LocalStreamPool(const char* root_template, std::function<void(zn_settings*)> configure,
                  bool files) {
    if (!zn_local_stream_testing::make_root(root_template, &root_)) {
      error_ = std::string("no directory for ") + root_template;
      return;
    }
    zn_store_testing::LocalEngineOptions options;
    options.fake_clusters = files;
    options.configure = std::move(configure);
    if (u64 es = open_rig(root_, options)) {
      error_ = error_text(es);
      return;
    }
    zn_zarnel* pool = engine_->opened_pool();
    if (!files) {
      clusters_ = std::make_unique<zn_cluster_store_testing::FakeClusterStore>(
          pool->settings, pool->states, pool->statistics);
      clusters_on_ = std::make_unique<zn_maint_seam_testing::Registered>(clusters_.get());
    }
  }
  ~LocalStreamPool() {
    // The session and the pool close while the clusters are still there.
    error_text(close_rig());
    clusters_on_.reset();
    clusters_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  LocalStreamPool(const LocalStreamPool&) = delete;
  LocalStreamPool& operator=(const LocalStreamPool&) = delete;

  const std::string& error() const { return error_; }
  using StreamRig::port;
  u64 tag_width() const { return zn_session_handle_get_tag_length(session_); }
  // Blocklet bytes the pool's clusters took in so far.
  i64 data_bytes() const {
    return zn_statistics_get(engine_->opened_pool()->statistics, ZN_STAT_DATA_BYTES);
  }

 private:
  std::string error_;
  std::string root_;
  std::unique_ptr<zn_cluster_store_testing::FakeClusterStore> clusters_;  // in memory
  std::unique_ptr<zn_maint_seam_testing::Registered> clusters_on_;
};

}  // namespace bench_local_pool

#endif
