// The catalogue: the filters registered at library start, in registration
// order, the scanners over their magics, and filter masks. The filter
// object reads it for every stream; the registrar fills it.
//
// Life cycle: zn_filter_initialise makes the empty list, the registrar adds
// to it (zn_filter_register checks each record first), zn_filter_scanner_build
// makes the scanners, zn_filter_scanner_finalise tears both down. Between
// start and end the catalogue is only read, by any thread.
#ifndef ZARNEL_FILTER_ZN_FILTER_CATALOGUE_H
#define ZARNEL_FILTER_ZN_FILTER_CATALOGUE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/filter/zn_filter_interface.h"

struct hx_scanner;

// ------------------------------------------------------------ registered filters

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

// ------------------------------------------------------------ scanners

// Builds the scanners over the registered filters' magics; nothing without
// registrations. REQUIRES: no scanners yet.
void zn_filter_scanner_build();
// Destroys scanners and the list (each when it exists).
void zn_filter_scanner_finalise();
// False before initialisation or without registrations.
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
bool zn_filter_mask_test(u64 mask, u32 type);

#endif
