// The two services of the filter machinery that the lower folders reach
// without including filter/: the master filter's start and end, called by
// the library start (zn_library.h), and the text form of the DisabledFilters
// option list, called by the settings' value parser and printer.
//
// Each is a pair of callbacks that the filter code installs. Until it does,
// the defaults behave as a filter registrar with no filter registered:
//   - start succeeds doing nothing, end does nothing;
//   - parse: "None", "All" (either case, the whole text) and an empty or
//     blank text give the mask of all ones; a list naming any word fails
//     with code 0xFFFFFFFF and "Unknown ISV Filter option \"%.*s\"." (a word
//     "None" or "All" in a longer list: "\"None\" can only be used as a
//     single option." / "\"All\" can only be used as a single option.");
//   - format: "None" for every mask (no registered filter can be disabled).
//
// Installing: the code that starts the library (the API's initialise)
// installs both pairs before zn_library_initialise and never while a
// filter service runs. A pair is installed whole; a NULL member restores
// the default of that pair. The pointers are atomic, so a reader on another
// thread sees either the old or the new pair's member, never a torn value.
#ifndef ZARNEL_BASE_ZN_FILTER_HOOKS_H
#define ZARNEL_BASE_ZN_FILTER_HOOKS_H

#include "halvex/foundation/hx_types.h"

struct rope;

// Starts the filter machinery; returns an error stack (0: success).
typedef u64 (*zn_filter_start_fn)();
// Ends the filter machinery; also called after a failed start.
typedef void (*zn_filter_end_fn)();
// Parses the option list `text` (NUL-terminated) into *mask; returns an
// error stack (0: success). *mask holds what was parsed up to an error.
typedef u64 (*zn_filter_option_parse_fn)(u64* mask, const char* text);
// A new rope with the text of `mask`; the caller destroys it.
typedef rope* (*zn_filter_option_format_fn)(u64 mask);

// Installs the master filter's start and end (NULLs: the defaults).
void zn_filter_hooks_set_start(zn_filter_start_fn start, zn_filter_end_fn end);
// Installs the option list's parse and format (NULLs: the defaults).
void zn_filter_hooks_set_option_list(zn_filter_option_parse_fn parse,
                                     zn_filter_option_format_fn format);
// Restores all four defaults.
void zn_filter_hooks_reset();

// Forwarders to the installed pair.
u64 zn_filter_hooks_start();
void zn_filter_hooks_end();
// Asserts "Mask pointer is NULL." and "Option text is NULL." (then answers
// 0 without parsing when the assertion returns).
u64 zn_filter_option_parse(u64* mask, const char* text);
rope* zn_filter_option_format(u64 mask);

#endif
