// vexa-sim's in-memory store engine. See sim_memory_engine.h.
#include "tools/appliance/sim_memory_engine.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/settings/zn_settings_text.h"
#include "zarnel/settings/zn_settings_verify.h"

namespace vexa {

namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// The messages of an error stack on one line; the stack is freed.
std::string take_messages(u64 es) {
  std::string out;
  for (u64 i = 0; i < es_count(es); i++) {
    const char* m = es_message(es, i);
    if (m == nullptr || *m == '\0') continue;
    if (!out.empty()) out += " ";
    out += m;
  }
  es_free(es);
  return out;
}

}  // namespace

bool build_store_settings(const std::vector<std::string>& assignments, zn_settings** out,
                          std::string* error) {
  zn_settings* s = zn_settings_create();
  // The id each assignment set, to name the value a cross-check refuses.
  std::map<u32, std::string> given;
  for (const std::string& a : assignments) {
    size_t eq = a.find('=');
    std::string name = trim(a.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(a.substr(eq + 1));
    if (eq == std::string::npos || name.empty()) {
      *error = "zn_setting " + a + ": wants Name=Value";
      zn_settings_destroy(s);
      return false;
    }
    i64 id = zn_settings_find_by_name(name.c_str());
    if (id < 0) {
      *error = "zn_setting " + a + ": no setting is called \"" + name + "\"";
      zn_settings_destroy(s);
      return false;
    }
    u64 es = 0;
    if (zn_settings_is_string(static_cast<u64>(id))) {
      es = zn_settings_set_string(s, static_cast<u64>(id), value.c_str());
    } else {
      i64 v = 0;
      bool produced = false;
      es = zn_settings_parse_value(static_cast<u64>(id), value.c_str(), &v, &produced);
      if (es == 0 && produced) zn_settings_set_integer(s, static_cast<u64>(id), v);
    }
    if (es == 0) es = zn_settings_verify(s, static_cast<u32>(id));
    if (es != 0) {
      *error = "zn_setting " + a + ": " + take_messages(es);
      zn_settings_destroy(s);
      return false;
    }
    given[static_cast<u32>(id)] = a;
  }
  // Rules that compare settings with each other see them all only now.
  u32 first = 0;
  u64 es = zn_settings_verify_all(s, &first);
  if (es != 0) {
    auto g = given.find(first);
    if (g != given.end()) {
      *error = "zn_setting " + g->second + ": " + take_messages(es);
    } else {
      // A value given made a setting left at its default invalid.
      *error = std::string("zn_setting values leave ") + zn_settings_get_name(first) +
               " invalid: " + take_messages(es);
    }
    zn_settings_destroy(s);
    return false;
  }
  *out = s;
  return true;
}

// ---- Stores and pools.

struct MemoryEngine::Store {
  uint64_t repository_id;  // drawn when the root was first seen
};

class MemoryPool final : public zn::pool_port {
 public:
  MemoryPool(MemoryEngine* engine, std::string root, zn_settings* settings)
      : engine_(engine), root_(std::move(root)), settings_(settings) {}

  u64 open(u32, u32, log_object*) override {
    std::lock_guard<std::mutex> g(mu_);
    if (open_) return es_create(ZN_ERROR_BUSY, "The store \"%s\" is already open.", root_.c_str());
    open_ = true;
    std::lock_guard<std::mutex> e(engine_->mu_);
    engine_->opens_++;
    return 0;
  }
  // The data stays with the engine's store: a later pool for the root
  // finds it again.
  u64 close(bool, log_object*) override {
    std::lock_guard<std::mutex> g(mu_);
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
  void destroy() override { delete this; }

 private:
  ~MemoryPool() override { zn_settings_destroy(settings_); }

  MemoryEngine* engine_;            // the engine that made it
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
  zn_settings* s = zn_settings_create();
  zn_settings_copy(settings_, s);
  {
    std::lock_guard<std::mutex> g(mu_);
    std::unique_ptr<Store>& store = stores_[root];
    if (!store) store.reset(new Store{zn_settings_new_repository_id()});
    zn_settings_set_repository_id(s, store->repository_id);
  }
  *out = new MemoryPool(this, root, s);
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

uint64_t MemoryEngine::opens() const {
  std::lock_guard<std::mutex> g(mu_);
  return opens_;
}

uint64_t MemoryEngine::closes() const {
  std::lock_guard<std::mutex> g(mu_);
  return closes_;
}

}  // namespace vexa
