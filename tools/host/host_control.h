// korvane-host's client of vexa-sim's control port: one request line out,
// one answer line back, on a connection of its own. The simulator answers
// errors with lines starting "error: ".
#ifndef KORVANE_TOOLS_HOST_HOST_CONTROL_H_
#define KORVANE_TOOLS_HOST_HOST_CONTROL_H_

#include <cstdint>
#include <string>

namespace korvane_host {

// Sends `request` to host:port (numeric IPv4) and reads one answer line
// (newline dropped), waiting at most 10 s for it. False with *why set when
// the port cannot be reached, closes early or answers "error: ...".
bool control_request(const std::string& host, uint16_t port, const std::string& request,
                     std::string* answer, std::string* why);

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_CONTROL_H_
