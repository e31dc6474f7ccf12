/*
 * Drives the client end of a server session: it opens a socket, negotiates over it in a fixed
 * order, keeps what was agreed and tears the connection down again. zn_client_connect hands the
 * fresh socket to set_up, which fills the client's fields step by step; socket and transaction
 * package are stored in the client only once all steps have succeeded. Later requests run through
 * that stored package. Each teardown of an established connection goes through drop, which leaves
 * the object ready for another connect. Socket options must be set while unconnected, and
 * zn_client_destroy asserts that the connection is gone. Errors travel as u64 values, zero meaning
 * none.
 */
#include "zarnel/session/zn_client.h"

#include <cstring>
#include <string>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_auth.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_selection.h"
#include "zarnel/session/zn_trans_version.h"
#include "zarnel/session/zn_znip.h"
#include "zarnel/settings/zn_settings.h"

struct zn_client {
  // Guard words at both ends of the struct; zn_client_check compares them to catch a wrong or
  // already destroyed pointer.
  u32 mag1;
  // While true, cs, transaction and features are all set. It turns true last in a connect and
  // false in forget_session.
  bool connected;
  cs_t* cs;                      // owned while connected
  transact_t* transaction;       // owned while connected
  rope* version;                 // the server's banner
  rope* vserver;                 // as given to connect
  zn_server_features* features;  // owned while connected
  rope* difference_protocols;    // offered by the server
  rope* compression_methods;     // offered by the server
  rope* root_dir;                // from the last Open
  u32 compression;               // SelectCompression's pick
  u32 difference_protocol;       // SelectDifference's pick
  zn_settings* settings;         // filled by Open
  // Kept apart from settings because that object holds defaults before any Open, so its own
  // contents cannot tell whether the server has reported yet.
  u32 settings_count;            // ZN_TRANS_SETTINGS_COUNT_UNKNOWN while unknown
  u64 compression_set;           // from Open
  hash_table_t* socket_options;  // u32 id -> u32 value; NULL until the first option
  rope* reported_address;        // the client as the server saw it
  u64 stall_limit_ms;            // the connect's time-out: longest silence of the server
  u32 compress_workers;          // of its ZNP4 stores; 0: on the caller's thread
  u32 mag2;
};

namespace {

// The table is sized for the ten option ids.
constexpr u64 kSocketOptionSlots = 10;

// The guards are checked first, since the connected flag of a bad pointer would mean nothing.
void require_connected(const zn_client* client) {
  zn_client_check(client);
  HX_ASSERT(client->connected, "Not connected.");
}

void require_unconnected(const zn_client* client) {
  zn_client_check(client);
  HX_ASSERT(!client->connected, "Already connected.");
}

// The socket's error re-coded as a lost connection, with the step's text.
u64 network_error(u64 es, const char* text) {
  // Works on the given error itself and returns the same handle, so ownership simply passes
  // through to the caller.
  es_set_code(es, ZN_ERROR_NETWORK);
  es_add(es, "%s", text);
  return es;
}

// Everything a connection holds besides the socket: emptied on every drop
// (the root directory stays: callers read it after the end).
void forget_session(zn_client* client) {
  // The pointer is only cleared, not freed: drop has destroyed the socket and the package by now.
  // The settings, their count, the compression set and the selected compression and differencing
  // numbers are left as they were, so they outlast the connection.
  client->cs = nullptr;
  client->connected = false;
  rope_clear(client->version);
  rope_clear(client->vserver);
  rope_clear(client->difference_protocols);
  rope_clear(client->compression_methods);
  rope_clear(client->reported_address);
  if (client->features) {
    zn_server_features_destroy(client->features);
    client->features = nullptr;
  }
}

// The drop; with `ask_socket`, the socket's stored read and write errors
// come before its close error.
u64 drop(zn_client* client, bool ask_socket) {
  // The package goes before the socket it was created on. Stored socket errors have to be fetched
  // before cs_destroy, after which there is no socket left to ask.
  require_connected(client);
  tr_destroy(client->transaction);
  client->transaction = nullptr;
  cs_t* cs = client->cs;
  u64 read = ask_socket ? cs_read_error(cs) : 0;
  u64 write = ask_socket ? cs_write_error(cs) : 0;
  u64 closed = cs_destroy(cs);
  // One error is reported, in the order read, write, close. Setting the chosen variable to zero
  // marks its handle as moved into es, so the frees below release just the others. With a read and
  // a close error, for example, the read error is returned and the close error freed.
  u64 es = 0;
  if (read) {
    es = network_error(read, "Error reading from server.");
    read = 0;
  } else if (write) {
    es = network_error(write, "Error writing to server.");
    write = 0;
  } else if (closed) {
    es = network_error(closed, "Error closing connection to server.");
    closed = 0;
  }
  if (read) es_free(read);
  if (write) es_free(write);
  if (closed) es_free(closed);
  // Reached whether or not an error was found: a drop that returns an error has still ended the
  // connection, and the client may connect again.
  forget_session(client);
  return es;
}

// Steps 4 to 12 of a connect on an open socket; *t receives the package as
// soon as it exists so that the caller can undo.
u64 set_up(zn_client* client, cs_t* cs, transact_t** t, const char* host,
           const zn_credential* credential, u32 requested, bool local_difference, bool open,
           log_object* log, const zn_settings* local_settings) {
  // The greeting runs on the bare socket, so it has to be finished before the transaction package
  // takes the socket over.
  u64 es = zn_client_znip_greeting(cs);
  if (es) return es;
  *t = tr_create(cs);
  // The package is already in *t here, so the caller destroys it even when it was created with an
  // error.
  if (tr_has_error(*t)) return zn_trans_exception_error(*t);
  // A failed connect never reaches forget_session, and the root directory outlives even a regular
  // drop. Clearing here keeps texts of an earlier attempt or connection from passing as this
  // server's.
  rope_clear(client->version);
  rope_clear(client->root_dir);
  rope_clear(client->reported_address);
  es = zn_trans_version_client(*t, log, client->version, &client->features,
                               client->reported_address);
  if (es) return es;
  es = zn_trans_select_server_client(*t, host, rope_cstr(client->vserver));
  if (es) return es;
  es = zn_trans_authenticate_client(*t, credential);
  if (es) return es;
  es = zn_trans_select_compression_client(*t, client->compression_methods, &client->compression);
  if (es) return es;
  // The requested protocol goes in by value; the field receives what the negotiation settled on,
  // which is what the accessor later returns.
  es = zn_trans_select_difference_client(*t, client->difference_protocols,
                                         &client->difference_protocol, requested);
  if (es) return es;
  // Without open the connection ends up negotiated but not opened: settings, count and compression
  // set keep their previous values until zn_client_open is called with a recovery mode of the
  // caller's choice.
  if (!open) return 0;
  es = zn_trans_open_client(*t, ZN_RECOVER_BACKGROUND, client->settings, &client->settings_count,
                            &client->compression_set, client->root_dir);
  if (es) return es;
  // This can only follow the Open, which fills client->settings with the server's values. A
  // mismatch in the compared blocklet settings fails the whole connect, and the caller then undoes
  // the opened session.
  if (local_difference) {
    HX_ASSERT(local_settings != nullptr, "NULL local settings");
    if (!zn_settings_compare(local_settings, client->settings, ZN_COMPARE_BLOCKLETS, nullptr))
      return es_create(ZN_ERROR_NOT_SUPPORTED,
                       "Replicating a BLOB between zarnels with different settings is currently "
                       "unsupported.");
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ life

zn_client* zn_client_create() {
  zn_client* client = static_cast<zn_client*>(mb_allocate(sizeof(zn_client)));
  // Zeroing gives the unconnected state: no socket, package, features or option table, a stall
  // limit of 0 and no compress workers. Only fields that need something else are set below.
  std::memset(client, 0, sizeof *client);
  client->mag1 = ZN_CLIENT_MAG1;
  client->version = rope_create(nullptr);
  client->vserver = rope_create(nullptr);
  client->difference_protocols = rope_create(nullptr);
  client->compression_methods = rope_create(nullptr);
  client->root_dir = rope_create(nullptr);
  client->reported_address = rope_create(nullptr);
  client->compression = 0;
  client->difference_protocol = 4;
  // A settings object exists from the start, so Open has something to fill and zn_client_destroy
  // can free it unconditionally.
  client->settings = zn_settings_create();
  zn_settings_set_defaults(client->settings);
  client->settings_count = ZN_TRANS_SETTINGS_COUNT_UNKNOWN;
  client->compression_set = 0;
  client->mag2 = ZN_CLIENT_MAG2;
  return client;
}

// Wraps a connection that was set up elsewhere. The client takes over every pointer passed in, and
// none may be NULL. The virtual server, the offered lists and the reported address stay empty, and
// the stall limit stays 0, as no connect of this client supplied them.
zn_client* zn_client_create_connected(cs_t* cs, transact_t* transaction, rope* version,
                                      zn_server_features* features, rope* root_directory,
                                      u32 compression, zn_settings* settings) {
  HX_ASSERT(cs != nullptr && transaction != nullptr && version != nullptr && features != nullptr &&
                root_directory != nullptr && settings != nullptr,
            "NULL argument.");
  zn_client* client = zn_client_create();
  client->connected = true;
  client->cs = cs;
  client->transaction = transaction;
  // The empty objects made by zn_client_create are destroyed before being replaced; overwriting
  // the pointers alone would leak them.
  rope_destroy(client->version);
  client->version = version;
  client->features = features;
  rope_destroy(client->root_dir);
  client->root_dir = root_directory;
  client->compression = compression;
  zn_settings_destroy(client->settings);
  client->settings = settings;
  client->settings_count = zn_settings_count(settings);
  return client;
}

void zn_client_destroy(zn_client* client) {
  zn_client_check(client);
  // Socket, package and features are not freed below. They belong to a connection, so one of the
  // ending calls must have released them first.
  HX_ASSERT(!client->connected, "Connected.");
  zn_settings_destroy(client->settings);
  rope_destroy(client->version);
  rope_destroy(client->vserver);
  rope_destroy(client->difference_protocols);
  rope_destroy(client->compression_methods);
  rope_destroy(client->root_dir);
  rope_destroy(client->reported_address);
  if (client->socket_options) hash_table_destroy(client->socket_options);
  // Inverting the guards makes a later zn_client_check on this pointer fail for as long as the
  // freed memory keeps its contents.
  client->mag1 = ~client->mag1;
  client->mag2 = ~client->mag2;
  mb_free(client);
}

// The guards of every public call that takes a client, directly or through the require functions.
// It returns true when both words match.
bool zn_client_check(const zn_client* client) {
  HX_GUARD_CHECK(client, ZN_CLIENT_MAG1, ZN_CLIENT_MAG2, "NULL.", "Mag1.", "Mag2.");
  return true;
}

// ------------------------------------------------------------------ session

u64 zn_client_connect(zn_client* client, const char* host, u16 port, const char* vserver,
                      const zn_credential* credential, u32 requested, u64 timeout_ms,
                      bool local_difference, bool open, log_object* log,
                      const zn_settings* local_settings) {
  require_unconnected(client);
  // Local settings are compared only after an Open and only for local differencing; in any other
  // combination they would be silently ignored, so passing them is refused.
  HX_ASSERT(local_settings == nullptr || (open && local_difference),
            "Remote servers must be opened to support differencing to a local pool.");
  rope_set_cstr(client->vserver, vserver);
  cs_t* cs = nullptr;
  u64 es = cs_connect(host, port, timeout_ms, log, client->socket_options, &cs);
  if (es) {
    es_set_code(es, ZN_ERROR_NETWORK);
    es_add(es, "Error connecting to %s:%u.", host, static_cast<unsigned>(port));
    return es;
  }
  // A server that stops answering mid-reply must not hold the caller for
  // ever: its silence is bounded as a write stall is.
  cs_set_read_timeout(cs, timeout_ms);
  client->stall_limit_ms = timeout_ms;
  transact_t* t = nullptr;
  es = set_up(client, cs, &t, host, credential, requested, local_difference, open, log,
              local_settings);
  // Undo in reverse order: package, then socket, then the features the version step may have
  // stored. The client's own cs and transaction were never set, so it remains unconnected and can
  // try again. An error from closing is freed, since the step's error is the one that explains the
  // failure.
  if (es) {
    if (t) tr_destroy(t);
    u64 closed = cs_destroy(cs);
    if (closed) es_free(closed);
    if (client->features) {
      zn_server_features_destroy(client->features);
      client->features = nullptr;
    }
    return es;
  }
  client->cs = cs;
  client->transaction = t;
  client->connected = true;
  return 0;
}

u64 zn_client_open(zn_client* client, u32 recovery_mode) {
  require_connected(client);
  return zn_trans_open_client(client->transaction, recovery_mode, client->settings,
                              &client->settings_count, &client->compression_set, client->root_dir);
}

// Closes what Open opened but keeps the connection: the client stays connected and still needs an
// end or a disconnect.
u64 zn_client_close(zn_client* client) {
  require_connected(client);
  return zn_trans_close_client(client->transaction);
}

// Ends the session with the server and then drops the connection even if that failed, so the
// client is unconnected on every return. The End error takes precedence, and the drop's error is
// freed in that case.
u64 zn_client_end(zn_client* client) {
  require_connected(client);
  u64 ended = zn_trans_end_client(client->transaction);
  u64 dropped = drop(client, true);
  if (ended) {
    if (dropped) es_free(dropped);
    return ended;
  }
  return dropped;
}

// Drops without telling the server through an End, yet still reports read and write errors stored
// in the socket. zn_client_close_connection skips those and can return only the close error.
u64 zn_client_disconnect(zn_client* client) { return drop(client, true); }

u64 zn_client_close_connection(zn_client* client) { return drop(client, false); }

u64 zn_client_ping(zn_client* client) {
  require_connected(client);
  return zn_trans_ping_client(client->transaction);
}

// Options are handed to cs_connect, so a change during a connection would have no effect on it;
// hence the unconnected requirement. The table is kept across connections and applies to each
// later connect until the client is destroyed.
void zn_client_set_socket_option(zn_client* client, u32 id, u32 value) {
  require_unconnected(client);
  HX_ASSERT(id <= ZN_SOCKET_OPTION_LAST, "Invalid socket option");
  if (client->socket_options == nullptr)
    client->socket_options = hash_table_create(HASH_TABLE_LINEAR, kSocketOptionSlots, 4, 4);
  hash_table_insert(client->socket_options, &id, &value);
}

// Returns false and leaves *value untouched when the option was never set, so a caller can put its
// own default there beforehand.
bool zn_client_get_socket_option(const zn_client* client, u32 id, u32* value) {
  zn_client_check(client);
  if (client->socket_options == nullptr) return false;
  const void* found = hash_table_lookup(client->socket_options, &id);
  if (found == nullptr) return false;
  std::memcpy(value, found, 4);
  return true;
}

// ------------------------------------------------------------------ report

void zn_client_report_list(o_stream* stream, const char* label, const char* list) {
  os_put_string(stream, label);
  // One column more than the label, for the space that precedes the first item; later items then
  // line up under it.
  const std::string indent(std::strlen(label) + 1, ' ');
  bool first = true;
  const char* p = list;
  while (true) {
    // Empty items are skipped. The label "X:" with the list "a,,b" prints "X: a" and then "b" on a
    // second line behind three spaces.
    const char* comma = std::strchr(p, ',');
    const size_t length = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (length > 0) {
      os_put_string(stream, first ? " " : indent.c_str());
      os_put_bytes(stream, p, length);
      os_put_string(stream, "\n");
      first = false;
    }
    if (comma == nullptr) break;
    p = comma + 1;
  }
  // Nothing was printed, as for an empty list or one of bare commas, so the label's line still has
  // to be ended.
  if (first) os_put_string(stream, "\n");
}

u64 zn_client_report(zn_client* client, o_stream* stream) {
  require_connected(client);
  os_put_string(stream, "\n");
  os_put_string(stream, "Server Information\n");
  os_put_string(stream, "------------------\n");
  os_printf(stream, "Version                  : %s\n", rope_cstr(client->version));
  os_printf(stream, "Repository ID            : %lu\n",
            static_cast<unsigned long>(zn_settings_get_repository_id(client->settings)));
  // The peer text, like the feature and compression set texts below, is a new rope that this
  // function must destroy; the client's own ropes are only read.
  rope* peer = cs_get_peer_text(client->cs);
  os_printf(stream, "Host                     : %s\n", rope_cstr(peer));
  rope_destroy(peer);
  os_printf(stream, "Virtual server           : %s\n", rope_cstr(client->vserver));
  os_printf(stream, "Negotiated channels      : %u\n", tr_get_channel_count(client->transaction));
  if (client->settings_count == ZN_TRANS_SETTINGS_COUNT_UNKNOWN)
    os_put_string(stream, "Settings count           : Unknown\n");
  else
    os_printf(stream, "Settings count           : %u\n", client->settings_count);
  rope* features = zn_server_features_to_text(client->features);
  // Both labels are 26 characters long, like the others in the report, so the values start in the
  // same column whichever is chosen.
  zn_client_report_list(stream,
                        zn_server_features_from_list(client->features)
                            ? "Features                 :"
                            : "Features (V)             :",
                        rope_cstr(features));
  rope_destroy(features);
  zn_client_report_list(stream,
                        "Differencing protocols   :", rope_cstr(client->difference_protocols));
  zn_client_report_list(stream,
                        "Link compression methods :", rope_cstr(client->compression_methods));
  rope* set = hx_compress_set_to_text(client->compression_set);
  zn_client_report_list(stream, "Compression set          :", rope_cstr(set));
  rope_destroy(set);
  os_put_string(stream, "\n");
  return 0;
}

// ------------------------------------------------------------------ accessors

bool zn_client_is_connected(const zn_client* client) {
  zn_client_check(client);
  return client->connected;
}

// Needs no connection: it gives the unknown marker before the first Open and keeps the last count
// after a drop.
u32 zn_client_get_settings_count(const zn_client* client) {
  zn_client_check(client);
  return client->settings_count;
}

const char* zn_client_get_reported_address(const zn_client* client) {
  zn_client_check(client);
  return rope_cstr(client->reported_address);
}

// Usable without a connection, unlike zn_client_get_root_dir, so this is the way to read the root
// directory after the session has ended. The other texts are empty by then.
zn_client_texts zn_client_get_texts(const zn_client* client) {
  zn_client_check(client);
  return zn_client_texts{rope_cstr(client->version),
                         rope_cstr(client->vserver),
                         rope_cstr(client->difference_protocols),
                         rope_cstr(client->compression_methods),
                         rope_cstr(client->root_dir),
                         rope_cstr(client->reported_address)};
}

u64 zn_client_get_bytes_received(const zn_client* client) {
  require_connected(client);
  return cs_get_bytes_received(client->cs);
}

u64 zn_client_get_bytes_sent(const zn_client* client) {
  require_connected(client);
  return cs_get_bytes_sent(client->cs);
}

const char* zn_client_get_root_dir(const zn_client* client) {
  require_connected(client);
  return rope_cstr(client->root_dir);
}

u32 zn_client_get_compression(const zn_client* client) {
  require_connected(client);
  return client->compression;
}

u32 zn_client_get_difference_protocol(const zn_client* client) {
  require_connected(client);
  return client->difference_protocol;
}

// Hands out the client's own object, not a copy: the caller must not destroy it, and another Open
// refills it in place.
zn_settings* zn_client_get_settings(const zn_client* client) {
  require_connected(client);
  return client->settings;
}

u64 zn_client_get_compression_set(const zn_client* client) {
  require_connected(client);
  return client->compression_set;
}

// Allowed at any time, connected or not; the number is only stored here and survives a drop.
void zn_client_set_compress_workers(zn_client* client, u32 workers) {
  zn_client_check(client);
  client->compress_workers = workers;
}

u32 zn_client_get_compress_workers(const zn_client* client) {
  zn_client_check(client);
  return client->compress_workers;
}

u64 zn_client_get_stall_limit_ms(const zn_client* client) {
  require_connected(client);
  return client->stall_limit_ms;
}

// The package stays owned by the client and is destroyed by the drop, so the pointer must not be
// used after the connection ends. The same holds for the server features below.
transact_t* zn_client_get_transaction_package(const zn_client* client) {
  require_connected(client);
  return client->transaction;
}

const zn_server_features* zn_client_get_server_features(const zn_client* client) {
  require_connected(client);
  return client->features;
}
