// The store-engine seam: how the server side reaches a store kept in a
// local root directory. A store engine makes pool objects; a pool object
// (its port) opens, closes and describes one store. The server side holds
// pools only through these ports, so the store they reach is whatever
// engine the process registered: the local store engine once it is built,
// an in-memory engine in the appliance simulator, a fake in tests.
//
// Registration: one engine per process, registered with
// zn_set_store_engine before any server starts and kept for the rest of the
// process. Nothing registered means the default engine: it makes pool
// objects, and every open answers code 7 "Zarnel feature is not supported."
// (the deliverables carry no local store).
//
// Errors: every port returning u64 returns an error stack the caller owns
// (0 on success).
//
// Ownership: a pool object belongs to whoever created it and is freed by
// its destroy port, after a close when it was opened. The settings object
// and the root-directory text a pool hands out stay valid until the pool is
// destroyed; the caller never frees them.
//
// Thread safety: an engine's create_pool may run on any thread. One pool
// object is used by one thread at a time (the server serialises the open
// and close of its stores); an engine whose pools hold shared data guards
// it itself.
#ifndef ZARNEL_ENGINE_ZN_ENGINE_H
#define ZARNEL_ENGINE_ZN_ENGINE_H

#include "halvex/foundation/hx_types.h"

struct hx_observe_t;
struct log_object;
struct zn_settings;

namespace zn {

// One store in a root directory: the pool object of a local handle.
class pool_port {
 public:
  pool_port(const pool_port&) = delete;
  pool_port& operator=(const pool_port&) = delete;

  // Opens the store. recovery_mode is ZN_RECOVER_FOREGROUND or
  // ZN_RECOVER_BACKGROUND (the session's mode words); open_argument is the
  // caller's option word, passed through. A failed open leaves the pool
  // closed and destroyable.
  virtual u64 open(u32 recovery_mode, u32 open_argument, log_object* log) = 0;

  // Closes an opened store, writing its persistent state first when save
  // is set. Every close step runs even after one failed; the errors come
  // back merged. The pool object stays, to be destroyed.
  virtual u64 close(bool save, log_object* log) = 0;

  // The store's settings object: the pool's own, never NULL.
  virtual zn_settings* settings() = 0;

  // The root directory text exactly as given to create_pool.
  virtual const char* root_directory() const = 0;

  // Links the caller's observe object to the pool's, so that the pool's
  // published values reach the caller's transaction, and unlinks it. One
  // observe object at a time; detach without an attached one succeeds.
  virtual u64 attach_observe(hx_observe_t* observe) = 0;
  virtual u64 detach_observe() = 0;

  // Frees the pool object. REQUIRES: not open (never opened, failed to
  // open, or closed). The pointer is invalid afterwards.
  virtual void destroy() = 0;

 protected:
  pool_port() = default;
  virtual ~pool_port() = default;
};

// A store engine: makes pool objects. Later ports (session, stream,
// parsed store, match) join this class.
class store_engine {
 public:
  store_engine(const store_engine&) = delete;
  store_engine& operator=(const store_engine&) = delete;
  virtual ~store_engine() = default;

  // A short name for log lines ("default", "memory").
  virtual const char* name() const = 0;

  // Makes the pool object of the store at root_directory, not opened: the
  // local connect of a handle. On success *out receives it (the caller
  // destroys it); on failure *out is left alone and the error returned.
  virtual u64 create_pool(const char* root_directory, log_object* log, pool_port** out) = 0;

 protected:
  store_engine() = default;
};

}  // namespace zn

// Registers the process's engine. Call before any server starts (before
// other threads read it); the engine must live until the process ends.
// Registering a second engine asserts "A store engine is already
// registered."; NULL goes back to the default engine (for tests, which
// register a fake for one test and take it back).
void zn_set_store_engine(zn::store_engine* engine);

// The registered engine, or the default one. Never NULL.
zn::store_engine* zn_get_store_engine();

// The default engine, whatever is registered: pools that hold their root
// directory and a settings object at its defaults, whose open answers code
// 7 "Zarnel feature is not supported.".
zn::store_engine* zn_default_store_engine();

#endif
