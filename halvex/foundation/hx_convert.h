// Numeric and text conversions shared by the whole system: sizes and
// durations with unit suffixes (settings are written like 64K or 30m),
// rounding to multiples, padding, primes for hash-table sizes, hexadecimal
// conversion and dumps, digit counts, and the leak report at shutdown.
//
// Parsers return NULL on success or a fixed English sentence (static, never
// freed), and store 0 through the output pointer on failure. Consistency
// checks of the rounding and padding functions are assertions. A divisor or
// multiple of 0 is a programming error everywhere in this module (calcpad
// asserts; the others require it).
//
// Text outputs go into caller buffers of MISC_TEXT_SIZE bytes.
//
// No state: every function is safe from any thread.
#ifndef HALVEX_FOUNDATION_HX_CONVERT_H
#define HALVEX_FOUNDATION_HX_CONVERT_H

#include "halvex/foundation/hx_types.h"

struct mb_bank;
struct o_stream;
struct rope;

inline constexpr u64 MISC_TEXT_SIZE = 30;

// ------------------------------------------------------------ sizes and durations

// Size suffixes, case-insensitive, each a power of 1024: B 1, K/KB 2^10,
// M/MB 2^20, G/GB 2^30, T/TB 2^40, P/PB 2^50. Only texts of at least 2
// characters are examined for a suffix; the number itself is parsed as by
// hx_string_to_u64 / hx_string_to_i64, whose texts are passed on.

// Unsigned size; without a suffix default_multiplier applies. A product
// above 2^64 - 1 gives "Size is too large after applying suffix.".
const char* misc_parse_size_with_default(const char* text, u64 default_multiplier, u64* out);
// Signed size; without a suffix the multiplier is 1. Products outside i64
// give "Size is too small after applying suffix." / "Size is too large after
// applying suffix.".
const char* misc_parse_size(const char* text, i64* out);

// Durations in seconds with an optional suffix (case-insensitive), tested in
// the order s, sec, m, min, h, hr, d, day: s/sec 1, m/min 60, h/hr 3600,
// d/day 86400. Only the first suffix that ends the text is removed, so a
// plural such as "5mins" fails. Overflow gives "Time is too large after
// applying suffix." (signed form also "Time is too small after applying
// suffix.").
const char* misc_parse_utime(const char* text, u64* out);
const char* misc_parse_time(const char* text, i64* out);

// Exact: the largest of P, T, G, M, K that divides v, else the plain number
// ("0" for 0).
char* misc_size_to_text(i64 v, char* buf);
char* misc_usize_to_text(u64 v, char* buf);
// Approximate: v divided (rounded down) by the largest unit that leaves at
// least 10: below 10240 "<v> bytes", below 10 MiB "<v>K", ... , else "<v>P".
char* misc_size_to_approx_text(u64 v, char* buf);
// The same for signed values; negative values are written in bytes.
char* misc_size_to_approx_text_signed(i64 v, char* buf);
// A new rope: from 10240 up the approximate text, below it the plain number.
rope* misc_size_to_approx_rope(u64 v);
// "<n>d" when whole days, else "<n>h" whole hours, else "<n>m" whole
// minutes, else "<n>s" ("0s" for 0).
char* misc_time_to_text(i64 seconds, char* buf);
char* misc_utime_to_text(u64 seconds, char* buf);

// ------------------------------------------------------------ arithmetic

// a / b, plus 1 when a remainder is left. REQUIRES: b != 0.
u64 misc_divide_round_up(u64 a, u64 b);
u64 misc_ceiling_divide(u64 a, u64 b);
// Largest multiple of m not above v. REQUIRES: m != 0.
u64 misc_round_down(u64 v, u64 m);
u64 misc_round_down_uwide(u64 v, u64 m);
// Smallest multiple of m not below v; a result that would pass 2^64 - 1
// asserts "Number smaller than expected.". REQUIRES: m != 0.
u64 misc_round_up(u64 v, u64 m);
u64 misc_round_up_uwide(u64 v, u64 m);
// Bytes to add to n to reach a multiple of b (0 to b - 1); b = 0 asserts
// "misc.calcpad: Arg.".
u64 calcpad(u64 n, u64 b);
u64 calcpad_uwide(u64 n, u64 b);
// lo <= v <= hi; when lo > hi the range wraps: v >= lo or v <= hi.
bool misc_in_wrapped_range(u64 v, u64 lo, u64 hi);
bool misc_in_circular_range(u64 v, u64 lo, u64 hi);
// True when c = a x 2^k for some k >= 0 with no doubled value up to c above
// limit; a above limit gives false. REQUIRES: a != 0.
bool misc_is_power_of_two_multiple(u64 a, u64 limit, u64 c);
i32 misc_sign(i64 v);                     // -1, 0 or 1
u64 misc_choose(u64 flag, u64 a, u64 b);  // a when flag is 1, else b
double misc_log2(double x);               // ln(x) / ln(2)
u32 misc_decimal_digits(u64 v);           // 1 to 20 (1 for 0)
// Every value below 4 counts as prime (0 and 1 included); otherwise the
// usual definition.
bool misc_is_prime(u64 v);
// v itself when below 4 or prime; otherwise the nearest prime, the larger on
// a tie (the search never goes below 3 nor past 2^64 - 1).
u64 misc_find_nearest_prime(u64 v);
// The inverse of an odd a modulo 65536, by the extended Euclidean
// algorithm; 0 asserts "Divide by zero."; a value that divides 65536 gives 1.
u32 misc_inverse_mod_65536(u16 a);

// ------------------------------------------------------------ hexadecimal and octal

// Two upper-case hexadecimal digits per byte, no NUL written; 2n above
// out_size asserts "Output buffer too short.".
void misc_bintohex_buffer(const u8* bytes, u64 n, char* out, u64 out_size);
// Sets the rope's length to 2n and writes the digits.
void misc_bintohex(const u8* bytes, u64 n, rope* out);
// n hexadecimal digits (either case) to n/2 bytes. Texts, checked in this
// order: "Output buffer too small.", "Expecting an even number of
// hexadecimal digits.", "Value must consist only of hexadecimal digits.".
// Nothing is written on failure.
const char* misc_hextobin_buffer(const char* hex, u64 n, u8* out, u64 out_size);
// As above into `out`, which must be empty (asserts "misc_hextobin: Argument
// rope is not empty."); on success its length is n/2, on failure it stays
// empty.
const char* misc_hextobin(const char* hex, u64 n, rope* out);
// The n characters (1 to 23) parsed as an octal number that must use them
// all; HX_NONE64 for every failure.
u64 misc_parse_octal(const u8* text, u64 n);
// Writes lines "<prefix>  <offset %08lx>  <hex of up to 32 bytes>\n", then
// one empty line.
void misc_hex_dump(o_stream* s, const char* prefix, u64 offset, const u8* bytes, u64 n);
// "NUL" ... "US" for 0-31, "DEL" for 127, "" otherwise.
const char* misc_control_char_name(u32 c);

// ------------------------------------------------------------ leak report

// When `bank` (NULL: the current bank) still holds blocks: with dump_objects
// the object-table dump of its live blocks goes to the low-level log, then
// the warning "<text>\nA memory leak was detected just before
// termination.\nThe memory bank still contains <n> block(s)." is written to
// the low-level log. An empty bank writes nothing. `context` is reserved and
// not used.
void misc_report_leaks(mb_bank* bank, bool dump_objects, u64 context, const char* text);

#endif
