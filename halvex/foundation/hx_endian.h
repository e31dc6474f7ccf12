// Byte order: integers converted in place between the host's order ("nat")
// and big- or little-endian bytes, one value or whole arrays, for on-disk
// and on-wire formats; and a small integer power beside them.
//
// No state, no allocation; every function may run on any thread. Array
// lengths that are not a multiple of the element size are programming
// errors: they assert, and only the whole elements are converted.
#ifndef HALVEX_FOUNDATION_HX_ENDIAN_H
#define HALVEX_FOUNDATION_HX_ENDIAN_H

#include "halvex/foundation/hx_types.h"

// True on a big-endian host (found at run time).
bool en_host_is_big_endian();

// Single values, in place.
void en_nat4_to_be4(u32* v);
void en_be4_to_nat4(u32* v);
void en_nat8_to_be8(u64* v);
void en_be8_to_nat8(u64* v);
void en_nat4_to_le4(u32* v);
void en_le4_to_nat4(u32* v);
void en_nat8_to_le8(u64* v);
void en_le8_to_nat8(u64* v);

// Every 4- or 8-byte element of `length` bytes, in place (no alignment
// needed). A length that is not a multiple of the element size asserts
// "en_array_nat4_to_be4: Length." (and the like for the others).
void en_array_nat4_to_be4(void* bytes, u64 length);
void en_array_be4_to_nat4(void* bytes, u64 length);
void en_array_nat8_to_be8(void* bytes, u64 length);
void en_array_be8_to_nat8(void* bytes, u64 length);

// base ** exponent in wrapping u32 arithmetic; exponent 0 gives 1.
u32 hx_power_u32(u32 base, u32 exponent);

#endif
