// Regular expressions: a compiled Perl-compatible pattern (PCRE2, 8-bit) in
// a guarded object.
//
//   hx_regexp *re;
//   u64 es = hx_regexp_create(&re, "^([a-z]+)=(\\d+)$", 0);
//   if (es) return es;
//   bool ok = hx_regexp_match(re, text, strlen(text), true);
//   hx_regexp_destroy(re);
//
// Memory: PCRE2 allocates through the library's general context (the
// library allocator's non-emergency entries), created by
// hx_regexp_package_initialise (a stage of library initialisation) and
// freed by its finalise. Without it PCRE2 uses its own default. No
// process-wide hooks are set, so a host's own use of PCRE2 is untouched.
//
// Runaway backtracking ends at PCRE2's match limits and counts as no match.
//
// Thread safety: a compiled expression may be matched from several threads
// at once (each match has its own match data).
#ifndef HALVEX_CONTAINERS_HX_REGEXP_H
#define HALVEX_CONTAINERS_HX_REGEXP_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_regexp;

inline constexpr u32 HX_REGEXP_MAG1 = 0xB89AA35B;
inline constexpr u32 HX_REGEXP_MAG2 = 0xD37F728D;
inline constexpr u32 HX_REGEXP_CASELESS = 1;  // bit 0 of the flags

// Offsets of a match or group in the subject; a group that took no part
// has both all ones.
struct hx_regexp_match_t {
  u64 start;
  u64 end;
};

// The library's PCRE2 general context. Initialise twice asserts
// "Regexp package already initialised.". Finalise without one does nothing.
// Every expression must be destroyed before finalise.
void hx_regexp_package_initialise();
void hx_regexp_package_finalise();
bool hx_regexp_package_is_initialised();

// Compiles `pattern`; flags bit 0: case-insensitive. On failure *out is NULL
// and the error stack (code all ones) says "Unable to create regexp, <PCRE2
// text> at character <offset>".
u64 hx_regexp_create(hx_regexp** out, const char* pattern, u32 flags);
// Matches once from offset 0. `matches` is an array of hx_regexp_match_t
// (16-byte elements; otherwise asserts "hx_regexp_matches: p_matches not an
// array of hx_regexp_match_t."). With n >= 1 pairs matched, its length is n:
// the whole match, then the groups. Otherwise (no match, or more groups
// than `max` pairs hold) it is emptied. max 0 sizes the pairs from the
// pattern's groups.
void hx_regexp_matches(hx_regexp* re, const char* subject, u64 length, u64 max, array_t* matches);
// True when the pattern matches somewhere; with whole, the match must span
// the entire subject.
bool hx_regexp_match(hx_regexp* re, const char* subject, u64 length, bool whole);
// The number of capture pairs the pattern needs (groups + 1).
u64 hx_regexp_capture_slots(const hx_regexp* re);
void hx_regexp_destroy(hx_regexp* re);
// Asserts "hx_regexp_check: Regexp is NULL.", "... MAG1.", "... MAG2.".
void hx_regexp_check(const hx_regexp* re, hx_check_strength strength);

#endif
