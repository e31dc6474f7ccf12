// The named mutex.
#include "halvex/foundation/hx_mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mutex_order.h"
#include "halvex/foundation/hx_object.h"

namespace {

u64 g_package_count = 0;

// glibc prints "(null)" for a NULL %s, but that is not a promise of printf:
// say it ourselves.
const char* printable(const char* name) { return name != nullptr ? name : "(null)"; }

void set_up(hx_mutex* m, const char* name, bool name_owned) {
  if (m->name_owned && m->name != nullptr) mb_free(const_cast<char*>(m->name));
  m->name = name;
  m->name_owned = name_owned;
  m->order_node = 0;
  int rc = pthread_mutexattr_init(&m->attr);
  if (rc != 0) HX_FAIL("Error initialising mutex attr %s (errno=%d).", printable(name), rc);
  // Error-checking, so that a relock by the holder or an unlock by a thread
  // that does not hold the mutex is reported instead of hanging.
  rc = pthread_mutexattr_settype(&m->attr, PTHREAD_MUTEX_ERRORCHECK);
  if (rc != 0) HX_FAIL("Error setting mutex type %s (errno=%d).", printable(name), rc);
  rc = pthread_mutex_init(&m->mutex, &m->attr);
  if (rc != 0) HX_FAIL("Error initialising mutex %s (errno=%d).", printable(name), rc);
  hx_guard_set(m, HX_MUTEX_MAG1, HX_MUTEX_MAG2);
}

hx_mutex* allocate_mutex() {
  auto* m = static_cast<hx_mutex*>(mb_allocate(sizeof(hx_mutex)));
  m->name = nullptr;
  m->name_owned = 0;
  return m;
}

}  // namespace

// ----------------------------------------------------------------- create

void hx_mutex_init(hx_mutex* m, const char* name, u32 /*level*/) {
  m->name = nullptr;
  m->name_owned = 0;
  set_up(m, name, false);
}

hx_mutex* hx_mutex_create(const char* name, bool name_owned, u32 /*level*/) {
  hx_mutex* m = allocate_mutex();
  set_up(m, name, name_owned);
  return m;
}

hx_mutex* hx_mutex_create_vprintf(u32 /*level*/, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) length = 0;
  char* name = static_cast<char*>(mb_allocate(static_cast<u64>(length) + 1));
  std::vsnprintf(name, static_cast<size_t>(length) + 1, format, args);
  hx_mutex* m = allocate_mutex();
  set_up(m, name, true);
  return m;
}

hx_mutex* hx_mutex_create_printf(u32 level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  hx_mutex* m = hx_mutex_create_vprintf(level, format, args);
  va_end(args);
  return m;
}

// ------------------------------------------------------------- operations

void hx_mutex_lock(hx_mutex* m) {
  // The order is checked before waiting: a cycle is reported instead of
  // hanging in it.
  const u32 node = hx_mutex_order_node(m);
  hx_mutex_order_wait(node);
  int rc = pthread_mutex_lock(&m->mutex);
  if (rc == 0) {
    hx_mutex_order_take(m, node);
    return;
  }
  if (rc == EDEADLK)
    HX_FAIL("Deadlock detected in mutex %s (errno=%d).", printable(m->name), rc);
  else
    HX_FAIL("Error locking mutex %s (errno=%d).", printable(m->name), rc);
}

bool hx_mutex_trylock(hx_mutex* m) {
  int rc = pthread_mutex_trylock(&m->mutex);
  if (rc == 0) {
    // Held, but never waited for: no order into it.
    hx_mutex_order_take(m, hx_mutex_order_node(m));
    return true;
  }
  if (rc == EBUSY || rc == EDEADLK) return false;
  HX_FAIL("Error locking mutex %s (errno=%d)", printable(m->name), rc);
  return false;
}

void hx_mutex_unlock(hx_mutex* m) {
  // Read before the release: the moment it is let go, another thread may
  // take the mutex and free the object it lives in.
  const u32 node = hx_mutex_order_node(m);
  int rc = pthread_mutex_unlock(&m->mutex);
  if (rc != 0) {
    HX_FAIL("Error unlocking mutex %s (errno=%d).", printable(m->name), rc);
    return;
  }
  hx_mutex_order_give(m, node);
}

bool hx_mutex_is_valid(const hx_mutex* m) {
  return hx_guard_valid(m, HX_MUTEX_MAG1, HX_MUTEX_MAG2);
}

const char* hx_mutex_get_name(const hx_mutex* m) { return m->name; }

void hx_mutex_ot_dump(const void* object, char* text) {
  const auto* m = static_cast<const hx_mutex*>(object);
  as_appendf(text, "   \"%s\"\n", printable(m->name));
}

bool hx_mutex_package_initialise() {
  if (g_package_count == ~u64{0}) {
    HX_FAIL("Mutex pkg init count overflow.");
    return true;
  }
  ++g_package_count;
  return true;
}

void hx_mutex_package_finalise() {
  if (g_package_count == 0) {
    HX_FAIL("Mutex pkg init unmatched with finalise.");
    return;
  }
  --g_package_count;
}

// ---------------------------------------------------------------- destroy

void hx_mutex_finalise(hx_mutex* m) {
  m->mag1 = ~HX_MUTEX_MAG1;
  int rc = pthread_mutex_destroy(&m->mutex);
  if (rc != 0)
    HX_FAIL("Error destroying \"%s\"\nErrno was %d.\nError destroying mutex.", printable(m->name),
            rc);
  if (pthread_mutexattr_destroy(&m->attr) != 0) HX_FAIL("Error destroying mutex attr.");
  m->mag2 = ~HX_MUTEX_MAG2;
}

void hx_mutex_destroy(hx_mutex* m) {
  hx_mutex_finalise(m);
  if (m->name_owned && m->name != nullptr) mb_free(const_cast<char*>(m->name));
  m->name = nullptr;
  m->name_owned = 0;
  mb_free(m);
}

// --------------------------------------------------------------- hx::Mutex

namespace hx {

Mutex::Mutex(u32 level, const char* format, ...) {
  va_list args, measure;
  va_start(args, format);
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length > 0) {
    name_.resize(static_cast<size_t>(length));
    std::vsnprintf(name_.data(), static_cast<size_t>(length) + 1, format, args);
  }
  va_end(args);
  // The standard string is never copy-on-write, so c_str() stays put for the
  // object's life as long as name_ is not changed.
  hx_mutex_init(&mutex_, name_.c_str(), level);
}

Mutex::~Mutex() { hx_mutex_finalise(&mutex_); }

}  // namespace hx
