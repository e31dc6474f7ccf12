// The filter library: the format filters' registration functions in the
// order of zn_filter_table.inc, and the library's own entries. The filters
// are linked into the block store, never loaded; only mivo_filter_enumerate
// has a caller (zn_filter_scanner_initialise), the other entries are the
// interface a loadable build would have.
#ifndef ZARNEL_FILTER_ZN_FILTER_LIBRARY_H
#define ZARNEL_FILTER_ZN_FILTER_LIBRARY_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/filter/zn_filter_interface.h"

typedef void (*zn_filter_register_fn)(const zn_filter_registration* registration);
typedef void (*zn_filter_enumerate_fn)(zn_filter_register_fn register_filter);

// Fills one registration record per filter, in table order, and hands it to
// register_filter after each fill. The record is not cleared between
// filters: each filter writes every field the framework reads.
void mivo_filter_enumerate(zn_filter_register_fn register_filter);

// Start and end of the general library for a loadable build: 0, or an error
// stack ("Failed to initialise libhalvexc." / "Failed to finalise
// libhalvexc."). A library never ends its host process.
u64 mivo_filter_library_initialise();
u64 mivo_filter_library_finalise();
// "1.2.0".
const char* mivo_filter_library_version();
// Begins "MIVO filter DLL V1.2.0".
const char* mivo_filter_library_banner();

#endif
