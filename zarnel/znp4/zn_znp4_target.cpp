#include "zarnel/znp4/zn_znp4_target.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_msg.h"
#include "zarnel/znp4/zn_znp4_tag_server.h"

namespace {

// The connection's bytes since the baseline (sent or received), by the
// connection's own observation function.
u64 observe_connection(void* context, char* value, bool sent) {
  auto* c = static_cast<cs_observe_context*>(context);
  if (c->connection == nullptr) {
    std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "0");
    return 0;
  }
  rope* text = rope_create(nullptr);
  const u64 es = sent ? cs_observe_bytes_sent(c, text) : cs_observe_bytes_received(c, text);
  if (!es) std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%s", rope_cstr(text));
  rope_destroy(text);
  return es;
}
u64 observe_received(void* context, char* value) {
  return observe_connection(context, value, false);
}
u64 observe_sent(void* context, char* value) { return observe_connection(context, value, true); }

u64 observe_pre_dedup(void* context, char* value) {
  const std::string n =
      zn_znp4_menu_server_observe_pre_dedup(static_cast<const zn_znp4_menu_server*>(context));
  std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%s", n.c_str());
  return 0;
}

// The live transfer values of one target loop: "Actual Rx (bytes)",
// "Actual Tx (bytes)" and "Pre-dedup Tx (bytes)" follow the transfer while
// it runs; at its end they are replaced by their final values.
//
// The observation functions read counters the loop's thread writes, as
// the transaction's own "Transaction Total Tx" does (see the header).
class live_values {
 public:
  live_values(hx_observe_t* observe, cs_t* cs, zn_znp4_menu_server* menus)
      : observe_(observe), menus_(menus) {
    received_.connection = cs;
    received_.baseline = cs ? cs_get_bytes_received(cs) : 0;
    sent_.connection = cs;
    sent_.baseline = cs ? cs_get_bytes_sent(cs) : 0;
  }
  live_values(const live_values&) = delete;
  live_values& operator=(const live_values&) = delete;

  // Attaches the counters, sets "Start Time" and "ZNP version", and
  // registers the three values; the first refusal is returned.
  u64 start() {
    if (!observe_) return 0;
    for (const value& v : values()) hx_observe_attach(observe_, v.context);
    attached_ = true;
    zn_znp_observe_set_start_time(observe_);
    zn_znp_observe_set(observe_, zn_znp_version_name(ZN_ZNP_VERSION_4), ZN_ZNP_OBSERVE_VERSION);
    for (const value& v : values()) {
      u64 es = hx_observe_register(observe_, v.fn, v.context, zn_znp_observe_description(v.index),
                                   v.index);
      if (es) return es;
      registered_++;
    }
    return 0;
  }

  // Deregisters the values, sets their final values and detaches the
  // counters; errors of the deregistrations are returned merged.
  u64 stop() {
    if (!observe_ || !attached_) return 0;
    u64 es = 0;
    for (const value& v : values()) {
      if (registered_ == 0) break;
      registered_--;
      es = es_merge(es, hx_observe_deregister(observe_, v.context,
                                              zn_znp_observe_description(v.index), false, v.index));
    }
    // The final values, by the same functions.
    char text[HX_OBSERVE_VALUE_SIZE] = {};
    es = es_merge(es, observe_sent(&sent_, text));
    zn_znp_observe_set(observe_, text, ZN_ZNP_OBSERVE_ACTUAL_TX);
    es = es_merge(es, observe_received(&received_, text));
    zn_znp_observe_set(observe_, text, ZN_ZNP_OBSERVE_ACTUAL_RX);
    zn_znp_observe_set(observe_, zn_znp4_menu_server_observe_pre_dedup(menus_).c_str(),
                       ZN_ZNP_OBSERVE_PRE_DEDUP_TX);
    for (const value& v : values()) hx_observe_detach(observe_, v.context);
    attached_ = false;
    return es;
  }

 private:
  struct value {
    void* context;
    hx_observe_fn fn;
    u32 index;  // of the transfer value, also the index hint
  };
  std::array<value, 3> values() {
    return {{{&received_, observe_received, ZN_ZNP_OBSERVE_ACTUAL_RX},
             {&sent_, observe_sent, ZN_ZNP_OBSERVE_ACTUAL_TX},
             {menus_, observe_pre_dedup, ZN_ZNP_OBSERVE_PRE_DEDUP_TX}}};
  }

  hx_observe_t* observe_;          // may be NULL: nothing is observed
  zn_znp4_menu_server* menus_;     // borrowed: outlives stop()
  cs_observe_context received_{};  // the connection's bytes at the loop's start
  cs_observe_context sent_{};
  bool attached_ = false;
  u32 registered_ = 0;  // values()[0 .. registered_) are registered
};

void log_error(log_object* log, u64 es) {
  if (log) zn_trans_log_error_stack(log, es);
}

// The EOT exchange that ends every ZNP4Server transaction.
u64 end_transaction(transact_t* t) {
  u64 es = tr_send_eot(t);
  if (!es) es = tr_wait_eot(t);
  if (!es) es = tr_end(t);
  return es;
}

// A setting read from the pool, kept within what a client accepts.
u32 bounded(const zn_settings* settings, u64 id, i64 least, i64 most) {
  return static_cast<u32>(std::clamp<i64>(zn_settings_get_integer(settings, id), least, most));
}

}  // namespace

u64 zn_znp4_replicate_target(const zn_znp4_server_link& link, transact_t* t, u32 pending,
                             const zn_znp4_store_options& options, u32 version, std::string* tag,
                             hx_observe_t* observe, log_object* log,
                             zn_znp4_menu_server_counts* counts) {
  std::string settled;
  const u64 receive = static_cast<u64>(
      std::max<i64>(1, zn_settings_get_integer(link.settings, ZN_SETTING_MaximumBlockletLength)));
  zn_znp4_menu_server* menus = nullptr;
  u64 es = zn_znp4_menu_server_create(link, observe, log, pending + 1, receive, version, options,
                                      &menus);
  if (es) return es;
  // No byte moved since the loop was entered: the counters start here.
  live_values live(observe, tr_get_cs(t), menus);
  es = live.start();
  zn_znp4_tag_outcome tags;
  while (!es) {
    if ((es = ms_check_termination())) break;
    if (!zn_znp4_menu_server_is_ready(menus)) {
      // A full queue takes no menu: waiting on channel 4 as well would
      // return at once for the menu it will not read, and spin.
      es = zn_znp4_menu_server_accepts_menus(menus)
               ? zn_znp4_server_wait(
                     t, link, {ZN_ZNP4_CHANNEL_TAG, ZN_ZNP4_CHANNEL_MENU, ZN_ZNP4_CHANNEL_BLOCKLET})
               : zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_TAG, ZN_ZNP4_CHANNEL_BLOCKLET});
      if (es) break;
    }
    const u64 served = tags.served;
    es = zn_znp4_tag_server_run(link, t, ZN_ZNP4_CHANNEL_TAG, log, version, &tags, observe);
    if (es || tags.served > served) {
      // A failed tag request names its BLOB as much as a served one.
      if (!tags.tag.empty()) settled = tags.tag;
      break;
    }
    es = zn_znp4_menu_server_run(menus, t, log, tags.corrupt);
    settled = zn_znp4_menu_server_tag(menus);
    if (es || zn_znp4_menu_server_finalised(menus) || zn_znp4_menu_server_cancelled(menus)) break;
  }
  es = es_merge(es, live.stop());
  if (counts) *counts = zn_znp4_menu_server_get_counts(menus);
  es = es_merge(es, zn_znp4_menu_server_close(menus, log));
  zn_znp4_menu_server_destroy(menus, log);
  if (es && log) {
    if (settled.empty()) {
      es_add(es, "Failed to replicate.");
    } else {
      es_add(es, "Failed to replicate BLOB %s.", zn_znp4_tag_hex(settled).c_str());
    }
  }
  if (tag) *tag = settled;
  return es;
}

int zn_znp4_server_store(const zn_znp4_server_link& link, transact_t* t, log_object* log) {
  const u32 pending = bounded(link.settings, ZN_SETTING_ZNP4PendingMenuCount_, 0, 1024);
  const u32 menu_count =
      bounded(link.settings, ZN_SETTING_ZNP4MenuCount_, 1, ZN_ZNP4_MENU_COUNT_MAX);
  u32 version = ZN_ZNP4_VERSION_MIN;
  u32 client_options = 0;
  u64 es = 0;
  if (tr_bytes_available(t, ZN_ZNP4_CHANNEL_CONTROL) > 0) {
    u16 offered = 0;
    es = zn_znp4_read_version(t, ZN_ZNP4_CHANNEL_CONTROL, &client_options, &offered);
    if (!es && offered < ZN_ZNP4_VERSION_MIN) {
      es = es_create(ZN_ERROR_ZNP4_PROTOCOL, "Incompatible ZNP4 version.");
    }
    if (es) {
      log_error(log, es);
      es_free(es);
      zn_znp4_write_cancelled(t, log);
      es = tr_has_error(t) ? es_copy(tr_get_error(t)) : end_transaction(t);
      if (!es) return ZN_TRANS_DONE_STAY;
      log_error(log, es);
      es_free(es);
      return ZN_TRANS_CLOSE;
    }
    version = zn_znp4_version_in_use(offered);
  }
  if (log) log_printf(log, LOG_DEBUG, nullptr, nullptr, 0, "ZNP4 version %u.", version);
  es = zn_znp4_write_greeting(t, version);
  if (!es) es = tr_reset_channel(t, ZN_ZNP4_CHANNEL_NAME);
  if (!es) {
    es = zn_znp4_write_server_configuration(t, ZN_ZNP4_CHANNEL_CONTROL, pending, menu_count,
                                            ZN_ZNP4_SERVER_HEADER_VERSION);
  }
  if (!es) es = tr_flush(t, ZN_ZNP4_CHANNEL_CONTROL);
  // The menus and blocklets that follow are taken in, decrypted and
  // checked on the package's receive thread while this one verifies and
  // stores; the EOT exchange's tr_end ends it between parcels.
  if (!es && link.receive_ahead > 0) tr_receive_ahead_start(t, link.receive_ahead);
  if (!es) {
    zn_znp4_store_options options;
    options.skip_compaction = (client_options & ZN_ZNP4_OPTION_SKIP_COMPACTION) != 0;
    if (version >= ZN_ZNP4_VERSION_OPTIONS) {
      options.skip_compression = (client_options & ZN_ZNP4_OPTION_SKIP_COMPRESSION) != 0;
      options.skipped_filter = (client_options & ZN_ZNP4_OPTION_SKIPPED_FILTER) != 0;
    }
    es = zn_znp4_replicate_target(link, t, pending, options, version, nullptr, tr_get_observe(t),
                                  log);
  }
  const bool failed = es != 0;
  const bool silent = es && es_code(es) == ZN_ERROR_TIMED_OUT;
  if (es) {
    log_error(log, es);
    es_free(es);
  }
  // A peer that stopped talking would not answer the EOT exchange either.
  // The connection closes: the receive thread ends here, before the server
  // reads the connection's state.
  if (silent || tr_has_error(t)) {
    tr_receive_ahead_stop(t);
    return ZN_TRANS_CLOSE;
  }
  if (u64 end = end_transaction(t)) {
    log_error(log, end);
    es_free(end);
    tr_receive_ahead_stop(t);
    return ZN_TRANS_CLOSE;
  }
  return failed ? ZN_TRANS_DONE_STAY : ZN_TRANS_DONE;
}
