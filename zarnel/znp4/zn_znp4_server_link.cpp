/*
 * Waits for a peer's next message in short slices, and formats tags and peer names for log lines.
 * The wait loop rechecks connection error, buffered input, server termination and the peer's end
 * in that order before each sleep. No state is kept between calls, so each wait gets the full
 * timeout afresh.
 */
#include "zarnel/znp4/zn_znp4_server_link.h"

#include <algorithm>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"

namespace {

// One slice of a wait: the termination check runs between slices.
constexpr i64 kSliceMs = 1000;

}  // namespace

bool zn_znp4_server_has_input(transact_t* t, std::initializer_list<u16> channels) {
  for (u16 ch : channels) {
    if (tr_bytes_available(t, ch) > 0) return true;
  }
  return false;
}

u64 zn_znp4_server_wait(transact_t* t, const zn_znp4_server_link& link,
                        std::initializer_list<u16> channels) {
  const i64 start = static_cast<i64>(dt_monotonic_ms());
  for (;;) {
    if (tr_has_error(t)) return es_copy(tr_get_error(t));
    // Input is tested before the peer's end, so bytes that arrived ahead of that end are still
    // handed to the caller.
    if (zn_znp4_server_has_input(t, channels)) return 0;
    if (u64 es = ms_check_termination()) return es;
    if (tr_eot_received(t)) return es_create(ZN_ERROR_ZNP4_PROTOCOL, "Unexpected EOC");
    i64 slice = kSliceMs;
    if (link.timeout_ms != 0) {
      // The time left is measured from the start of the call, so traffic on other channels does
      // not extend it. With a timeout of 2500 ms and no traffic, the slices are about 1000, 1000
      // and 500 ms, then the error.
      const i64 left =
          static_cast<i64>(link.timeout_ms) - (static_cast<i64>(dt_monotonic_ms()) - start);
      if (left <= 0) {
        return es_create(ZN_ERROR_TIMED_OUT, "Timeout waiting for ZNP4 input after %u ms.",
                         link.timeout_ms);
      }
      slice = std::min(slice, left);
    }
    bool ready = false;
    // The wait takes microseconds; a slice is at most 1000 ms, so the product fits an i32.
    if (u64 es = tr_wait_receive(t, static_cast<i32>(slice * 1000), &ready)) return es;
  }
}

std::string zn_znp4_tag_hex(const std::string& tag) {
  char text[ZN_BLOB_TAG_HEX_SIZE] = {};
  zn_blob_tag_bytes_to_hex(reinterpret_cast<const u8*>(tag.data()),
                           std::min<u64>(tag.size(), ZN_BLOB_TAG_MAX_WIDTH), text);
  return text;
}

void zn_znp4_log_replicated_blob(const zn_znp4_server_link& link, log_object* log, transact_t* t,
                                 zn_znp4_replicated kind, const std::string& tag,
                                 const char* counts) {
  if (!link.operation_logging || log == nullptr) return;
  const char* name = kind == zn_znp4_replicated::fresh      ? "Replicated new"
                     : kind == zn_znp4_replicated::matching ? "Replicated matching"
                                                            : "Replicated skip reference";
  cs_t* cs = tr_get_cs(t);
  // Either branch yields a rope that this function must destroy.
  rope* peer = cs ? cs_get_peer_text(cs) : rope_create("<error>");
  log_printf(log, LOG_INFORMATION, nullptr, nullptr, 0, "%s BLOB %s from %s%s.", name,
             zn_znp4_tag_hex(tag).c_str(), rope_cstr(peer), counts ? counts : "");
  rope_destroy(peer);
}
