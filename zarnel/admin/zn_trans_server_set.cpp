/*
 * Checks and applies run-time settings texts, and sends them to a server. for_each_item cuts a
 * text at ":" and hands each piece to server_item or vserver_item, which validate it and change
 * something only when `apply` is true. The client function runs the same parsers with `apply`
 * false and null targets, so bad texts are caught before a transaction starts. Nothing is rolled
 * back when a later item fails.
 */
#include "zarnel/admin/zn_trans_server_set.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_server.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_trans.h"

namespace {

void log_line(log_object* log, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_line(log_object* log, u32 level, const char* format, ...) {
  // A null log is allowed, so callers can pass one through without a check of their own.
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, nullptr, nullptr, 0, format, args);
  va_end(args);
}

constexpr const char* kInvalid = "The settings provided are invalid.";

// One item split at its first "=": a name of at least one character and a
// value of at least one.
bool split_item(const std::string& item, std::string* name, std::string* value) {
  // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c". "=5" and
  // "MaxClients=" are both refused.
  const std::string::size_type eq = item.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 >= item.size()) return false;
  *name = item.substr(0, eq);
  *value = item.substr(eq + 1);
  return true;
}

// Calls `each` for every item of the text in order until one fails. An
// empty text has no item.
template <class F>
u64 for_each_item(const char* text, F&& each) {
  // Building a std::string from a null pointer is undefined, so null is mapped to the empty text
  // first.
  const std::string all = text ? text : "";
  if (all.empty()) return 0;
  std::string::size_type at = 0;
  for (;;) {
    const std::string::size_type end = all.find(':', at);
    // The last item has no ":" behind it, and a count of npos then takes the rest of the text. In
    // "MaxClients=5:" the colon is at 12, so the next round starts at 13, the text's length. That
    // yields an empty item, which split_item refuses, so a trailing colon is an error.
    const std::string item = all.substr(at, end == std::string::npos ? end : end - at);
    if (u64 es = each(item)) return es;
    if (end == std::string::npos) return 0;
    at = end + 1;
  }
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The log facility a severity name sets; 0 for the network threshold, -1
// for a name that is none of them.
int severity_facility(const std::string& name) {
  // The caller takes 0 for the network threshold and negative for no match, so the three facility
  // constants must be above 0.
  if (strcasecmp(name.c_str(), "LogFileSeverity") == 0) return LOG_FACILITY_FILE;
  if (strcasecmp(name.c_str(), "LogStreamSeverity") == 0) return LOG_FACILITY_STREAM;
  if (strcasecmp(name.c_str(), "LogSystemSeverity") == 0) return LOG_FACILITY_LOW;
  if (strcasecmp(name.c_str(), "NetworkLogSeverity") == 0) return 0;
  return -1;
}

u64 max_clients_error(const char* text) {
  // The specific cause opens the error and the two general lines follow. For "MaxClients=0" it
  // starts with "Value must be greater than 0."
  u64 es = es_create(ZN_ERROR_BAD_SETTINGS, "%s", text);
  es_add(es, "MaxClients setting invalid.");
  es_add(es, "%s", kInvalid);
  return es;
}

u64 server_item(const std::string& item, server* parameters, log_object* server_log, bool apply) {
  std::string name, value;
  if (!split_item(item, &name, &value))
    return es_create(ZN_ERROR_BAD_SETTINGS, "Invalid single setting \"%s\".", item.c_str());
  const int facility = severity_facility(name);
  // A name that is no severity gives -1 and falls through to the MaxClients check.
  if (facility >= 0) {
    const u32 level = log_level_from_name(value.c_str());
    // A result above LOG_SILENCE means the word named no level. The test comes before the `apply`
    // check, so a validating pass finds it too.
    if (level > LOG_SILENCE) return es_create(ZN_ERROR_BAD_SETTINGS, "%s", kInvalid);
    if (!apply || server_log == nullptr) return 0;
    if (facility == 0)
      hx_network_log_set_level(level);
    else
      log_set_level(server_log, static_cast<u32>(facility), level);
    return 0;
  }
  if (strcasecmp(name.c_str(), "MaxClients") == 0) {
    u32 n = 0;
    // hx_string_to_u32 returns null on success and the failure's text otherwise, so a non-null
    // result is the error branch.
    if (const char* failure = hx_string_to_u32(value.c_str(), &n))
      return max_clients_error(failure);
    if (n == 0) return max_clients_error("Value must be greater than 0.");
    // The limit itself is accepted: 1500 passes and 1501 is refused. The error is built here
    // because max_clients_error takes a finished text, and this one has a number to format.
    if (n > ZN_SERVER_SET_MAX_CLIENTS) {
      u64 es =
          es_create(ZN_ERROR_BAD_SETTINGS, "Maximum number of clients must not be greater than %u.",
                    ZN_SERVER_SET_MAX_CLIENTS);
      es_add(es, "MaxClients setting invalid.");
      es_add(es, "%s", kInvalid);
      return es;
    }
    // Must stay ahead of the assertion: a validating pass hands in a null `parameters`.
    if (!apply) return 0;
    HX_ASSERT(parameters != nullptr, "NULL zarnel server.");
    server_set_max_clients(parameters, n);
    return 0;
  }
  return es_create(ZN_ERROR_BAD_SETTINGS, "%s is not a run time setting.", name.c_str());
}

u64 vserver_item(const std::string& item, zn_config_vserver* vserver, log_object* log, bool apply) {
  std::string name, value;
  if (!split_item(item, &name, &value))
    return es_create(ZN_ERROR_BAD_SETTINGS, "Invalid single vsetting \"%s\".", item.c_str());
  if (strcasecmp(name.c_str(), "MaxClients") != 0)
    return es_create(ZN_ERROR_BAD_SETTINGS, "%s is not a run time setting.", name.c_str());
  // Preset so that "Unlimited" needs no number parsed. Otherwise the value must be a u32, and the
  // bounds of the server-wide MaxClients, above 0 and at most 1500, are not applied here.
  u32 n = ZN_CONFIG_UNLIMITED;
  if (strcasecmp(value.c_str(), "Unlimited") != 0) {
    if (const char* failure = hx_string_to_u32(value.c_str(), &n)) {
      u64 es = es_create(ZN_ERROR_BAD_SETTINGS, "%s", failure);
      es_add(es, "VServer MaxClients setting invalid.");
      es_add(es, "%s", kInvalid);
      return es;
    }
  }
  if (!apply) return 0;
  HX_ASSERT(vserver != nullptr, "NULL virtual server.");
  // Connects compare against the limit under this mutex.
  hx_mutex_lock(&vserver->mutex);
  // Logged before the assignments below, because the old limit is read from the field they
  // overwrite. The connection count is read under the same lock, so both lines describe one
  // moment.
  log_line(log, LOG_NOTICE, "VServer \"%s\" setting MaxClients changed from %s to %s.",
           vserver->id.c_str(), lower(vserver->max_clients).c_str(), lower(value).c_str());
  log_line(log, LOG_NOTICE, "VServer \"%s\" current connection count is %u.", vserver->id.c_str(),
           vserver->connections);
  // The number and its text change together under the mutex, so code that takes it does not see
  // one without the other. Connections already above a lowered limit are not closed here.
  vserver->max_clients_value = n;
  vserver->max_clients = value;
  hx_mutex_unlock(&vserver->mutex);
  return 0;
}

}  // namespace

u64 zn_trans_server_set_parse(const char* text, server* parameters, log_object* server_log,
                              bool apply) {
  return for_each_item(text, [&](const std::string& item) {
    return server_item(item, parameters, server_log, apply);
  });
}

u64 zn_trans_server_set_parse_vserver(const char* text, zn_config_vserver* vserver, log_object* log,
                                      bool apply) {
  return for_each_item(
      text, [&](const std::string& item) { return vserver_item(item, vserver, log, apply); });
}

u64 zn_trans_server_set_client(transact_t* t, const char* server_text, const char* vserver_text) {
  // Null is turned into "" once, so the parsers and the channel writes below work on the same
  // text.
  const char* server_items = server_text ? server_text : "";
  const char* vserver_items = vserver_text ? vserver_text : "";
  // The server text is checked first, so its error is the one returned when both texts are bad.
  // Null targets are fine because `apply` is false.
  if (u64 es = zn_trans_server_set_parse(server_items, nullptr, nullptr, false)) return es;
  if (u64 es = zn_trans_server_set_parse_vserver(vserver_items, nullptr, nullptr, false)) return es;
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "ServerSet");
    tr_write_string_eoc_x(t, 1, server_items);
    tr_write_string_eoc_x(t, 2, vserver_items);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}
