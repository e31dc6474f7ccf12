// vexa-sim's store engine: stores kept in memory for the simulator's run,
// behind the store-engine seam (zarnel/engine/zn_engine.h). It lives only
// in the simulator; no deliverable registers it.
//
// A store is known by its root-directory text: every pool made for one root
// reaches the same store, whose repository id is drawn once, when the root
// is first seen, and whose data lives until the engine goes, whatever a
// close does (as files would). A pool holds its own settings object (the
// engine's template: defaults, then the simulator's zn_setting values,
// with the store's repository id), the root directory and a mutex that
// guards its open state and observe link.
//
// Thread safety: create_pool and the counters may run on any thread (the
// engine's mutex guards the store table); one pool is used by one thread
// at a time, as the seam requires, and guards itself all the same.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarnel/engine/zn_engine.h"

struct zn_settings;

namespace vexa {

// The settings every store of the simulator starts from: the table's
// defaults, then each "Name=Value" (names in any letter case, values in
// their setting's text form), then every validity rule. On success *out is
// a new object the caller destroys with zn_settings_destroy; on failure
// *error holds the refused value and the rule's text.
bool build_store_settings(const std::vector<std::string>& assignments, zn_settings** out,
                          std::string* error);

class MemoryEngine final : public zn::store_engine {
 public:
  // Takes ownership of `settings` (from build_store_settings).
  explicit MemoryEngine(zn_settings* settings);
  ~MemoryEngine() override;

  const char* name() const override { return "memory"; }
  u64 create_pool(const char* root_directory, log_object* log, zn::pool_port** out) override;

  // What tests read: the stores seen, and the opens and closes of pools.
  size_t store_count() const;
  uint64_t repository_id(const std::string& root) const;  // 0: not seen
  uint64_t opens() const;
  uint64_t closes() const;

  struct Store;  // one root's store: its repository id (and later its data)

 private:
  friend class MemoryPool;

  mutable std::mutex mu_;                                 // guards the fields below
  std::map<std::string, std::unique_ptr<Store>> stores_;  // by root directory
  uint64_t opens_ = 0;
  uint64_t closes_ = 0;
  zn_settings* settings_;  // the template; owned, read only after construction
};

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_H_
