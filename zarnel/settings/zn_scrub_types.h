// The verify-scrub types: the text form, the names and the range check of
// the ScrubTypes setting's mask.
//
// Two types, one mask bit each: "ClustersFast" (bit 0, 0x1) and "BLOBsFast"
// (bit 1, 0x2). The settings parse, format and check the setting with these
// functions whether or not a store runs a scrub; the scrub itself belongs to
// the local store.
//
// No state: every function may run on any thread. Errors are new stacks the
// caller frees, all with code 9.
#ifndef ZARNEL_SETTINGS_ZN_SCRUB_TYPES_H
#define ZARNEL_SETTINGS_ZN_SCRUB_TYPES_H

#include "halvex/foundation/hx_types.h"

inline constexpr u64 ZN_VERIFY_SCRUB_CLUSTERS_FAST = 0x1;
inline constexpr u64 ZN_VERIFY_SCRUB_BLOBS_FAST = 0x2;
inline constexpr u64 ZN_VERIFY_SCRUB_TYPE_COUNT = 2;

// "None" (any case) gives 0; otherwise a comma-separated list of type names
// (any case, blanks around each allowed) gives the OR of their bits. Errors,
// code 9: "Empty verify scrub type." for an empty text; "Missing verify
// scrub type in \"%s\"." for an empty item; "Missing verify scrub type
// after ',' in \"%s\"." for a comma at the end; "\"%s\" is not the name of
// a verify scrub type." for any other item (the item without its blanks).
// *mask is written only on success.
u64 zn_verify_scrub_parse_types(const char* text, u64* mask);

// "None" for 0, otherwise the names of the set bits, bit 0 first, joined by
// "," (a static text). A mask above 3 asserts "Invalid verify scrub type
// mask." and answers "None".
const char* zn_verify_scrub_format_types(u64 mask);

// 0 for a mask below 4; otherwise code 9 "The verify scrub type is
// invalid.". The mask is unsigned: a negative setting value, converted,
// fails.
u64 zn_verify_scrub_check_type(u64 mask);

#endif
