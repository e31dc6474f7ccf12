// A fake store engine for tests of the server side: its pools keep no data,
// count what is asked of them and fail where the test says. The settings
// are a real settings object at its defaults, changed by the test's
// configure function.
//
// Misuse that a real engine could not survive (destroying an open pool,
// closing one that is not open, opening one twice) is counted in
// `misuses`, not asserted, so a test can show that its caller never does it.
//
// Thread safety: every member is read and written under the engine's mutex
// through the functions below; a test changes the failure codes and the
// configure function while no pool call runs.
#ifndef ZARNEL_ENGINE_ZN_ENGINE_TESTING_H
#define ZARNEL_ENGINE_ZN_ENGINE_TESTING_H

#include <functional>
#include <mutex>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/settings/zn_settings.h"

namespace zn {

// What the fake engine was asked, and what its pools did.
struct fake_engine_counts {
  int creates = 0;   // pools created
  int destroys = 0;  // pools destroyed
  int opens = 0;     // open calls (failed ones too)
  int closes = 0;    // close calls
  int attaches = 0;  // attach_observe calls
  int detaches = 0;  // detach_observe calls
  int misuses = 0;   // destroy while open, close while closed, open while open
  u32 last_recovery_mode = 0;
  u32 last_open_argument = 0;
  bool last_save = false;
  std::string last_root;  // root directory of the last pool created
};

class fake_store_engine final : public store_engine {
 public:
  // A code not 0 makes that port fail with it ("Fake <port> failure."); the
  // pool stays as it was (a failed open leaves it closed).
  struct failures {
    u32 create = 0;
    u32 open = 0;
    u32 close = 0;
    u32 attach = 0;
    u32 detach = 0;
  };

  fake_store_engine() = default;

  const char* name() const override { return "fake"; }

  u64 create_pool(const char* root_directory, log_object*, pool_port** out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.creates++;
    counts_.last_root = root_directory ? root_directory : "";
    if (fail_.create) return es_create(fail_.create, "Fake create failure.");
    auto* p = new fake_pool(this, counts_.last_root);
    live_++;
    if (configure_) configure_(p->settings_);
    *out = p;
    return 0;
  }

  void set_failures(const failures& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = f;
  }
  // Called with each new pool's settings object.
  void set_configure(std::function<void(zn_settings*)> configure) {
    std::lock_guard<std::mutex> lock(mutex_);
    configure_ = std::move(configure);
  }
  fake_engine_counts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  // Pools created and not yet destroyed.
  int live_pools() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }

 private:
  class fake_pool final : public pool_port {
   public:
    fake_pool(fake_store_engine* engine, std::string root)
        : engine_(engine), root_(std::move(root)), settings_(zn_settings_create()) {}
    friend class fake_store_engine;

    u64 open(u32 recovery_mode, u32 open_argument, log_object*) override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      auto& c = engine_->counts_;
      c.opens++;
      c.last_recovery_mode = recovery_mode;
      c.last_open_argument = open_argument;
      if (open_) c.misuses++;
      if (engine_->fail_.open) return es_create(engine_->fail_.open, "Fake open failure.");
      open_ = true;
      return 0;
    }
    u64 close(bool save, log_object*) override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      auto& c = engine_->counts_;
      c.closes++;
      c.last_save = save;
      if (!open_) c.misuses++;
      // A real close runs every step even when one fails: the pool ends
      // closed either way.
      open_ = false;
      if (engine_->fail_.close) return es_create(engine_->fail_.close, "Fake close failure.");
      return 0;
    }
    zn_settings* settings() override { return settings_; }
    const char* root_directory() const override { return root_.c_str(); }
    u64 attach_observe(hx_observe_t* observe) override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->counts_.attaches++;
      if (engine_->fail_.attach) return es_create(engine_->fail_.attach, "Fake attach failure.");
      observe_ = observe;
      return 0;
    }
    u64 detach_observe() override {
      std::lock_guard<std::mutex> lock(engine_->mutex_);
      engine_->counts_.detaches++;
      observe_ = nullptr;
      if (engine_->fail_.detach) return es_create(engine_->fail_.detach, "Fake detach failure.");
      return 0;
    }
    void destroy() override {
      {
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        engine_->counts_.destroys++;
        engine_->live_--;
        if (open_) engine_->counts_.misuses++;
      }
      delete this;
    }

   private:
    ~fake_pool() override { zn_settings_destroy(settings_); }

    fake_store_engine* engine_;       // the engine that counts for this pool
    std::string root_;                // as given to create_pool
    zn_settings* settings_;           // defaults, then the configure step; owned
    bool open_ = false;               // between a successful open and a close
    hx_observe_t* observe_{nullptr};  // attached observe object, not owned
  };

  mutable std::mutex mutex_;                     // guards everything below
  fake_engine_counts counts_;                    // what was asked
  failures fail_;                                // ports set to fail
  std::function<void(zn_settings*)> configure_;  // applied to new pools
  int live_ = 0;                                 // pools created, not destroyed
};

// Registers an engine for one scope and takes it back at its end.
class scoped_store_engine {
 public:
  explicit scoped_store_engine(store_engine* engine) { zn_set_store_engine(engine); }
  ~scoped_store_engine() { zn_set_store_engine(nullptr); }
  scoped_store_engine(const scoped_store_engine&) = delete;
  scoped_store_engine& operator=(const scoped_store_engine&) = delete;
};

}  // namespace zn

#endif
