/*
 * Starts and ends the block store library and fills its identity record. Starting runs the filter
 * hooks first and then the registry, whose started field tells whether the library runs.
 * Finalising clears the registry before it ends the filters.
 */
#include "zarnel/base/zn_library.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_version.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_filter_hooks.h"
#include "zarnel/base/zn_zarnel_registry.h"

namespace {

zn_zarnel_registry g_registry{};

}  // namespace

u64 zn_library_initialise() {
  HX_ASSERT(g_registry.started == 0,
            "zn_library_initialise: Zarnel library is already initialised.");
  // Reached with a running library only if the assertion returns; the second start then changes
  // nothing and reports success.
  if (g_registry.started != 0) return 0;
  u64 filter_es = zn_filter_hooks_start();
  zn_zarnel_registry_reset(&g_registry);
  const u64 registry_es = zn_zarnel_registry_start(&g_registry);
  // The registry's error wins: a filter error is freed here because only one stack can be
  // returned.
  if (registry_es != 0) {
    zn_filter_hooks_end();
    if (filter_es != 0) es_free(filter_es);
    return registry_es;
  }
  // A stack with code ZN_ERROR_NO_FAILURE does not undo the start: the library keeps running and
  // the caller still receives the stack.
  if (filter_es != 0 && es_code(filter_es) != ZN_ERROR_NO_FAILURE) {
    // The caller takes the error for a failed start and never finalises:
    // leaving the registry running would make every later start assert.
    zn_zarnel_registry_clear(&g_registry);
    zn_filter_hooks_end();
  }
  return filter_es;
}

void zn_library_finalise() {
  HX_ASSERT(g_registry.started != 0, "zn_library_finalise: Zarnel library is not initialised.");
  if (g_registry.started == 0) return;
  zn_zarnel_registry_clear(&g_registry);
  zn_filter_hooks_end();
}

bool zn_library_is_initialised() { return g_registry.started != 0; }

zn_zarnel_registry* zn_library_registry() { return &g_registry; }

void zn_param_fill(hx_param* record) {
  hx_param_initialise(record);
  if (record == nullptr) return;
  record->buffer_files = 0;
  record->log_value = 10;
  record->vxf_name = "0zarnel.vxf";
  record->program_name = "Zarnel";
  record->log_ident = "Zarnel";
  record->server_name = "server";
  record->server_title = "Server";
  record->version = ZN_LIBRARY_VERSION;
  record->revision = ZN_LIBRARY_REVISION;
  record->release_date = ZN_LIBRARY_RELEASE_DATE;
  record->release_type = "Developer";
  record->line_width = 2000;
  record->version_separator = '.';
  record->bom_name = "0zarnel.bom";
}

// Looks at the identity already in place, not at a record from zn_param_fill, so the identity has
// to be set before the call.
bool zn_param_check() {
  HX_ASSERT(hx_version_is_valid(hx_identity_version()), "Bad version number.");
  HX_ASSERT(dt_is_valid(hx_identity_release_date()), "Bad date of release.");
  return true;
}
