// Keeps a serving endpoint of the simulator usable whatever its clients do:
// a client that never acknowledges its replies, one that floods
// acknowledged messages without reading, idle connections that fill the
// connection table. Both of the simulator's services (message, data mover)
// run their endpoint through one.
//
// What it does, on the serving thread, between the endpoint's waits:
//  - a connection holding more than max_unacked replies that wait for their
//    acknowledgement, or more than max_queued_acks acknowledgements it does
//    not read, is closed;
//  - a negotiated connection with nothing pending that has been silent for
//    idle_timeout_ms is closed;
//  - when more than max_connections connections are open, the oldest idle
//    one is closed (the endpoint is sized with room for one more than that,
//    so a newcomer is accepted first and an idle one makes way for it);
//  - a reply that finds every pending slot taken closes the connection that
//    holds the most of them and tries once more, never spinning.
//
// Threads: every call but counts() on the serving thread (or after it has
// stopped); counts() takes the endpoint lock and may be called anywhere.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_CONN_GUARD_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_CONN_GUARD_H_

#include <chrono>
#include <cstdint>
#include <vector>

#include "plugin/xcomm/xcomm.h"

namespace vexa {
namespace sim {

struct GuardLimits {
  uint32_t max_connections = 64;
  int64_t idle_timeout_ms = 300000;  // 0: idle connections are kept
  uint32_t max_unacked = 256;        // replies waiting for their ack, per connection
  uint32_t max_queued_acks = 256;    // our acks the client has not read, per connection
};

// The endpoint's resources in use, for tests and statistics.
struct EndpCounts {
  uint32_t connections = 0;    // accepted sockets (negotiating or not)
  uint32_t pending_slots = 0;  // pending slots taken
  uint32_t queued_acks = 0;    // acknowledgements not yet written
  uint32_t completed = 0;      // messages waiting to be collected
};

EndpCounts endp_counts(xcomm_endp_t* endp);

// One wait of a serving thread: a pass over the endpoint's sockets that
// returns on a socket event, a wake_serving() or after `wait_ms` (-1: no
// limit), then the first completed message into *msg (NULL when none).
// The serving thread never polls on a clock of its own: an idle service
// sleeps in poll().
void wait_for_work(xcomm_ctx_t* ctx, xcomm_endp_t* endp, int64_t wait_ms, xcomm_msg_t** msg);
// Ends the serving thread's wait_for_work() now (from any thread), so that
// it sees a stop flag set before the call.
void wake_serving(xcomm_endp_t* endp);

class ConnGuard {
 public:
  using Clock = std::chrono::steady_clock;

  void init(xcomm_endp_t* endp, const GuardLimits& limits);
  // The connection was heard from (a request) or is being answered.
  void touch(const xcomm_fd_t* fd);
  // Applies the bounds above once. Takes the endpoint lock.
  void sweep();
  // How long the serving thread may wait on its sockets before sweep()
  // has work that no socket event brings: -1 (no limit) with no connection
  // open, else the time to the earliest idle time-out, at most `cap_ms`
  // (the transport drops a connection that does not finish negotiating
  // only at a pass). Takes the endpoint lock.
  int64_t wait_ms(int64_t cap_ms) const;
  // xcomm_send_msg for a reply (or any message the service sends), bounded:
  // on XCOMM_ERR_BUSY the connection holding the most pending slots is
  // closed and the send tried once more. The send's result.
  int send(xcomm_ctx_t* ctx, xcomm_msg_t* msg);
  // Closes the connection `msg` arrived on, if it is still the same one.
  void drop_conn_of(const xcomm_msg_t* msg);
  // Connections closed by the guard (statistics).
  uint64_t closed() const { return closed_; }

 private:
  struct Load {
    uint32_t replies = 0;
    uint32_t acks = 0;
  };
  std::vector<Load> loads_locked() const;  // by socket slot; lock held
  size_t index(const xcomm_fd_t* fd) const { return static_cast<size_t>(fd - endp_->fds); }
  void seen_now(size_t i, const xcomm_fd_t* fd);

  xcomm_endp_t* endp_ = nullptr;
  GuardLimits limits_;
  std::vector<Clock::time_point> seen_;  // by socket slot
  std::vector<uint32_t> gen_;            // generation seen_ belongs to
  uint64_t closed_ = 0;
};

}  // namespace sim
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_CONN_GUARD_H_
