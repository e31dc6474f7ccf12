// The filter object: runs the registered format filters over one stream.
//
// The filter object scans the stream buffer by buffer for the filters'
// magics (the catalogue's scanners, built at library start by
// zn_filter_scanner_initialise), lets the recognising filter examine each
// header and appends what it says as filter locations to the caller's array.
// A header that began in an earlier buffer waits, first bytes, in the
// object's partial-header buffer.
//
// A header a filter rejects or reports inconsistently only costs
// deduplication (a Debug line on the stream's log, when there is one).
//
// This module reads the registered filters through the catalogue
// (zn_filter_catalogue.h) and never includes the registrar, the library or
// a filter: they stand above it.
//
// Thread safety: the catalogue is read-only after library start; a filter
// object belongs to one thread at a time.
#ifndef ZARNEL_FILTER_ZN_FILTER_H
#define ZARNEL_FILTER_ZN_FILTER_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/filter/zn_filter_interface.h"

struct array_t;
struct log_object;
struct rope;

// ------------------------------------------------------------ filter object

inline constexpr u32 ZN_FILTER_MAG1 = 0xC977C1AE;
inline constexpr u32 ZN_FILTER_MAG2 = 0x9CFBCB28;

// What zn_filter_process returns.
enum : u32 {
  ZN_FILTER_PROCESS_IDLE = 0,       // no scanner, no data or length 0
  ZN_FILTER_PROCESS_SCANNING = 1,   // buffer done, scan window not used up
  ZN_FILTER_PROCESS_IN_HEADER = 2,  // buffer done while following headers
  ZN_FILTER_PROCESS_WINDOW = 3,     // scan window used up (or 0)
};

// The largest buffer zn_filter_process takes: the filters' positions and
// counts are u32, so longer buffers are handed over in pieces (the master
// filter does).
inline constexpr u64 ZN_FILTER_BUFFER_MAX = 0x7FFFFFFF;

struct zn_filter;

// A new filter object for a stream of filter `type` (ZN_FILTER_TYPE_UNKNOWN:
// auto detection; a type with no registration also falls back to it, with a
// Debug line). options may be NULL; the object keeps a pointer to its text,
// which must outlive it. log may be NULL. The enabled mask starts all ones.
zn_filter* zn_filter_create(const rope* options, u8 type, u32 scan_window, u32 skip_length,
                            log_object* log);
void zn_filter_set_mask(zn_filter* filter, u64 mask);
u64 zn_filter_get_mask(const zn_filter* filter);
// Scans one buffer and appends locations (offsets relative to data) to the
// array of zn_filter_location. REQUIRES: length <= ZN_FILTER_BUFFER_MAX.
// Returns one of ZN_FILTER_PROCESS_*.
u32 zn_filter_process(zn_filter* filter, const u8* data, u64 length, array_t* locations);
// Stops following a header (a seek): 0 when it did, 1 when there was none.
u32 zn_filter_reset(zn_filter* filter);
// Headers accepted so far in this stream (tests and statistics).
u64 zn_filter_headers_accepted(const zn_filter* filter);
// Bytes the magic search has looked at so far (tests and statistics).
u64 zn_filter_bytes_scanned(const zn_filter* filter);
void zn_filter_destroy(zn_filter* filter);
// Asserts "Filter is NULL.", "Filter MAG1.", "Filter MAG2.".
void zn_filter_check(const zn_filter* filter, hx_check_strength strength);

// "unfiltered" for type 1, else the registered name of the type, else
// "unknown".
const char* zn_filter_type_name(u8 type);
// The filters are linked in: "<non DLL build>".
const char* zn_filter_library_path();

#endif
