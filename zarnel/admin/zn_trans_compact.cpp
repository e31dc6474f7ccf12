/*
 * Drives a compaction on a server from the client side, through a handle around one transaction.
 * Command bytes go out on channel 2; status bytes come back on channel 0, figures on channels 3 to
 * 5 and the closing error on 1 and 2. A transaction failure or the server's end sets the handle's
 * closed flag; further commands assert that it is clear, and destroy asserts that it is set. A
 * call can return 0 and still have closed the handle, so callers test the flag before the next
 * one.
 */
#include "zarnel/admin/zn_trans_compact.h"

#include <vector>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

namespace {

// The pause between two status polls of zn_trans_compact_run.
constexpr u64 kRunPollMs = 500;

bool known_status(u8 b) {
  return b == ZN_TRANS_COMPACT_START || b == ZN_TRANS_COMPACT_STOP || b == ZN_TRANS_COMPACT_FIGURES;
}

void require_open(const zn_trans_compact* c) {
  zn_trans_compact_check(c);
  HX_ASSERT(!c->closed, "Compact transaction must not be closed.");
}

// A figure of the count channels; the server's all-ones "none" reads as 0.
u32 count_of(u64 v) { return v >= 0xFFFFFFFFu ? 0 : static_cast<u32>(v); }

// Reads the three figures the server sends for 'T'; false when the server
// ended instead.
bool read_figures_x(transact_t* t, u64 figures[3]) {
  for (u16 ch = 3; ch <= 5; ch++) {
    u8 b[8];
    if (!tr_wait_for_bytes_x(t, ch, 8) || tr_read(t, ch, b, 8) != 8) return false;
    figures[ch - 3] = zn_admin_get_be(b, 8);
  }
  return true;
}

}  // namespace

// The handle is handed out even when the request fails, closed in that case, so the caller has to
// destroy it either way.
u64 zn_trans_compact_create(transact_t* t, u32 flags, zn_trans_compact** out) {
  HX_ASSERT(flags <= 1, "Unknown compact flags.");
  auto* c = static_cast<zn_trans_compact*>(mb_allocate(sizeof(zn_trans_compact)));
  c->mag1 = ZN_TRANS_COMPACT_MAG1;
  c->t = t;
  c->closed = tr_has_error(t);
  c->last_status = ZN_TRANS_COMPACT_STOP;
  c->mag2 = ZN_TRANS_COMPACT_MAG2;
  *out = c;
  const u64 es = zn_trans_client_frame(t, [&](u64*) {
    tr_write_string_eoc_x(t, 1, (flags & 1) ? "K" : "");
    tr_write_string_eoc_x(t, 0, "Compact");
  });
  if (es) c->closed = true;
  return es;
}

void zn_trans_compact_check(const zn_trans_compact* c) {
  HX_ASSERT(c != nullptr, "Compact transaction is NULL.");
  HX_ASSERT(c->mag1 == ZN_TRANS_COMPACT_MAG1, "Compact transaction mag1 check.");
  HX_ASSERT(c->mag2 == ZN_TRANS_COMPACT_MAG2, "Compact transaction mag2 check.");
}

u64 zn_trans_compact_start(zn_trans_compact* c) {
  return zn_trans_compact_send_command(c, ZN_TRANS_COMPACT_START);
}

u64 zn_trans_compact_stop(zn_trans_compact* c) {
  return zn_trans_compact_send_command(c, ZN_TRANS_COMPACT_STOP);
}

u64 zn_trans_compact_send_command(zn_trans_compact* c, u8 byte) {
  require_open(c);
  HX_ASSERT(known_status(byte), "Unknown command byte.");
  transact_t* t = c->t;
  const u64 es = zn_trans_client_frame(t, [&](u64*) {
    // Counted before the command is sent: with 2 unread status bytes the wait below is for a
    // third, so old ones can't pass for the answer and a quick answer isn't taken for an old one.
    const u64 waiting = tr_bytes_available(t, 0);
    tr_write_x(t, 2, &byte, 1);
    tr_flush_x(t, 2);
    if (byte == ZN_TRANS_COMPACT_FIGURES) {
      // The server answers 'T' with figures and no status byte: waiting
      // for one would wait for ever.
      u64 figures[3];
      read_figures_x(t, figures);
    } else {
      tr_wait_for_bytes_x(t, 0, waiting + 1);
    }
  });
  if (es) {
    c->closed = true;
    return es;
  }
  return zn_trans_compact_check_end(c);
}

// Polls without waiting for a new byte. The queued bytes are all taken and the last one wins, so a
// start followed by a stop reads as stopped; with none queued the earlier status stands.
u64 zn_trans_compact_receive_status(zn_trans_compact* c, bool* started) {
  require_open(c);
  *started = false;
  transact_t* t = c->t;
  const u64 es = zn_trans_client_frame(t, [&](u64* failure) {
    if (!tr_eot_received(t)) tr_poll_receive_x(t);
    const u64 n = tr_bytes_available(t, 0);
    if (n == 0) return;
    std::vector<u8> bytes(n);
    if (tr_read(t, 0, bytes.data(), n) != n) _exrai(TR_ERROR);
    const u8 last = bytes.back();
    if (known_status(last)) {
      c->last_status = last;
      return;
    }
    *failure = es_create(ZN_TRANS_COMPACT_UNKNOWN_CODE, "Client received unknown status code %u.",
                         static_cast<unsigned>(last));
    c->closed = true;
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
  });
  if (es) {
    c->closed = true;
    return es;
  }
  const u64 end = zn_trans_compact_check_end(c);
  *started = end == 0 && c->last_status == ZN_TRANS_COMPACT_START;
  return end;
}

// Does nothing until the server's end has arrived. Then it sends our own end and returns the error
// the server left, or 0 if it ended well.
u64 zn_trans_compact_check_end(zn_trans_compact* c) {
  zn_trans_compact_check(c);
  if (c->closed || !tr_eot_received(c->t)) return 0;
  transact_t* t = c->t;
  c->closed = true;
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_send_eot_x(t);
    *es = zn_trans_receive_error(t, 1, 2);
    tr_end_x(t);
  });
}

u64 zn_trans_compact_get_statistics(zn_trans_compact* c, zn_trans_compact_statistics* out) {
  HX_ASSERT(out != nullptr, "Compact Stat is NULL");
  require_open(c);
  transact_t* t = c->t;
  bool whole = false;
  u64 figures[3] = {};
  const u64 es = zn_trans_client_frame(t, [&](u64*) {
    // Not sent through zn_trans_compact_send_command, which reads the figures and drops them.
    const u8 byte = ZN_TRANS_COMPACT_FIGURES;
    tr_write_x(t, 2, &byte, 1);
    tr_flush_x(t, 2);
    whole = read_figures_x(t, figures);
  });
  if (es) {
    c->closed = true;
    return es;
  }
  // The figures didn't all arrive: the server's own error goes first, and an end without one still
  // gives a network error, so a return of 0 means that the figures were filled in.
  if (!whole) {
    const u64 end = zn_trans_compact_check_end(c);
    return end ? end : es_create(ZN_ERROR_NETWORK, "Error receiving compact statistics.");
  }
  out->compacted = count_of(figures[0]);
  out->remaining = count_of(figures[1]);
  out->reclaimed = figures[2];
  return 0;
}

u64 zn_trans_compact_close(zn_trans_compact* c) {
  zn_trans_compact_check(c);
  HX_ASSERT(!c->closed, "Compact transaction already closed.");
  transact_t* t = c->t;
  // Set before the exchange, so the handle can be destroyed even when closing fails.
  c->closed = true;
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 1, 2);
    tr_end_x(t);
  });
}

void zn_trans_compact_destroy(zn_trans_compact* c) {
  zn_trans_compact_check(c);
  HX_ASSERT(c->closed, "Compact transaction must be closed.");
  // Inverted so that a stale pointer fails the check as long as the memory hasn't been reused.
  c->mag1 = ~ZN_TRANS_COMPACT_MAG1;
  c->mag2 = ~ZN_TRANS_COMPACT_MAG2;
  mb_free(c);
}

bool zn_trans_compact_is_closed(const zn_trans_compact* c) {
  zn_trans_compact_check(c);
  return c->closed;
}

// An interruption isn't an error by itself: the termination error is freed, and the result is then
// the one that closing gives.
u64 zn_trans_compact_run(transact_t* t, bool* interrupted) {
  *interrupted = false;
  zn_trans_compact* c = nullptr;
  u64 es = zn_trans_compact_create(t, 1, &c);
  if (es == 0) es = zn_trans_compact_start(c);
  bool started = false;
  // Takes the status the start waited for; without it last_status would still be stop and the loop
  // would not run.
  if (es == 0 && !c->closed) es = zn_trans_compact_receive_status(c, &started);
  // The closed flag is tested too because the server may end with start as its last status, and
  // another receive would then assert.
  while (es == 0 && !c->closed && c->last_status == ZN_TRANS_COMPACT_START) {
    ms_sleep_milliseconds(kRunPollMs);
    if (u64 stop = zn_error_check_termination()) {
      *interrupted = true;
      es_free(stop);
      break;
    }
    es = zn_trans_compact_receive_status(c, &started);
  }
  // A failure or the server's end has already closed the handle, and closing twice asserts.
  if (!c->closed) es = es_merge(es, zn_trans_compact_close(c));
  zn_trans_compact_destroy(c);
  return es;
}
