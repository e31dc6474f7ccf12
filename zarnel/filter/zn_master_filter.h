// The master filter: what a BLOB parser holds when its stream is filtered.
// It carries the stream's filter type, options and filter settings, creates
// the stream's filter object on the first buffer and hands every buffer to
// it. Its two library-wide entries build and tear down the registrar and
// the filter scanner at library start and end.
//
// Settings are read once, at creation: FilterScanWindow (a negative value
// is unlimited), FilterSkipLength and DisabledFilters (the enabled mask).
//
// Buffers of any length are taken: the filter object counts in u32, so a
// buffer is handed to it in pieces below 2^31 bytes and the locations of
// each piece are shifted to the buffer's start.
//
// Thread safety: one master filter belongs to one parser and one thread.
#ifndef ZARNEL_FILTER_ZN_MASTER_FILTER_H
#define ZARNEL_FILTER_ZN_MASTER_FILTER_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct rope;
struct zn_settings;
struct zn_master_filter;

inline constexpr u32 ZN_MASTER_FILTER_MAG1 = 0xDE0AF6F7;
inline constexpr u32 ZN_MASTER_FILTER_MAG2 = 0x93B40F4D;

// Library start: builds registrar and filter scanner; 0.
u32 zn_master_filter_initialise();
// Library end: tears down the scanner and the registrar, each when it
// exists (also after a failed start).
void zn_master_filter_finalise();

// Installs the real filter services into base/'s hooks (zn_filter_hooks.h):
// library start and end build and tear down registrar and scanner, and the
// DisabledFilters text form is read and printed against the registrar. The
// code that starts the library calls it before zn_library_initialise.
void zn_filter_install_hooks();

// A master filter of `type` (never ZN_FILTER_TYPE_NONE; ZN_FILTER_TYPE_UNKNOWN
// detects). options (may be NULL) is copied; log (may be NULL) must outlive
// the master filter.
zn_master_filter* zn_master_filter_create(const zn_settings* settings, u8 type, const rope* options,
                                          log_object* log);
// Scans one buffer and appends locations (offsets relative to data) to the
// array of zn_filter_location. Asserts "zn_master_filter_find_next: length
// too large." for a negative length and "NULL locations array.". Returns
// what the filter object returns for the (last piece of the) buffer.
u32 zn_master_filter_find_next(zn_master_filter* master, const u8* data, i64 length,
                               array_t* locations);
// Stops following a header (the stream moved): nothing before the first
// buffer.
void zn_master_filter_reset(zn_master_filter* master);
void zn_master_filter_destroy(zn_master_filter* master);
// Asserts "zn_master_filter_check: Master filter is NULL.", "... MAG1.",
// "... MAG2.".
void zn_master_filter_check(const zn_master_filter* master, hx_check_strength strength);

// Test hook: the largest piece handed to the filter object (0 restores
// ZN_FILTER_BUFFER_MAX).
void zn_master_filter_set_piece_limit(u64 limit);

#endif
