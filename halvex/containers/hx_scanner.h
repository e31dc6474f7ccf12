// Scanner front end: finds any of a set of byte strings (needles) in a byte
// range with the cheapest of the four back ends for the needles' number and
// lengths, and forwards every search to it.
//
// Types: 1 linear (hx_scanner_linear), 2 Horspool, 3 Aho-Corasick trie, 4
// trie with skip tables (hx_keysearch); 0 asks for the automatic choice. For
// several needles the choice amounts to type 4 when the shortest needle has
// at least 2 bytes, else type 3; for one needle, Horspool when it is longer
// than one byte, else linear.
//
// Needles: the back ends copy them; the scanner keeps no pointer to the
// caller's array, which may go as soon as create returns.
//
// Searches answer as the back ends do (hx_scanner_linear.h); find_all is
// ordered by position and then needle index whatever the back end. Start
// beyond length asserts "hx_scanner_find_one: not enough bytes to search."
// (find_all and find_last give the same text; find_here its own).
//
// Thread safety: read-only after creation; concurrent searches are safe.
#ifndef HALVEX_CONTAINERS_HX_SCANNER_H
#define HALVEX_CONTAINERS_HX_SCANNER_H

#include "halvex/containers/hx_scanner_backend.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_scanner;

inline constexpr u32 HX_SCANNER_MAG1 = 0xDDA63DE9;
inline constexpr u32 HX_SCANNER_MAG2 = 0xEF100E38;

enum : u32 {
  HX_SCANNER_AUTO = 0,
  HX_SCANNER_LINEAR = 1,
  HX_SCANNER_HORSPOOL = 2,
  HX_SCANNER_TRIE = 3,
  HX_SCANNER_KEYSEARCH = 4,
};

// The type the automatic choice gives for these needles.
u32 hx_scanner_choose_type(const hx_block* needles, u64 count);

// A count of 0 asserts "hx_scanner_create: No needles specified."; a type
// above 4 "Unknown scanner type for creation.". The caller destroys it.
hx_scanner* hx_scanner_create(const hx_block* needles, u64 count);
hx_scanner* hx_scanner_create_typed(u32 type, const hx_block* needles, u64 count);
u32 hx_scanner_get_type(const hx_scanner* sc);
// First match at or after start; false at once when start == length.
bool hx_scanner_find_one(const hx_scanner* sc, const u8* haystack, u64 length, u64 start,
                         hx_scanner_match* out);
// find_one over the haystack cut at start + the longest needle's length.
bool hx_scanner_find_here(const hx_scanner* sc, const u8* haystack, u64 length, u64 start,
                          hx_scanner_match* out);
// Every match at or after start (a new array of hx_scanner_match, which the
// caller destroys), by position, then needle index.
array_t* hx_scanner_find_all(const hx_scanner* sc, const u8* haystack, u64 length, u64 start);
// Last match at or before start.
bool hx_scanner_find_last(const hx_scanner* sc, const u8* haystack, u64 length, u64 start,
                          hx_scanner_match* out);
void hx_scanner_destroy(hx_scanner* sc);
// Asserts "hx_scanner_check: Scanner is NULL.", "... MAG1.", "... MAG2.".
void hx_scanner_check(const hx_scanner* sc, hx_check_strength strength);

#endif
