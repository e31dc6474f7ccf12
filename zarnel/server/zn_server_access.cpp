/*
 * Keeps a server's open block stores and its attached shared memory segments, so that connections
 * naming the same one share it. The lists of both sit behind one mutex, and a lookup, the open or
 * attach it may lead to and the change of a count happen in one hold of it. A count reaching zero
 * frees nothing: a store stays open until a close, a segment stays mapped until it is dropped or
 * the object is destroyed. The stores must be closed before the object is destroyed. The session
 * functions at the end adapt this to the Open and Close halves, which pass their state as an
 * untyped context.
 */
#include "zarnel/server/zn_server_access.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_shared_memory.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// An entry is listed only after its pool has opened, and it goes when the store is closed. A count
// of zero means it may be closed, not that it is closed.
struct store_entry {
  zn::pool_port* pool;  // owned; open
  u64 references;       // sessions holding the store
};

struct segment_entry {
  std::string key;              // as the client named it
  hx_shared_memory_t* segment;  // owned; mapped
  u64 references;               // buffers holding the segment
};

}  // namespace

// The mutex is held across the opening and closing of a store, so two connections asking for the
// same root cannot create two pools: the second waits and then finds the entry. The price is that
// a slow open also holds up the segment calls.
struct zn_server_access {
  u32 mag1;                             // ZN_SERVER_ACCESS_MAG1; complemented when destroyed
  hx_mutex mutex;                       // "zn server access": both lists
  log_object* log;                      // the server's; not owned
  std::vector<store_entry> stores;      // open stores
  std::vector<segment_entry> segments;  // attached segments
  u32 mag2;                             // ZN_SERVER_ACCESS_MAG2; complemented when destroyed
};

namespace {

// Needs a variable named access in the calling function; being a macro, it logs the caller's
// function and line.
#define ACCESS_LOG(level, ...) \
  log_printf(access->log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Exact text: the configuration names one store by one spelling.
store_entry* find_store(zn_server_access* access, const char* root) {
  // The result points into the vector, so it holds only under the mutex and until the next
  // push_back or erase. The match is by characters: "/data/z" and "/data/z/" would be two stores.
  for (auto& e : access->stores)
    if (std::string(e.pool->root_directory()) == root) return &e;
  return nullptr;
}

segment_entry* find_segment(zn_server_access* access, const char* key) {
  for (auto& e : access->segments)
    if (e.key == key) return &e;
  return nullptr;
}

// Unmaps and closes; an unmap error is only worth a warning, the mapping
// is gone either way.
void unmap_segment(zn_server_access* access, hx_shared_memory_t* segment) {
  const u64 es = zn_wrap_shared_memory_unmap(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, segment);
  if (es) {
    log_errstack(access->log, LOG_WARNING, __FILE__, __func__, __LINE__, es);
    es_free(es);
  }
  hx_shared_memory_close(segment);
}

// Finds or opens the store of the virtual server, under the mutex.
u64 open_store(zn_server_access* access, hx_observe_t* observe, const zn_config_vserver* vserver,
               u32 open_mode, store_entry** out) {
  const char* root = vserver->znrootdir.c_str();
  // For a store that is already open, neither the open mode nor the observe object is used; the
  // first opener's mode stands.
  if (store_entry* e = find_store(access, root)) {
    *out = e;
    return 0;
  }
  zn::pool_port* pool = nullptr;
  // Until the entry is listed the pool belongs to this function, so each error return below
  // destroys it first.
  u64 es = zn_get_store_engine()->create_pool(root, access->log, &pool);
  if (es) return es;
  // The observe object is attached only for the length of the open and detached before the pool is
  // shared, since the pool outlives the transaction that opened it.
  if (observe) {
    es = pool->attach_observe(observe);
    if (es) {
      pool->destroy();
      return es;
    }
  }
  ACCESS_LOG(LOG_INFORMATION, "Opening Zarnel \"%s\" ...", root);
  es = pool->open(open_mode, ZN_SERVER_ACCESS_OPEN_ARGUMENT, access->log);
  if (es) {
    // Both errors travel in one stack, so a failing detach does not hide why the open failed.
    if (observe) es = es_merge(es, pool->detach_observe());
    pool->destroy();
    return es;
  }
  ACCESS_LOG(LOG_INFORMATION, "Opened Zarnel \"%s\".", root);
  if (observe) {
    es = pool->detach_observe();
    if (es) {
      // The store is open: it is closed before its pool goes, or its state
      // would be left unsaved and its lock held.
      es = es_merge(es, pool->close(true, access->log));
      pool->destroy();
      return es;
    }
  }
  // The count starts at 0 because opening alone holds nothing; acquire adds its own reference. The
  // push may move the other entries, which is why entry pointers are not kept between calls.
  access->stores.push_back(store_entry{pool, 0});
  *out = &access->stores.back();
  return 0;
}

}  // namespace

// ------------------------------------------------------------ the object

zn_server_access* zn_server_access_create(log_object* log) {
  auto* access = new zn_server_access{};
  access->mag1 = ZN_SERVER_ACCESS_MAG1;
  hx_mutex_init(&access->mutex, "zn server access", HX_MUTEX_NO_LEVEL);
  access->log = log;
  access->mag2 = ZN_SERVER_ACCESS_MAG2;
  return access;
}

void zn_server_access_check(const zn_server_access* access) {
  HX_GUARD_CHECK(access, ZN_SERVER_ACCESS_MAG1, ZN_SERVER_ACCESS_MAG2, "NULL server access object!",
                 "Invalid magic1!", "Invalid magic2!");
}

void zn_server_access_destroy(zn_server_access* access) {
  if (access == nullptr) return;
  zn_server_access_check(access);
  // Stores are not closed here: their close can fail and has to be reported, so close or close_all
  // must have run before.
  HX_ASSERT(access->stores.empty(), "Destroying with active Zarnels!");
  // Segments that were released but never dropped are still mapped and are unmapped here. This
  // uses the log, which must therefore outlive the object.
  for (auto& e : access->segments) {
    HX_ASSERT(e.references == 0, "Destroying a segment that is still referenced.");
    unmap_segment(access, e.segment);
  }
  access->segments.clear();
  hx_mutex_finalise(&access->mutex);
  access->mag1 = ~ZN_SERVER_ACCESS_MAG1;
  access->mag2 = ~ZN_SERVER_ACCESS_MAG2;
  delete access;
}

// ------------------------------------------------------------ stores

u64 zn_server_access_open(zn_server_access* access, hx_observe_t* observe,
                          const zn_config_vserver* vserver, u32 open_mode, zn::pool_port** out) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  store_entry* e = nullptr;
  const u64 es = open_store(access, observe, vserver, open_mode, &e);
  // Exactly one of the two must be set: an error with no entry, or an entry with no error.
  HX_ASSERT((es != 0) != (e != nullptr), "Must either return an error stack or an access entry.");
  if (es) return es;
  *out = e->pool;
  return 0;
}

u64 zn_server_access_acquire(zn_server_access* access, hx_observe_t* observe,
                             const zn_config_vserver* vserver, zn::pool_port** out) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  store_entry* e = nullptr;
  const u64 es = open_store(access, observe, vserver, ZN_RECOVER_BACKGROUND, &e);
  HX_ASSERT((es != 0) != (e != nullptr), "Must either return an error stack or an access entry.");
  if (es) return es;
  // Counted in the same hold of the mutex as the lookup, so no close can come between finding the
  // store and holding it.
  e->references++;
  *out = e->pool;
  return 0;
}

void zn_server_access_release(zn_server_access* access, const zn_config_vserver* vserver) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  store_entry* e = find_store(access, vserver->znrootdir.c_str());
  // Releasing a store that is not listed does nothing, while releasing a listed one too often
  // asserts.
  if (e == nullptr) return;
  HX_ASSERT(e->references != 0, "Attempt to release Zarnel with zero reference count!");
  e->references--;
}

bool zn_server_access_is_open(zn_server_access* access, const zn_config_vserver* vserver) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  return find_store(access, vserver->znrootdir.c_str()) != nullptr;
}

u64 zn_server_access_references(zn_server_access* access, const zn_config_vserver* vserver) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  const store_entry* e = find_store(access, vserver->znrootdir.c_str());
  // 0 stands both for a store that is not open and for an open one nobody holds;
  // zn_server_access_is_open tells them apart.
  return e ? e->references : 0;
}

u64 zn_server_access_close(zn_server_access* access, hx_observe_t* observe,
                           const zn_config_vserver* vserver) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  const char* root = vserver->znrootdir.c_str();
  store_entry* e = find_store(access, root);
  // Closing a store that is not open succeeds, so a repeated close is harmless.
  if (e == nullptr) return 0;
  // Copied out because the erase below invalidates the entry, while the pool is still needed for
  // the last log line and its destruction.
  zn::pool_port* pool = e->pool;
  if (observe) {
    const u64 es = pool->attach_observe(observe);
    if (es) return es;
  }
  if (e->references != 0) {
    u64 es = es_create(ZN_ERROR_BUSY,
                       "Unable to close Zarnel \"%s\" due to active client connections.", root);
    // The store stays open for its other users, so this transaction's observe object must not stay
    // attached to it.
    if (observe) es = es_merge(es, pool->detach_observe());
    return es;
  }
  ACCESS_LOG(LOG_INFORMATION, "Closing Zarnel \"%s\"...", root);
  // An error here does not keep the store listed: the entry is erased and the pool destroyed all
  // the same, and the caller gets the error. A later open starts with a new pool.
  u64 es = pool->close(true, access->log);
  if (observe) es = es_merge(es, pool->detach_observe());
  // The pointer's distance from the start is the index: for the second of three stores it is 1.
  access->stores.erase(access->stores.begin() + (e - access->stores.data()));
  ACCESS_LOG(LOG_INFORMATION, "Closed Zarnel \"%s\".", pool->root_directory());
  pool->destroy();
  return es;
}

void zn_server_access_close_all(zn_server_access* access) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  // The reference counts are not looked at, so no session may still be using a pool when this
  // runs. A store that fails to close is logged and the loop goes on to the next.
  for (auto& e : access->stores) {
    const u64 es = e.pool->close(true, access->log);
    ACCESS_LOG(LOG_INFORMATION, "Closing Zarnel \"%s\" ...", e.pool->root_directory());
    e.pool->destroy();
    if (es) {
      log_errstack(access->log, LOG_SEVERE, __FILE__, __func__, __LINE__, es);
      es_free(es);
    }
  }
  access->stores.clear();
}

// ------------------------------------------------------------ segments

u64 zn_server_access_get_segment(zn_server_access* access, const char* key, u32 type,
                                 hx_shared_memory_t** out) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  segment_entry* e = find_segment(access, key);
  if (e == nullptr) {
    rope k;
    rope_init_cstr(&k, key);
    hx_shared_memory_t* segment = nullptr;
    const u64 es = zn_wrap_shared_memory_attach(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, &k, type,
                                                HX_SHARED_MEMORY_READ_WRITE, &segment);
    // Finalised before the error check, so that both outcomes free it.
    rope_finalise(&k);
    if (es) return es;
    // Checked before the segment is listed: a refused one is unmapped at once, and a later request
    // for the key attaches and checks again.
    if (const u64 refused = zn_server_access_check_segment_owner(segment, key)) {
      unmap_segment(access, segment);
      return refused;
    }
    // Listed with 0 because the increment below, shared with the already attached case, counts
    // this caller: a first get leaves 1, a second 2.
    access->segments.push_back(segment_entry{key, segment, 0});
    e = &access->segments.back();
  }
  // A count that wrapped to 0 would let drop unmap a segment still in use.
  if (e->references == std::numeric_limits<u64>::max())
    return es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Too many shared memory segments mapped.");
  e->references++;
  *out = e->segment;
  return 0;
}

void zn_server_access_release_segment(zn_server_access* access, const char* key) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  segment_entry* e = find_segment(access, key);
  HX_ASSERT(e != nullptr, "Releasing segment not found.");
  HX_ASSERT(e->references != 0, "Releasing segment with no references.");
  // At 0 the segment stays mapped, so the next get of the key needs no new attach.
  e->references--;
}

u64 zn_server_access_check_segment_owner(const hx_shared_memory_t* segment, const char* key) {
  // Starts as refused: a failing status call or a type other than the two below leaves it false.
  // The owner is compared with the effective user, the one the process acts as.
  bool owned = false;
  if (segment->type == HX_SHARED_MEMORY_POSIX) {
    struct stat st {};
    owned = fstat(segment->handle, &st) == 0 && st.st_uid == geteuid();
  } else if (segment->type == HX_SHARED_MEMORY_XSI) {
    struct shmid_ds ds {};
    owned = shmctl(segment->handle, IPC_STAT, &ds) == 0 && ds.shm_perm.uid == geteuid();
  }
  if (owned) return 0;
  return es_create(ZN_ERROR_NOT_SUPPORTED,
                   "The shared memory segment \"%s\" is not owned by the server's user.", key);
}

u64 zn_server_access_drop_segment(zn_server_access* access, const char* key) {
  zn_server_access_check(access);
  hx::MutexLocker lock(&access->mutex);
  segment_entry* e = find_segment(access, key);
  if (e == nullptr)
    return es_create(ES_NOT_FOUND, "The shared memory segment \"%s\" can not be found.", key);
  if (e->references != 0)
    return es_create(ZN_ERROR_BUSY, "The shared memory segment \"%s\" is currently in use.", key);
  // Unmapped before the erase, because the entry holds the only pointer to the segment that this
  // object keeps.
  unmap_segment(access, e->segment);
  access->segments.erase(access->segments.begin() + (e - access->segments.data()));
  return 0;
}

// ------------------------------------------------------------ the Open and Close halves

zn_server_access_session::~zn_server_access_session() {
  if (reply_settings) zn_settings_destroy(reply_settings);
}

u64 zn_server_access_session_open(void* context, u32 recovery_mode, zn_trans_open_store* store) {
  auto* session = static_cast<zn_server_access_session*>(context);
  zn_server_access* access = session->access;
  zn_server_access_check(access);
  hx_observe_t* observe = session->transaction ? tr_get_observe(session->transaction) : nullptr;
  // The reply is written after the mutex is let go, while another
  // connection may close the store: it reads a copy taken under the mutex,
  // never the pool's own objects.
  hx::MutexLocker lock(&access->mutex);
  store_entry* e = nullptr;
  const u64 es = open_store(access, observe, session->vserver, recovery_mode, &e);
  HX_ASSERT((es != 0) != (e != nullptr), "Must either return an error stack or an access entry.");
  if (es) return es;
  // Created once and reused by later opens of the same session; the destructor frees it.
  if (session->reply_settings == nullptr) session->reply_settings = zn_settings_create();
  zn_settings_copy(e->pool->settings(), session->reply_settings);
  session->reply_root = e->pool->root_directory();
  // These pointers lead into the session, so they hold only while it lives and until its next open
  // overwrites the copies.
  store->settings = session->reply_settings;
  store->root_directory = session->reply_root.c_str();
  return 0;
}

u64 zn_server_access_session_close(void* context) {
  auto* session = static_cast<zn_server_access_session*>(context);
  // Without a transaction there is nothing to observe, and the close runs without it.
  hx_observe_t* observe = session->transaction ? tr_get_observe(session->transaction) : nullptr;
  return zn_server_access_close(session->access, observe, session->vserver);
}
