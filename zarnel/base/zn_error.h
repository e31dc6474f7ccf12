// The block store's error codes, the stacks every module creates, how a
// stack is logged or written to a report, and the library's version line,
// banner and end-of-run reports.
//
// Every block-store operation returns an error stack (halvex/foundation/
// hx_error.h): 0 on success, otherwise one code and messages, newest last.
// The codes below are the block store's own; Halvex codes (50000 and up)
// may pass through unchanged until the counting wrappers re-code them.
//
// Two classes, one comparison: a code above 9999 is about the store's
// environment and resources ("S" class: logged at Severe, written as an
// "S: " line, counted as severe); any other code is about data, arguments
// or operations ("E" class: Error, "E: ", counted as an error).
//
// Code 13 is success in disguise: a stack carrying it counts as success.
// Codes 9 and 10 both mean bad settings. 10030 does not exist.
//
// Ownership: the constructors return a new stack the caller owns (one
// es_free). The writers never free a stack except
// zn_error_write_stack_destroy, which frees it and zeroes the caller's
// handle.
//
// Failures: none of these functions fails by itself. A NULL stack given to
// a writer is a programming error, reported as an assertion with the texts
// written below.
//
// Thread safety: every function may run on any thread. zn_quiet is written
// only by the API's initialisation (before other threads use the library)
// and read everywhere. The clock seam (zn_run_timer_set_clocks) is for
// tests, installed while no report is being written.
#ifndef ZARNEL_BASE_ZN_ERROR_H
#define ZARNEL_BASE_ZN_ERROR_H

#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"

struct log_object;
struct o_stream;

// ------------------------------------------------------------------ codes

enum : u32 {
  // Data, arguments and operations: the "E" class.
  ZN_ERROR_INTERNAL = 1,                // "Header CRC check failed."
  ZN_ERROR_EXISTS = 2,                  // a file or directory already exists
  ZN_ERROR_NOT_FOUND = 3,               // a location does not exist
  ZN_ERROR_BAD_DIRECTORY = 4,           // bad directory specification
  ZN_ERROR_BLOB_NOT_FOUND = 5,          // "BLOB %s is not in the zarnel."
  ZN_ERROR_CORRUPTION = 6,              // data corruption detected (rollback)
  ZN_ERROR_NOT_SUPPORTED = 7,           // "This operation is not supported."
  ZN_ERROR_INVALID_ARGUMENT = 8,        // a value out of its range
  ZN_ERROR_BAD_SETTINGS = 9,            // "The settings provided are invalid."
  ZN_ERROR_INVALID_SETTINGS = 10,       // the same meaning as 9
  ZN_ERROR_FILE_IO = 11,                // I/O error on a non-critical file (rollback)
  ZN_ERROR_HASH_COLLISION = 12,         // "BLOB hash collision."
  ZN_ERROR_NO_FAILURE = 13,             // counts as success
  ZN_ERROR_FILE_CHANGED = 14,           // a file changed while being read
  ZN_ERROR_REPLICATE_BEYOND_END = 15,   // read past the end while replicating
  ZN_ERROR_SHARED_BUFFER_CHANGED = 16,  // shared-memory data changed (rollback)
  ZN_ERROR_TEMPORARILY_UNAVAILABLE = 17,

  // The store's environment, resources and protocol: the "S" class.
  ZN_ERROR_STORE_INTERNAL = 10000,           // "BLOB tag collision."
  ZN_ERROR_STORE_CORRUPTION = 10001,         // data corruption detected
  ZN_ERROR_CONCURRENT_ACCESS = 10002,        // the lock file is held elsewhere
  ZN_ERROR_STORE_NOT_FOUND = 10003,          // "No directory found at \"%s\"."
  ZN_ERROR_VERSION_TOO_NEW = 10004,          // store or file version too new
  ZN_ERROR_VERSION_TOO_OLD = 10005,          // store version too old
  ZN_ERROR_OUT_OF_RESOURCES = 10006,         //
  ZN_ERROR_STORE_IO = 10007,                 // I/O error on a critical file
  ZN_ERROR_OUT_OF_MEMORY = 10008,            // "Out of memory."
  ZN_ERROR_OUT_OF_SYSTEM_RESOURCES = 10009,  // memory or other system resources
  ZN_ERROR_CALL_ORDER = 10010,               // "Already in operation."
  ZN_ERROR_STORE_BAD_SETTINGS = 10011,       //
  ZN_ERROR_INVALID_TAG = 10012,              // invalid tag format
  ZN_ERROR_DISK_LIMIT = 10013,               // MaxDisk exceeded (rollback)
  ZN_ERROR_STORE_DISK_FULL = 10014,          // out of space, store file (rollback)
  ZN_ERROR_FILE_DISK_FULL = 10015,           // out of space, other file (rollback)
  ZN_ERROR_STORE_FULL = 10016,               // no more clusters (rollback)
  ZN_ERROR_CANCELLED = 10017,                // terminating or cancelled (rollback)
  ZN_ERROR_TAG_LENGTH = 10018,               // a tag of the wrong length
  ZN_ERROR_BUSY = 10019,                     // busy or conflicting
  ZN_ERROR_HARDWARE = 10020,                 //
  ZN_ERROR_NETWORK = 10021,                  // network connection lost
  ZN_ERROR_PROTOCOL = 10022,                 // protocol or version mismatch
  ZN_ERROR_NETWORK_BUSY = 10023,             // the server has no free connection
  ZN_ERROR_CONNECTION_REJECTED = 10024,      // "Transaction %s from %s is not allowed."
  ZN_ERROR_VSERVER_DISABLED = 10025,         // the virtual server is disabled
  ZN_ERROR_NETWORK_ARGUMENT = 10026,         // an unknown virtual server id
  ZN_ERROR_NETWORK_PASSWORD = 10027,         // bad password or certificate mismatch
  ZN_ERROR_SECURITY_METHOD = 10028,          // an unknown security method
  ZN_ERROR_REPLICATION_NETWORK = 10029,      // 10021 during a replication
  ZN_ERROR_ZNP4_PROTOCOL = 10031,            // ZNP4 protocol mismatch
  ZN_ERROR_TIMED_OUT = 10032,                //
  ZN_ERROR_UNKNOWN_SETTINGS = 10033,         // settings the server does not know

  // A message only merged into another stack that carries the code.
  ZN_ERROR_NO_CODE = 0xFFFFFFFFu,
};

// ------------------------------------------------------------------ class tests

// True when the code is above 9999 (logged at Severe, written as "S: ").
bool zn_error_is_severe(u32 code);
// True for 6, 11, 16 and 10013 to 10017: a caller that stored part of a
// BLOB rolls it back.
bool zn_error_needs_rollback(u32 code);
// True only for 10021.
bool zn_error_is_network_error(u32 code);

// ------------------------------------------------------------------ writers

// Counts filled while a report is written to a stream.
struct zn_report_counts {
  u64 warnings;  // "W:" lines
  u64 errors;    // "E:" lines
  u64 severe;    // "S:" lines
};

// Writes the stack's one-line text as one log line at Severe (code above
// 9999) or Error. The stack stays the caller's. A NULL stack asserts
// "zn_error_log_stack: NULL error stack passed."; a NULL log asserts in the
// log (a log line needs a log).
void zn_error_log_stack(log_object* log, u64 es);

// Writes "S: " (code above 9999; counts->severe + 1) or "E: " (else;
// counts->errors + 1), the stack's text (newest message first, continuation
// lines indented) and a newline. counts may be NULL. The stack stays the
// caller's. A NULL stack asserts "zn_error_write_stack: NULL error stack
// passed.".
void zn_error_write_stack(o_stream* stream, zn_report_counts* counts, u64 es);

// zn_error_write_stack, then frees the stack and stores 0 in *es. A NULL
// handle address or a 0 handle asserts "zn_error_write_stack_destroy: NULL
// error stack passed.".
void zn_error_write_stack_destroy(o_stream* stream, zn_report_counts* counts, u64* es);

// ------------------------------------------------------------------ constructors

// A new stack, code 7, messages "Internal reference #<reference>.", then
// `text` (left out when NULL), then "This operation is not supported.".
u64 zn_error_create_not_supported(const char* reference, const char* text);

// A new stack, code 10008, messages in order: "Internal reference #%s."
// (the reference, "NULL" when NULL); "Requested %lu Allocated %lu Available
// %lu (bytes)." (requested, bytes allocated from the default bank, the
// machine's available memory); "Failure point triggered." when
// failure_point is set, else the memory budget's text for the reason of the
// last shortage (left out while the budget has no reason to give); "Out of
// memory.".
u64 zn_error_create_out_of_memory(const char* reference, bool failure_point, u64 requested);

// 0 while the process is not terminating; otherwise Halvex's termination
// stack re-coded 10017.
u64 zn_error_check_termination();

inline constexpr i64 ZN_BLOCK_SIZE_MULTIPLE = 512;
inline constexpr i64 ZN_BLOCK_SIZE_MIN = 512;
inline constexpr i64 ZN_BLOCK_SIZE_MAX = 262144;

// 0 when value is a multiple of 512 from 512 to 262144; otherwise a new
// stack, code 8, "The value %ld is not a multiple of 512 between 512 and
// 256K.".
u64 zn_check_block_size(i64 value);

// ------------------------------------------------------------------ version and banner

// Size of a version-line buffer; longer lines are cut to 99 characters.
inline constexpr u64 ZN_VERSION_TEXT_SIZE = 100;

// Writes the library's version line into buffer (ZN_VERSION_TEXT_SIZE
// bytes) and returns buffer: the applied identity's version word as text, a
// blank, the release date "dd-Mmm-yyyy" in parentheses and, when the
// revision text is not empty, " r" and the revision. While zn_quiet is not
// 0 the buffer holds a single blank.
char* zn_version_text(char* buffer);

// The same layout for given values (versions kept in settings or received
// from a peer): "%s (%s) r%u" when both the version word and the revision
// are not 0, else "%s (%s)". Not affected by zn_quiet: the text is stored.
// A word with bit 31 set is written "V?" and a date that is not a date
// "no date", as a peer may send either.
char* zn_version_text_of(u32 version_word, u32 release_date, u32 revision_number, char* buffer);

// The first run of decimal digits of the applied revision text; 0 when
// there is none (or it does not fit 32 bits).
u32 zn_revision_number();

// Unless quiet: program name, a blank, edition, a blank and the version
// line; with underline, a newline, as many '-' as that line has characters
// and a newline.
void zn_report_banner(o_stream* stream, bool underline);

// ------------------------------------------------------------------ run timer and reports

// When a run started: wall clock with microseconds, monotonic clock.
struct zn_run_timer {
  hx_datetime_tv start_wall;  // local date and time with microseconds
  u64 start_us;               // monotonic clock, microseconds
};

// Reads both clocks into the timer.
void zn_run_timer_start(zn_run_timer* timer);

// Unless quiet: reads both clocks again and writes
//   "\nStarted at %s.%03u\nEnded   at %s.%03u\nRunning time was %.2f seconds.\n"
// (date-time texts with milliseconds; the running time on the monotonic
// clock). When the monotonic clock went backwards (running time 0) or the
// wall-clock difference and the running time differ by more than 1.0
// second, adds "W: Clock skew detected.\n" and counts a warning (counts may
// be NULL). A wall-clock reading that is no date (after 2033) is not
// compared.
void zn_report_run_time(o_stream* stream, zn_report_counts* counts, const zn_run_timer* timer);

// Unless quiet: "Total memory malloced was %luK.\n" with the default bank's
// peak byte count / 1024.
void zn_report_memory(o_stream* stream);

// The clocks the run timer and run report read. Test seam: NULL restores
// the system's clocks (dt_tv_now, dt_monotonic_us).
typedef void (*zn_wall_clock_fn)(hx_datetime_tv* out);
typedef u64 (*zn_monotonic_clock_fn)();
void zn_run_timer_set_clocks(zn_wall_clock_fn wall, zn_monotonic_clock_fn monotonic_us);

// ------------------------------------------------------------------ quiet level

// The library's quiet level: 0 (set by the API's initialisation) writes
// everything; not 0 suppresses the version line, the banner, the run-time
// and memory reports and other console lines of the library.
extern i64 zn_quiet;

#endif
