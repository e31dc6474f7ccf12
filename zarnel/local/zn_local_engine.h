// The local store engine: pools on disk behind the store-engine seam
// (engine/zn_engine.h). A process that registers it reaches real pools,
// each in its root directory, through the same ports the server side and
// the simulator already use.
//
//   zn::local_engine_options options;
//   options.operation_logging = true;
//   zn::local_store_engine engine(template_settings, options);
//   bool created = false;
//   es = engine.create_on_disk_if_absent("/data/pool/", log, &created);
//   zn_set_store_engine(&engine);
//   ... servers make pool objects, open them, begin sessions ...
//
// Roots: a root without its final '/' names the same directory as with
// it (the pool's paths need the '/'); root_directory() gives the text as
// it was given, for_each_open the root with its '/'.
//
// Pool objects: create_pool makes a pool record (pool/zn_zarnel.h) of the
// root, not opened, its settings a copy of the template's; settings() hands
// that copy out until the pool opens, the opened pool's current settings
// from then on. Open runs zn_zarnel_open, close zn_zarnel_close.
//
// One open pool per root, shared: the server's pool objects and the
// simulator's readers may each hold a pool object of one root at once, and
// the process may open a root only once (zn_zarnel_open refuses a second).
// So the engine keeps one opened record per root and counts the pool
// objects that opened it: the first open opens it (with its recovery mode),
// a later open only counts (whatever its mode), and the last close closes
// it with the save flag of that close; an earlier close only uncounts and
// answers 0. The opened record belongs to the engine, not to the pool
// object that opened it, so pool objects close in any order. The log of the
// first open is the pool's log (its members keep it): it must outlive the
// last close of that root.
//
// Operation logging: every pool this engine opens gets the options' flag
// (zn_zarnel_open_options); a pool object answers the opened pool's flag,
// the options' before it opens.
//
// Settings: update_settings runs the run-time update
// (zn_zarnel_update_settings) on the opened record, so a change reaches
// every pool object of the root; a pool object that is not open answers
// 10010 as a session would.
//
// Errors: error stacks the caller owns (0 on success). A failed first open
// leaves nothing counted and the pool object closed. A session begun on a
// pool object that is not open is code 10010 "The Zarnel \"%s\" is not
// open.". Misuse asserts: opening a pool object that is open ("Local pool
// is already open."), destroying one that is open ("Local pool destroyed
// while open."), and destroying the engine while a pool is open ("Local
// engine destroyed with a pool open.").
//
// Thread safety: the engine's mutex serialises every open and close (of any
// root) and guards the table of open roots; create_pool and the accessors
// run on any thread. One pool object is used by one thread at a time for
// open and close (the seam's rule); sessions of an open pool run at once.
#ifndef ZARNEL_LOCAL_ZN_LOCAL_ENGINE_H
#define ZARNEL_LOCAL_ZN_LOCAL_ENGINE_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/local/zn_zarnel_open.h"

struct log_object;
struct zn_settings;
struct zn_zarnel;

namespace zn {

struct local_engine_options {
  bool operation_logging = false;  // the pools' flag (vexa-sim's zn_operation_logging)
  // The mode of an open whose recovery word is neither the session's
  // (ZN_RECOVER_FOREGROUND, _BACKGROUND) nor a pool mode (0, 1).
  u32 recovery_mode = ZN_ZARNEL_RECOVER_FOREGROUND;
};

class local_store_engine final : public store_engine {
 public:
  // `settings` is the template a pool is created with when asked (copied;
  // the caller keeps it).
  local_store_engine(const zn_settings* settings, const local_engine_options& options);
  ~local_store_engine() override;  // REQUIRES: no pool open

  const char* name() const override;  // "local"
  u64 create_pool(const char* root, log_object* log, pool_port** out) override;

  // Makes a pool at `root` unless one is there
  // (zn_zarnel_create_on_disk with the template); *created says which. An
  // existing pool keeps its settings.
  u64 create_on_disk_if_absent(const char* root, log_object* log, bool* created);

  // The open pools (root text, the pool record) under the engine's lock;
  // `fn` must not open or close a pool.
  void for_each_open(const std::function<void(const char* root, zn_zarnel* pool)>& fn) const;
  // The roots open now.
  u32 open_count() const;

  const local_engine_options& options() const { return options_; }

 private:
  friend class local_pool;

  // One opened root: its record and how many pool objects hold it.
  struct opened_root {
    zn_zarnel* pool = nullptr;  // owned; opened
    u32 holders = 0;
  };

  // Opens `root` or counts one more holder of it; *out the opened record.
  u64 acquire(const std::string& root, u32 recovery_mode, log_object* log, zn_zarnel** out);
  // One holder less; the last closes the record with `save`.
  u64 release(const std::string& root, bool save, log_object* log);

  zn_settings* template_;  // owned copy of the caller's settings
  local_engine_options options_;
  mutable std::mutex mutex_;                 // serialises open and close; guards open_
  std::map<std::string, opened_root> open_;  // by root text
};

}  // namespace zn

#endif
