// The library's staged start and finish, and the once-per-process
// application of the program-identity record (halvex/foundation/hx_param.h).
//
//   hx_param p;
//   hx_param_initialise(&p);
//   p.program_name = "mytool";
//   hx_param_apply(&p);
//   if (!hxlib_initialise()) fail();
//   ... use the library ...
//   hxlib_finalise();
//
// hxlib_initialise runs fourteen stages in order: 1 memory budget (the bank
// "Base"; from then on fork/daemon make the library's banks current again
// through hxlib_restore_banks), 2 error-stack pool, 3 metrics, 4 file
// package, 5 mutex package, 6 key/value store, 7 object kinds, 8 thread
// package, 9 the random signature's generator, 10 compression, 11 the
// library's PCRE2 general context, 12 failure points, 13 huge-page pool,
// 14 TLS package. When stage k fails, exactly stages k-1 .. 1 are undone,
// in that order, and false is returned; finalisation undoes all fourteen
// the same way, last the memory budget with its leak report. The library
// can be initialised again after finalisation.
//
// Not thread-safe: the caller runs these once, on one thread, before and
// after all other use. Initialising twice asserts "libhalvexc is already
// initialised."; finalising or checking an uninitialised library writes
// "libhalvexc has not been initialised.\n" to standard error and aborts.
#ifndef HALVEX_RUNTIME_HX_LIB_H
#define HALVEX_RUNTIME_HX_LIB_H

#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 HXLIB_STAGES = 14;

bool hxlib_initialise();
// True; finalises everything.
bool hxlib_finalise();
bool hxlib_is_initialised();
void hxlib_check_initialised();
// Undoes the stages numbered below `stage` (2..15), highest first; 0, 1
// and values above 15 undo nothing.
void hxlib_rollback(u32 stage);
// "1.0".
const char* hxlib_version();
// A static text naming the library, its version and its build date.
const char* hxlib_build_banner();

// Copies the record into the library-wide settings, once per process: it
// does nothing for NULL, for a record with wrong guard words, and on every
// call after the first. Also sets the default file buffering.
void hx_param_apply(const hx_param* record);

// Test seams. A stage that is made to fail (0: none) fails as a stage that
// cannot fail would not; the observer sees every stage done (undo false)
// and undone (undo true). hx_param_apply_reset forgets the first
// application and the identity.
void hxlib_set_failing_stage(u32 stage);
void hxlib_set_stage_observer(void (*observer)(u32 stage, bool undo));
void hx_param_apply_reset();

#endif
