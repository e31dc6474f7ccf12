// The registrar: how filters come into the catalogue. It holds the
// reference list of known filter names and types (zn_filter_table.inc),
// checks each registration against it and adds it to the catalogue, builds
// the catalogue at library start from the filter library's enumeration
// (or a test's), and reads and writes the text form of the
// `DisabledFilters` option list.
//
// Life cycle: zn_filter_scanner_initialise (library start) builds list and
// scanners; zn_filter_scanner_finalise (zn_filter_catalogue.h, library end)
// tears both down. Between the two they are only read, by any thread. Bad
// registrations are assertions; a bad reference list does not build.
#ifndef ZARNEL_FILTER_ZN_FILTER_REGISTRAR_H
#define ZARNEL_FILTER_ZN_FILTER_REGISTRAR_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/filter/zn_filter_catalogue.h"
#include "zarnel/filter/zn_filter_interface.h"
#include "zarnel/filter/zn_filter_library.h"

struct rope;

// ------------------------------------------------------------ reference list

struct zn_filter_reference {
  const char* name;  // "" ends the list
  u8 type;
};
// The known names and types (the rows of zn_filter_table.inc, type order),
// ended by an empty name.
const zn_filter_reference* zn_filter_reference_list();
// False for the pseudo filters "playback", "random", "unknown", "null",
// "none" (exact).
bool zn_filter_is_real_name(const char* name);

// ------------------------------------------------------------ registration

// Checks and adds one registration; the filter library's enumeration calls
// it once per filter. Every failed check asserts.
void zn_filter_register(const zn_filter_registration* registration);

// ------------------------------------------------------------ scanner

// Builds the catalogue's list and scanners over the filter library; 0.
// Asserts "Filter scanner non-NULL." when the scanners exist already.
u32 zn_filter_scanner_initialise();
// The same over another enumeration (tests register filters of their own).
u32 zn_filter_scanner_initialise_from(zn_filter_enumerate_fn enumerate);

// ------------------------------------------------------------ masks
// The other mask functions are the catalogue's.

// Clears the bit of every registered real filter.
u64 zn_filter_mask_disable_all(u64 mask);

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
