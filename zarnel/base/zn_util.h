// Small routines several block-store modules share: the cluster list file
// of the maintenance commands, running one function on named threads, the
// store counts of a stored BLOB's log line, the index cache mode line, byte
// range merging, saturating addition, u32 comparison, u16 offsetting and
// the hexadecimal text of tags and hashes in log lines.
//
// Thread safety: every function may run on any thread; they share no state
// except the thread-creation seam (set by tests while no threads start).
#ifndef ZARNEL_BASE_ZN_UTIL_H
#define ZARNEL_BASE_ZN_UTIL_H

#include <string>

#include "halvex/foundation/hx_thread.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct o_stream;
struct zn_report_counts;

// ------------------------------------------------------------------ cluster list file

// Reads a text file of cluster numbers, one per line (fewer than 80
// characters, blanks and tabs around the number ignored, empty lines
// skipped; the number is the line's first run of digits, optionally signed,
// from 1 to 4294967295), into a new array of u32 in file order.
//
// Each bad line writes "S: Error parsing cluster number (\"%s\") at line
// %u: %s.\n" (the trimmed line, its number from 1, "Parse error" or "Out of
// range") to `stream` and counts a severe error (counts may be NULL); the
// whole result is then an error of code 0xFFFFFFFF "Invalid entries in
// cluster list file.", replacing any other error. Otherwise an error
// opening or reading the file (a line of 80 characters or more is one) is
// returned. *out is set only on success with at least one number (the caller
// destroys the array); it is NULL on failure and for a file without numbers
// (which is success). NULL file name or out assert "filename is NULL." /
// "pp_array is NULL.".
u64 zn_cluster_list_read(o_stream* stream, zn_report_counts* counts, const char* filename,
                         array_t** out);

// ------------------------------------------------------------------ threads

inline constexpr u64 ZN_THREADS_MAX = 1000;
inline constexpr u64 ZN_THREADS_NAME_MAX = 10;

// Runs fn(arg) on `count` threads named "<name>_<index>" (index from 0) and
// waits for all of them. When creating one fails no further ones are
// created; the threads created are still waited for and the call succeeds.
// When none could be created: code 10009 "Cannot start any \"%s\" threads."
// with the name. count outside 1..1000 asserts "Thread count boundary
// check."; a name longer than 10 characters asserts "Thread name length
// check.".
u64 zn_threads_start(hx_thread_fn fn, void* arg, const char* name, u64 count);

// How zn_threads_start creates one thread (NULL on failure). Test seam:
// NULL restores hx_thread_create.
typedef hx_thread* (*zn_thread_create_fn)(hx_thread_fn fn, void* arg, const char* name);
void zn_threads_set_create(zn_thread_create_fn create);

// ------------------------------------------------------------------ store counts

// Counts of one stored BLOB, written B, N, MD, P, H, U, NL and C.
struct zn_blob_store_counts {
  u64 b;
  u64 n;
  u64 md;
  u64 p;
  u64 h;
  u64 u;
  u64 nl;
  u8 c;  // a flag
};

// The stitch counts of the same BLOB, written R and S.
struct zn_blob_stitch_counts {
  u64 r;
  u64 s;
};

inline constexpr u64 ZN_BLOB_STORE_MESSAGE_SIZE = 512;

// Appends to the NUL-terminated message (ZN_BLOB_STORE_MESSAGE_SIZE bytes):
// " B%lu"; then " N%lu", " MD%lu", " H%lu", " P%lu", " NL%lu", " U%lu" for
// the counts that are not 0; " C" when the flag is set; " S%lu", " R%lu"
// for the stitch counts that are not 0. Stops after the first piece that
// does not fit (Halvex's bounded append keeps what fits of it).
void zn_format_blob_store_counts(char* message, const zn_blob_store_counts* counts,
                                 const zn_blob_stitch_counts* stitches);

// ------------------------------------------------------------------ index cache mode

// Unless zn_quiet is set, writes the line of an index cache mode: 0
// "Accessing index directly on disk.", 2 and 3 "Loading entire index into
// memory.", 4 "Accessing index directly on ramdisk.", 1 nothing. Any other
// mode asserts "Unknown index cache mode.".
void zn_index_cache_mode_text(o_stream* stream, u32 mode);

// ------------------------------------------------------------------ numbers and ranges

// True when the byte ranges a and b overlap or lie at most `gap` bytes
// apart; the outputs are then the smallest start and the length to the
// larger end. Otherwise false, with a's start and length as outputs. Ends
// past 2^64 are taken as 2^64 - 1.
bool zn_merge_ranges(u64 start_a, u64 length_a, u64 start_b, u64 length_b, u64 gap, u64* start_out,
                     u64* length_out);

// a + b, or `ceiling` when the sum exceeds it or 32 bits.
u32 zn_add_saturating(u32 a, u32 b, u32 ceiling);

// -1, 0 or 1 for two u32 values given by address (a sort comparator).
int zn_compare_u32(const void* a, const void* b);

// When constant is not 0 and length at least 2, adds it (modulo 2^16) to
// each of the length / 2 native 16-bit values at `buffer` (any alignment).
void zn_offset_u16_values(void* buffer, u64 length, u16 constant);

// ------------------------------------------------------------------ log text

// Two hexadecimal digits per byte: how tags and hashes appear in the block
// store's log lines, so that one BLOB's lines agree; lower case unless
// `upper` (the messages that spell them so).
std::string zn_hex_text(const u8* bytes, u64 width, bool upper = false);

#endif
