// korvane-host's small parsers. See host_parse.h.
#include "tools/host/host_parse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <sstream>

namespace korvane_host {

namespace {

// The empty string is refused explicitly, since find_first_not_of finds nothing in it either. The
// callers rely on this before std::stoull, which throws on text without digits.
bool all_digits(const std::string& t) {
  return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

// True when date `a` is older than `b` (see newest_date).
bool older(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  // Exactly one of the two is a number. `a` is older just when `b` is that number.
  if (na != nb) return nb;
  if (!na) return a < b;
  // Leading zeros are dropped so that length can stand for magnitude: "0009" becomes "9", shorter
  // than "10" and so older. A text of zeros only becomes empty, the smallest value.
  const std::string sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // Compares without converting, so dates of any length work with no overflow. At equal length,
  // byte order is numeric order.
  if (sa.size() != sb.size()) return sa.size() < sb.size();
  return sa < sb;
}

}  // namespace

bool parse_io_size(const std::string& text, uint64_t* out) {
  std::string digits = text;
  uint64_t unit = 1;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
    unit = 1024;
    digits.pop_back();
  } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
    unit = 1024 * 1024;
    digits.pop_back();
  }
  // Twelve digits times 1 MiB is below 2^60, so neither stoull nor the multiplication can overflow
  // before the range check.
  if (!all_digits(digits) || digits.size() > 12) return false;
  const uint64_t v = std::stoull(digits) * unit;
  if (v == 0 || v > kMaxIoSize) return false;
  *out = v;
  return true;
}

bool parse_host_port(const std::string& text, std::string* host, uint16_t* port, std::string* why) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *why = "wants HOST:PORT";
    return false;
  }
  std::string h = text.substr(0, colon);
  const std::string p = text.substr(colon + 1);
  // The port is still unchecked here, so `h` is a local copy; `host` and `port` are written only
  // once both halves pass.
  if (h == "localhost") h = "127.0.0.1";
  in_addr a;
  if (inet_pton(AF_INET, h.c_str(), &a) != 1) {
    *why = "wants a numeric IPv4 address or localhost, not \"" + text.substr(0, colon) + "\"";
    return false;
  }
  // The length test comes before stoul, which keeps a long run of digits from throwing out of
  // range.
  if (!all_digits(p) || p.size() > 5 || std::stoul(p) == 0 || std::stoul(p) > 65535) {
    *why = "wants a port from 1 to 65535, not \"" + p + "\"";
    return false;
  }
  *host = h;
  *port = static_cast<uint16_t>(std::stoul(p));
  return true;
}

std::map<std::string, std::string> key_values(const std::string& line) {
  std::map<std::string, std::string> kv;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    // Also drops a word that starts with '=', so no entry ever has an empty key.
    if (eq == std::string::npos || eq == 0) continue;
    // Splits at the first '=', so a value may contain more of them. When a key repeats, the last
    // value wins.
    kv[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return kv;
}

bool key_u64(const std::map<std::string, std::string>& kv, const std::string& key, uint64_t* out) {
  auto it = kv.find(key);
  // Nineteen digits always fit in uint64_t; twenty may not, and stoull would throw. `out` is
  // untouched on failure.
  if (it == kv.end() || !all_digits(it->second) || it->second.size() > 19) return false;
  *out = std::stoull(it->second);
  return true;
}

bool image_figures(const std::map<std::string, std::string>& kv, ImageFigures* f) {
  uint64_t actual = 0, dm = 0, virtual_tx = 0, size = 0;
  const bool has_actual = key_u64(kv, "actual_tx", &actual);
  const bool has_dm = key_u64(kv, "dm_bytes_written", &dm);
  if (!has_actual && !has_dm) return false;
  // The result is ignored on purpose: a missing virtual_tx leaves the 0 set above.
  key_u64(kv, "virtual_tx", &virtual_tx);
  f->sent = actual + dm;
  f->logical = key_u64(kv, "size", &size) ? size : virtual_tx + dm;
  return true;
}

std::string newest_date(const std::vector<std::string>& dates) {
  std::string best;
  bool have = false;
  for (const std::string& d : dates) {
    // `have` lets the first date in without a comparison, even if it is an empty string.
    if (!have || older(best, d)) best = d;
    have = true;
  }
  return best;
}

std::string iso_date(const std::string& date) {
  // 253402300799: 9999-12-31T23:59:59Z, the last second of four-digit years.
  constexpr uint64_t kLast = 253402300799ull;
  // kLast has twelve digits. Limiting the length first also keeps `v` from overflowing in the
  // loop.
  if (date.empty() || date.size() > 12) return "";
  uint64_t v = 0;
  for (char ch : date) {
    if (ch < '0' || ch > '9') return "";
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (v > kLast) return "";
  const time_t t = static_cast<time_t>(v);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace korvane_host
