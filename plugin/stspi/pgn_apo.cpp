/*
 * Opens a session to a server's primary address and then tries to move it to a better address of
 * the same server. The primary session is asked for the server's interfaces, which are filtered by
 * the blacklist, ranked, and probed with non-blocking TCP connects under one shared deadline. The
 * reachable ones are tried best first, and a new session replaces the primary once its reported
 * server ID matches. The primary stays open until that moment, so each failure along the way falls
 * back to it. The probe port is shared process-wide state.
 */
#include "plugin/stspi/pgn_apo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <vector>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_text.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/stspi/pgn_version.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/pgn_net.h"

namespace {
int apo_probe_port = OST_MI_DEFAULT_PORT;

// Microseconds of the monotonic clock since `start` (pgn_monotonic_ns).
long MicrosSince(uint64_t start) {
  // The division drops the remainder, so 2,500 ns gives 2.
  return static_cast<long>((static_cast<int64_t>(pgn_monotonic_ns() - start)) / 1000);
}

// Higher levels are more verbose here. Callers check this first to avoid building long address
// lists that would not be logged.
bool DebugEnabled() { return LogGetLevel(LogGetCurrent()) >= PGN_LOG_DEBUG; }

// One outstanding connection attempt; owns its socket.
struct apo_probe_t {
  // -1 means no socket is held. The struct has no destructor, so copying a probe into the map does
  // not close its descriptor; closing is left to pgn_apo_probe_free.
  int socket = -1;
  uint64_t started = 0;  // pgn_monotonic_ns
  int error = 0;
  // Points into the entries vector passed to pgn_apo_probe, so it is valid only while that vector
  // is unchanged.
  const pgn_apo_interface_t* entry = nullptr;
};

// Resetting the socket to -1 makes a second call harmless; otherwise it could close a descriptor
// number that has since been reused.
void pgn_apo_probe_free(apo_probe_t* probe) {
  if (probe->socket != -1) close(probe->socket);
  probe->socket = -1;
}

// The probes of one call, closed however the call ends.
struct ProbeMap {
  // Keyed by descriptor, so a pollfd that becomes ready leads back to its probe. Entries stay open
  // until the map goes, which keeps each key unique during a call.
  std::map<int, apo_probe_t> probes;
  ~ProbeMap() {
    for (auto& p : probes) pgn_apo_probe_free(&p.second);
  }
};

struct InterfaceList {
  std::vector<pgn_apo_interface_t> kept;
  std::string server_id;
};

// The length is explicit, so an identifier may contain zero bytes; a null pointer or zero length
// gives an empty string.
std::string ServerId(const mi_server_id& id) {
  if (id.server_id_val == nullptr || id.server_id_len == 0) return std::string();
  return std::string(id.server_id_val, id.server_id_len);
}

// OST_INTERFACES on the primary session. 0 with the list, or the error
// (the MI layer's result, else the reply's status).
int GetInterfaces(ost_mi_client_t* client, InterfaceList* out) {
  mi_interfaces_rep rep;
  // The reply is zeroed first because miFreeReply runs on it after a failed send as well.
  memset(&rep, 0, sizeof(rep));
  int rc = pgn_wire()->mi_send(client, OST_INTERFACES, nullptr, &rep);
  if (rc == 0 && rep.status != 0) rc = rep.status;
  if (rc == 0) {
    // The strings and the vector can throw while the reply still owns its memory, so it is freed
    // before the exception goes on to pgn_apo_open_session.
    try {
      out->server_id = ServerId(rep.server_id);
      for (u_int i = 0; i < rep.interfaces.interfaces_len; ++i) {
        const mi_interface& e = rep.interfaces.interfaces_val[i];
        out->kept.push_back({e.address == nullptr ? "" : e.address, e.if_a, e.if_b});
      }
    } catch (...) {
      miFreeReply(OST_INTERFACES, &rep);
      throw;
    }
  }
  miFreeReply(OST_INTERFACES, &rep);
  return rc;
}

// OST_IDENTITY on a redirect session; the identifier, empty after an error.
std::string GetIdentity(ost_mi_client_t* client, void* log_ctx) {
  mi_identity_rep rep;
  memset(&rep, 0, sizeof(rep));
  std::string id;
  int rc = pgn_wire()->mi_send(client, OST_IDENTITY, nullptr, &rep);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, log_ctx, "APO: Error %d executing MI_IDENTITY message against %s.\n", rc,
            pgn_wire()->remote_addr(client).c_str());
  } else if (rep.status != 0) {
    PGN_LOG(PGN_LOG_ERROR, log_ctx,
            "APO: Server at %s responded to MI_IDENTITY message with error %d.\n",
            pgn_wire()->remote_addr(client).c_str(), rep.status);
  } else {
    id = ServerId(rep.server_id);
  }
  miFreeReply(OST_IDENTITY, &rep);
  return id;
}

// The candidate addresses for a session whose primary address is
// `primary`, best first; may be just the primary address, or none.
std::vector<std::string> Candidates(InterfaceList& list, const std::string& primary,
                                    void* log_ctx) {
  std::vector<pgn_apo_interface_t>& kept = list.kept;
  if (!pgn_apo_blacklist().empty()) {
    // std::partition moves the permitted entries to the front without keeping their order, which
    // does not matter because the sort below follows. The dropped ones stay readable at the tail
    // until the erase, so they can be logged.
    auto keep_end = std::partition(kept.begin(), kept.end(), [](const pgn_apo_interface_t& e) {
      return !pgn_apo_is_blacklisted(e.address.c_str());
    });
    if (keep_end != kept.end() && DebugEnabled()) {
      std::string dropped;
      for (auto it = keep_end; it != kept.end(); ++it) {
        if (!dropped.empty()) dropped += ", ";
        dropped += it->address;
      }
      PGN_LOG(PGN_LOG_DEBUG, log_ctx, "APO: blacklist excluded %s.\n", dropped.c_str());
    }
    kept.erase(keep_end, kept.end());
  }
  std::sort(kept.begin(), kept.end(),
            [&primary](const pgn_apo_interface_t& a, const pgn_apo_interface_t& b) {
              return pgn_apo_interface_order(a, b, primary);
            });
  auto mine = std::find_if(kept.begin(), kept.end(), [&primary](const pgn_apo_interface_t& e) {
    return e.address == primary;
  });
  if (mine != kept.end()) {
    // Passing an empty preferred address compares weight and cost alone, so an equal interface
    // does not beat the primary. With the primary at weight 5, cost 1 and another also at 5 and 1,
    // the primary is returned by itself and no probe is sent.
    bool beaten = std::any_of(kept.begin(), kept.end(), [&mine](const pgn_apo_interface_t& e) {
      return pgn_apo_interface_order(e, *mine, std::string());
    });
    if (!beaten) {
      PGN_LOG(PGN_LOG_INFO, log_ctx, "APO: Primary IP %s is obviously best. Ignoring others.\n",
              primary.c_str());
      return {primary};
    }
  }
  std::vector<pgn_apo_interface_t> reachable;
  // An incomplete probe gives no candidates, and Redirect then keeps the primary session.
  if (!pgn_apo_probe(kept, log_ctx, &reachable)) return {};
  std::vector<std::string> out;
  for (const pgn_apo_interface_t& e : reachable) out.push_back(e.address);
  return out;
}

// Steps through the candidates; the session to keep (the primary one when
// no candidate proves to be the same appliance).
ost_mi_client_t* Redirect(ost_mi_client_t* primary, const char* host, int port, void* log_ctx,
                          ost_mi_log_fn_t log_fn, const char* tls_dir, bool encryption_required,
                          const std::vector<std::string>& candidates, const std::string& expected) {
  const pgn_wire_t* wire = pgn_wire();
  std::string primary_addr = wire->remote_addr(primary);
  for (const std::string& candidate : candidates) {
    // Candidates come best first, so reaching the primary address means each better one has
    // already failed. Those after it rank no higher and are not tried.
    if (candidate == primary_addr) {
      PGN_LOG(PGN_LOG_DEBUG, log_ctx, "APO: Primary address %s is the \"best\" interface.\n", host);
      return primary;
    }
    PGN_LOG(PGN_LOG_DEBUG, log_ctx, "APO: Attempting to redirect session for %s (%s) to %s.\n",
            host, primary_addr.c_str(), candidate.c_str());
    int err = 0;
    ost_mi_client_t* next =
        wire->session(candidate.c_str(), port, log_ctx, log_fn, tls_dir, encryption_required, &err);
    // A candidate that accepted the probe can still refuse a session; the next one is tried.
    if (next == nullptr) continue;
    std::string received;
    try {
      received = GetIdentity(next, log_ctx);
    } catch (...) {
      // The new session belongs to this loop until it is returned, so it is shut down before the
      // exception leaves. The primary is left open for the caller to fall back on.
      wire->shutdown(next);
      throw;
    }
    if (received == expected) {
      PGN_LOG(PGN_LOG_INFO, log_ctx, "APO: Connection to %s has been redirected to %s.\n", host,
              candidate.c_str());
      // The primary is closed only once the replacement has been accepted and logged. Nothing
      // after this point throws, so the handlers in pgn_apo_open_session cannot hand back a closed
      // primary.
      wire->shutdown(primary);
      return next;
    }
    PGN_LOG(PGN_LOG_WARNING, log_ctx, "APO: Expected server ID %s at address %s, got %s.\n",
            pgn_apo_server_id_text(expected).c_str(), candidate.c_str(),
            pgn_apo_server_id_text(received).c_str());
    wire->shutdown(next);
  }
  PGN_LOG(PGN_LOG_DEBUG, log_ctx, "APO: Staying with original connection to primary address %s.\n",
          host);
  return primary;
}

// Everything after the primary session is open. Returns the session to
// keep; may throw (allocation), leaving `primary` open.
ost_mi_client_t* Optimise(ost_mi_client_t* primary, const char* host, int port, void* log_ctx,
                          ost_mi_log_fn_t log_fn, const char* tls_dir, bool encryption_required) {
  const std::vector<std::string>& blacklist = pgn_apo_blacklist();
  // The wildcard counts only as the first blacklist entry.
  if (!blacklist.empty() && blacklist.front() == "*") {
    PGN_LOG(PGN_LOG_INFO, log_ctx, "APO: Path optimization is disabled by our configuration.\n");
    return primary;
  }
  // The blacklist is checked against the host as the caller gave it and, below, against the
  // address the session actually reached, so either form of entry turns the optimisation off.
  if (pgn_apo_is_blacklisted(host)) {
    PGN_LOG(PGN_LOG_INFO, log_ctx,
            "APO: Path optimization for %s is disabled by our configuration.\n", host);
    return primary;
  }
  std::string primary_addr = pgn_wire()->remote_addr(primary);
  if (pgn_apo_is_blacklisted(primary_addr.c_str())) {
    PGN_LOG(PGN_LOG_INFO, log_ctx,
            "APO: Path optimization for %s (%s) is disabled by our configuration.\n", host,
            primary_addr.c_str());
    return primary;
  }
  pgn_mi_protocol_t proto = pgn_get_mi_protocol(primary);
  if (proto.error != 0) return primary;
  // Protocol 10 is the lowest that goes on to the interface request.
  if (proto.mi_protocol <= 9) {
    PGN_LOG(PGN_LOG_DEBUG, log_ctx,
            "APO: Not attempting path optimization for %s, MI proto %d does not support it.\n",
            host, static_cast<int>(proto.mi_protocol));
    return primary;
  }
  InterfaceList list;
  int rc = GetInterfaces(primary, &list);
  if (rc != 0) {
    // These two codes are treated as a likely sign that the server does not know the request, so
    // they are logged at debug level; other errors get a warning. The session is kept in both
    // cases.
    if (rc == EIO || static_cast<uint32_t>(rc) == 0x21E00022u) {
      PGN_LOG(PGN_LOG_DEBUG, log_ctx,
              "APO: Error %d attempting to get server IP addresses. No server support? Will "
              "stick with primary address %s.\n",
              rc, host);
    } else {
      PGN_LOG(PGN_LOG_WARNING, log_ctx,
              "APO: Error %d attempting to get server IP addresses. Will stick with primary "
              "address %s.\n",
              rc, host);
    }
    PGN_LOG(PGN_LOG_DEBUG, log_ctx,
            "APO: Staying with original connection to primary address %s.\n", host);
    return primary;
  }
  std::vector<std::string> candidates = Candidates(list, primary_addr, log_ctx);
  return Redirect(primary, host, port, log_ctx, log_fn, tls_dir, encryption_required, candidates,
                  list.server_id);
}

}  // namespace

// Renders each byte as two hex digits, so the bytes 0x0A 0xFF become "0AFF". An empty identifier
// gets a visible placeholder in the log line.
std::string pgn_apo_server_id_text(const std::string& server_id) {
  if (server_id.empty()) return "<empty ID>";
  std::string out;
  for (char c : server_id) out += string_format("%02hhX", static_cast<unsigned char>(c));
  return out;
}

// Higher weight wins, then lower cost, then the preferred address. Weight 10 at cost 5 comes
// before weight 8 at cost 1, since cost matters only between equal weights.
bool pgn_apo_interface_order(const pgn_apo_interface_t& a, const pgn_apo_interface_t& b,
                             const std::string& preferred) {
  if (a.weight != b.weight) return a.weight > b.weight;
  if (a.cost != b.cost) return a.cost < b.cost;
  // The test on b keeps two entries with the preferred address equal to each other; std::sort
  // needs a strict order in which no entry comes before its equal.
  return !preferred.empty() && a.address == preferred && b.address != preferred;
}

// Returns the previous port so that a caller can put it back afterwards. The value applies to
// later probes in the whole process.
int pgn_apo_set_probe_port(int port) {
  int previous = apo_probe_port;
  apo_probe_port = port;
  return previous;
}

int pgn_apo_probe_port() { return apo_probe_port; }

// Starts all connects first and then waits for them together, so slow addresses share one timeout
// instead of adding up. The result is false only when a socket could not be created; a timeout or
// a failed poll still returns true with the addresses that answered so far.
bool pgn_apo_probe(const std::vector<pgn_apo_interface_t>& entries, void* log_ctx,
                   std::vector<pgn_apo_interface_t>* reachable) {
  reachable->clear();
  ProbeMap map;
  std::vector<pollfd> polls;
  std::vector<const pgn_apo_interface_t*> results;
  bool complete = true;
  for (const pgn_apo_interface_t& e : entries) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(apo_probe_port));
    // The appliance's list is outside input: an entry that is not an IPv4
    // address would otherwise probe an undefined address.
    if (inet_pton(AF_INET, e.address.c_str(), &sa.sin_addr) != 1) {
      PGN_LOG(PGN_LOG_DEBUG, log_ctx,
              "APO: Interface address %s is not an IPv4 address, skipped.\n", e.address.c_str());
      continue;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      int err = errno;
      PGN_LOG(PGN_LOG_ERROR, log_ctx, "APO: Error creating socket: %s\n",
              pgn::net::errno_text(err).c_str());
      // Clearing the flag also skips the poll loop. Connects already pending are closed by the
      // map's destructor, and those that succeeded at once are still reported.
      complete = false;
      break;
    }
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking mode makes connect return at once, so one silent address cannot hold up the
    // rest. If the flags could not be read, 0 is used as the base.
    fcntl(fd, F_SETFL, (fl < 0 ? 0 : fl) | O_NONBLOCK);
    apo_probe_t probe;
    probe.socket = fd;
    probe.entry = &e;
    probe.started = pgn_monotonic_ns();
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      PGN_LOG(PGN_LOG_DEBUG, log_ctx,
              "APO: Connection to address %s was immediately successful. No need to poll this "
              "one.\n",
              e.address.c_str());
      results.push_back(&e);
      // The probe only needs to know that the address accepts connections. This socket never
      // enters the map, so it is closed here.
      close(fd);
      continue;
    }
    probe.error = errno;
    if (probe.error == EINPROGRESS || probe.error == EAGAIN) {
      PGN_LOG(PGN_LOG_DEBUG, log_ctx,
              "APO: Adding connection to address %s to poll set. connect() took ~%ldus.\n",
              e.address.c_str(), MicrosSince(probe.started));
      // The descriptor goes into both containers: polls is what poll waits on, and the map owns
      // the socket and remembers its entry and start time.
      polls.push_back(pollfd{fd, POLLOUT, 0});
      map.probes[fd] = probe;
    } else {
      PGN_LOG(PGN_LOG_DEBUG, log_ctx, "APO: Connection to address %s failed with error %d.\n",
              e.address.c_str(), probe.error);
      close(fd);
    }
  }
  // The clock starts after the connects have been issued, and the deadline is absolute, so
  // wake-ups and interrupted polls do not extend the wait. With a timeout of 500 ms and 200 ms
  // used, the next poll gets at most 300.
  const int64_t deadline =
      static_cast<int64_t>(pgn_monotonic_ns()) + pgn_apo_probe_timeout_ms() * 1000000;
  while (complete && !polls.empty()) {
    int64_t left = (deadline - static_cast<int64_t>(pgn_monotonic_ns())) / 1000000;
    if (left < 0) break;
    int n = poll(polls.data(), polls.size(), static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (n == 0) {
      PGN_LOG(PGN_LOG_DEBUG, log_ctx,
              "APO: poll timed out with %zu connections left in the poll set.\n", polls.size());
      break;
    }
    if (n < 0) {
      // A signal is not a failure; the loop goes round and works out the time left again.
      if (errno == EINTR) continue;
      PGN_LOG(PGN_LOG_ERROR, log_ctx, "APO: poll failed with error %d.\n", errno);
      break;
    }
    // Pending connects are moved to the front and finished ones to the tail, which is handled and
    // then erased, so each connect is evaluated once.
    auto done = std::partition(polls.begin(), polls.end(),
                               [](const pollfd& p) { return (p.revents & POLLOUT) == 0; });
    for (auto it = done; it != polls.end(); ++it) {
      apo_probe_t& probe = map.probes[it->fd];
      socklen_t len = sizeof(probe.error);
      long us = MicrosSince(probe.started);
      // Writable means the connect has ended, not that it succeeded. SO_ERROR holds the outcome,
      // and 0 is the one value that counts as reachable.
      if (getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &probe.error, &len) != 0) probe.error = errno;
      PGN_LOG(PGN_LOG_DEBUG, log_ctx,
              "APO: poll reports connection to %s writeable after %ldus, error is %d.\n",
              probe.entry->address.c_str(), us, probe.error);
      if (probe.error == 0) results.push_back(probe.entry);
    }
    polls.erase(done, polls.end());
    for (pollfd& p : polls) p.revents = 0;
  }
  for (const pgn_apo_interface_t* e : results) reachable->push_back(*e);
  // Results were collected in the order the connects finished, so they are ranked again. With no
  // preferred address, entries of equal weight and cost have no fixed order.
  std::sort(reachable->begin(), reachable->end(),
            [](const pgn_apo_interface_t& a, const pgn_apo_interface_t& b) {
              return pgn_apo_interface_order(a, b, std::string());
            });
  if (DebugEnabled()) {
    std::string text = "Prioritized IPs:";
    for (const pgn_apo_interface_t& e : *reachable) {
      text += string_format(" %s: %llu: %llu, ", e.address.c_str(),
                            static_cast<unsigned long long>(e.cost),
                            static_cast<unsigned long long>(e.weight));
    }
    // Each entry adds a trailing comma and space, and this removes the last pair. With no entries
    // there is nothing to trim, and cutting would damage the label.
    if (!reachable->empty()) text.resize(text.size() - 2);
    PGN_LOG(PGN_LOG_DEBUG, log_ctx, "APO: %s.\n", text.c_str());
  }
  return complete;
}

// Null means that the primary session itself could not be opened, with the reason left to the
// session call through error. Later failures are logged but do not touch error, which is not
// passed on to Optimise.
ost_mi_client_t* pgn_apo_open_session(const char* host, int port, void* log_ctx,
                                      ost_mi_log_fn_t log_fn, const char* tls_dir,
                                      bool encryption_required, int* error) {
  const char* name = host == nullptr ? "" : host;
  ost_mi_client_t* primary =
      pgn_wire()->session(name, port, log_ctx, log_fn, tls_dir, encryption_required, error);
  if (primary == nullptr) return nullptr;
  // Optimisation is a bonus on top of a working session: whatever goes wrong
  // in it (memory, the resolver, probe sockets) keeps the primary session
  // and never reaches the host.
  try {
    return Optimise(primary, name, port, log_ctx, log_fn, tls_dir, encryption_required);
  } catch (const std::exception& e) {
    PGN_LOG(PGN_LOG_ERROR, log_ctx,
            "APO: %s. Staying with original connection to primary address %s.\n", e.what(), name);
  } catch (...) {
    PGN_LOG(PGN_LOG_ERROR, log_ctx,
            "APO: unexpected failure. Staying with original connection to primary address %s.\n",
            name);
  }
  // Both handlers end up here. Optimise throws only while the primary is still open, so it can be
  // returned as it is.
  return primary;
}
