/*
 * Logs in to the appliance by challenge and digest, and makes the calls that set up a server
 * handle: opening the server, reading its configuration and filling in the replication address.
 * For a login the appliance is asked for a challenge, password and challenge are hashed together,
 * and the user name goes back with the digest in place of the password. The exchange exists twice:
 * over a server handle, which keeps the credential after success, and over a bare MI client, which
 * has to free its own replies. The workers on a server handle share one entry check, and a failed
 * step ends them with the handle's stored data unchanged.
 */
#include "plugin/stspi/pgn_auth.h"

#include <errno.h>
#include <string.h>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/xcomm/md5.h"

namespace {

// The host's user name and the digest-relevant part of the password, held
// only for one login and wiped by the destructor.
struct Login {
  char user[PGN_AUTH_USER_SIZE] = {};
  // One byte more than the digest uses; as the array starts out zeroed, the text stays terminated
  // even at full length.
  char password[PGN_AUTH_PASSWORD_BYTES + 1] = {};
  unsigned char digest[PGN_AUTH_DIGEST_SIZE] = {};
  ~Login() {
    // explicit_bzero because a plain memset on memory about to go out of scope may be optimised
    // away.
    explicit_bzero(user, sizeof(user));
    explicit_bzero(password, sizeof(password));
    explicit_bzero(digest, sizeof(digest));
  }
};

// Splits the 1024-byte area "user\0password\0" of a credential record. A
// missing terminator ends a text at the area's end. False (nothing kept)
// when the user name does not fit its field.
bool TakeLogin(const sts_cred_t* cred, Login* login) {
  // No credential means an empty user name and password, and the login goes on with those.
  if (cred == nullptr) return true;
  const size_t area = sizeof(cred->cr_data);
  size_t user_len = strnlen(cred->cr_data, area);
  if (user_len >= sizeof(login->user)) return false;
  memcpy(login->user, cred->cr_data, user_len);
  // For "bob\0pw\0" user_len is 3, the password starts at offset 4 and at most 1024 - 3 - 1 = 1020
  // bytes are searched for its end. The test keeps the pointer inside the area when the name
  // leaves no byte for a password.
  if (user_len + 1 < area) {
    const char* pw = cred->cr_data + user_len + 1;
    size_t pw_len = strnlen(pw, area - user_len - 1);
    // Cut to the bytes that enter the digest; anything longer is dropped without an error.
    if (pw_len > PGN_AUTH_PASSWORD_BYTES) pw_len = PGN_AUTH_PASSWORD_BYTES;
    memcpy(login->password, pw, pw_len);
  }
  return true;
}

bool TakeUser(const char* user, Login* login) {
  // A null name counts as empty. The comparison that follows leaves room for the terminator, and a
  // name that does not fit is refused, not cut, since a cut name could be another user's.
  size_t len = user == nullptr ? 0 : strlen(user);
  if (len >= sizeof(login->user)) return false;
  if (len > 0) memcpy(login->user, user, len);
  return true;
}

void TakePassword(const char* password, Login* login) {
  if (password == nullptr) return;
  size_t len = strnlen(password, PGN_AUTH_PASSWORD_BYTES);
  memcpy(login->password, password, len);
}

// The initialisation check and ENTER line shared by the workers; 0 or the
// code to return at once.
pgn_error_t Enter(const char* fn, void* log_handle, const server_handle_t* sh) {
  // The two errors are told apart by the callers: PGN_EINIT is returned as it is, while PGN_EINVAL
  // goes through Exit and so gets an EXIT line to match its ENTER line.
  if (PGN_ENTER(PGN_LOG_DEBUG, log_handle, fn, "server: %s, server_handle=%p",
                sh == nullptr ? "" : sh->server_name, static_cast<const void*>(sh)) != PGN_OK) {
    return PGN_EINIT;
  }
  if (sh == nullptr || sh->ssh_connection == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Invalid storage server handle.\n");
    return PGN_EINVAL;
  }
  return PGN_OK;
}

// Returns rc unchanged, so that a worker can log its end and return in one statement.
pgn_error_t Exit(const char* fn, void* log_handle, pgn_error_t rc) {
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), log_handle, "EXIT %s: (%s:%d) Done.\n", fn,
          getStsErrStr(rc), rc);
  return rc;
}

// A missing server is a warning of its own: the host asks for servers
// that may not exist.
bool OpenServerStatusLine(void* log_handle, const char*, pgn_error_t, uint32_t status,
                          const pgn_reply_words& words) {
  // The appliance's status is MI_STS_BASE plus the host code's distance from 2060000, so this
  // matches PGN_ENXIO in the appliance's numbering. For any other status nothing is logged here
  // and the result is false.
  if (status != MI_STS_BASE + (PGN_ENXIO - 2060000)) return false;
  PGN_LOG(PGN_LOG_WARNING, log_handle, "stspi_open_server on a non-existent server: %s.\n",
          words.server);
  return true;
}

// A macro, so that file and line in the log are those of the place that uses it. It serves the
// login that is given a Log_t instead of the host's log handle.
#define AUTH_LOG(log, level, ...) \
  LogMessage((level), __FILE__, __LINE__, (log), nullptr, __VA_ARGS__)

}  // namespace

void pgn_auth_digest(unsigned char out[PGN_AUTH_DIGEST_SIZE], const char* password,
                     const unsigned char challenge[PGN_AUTH_CHALLENGE_SIZE]) {
  // The hashed block has a fixed size: the password padded with zeros to PGN_AUTH_PASSWORD_BYTES,
  // the challenge, then 32 zero bytes. All of it is hashed, padding included, so a change to any
  // length changes every digest and the appliance would no longer agree.
  unsigned char block[PGN_AUTH_PASSWORD_BYTES + PGN_AUTH_CHALLENGE_SIZE + 32] = {};
  if (password != nullptr) {
    memcpy(block, password, strnlen(password, PGN_AUTH_PASSWORD_BYTES));
  }
  // Goes to a fixed offset, not to the end of the password, whatever the password's length.
  memcpy(block + PGN_AUTH_PASSWORD_BYTES, challenge, PGN_AUTH_CHALLENGE_SIZE);
  // Without a digest the login must fail, never pass: a zero digest is what
  // the appliance then gets.
  if (md5_digest(block, sizeof(block), out) != 0) memset(out, 0, PGN_AUTH_DIGEST_SIZE);
  explicit_bzero(block, sizeof(block));
}

// Fetches a challenge, sends the digest made from it and, once the appliance accepts, stores the
// credential in the handle. Each failure returns before that last step, so an earlier credential
// survives a failed login.
pgn_error_t pgn_authorize_user(void* log_handle, server_handle_t* sh, const sts_cred_t* cred) {
  static const char kFn[] = "pgn_authorize_user";
  pgn_error_t rc = Enter(kFn, log_handle, sh);
  if (rc != PGN_OK) return rc == PGN_EINIT ? rc : Exit(kFn, log_handle, rc);
  PGN_LOG(PGN_LOG_DEBUG, log_handle, "certificate length = %d\n",
          cred == nullptr ? 0 : static_cast<int>(cred->cr_len));
  Login login;
  if (!TakeLogin(cred, &login)) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "User name longer than %d characters refused.\n",
            PGN_AUTH_USER_SIZE - 1);
    return Exit(kFn, log_handle, PGN_EINVAL);
  }
  PGN_LOG(PGN_LOG_DEBUG, log_handle, "Authenticating username = %s\n", login.user);

  unsigned char challenge[PGN_AUTH_CHALLENGE_SIZE] = {};
  {
    ost_get_auth_attr_req req = {1};
    const ost_get_auth_attr_rep* rep = nullptr;
    rc = PGN_SH_CALL(sh, log_handle, OST_CONFIG_GET_AUTH_ATTR, &req, &rep,
                     (pgn_reply_words{" send failed:", "", "", nullptr, nullptr}));
    if (rc != PGN_OK) return Exit(kFn, log_handle, rc);
    // Copied out of the reply, so that nothing depends on the reply any more when the next call is
    // made.
    if (rep->auth.kind == 1) memcpy(challenge, rep->auth.attr, sizeof(challenge));
  }
  pgn_auth_digest(login.digest, login.password, challenge);

  {
    ost_auth_credential req;
    memset(&req, 0, sizeof(req));
    req.kind = 1;
    // The user name is passed by pointer and must outlive the call, which login does. The digest
    // is copied into the request and therefore needs a wipe of its own.
    req.u.digest.user = login.user;
    memcpy(req.u.digest.digest, login.digest, sizeof(login.digest));
    const ost_status_reply* rep = nullptr;
    rc = PGN_SH_CALL(sh, log_handle, OST_AUTHENTICATE_CLIENT, &req, &rep,
                     (pgn_reply_words{" send failed:", "", ".", nullptr, nullptr}));
    // Comes before the check of rc, so a refused login wipes its digest too.
    explicit_bzero(req.u.digest.digest, sizeof(req.u.digest.digest));
    if (rc != PGN_OK) return Exit(kFn, log_handle, rc);
  }
  PGN_LOG(PGN_LOG_DEBUG, log_handle, "Authorization is successful.\n");
  // A login without a credential clears the stored one, so the handle does not keep a user it is
  // no longer logged in as.
  if (cred == nullptr) {
    memset(&sh->cred, 0, sizeof(sh->cred));
  } else if (cred != &sh->cred) {
    // Skipped when the caller passed the handle's own record, as in a repeated login: memcpy must
    // not be given overlapping memory.
    memcpy(&sh->cred, cred, sizeof(sh->cred));
  }
  return Exit(kFn, log_handle, PGN_OK);
}

pgn_error_t pgn_send_open_server_message(void* log_handle, server_handle_t* sh, const char* name) {
  static const char kFn[] = "pgn_send_open_server_message";
  pgn_error_t rc = Enter(kFn, log_handle, sh);
  if (rc != PGN_OK) return rc == PGN_EINIT ? rc : Exit(kFn, log_handle, rc);
  char buffer[512];
  // A null name stands for the handle's own server. The request points to this copy, and a name
  // longer than 511 characters is cut.
  pgn_strlcpy(buffer, name != nullptr ? name : sh->server_name, sizeof(buffer));
  ost_open_server_req req = {buffer, 1};
  const ost_open_server_rep* rep = nullptr;
  rc = PGN_SH_CALL(
      sh, log_handle, OST_OPEN_SERVER, &req, &rep,
      (pgn_reply_words{" send failed:", ".", ".", sh->server_name, OpenServerStatusLine}));
  return Exit(kFn, log_handle, rc);
}

pgn_error_t pgn_get_server_config(void* log_handle, server_handle_t* sh) {
  static const char kFn[] = "pgn_get_server_config";
  pgn_error_t rc = Enter(kFn, log_handle, sh);
  if (rc != PGN_OK) return rc == PGN_EINIT ? rc : Exit(kFn, log_handle, rc);
  char buffer[512];
  pgn_strlcpy(buffer, sh->server_name, sizeof(buffer));
  ost_server_name_req req = {buffer};
  const ost_get_server_config_rep* rep = nullptr;
  rc = PGN_SH_CALL(sh, log_handle, OST_GET_SERVER_CONFIG, &req, &rep,
                   (pgn_reply_words{" send failed:", ".", ".", sh->server_name, nullptr}));
  if (rc != PGN_OK) return Exit(kFn, log_handle, rc);
  // Reached after success only, so a failed call leaves the configuration read earlier in place.
  sh->server_config = rep->server_config;
  return Exit(kFn, log_handle, PGN_OK);
}

pgn_error_t pgn_translate_replication_address(void* log_handle, server_handle_t* sh,
                                              server_handle_t*) {
  static const char kFn[] = "pgn_translate_replication_address";
  pgn_error_t rc = Enter(kFn, log_handle, sh);
  if (rc != PGN_OK) return rc == PGN_EINIT ? rc : Exit(kFn, log_handle, rc);
  // The address is simply the handle's host; no message goes to the appliance.
  pgn_strlcpy(sh->replication_address, sh->host, sizeof(sh->replication_address));
  PGN_LOG(PGN_LOG_DEBUG, log_handle, "EXIT %s: (%s:%d) Done, %s.\n", kFn, getStsErrStr(0), 0,
          sh->replication_address);
  return PGN_OK;
}

// The same login for a client without a server handle. The result is 0, EINVAL for a user name
// that is too long, the send function's code, or the appliance's status, so callers can rely on
// zero against non-zero but not on one range of codes.
int pgn_mi_authenticate(ost_mi_client_t* client, const char* user, const char* password,
                        Log_t* log) {
  Login login;
  if (!TakeUser(user, &login)) {
    AUTH_LOG(log, PGN_LOG_ERROR, "User name longer than %d characters refused.\n",
             PGN_AUTH_USER_SIZE - 1);
    return EINVAL;
  }
  TakePassword(password, &login);

  ost_get_auth_attr_req attr_req = {1};
  ost_get_auth_attr_rep attr_rep;
  // Both replies are zeroed before anything is sent, because the clean-up at the end runs on both
  // of them even when the second request did not go out.
  memset(&attr_rep, 0, sizeof(attr_rep));
  ost_auth_credential auth_req;
  memset(&auth_req, 0, sizeof(auth_req));
  ost_status_reply auth_rep = {0};
  int rc = pgn_wire()->mi_send(client, OST_CONFIG_GET_AUTH_ATTR, &attr_req, &attr_rep);
  // A failed send and a refusal by the appliance are separate cases: the reply's status means
  // something only when the send returned 0.
  if (rc != 0) {
    AUTH_LOG(log, PGN_LOG_ERROR, "Message(MI_CONFIG_GET_AUTH_ATTR) send failed: %d\n", rc);
  } else if (attr_rep.status != 0) {
    rc = attr_rep.status;
    AUTH_LOG(log, PGN_LOG_ERROR, "Received error(%d) from server\n", rc);
  } else {
    unsigned char challenge[PGN_AUTH_CHALLENGE_SIZE] = {};
    if (attr_rep.auth.kind == 1) memcpy(challenge, attr_rep.auth.attr, sizeof(challenge));
    pgn_auth_digest(login.digest, login.password, challenge);
    auth_req.kind = 1;
    auth_req.u.digest.user = login.user;
    memcpy(auth_req.u.digest.digest, login.digest, sizeof(login.digest));
    rc = pgn_wire()->mi_send(client, OST_AUTHENTICATE_CLIENT, &auth_req, &auth_rep);
    if (rc != 0) {
      AUTH_LOG(log, PGN_LOG_ERROR, "Message(MI_AUTHENTICATE_CLIENT) send failed: %d\n", rc);
    } else if (auth_rep.status != 0) {
      rc = auth_rep.status;
      AUTH_LOG(log, PGN_LOG_ERROR, "Received error(%d) from server\n", rc);
    }
  }
  // Frees before wiping: once the replies are zeroed, the pointers to what they own would be lost.
  // The wipe of auth_req removes the digest copy; the name it points to is wiped by login's
  // destructor.
  miFreeReply(OST_CONFIG_GET_AUTH_ATTR, &attr_rep);
  miFreeReply(OST_AUTHENTICATE_CLIENT, &auth_rep);
  explicit_bzero(&attr_req, sizeof(attr_req));
  explicit_bzero(&attr_rep, sizeof(attr_rep));
  explicit_bzero(&auth_req, sizeof(auth_req));
  explicit_bzero(&auth_rep, sizeof(auth_rep));
  return rc;
}
