// See sim_conn_guard.h.
#include "tools/appliance/sim_conn_guard.h"

#include <unistd.h>

#include <algorithm>

#include "plugin/xcomm/pthread_locks.h"

namespace vexa {
namespace sim {

// The endpoint's pending count covers taken reply slots and queued acknowledgements together, so
// the acknowledgements are what remains once the slots are subtracted: with oreqs 8, free_slots 5
// and pending_cnt 7, 3 slots are taken and 4 acknowledgements queued. One hold of the lock keeps
// the figures consistent.
EndpCounts endp_counts(xcomm_endp_t* endp) {
  EndpCounts c;
  ost_mutex_lock(&endp->lock);
  for (xcomm_fd_t* fd = endp->active_list.head; fd != nullptr; fd = fd->next) {
    if (fd != &endp->fds[0]) c.connections++;
  }
  c.pending_slots = static_cast<uint32_t>(endp->oreqs) - endp->free_slots;
  c.queued_acks = endp->pending_cnt - c.pending_slots;
  c.completed = endp->completed_cnt;
  ost_mutex_unlock(&endp->lock);
  return c;
}

// Sizes both tables to the endpoint's socket array, because index() is a position in that array.
// send() and drop_conn_of() use endp_ unchecked, so they need this call first.
void ConnGuard::init(xcomm_endp_t* endp, const GuardLimits& limits) {
  endp_ = endp;
  limits_ = limits;
  seen_.assign(static_cast<size_t>(endp->nfds), Clock::now());
  gen_.assign(static_cast<size_t>(endp->nfds), 0);
}

void ConnGuard::seen_now(size_t i, const xcomm_fd_t* fd) {
  seen_[i] = Clock::now();
  gen_[i] = fd->generation;
}

void ConnGuard::touch(const xcomm_fd_t* fd) {
  if (fd == nullptr || endp_ == nullptr) return;
  size_t i = index(fd);
  if (i < seen_.size()) seen_now(i, fd);
}

// Charges each pending entry to its connection's socket slot; whatever is not an acknowledgement
// counts as a reply. Entries without a message or connection are charged to nobody.
std::vector<ConnGuard::Load> ConnGuard::loads_locked() const {
  std::vector<Load> loads(seen_.size());
  for (xcomm_pmsg_t* p = endp_->pending.head; p != nullptr; p = p->next) {
    const xcomm_msg_t* m = p->msg;
    if (m == nullptr || m->fd == nullptr) continue;
    size_t i = index(m->fd);
    if (i >= loads.size()) continue;
    if (m->hdr.type == XCOMM_MSG_ACK) {
      loads[i].acks++;
    } else {
      loads[i].replies++;
    }
  }
  return loads;
}

void ConnGuard::sweep() {
  if (endp_ == nullptr) return;
  Clock::time_point now = Clock::now();
  ost_mutex_lock(&endp_->lock);
  std::vector<Load> loads = loads_locked();
  uint32_t open = 0;
  xcomm_fd_t* oldest = nullptr;
  for (xcomm_fd_t* fd = endp_->active_list.head; fd != nullptr;) {
    xcomm_fd_t* next = fd->next;
    size_t i = index(fd);
    if (i == 0 || i >= seen_.size()) {  // the listener
      fd = next;
      continue;
    }
    // A socket slot is reused, so a changed generation restarts the clock; otherwise the new
    // connection would inherit its predecessor's silence. This stamp is later than `now`, so a
    // newcomer cannot time out in the same pass.
    if (gen_[i] != fd->generation) seen_now(i, fd);  // a newcomer
    const Load& l = loads[i];
    bool negotiated = !(fd->state & XCOMM_FD_NEGOTIATING);
    bool idle =
        l.replies == 0 && l.acks == 0 && fd->send_msg == nullptr && fd->receive_msg == nullptr;
    // The limits themselves are allowed: with max_unacked at 256, the 257th waiting reply closes
    // the connection.
    bool over = l.replies > limits_.max_unacked || l.acks > limits_.max_queued_acks;
    bool timed_out = limits_.idle_timeout_ms > 0 && negotiated && idle &&
                     now - seen_[i] >= std::chrono::milliseconds(limits_.idle_timeout_ms);
    if (over || timed_out) {
      xcomm_fd_shutdown(endp_, fd);
      closed_++;
    } else {
      open++;
      // Negotiating connections count as open and may be picked here, although the time-out spares
      // them.
      if (idle && (oldest == nullptr || seen_[i] < seen_[index(oldest)])) oldest = fd;
    }
    fd = next;
  }
  // One sweep makes room for one connection at most, and for none when all of them are busy.
  if (open > limits_.max_connections && oldest != nullptr) {
    xcomm_fd_shutdown(endp_, oldest);
    closed_++;
  }
  ost_mutex_unlock(&endp_->lock);
}

int64_t ConnGuard::wait_ms(int64_t cap_ms) const {
  if (endp_ == nullptr) return -1;
  const Clock::time_point now = Clock::now();
  int64_t wait = -1;
  ost_mutex_lock(&endp_->lock);
  for (xcomm_fd_t* fd = endp_->active_list.head; fd != nullptr; fd = fd->next) {
    const size_t i = index(fd);
    if (i == 0 || i >= seen_.size()) continue;  // the listener
    int64_t until = cap_ms;
    if (limits_.idle_timeout_ms > 0 && gen_[i] == fd->generation) {
      const auto idle_for =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - seen_[i]).count();
      // With a time-out of 50 ms and a cap of 1000, 20 ms of silence gives a wait of 30, and 70 ms
      // gives 0. Silence is rounded down to whole milliseconds, so the wait does not end just
      // short of the time-out.
      until = std::min<int64_t>(until, std::max<int64_t>(0, limits_.idle_timeout_ms - idle_for));
    }
    wait = wait < 0 ? until : std::min(wait, until);
  }
  ost_mutex_unlock(&endp_->lock);
  return wait;
}

void wait_for_work(xcomm_ctx_t* ctx, xcomm_endp_t* endp, int64_t wait_ms, xcomm_msg_t** msg) {
  *msg = nullptr;
  // What an earlier pass completed is served before waiting again.
  if (xcomm_endp_wait(ctx, endp, msg, XCOMM_QUEUE_POLL, 0) == 0 && *msg != nullptr) return;
  *msg = nullptr;
  struct timeval tv = {static_cast<time_t>(wait_ms / 1000),
                       static_cast<suseconds_t>(wait_ms % 1000 * 1000)};
  xcomm_select(ctx, endp, wait_ms < 0 ? nullptr : &tv);
  if (xcomm_endp_wait(ctx, endp, msg, XCOMM_QUEUE_POLL, 0) != 0) *msg = nullptr;
}

void wake_serving(xcomm_endp_t* endp) {
  const char one = 1;
  // A full pipe is already a pending wake-up.
  if (write(endp->wake[1], &one, 1) < 0) {
  }
}

int ConnGuard::send(xcomm_ctx_t* ctx, xcomm_msg_t* msg) {
  int rc = xcomm_send_msg(ctx, endp_, msg, 0);
  if (rc != XCOMM_ERR_BUSY) return rc;
  // Every pending slot waits for an acknowledgement: the client that holds
  // the most of them is the one not acknowledging.
  ost_mutex_lock(&endp_->lock);
  std::vector<Load> loads = loads_locked();
  size_t worst = 0;
  for (size_t i = 1; i < loads.size(); i++) {
    if (loads[i].replies > loads[worst].replies) worst = i;
  }
  xcomm_fd_t* fd = &endp_->fds[worst];
  // Slot 0 is the listener and doubles as "nobody found": nothing is closed then, but the send is
  // still retried.
  if (worst != 0 && (fd->state & XCOMM_FD_ACTIVE)) {
    xcomm_fd_shutdown(endp_, fd);
    closed_++;
  }
  ost_mutex_unlock(&endp_->lock);
  return xcomm_send_msg(ctx, endp_, msg, 0);
}

void ConnGuard::drop_conn_of(const xcomm_msg_t* msg) {
  ost_mutex_lock(&endp_->lock);
  xcomm_fd_t* fd = msg->fd;
  // The generation check spares a later connection that has taken over the same socket slot.
  if (fd != nullptr && fd->generation == msg->fd_gen && (fd->state & XCOMM_FD_ACTIVE) &&
      fd != &endp_->fds[0]) {
    xcomm_fd_shutdown(endp_, fd);
    closed_++;
  }
  ost_mutex_unlock(&endp_->lock);
}

}  // namespace sim
}  // namespace vexa
