/*
 * Serves one compaction: the entry function reads the option and opens the maintenance port, then
 * the control loop alternates between taking in the client's bytes and running a batch. The mode
 * byte ties these together, since it decides both whether receiving may block and whether a batch
 * runs. The loop ends at the client's EOT or the first error, and that result is sent before the
 * closing EOT exchange.
 */
#include "zarnel/admin/zn_trans_compact_server.h"

#include <string>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_trans_compact.h"
#include "zarnel/session/zn_trans.h"

namespace {

// How long a stopped compaction waits for the client before it looks
// again; only the wake-up, nothing depends on it.
constexpr i32 kStoppedWaitUs = 1000000;

// Stops the compaction however the loop ends, a package failure included.
class Stopper {
 public:
  explicit Stopper(zn::maintenance_port* port) : port_(port) {}
  // Acts only when stop() was not reached. A destructor has no caller to hand an error to, so the
  // stop's error is freed.
  ~Stopper() {
    if (port_ == nullptr) return;
    if (u64 es = port_->compact_stop()) es_free(es);
  }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  // Stops it now: the stop's error.
  u64 stop() {
    zn::maintenance_port* port = port_;
    // Cleared before the call so the destructor does not stop a second time; stop() may therefore
    // be called only once.
    port_ = nullptr;
    return port->compact_stop();
  }

 private:
  zn::maintenance_port* port_;
};

void send_mode_x(transact_t* t, u8 mode) {
  if (hx_observe_t* observe = tr_get_observe(t))
    hx_observe_set_value(observe, "Compact Status",
                         mode == ZN_TRANS_COMPACT_START ? "Started" : "Stopped", 0);
  tr_write_x(t, 0, &mode, 1);
  tr_flush_x(t, 0);
}

u64 send_figures_x(transact_t* t, zn::maintenance_port* port) {
  zn::compact_figures figures;
  // Asked for before anything is written, so a failing port leaves no partial figures on the
  // channels.
  if (u64 es = port->compact_figures(&figures)) return es;
  zn_admin_write_be_x(t, 3, figures.compacted, 8);
  zn_admin_write_be_x(t, 4, figures.remaining, 8);
  zn_admin_write_be_x(t, 5, figures.reclaimed, 8);
  return 0;
}

// Takes in what the client sent: without waiting while compacting (the
// batches go on between polls), else until something comes.
void receive_x(transact_t* t, u8 mode) {
  if (mode == ZN_TRANS_COMPACT_START) {
    tr_poll_receive_x(t);
    return;
  }
  bool ready = false;
  if (u64 es = tr_wait_receive(t, kStoppedWaitUs, &ready)) {
    es_free(es);
    _exrai(TR_ERROR);
  }
}

}  // namespace

u64 zn_trans_compact_serve(transact_t* t, zn::maintenance_port* port, u32 flag, log_object* log) {
  u32 batch_count = 0;
  // A failed start returns before the Stopper exists, so compact_stop is not called for it.
  if (u64 es = port->compact_start(flag, log, &batch_count)) return es;
  Stopper stopper(port);
  u64 es = 0;
  u8 mode = ZN_TRANS_COMPACT_STOP;
  while (es == 0 && !tr_eot_received(t)) {
    receive_x(t, mode);
    // Takes every queued byte before a batch may run: 'S' and 'P' arriving together are both
    // answered, but mode ends as 'P' and no batch starts.
    while (es == 0 && tr_bytes_available(t, 2) > 0) {
      u8 control = 0;
      if (tr_read(t, 2, &control, 1) != 1) _exrai(TR_ERROR);
      if (control == ZN_TRANS_COMPACT_START || control == ZN_TRANS_COMPACT_STOP) {
        send_mode_x(t, control);
        mode = control;
      } else if (control == ZN_TRANS_COMPACT_FIGURES) {
        es = send_figures_x(t, port);
      } else {
        es = es_create(ZN_TRANS_COMPACT_UNKNOWN_CODE, "Server received unknown control code %u.",
                       static_cast<unsigned>(control));
      }
    }
    if (es == 0 && mode == ZN_TRANS_COMPACT_START) {
      bool finished = false;
      es = port->compact_run(batch_count, &finished);
      if (es == 0 && finished) {
        // The transaction stays open here: the loop goes back to waiting, and a later 'S' runs
        // batches again.
        send_mode_x(t, ZN_TRANS_COMPACT_STOP);
        mode = ZN_TRANS_COMPACT_STOP;
      }
    }
  }
  return es_merge(es, stopper.stop());
}

int zn_trans_compact_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    // Waits for the end of channel 0 only; the client holds back its EOT until it wants the
    // compaction ended, so waiting for that here would block the steering.
    tr_wait_eoc_x(t, 0);
    const u32 flag = zn_admin_read_word_x(t, 1).find('K') != std::string::npos ? 1 : 0;
    zn_admin_port port;
    *es = port.open(session, tr_get_observe(t));
    if (*es == 0) *es = zn_trans_compact_serve(t, port.get(), flag, log);
    zn_admin_send_status_x(t, log, es, 1, 2);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
