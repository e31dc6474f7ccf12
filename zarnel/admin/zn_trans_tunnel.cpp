/*
 * Carries a two-way byte stream to a Unix socket on the server's side inside one long transaction.
 * The request sends the socket path on channel 1 but no EOT, so the transaction stays open: the
 * client's bytes then go out on channel 2 and the socket's bytes come in on channel 1. The
 * server's final record arrives on channel 2 and is taken once, by read or by close, with the
 * closed flag keeping track. Close comes last, since it ends the transaction and frees the tunnel.
 */
#include "zarnel/admin/zn_trans_tunnel.h"

#include <algorithm>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_trans.h"

namespace {

// The longest single wait tr_wait_receive takes (its time is an i32 of
// microseconds); longer waits go round.
constexpr i64 kLongestWaitUs = 1000000000;

// The server's final record, once channel 1 has ended: the record is on
// channel 2 when the server sent one. The tunnel is closed afterwards.
u64 receive_end(zn_trans_tunnel* tunnel) {
  transact_t* t = tunnel->t;
  // Set before the wait, so that after a failure here zn_trans_tunnel_close does not look for the
  // record a second time.
  tunnel->closed = true;
  u64 received = 0;
  const u64 es = zn_trans_client_frame(t, [&](u64* failure) {
    tr_wait_eot_x(t);
    if (tr_bytes_available(t, 2) > 0) *failure = zn_trans_read_error(t, 2, &received);
  });
  if (es) {
    if (received) es_free(received);
    return es;
  }
  return received;
}

}  // namespace

u64 zn_trans_tunnel_client(zn_client* client, const char* path, log_object* log,
                           zn_trans_tunnel** out) {
  HX_ASSERT(path != nullptr, "NULL socket path.");
  *out = nullptr;
  transact_t* t = zn_client_get_transaction_package(client);
  rope* r = rope_create(path);
  const u64 es = zn_trans_client_frame(t, [&](u64*) {
    tr_write_string_eoc_x(t, 0, "Tunnel");
    tr_write_rope_x(t, 1, r);
    tr_send_eoc_x(t, 1);
  });
  // No tunnel exists yet, so the path rope is freed here; after success the tunnel owns it and
  // close frees it.
  if (es) {
    if (log) zn_trans_log_error_stack(log, es);
    rope_destroy(r);
    return es;
  }
  auto* tunnel = static_cast<zn_trans_tunnel*>(mb_allocate(sizeof(zn_trans_tunnel)));
  tunnel->mag1 = ZN_TRANS_TUNNEL_CLIENT_MAG1;
  tunnel->client = client;
  tunnel->t = t;
  tunnel->path = r;
  tunnel->closed = false;
  tunnel->mag2 = ZN_TRANS_TUNNEL_CLIENT_MAG2;
  *out = tunnel;
  return 0;
}

void zn_trans_tunnel_client_check(const zn_trans_tunnel* tunnel) {
  HX_ASSERT(tunnel != nullptr, "NULL tunnel client.");
  HX_ASSERT(
      tunnel->mag1 == ZN_TRANS_TUNNEL_CLIENT_MAG1 && tunnel->mag2 == ZN_TRANS_TUNNEL_CLIENT_MAG2,
      "Tunnel client magic number mismatch.");
  HX_ASSERT(tunnel->t != nullptr, "NULL tunnel client transaction.");
}

u64 zn_trans_tunnel_wait(zn_trans_tunnel* tunnel, i64 timeout_ms, bool* ready) {
  zn_trans_tunnel_client_check(tunnel);
  HX_ASSERT(timeout_ms >= -1, "Invalid timeout value.");
  transact_t* t = tunnel->t;
  *ready = false;
  return zn_trans_client_frame(t, [&](u64*) {
    if (tr_eot_received(t)) {
      *ready = true;
      return;
    }
    bool came = false;
    if (tr_bytes_available(t, 1) > 0 || tr_bytes_available(t, 2) > 0) {
      if (tr_wait_receive(t, 0, &came)) _exrai(TR_ERROR);
      *ready = true;
      return;
    }
    i64 left_us = timeout_ms < 0 ? -1 : timeout_ms * 1000;
    for (;;) {
      // A timeout of 2500000 ms is 2500000000 us, too large for an i32, and is waited as
      // 1000000000, 1000000000 and 500000000. A timeout of 0 makes one wait of 0 and returns with
      // ready still false if nothing came.
      const i64 slice = left_us < 0 ? kLongestWaitUs : std::min(left_us, kLongestWaitUs);
      if (tr_wait_receive(t, static_cast<i32>(slice), &came)) _exrai(TR_ERROR);
      if (came || tr_eot_received(t)) {
        *ready = true;
        return;
      }
      if (left_us >= 0) {
        left_us -= slice;
        if (left_us <= 0) return;
      } else if (ms_is_terminating()) {
        // With a timeout of -1 termination is looked at only between slices, so a quiet tunnel may
        // notice it up to 1000 seconds late.
        return;
      }
    }
  });
}

u64 zn_trans_tunnel_read(zn_trans_tunnel* tunnel, void* buffer, u64 size, u64* count) {
  zn_trans_tunnel_client_check(tunnel);
  *count = 0;
  if (tunnel->closed)
    return es_create(ZN_TRANS_TUNNEL_CLOSED_CODE,
                     "Tunnelled Unix socket was closed by remote end.");
  transact_t* t = tunnel->t;
  bool ended = false;
  const u64 es = zn_trans_client_frame(t, [&](u64*) {
    // Channel 1 ends only with the server's EOT: the server is done.
    if (!tr_wait_for_bytes_x(t, 1, 1)) {
      ended = true;
      return;
    }
    const u64 n = std::min(size, tr_bytes_available(t, 1));
    *count = tr_read(t, 1, buffer, n);
  });
  if (es) return es;
  // At the end the count stays 0 and the result is the server's record, or 0 when it sent none;
  // the next read gets the closed error.
  return ended ? receive_end(tunnel) : 0;
}

u64 zn_trans_tunnel_write(zn_trans_tunnel* tunnel, const void* bytes, u64 count) {
  zn_trans_tunnel_client_check(tunnel);
  if (count == 0) return 0;
  return zn_trans_client_frame(tunnel->t, [&](u64*) { tr_write_x(tunnel->t, 2, bytes, count); });
}

u64 zn_trans_tunnel_flush(zn_trans_tunnel* tunnel) {
  zn_trans_tunnel_client_check(tunnel);
  return zn_trans_client_frame(tunnel->t, [&](u64*) { tr_flush_x(tunnel->t, 2); });
}

u64 zn_trans_tunnel_close(zn_trans_tunnel* tunnel) {
  zn_trans_tunnel_client_check(tunnel);
  transact_t* t = tunnel->t;
  u64 received = 0;
  u64 malformed = 0;
  u64 es = zn_trans_client_frame(t, [&](u64*) {
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    // Skipped when a read has already met the end of channel 1 and dealt with the record.
    if (!tunnel->closed) {
      tunnel->closed = true;
      // A malformed record still lets the transaction end: the connection
      // stays in step for the next one.
      malformed = zn_trans_read_error(t, 2, &received);
    }
    tr_end_x(t);
  });
  // The server's record, a malformed record and a failed transaction are separate errors; merging
  // them keeps each one in the result. The tunnel is freed below whatever the result is.
  es = es_merge(received, es_merge(malformed, es));
  rope_destroy(tunnel->path);
  tunnel->path = nullptr;
  // Inverted before the memory goes back, so that zn_trans_tunnel_client_check does not take the
  // old contents for a live tunnel.
  tunnel->mag1 = ~ZN_TRANS_TUNNEL_CLIENT_MAG1;
  tunnel->mag2 = ~ZN_TRANS_TUNNEL_CLIENT_MAG2;
  mb_free(tunnel);
  return es;
}
