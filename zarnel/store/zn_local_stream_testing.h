// Test support for the local store's stream tests (header-only, included
// by tests only): the error-stack helpers every store test uses, generated
// bytes, the small-blocklet settings, and StreamRig, one local session on a
// pool of the rig (zn_local_engine_testing.h) with the fakes a store stream
// runs on. A fixture inherits StreamRig beside ::testing::Test and opens
// it in its own set-up, with its own settings:
//
//   class MyTest : public ::testing::Test, protected StreamRig {
//     void SetUp() override {
//       zn_session_testing::start_halvex();
//       ASSERT_TRUE(make_root("zn_my_test_XXXXXX", &root_));
//       ASSERT_EQ(code_of(open_rig(root_, options)), 0u);
//     }
//     void TearDown() override { EXPECT_EQ(code_of(close_rig()), 0u); }
//   };
//
// With fakes on (the default), open_rig gives the pool for its life a
// fresh real index in Memory mode on the small profile, in a directory of
// its own under the root (index/zn_index_rig_testing.h, its entries
// naming that pool's clusters),
// registers a fake matcher over it and the rig's deletion (kept across
// opens: a test counts its calls). With fakes on but not the fake matcher,
// only the deletion: the pool's own index, the real matcher and the real
// quarantine and repair (over the real view unless the pool has fake
// clusters, whose seam answers them).
// Without fakes only the engine and the session: a test that builds BLOBs
// by hand registers what it needs. Either way each session journals into a
// real session journal borrowed from the pool's master journal (the rig's
// root "journal/"), and stitches go to the real deferred set.
#ifndef ZARNEL_STORE_ZN_LOCAL_STREAM_TESTING_H
#define ZARNEL_STORE_ZN_LOCAL_STREAM_TESTING_H

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "zarnel/blob/zn_matcher_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/index/zn_index_rig_testing.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete_seam_testing.h"
#include "zarnel/store/zn_local_engine_testing.h"

namespace zn_local_stream_testing {

// The code of an error stack, which it frees (0 for success).
inline u32 code_of(u64 es) {
  const u32 code = es == 0 ? 0 : es_code(es);
  if (es != 0) es_free(es);
  return code;
}

// The text of an error stack (every message), which it frees.
inline std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string out = es_text(es, 3);
  es_free(es);
  return out;
}

// The text of an error stack the caller keeps ("" for success).
inline std::string text_kept(u64 es) { return es == 0 ? "" : text_of(es_copy(es)); }

// `n` bytes of a 64-bit Mersenne twister seeded with `seed`.
inline std::vector<u8> random_bytes(u64 n, u64 seed) {
  std::mt19937_64 rng(seed);
  std::vector<u8> out(n);
  for (u8& b : out) b = static_cast<u8>(rng());
  return out;
}

// Small blocklets, so that streams of a few hundred KiB cut into many:
// the four lengths, 4 KiB blocklet buffers (lists span several records)
// and a 128 KiB retrieve-stream buffer.
inline void small_blocklets(zn_settings* s, i64 minimum, i64 mean, i64 maximum,
                            i64 minimum_filter) {
  zn_settings_set_integer(s, ZN_SETTING_MinimumBlockletLength, minimum);
  zn_settings_set_integer(s, ZN_SETTING_MeanBlockletLength, mean);
  zn_settings_set_integer(s, ZN_SETTING_MaximumBlockletLength, maximum);
  zn_settings_set_integer(s, ZN_SETTING_MinimumFilterBlockletLength, minimum_filter);
  zn_settings_set_integer(s, ZN_SETTING_BlockletBufferSize, 4096);
  zn_settings_set_integer(s, ZN_SETTING_RetrieveStreamBufferSize, 128 * 1024);
}

// Makes a fresh directory from a mkdtemp pattern under the tests' scratch
// root (testsupport/scratch_dir.h): true with *root set to it ending with
// '/'.
inline bool make_root(const char* pattern, std::string* root) {
  std::string name = test_scratch::path(pattern);
  if (mkdtemp(name.data()) == nullptr) return false;
  *root = name + "/";
  return true;
}

class StreamRig {
 public:
  StreamRig() = default;
  ~StreamRig() { code_of(close_rig()); }
  StreamRig(const StreamRig&) = delete;
  StreamRig& operator=(const StreamRig&) = delete;

 protected:
  // Opens a pool at `root` (ending with '/') with `options` and one
  // session on it: 0, or the first failing call's error stack, which the
  // caller frees (what was opened stays open until close_rig).
  // REQUIRES: the rig is closed.
  u64 open_rig(const std::string& root, const zn_store_testing::LocalEngineOptions& options,
               bool fakes = true, bool fake_matcher = true) {
    zn_store_testing::LocalEngineOptions pool_options = options;
    if (fakes && !fake_matcher) {
      on_deletion_ = std::make_unique<zn_delete_seam_testing::Registered>(&deletion_);
    } else if (fakes) {
      // Inside the pool's root, so that whatever clears the root (a crash
      // test's next run, the test's tear-down) clears the index a killed
      // child left behind.
      zn_index_rig_testing::IndexRigOptions index_options;
      index_options.pattern = root + "index_XXXXXX";
      index_ = std::make_unique<zn_index_rig_testing::IndexRig>(index_options);
      if (u64 es = index_->open()) {
        index_.reset();
        return es;
      }
      pool_options.index = index_->index();
      matcher_ = std::make_unique<zn_matcher_testing::FakeMatcher>(index_->index());
      on_matcher_ = std::make_unique<zn::scoped_seam_fake<zn::matcher_fake>>(matcher_.get());
      on_deletion_ = std::make_unique<zn_delete_seam_testing::Registered>(&deletion_);
    }
    engine_ = std::make_unique<zn_store_testing::LocalStoreEngine>(pool_options);
    registered_ = std::make_unique<zn::scoped_store_engine>(engine_.get());
    u64 es = zn_store_testing::open_local_handle(root, &handle_);
    if (es == 0) es = zn_session_handle_create(handle_, nullptr, &session_);
    if (session_ != nullptr) width_ = zn_session_handle_get_tag_length(session_);
    return es;
  }

  // Destroys the session and closes (saving) the handle, then takes the
  // fakes off and closes the index: the first error stack met, which the
  // caller frees (a later one is freed here), or 0. Nothing when closed.
  u64 close_rig() {
    u64 es = 0;
    if (session_ != nullptr) es = zn_session_handle_destroy(session_, nullptr);
    if (handle_ != nullptr) {
      const u64 closed = zn_store_testing::close_local_handle(handle_);
      if (es == 0) {
        es = closed;
      } else if (closed != 0) {
        es_free(closed);
      }
    }
    session_ = nullptr;
    handle_ = nullptr;
    registered_.reset();
    engine_.reset();
    on_deletion_.reset();
    on_matcher_.reset();
    matcher_.reset();
    if (index_ != nullptr) {
      const u64 closed = index_->close();
      if (es == 0) {
        es = closed;
      } else if (closed != 0) {
        es_free(closed);
      }
    }
    index_.reset();
    return es;
  }

  // The session's port (zn_engine.h); the session must be open.
  zn::session_port* port() { return zn_session_handle_get_transaction(session_); }

  std::unique_ptr<zn_store_testing::LocalStoreEngine> engine_;
  std::unique_ptr<zn::scoped_store_engine> registered_;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  u64 width_ = 0;  // the session's tag length
  zn_delete_seam_testing::CountingDeletion deletion_;
  // With fakes, while open:
  std::unique_ptr<zn_index_rig_testing::IndexRig> index_;
  std::unique_ptr<zn_matcher_testing::FakeMatcher> matcher_;

 private:
  std::unique_ptr<zn::scoped_seam_fake<zn::matcher_fake>> on_matcher_;
  std::unique_ptr<zn_delete_seam_testing::Registered> on_deletion_;
};

}  // namespace zn_local_stream_testing

#endif
