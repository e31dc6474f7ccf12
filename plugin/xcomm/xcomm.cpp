/*
 * Builds and takes down the transport's contexts and endpoints, and supplies its clock and pauses.
 * A context is initialised first; an endpoint then gets its wake pipe, lock, slot arrays and first
 * socket, and joins the context's list only once all of that has worked. Going down, an endpoint
 * is shut down, which frees its resources and zeroes its state, and then released, which unlinks
 * it; a context shutdown does both for whatever is still listed. The context lock guards the list
 * and its count, the endpoint lock the sockets and state.
 */
#include "plugin/xcomm/xcomm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "plugin/common/pgn_assert.h"
#include "plugin/common/pgn_base.h"
#include "plugin/xcomm/ost_string.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_ssl.h"

// Contexts and endpoints (create, shut down, release), and what the parts of
// the transport share: the process-wide counts and retry unit, the clock,
// pauses and errno texts. xcomm_internal.h lists the other parts.

using namespace xcomm_detail;

namespace xcomm_detail {

std::atomic<uint64_t> g_msgs_created{0};
std::atomic<uint64_t> g_msgs_released{0};
std::atomic<unsigned> g_retry_unit_ms{1000};

// NULL selects pgn_monotonic_ms; storing NULL through set_clock_reader goes back to it.
std::atomic<clock_reader_t> g_clock_reader{nullptr};

int64_t now_ms() {
  clock_reader_t reader = g_clock_reader.load(std::memory_order_acquire);
  if (reader == nullptr) return pgn_monotonic_ms();
  struct timespec ts;
  int rc = reader(CLOCK_MONOTONIC, &ts);
  PGN_ASSERT(rc == 0);
  // Rounds down to whole milliseconds: 12 s and 345,678,901 ns give 12345.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t ms_since(int64_t then) { return now_ms() - then; }

void set_clock_reader(clock_reader_t reader) {
  g_clock_reader.store(reader, std::memory_order_release);
}

// Sleeps `units` retry units, resuming after signals.
void pause_units(unsigned units) {
  // Widened before multiplying so that the product is not cut to 32 bits. It is then split because
  // tv_nsec must stay below one second: 3 units of 500 ms become 1 s and 500,000,000 ns.
  uint64_t ms = static_cast<uint64_t>(units) * g_retry_unit_ms.load();
  struct timespec req = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

const char* errtext(int e, char* buf, size_t size) {
  ost_errstr(e, buf, size);
  return buf;
}

// Slot 0 alone is not enough: on an endpoint that does not listen it may be an ordinary
// connection.
bool is_listener(const xcomm_endp_t* endp, const xcomm_fd_t* fd) {
  return (endp->state & XCOMM_ENDP_LISTEN) && fd == &endp->fds[0];
}

}  // namespace xcomm_detail

// ---------------------------------------------------------------------------
// Contexts and endpoints: create, check, destroy.

int xcomm_ctx_init(xcomm_ctx_t* ctx) {
  memset(ctx, 0, sizeof(*ctx));
  ost_mutex_init(&ctx->lock);
  if (gethostname(ctx->host_name, sizeof(ctx->host_name)) != 0) return -1;
  // gethostname need not terminate a name it had to cut.
  ctx->host_name[sizeof(ctx->host_name) - 1] = '\0';
  return 0;
}

namespace {

// Waits on `progress` are bounded on the monotonic clock.
void init_progress(pthread_cond_t* c) {
  pthread_condattr_t a;
  PGN_ASSERT(pthread_condattr_init(&a) == 0);
  PGN_ASSERT(pthread_condattr_setclock(&a, CLOCK_MONOTONIC) == 0);
  PGN_ASSERT(pthread_cond_init(c, &a) == 0);
  pthread_condattr_destroy(&a);
}

void release_progress(xcomm_endp_t* endp) {
  ost_cond_destroy(&endp->progress);
  ost_mutex_destroy(&endp->lock);
  for (int& fd : endp->wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

int xcomm_endp_init(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* name, int conns, int oreqs,
                    short port, int) {
  PGN_ASSERT(ctx);
  PGN_ASSERT(endp);
  PGN_ASSERT(conns);
  PGN_ASSERT(oreqs);
  PGN_ASSERT(24 == xcomm_get_hdr_size(endp));

  memset(endp, 0, sizeof(*endp));
  // Zero is a valid descriptor, so the value left by the memset would make release_progress close
  // a file that is not ours.
  endp->wake[0] = endp->wake[1] = -1;
  if (pipe2(endp->wake, O_NONBLOCK | O_CLOEXEC) != 0) return XCOMM_ERR_NOMEM;
  ost_mutex_init(&endp->lock);
  init_progress(&endp->progress);
  endp->alloc_cb = xcomm_alloc_msg;
  endp->release_cb = xcomm_release_msg;
  endp->connect_tries = 4;
  endp->msgs_per_call = 16;
  endp->peek_sz = XCOMM_HDR_SIZE;
  endp->default_port = static_cast<uint16_t>(port);
  endp->nfds = conns + 1;
  endp->oreqs = oreqs;
  endp->negotiate_ms = XCOMM_NEGOTIATE_MS;
  endp->max_payload = XCOMM_MAX_PAYLOAD;
  endp->max_unsolicited = XCOMM_UNSOLICITED_MAX;

  endp->fds = static_cast<xcomm_fd_t*>(calloc(static_cast<size_t>(endp->nfds), sizeof(xcomm_fd_t)));
  endp->slots =
      static_cast<xcomm_pmsg_t*>(calloc(static_cast<size_t>(oreqs), sizeof(xcomm_pmsg_t)));
  // Either allocation may have failed; free accepts NULL. A NULL fds is also what
  // xcomm_endp_shutdown takes as already shut down.
  if (endp->fds == nullptr || endp->slots == nullptr) {
    free(endp->fds);
    free(endp->slots);
    endp->fds = nullptr;
    endp->slots = nullptr;
    release_progress(endp);
    return XCOMM_ERR_NOMEM;
  }
  for (int i = 0; i < endp->nfds; i++) xcomm_insert_freefd(endp, &endp->fds[i]);
  for (int i = 0; i < oreqs; i++) {
    // The index travels as a request's rpc_id, so a reply leads back to its slot.
    endp->slots[i].slot = static_cast<uint32_t>(i);
    list_append(&endp->free_slot_list, &endp->slots[i]);
    endp->free_slots++;
  }

  bool server = name != nullptr && name[0] != '\0';
  if (server) ost_strlcpy(endp->name, name, sizeof(endp->name));
  int rc = xcomm_socket(endp, server ? xcomm_server_sock_opts : xcomm_client_sock_opts, name);
  if (rc != 0) {
    free(endp->fds);
    free(endp->slots);
    endp->fds = nullptr;
    endp->slots = nullptr;
    release_progress(endp);
    return rc;
  }

  ost_mutex_lock(&ctx->lock);
  endp->state = XCOMM_ENDP_INIT;
  ctx->endp_cnt++;
  endp->ctx_next = nullptr;
  endp->ctx_prev = ctx->endps.tail;
  if (ctx->endps.tail != nullptr) {
    ctx->endps.tail->ctx_next = endp;
  } else {
    ctx->endps.head = endp;
  }
  ctx->endps.tail = endp;
  ost_mutex_unlock(&ctx->lock);
  return 0;
}

namespace {

// The caller holds ctx->lock, and endp must be on the list: one without neighbours is taken for
// the sole entry, and head and tail both become NULL.
void ctx_unlink(xcomm_ctx_t* ctx, xcomm_endp_t* endp) {
  if (endp->ctx_prev != nullptr) {
    endp->ctx_prev->ctx_next = endp->ctx_next;
  } else {
    ctx->endps.head = endp->ctx_next;
  }
  if (endp->ctx_next != nullptr) {
    endp->ctx_next->ctx_prev = endp->ctx_prev;
  } else {
    ctx->endps.tail = endp->ctx_prev;
  }
  endp->ctx_next = nullptr;
  endp->ctx_prev = nullptr;
  ctx->endp_cnt--;
}

}  // namespace

int xcomm_endp_shutdown(xcomm_ctx_t* ctx, xcomm_endp_t* endp) {
  (void)ctx;
  // Tested before locking, because a completed shutdown has destroyed the lock.
  if (endp->fds == nullptr) return 0;  // already shut down
  ost_mutex_lock(&endp->lock);
  endp->state |= XCOMM_ENDP_SHUTDOWN;
  // The head is read afresh each time, so the loop ends only because xcomm_fd_shutdown takes the
  // socket off the active list.
  while (endp->active_list.head != nullptr) {
    xcomm_fd_shutdown(endp, endp->active_list.head);
  }
  endp->state = 0;
  ost_mutex_unlock(&endp->lock);
  PGN_ASSERT(endp->active_fds == 0);

  // Acknowledgement records are ours; anything else still pending was bound
  // to a socket and has been cancelled above.
  while (endp->pending.head != nullptr) {
    xcomm_pmsg_t* p = endp->pending.head;
    if (p->msg != nullptr && p->msg->hdr.type == XCOMM_MSG_ACK) {
      xcomm_remove_pending_ack(endp, p);
    } else {
      xcomm_remove_pending(endp, p);
    }
  }
  // Only now, since the pending records unlinked above may lie in the slots array.
  free(endp->fds);
  free(endp->slots);
  endp->fds = nullptr;
  endp->slots = nullptr;
  free(endp->ssl_ca_file);
  free(endp->ssl_cert_file);
  free(endp->ssl_key_file);
  free(endp->ssl_crl_file);
  endp->ssl_ca_file = endp->ssl_cert_file = endp->ssl_key_file = nullptr;
  endp->ssl_crl_file = nullptr;
  xcomm_ssl_free_ctx(endp);
  release_progress(endp);
  return 0;
}

// Needs a prior shutdown, which leaves state 0. The search proves membership first, because
// ctx_unlink on an unlisted endpoint would drop the whole list.
int xcomm_endp_release(xcomm_ctx_t* ctx, xcomm_endp_t* rel_endp) {
  PGN_ASSERT(rel_endp->state == 0);
  ost_mutex_lock(&ctx->lock);
  PGN_ASSERT(ctx->endp_cnt);
  bool found = false;
  for (xcomm_endp_t* e = ctx->endps.head; e != nullptr; e = e->ctx_next) {
    if (e == rel_endp) {
      found = true;
      break;
    }
  }
  PGN_ASSERT(found);
  ctx_unlink(ctx, rel_endp);
  ost_mutex_unlock(&ctx->lock);
  return 0;
}

int xcomm_ctx_shutdown(xcomm_ctx_t* ctx) {
  for (;;) {
    ost_mutex_lock(&ctx->lock);
    xcomm_endp_t* endp = ctx->endps.head;
    if (endp == nullptr) {
      ost_mutex_unlock(&ctx->lock);
      break;
    }
    PGN_ASSERT(ctx->endp_cnt);
    // Unlinked before its shutdown, so that the context lock can be dropped in between and each
    // turn shortens the list. An endpoint already shut down but not released returns at once from
    // the call below. None of them may be passed to xcomm_endp_release afterwards: its assertions
    // would stop the process.
    ctx_unlink(ctx, endp);
    ost_mutex_unlock(&ctx->lock);
    xcomm_endp_shutdown(ctx, endp);
  }
  PGN_ASSERT(ctx->endp_cnt == 0);
  ost_mutex_destroy(&ctx->lock);
  return 0;
}
