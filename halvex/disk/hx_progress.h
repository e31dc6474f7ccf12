// Progress reports: how far a long operation has come, told to a log and,
// optionally, published through an observe object.
//
// The log gets "<description>..." at the start, "<description> (N% complete)"
// as the work advances (at most once a second, only when N changed, never
// 100 before the end) and a closing line with the elapsed whole seconds.
// Through an observe object the report publishes "Percent Complete" (the
// percentage last logged), "Total Items" and "Progress Description".
//
// Percentages are min(total, done) * 100 / total in 128-bit arithmetic (no
// overflow for any total), capped at 99 until finish; 0 when the total is 0
// (unknown).
//
// Ownership: the report keeps the log and the observe object, which must
// outlive it; it owns its description. The error given to finish stays the
// caller's.
//
// Thread safety: every change and both observation functions run under the
// report's mutex, so workers may report from several threads while an
// observer reads the values.
#ifndef HALVEX_DISK_HX_PROGRESS_H
#define HALVEX_DISK_HX_PROGRESS_H

#include <cstdarg>

#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_types.h"

struct log_object;
struct hx_observe_t;

inline constexpr u32 HX_PROGRESS_MAG1 = 0x956f1a43;
inline constexpr u32 HX_PROGRESS_MAG2 = 0xd3049ada;
inline constexpr u32 HX_PROGRESS_MAG1_DESTROYED = 0x6a90e5bc;
inline constexpr u32 HX_PROGRESS_MAG2_DESTROYED = 0x2cfb6525;
// The least time between two percentage lines.
inline constexpr u64 HX_PROGRESS_INTERVAL_US = 1000000;

struct hx_progress {
  u32 mag1;               // HX_PROGRESS_MAG1 while alive
  log_object* log;        // where the lines go
  hx_observe_t* observe;  // where the values go, or NULL
  u64 start_time;         // monotonic microseconds at hx_progress_start
  hx_mutex* lock;         // "progress mutex: <description>"
  rope description;       // the operation's description
  u64 done;               // items done
  u64 percent_shown;      // the percentage last logged (100 after finish)
  u64 total;              // items in all; 0 unknown
  u64 next_report_time;   // no percentage line before this (monotonic us)
  u32 mag2;               // HX_PROGRESS_MAG2 while alive
};

hx_progress* hx_progress_create(log_object* log, const char* description, u64 total,
                                hx_observe_t* observe);
hx_progress* hx_progress_create_printf(log_object* log, u64 total, hx_observe_t* observe,
                                       const char* format, ...)
    __attribute__((format(printf, 4, 5)));
hx_progress* hx_progress_create_va(log_object* log, u64 total, hx_observe_t* observe,
                                   const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));
void hx_progress_check(const hx_progress* p);
void hx_progress_set_total(hx_progress* p, u64 total);
// Starts the clock and logs "<description>..." at level Notice.
void hx_progress_start(hx_progress* p);
void hx_progress_set_done(hx_progress* p, u64 done);
// Updates with done + delta, then returns ms_check_termination().
u64 hx_progress_add_done(hx_progress* p, u64 delta);
// The shape of a progress callback of long operations: set_done, then the
// termination check. The context is ignored.
u64 hx_progress_callback(hx_progress* p, u64 done, void* context);
// Logs the 100 % line and the completion line, or with an error the failure
// line with the error's text.
void hx_progress_finish(hx_progress* p, u64 es);
hx_observe_t* hx_progress_get_observe(hx_progress* p);
void hx_progress_destroy(hx_progress* p);

// Test seam: the monotonic microsecond clock (NULL restores the real one).
typedef u64 (*hx_progress_clock_fn)();
void hx_progress_set_clock(hx_progress_clock_fn fn);

#endif
