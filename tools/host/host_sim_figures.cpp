// The simulator's figures. See host_sim_figures.h.
#include "tools/host/host_sim_figures.h"

#include "tools/host/host_commands.h"
#include "tools/host/host_control.h"
#include "tools/host/host_parse.h"

namespace korvane_host {

// Each call sends its own "stats" request, so a caller who wants the bytes an operation added asks
// before and after and subtracts.
bool engine_unique_bytes(const Command& c, uint64_t* unique, std::string* why) {
  std::string answer;
  if (!control_request(c.control_host, c.control_port, "stats", &answer, why)) return false;
  if (!key_u64(key_values(answer), "unique_bytes", unique)) {
    *why = "control port answered \"" + answer + "\" to \"stats\" (no unique_bytes)";
    return false;
  }
  return true;
}

bool message_counters(const Command& c, uint64_t* requests, uint64_t* bytes, std::string* why) {
  std::string answer;
  if (!control_request(c.control_host, c.control_port, "stats", &answer, why)) return false;
  const auto kv = key_values(answer);
  // Both counters must be in the answer. With only one present the result is false, and run_synth
  // then treats the messages as not counted rather than printing half a figure.
  if (!key_u64(kv, "requests", requests) || !key_u64(kv, "request_bytes", bytes)) {
    *why = "control port answered \"" + answer + "\" to \"stats\" (no request_bytes)";
    return false;
  }
  return true;
}

}  // namespace korvane_host
