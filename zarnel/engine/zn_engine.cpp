/*
 * Holds the process-wide choice of store engine, the engine that stands in when none is
 * registered, and the fallback answers of the port classes. A caller gets an engine from
 * zn_get_store_engine and a pool from its create_pool; the built-in pool carries a root directory
 * and settings but refuses to open. An engine that overrides only some ports inherits the rest
 * from here: ports returning an error stack refuse through not_supported, while those returning a
 * plain value give a neutral one such as 0. The registered engine is held by pointer and is not
 * freed here.
 */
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
  // Only the pointer is kept; nothing is published to it. A second attach replaces the first.
  u64 attach_observe(hx_observe_t* observe) override {
    observe_ = observe;
    return 0;
  }
  u64 detach_observe() override {
    observe_ = nullptr;
    return 0;
  }
  // Valid only because create_pool allocates with new. The private destructor keeps other code
  // from deleting the pool or placing it on the stack.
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
  // A null root becomes "", since building a std::string from a null pointer is undefined.
  u64 create_pool(const char* root_directory, log_object*, zn::pool_port** out) override {
    *out = new default_pool(root_directory ? root_directory : "");
    return 0;
  }
};

default_engine the_default_engine;
// Null stands for the default engine, so clearing a registration needs no other state.
std::atomic<zn::store_engine*> registered{nullptr};

}  // namespace

// NULL skips the check, so registering A, then NULL, then B passes, while A then B asserts, as
// does A twice. The check and the store are separate steps, so calls must not overlap.
void zn_set_store_engine(zn::store_engine* engine) {
  if (engine != nullptr) {
    HX_ASSERT(registered.load() == nullptr, "A store engine is already registered.");
  }
  registered.store(engine);
}

zn::store_engine* zn_get_store_engine() {
  // Loaded once, so the test and the return use the same value even if the registration changes in
  // between.
  zn::store_engine* e = registered.load();
  return e != nullptr ? e : &the_default_engine;
}

zn::store_engine* zn_default_store_engine() { return &the_default_engine; }

// ------------------------------------------------------------------ base answers

namespace {

// Makes a new error stack on each call, because the caller owns the one it receives.
u64 not_supported() {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
}

}  // namespace

namespace zn {

// The out pointer is left untouched here, so the caller must check the answer before using it.
u64 pool_port::begin_session(log_object*, session_port**) { return not_supported(); }
bool pool_port::operation_logging() const { return false; }
u64 pool_port::update_settings(const zn_settings_array*, log_object*) { return not_supported(); }

u64 session_port::operation_start(u32, u32, u32) { return not_supported(); }
bool session_port::in_operation() { return false; }
u64 session_port::operation_finish() { return not_supported(); }
u64 session_port::find_blob(const u8*, blob_properties*) { return not_supported(); }
// The record gets the same values as a tag the store does not hold, so only the returned error
// tells the two apart.
u64 session_port::query_blob(const u8*, blob_query* out) {
  *out = blob_query{};
  return not_supported();
}
u64 session_port::query_blob_length(const u8*, bool* exists, u64* length) {
  *exists = false;
  *length = 0;
  return not_supported();
}
u64 session_port::add_statistic(u32, i64) { return not_supported(); }
// The return value is the width itself, so 0 is the only sign that an engine has not supplied one.
u64 session_port::tag_width() { return 0; }
u64 session_port::create_maintenance(maintenance_port** out) {
  *out = nullptr;
  return not_supported();
}
u64 session_port::create_store_stream(const store_stream_options&, hx_observe_t*,
                                      store_stream_port**) {
  return not_supported();
}
u64 session_port::create_retrieve_stream(const u8*, u32, hx_observe_t*, retrieve_stream_port**) {
  return not_supported();
}

u64 store_stream_port::write(const void*, u64) { return not_supported(); }
// Zeroing the count keeps a caller that advances by *written from moving past data nobody took.
u64 store_stream_port::write_partial(const void*, u64, u64* written) {
  *written = 0;
  return not_supported();
}
u64 store_stream_port::write_blob_range(const u8*, u64, u64, bool, u64* written,
                                        bool* source_corrupt) {
  *written = 0;
  *source_corrupt = false;
  return not_supported();
}
u64 store_stream_port::seek(u64) { return not_supported(); }
u64 store_stream_port::tell() { return 0; }
u64 store_stream_port::length() { return 0; }
u64 store_stream_port::flush() { return not_supported(); }
u64 store_stream_port::get_tag(u8*) { return not_supported(); }
u64 store_stream_port::finish(u8*) { return not_supported(); }
u64 store_stream_port::cancel() { return not_supported(); }
bool store_stream_port::is_finished() { return false; }
u64 store_stream_port::operation_statistics(zn_operation_statistics*) { return not_supported(); }

u64 retrieve_stream_port::read(void*, u64, u64* count) {
  *count = 0;
  return not_supported();
}
u64 retrieve_stream_port::seek(u64) { return not_supported(); }
u64 retrieve_stream_port::tell() { return 0; }
u64 retrieve_stream_port::length() { return 0; }
// True agrees with tell and length both being 0, and ends a loop that reads until the end.
bool retrieve_stream_port::at_end() { return true; }
bool retrieve_stream_port::test_blob_flag(u32) { return false; }
u64 retrieve_stream_port::check_hash(const u8*) { return not_supported(); }
u64 retrieve_stream_port::issue(retrieve_request* const*, u64) { return not_supported(); }
u64 retrieve_stream_port::next(u32, retrieve_request** out) {
  *out = nullptr;
  return not_supported();
}
u64 retrieve_stream_port::cancel(u64) { return not_supported(); }

}  // namespace zn
