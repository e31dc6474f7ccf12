#include "plugin/xcomm/xcomm.h"

#include <stdlib.h>
#include <sys/socket.h>

#include "plugin/common/pgn_assert.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/xcomm_internal.h"

// Pending slots and completion: a message waits on a numbered slot until it
// is answered, acknowledged or written; completing puts it on the completed
// list for its owner; a socket that goes cancels what waits on it.

using namespace xcomm_detail;

namespace xcomm_detail {

// An incoming message that will never reach its owner: its release callback
// takes it back; a transport-made message (no owner value) is freed; an
// owner's message without a release callback is left to its owner.
void drop_incoming(xcomm_endp_t* endp, xcomm_msg_t* m) {
  if (m == nullptr) return;
  if (m->release_cb != nullptr) {
    m->release_cb(endp, m);
  } else if (m->ctx == nullptr) {
    xcomm_release_msg(m);
  }
}

}  // namespace xcomm_detail

xcomm_pmsg_t* xcomm_insert_pending(xcomm_endp_t* endp, xcomm_msg_t* msg) {
  xcomm_pmsg_t* p = endp->free_slot_list.head;
  if (p == nullptr) return nullptr;
  list_remove(&endp->free_slot_list, p);
  endp->free_slots--;
  PGN_ASSERT(msg->pmsg == __null);
  p->msg = msg;
  msg->pmsg = p;
  msg->status = XCOMM_STS_PENDING;
  list_append(&endp->pending, p);
  endp->pending_cnt++;
  return p;
}

xcomm_pmsg_t* xcomm_insert_pending_ack(xcomm_endp_t* endp) {
  xcomm_pmsg_t* p = static_cast<xcomm_pmsg_t*>(calloc(1, sizeof(xcomm_pmsg_t)));
  if (p == nullptr) return nullptr;
  xcomm_msg_t* m = xcomm_msg_create(0);
  if (m == nullptr) {
    free(p);
    return nullptr;
  }
  m->hdr.type = XCOMM_MSG_ACK;
  m->status = XCOMM_STS_PENDING;
  m->pmsg = p;
  p->msg = m;
  list_append(&endp->pending, p);
  endp->pending_cnt++;
  return p;
}

void xcomm_remove_pending(xcomm_endp_t* endp, xcomm_pmsg_t* p) {
  list_remove(&endp->pending, p);
  endp->pending_cnt--;
  xcomm_msg_t* m = p->msg;
  p->msg = nullptr;
  if (m != nullptr) {
    m->pmsg = nullptr;
    if (m->hdr.type == XCOMM_MSG_NEGOTIATE) xcomm_release_msg(m);
  }
  list_append(&endp->free_slot_list, p);
  endp->free_slots++;
}

void xcomm_remove_pending_ack(xcomm_endp_t* endp, xcomm_pmsg_t* p) {
  list_remove(&endp->pending, p);
  endp->pending_cnt--;
  if (p->msg != nullptr) xcomm_release_msg(p->msg);
  free(p);
}

int xcomm_complete_msg(xcomm_endp_t* endp, xcomm_msg_t* msg, int status) {
  msg->status = static_cast<uint32_t>(status);
  list_append(&endp->completed, msg);
  endp->completed_cnt++;
  if (msg->done_cb != nullptr) msg->done_cb(endp, msg, status);
  endp->progress_gen++;
  ost_cond_broadcast(&endp->progress);
  return 0;
}

namespace {

// Cancels a pending message whose socket is going away.
void release_resource(xcomm_endp_t* endp, xcomm_pmsg_t* p) {
  xcomm_msg_t* m = p->msg;
  if (stdmsg_verbose_on()) {
    char mt[180];
    STDMSG_LOG_DEBUG("%s: cancelled %s", "xcomm_release_resource",
                     xcomm_format_msg(m, mt, sizeof(mt)));
  }
  bool negotiation = m->hdr.type == XCOMM_MSG_NEGOTIATE;
  if (!negotiation) xcomm_complete_msg(endp, m, XCOMM_STS_CANCELLED);
  m->fd = nullptr;
  xcomm_remove_pending(endp, p);  // frees a negotiation message
}

}  // namespace

void xcomm_fd_shutdown(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  STDMSG_LOG_DEBUG("%s: shutdown endp[%p] fd[%p], sock=%d, state=%d", __func__,
                   static_cast<void*>(endp), static_cast<void*>(fd), fd->sock,
                   static_cast<int>(fd->state));
  if (!(fd->state & XCOMM_FD_ACTIVE)) return;
  xcomm_remove_activefd(endp, fd);
  xcomm_close(endp, fd);

  for (xcomm_pmsg_t* p = endp->pending.head; p != nullptr;) {
    xcomm_pmsg_t* next = p->next;
    xcomm_msg_t* m = p->msg;
    if (m != nullptr && m->fd == fd) {
      if (m->hdr.type == XCOMM_MSG_ACK) {
        // Our own acknowledgement: nobody waits for it.
        xcomm_remove_pending_ack(endp, p);
      } else {
        if (m->release_cb != nullptr) m->release_cb(endp, m);
        release_resource(endp, p);
      }
    }
    p = next;
  }

  // Messages already completed keep their result (a request whose reply has
  // arrived stays answered); they are only unbound from the dead socket.
  for (xcomm_msg_t* m = endp->completed.head; m != nullptr; m = m->next) {
    if (m->fd != fd) continue;
    if (m->done_cb != nullptr) m->done_cb(endp, m, static_cast<int>(m->status));
    if (m->release_cb != nullptr) m->release_cb(endp, m);
    m->fd = nullptr;
  }

  // A message half received will never be completed.
  if (fd->receive_msg != nullptr) {
    xcomm_msg_t* m = fd->receive_msg;
    fd->receive_msg = nullptr;
    drop_incoming(endp, m);
  }

  if (endp->close_cb != nullptr) endp->close_cb(endp, fd, XCOMM_ERR_CLOSED);
  xcomm_insert_freefd(endp, fd);
}

void xcomm_endp_break(xcomm_endp_t* endp) {
  for (xcomm_fd_t* fd = endp->active_list.head; fd != nullptr;) {
    xcomm_fd_t* next = fd->next;
    if (endp->reading) {
      // The reading pass polls this descriptor unlocked: closing it now
      // could hand its number to another file under the pass. A socket
      // shut down wakes the pass, which finds it ended and takes it out of
      // service itself, cancelling what waits on it.
      shutdown(fd->sock, SHUT_RDWR);
    } else {
      xcomm_fd_shutdown(endp, fd);
    }
    fd = next;
  }
}
