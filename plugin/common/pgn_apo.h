// Path optimisation: the configuration half (blacklist and probe time-out).
//
// The values are written by the configuration parser during the first
// initialisation (under the initialisation mutex in the multi-threaded
// build) and read without a lock afterwards.
#ifndef KORVANE_PLUGIN_COMMON_PGN_APO_H_
#define KORVANE_PLUGIN_COMMON_PGN_APO_H_

#include <cstdint>
#include <string>

// Parses PATH_OPTIMIZATION_PROBE_TIMEOUT_MS (std::stoll semantics, above 0);
// a bad text keeps the stored value and logs the "APO: Unable to parse"
// ERROR line.
void pgn_apo_set_probe_timeout(const char* value);
// Parses PATH_OPTIMIZATION_BLACKLIST (comma list, trimmed) and replaces the
// list whole; a list naming "*" among others is reduced to "*".
void pgn_apo_set_blacklist(const char* value);

// The time-out in milliseconds (low 32 bits); 1000 until set.
uint32_t pgn_apo_probe_timeout();
// The entries joined by ", " ("" for an empty list).
std::string pgn_apo_blacklist_text();
// True when `text` equals an entry exactly.
bool pgn_apo_is_blacklisted(const char* text);

#endif  // KORVANE_PLUGIN_COMMON_PGN_APO_H_
