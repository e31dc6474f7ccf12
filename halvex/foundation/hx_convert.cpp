// Numeric and text conversions.
#include "halvex/foundation/hx_convert.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_char.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_string.h"

namespace {

constexpr u64 KiB = u64{1} << 10;
constexpr u64 MiB = u64{1} << 20;
constexpr u64 GiB = u64{1} << 30;
constexpr u64 TiB = u64{1} << 40;
constexpr u64 PiB = u64{1} << 50;

struct suffix {
  const char* text;  // matched case-insensitively at the end of the text
  u64 multiplier;
};

// The order is the matching order: the first suffix that ends the text wins.
constexpr suffix kSizeSuffixes[] = {
    {"K", KiB}, {"KB", KiB}, {"M", MiB}, {"MB", MiB}, {"G", GiB}, {"GB", GiB},
    {"T", TiB}, {"TB", TiB}, {"P", PiB}, {"PB", PiB}, {"B", 1},
};
constexpr suffix kTimeSuffixes[] = {
    {"s", 1},    {"sec", 1},   {"m", 60},    {"min", 60},
    {"h", 3600}, {"hr", 3600}, {"d", 86400}, {"day", 86400},
};

const char kSizeTooLarge[] = "Size is too large after applying suffix.";
const char kSizeTooSmall[] = "Size is too small after applying suffix.";
const char kTimeTooLarge[] = "Time is too large after applying suffix.";
const char kTimeTooSmall[] = "Time is too small after applying suffix.";

// The number part of text (in a rope the caller ends) and its multiplier.
// Texts shorter than 2 characters are not examined for a suffix.
template <u64 N>
rope* split_suffix(const char* text, const suffix (&table)[N], u64 default_multiplier,
                   u64* multiplier) {
  // The number is cut from a copy, so the caller's text stays unchanged and can be matched against
  // the table as a whole.
  rope* number = rope_create(text);
  *multiplier = default_multiplier;
  if (rope_length(number) < 2) return number;
  for (const suffix& s : table) {
    // For 64KB the entry K does not end the text, KB does, and 64 is left. B must stay last in its
    // table, since it also ends KB and would leave 64K as the number. An explicit B also overrides
    // a default multiplier other than 1.
    if (hx_string_is_suffix(s.text, text, HX_CASE_INSENSITIVE)) {
      rope_truncate(number, rope_length(number) - std::strlen(s.text));
      *multiplier = s.multiplier;
      break;
    }
  }
  return number;
}

template <u64 N>
const char* parse_unsigned(const char* text, const suffix (&table)[N], u64 default_multiplier,
                           const char* too_large, u64* out) {
  u64 multiplier;
  rope* number = split_suffix(text, table, default_multiplier, &multiplier);
  u64 value = 0;
  // The message in e outlives the rope because parser messages are static text. That is why the
  // rope can be destroyed before e is examined.
  const char* e = hx_string_to_u64(rope_cstr(number), &value);
  rope_destroy(number);
  u64 product = 0;
  // The product is formed only after a successful parse, so a parser message is not replaced by
  // the size message. With P, 16383 still fits, while 16384 x 2^50 = 2^64 is too large.
  if (e == nullptr && __builtin_mul_overflow(value, multiplier, &product)) e = too_large;
  *out = e == nullptr ? product : 0;
  return e;
}

template <u64 N>
const char* parse_signed(const char* text, const suffix (&table)[N], const char* too_small,
                         const char* too_large, i64* out) {
  u64 multiplier;
  rope* number = split_suffix(text, table, 1, &multiplier);
  i64 value = 0;
  const char* e = hx_string_to_i64(rope_cstr(number), &value);
  rope_destroy(number);
  i64 product = 0;
  // The largest multiplier is 2^50, so the cast to i64 keeps its value. Since multipliers are
  // positive, the sign of the value tells which end was passed: 8192 x 2^50 = 2^63 is too large,
  // but -8192 x 2^50 still fits.
  if (e == nullptr && __builtin_mul_overflow(value, static_cast<i64>(multiplier), &product)) {
    e = value < 0 ? too_small : too_large;
  }
  *out = e == nullptr ? product : 0;
  return e;
}

}  // namespace

// ------------------------------------------------------------ sizes and durations

const char* misc_parse_size_with_default(const char* text, u64 default_multiplier, u64* out) {
  return parse_unsigned(text, kSizeSuffixes, default_multiplier, kSizeTooLarge, out);
}

const char* misc_parse_size(const char* text, i64* out) {
  return parse_signed(text, kSizeSuffixes, kSizeTooSmall, kSizeTooLarge, out);
}

const char* misc_parse_utime(const char* text, u64* out) {
  return parse_unsigned(text, kTimeSuffixes, 1, kTimeTooLarge, out);
}

const char* misc_parse_time(const char* text, i64* out) {
  return parse_signed(text, kTimeSuffixes, kTimeTooSmall, kTimeTooLarge, out);
}

char* misc_size_to_text(i64 v, char* buf) {
  static const struct {
    i64 unit;
    const char* format;
  } kUnits[] = {{static_cast<i64>(PiB), "%ldP"},
                {static_cast<i64>(TiB), "%ldT"},
                {static_cast<i64>(GiB), "%ldG"},
                {static_cast<i64>(MiB), "%ldM"},
                {static_cast<i64>(KiB), "%ldK"}};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Zero is divisible by every unit and would come out as 0P without this test.
  if (v != 0) {
    for (const auto& u : kUnits) {
      if (v % u.unit == 0) {
        std::snprintf(buf, MISC_TEXT_SIZE, u.format, static_cast<long>(v / u.unit));
        return buf;
      }
    }
  }
#pragma GCC diagnostic pop
  std::snprintf(buf, MISC_TEXT_SIZE, "%ld", static_cast<long>(v));
  return buf;
}

char* misc_usize_to_text(u64 v, char* buf) {
  static const struct {
    u64 unit;
    char letter;
  } kUnits[] = {{PiB, 'P'}, {TiB, 'T'}, {GiB, 'G'}, {MiB, 'M'}, {KiB, 'K'}};
  if (v != 0) {
    // Units run from large to small, so the first exact divisor gives the shortest text. For
    // example, 65536 gives 64K and 1572864 gives 1536K, but 1500 has no exact unit and stays a
    // plain number.
    for (const auto& u : kUnits) {
      if (v % u.unit == 0) {
        std::snprintf(buf, MISC_TEXT_SIZE, "%lu%c", static_cast<unsigned long>(v / u.unit),
                      u.letter);
        return buf;
      }
    }
  }
  std::snprintf(buf, MISC_TEXT_SIZE, "%lu", static_cast<unsigned long>(v));
  return buf;
}

// The unit of the approximate texts: the largest that leaves at least 10.
static void approx_unit(u64 v, u64* unit, const char** name) {
  // Each limit is ten of the next unit, so two or more digits remain: 10239 stays in bytes, 10240
  // becomes 10K, and one byte less than 10 MiB becomes 10239K.
  if (v < 10 * KiB) {
    *unit = 1;
    *name = " bytes";
  } else if (v < 10 * MiB) {
    *unit = KiB;
    *name = "K";
  } else if (v < 10 * GiB) {
    *unit = MiB;
    *name = "M";
  } else if (v < 10 * TiB) {
    *unit = GiB;
    *name = "G";
  } else if (v < 10 * PiB) {
    *unit = TiB;
    *name = "T";
  } else {
    *unit = PiB;
    *name = "P";
  }
}

char* misc_size_to_approx_text(u64 v, char* buf) {
  u64 unit;
  const char* name;
  approx_unit(v, &unit, &name);
  std::snprintf(buf, MISC_TEXT_SIZE, "%lu%s", static_cast<unsigned long>(v / unit), name);
  return buf;
}

char* misc_size_to_approx_text_signed(i64 v, char* buf) {
  u64 unit = 1;
  const char* name = " bytes";
  // Zero and negative values keep the byte unit. The test also keeps a negative value from turning
  // into a huge unsigned one in the cast.
  if (v > 0) approx_unit(static_cast<u64>(v), &unit, &name);
  std::snprintf(buf, MISC_TEXT_SIZE, "%ld%s", static_cast<long>(v / static_cast<i64>(unit)), name);
  return buf;
}

rope* misc_size_to_approx_rope(u64 v) {
  // This branch leaves out the word "bytes" that the buffer form would append.
  if (v < 10 * KiB) return rope_create_printf("%lu", static_cast<unsigned long>(v));
  char buf[MISC_TEXT_SIZE];
  return rope_create(misc_size_to_approx_text(v, buf));
}

char* misc_time_to_text(i64 seconds, char* buf) {
  const long s = static_cast<long>(seconds);
  // The units are tried from days down, and only exact multiples match: 172800 gives 2d, 5400
  // gives 90m and 90 gives 90s. Without the test for 0 the result would be 0d. Negative values
  // work too, as -3600 gives -1h.
  if (s != 0 && s % 86400 == 0) {
    std::snprintf(buf, MISC_TEXT_SIZE, "%ldd", s / 86400);
  } else if (s != 0 && s % 3600 == 0) {
    std::snprintf(buf, MISC_TEXT_SIZE, "%ldh", s / 3600);
  } else if (s != 0 && s % 60 == 0) {
    std::snprintf(buf, MISC_TEXT_SIZE, "%ldm", s / 60);
  } else {
    std::snprintf(buf, MISC_TEXT_SIZE, "%lds", s);
  }
  return buf;
}

char* misc_utime_to_text(u64 seconds, char* buf) {
  const unsigned long s = static_cast<unsigned long>(seconds);
  if (s != 0 && s % 86400 == 0) {
    std::snprintf(buf, MISC_TEXT_SIZE, "%lud", s / 86400);
  } else if (s != 0 && s % 3600 == 0) {
    std::snprintf(buf, MISC_TEXT_SIZE, "%luh", s / 3600);
  } else if (s != 0 && s % 60 == 0) {
    std::snprintf(buf, MISC_TEXT_SIZE, "%lum", s / 60);
  } else {
    std::snprintf(buf, MISC_TEXT_SIZE, "%lus", s);
  }
  return buf;
}

// ------------------------------------------------------------ arithmetic

u64 misc_divide_round_up(u64 a, u64 b) { return a / b + (a % b != 0); }
u64 misc_ceiling_divide(u64 a, u64 b) { return misc_divide_round_up(a, b); }

u64 misc_round_down(u64 v, u64 m) {
  const u64 r = v - v % m;
  if (r > v) HX_FAIL("Number larger than expected.");
  if (r % m != 0) HX_FAIL("Number has not been rounded.");
  return r;
}
u64 misc_round_down_uwide(u64 v, u64 m) { return misc_round_down(v, m); }

u64 misc_round_up(u64 v, u64 m) {
  const u64 rem = v % m;
  // An exact multiple returns before the addition, so even the highest multiple of m below 2^64 is
  // accepted.
  if (rem == 0) return v;
  u64 r;
  // For v = 13 and m = 8 the remainder is 5, and adding 3 gives 16. The addition is checked
  // because the next multiple may lie beyond 64 bits.
  if (__builtin_add_overflow(v, m - rem, &r)) {
    HX_FAIL("Number smaller than expected.");
    return r;
  }
  if (r % m != 0) HX_FAIL("Number has not been rounded.");
  return r;
}
u64 misc_round_up_uwide(u64 v, u64 m) { return misc_round_up(v, m); }

u64 calcpad(u64 n, u64 b) {
  if (b == 0) {
    HX_FAIL("misc.calcpad: Arg.");
    return 0;
  }
  // The outer modulo turns a full b into 0 when n is already a multiple. With b = 8, n = 13 gives
  // 3 and n = 16 gives 0.
  const u64 pad = (b - n % b) % b;
  if (pad >= b) HX_FAIL("misc.calcpad: Pad.");
  // Checked modulo 2^64-safe: (n mod b + pad) is a multiple of b.
  if ((n % b + pad) % b != 0) HX_FAIL("misc.calcpad: Result.");
  return pad;
}
u64 calcpad_uwide(u64 n, u64 b) { return calcpad(n, b); }

bool misc_in_wrapped_range(u64 v, u64 lo, u64 hi) {
  if (lo <= hi) return lo <= v && v <= hi;
  // With lo = 250 and hi = 5, the values 252 and 3 are inside and 100 is outside.
  return v >= lo || v <= hi;
}
bool misc_in_circular_range(u64 v, u64 lo, u64 hi) { return misc_in_wrapped_range(v, lo, hi); }

bool misc_is_power_of_two_multiple(u64 a, u64 limit, u64 c) {
  // Doubling a = 3 under a limit of 20 visits 3, 6 and 12, so 12 is found, but 24 is not because
  // it passes the limit. The test for 0 ends the loop at once when a is 0, which doubling would
  // never change.
  for (u64 x = a; x != 0 && x <= limit; x <<= 1) {
    if (x == c) return true;
    if (x > (HX_NONE64 >> 1)) break;  // the next doubling would wrap
  }
  return false;
}

i32 misc_sign(i64 v) { return (v > 0) - (v < 0); }

// Only the exact value 1 selects a, so any other nonzero flag gives b.
u64 misc_choose(u64 flag, u64 a, u64 b) { return flag == 1 ? a : b; }

// The quotient of two rounded logarithms can miss a whole number slightly, even for a power of
// two, so take care before truncating it.
double misc_log2(double x) { return std::log(x) / std::log(2.0); }

u32 misc_decimal_digits(u64 v) {
  u32 n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

bool misc_is_prime(u64 v) {
  if (v < 4) return true;
  if (v % 2 == 0) return false;
  if (v % 3 == 0) return false;
  // Even divisors are already excluded, so d takes odd values only. Comparing d with v / d instead
  // of d * d with v avoids overflow and still tests the square root: 25 is caught at d = 5.
  for (u64 d = 5; d <= v / d; d += 2) {
    if (v % d == 0) return false;
  }
  return true;
}

u64 misc_find_nearest_prime(u64 v) {
  if (v < 4 || misc_is_prime(v)) return v;
  // The distance grows by one each round and the upper side is tried first, which settles ties: 4
  // gives 5 rather than 3, and 8 gives 7 because 9 is not prime.
  for (u64 d = 1;; d++) {
    // The distance is compared with the room left above v first, so v + d cannot wrap.
    if (d <= HX_NONE64 - v && misc_is_prime(v + d)) return v + d;
    // This exit comes before d can exceed v, so the subtraction cannot wrap.
    if (v - d <= 3) return 3;
    if (misc_is_prime(v - d)) return v - d;
  }
}

u32 misc_inverse_mod_65536(u16 a) {
  if (a == 0) {
    HX_FAIL("Divide by zero.");
    return 0;
  }
  // Extended Euclid on (65536, a), tracking only a's coefficient.
  i64 r0 = 65536, r1 = a;
  i64 t0 = 0, t1 = 1;
  // Each round keeps r0 congruent to t0 * a modulo 65536, so when r0 ends as 1, t0 is the inverse.
  // For a = 3 the quotients are 21845 and 3, and t0 ends as -21845.
  while (r1 != 0) {
    const i64 q = r0 / r1;
    const i64 r2 = r0 - q * r1;
    r0 = r1;
    r1 = r2;
    const i64 t2 = t0 - q * t1;
    t0 = t1;
    t1 = t2;
  }
  // The coefficient may be negative, and the mask brings it into 0 to 65535: -21845 becomes 43691,
  // and 3 x 43691 = 2 x 65536 + 1.
  return static_cast<u32>(t0) & 0xFFFFu;
}

// ------------------------------------------------------------ hexadecimal and octal

void misc_bintohex_buffer(const u8* bytes, u64 n, char* out, u64 out_size) {
  // Halving out_size instead of doubling n keeps the comparison from overflowing for a huge n.
  if (n > out_size / 2) {
    HX_FAIL("Output buffer too short.");
    return;
  }
  for (u64 i = 0; i < n; i++) {
    out[2 * i] = hx_char_hex_digit(bytes[i] >> 4, true);
    out[2 * i + 1] = hx_char_hex_digit(bytes[i] & 0xF, true);
  }
}

void misc_bintohex(const u8* bytes, u64 n, rope* out) {
  // The length is set first because the digits are written in place, and the buffer function does
  // not extend the rope.
  rope_set_length(out, 2 * n);
  misc_bintohex_buffer(bytes, n, rope_cstr(out), 2 * n);
}

const char* misc_hextobin_buffer(const char* hex, u64 n, u8* out, u64 out_size) {
  if (n / 2 > out_size) return "Output buffer too small.";
  if (n % 2 != 0) return "Expecting an even number of hexadecimal digits.";
  // All digits are checked in a pass of their own before the first byte is stored, which is what
  // keeps the output untouched on failure.
  for (u64 i = 0; i < n; i++) {
    if (!hx_char_is_hex_digit(hex[i], HX_CASE_OPTION_ANY)) {
      return "Value must consist only of hexadecimal digits.";
    }
  }
  for (u64 i = 0; i < n / 2; i++) {
    out[i] =
        static_cast<u8>(hx_char_hex_value(hex[2 * i]) << 4 | hx_char_hex_value(hex[2 * i + 1]));
  }
  return nullptr;
}

const char* misc_hextobin(const char* hex, u64 n, rope* out) {
  if (!rope_is_empty(out)) {
    HX_FAIL("misc_hextobin: Argument rope is not empty.");
    return nullptr;
  }
  rope_set_length(out, n / 2);
  const char* e = misc_hextobin_buffer(hex, n, rope_data(out), n / 2);
  // The rope was already sized for the result, so a failed conversion must empty it again.
  if (e != nullptr) rope_clear(out);
  return e;
}

u64 misc_parse_octal(const u8* text, u64 n) {
  if (n < 1 || n > 23) return HX_NONE64;
  u64 v = 0;
  for (u64 i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '7') return HX_NONE64;
    // Below 2^61 the shift by three bits loses nothing and the new digit fills the freed bits. The
    // length limit alone is not enough, since 23 octal digits can carry 69 bits.
    if (v >> 61 != 0) return HX_NONE64;  // the next digit would pass 2^64
    v = v << 3 | (text[i] - '0');
  }
  return v;
}

void misc_hex_dump(o_stream* s, const char* prefix, u64 offset, const u8* bytes, u64 n) {
  constexpr u64 kPerLine = 32;
  char hex[2 * kPerLine + 1];
  for (u64 at = 0; at < n; at += kPerLine) {
    // The last line takes what is left, so 40 bytes give a line of 32 and a line of 8. Comparing n
    // - at avoids a sum that could wrap.
    const u64 count = n - at < kPerLine ? n - at : kPerLine;
    misc_bintohex_buffer(bytes + at, count, hex, sizeof hex);
    // The conversion writes no terminator, and the array has one extra byte for it even on a full
    // line.
    hex[2 * count] = '\0';
    os_printf(s, "%s  %08lx  %s\n", prefix, static_cast<unsigned long>(offset + at), hex);
  }
  os_put_string(s, "\n");
}

const char* misc_control_char_name(u32 c) {
  static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                         "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                         "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                         "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  if (c < 32) return kNames[c];
  if (c == 127) return "DEL";
  return "";
}

// ------------------------------------------------------------ leak report

void misc_report_leaks(mb_bank* bank, bool dump_objects, u64 /*context*/, const char* text) {
  if (mb_is_empty(bank)) return;
  mb_report_bank(bank);
  // The closing message prints the text through %s, which needs a valid string.
  if (text == nullptr) text = "";
  if (dump_objects) {
    // An accumulation buffer of the reporter's kind, on the stack so that the
    // report itself allocates nothing from the bank it reports on. The
    // low-level log takes at most 511 characters a message, so the dump is
    // written line by line.
    char dump[AS_TEXT_SIZE] = {};
    ot_dmp(bank, dump);
    // Each newline is overwritten to end the current line in place. A dump that ends in a newline
    // stops at the terminator without an extra empty message, and a last line without one is still
    // logged before the break.
    for (char* line = dump; *line;) {
      char* nl = std::strchr(line, '\n');
      if (nl) *nl = '\0';
      low_log_printf(LOW_LOG_WARNING, nullptr, "%s", line);
      if (!nl) break;
      line = nl + 1;
    }
  }
  low_log_printf(LOW_LOG_WARNING, nullptr,
                 "%s\nA memory leak was detected just before termination.\n"
                 "The memory bank still contains %lu block(s).",
                 text, static_cast<unsigned long>(mb_get_block_count(bank)));
}
