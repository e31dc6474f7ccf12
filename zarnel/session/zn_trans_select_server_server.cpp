/*
 * Server half of choosing a virtual server for a new connection. It reads an ID and a domain from
 * the client, picks one configured entry, then checks that the entry is enabled, that both
 * connection addresses pass its filters and that its connect step succeeds. A single error value,
 * *es, carries the outcome: each later check runs only while it is zero, so the first failure is
 * the one reported. The caller receives the entry through *vserver only when every check passes;
 * otherwise it stays null.
 */
#include "zarnel/session/zn_trans_select_server_server.h"

#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_trans.h"

namespace {

const char kIdCharacters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
const char kDomainCharacters[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:";

// Empty text passes, which lets a request with no ID reach the domain and default lookup.
bool only(const rope* text, const char* allowed) {
  const u8* p = rope_data(text);
  for (u64 i = 0; i < rope_length(text); i++) {
    // strchr also matches the terminator of `allowed`, so a zero byte inside the rope has to be
    // refused separately.
    if (p[i] == 0 || std::strchr(allowed, p[i]) == nullptr) return false;
  }
  return true;
}

// The address against the filter: a malformed filter is its own error
// re-coded 10026 with the reference, no match is 10024 with `refusal`.
u64 filter(const hx_net_addr_t* address, const std::string& text, const char* reference,
           const char* refusal) {
  bool matched = false;
  u64 es = hx_net_addr_match_filter(address, text.c_str(), &matched);
  if (es) {
    es_set_code(es, ZN_ERROR_NETWORK_ARGUMENT);
    es_add(es, "Internal reference #%s.", reference);
    return es;
  }
  if (matched) return 0;
  rope* numeric = rope_create(nullptr);
  es = hx_net_addr_to_text(address, HX_NET_ADDR_NUMERIC, numeric);
  // `refusal` is used as a format string and must hold exactly one %s, filled with the numeric
  // address. If the address can't be rendered, that error is returned instead, so a mismatch never
  // yields 0.
  if (es == 0) es = es_create(ZN_ERROR_CONNECTION_REJECTED, refusal, rope_cstr(numeric));
  rope_destroy(numeric);
  return es;
}

}  // namespace

int zn_trans_select_server_server(transact_t* t, log_object* log, zn_config* config,
                                  zn_config_vserver** vserver) {
  *vserver = nullptr;
  const zn_trans_rope owned_id, owned_domain;
  rope* id = owned_id.get();
  rope* domain = owned_domain.get();
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    if (!zn_trans_read_text_x(t, 1, id) || !zn_trans_read_text_x(t, 2, domain)) {
      log_printf(log, LOG_SEVERE, __FILE__, __func__, __LINE__,
                 "The client's virtual server request is longer than %lu bytes.",
                 static_cast<unsigned long>(ZN_TRANS_TEXT_LIMIT));
      tr_send_eot_x(t);
      return ZN_TRANS_CLOSE;
    }
    log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__, "VServer \"%s\" requested on \"%s\".",
               rope_cstr(id), rope_cstr(domain));
    zn_config_vserver* chosen = nullptr;
    // Both texts are checked even when only one is used. For example, "db 1" is a valid ID but not
    // a valid domain, because only the ID set has a space, while "host:80" is valid only as a
    // domain.
    if (!only(id, kIdCharacters)) {
      *es = es_create(ZN_ERROR_NETWORK_ARGUMENT,
                      "Server rejected ID argument because it contains a syntax error.");
    } else if (!only(domain, kDomainCharacters)) {
      *es = es_create(ZN_ERROR_NETWORK_ARGUMENT,
                      "Server rejected domain argument because it contains a syntax error.");
    } else if (rope_length(id) > 0) {
      // An explicit ID wins over the domain, and an unknown one is an error with no fallback to
      // "default".
      chosen = zn_config_find_vserver(config, rope_cstr(id));
      if (chosen == nullptr)
        *es =
            es_create(ZN_ERROR_NETWORK_ARGUMENT,
                      "Server does not have a virtual server with an ID of \"%s\".", rope_cstr(id));
    } else {
      chosen = zn_config_find_vserver_by_domain(config, rope_cstr(domain));
      if (chosen == nullptr) chosen = zn_config_find_vserver(config, "default");
      if (chosen == nullptr)
        *es = es_create(ZN_ERROR_NETWORK_ARGUMENT,
                        "No virtual server ID was explicitly provided and no virtual server "
                        "called \"default\" was found.");
    }
    // `chosen` is non-null whenever *es is zero, since each failed lookup above sets an error.
    if (*es == 0 && !chosen->enabled_value)
      *es = es_create(ZN_ERROR_VSERVER_DISABLED, "The virtual server is currently disabled.");
    cs_t* cs = tr_get_cs(t);
    if (*es == 0) {
      log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__, "VServer \"%s\" activated (%s).",
                 chosen->id.c_str(), chosen->desc.c_str());
      cs_set_context(cs, chosen->timeout_millisecs_value);
      *es = filter(cs_get_local_address(cs), chosen->server_ip, "18D19995",
                   "Connection rejected because the client's target IP address of %s is not a "
                   "permissible server IP address.");
    }
    if (*es == 0)
      *es = filter(cs_get_remote_address(cs), chosen->client_ip, "4C1E412B",
                   "Connection rejected because the client's IP address of %s is not a "
                   "permissible client IP address.");
    // Runs last, so a connection refused by either filter never reaches it.
    if (*es == 0) *es = zn_config_vserver_connect(config, chosen, log);
    // Sent on success too, with a zero error, so the client gets an answer either way.
    zn_trans_send_error_x(t, *es, 0, 1);
    int done = ZN_TRANS_DONE;
    if (*es) {
      zn_trans_log_error_stack(log, *es);
      // The error is freed only after being sent and logged, then zeroed so no stale handle is
      // left in *es.
      es_free(*es);
      *es = 0;
      done = ZN_TRANS_CLOSE;
    } else {
      *vserver = chosen;
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return done;
  });
}
