// Test support only: the blocklet parsers' definitions transcribed naively,
// byte by byte, for tests that pin the parsers' cut positions. Nothing here
// calls the library: a shared mistake would otherwise pass unseen. Slow on
// purpose; never use it outside tests.
#ifndef HALVEX_DATAPATH_HX_PF_REFERENCE_TESTING_H
#define HALVEX_DATAPATH_HX_PF_REFERENCE_TESTING_H

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace hx_pf_reference {

// Every value below 4 counts as prime, as the parsers' prime rule says.
inline bool is_prime(uint64_t v) {
  if (v < 4) return true;
  if (v % 2 == 0) return false;
  for (uint64_t f = 3; f * f <= v; f += 2)
    if (v % f == 0) return false;
  return true;
}

// The prime nearest to v; of two at equal distance the larger one.
inline uint64_t nearest_prime(uint64_t v) {
  if (is_prime(v)) return v;
  for (uint64_t d = 1;; ++d) {
    if (is_prime(v + d)) return v + d;
    if (is_prime(v - d)) return v - d;
  }
}

// The mean distance 1/p between accepted positions that makes the expected
// blocklet length min + (b + b^2 + ... + b^D) equal the mean, b = 1 - p and
// D = max - min: Newton's method on f(b) = b^(D+1) - (A+1) b + A with
// A = mean - min, started at 1 - 1/A (plus 1 when that is below 0.9),
// until a step leaves b unchanged or 1000 steps; 1/(1 - b) rounded half up,
// replaced by the mean when 0 or above the maximum; then the nearest prime.
inline uint64_t mean_distance(uint64_t min, uint64_t mean, uint64_t max) {
  const double a = static_cast<double>(mean) - static_cast<double>(min);
  const double d = static_cast<double>(max) - static_cast<double>(min);
  double b = 1.0 - 1.0 / a;
  if (b < 0.9) b += 1.0;
  for (int step = 0; step < 1000; ++step) {
    const double f = std::pow(b, d + 1.0) - (a + 1.0) * b + a;
    const double df = (d + 1.0) * std::pow(b, d) - (a + 1.0);
    const double next = b - f / df;
    if (next == b) break;
    b = next;
  }
  const double x = 1.0 / (1.0 - b);
  const double r = x - std::floor(x) < 0.5 ? std::floor(x) : std::ceil(x);
  // Checked as a double first: 1/(1 - b) is infinite when b settled on 1.
  const bool usable = r >= 1.0 && r <= static_cast<double>(max);
  return nearest_prime(usable ? static_cast<uint64_t>(r) : mean);
}

// CRC-32 (the zlib/IEEE 802.3 one: reflected polynomial 0xEDB88320,
// register starting at all ones, result complemented), one bit at a time.
inline uint32_t crc32(const uint8_t* data, uint64_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

// Flex5's two divisors for a parameter set: d split into s2 = d/4095
// rounded up and s1 = d/s2 rounded to nearest (integer arithmetic on
// 1000 d), d1 the prime nearest s1 capped at 4095.
struct flex5_divisors {
  uint64_t d, s1, d1, s2;
};
inline flex5_divisors flex5_prepare(uint64_t min, uint64_t mean, uint64_t max) {
  flex5_divisors v;
  v.d = mean_distance(min, mean, max);
  const uint64_t c = 1000 * v.d;
  v.s2 = (c / 4095 + 999) / 1000;
  v.s1 = (c / v.s2 + 500) / 1000;
  v.d1 = std::min<uint64_t>(nearest_prime(v.s1), 4095);
  return v;
}

// The rolling value at offset q: the 16 bytes before q, each doubling what
// came before, modulo 65536.
inline uint32_t flex5_rolling(const uint8_t* data, uint64_t q) {
  uint32_t h = 0;
  for (uint64_t j = q - 16; j < q; ++j) h = (2 * h + data[j]) % 65536;
  return h;
}

// Length of the next Flex5 blocklet at `data` with n bytes available: n
// when n <= min; else the first q in [min, min(max, n)) whose rolling value
// is 1 modulo d1 and, when s2 > 1, whose 16 bytes before q have a CRC-32
// that is 1 modulo s2; else min(max, n).
inline uint64_t flex5_parse(const uint8_t* data, uint64_t n, uint64_t min, uint64_t mean,
                            uint64_t max) {
  if (n <= min) return n;
  const flex5_divisors v = flex5_prepare(min, mean, max);
  const uint64_t lim = std::min(max, n);
  for (uint64_t q = min; q < lim; ++q) {
    if (flex5_rolling(data, q) % v.d1 != 1) continue;
    if (v.s2 <= 1 || crc32(data + q - 16, 16) % v.s2 == 1) return q;
  }
  return lim;
}

// Fixed: blocklets of one length; the last one is the remainder.
inline uint64_t fixed_parse(uint64_t n, uint64_t length) { return std::min(length, n); }

}  // namespace hx_pf_reference

#endif
