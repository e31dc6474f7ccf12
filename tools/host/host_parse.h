// korvane-host's small parsers: sizes, the simulator's control address,
// its key=value answer lines, and which of an image's dates is the newest.
// Pure functions; no I/O.
#ifndef KORVANE_TOOLS_HOST_HOST_PARSE_H_
#define KORVANE_TOOLS_HOST_HOST_PARSE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvane_host {

// The largest --io-size: one piece is held in memory, and the plug-in's
// caches work in pieces of this order.
constexpr uint64_t kMaxIoSize = 64ull << 20;

// A byte count: digits, optionally followed by K or M (KiB, MiB; either
// case). False for anything else, 0, or more than kMaxIoSize.
bool parse_io_size(const std::string& text, uint64_t* out);

// "HOST:PORT" where HOST is a numeric IPv4 address or "localhost" (taken as
// 127.0.0.1: no name is ever looked up) and PORT 1..65535. False with
// *why set otherwise.
bool parse_host_port(const std::string& text, std::string* host, uint16_t* port, std::string* why);

// The words of an answer line "k1=v1 k2=v2 ..." as a map; words without
// '=' are left out.
std::map<std::string, std::string> key_values(const std::string& line);

// A non-negative decimal value of `key`, or false when absent or not a
// number.
bool key_u64(const std::map<std::string, std::string>& kv, const std::string& key, uint64_t* out);

// What the simulator's "image LSU BASENAME DATE" answer says of one image:
// the bytes that crossed the wire for it (the block store's actual_tx plus
// the data mover's dm_bytes_written) and its logical bytes (its size; else
// virtual_tx plus dm_bytes_written).
struct ImageFigures {
  uint64_t sent = 0;
  uint64_t logical = 0;
};
// False when the answer holds neither actual_tx nor dm_bytes_written.
bool image_figures(const std::map<std::string, std::string>& kv, ImageFigures* f);

// The newest of `dates`: dates made only of digits (the host's own are
// epoch seconds) compare as numbers and are newer than any other text;
// other texts compare by their bytes. "" when `dates` is empty.
std::string newest_date(const std::vector<std::string>& dates);

// An image date of the host's own form (epoch seconds, digits only) as
// ISO 8601 in UTC ("2023-11-14T22:13:20Z"); "" for any other text, or a
// number past the year 9999.
std::string iso_date(const std::string& date);

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_PARSE_H_
