/*
 * Brings the library's packages up in a fixed order and takes them down in reverse, driven by one
 * table. hxlib_initialise walks kStages upwards and, when an entry fails, passes its number to
 * hxlib_rollback, which walks back down; hxlib_finalise uses that same walk for the whole table.
 * Progress is held in plain globals without a lock, so calls must not overlap. hx_param_apply
 * stands apart from the stages and has its own once-only flag.
 */
#include "halvex/runtime/hx_lib.h"

#include <cstdio>
#include <cstdlib>

#include "halvex/containers/hx_kvparam.h"
#include "halvex/containers/hx_metrics.h"
#include "halvex/containers/hx_regexp.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_sf_checksum.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_huge_pool.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
#include "halvex/net/hx_secure_socket.h"
#include "halvex/runtime/hx_usebanks.h"

namespace {

bool g_initialised = false;
bool g_applied = false;
// 0 matches no stage, because the walk starts at 1.
u32 g_failing_stage = 0;
void (*g_observer)(u32, bool) = nullptr;

constexpr const char kNotInitialised[] = "libhalvexc has not been initialised.\n";

bool stage_budget() {
  // A failed stage is not undone by the rollback, so this returns before the hook is set.
  if (!usebanks_initialise(0, ~u64{0})) return false;
  // fork and daemon make the library's banks current again.
  ms_set_after_fork_hook(hxlib_restore_banks);
  return true;
}
void undo_budget() {
  // The hook goes first, so that no fork can call hxlib_restore_banks once the banks are
  // finalised.
  ms_set_after_fork_hook(nullptr);
  usebanks_finalise();
}

struct Stage {
  bool (*run)();   // false: the stage failed
  void (*undo)();  // NULL: nothing to undo
};

// Entry 0 is a filler that lets stage numbers index the table directly. Lambdas returning true
// wrap start functions that report no result.
const Stage kStages[HXLIB_STAGES + 1] = {
    {nullptr, nullptr},
    {stage_budget, undo_budget},
    {[] {
       es_initialise();
       return true;
     },
     es_finalise},
    {[] {
       hx_metrics_initialise();
       return true;
     },
     hx_metrics_finalise},
    {[] {
       file_initialise();
       return true;
     },
     file_finalise},
    {hx_mutex_package_initialise, hx_mutex_package_finalise},
    {[] {
       hx::kvparam::initialise();
       return true;
     },
     [] { hx::kvparam::finalise(); }},
    {[] {
       hx_object_types_register();
       return true;
     },
     ot_reset},
    {[] {
       hx_thread_package_initialise();
       return true;
     },
     hx_thread_package_finalise},
    {[] {
       sf_random_initialise();
       return true;
     },
     nullptr},
    {compress_initialise, compress_finalise},
    // The library's own PCRE2 allocation context, freed again on undo: no
    // process-wide hooks in a host.
    {[] {
       hx_regexp_package_initialise();
       return true;
     },
     hx_regexp_package_finalise},
    {[] {
       hx_failure_point_initialise();
       return true;
     },
     hx_failure_point_finalise},
    {huge_pool_initialise, huge_pool_finalise},
    {[] {
       hx_secure_socket_initialise();
       return true;
     },
     hx_secure_socket_finalise},
};

}  // namespace

bool hxlib_initialise() {
  if (g_initialised) {
    HX_FAIL("libhalvexc is already initialised.");
    return false;
  }
  for (u32 k = 1; k <= HXLIB_STAGES; k++) {
    // The && skips run for the stage chosen to fail, so it leaves nothing behind.
    const bool ok = k != g_failing_stage && kStages[k].run();
    if (!ok) {
      hxlib_rollback(k);
      return false;
    }
    if (g_observer != nullptr) g_observer(k, false);
  }
  // Set only after the last stage, so a failed start leaves the library uninitialised and free to
  // be tried again.
  g_initialised = true;
  return true;
}

void hxlib_rollback(u32 stage) {
  // The lower bound also keeps stage - 1 from wrapping round when stage is 0.
  if (stage < 2 || stage > HXLIB_STAGES + 1) return;
  for (u32 k = stage - 1; k >= 1; k--) {
    if (kStages[k].undo != nullptr) kStages[k].undo();
    if (g_observer != nullptr) g_observer(k, true);
  }
}

bool hxlib_finalise() {
  if (!g_initialised) {
    std::fputs(kNotInitialised, stderr);
    std::abort();
  }
  g_initialised = false;
  // One past the last stage, so the walk begins with stage 14 itself.
  hxlib_rollback(HXLIB_STAGES + 1);
  return true;
}

bool hxlib_is_initialised() { return g_initialised; }

void hxlib_check_initialised() {
  if (!g_initialised) {
    std::fputs(kNotInitialised, stderr);
    std::abort();
  }
}

const char* hxlib_version() { return "1.0"; }

const char* hxlib_build_banner() {
  return "libhalvexc: Halvex general library, version 1.0, built 29-Nov-2019";
}

void hx_param_apply(const hx_param* record) {
  // A refused record returns before g_applied is set, so a later valid one still takes effect.
  if (!hx_param_is_valid(record) || g_applied) return;
  g_applied = true;
  hx_identity_set(record);
  file_set_default_buffering(record->buffer_files != 0);
}

void hxlib_set_failing_stage(u32 stage) { g_failing_stage = stage; }
void hxlib_set_stage_observer(void (*observer)(u32, bool)) { g_observer = observer; }

void hx_param_apply_reset() {
  g_applied = false;
  hx_identity_reset();
  file_set_default_buffering(false);
}
