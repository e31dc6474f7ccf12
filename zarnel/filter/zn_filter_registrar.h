// The registrar: the process-wide list of registered filters, the reference
// list of known filter names and types, the filter scanner over all magics,
// filter masks and the text form of the `DisabledFilters` option list.
//
// Life cycle: zn_filter_scanner_initialise (library start) builds registrar
// and scanner from the filter library's enumeration; zn_filter_scanner_finalise
// (library end) tears both down. Between the two they are only read, by any
// thread. Bad registrations and a bad reference list are assertions.
#ifndef ZARNEL_FILTER_ZN_FILTER_REGISTRAR_H
#define ZARNEL_FILTER_ZN_FILTER_REGISTRAR_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/filter/zn_filter.h"
#include "zarnel/filter/zn_filter_library.h"

struct hx_scanner;
struct rope;

// ------------------------------------------------------------ reference list

struct zn_filter_reference {
  const char* name;  // "" ends the list
  u8 type;
};
// The known names and types, ended by an empty name.
const zn_filter_reference* zn_filter_reference_list();
// False for the pseudo filters "playback", "random", "unknown", "null",
// "none" (exact).
bool zn_filter_is_real_name(const char* name);

// ------------------------------------------------------------ registrar

// Asserts "zn_filter_initialise: Registrar non-NULL!" when one exists.
void zn_filter_initialise();
void zn_filter_finalise();
bool zn_filter_registrar_exists();
u64 zn_filter_registrar_count();
// Appends a copy of the registration (no checks: zn_filter_register checks).
void zn_filter_registrar_add(const zn_filter_registration* registration);
// REQUIRES: index < count. Valid until zn_filter_finalise.
const zn_filter_registration* zn_filter_registrar_get(u64 index);
const zn_filter_registration* zn_filter_registrar_find_name(const char* name);  // any case
const zn_filter_registration* zn_filter_registrar_find_type(u8 type);
bool zn_filter_registrar_index_of_type(u8 type, u64* index);
bool zn_filter_registrar_has_name(const char* name);  // exact
bool zn_filter_registrar_has_type(u8 type);
// True when a registration with a magic agrees with this non-empty magic
// over the shorter of the two lengths.
bool zn_filter_registrar_has_magic(const u8* magic, u64 length);
// The largest header length of all registrations (0 without any).
u32 zn_filter_registrar_max_header_length();

// Checks and adds one registration; the filter library's enumeration calls
// it once per filter. Every failed check asserts.
void zn_filter_register(const zn_filter_registration* registration);

// ------------------------------------------------------------ scanner

// Builds the registrar and the filter scanner; 0. Asserts "Filter scanner
// non-NULL." when it exists already.
u32 zn_filter_scanner_initialise();
// The same over another enumeration (tests register filters of their own).
u32 zn_filter_scanner_initialise_from(zn_filter_enumerate_fn enumerate);
// Destroys scanner and registrar (each when it exists).
void zn_filter_scanner_finalise();
// NULL before initialisation or without registrations.
bool zn_filter_scanner_exists();
// The multi-needle scanner over all magics, in registrar order.
const hx_scanner* zn_filter_scanner_magics();
// The registrar index of needle `needle` of the magic scanner.
u64 zn_filter_scanner_needle_index(u64 needle);
// The single-needle scanner of registration `index`.
const hx_scanner* zn_filter_scanner_single(u64 index);

// ------------------------------------------------------------ masks
// Bit t (modulo 64) stands for filter type t.

u64 zn_filter_mask_enable(u64 mask, u32 type);
u64 zn_filter_mask_disable(u64 mask, u32 type);
u64 zn_filter_mask_enable_all(u64 mask);
// Clears the bit of every registered real filter.
u64 zn_filter_mask_disable_all(u64 mask);
bool zn_filter_mask_test(u64 mask, u32 type);

// ------------------------------------------------------------ option list

// Reads the text form of `DisabledFilters` ("None", "All" or a comma list
// of real filter names, any case) into an enabled mask. Returns 0, or an
// error stack with code ES_NO_CODE; *mask then holds the bits cleared
// before the error.
u64 zn_filter_parse_isv_option(u64* mask, const char* text);
// The disabled real filters, registrar order, joined by ", "; "All" or
// "None". A new rope the caller destroys.
rope* zn_filter_format_isv_option(u64 mask);

#endif
