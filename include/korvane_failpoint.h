/*
 * The failure-point object a failure-injection library hands the plug-in,
 * and the entry the plug-in looks the library up by.
 *
 * Only tests load such a library (plugin/common/pgn_failpoint.h); in
 * delivered use none is loaded and the failure points do nothing. The
 * object is a table of six operations, laid out here once for both sides.
 * The plug-in calls two of them:
 *  - entry 2 (`add_point`), once, from the loader, with the record
 *    {"pgnmivo_hold_tag_post", 0}; its answer is the loader's answer.
 *    The record lives for the call only; its name is a static string;
 *  - entry 6 (`fire`) at the failure point, with the object itself, the
 *    point's name and a label saying what just happened ("hold_tag").
 * Entries 1, 3, 4 and 5 belong to the library; the plug-in never calls
 * them and they may be NULL.
 *
 * The object belongs to the library and must stay valid until the library
 * is unloaded. `fire` may run on any thread that finishes a BLOB, several
 * at once in the multi-threaded plug-in, so it must be thread-safe.
 */
#ifndef KORVANE_INCLUDE_KORVANE_FAILPOINT_H_
#define KORVANE_INCLUDE_KORVANE_FAILPOINT_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name of the library's entry (type korvane_failpoint_init_fn). */
#define KORVANE_FAILPOINT_ENTRY "libfailurepoint_initialize"

/* The point after the hold-tag message of a finished BLOB. */
#define KORVANE_FAILPOINT_HOLD_TAG_POST "pgnmivo_hold_tag_post"

/* A failure point the plug-in announces: its name and flags (always 0). */
typedef struct korvane_failpoint_point {
  const char* name;
  uint64_t flags;
} korvane_failpoint_point_t;

typedef struct korvane_failpoint korvane_failpoint_t;

struct korvane_failpoint {
  void (*entry1)(void);                                                         /* library's own */
  int (*add_point)(const korvane_failpoint_point_t* point);                     /* entry 2 */
  void (*entry3)(void);                                                         /* library's own */
  void (*entry4)(void);                                                         /* library's own */
  void (*entry5)(void);                                                         /* library's own */
  void (*fire)(korvane_failpoint_t* self, const char* name, const char* label); /* entry 6 */
};

/* Where the library writes its log lines: into the plug-in's log. `level`
 * is the library's own scale: 4 INFO, 5 NOTICE, 6 WARNING, 7 and 8 ERROR,
 * 9 CRITICAL, anything else DEBUG. */
typedef void (*korvane_failpoint_log_fn)(void* handle, int level, const char* file, uint64_t line,
                                         const char* text);

/* The library's entry: called once with the log function and 0; answers
 * its object, or NULL when it has none. */
typedef korvane_failpoint_t* (*korvane_failpoint_init_fn)(korvane_failpoint_log_fn log, int flags);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_INCLUDE_KORVANE_FAILPOINT_H_ */
