/*
 * Drives the sending side of one WriteFile transaction. Opening sends the parameters; each later
 * write puts a length, the bytes and then a command byte on separate channels, and checks whether
 * the server has already ended. A package failure or the server's final answer sets the shared
 * closed flag, after which sending, polling and closing do no network work and return 0. An object
 * must be closed before it is destroyed, and destroying it does not free the transaction package.
 */
#include "zarnel/admin/zn_trans_write_file.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_write_file.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_trans.h"

namespace {

// A destroyed object's guard words, so that a use after destroy asserts.
constexpr u32 DEAD1 = 0x2e9dad4eu;
constexpr u32 DEAD2 = 0x1cbd4dacu;

}  // namespace

struct zn_trans_write_file {
  u32 mag1 = ZN_TRANS_WRITE_FILE_MAG1;
  transact_t* t = nullptr;
  bool closed = false;
  u64 acknowledged = 0;
  u32 mag2 = ZN_TRANS_WRITE_FILE_MAG2;
};

namespace {

// Runs one step; a package failure closes the object for good.
template <class F>
u64 step(zn_trans_write_file* w, F&& body) {
  const u64 es = zn_trans_client_frame(w->t, body);
  if (es && es_code(es) == ZN_ERROR_NETWORK) w->closed = true;
  return es;
}

// The server's answer once both EOTs have crossed.
void finish_x(zn_trans_write_file* w, u64* es) {
  // Set before the answer is read, so that a raise in the next two calls cannot leave an object
  // that would run the ending twice.
  w->closed = true;
  *es = zn_trans_receive_error(w->t, 0, 1);
  tr_end_x(w->t);
}

}  // namespace

bool zn_trans_write_file_check(const zn_trans_write_file* w) {
  HX_ASSERT(w != nullptr, "Write file transaction is NULL.");
  HX_ASSERT(w->mag1 == ZN_TRANS_WRITE_FILE_MAG1, "Write file transaction MAG1.");
  HX_ASSERT(w->mag2 == ZN_TRANS_WRITE_FILE_MAG2, "Write file transaction MAG2.");
  return true;
}

bool zn_trans_write_file_closed(const zn_trans_write_file* w) {
  zn_trans_write_file_check(w);
  return w->closed;
}

u64 zn_trans_write_file_open(transact_t* t, u32 compression, const zn_write_file_target& target,
                             zn_trans_write_file** out) {
  *out = nullptr;
  auto* w = new zn_trans_write_file;
  w->t = t;
  const u64 es = zn_trans_client_frame(t, [&](u64*) {
    tr_write_string_eoc_x(t, 0, "WriteFile");
    tr_write_eoc_x(t, 1, target.path.data(), target.path.size());
    u8 b[8];
    zn_admin_put_be(b, target.offset, 8);
    tr_write_eoc_x(t, 2, b, 8);
    tr_write_string_eoc_x(t, 3, target.direct_io ? "Yes" : "No");
    // Eight bytes, high byte first: a block size of 65536 goes out as 00 00 00 00 00 01 00 00.
    zn_admin_put_be(b, target.block_size, 8);
    tr_write_eoc_x(t, 4, b, 8);
    if (compression != 0) tr_enable_compression_x(t, 7, compression);
  });
  if (es) {
    // This path does not go through step, so the flag is set by hand; destroy would assert without
    // it.
    w->closed = true;
    zn_trans_write_file_destroy(w);
    return es;
  }
  *out = w;
  return 0;
}

u64 zn_trans_write_file_create(zn_client* client, const zn_write_file_target& target,
                               zn_trans_write_file** out) {
  return zn_trans_write_file_open(zn_client_get_transaction_package(client),
                                  zn_client_get_compression(client), target, out);
}

u64 zn_trans_write_file_check_end(zn_trans_write_file* w) {
  zn_trans_write_file_check(w);
  if (w->closed) return 0;
  return step(w, [&](u64* es) {
    if (!tr_eot_received(w->t)) return;
    // The server waits for this EOT after sending its own, so its side cannot finish until it goes
    // out.
    tr_send_eot_x(w->t);
    finish_x(w, es);
  });
}

u64 zn_trans_write_file_send_command(zn_trans_write_file* w, u8 command) {
  zn_trans_write_file_check(w);
  HX_ASSERT(command >= ZN_TRANS_WRITE_FILE_DATA && command <= ZN_TRANS_WRITE_FILE_SYNC,
            "Unknown command byte.");
  if (w->closed) return 0;
  const u64 es = step(w, [&](u64*) {
    tr_write_x(w->t, 5, &command, 1);
    tr_flush_x(w->t, 5);
  });
  return es ? es : zn_trans_write_file_check_end(w);
}

u64 zn_trans_write_file_poll_ack(zn_trans_write_file* w, u64* total) {
  zn_trans_write_file_check(w);
  u64 es = 0;
  if (!w->closed) {
    bool ready = false;
    // The error comes back as a value here, so the closing and marking are done by hand rather
    // than by step.
    es = tr_wait_receive(w->t, 0, &ready);
    if (es) {
      w->closed = true;
      zn_trans_mark_network_error(&es);
    } else if (ready) {
      // Every complete total that waits: the newest is the one that counts.
      es = step(w, [&](u64*) {
        // A total that has only partly arrived stays in the channel: with 20 bytes waiting, two
        // totals are taken and 4 bytes are left for a later poll.
        while (tr_bytes_available(w->t, 2) >= 8) {
          u8 b[8];
          if (tr_read(w->t, 2, b, 8) != 8) _exrai(TR_ERROR);
          w->acknowledged = zn_admin_get_be(b, 8);
        }
      });
      if (es == 0) es = zn_trans_write_file_check_end(w);
    }
  }
  if (total) *total = w->acknowledged;
  return es;
}

u64 zn_trans_write_file_write(zn_trans_write_file* w, const void* bytes, u64 count) {
  zn_trans_write_file_check(w);
  if (w->closed) return 0;
  const u64 es = step(w, [&](u64*) {
    // A count of 0 is still a block: the server writes nothing and acknowledges an unchanged
    // total.
    zn_admin_write_be_x(w->t, 6, count, 8);
    tr_write_x(w->t, 7, bytes, count);
    tr_flush_x(w->t, 7);
  });
  return es ? es : zn_trans_write_file_send_command(w, ZN_TRANS_WRITE_FILE_DATA);
}

u64 zn_trans_write_file_close(zn_trans_write_file* w) {
  zn_trans_write_file_check(w);
  if (w->closed) return 0;
  return step(w, [&](u64* es) {
    // Totals that arrive during the wait for the server's EOT are not taken, so acknowledged keeps
    // the value of the last poll.
    tr_send_eot_x(w->t);
    tr_wait_eot_x(w->t);
    finish_x(w, es);
  });
}

u64 zn_trans_write_file_abort(zn_trans_write_file* w) {
  // An abort that the server carries out returns a nonzero stack, since the cancellation is its
  // answer.
  u64 es = zn_trans_write_file_send_command(w, ZN_TRANS_WRITE_FILE_ABORT);
  if (es == 0) es = zn_trans_write_file_close(w);
  return es;
}

u64 zn_trans_write_file_sync_close(zn_trans_write_file* w) {
  u64 es = zn_trans_write_file_send_command(w, ZN_TRANS_WRITE_FILE_SYNC);
  if (es == 0) es = zn_trans_write_file_close(w);
  return es;
}

void zn_trans_write_file_destroy(zn_trans_write_file* w) {
  if (w == nullptr) return;
  zn_trans_write_file_check(w);
  HX_ASSERT(w->closed, "Write file transaction must be closed.");
  w->mag1 = DEAD1;
  w->mag2 = DEAD2;
  delete w;
}
