// See sim_conn_guard.h.
#include "tools/appliance/sim_conn_guard.h"

#include "plugin/xcomm/pthread_locks.h"

namespace vexa {
namespace sim {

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
    if (gen_[i] != fd->generation) seen_now(i, fd);  // a newcomer
    const Load& l = loads[i];
    bool negotiated = !(fd->state & XCOMM_FD_NEGOTIATING);
    bool idle =
        l.replies == 0 && l.acks == 0 && fd->send_msg == nullptr && fd->receive_msg == nullptr;
    bool over = l.replies > limits_.max_unacked || l.acks > limits_.max_queued_acks;
    bool timed_out = limits_.idle_timeout_ms > 0 && negotiated && idle &&
                     now - seen_[i] >= std::chrono::milliseconds(limits_.idle_timeout_ms);
    if (over || timed_out) {
      xcomm_fd_shutdown(endp_, fd);
      closed_++;
    } else {
      open++;
      if (idle && (oldest == nullptr || seen_[i] < seen_[index(oldest)])) oldest = fd;
    }
    fd = next;
  }
  if (open > limits_.max_connections && oldest != nullptr) {
    xcomm_fd_shutdown(endp_, oldest);
    closed_++;
  }
  ost_mutex_unlock(&endp_->lock);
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
  if (fd != nullptr && fd->generation == msg->fd_gen && (fd->state & XCOMM_FD_ACTIVE) &&
      fd != &endp_->fds[0]) {
    xcomm_fd_shutdown(endp_, fd);
    closed_++;
  }
  ost_mutex_unlock(&endp_->lock);
}

}  // namespace sim
}  // namespace vexa
