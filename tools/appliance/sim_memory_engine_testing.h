// An in-memory engine for tests: built from store settings, one store of it
// opened and a session begun; undone when it goes. Header-only; for tests.
#ifndef TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_TESTING_H
#define TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_TESTING_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/appliance/sim_memory_engine.h"
#include "zarnel/engine/zn_engine.h"

namespace vexa_test {

// One engine with the store settings `settings` (Name=Value), its store at
// `root` opened and a session on it.
class EngineSession {
 public:
  EngineSession(const std::vector<std::string>& settings, const char* root) {
    zn_settings* s = nullptr;
    std::string error;
    EXPECT_TRUE(vexa::build_store_settings(settings, &s, &error)) << error;
    engine_.reset(new vexa::MemoryEngine(s));
    EXPECT_EQ(engine_->create_pool(root, nullptr, &pool_), 0u);
    EXPECT_EQ(pool_->open(0, 0, nullptr), 0u);
    EXPECT_EQ(pool_->begin_session(nullptr, &session_), 0u);
  }
  ~EngineSession() {
    session_->end();
    EXPECT_EQ(pool_->close(false, nullptr), 0u);
    pool_->destroy();
  }
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  zn::session_port* session() { return session_; }
  zn::pool_port* pool() { return pool_; }
  vexa::MemoryEngine& engine() { return *engine_; }
  u64 width() { return session_->tag_width(); }

 protected:
  std::unique_ptr<vexa::MemoryEngine> engine_;
  zn::pool_port* pool_ = nullptr;
  zn::session_port* session_ = nullptr;
};

}  // namespace vexa_test

#endif  // TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_TESTING_H
