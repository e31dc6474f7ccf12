/*
 * Wraps dlopen, dlsym and dlclose in a heap object bracketed by two guard values, and returns 0 or
 * an error carrying the loader's text.
 */
#include "halvex/disk/hx_dll.h"

#include <dlfcn.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

struct hx_dll {
  u32 mag1;
  void* handle;  // dlopen's
  u32 mag2;
};

namespace {

// The sanitizer runtimes refuse RTLD_DEEPBIND (they abort the process):
// their builds bind the library's symbols the ordinary way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDeepBind = 0;
#else
// The library looks up symbols in itself and its dependencies before the global scope.
constexpr int kDeepBind = RTLD_DEEPBIND;
#endif

const char* loader_text() {
  const char* text = dlerror();
  return text != nullptr ? text : "Unknown dynamic library error.";
}
}  // namespace

u64 hx_dll_open(const char* file_name, hx_dll** out) {
  *out = nullptr;
  // RTLD_NOW resolves undefined functions here, so a missing one fails the open, not a later call.
  void* handle = dlopen(file_name, RTLD_NOW | kDeepBind);
  if (handle == nullptr) return es_create(ES_DYNAMIC_LIBRARY, "%s", loader_text());
  hx_dll* library = static_cast<hx_dll*>(mb_allocate(sizeof(hx_dll)));
  library->handle = handle;
  hx_guard_set(library, HX_DLL_MAG1, HX_DLL_MAG2);
  *out = library;
  return 0;
}

void hx_dll_check(const hx_dll* library) {
  HX_GUARD_CHECK(library, HX_DLL_MAG1, HX_DLL_MAG2, "DLL is NULL.", "DLL MAG1.", "DLL MAG2.");
}

u64 hx_dll_symbol(hx_dll* library, const char* symbol, void** address) {
  hx_dll_check(library);
  // Null can be a symbol's valid address, so only dlerror tells failure; this call discards stale
  // text that would look like one.
  dlerror();
  *address = dlsym(library->handle, symbol);
  const char* error = dlerror();
  if (error != nullptr) return es_create(ES_DYNAMIC_LIBRARY, "%s", error);
  return 0;
}

u64 hx_dll_close(hx_dll* library) {
  hx_dll_check(library);
  u64 es = 0;
  // A failed dlclose still frees the object, so the caller must not retry.
  if (dlclose(library->handle) != 0) es = es_create(ES_DYNAMIC_LIBRARY, "%s", loader_text());
  hx_guard_clear(library, HX_DLL_MAG1, HX_DLL_MAG2);
  mb_free(library);
  return es;
}
