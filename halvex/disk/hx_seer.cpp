/*
 * Loads an extension library at run time and asks it for string values by name. Creation opens the
 * library, runs its initialiser and resolves the lookup function, and only then hands the finished
 * object to an hx::Seer, which closes the library when it goes. A lookup checks the guards, lets
 * the library fill a stack buffer and judges the returned count before it builds a string.
 * Failures leave as thrown hx::ErrorStack objects.
 */
#include "halvex/disk/hx_seer.h"

#include <cstring>

#include "halvex/disk/hx_dll.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"

typedef int (*zw_ext_initialize_fn)();
typedef int (*zw_ext_get_string_fn)(const char* name, int size, char* buffer);

struct hx_seer {
  u32 mag1;
  hx_dll* library;                  // the loaded extension library
  zw_ext_get_string_fn get_string;  // resolved from it
  u32 mag2;
};

namespace {

const char* g_library_name = HX_SEER_LIBRARY;

// Also takes a half-built object, whose library may still be NULL, so hx_seer_create can use it on
// its failure path.
void destroy(hx_seer* seer) {
  if (seer == nullptr) return;
  if (seer->library != nullptr) {
    const u64 es = hx_dll_close(seer->library);
    if (es != 0) es_free(es);
  }
  seer->mag1 = HX_SEER_MAG1_DESTROYED;
  mb_free(seer);
}

}  // namespace

hx::Seer& hx::Seer::operator=(Seer&& other) noexcept {
  if (this != &other) {
    destroy(seer_);
    seer_ = other.seer_;
    other.seer_ = nullptr;
  }
  return *this;
}

hx::Seer::~Seer() { destroy(seer_); }

void hx_seer_set_library_name(const char* name) {
  g_library_name = name != nullptr ? name : HX_SEER_LIBRARY;
}

void hx_seer_create(hx::Seer* out) {
  hx_seer* seer = static_cast<hx_seer*>(mb_allocate(sizeof(hx_seer)));
  seer->mag1 = HX_SEER_MAG1;
  seer->library = nullptr;
  seer->get_string = nullptr;
  // The second guard stays 0 until every step has succeeded, so hx_seer_check rejects an object
  // that is not finished.
  seer->mag2 = 0;
  u64 es = hx_dll_open(g_library_name, &seer->library);
  if (es == 0) {
    void* init = nullptr;
    es = hx_dll_symbol(seer->library, "zw_ext_initialize", &init);
    if (es == 0 && (init == nullptr || reinterpret_cast<zw_ext_initialize_fn>(init)() != 0))
      es = es_create(ES_GENERAL, "Failed to initialise %s.", HX_SEER_LIBRARY);
  }
  if (es == 0) {
    void* get = nullptr;
    es = hx_dll_symbol(seer->library, "zw_ext_get_string", &get);
    if (es == 0 && get == nullptr) es = es_create(ES_DYNAMIC_LIBRARY, "zw_ext_get_string is NULL.");
    seer->get_string = reinterpret_cast<zw_ext_get_string_fn>(get);
  }
  if (es != 0) {
    es_add(es, "Unable to initialize Seer.");
    destroy(seer);
    // Thrown before *out is assigned, so the caller's holder keeps what it had.
    throw hx::ErrorStack(es);
  }
  seer->mag2 = HX_SEER_MAG2;
  *out = hx::Seer(seer);
}

void hx_seer_check(const hx::Seer& holder) {
  const hx_seer* seer = holder.get();
  HX_GUARD_CHECK(seer, HX_SEER_MAG1, HX_SEER_MAG2, "Seer is nullptr.", "Seer MAG1.", "Seer MAG2.");
}

hx::String hx_seer_get_string(const hx::Seer& holder, const char* name) {
  hx_seer_check(holder);
  return hx_seer_lookup(holder.get(), name);
}

hx::String hx_seer_lookup(hx_seer* seer, const char* name) {
  char buffer[HX_SEER_BUFFER_SIZE];
  std::memset(buffer, 0, sizeof buffer);
  const int n = seer->get_string(name, HX_SEER_BUFFER_SIZE, buffer);
  if (n == -1) throw hx::ErrorStack(ES_NOT_FOUND, "Unable to find \"%s\" in the Seer.", name);
  // The count includes the NUL. One beyond the buffer is never read: a
  // library claiming more is refused.
  if (n <= 0 || n > HX_SEER_BUFFER_SIZE)
    throw hx::ErrorStack(ES_GENERAL, "zw_ext_get_string() failed to get \"%s\" with %d.", name, n);
  // The count includes the NUL: "hello" arrives as 6 and gives 5 characters, and a count of 1
  // gives an empty string.
  return hx::String(buffer, static_cast<size_t>(n - 1));
}
