/*
 * Sends the four remote-connection requests from the client side and turns each answer into an
 * error value, 0 meaning success. Each request runs inside the shared client frame: write the
 * channels, send EOT, wait for the peer's EOT, read the status, end the transaction. The connect
 * call adds a check of credential and connection before anything is written, and afterwards parses
 * the version and features it copied out while the transaction was open. The other three calls
 * differ only in the name they send.
 */
#include "zarnel/admin/zn_trans_remote.h"

#include <cstring>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_trans.h"

namespace {

// A credential that carries nothing a listener could use: the method that
// proves nothing, with no text.
bool carries_secret(const zn_credential* credential) {
  // A method other than none counts as a secret even when its text is empty; only for none does
  // the password decide.
  if (zn_credential_get_security_method(credential) != ZN_SECURITY_METHOD_NONE) return true;
  const char* password = zn_credential_get_password(credential);
  return password != nullptr && password[0] != '\0';
}

bool features_empty(const zn_server_features* set) {
  zn_server_features_check(set);
  // The set keeps features in two places, a text list and a bitmap, and both must be clear.
  if (set->list != nullptr && !rope_is_empty(set->list)) return false;
  for (u32 bit = 0; bit < ZN_SERVER_FEATURES_COUNT; bit++)
    if (zn_server_features_has(set, bit)) return false;
  return true;
}

// The queued bytes of a channel; the rest of the answer is read after EOT,
// so everything the server sent stands there.
std::string take_all_x(transact_t* t, u16 ch) {
  u64 length = 0;
  void* bytes = tr_read_available_x(t, ch, &length);
  // A channel without data becomes an empty string, which the connect call treats as a field the
  // server did not send.
  if (bytes == nullptr) return std::string();
  std::string s(static_cast<const char*>(bytes), length);
  mb_free(bytes);
  return s;
}

// The features text: u32 length, then exactly that many bytes.
bool parse_feature_text(const std::string& bytes, std::string* text) {
  if (bytes.size() < 4) return false;
  const u64 length = zn_admin_get_be(reinterpret_cast<const u8*>(bytes.data()), 4);
  // The prefix must match exactly: a prefix of 5 needs 9 bytes in all, and 8 or 10 are refused.
  // Four zero bytes give a valid empty text.
  if (length != bytes.size() - 4 || length > ZN_TRANS_TEXT_LIMIT) return false;
  *text = bytes.substr(4);
  // The caller hands the text on as a C string, so an embedded NUL would silently cut the list
  // short.
  return std::memchr(text->data(), '\0', text->size()) == nullptr;
}

u64 answer_error(const char* text) {
  u64 es = es_create(ZN_ERROR_NETWORK, "%s", text);
  zn_trans_mark_network_error(&es);
  return es;
}

// The halves that only name themselves and read the status.
u64 bare_client(transact_t* t, const char* name) {
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, name);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}

}  // namespace

u64 zn_trans_remote_connect_client(transact_t* t, const char* vserver, const char* host, u32 port,
                                   const zn_credential* credential, u32 znp_version,
                                   log_object* log, zn_server_features* out_features,
                                   u32* out_version) {
  HX_ASSERT(out_features == nullptr || features_empty(out_features),
            "Server feature output container must be empty.");
  zn_credential_check(credential);
  const u32 method = zn_credential_get_security_method(credential);
  // This runs before the frame starts, so a refused credential leaves the transaction package
  // untouched.
  if (carries_secret(credential) && !tr_is_protected(t))
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "A credential of security method \"%s\" is not sent over a connection "
                     "that is not encrypted.",
                     zn_security_method_name(method));
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, ZN_TRANS_REMOTE_CONNECT);
    tr_write_eoc_x(t, 1, vserver, std::strlen(vserver));
    tr_write_eoc_x(t, 2, host, std::strlen(host));
    zn_admin_write_be_x(t, 3, port, 4);
    tr_send_eoc_x(t, 3);
    tr_write_string_eoc_x(t, 4, zn_security_method_name(method));
    {
      // The text goes out of the package's buffers into parcels; the copy
      // made here is wiped whatever happens to the write.
      zn_trans_rope text(zn_credential_to_string(credential));
      // A raise from the write is held back until the rope is wiped, then raised again for the
      // frame.
      const char* raised =
          hx_ex_try([&] { tr_write_eoc_x(t, 5, rope_data(text.get()), rope_length(text.get())); });
      rope_wipe(text.get());
      if (raised) _exrai(raised);
    }
    tr_write_string_eoc_x(t, 6, zn_znp_version_name(znp_version));
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    const std::string version = take_all_x(t, 3);
    const std::string features = take_all_x(t, 2);
    *es = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
    // The transaction is already ended here, so this return and the parse failures below leave no
    // half-read answer behind.
    if (*es) return;
    if (!version.empty()) {
      u32 parsed = ZN_ZNP_VERSION_UNKNOWN;
      if (version.size() > ZN_TRANS_REMOTE_VERSION_LIMIT ||
          !zn_znp_version_parse(version.c_str(), &parsed)) {
        *es = answer_error("The source server named an unknown differencing protocol.");
        return;
      }
      if (out_version) *out_version = parsed;
    }
    // Without a container the text is not parsed, so a malformed one goes unreported.
    if (!features.empty() && out_features != nullptr) {
      std::string list;
      if (!parse_feature_text(features, &list)) {
        *es = answer_error("The source server's feature text is malformed.");
        return;
      }
      zn_server_features* made = zn_server_features_create(log, 0, list.c_str());
      // Swapping fills the caller's own set in place; its former empty contents move into the
      // temporary and are destroyed with it.
      std::swap(made->bitmap, out_features->bitmap);
      std::swap(made->list, out_features->list);
      zn_server_features_destroy(made);
    }
  });
}

// The server half answers with the result of ending its nested connection, and reports success
// when it has none.
u64 zn_trans_remote_disconnect_client(transact_t* t) {
  return bare_client(t, ZN_TRANS_REMOTE_DISCONNECT);
}

// Needs an earlier successful connect: the server half answers with a network error when no target
// is connected.
u64 zn_trans_open_remote_session_client(transact_t* t) {
  return bare_client(t, ZN_TRANS_OPEN_REMOTE_SESSION);
}

// Unlike opening, closing without a connected target succeeds.
u64 zn_trans_close_remote_session_client(transact_t* t) {
  return bare_client(t, ZN_TRANS_CLOSE_REMOTE_SESSION);
}
