#include "zarnel/engine/zn_engine.h"

#include <atomic>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// The deliverables carry no local store: a local pool can be connected (its
// settings and root directory are real) but never opened.
class default_pool final : public zn::pool_port {
 public:
  explicit default_pool(const char* root) : root_(root), settings_(zn_settings_create()) {}

  u64 open(u32, u32, log_object*) override {
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
  }
  // Nothing was opened, so there is nothing to close.
  u64 close(bool, log_object*) override { return 0; }
  zn_settings* settings() override { return settings_; }
  const char* root_directory() const override { return root_.c_str(); }
  u64 attach_observe(hx_observe_t* observe) override {
    observe_ = observe;
    return 0;
  }
  u64 detach_observe() override {
    observe_ = nullptr;
    return 0;
  }
  void destroy() override { delete this; }

 private:
  ~default_pool() override { zn_settings_destroy(settings_); }

  std::string root_;                // the root directory as given
  zn_settings* settings_;           // defaults; owned
  hx_observe_t* observe_{nullptr};  // the attached observe object, not owned
};

class default_engine final : public zn::store_engine {
 public:
  const char* name() const override { return "default"; }
  u64 create_pool(const char* root_directory, log_object*, zn::pool_port** out) override {
    *out = new default_pool(root_directory ? root_directory : "");
    return 0;
  }
};

default_engine the_default_engine;
std::atomic<zn::store_engine*> registered{nullptr};

}  // namespace

void zn_set_store_engine(zn::store_engine* engine) {
  if (engine != nullptr) {
    HX_ASSERT(registered.load() == nullptr, "A store engine is already registered.");
  }
  registered.store(engine);
}

zn::store_engine* zn_get_store_engine() {
  zn::store_engine* e = registered.load();
  return e != nullptr ? e : &the_default_engine;
}

zn::store_engine* zn_default_store_engine() { return &the_default_engine; }
