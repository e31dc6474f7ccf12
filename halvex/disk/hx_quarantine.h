// The quarantine store: evidence kept when damaged data is found.
//
// Each incident is an event: a directory under the store's directory, into
// which suspect files are moved (preserve) or memory buffers written
// (attach), each capture with a text file that describes it. Capture n of
// kind "preserve" or "attach" is "<nn>-<kind>.dat" with "<nn>-<kind>.txt".
// Event directories are named
// "<log ident>-<pid>-<YYYYMMDDhhmmss>-<microseconds>-<n>", n counting up
// from 0 while the name exists.
//
// A quota bounds the bytes all events may use and a limit the number of
// events (HX_QUARANTINE_EVENTS_UNLIMITED: none). Usage and count are
// measured once at creation and then kept by the store: captures reserve
// their size first (code 50007 past the quota; a size past INT64_MAX never
// fits), a failed capture gives it back, descriptions are added after they
// are written. An event past the limit is code 50010.
//
// Modes: the store's directory (when this creates it) and event
// directories are 0700, captures and descriptions 0600: moved customer data
// is readable by its owner only, whatever the umask.
//
// Calling shape: the caller's log (may be NULL) and a reserved word (0)
// after the object, as the I/O wrappers take them.
//
// Thread safety: several threads may create events and capture into
// different events of one store at once; one event belongs to one thread.
// Events are destroyed before their store.
#ifndef HALVEX_DISK_HX_QUARANTINE_H
#define HALVEX_DISK_HX_QUARANTINE_H

#include <sys/time.h>

#include <atomic>

#include "halvex/disk/hx_file_path.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_types.h"

struct log_object;
struct mutex_shared;

inline constexpr i64 HX_QUARANTINE_EVENTS_UNLIMITED = -1;

inline constexpr u32 HX_QUARANTINE_MAG1 = 0x6be9a46d;
inline constexpr u32 HX_QUARANTINE_MAG2 = 0x982616fe;
inline constexpr u32 HX_QUARANTINE_MAG1_DESTROYED = 0x94165b92;
inline constexpr u32 HX_QUARANTINE_MAG2_DESTROYED = 0x67d9e901;
inline constexpr u32 HX_QUARANTINE_EVENT_MAG1 = 0xe9de13d7;
inline constexpr u32 HX_QUARANTINE_EVENT_MAG2 = 0x3830c642;
inline constexpr u32 HX_QUARANTINE_EVENT_MAG1_DESTROYED = 0x1621ec28;
inline constexpr u32 HX_QUARANTINE_EVENT_MAG2_DESTROYED = 0xc7cf39bd;

struct hx_quarantine {
  u32 mag1;                  // HX_QUARANTINE_MAG1 while alive
  hx_file_path directory;    // absolute
  i64 quota;                 // bytes all events may use
  std::atomic<i64> usage;    // bytes in use (measured, then kept)
  mutex_shared* quota_lock;  // "Quarantine top-level quota."; shared by captures
  std::atomic<i64> events;   // events counted
  i64 limit;                 // most events, or HX_QUARANTINE_EVENTS_UNLIMITED
  u32 mag2;                  // HX_QUARANTINE_MAG2 while alive
};

struct hx_quarantine_event {
  u32 mag1;                // HX_QUARANTINE_EVENT_MAG1 while alive
  hx_quarantine* store;    // its store
  rope directory_name;     // the event directory's name
  rope event_name;         // the caller's name, quoted in messages
  u64 usage;               // bytes this event added
  hx_file_path directory;  // the event directory with a trailing '/'
  u32 file_counter;        // captures started; numbers the files
  u32 mag2;                // HX_QUARANTINE_EVENT_MAG2 while alive
};

// Creates the directory with its missing parents, measures the sizes of
// its regular files and counts the directories below it. *out NULL on
// failure ("Error creating quarantine manager.").
u64 hx_quarantine_create(log_object* lg, u64 res, const char* directory, i64 quota, i64 limit,
                         hx_quarantine** out);
void hx_quarantine_destroy(hx_quarantine* q);
void hx_quarantine_check(const hx_quarantine* q);
i64 hx_quarantine_get_disk_usage(const hx_quarantine* q);
i64 hx_quarantine_get_event_count(const hx_quarantine* q);

u64 hx_quarantine_event_create(hx_quarantine* q, log_object* lg, u64 res, const char* name,
                               hx_quarantine_event** out);
// Moves the file at path into the event (by rename).
u64 hx_quarantine_event_preserve(hx_quarantine_event* e, log_object* lg, u64 res,
                                 const char* description, const char* path);
// Writes size bytes of buffer into the event; size 0 writes only the
// description.
u64 hx_quarantine_event_attach(hx_quarantine_event* e, log_object* lg, u64 res, const char* name,
                               const void* buffer, u64 size);
// Deletes the event's directory when nothing was captured; *used (may be
// NULL) receives the bytes the event added. The store's totals stay.
void hx_quarantine_event_destroy(hx_quarantine_event* e, log_object* lg, u64* used);
void hx_quarantine_event_check(const hx_quarantine_event* e);
const char* hx_quarantine_event_get_directory(const hx_quarantine_event* e);

// Test seam: the wall clock that names events (NULL restores gettimeofday).
typedef void (*hx_quarantine_clock_fn)(struct timeval* now);
void hx_quarantine_set_clock(hx_quarantine_clock_fn fn);

#endif
