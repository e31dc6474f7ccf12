#include "zarnel/base/zn_wrap.h"

#include <atomic>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"

namespace {

constexpr const char* kResourcesText = "Out of memory or other system resources.";

std::atomic<bool> g_creators_fail{false};

u64 resources_error(const char* what) {
  u64 es = es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "%s", kResourcesText);
  es_add(es, "%s", what);
  return es;
}

}  // namespace

u64 zn_wrap_mutex_create(hx_mutex** out, u32 level, const char* format, ...) {
  *out = nullptr;
  if (!g_creators_fail.load()) {
    va_list args;
    va_start(args, format);
    *out = hx_mutex_create_vprintf(level, format, args);
    va_end(args);
  }
  return *out != nullptr ? 0 : resources_error("Error creating mutex.");
}

void zn_wrap_set_test_creators_fail(bool fail) { g_creators_fail.store(fail); }
