#include "zarnel/admin/zn_trans_verify.h"

#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_verify_actions.h"
#include "zarnel/session/zn_trans.h"

namespace {

// The client's watch of a running Verify2: how long one wait for the
// server's parcels lasts before the termination check.
constexpr i32 kVerify2WatchMicroseconds = 250 * 1000;

void write_number_x(transact_t* t, u16 ch, u32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  tr_write_string_eoc_x(t, ch, text);
}

// After the server's EOT: its error on 0/1 (a malformed one is 10021) and
// the status word on 2.
u32 read_status_x(transact_t* t, bool requested) {
  char word[ZN_TRANS_WORD_SIZE];
  zn_trans_read_word_x(t, 2, word);
  return zn_trans_verify_status_parse(word, requested);
}

}  // namespace

const char* zn_trans_verify_status_word(u32 status) {
  switch (status) {
    case ZN_VERIFY_STATUS_OK:
      return "OK";
    case ZN_VERIFY_STATUS_CORRUPT:
      return "Corrupt";
    case ZN_VERIFY_STATUS_REQUESTED:
      return "Requested";
    default:
      return "Error";
  }
}

u32 zn_trans_verify_status_parse(const char* word, bool requested) {
  if (std::strcmp(word, "OK") == 0) return ZN_VERIFY_STATUS_OK;
  if (std::strcmp(word, "Corrupt") == 0) return ZN_VERIFY_STATUS_CORRUPT;
  if (requested && std::strcmp(word, "Requested") == 0) return ZN_VERIFY_STATUS_REQUESTED;
  return ZN_VERIFY_STATUS_ERROR;
}

u64 zn_trans_verify_client(transact_t* t, u32 actions, u32* status) {
  *status = ZN_VERIFY_STATUS_ERROR;
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "Verify");
    write_number_x(t, 2, actions);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    *status = read_status_x(t, false);
    tr_end_x(t);
  });
}

u64 zn_trans_verify2_client(transact_t* t, u32 actions, bool skip_compact,
                            const array_t* clusters) {
  return zn_trans_client_frame(t, [&](u64*) {
    tr_write_string_eoc_x(t, 0, "Verify2");
    tr_write_string_eoc_x(t, 3, skip_compact ? "Yes" : "No");
    if (clusters != nullptr) {
      zn_trans_rope list;
      zn_trans_cluster_list_format(clusters, list.get());
      // The bare text: the server reads the channel whole.
      tr_write_eoc_x(t, 4, rope_cstr(list.get()), rope_length(list.get()));
    }
    write_number_x(t, 1, actions);
  });
}

u64 zn_trans_verify2_poll(transact_t* t, bool* running) {
  *running = false;
  return zn_trans_client_frame(t, [&](u64* es) {
    // A server that ended its half early has nothing more to send: waiting
    // on a package after the peer's EOT is misuse.
    if (tr_eoc_received(t, 2) || tr_eot_received(t)) return;
    bool ready = false;
    if (u64 failed = tr_wait_receive(t, kVerify2WatchMicroseconds, &ready)) {
      es_free(failed);
      *es = zn_trans_exception_error(t);
      return;
    }
    *running = !tr_eoc_received(t, 2) && !tr_eot_received(t);
  });
}

u64 zn_trans_verify2_send_cancel(transact_t* t) {
  return zn_trans_client_frame(t, [&](u64*) {
    const u8 cancel = ZN_TRANS_VERIFY2_CANCEL;
    tr_write_x(t, 2, &cancel, 1);
    tr_flush_x(t, 2);
  });
}

u64 zn_trans_verify2_receive_status(transact_t* t, u32* status) {
  *status = ZN_VERIFY_STATUS_ERROR;
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    *status = read_status_x(t, false);
    tr_end_x(t);
  });
}

u64 zn_trans_verify2_run(transact_t* t, u32 actions, bool skip_compact, const array_t* clusters,
                         u32* status) {
  *status = ZN_VERIFY_STATUS_ERROR;
  if (u64 es = zn_trans_verify2_client(t, actions, skip_compact, clusters)) return es;
  for (;;) {
    bool running = false;
    if (u64 es = zn_trans_verify2_poll(t, &running)) return es;
    if (!running) break;
    if (u64 stop = zn_error_check_termination()) {
      if (es_code(stop) != ZN_ERROR_CANCELLED) return stop;
      // A terminated client still owes the server its half: the cancel
      // byte stops the verify there, and its answer is read as usual.
      es_free(stop);
      if (u64 es = zn_trans_verify2_send_cancel(t)) return es;
      break;
    }
  }
  return zn_trans_verify2_receive_status(t, status);
}

u64 zn_trans_verify_blob_client(transact_t* t, const u8* tag, u64 tag_length, u32* valid) {
  *valid = 0;
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "VerifyBLOB");
    tr_write_x(t, 1, tag, tag_length);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    char word[ZN_TRANS_WORD_SIZE];
    zn_trans_read_word_x(t, 2, word);
    // A server's "Valid" beside an error is not believed: the BLOB was not
    // shown whole.
    if (std::strcmp(word, "Valid") == 0 && *es == 0) *valid = 1;
    tr_end_x(t);
  });
}

u64 zn_trans_verify_cluster_client(transact_t* t, u32 actions, u32 cluster, bool wait,
                                   u32* status) {
  *status = ZN_VERIFY_STATUS_ERROR;
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "VerifyCluster");
    write_number_x(t, 2, actions);
    write_number_x(t, 1, cluster);
    tr_write_string_eoc_x(t, 3, wait ? "Yes" : "No");
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    *status = read_status_x(t, true);
    tr_end_x(t);
  });
}
