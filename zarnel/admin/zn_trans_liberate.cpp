#include "zarnel/admin/zn_trans_liberate.h"

#include <algorithm>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

namespace {

// Sends the follow-up command and reads the server's error record; with
// `status` set, a success is followed by the status record.
u64 follow_up(transact_t* t, u32 command, zn::liberation_status* status) {
  return zn_trans_client_frame(t, [&](u64* es) {
    u8 word[4];
    zn_admin_put_be(word, command, 4);
    tr_write_x(t, 1, word, 4);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    u64 received = 0;
    if (u64 read = zn_trans_read_error(t, 1, &received)) {
      zn_trans_mark_network_error(&read);
      *es = read;
    } else if (received) {
      *es = received;
    } else if (status) {
      *es = zn_trans_liberate_receive_status(t, status);
    }
    tr_end_x(t);
  });
}

}  // namespace

u64 zn_trans_liberate_start_client(transact_t* t, const u32* clusters, u64 count, u16 flags) {
  if (clusters == nullptr) count = 0;
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "Liberate");
    u8 head[8];
    zn_admin_put_be(head, count, 8);
    tr_write_x(t, 3, head, 8);
    // The entries go out in slices: a long list need not be copied whole.
    u8 slice[4096];
    for (u64 at = 0; at < count;) {
      const u64 n = std::min<u64>(count - at, sizeof(slice) / 4);
      for (u64 i = 0; i < n; i++) zn_admin_put_be(slice + 4 * i, clusters[at + i], 4);
      tr_write_x(t, 3, slice, 4 * n);
      at += n;
    }
    u8 flag_word[2];
    zn_admin_put_be(flag_word, flags, 2);
    tr_write_x(t, 2, flag_word, 2);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    u64 received = 0;
    if (u64 read = zn_trans_read_error(t, 1, &received)) {
      zn_trans_mark_network_error(&read);
      *es = read;
    } else {
      *es = received;
    }
    tr_end_x(t);
  });
}

u64 zn_trans_liberate_status_client(transact_t* t, zn::liberation_status* out) {
  return follow_up(t, ZN_LIBERATE_COMMAND_STATUS, out);
}

u64 zn_trans_liberate_cancel_client(transact_t* t) {
  return follow_up(t, ZN_LIBERATE_COMMAND_CANCEL, nullptr);
}

u64 zn_trans_liberate_wait_client(transact_t* t, zn::liberation_status* out) {
  return follow_up(t, ZN_LIBERATE_COMMAND_WAIT, out);
}

u64 zn_trans_liberate_receive_status(transact_t* t, zn::liberation_status* out) {
  *out = zn::liberation_status{};
  auto incomplete = [] {
    return es_create(ZN_ERROR_NETWORK, "Incomplete liberate status returned.");
  };
  // Only what is queued is read: the record comes before the server's EOT,
  // and a length the peer made up must not make the client wait or
  // allocate.
  if (tr_bytes_available(t, 2) < 4) return incomplete();
  u8 head[4];
  tr_read(t, 2, head, 4);
  const u64 length = zn_admin_get_be(head, 4);
  if (length < ZN_LIBERATE_STATUS_LENGTH || tr_bytes_available(t, 2) < ZN_LIBERATE_STATUS_LENGTH)
    return incomplete();
  u8 body[ZN_LIBERATE_STATUS_LENGTH];
  tr_read(t, 2, body, sizeof(body));
  // A newer peer may send more fields; they are not ours to read.
  u64 extra = std::min<u64>(length - ZN_LIBERATE_STATUS_LENGTH, tr_bytes_available(t, 2));
  u8 sink[256];
  while (extra > 0) {
    const u64 n = std::min<u64>(extra, sizeof(sink));
    tr_read(t, 2, sink, n);
    extra -= n;
  }
  out->state = static_cast<u32>(zn_admin_get_be(body, 8));
  out->clusters_per_slice = zn_admin_get_be(body + 8, 8);
  out->blobs_in_tree = zn_admin_get_be(body + 16, 8);
  out->blobs_processed = zn_admin_get_be(body + 24, 8);
  out->clusters_total = zn_admin_get_be(body + 32, 8);
  out->clusters_visited = zn_admin_get_be(body + 40, 8);
  out->passes = zn_admin_get_be(body + 48, 8);
  return 0;
}

u64 zn_trans_liberate_send_status(transact_t* t, const zn::liberation_status& status) {
  u8 record[4 + ZN_LIBERATE_STATUS_LENGTH];
  zn_admin_put_be(record, ZN_LIBERATE_STATUS_LENGTH, 4);
  const u64 fields[7] = {status.state,           status.clusters_per_slice, status.blobs_in_tree,
                         status.blobs_processed, status.clusters_total,     status.clusters_visited,
                         status.passes};
  for (int i = 0; i < 7; i++) zn_admin_put_be(record + 4 + 8 * i, fields[i], 8);
  return tr_write(t, 2, record, sizeof(record));
}
