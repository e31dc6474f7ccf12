// An in-memory engine for tests: built from store settings, one store of it
// opened and a session begun; undone when it goes. Header-only; for tests.
#ifndef TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_TESTING_H
#define TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_TESTING_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/appliance/sim_memory_engine.h"
#include "zarnel/engine/zn_engine.h"
#include "testsupport/scratch_dir.h"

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
    EXPECT_EQ(session_->end(), 0u);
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

// A ustar archive made by the system's tar from `files` files of random
// sizes up to `largest`, every other one of a few repeated letters (so the
// tar filter finds both new and repeated data). Fixed names, times and
// owners keep the archive the same for the same seed.
inline std::string tar_stream(int files, u64 largest, u64 seed) {
  std::string dir = test_scratch::path("sim_engine_tar_XXXXXX");
  if (mkdtemp(dir.data()) == nullptr) return "";
  const std::string root = dir;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < files; ++i) {
    std::string c(rng() % (largest + 1), '\0');
    for (char& ch : c) ch = static_cast<char>(i % 2 ? 'a' + rng() % 4 : rng());
    std::ofstream(root + "/f" + std::to_string(i), std::ios::binary) << c;
  }
  std::string out;
  const std::string command =
      "tar --format=ustar --sort=name --mtime=@1 --owner=0 --group=0 -cf - -C " + root + " .";
  FILE* p = popen(command.c_str(), "r");
  char buffer[65536];
  for (size_t n; p != nullptr && (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
    out.append(buffer, n);
  if (p != nullptr) pclose(p);
  std::filesystem::remove_all(root);
  return out;
}

}  // namespace vexa_test

#endif  // TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_TESTING_H
