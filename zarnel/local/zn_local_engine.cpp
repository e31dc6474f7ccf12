#include "zarnel/local/zn_local_engine.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/local/zn_zarnel_close.h"
#include "zarnel/local/zn_zarnel_settings.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_local_session.h"

namespace zn {

namespace {

// The root as the pool's paths need it: ending with '/'. A configured root
// may lack it, and the pool's paths are the root text with their names
// appended.
std::string directory_of(const char* root) {
  std::string out = root;
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

}  // namespace

// A pool object of one root. Its own record only carries the settings a
// caller reads before the open; the opened record is the engine's, shared
// by every pool object of the root.
class local_pool final : public pool_port {
 public:
  local_pool(local_store_engine* engine, const char* root)
      : engine_(engine),
        root_(root),
        directory_(directory_of(root)),
        record_(zn_zarnel_create(directory_.c_str())) {
    zn_settings_copy(engine_->template_, record_->settings);
  }

  u64 open(u32 recovery_mode, u32, log_object* log) override {
    HX_ASSERT(opened_ == nullptr, "Local pool is already open.");
    return engine_->acquire(directory_, recovery_mode, log, &opened_);
  }

  u64 close(bool save, log_object* log) override {
    if (opened_ == nullptr) return 0;
    opened_ = nullptr;
    return engine_->release(directory_, save, log);
  }

  zn_settings* settings() override {
    return opened_ != nullptr ? opened_->settings : record_->settings;
  }
  const char* root_directory() const override { return root_.c_str(); }

  // The pool publishes nothing through the caller's observe object yet:
  // the link is only kept, as the other engines keep it.
  u64 attach_observe(hx_observe_t* observe) override {
    observe_ = observe;
    return 0;
  }
  u64 detach_observe() override {
    observe_ = nullptr;
    return 0;
  }

  bool operation_logging() const override {
    return opened_ != nullptr ? zn_zarnel_get_operation_logging(opened_)
                              : engine_->options().operation_logging;
  }

  // The run-time update of the shared opened record: every pool object of
  // the root sees the new values.
  u64 update_settings(const zn_settings_array* settings, log_object* log) override {
    if (opened_ == nullptr)
      return es_create(ZN_ERROR_CALL_ORDER, "The Zarnel \"%s\" is not open.", root_.c_str());
    return zn_zarnel_update_settings(opened_, settings, log);
  }

  u64 begin_session(log_object* log, session_port** out) override {
    if (opened_ == nullptr)
      return es_create(ZN_ERROR_CALL_ORDER, "The Zarnel \"%s\" is not open.", root_.c_str());
    return zn_local_session_create(opened_, log, out);
  }

  void destroy() override {
    HX_ASSERT(opened_ == nullptr, "Local pool destroyed while open.");
    delete this;
  }

 private:
  ~local_pool() override { zn_zarnel_destroy(record_); }

  local_store_engine* engine_;       // the engine that made it; outlives it
  const std::string root_;           // the root directory as given
  const std::string directory_;      // the root ending with '/': the engine's key
  zn_zarnel* record_;                // owned; never opened: the settings before open
  zn_zarnel* opened_ = nullptr;      // the engine's opened record while this is open
  hx_observe_t* observe_ = nullptr;  // the attached observe object, not owned
};

namespace {

// The pool mode of an open's recovery word: the session's words, the pool
// modes themselves, else the engine's default.
u32 pool_recovery_mode(u32 word, u32 fallback) {
  if (word == ZN_RECOVER_FOREGROUND) return ZN_ZARNEL_RECOVER_FOREGROUND;
  if (word == ZN_RECOVER_BACKGROUND) return ZN_ZARNEL_RECOVER_BACKGROUND;
  if (word == ZN_ZARNEL_RECOVER_FOREGROUND || word == ZN_ZARNEL_RECOVER_BACKGROUND) return word;
  return fallback;
}

}  // namespace

local_store_engine::local_store_engine(const zn_settings* settings,
                                       const local_engine_options& options)
    : template_(zn_settings_create()), options_(options) {
  zn_settings_copy(settings, template_);
}

local_store_engine::~local_store_engine() {
  HX_ASSERT(open_.empty(), "Local engine destroyed with a pool open.");
  zn_settings_destroy(template_);
}

const char* local_store_engine::name() const { return "local"; }

u64 local_store_engine::create_pool(const char* root, log_object*, pool_port** out) {
  *out = new local_pool(this, root);
  return 0;
}

u64 local_store_engine::create_on_disk_if_absent(const char* root, log_object* log, bool* created) {
  *created = false;
  // Under the engine's lock, so that no open of the root runs between the
  // test and the create.
  const std::string directory = directory_of(root);
  std::lock_guard<std::mutex> lock(mutex_);
  u64 es = zn_zarnel_check_directory(directory.c_str());
  if (es == 0) return 0;
  es_free(es);
  es = zn_zarnel_create_on_disk(directory.c_str(), template_, log);
  *created = es == 0;
  return es;
}

void local_store_engine::for_each_open(
    const std::function<void(const char* root, zn_zarnel* pool)>& fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [root, entry] : open_) fn(root.c_str(), entry.pool);
}

u32 local_store_engine::open_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<u32>(open_.size());
}

u64 local_store_engine::acquire(const std::string& root, u32 recovery_mode, log_object* log,
                                zn_zarnel** out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(root);
  if (it != open_.end()) {
    it->second.holders++;
    *out = it->second.pool;
    return 0;
  }
  zn_zarnel* pool = zn_zarnel_create(root.c_str());
  zn_zarnel_open_options open_options;
  open_options.operation_logging = options_.operation_logging;
  const u64 es = zn_zarnel_open(pool, pool_recovery_mode(recovery_mode, options_.recovery_mode),
                                &open_options, log);
  if (es != 0) {
    // A failed open has closed what it opened: the record only goes.
    zn_zarnel_destroy(pool);
    return es;
  }
  open_.emplace(root, opened_root{pool, 1});
  *out = pool;
  return 0;
}

u64 local_store_engine::release(const std::string& root, bool save, log_object* log) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(root);
  HX_ASSERT(it != open_.end(), "Local pool closed without an open.");
  if (--it->second.holders > 0) return 0;
  zn_zarnel* pool = it->second.pool;
  open_.erase(it);
  const u64 es = zn_zarnel_close(pool, save, log);
  zn_zarnel_destroy(pool);
  return es;
}

}  // namespace zn
