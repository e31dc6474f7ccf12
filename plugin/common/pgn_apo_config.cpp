/*
 * Turns two configuration texts into file-local values and hands them to readers. Each setter
 * parses into a local first and stores only a finished result. Nothing here locks, so the setters
 * must be done before other threads read.
 */
#include "plugin/common/pgn_apo_config.h"

#include <stdexcept>
#include <utility>

#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_text.h"

namespace {
std::vector<std::string> apo_blacklist;
int64_t apo_probe_timeout_ms = 1000;
}  // namespace

void pgn_apo_set_probe_timeout(const char* value) {
  const char* failure = nullptr;
  long long ms = 0;
  try {
    // A null value becomes an empty string, for which stoll throws invalid_argument. Text after
    // the digits is accepted: "250ms" stores 250.
    ms = std::stoll(value == nullptr ? std::string() : std::string(value), nullptr, 10);
    if (ms <= 0) failure = "Value must be greater than zero";
  } catch (const std::invalid_argument&) {
    failure = "stoll";
  } catch (const std::out_of_range&) {
    failure = "stoll";
  }
  if (failure != nullptr) {
    PGN_LOG(PGN_LOG_ERROR, nullptr,
            "APO: Unable to parse \"%s\" as an acceptable value for "
            "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (%s.)\n",
            value == nullptr ? "" : value, failure);
    return;
  }
  apo_probe_timeout_ms = ms;
}

void pgn_apo_set_blacklist(const char* value) {
  std::vector<std::string> list = split_list(value);
  // "a, *, b" shrinks to the single entry "*"; a lone "*" already has that form.
  if (list.size() >= 2) {
    for (const std::string& e : list) {
      if (e == "*") {
        list.assign(1, "*");
        break;
      }
    }
  }
  apo_blacklist = std::move(list);
}

// A stored 4294967297 reads as 1 here; pgn_apo_probe_timeout_ms returns it whole.
uint32_t pgn_apo_probe_timeout() { return static_cast<uint32_t>(apo_probe_timeout_ms); }

std::string pgn_apo_blacklist_text() {
  std::string out;
  for (size_t i = 0; i < apo_blacklist.size(); ++i) {
    if (i > 0) out += ", ";
    out += apo_blacklist[i];
  }
  return out;
}

// The comparison is literal: with the list "*", the text "eth0" does not match.
bool pgn_apo_is_blacklisted(const char* text) {
  if (text == nullptr) return false;
  for (const std::string& e : apo_blacklist) {
    if (e == text) return true;
  }
  return false;
}

int64_t pgn_apo_probe_timeout_ms() { return apo_probe_timeout_ms; }

const std::vector<std::string>& pgn_apo_blacklist() { return apo_blacklist; }
