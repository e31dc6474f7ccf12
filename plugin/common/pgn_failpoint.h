// The failure-injection loader: opens a failure-point library by path,
// takes its object (include/korvane_failpoint.h) and announces the
// plug-in's one failure point to it.
//
// Only tests call the loader. No host entry, environment variable or
// configuration key reaches it, and the version scripts keep it inside the
// libraries, so in delivered use the object stays NULL and the failure
// point (`failurepoint_current`, read by the bridge) does nothing.
//
// Thread safety: the object is published through an atomic pointer, so the
// bridge may read it on any thread while a test loads. Loading and
// unloading themselves are not serialised: a test does them while no image
// is being written.
#ifndef KORVANE_PLUGIN_COMMON_PGN_FAILPOINT_H_
#define KORVANE_PLUGIN_COMMON_PGN_FAILPOINT_H_

#include <cstdint>

#include "korvane_failpoint.h"

// Loads the library at `path` (immediate binding), calls its entry with
// `failurepoint_log` and 0, keeps the object and the library, and calls the
// object's `add_point` with {"pgnmivo_hold_tag_post", 0}. Returns that
// answer; 22 when the library does not open, 5 when it has no entry (the
// library stays open), 38 when its entry answers no object. Each refusal
// but the last logs an ERROR line with the loader's text. A second load
// replaces the object; the library loaded first stays open.
int failurepoint_load(const char* path);

// The log function handed to the library: writes `text` with a line end
// into the current plug-in log with `handle`, at the plug-in level that
// matches the library's `level` (korvane_failpoint.h).
void failurepoint_log(void* handle, int level, const char* file, uint64_t line, const char* text);

// The loaded object; NULL when none (always, in delivered use).
korvane_failpoint_t* failurepoint_current();

// Forgets the object and closes the library, so that a later test starts
// without one. REQUIRES: no failure point is firing.
void failurepoint_unload();

#endif  // KORVANE_PLUGIN_COMMON_PGN_FAILPOINT_H_
