// Path optimisation's two configuration values: the interface blacklist
// (PATH_OPTIMIZATION_BLACKLIST) and the probe time-out
// (PATH_OPTIMIZATION_PROBE_TIMEOUT_MS). The configuration parser hands the
// value texts to the setters; path optimisation (plugin/stspi/pgn_apo) reads
// the values when it opens a session. They live on the ground floor so that
// the configuration never reaches up to the session code.
//
// Thread safety: the values are written by the configuration parser during
// the first initialisation (under the initialisation mutex in the
// multi-threaded build) and read without a lock afterwards.
#ifndef KORVANE_PLUGIN_COMMON_PGN_APO_CONFIG_H_
#define KORVANE_PLUGIN_COMMON_PGN_APO_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

// Parses PATH_OPTIMIZATION_PROBE_TIMEOUT_MS (std::stoll semantics, above 0);
// a bad text keeps the stored value and logs the "APO: Unable to parse"
// ERROR line.
void pgn_apo_set_probe_timeout(const char* value);
// Parses PATH_OPTIMIZATION_BLACKLIST (comma list, trimmed) and replaces the
// list whole; a list naming "*" among others is reduced to "*".
void pgn_apo_set_blacklist(const char* value);

// The time-out in milliseconds (low 32 bits); 1000 until set.
uint32_t pgn_apo_probe_timeout();
// The time-out in milliseconds as stored (above 0).
int64_t pgn_apo_probe_timeout_ms();
// The entries joined by ", " ("" for an empty list).
std::string pgn_apo_blacklist_text();
// The entries in the order given. The reference stays valid until the next
// pgn_apo_set_blacklist.
const std::vector<std::string>& pgn_apo_blacklist();
// True when `text` equals an entry exactly.
bool pgn_apo_is_blacklisted(const char* text);

#endif  // KORVANE_PLUGIN_COMMON_PGN_APO_CONFIG_H_
