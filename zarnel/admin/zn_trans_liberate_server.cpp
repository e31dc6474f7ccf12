#include "zarnel/admin/zn_trans_liberate_server.h"

#include <algorithm>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_trans_liberate.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

namespace {

// How long one wait for the next follow-up lasts before the termination
// check (microseconds).
constexpr i32 kFollowUpWaitUs = 10000000;

// The cluster list of channel 3 (queued whole: the client's EOT is in),
// checked against what the channel holds and the store's clusters before
// anything is allocated for it or started.
u64 read_clusters(transact_t* t, zn::maintenance_port* port, std::vector<u32>* clusters) {
  const u64 available = tr_bytes_available(t, 3);
  if (available < 8)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "The liberate request has no cluster count.");
  u8 head[8];
  tr_read(t, 3, head, 8);
  const u64 count = zn_admin_get_be(head, 8);
  // The count is the peer's word; the bytes behind it are what it sent.
  if (count > (available - 8) / 4)
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "The liberate request counts %lu clusters but holds %lu bytes of them.",
                     static_cast<unsigned long>(count), static_cast<unsigned long>(available - 8));
  if (count == 0) return 0;
  clusters->resize(count);
  std::vector<u8> bytes(4 * count);
  tr_read(t, 3, bytes.data(), bytes.size());
  for (u64 i = 0; i < count; i++)
    (*clusters)[i] = static_cast<u32>(zn_admin_get_be(&bytes[4 * i], 4));

  std::vector<u32> sorted(*clusters);
  std::sort(sorted.begin(), sorted.end());
  u32 highest = 0;
  if (u64 es = port->highest_cluster(&highest)) return es;
  if (sorted.back() > highest)
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "%u is not a valid cluster number. The highest cluster number in the zarnel "
                     "is %u.",
                     sorted.back(), highest);
  if (sorted.front() == 0)
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
  const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
  if (twice != sorted.end())
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Cluster %u is listed more than once.", *twice);
  return 0;
}

// The request's flags (channel 2); a missing word is no flags.
u16 read_flags(transact_t* t) {
  if (tr_bytes_available(t, 2) < 2) return 0;
  u8 b[2];
  tr_read(t, 2, b, 2);
  return static_cast<u16>(zn_admin_get_be(b, 2));
}

// Writes the error record (es stays the caller's) and logs a failure.
void answer_x(transact_t* t, log_object* log, u64 es) {
  if (es) zn_trans_log_error_stack(log, es);
  if (u64 write = zn_trans_write_error(t, 1, es)) es_free(write);  // the EOT below raises
  tr_send_eot_x(t);
  tr_end_x(t);
}

// One follow-up transaction, its first parcel in. *waited once the
// liberation has been waited for (the command was final).
void serve_command_x(transact_t* t, log_object* log, zn::maintenance_port* port, bool* waited) {
  tr_wait_eot_x(t);
  u32 command = 0;
  if (tr_bytes_available(t, 1) >= 4) {
    u8 b[4];
    tr_read(t, 1, b, 4);
    command = static_cast<u32>(zn_admin_get_be(b, 4));
  }
  // Freed also when an answer's raise unwinds this frame.
  struct Owned {
    u64 es = 0;
    ~Owned() {
      if (es) es_free(es);
    }
  } answer;
  u64& es = answer.es;
  zn::liberation_status status;
  bool send_status = false;
  switch (command) {
    case ZN_LIBERATE_COMMAND_STATUS:
      es = port->liberate_status(&status);
      send_status = es == 0;
      break;
    case ZN_LIBERATE_COMMAND_CANCEL:
      es = port->liberate_cancel();
      break;
    case ZN_LIBERATE_COMMAND_WAIT:
      es = port->liberate_wait(log);
      *waited = true;
      if (!es) es = port->liberate_status(&status);
      send_status = es == 0;
      break;
    default:
      es = es_create(ZN_ERROR_NOT_SUPPORTED, "Unknown liberate command.");
      break;
  }
  if (send_status) {
    if (u64 write = zn_trans_liberate_send_status(t, status)) es_free(write);
  }
  answer_x(t, log, es);
}

// The follow-ups of a started liberation, until its wait; `port` holds it.
int serve_follow_ups(transact_t* t, log_object* log, zn::maintenance_port* port) {
  u64 cause = 0;
  bool waited = false;
  for (;;) {
    bool ready = false;
    cause = tr_wait_receive(t, kFollowUpWaitUs, &ready);
    if (cause) break;
    cause = zn_error_check_termination();
    if (cause) break;
    if (!ready) continue;
    const char* id = hx_ex_try([&] { serve_command_x(t, log, port, &waited); });
    if (id != nullptr) {
      if (id != TR_ERROR) _exrai(id);  // the port's holder stops the liberation
      cause = zn_trans_exception_error(t);
      break;
    }
    if (waited) return ZN_TRANS_DONE;
  }
  if (!waited) {
    // Nobody will wait for it: stop it here, so the store is left idle.
    cause = es_merge(cause, port->liberate_cancel());
    cause = es_merge(cause, port->liberate_wait(log));
  }
  zn_trans_log_error_stack(log, cause);
  es_free(cause);
  return ZN_TRANS_CLOSE;
}

}  // namespace

int zn_trans_liberate_server(transact_t* t, log_object* log, zn::session_port* session) {
  zn_admin_port port;
  const int started = zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    std::vector<u32> clusters;
    *es = port.open(session, tr_get_observe(t));
    if (!*es) *es = read_clusters(t, port.get(), &clusters);
    const u16 flags = read_flags(t);
    if (!*es)
      *es = port->liberate_start(log, clusters.empty() ? nullptr : clusters.data(), clusters.size(),
                                 (flags & ZN_LIBERATE_FLAG_VERIFY_ONLY) != 0);
    answer_x(t, log, *es);
    if (!*es) return ZN_TRANS_DONE;
    es_free(*es);
    *es = 0;
    return ZN_TRANS_DONE_STAY;
  });
  if (started != ZN_TRANS_DONE) return started;
  return serve_follow_ups(t, log, port.get());
}
