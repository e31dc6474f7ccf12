// Path optimisation: moving a server's message session to the appliance
// interface that the appliance ranks best among those this machine can
// reach. The feature's configuration (blacklist and probe time-out) is
// read from plugin/common/pgn_apo_config.h when a session opens.
//
// pgn_apo_open_session opens the session on the address the host gave
// (the primary address); when the appliance's MI protocol is above 9 it
// asks for the interface list (OST_INTERFACES) and the server identifier,
// drops blacklisted interfaces and those that are not IPv4 addresses,
// probes the rest at once with non-blocking TCP connections under one
// deadline, and tries the reachable ones in the appliance's ranking
// (higher weight, then lower cost) until one answers OST_IDENTITY with the
// same identifier; that session replaces the primary one. Every failure
// after the primary session is open keeps the primary session. Nothing is
// thrown: resolver, socket and allocation failures end the optimisation,
// never the open. Log lines begin "APO: ".
//
// Thread safety: each pgn_apo_open_session call works on its own state;
// several may run at once.
#ifndef KORVANE_PLUGIN_STSPI_PGN_APO_H_
#define KORVANE_PLUGIN_STSPI_PGN_APO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/common/pgn_apo_config.h"
#include "plugin/messages/ost_mi.h"

// Opens the message session to `host` as ost_mi_session does (same
// arguments, handed unchanged to every session it opens; redirect sessions
// take the candidate address as host) and moves it to the best reachable
// interface when allowed. NULL, with ost_mi_session's code in *error, only
// when the primary session could not be opened; otherwise the caller owns
// the one open session returned (ost_mi_shutdown).
ost_mi_client_t* pgn_apo_open_session(const char* host, int port, void* log_ctx,
                                      ost_mi_log_fn_t log_fn, const char* tls_dir,
                                      bool encryption_required, int* error);

// Two upper-case hexadecimal digits per byte, or "<empty ID>".
std::string pgn_apo_server_id_text(const std::string& server_id);

// One interface of the appliance as its list ranks it.
struct pgn_apo_interface_t {
  std::string address;  // IPv4 dotted decimal
  uint64_t weight;      // higher is better
  uint64_t cost;        // lower is better
};

// True when `a` ranks before `b`: higher weight, then lower cost, then (when
// `preferred` is not empty) a's address is `preferred` and b's is not.
bool pgn_apo_interface_order(const pgn_apo_interface_t& a, const pgn_apo_interface_t& b,
                             const std::string& preferred);

// Probes port pgn_apo_probe_port() of every entry at once (entries whose
// address is not IPv4 are skipped) and returns those that connected within
// the probe time-out, best first. Sockets are all closed on return. False
// (with the reachable list as far as it got) when a socket could not be
// created.
bool pgn_apo_probe(const std::vector<pgn_apo_interface_t>& entries, void* log_ctx,
                   std::vector<pgn_apo_interface_t>* reachable);

// Test seam: the port probes connect to (10002 unless set); returns the
// previous one.
int pgn_apo_set_probe_port(int port);
int pgn_apo_probe_port();

#endif  // KORVANE_PLUGIN_STSPI_PGN_APO_H_
