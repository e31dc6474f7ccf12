/*
 * Opens, closes and releases storage-server handles. Both public opens pass a lambda of steps to
 * pgn_open_server_frame, which parses the name, runs the steps and leaves through OpenDone or
 * OpenFailed. The steps create the handle with its session, exchange versions, log in and then
 * send the open message, and the version exchange must come first because the plain open later
 * decides by the protocol version it stored. The open-handle count rises in OpenDone and falls in
 * pgn_close_server, while pgn_free_server_handle releases finished and half-built handles alike
 * without touching the count.
 */
#include "plugin/stspi/pgn_server.h"

#include <string.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_identity.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_auth.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_secret.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_version.h"
#include "plugin/datamover/dm.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_dm.h"

namespace {

// Read each time ostCreateServerHandle runs, so a change reaches only handles created afterwards;
// existing sessions keep their connection.
int g_server_port = OST_MI_DEFAULT_PORT;

// The plug-in's version text: the banner up to its first blank.
std::string VersionText() {
  // A banner without a blank is returned whole, because find then yields npos and substr takes
  // everything.
  std::string banner = PGN_VERSION_BANNER;
  return banner.substr(0, banner.find(' '));
}

// The two separators are interchangeable, even within one name: "Korvane:srv1_host1" splits like
// "Korvane:srv1:host1". It follows that neither the server nor the host part can contain a colon
// or an underscore.
bool IsSeparator(char c) { return c == ':' || c == '_'; }

// The common exit of a failed open.
int OpenFailed(const char* fn, void* log_handle, const char* name, server_handle_t* sh, int rc) {
  // `sh` is null when the failure came before a handle existed, which the release ignores. The
  // count is left alone, since a failed open never raised it.
  pgn_free_server_handle(sh);
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), log_handle, "EXIT %s: (%s:%d) sts_server_name=%s\n",
          fn, getStsErrStr(rc), rc, name == nullptr ? "" : name);
  return rc;
}

// The count goes up here and not at creation, so handles that are freed after a failed step, or
// made for a single by-name query, need no matching decrement.
int OpenDone(const char* fn, void* log_handle, const char* name, server_handle_t* sh,
             server_handle_t** out) {
  inc_OSTHandleCount();
  *out = sh;
  PGN_LOG(PGN_LOG_DEBUG, log_handle, "EXIT %s: (%s:%d) sts_server_name=%s, sh=%p\n", fn,
          getStsErrStr(0), 0, name, static_cast<void*>(sh));
  return 0;
}

// Standard-library failures inside an open end here, as plug-in codes.
int ExceptionCode(const char* fn, void* log_handle, const std::exception* e) {
  PGN_LOG(PGN_LOG_ERROR, log_handle, "%s: unexpected failure: %s\n", fn,
          e == nullptr ? "unknown exception" : e->what());
  // The cast of a null pointer gives null, so an exception not derived from std::exception ends as
  // PGN_EINTERNAL, as does any standard one other than bad_alloc.
  return dynamic_cast<const std::bad_alloc*>(e) != nullptr ? PGN_EMALLOC : PGN_EINTERNAL;
}

// The plain open's steps after the name was parsed; `sh` is set as soon as
// a handle exists, so the caller frees it on failure.
int OpenSteps(void* log_handle, const char* server_name, const char* host, const sts_cred_t* cred,
              server_handle_t* source_sh, server_handle_t** sh) {
  uint64_t lh = reinterpret_cast<uint64_t>(log_handle);
  int rc = ostCreateServerHandle(sh, lh, server_name, host);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Failed to Create a Server Handle.\n");
    return rc;
  }
  // Each step runs only while rc is still 0, so the first failure is the code the caller sees. The
  // login needs the session made above, and the configuration word is asked for only after the
  // server was opened.
  rc = pgn_check_server_version(*sh, log_handle);
  if (rc == 0) rc = pgn_authorize_user(log_handle, *sh, cred);
  if (rc == 0) rc = pgn_send_open_server_message(log_handle, *sh, nullptr);
  if (rc == 0) rc = pgn_get_server_config(log_handle, *sh);
  if (rc == 0) rc = pgn_translate_replication_address(log_handle, *sh, source_sh);
  // Covers two exits at once: a failed step returns its code, and an appliance with MI protocol 8
  // or lower returns 0 without the announcement. Protocol 9 is the first to go on to the user
  // agent.
  if (rc != 0 || (*sh)->ssh_connection->server_version <= 8) return rc;
  std::string base = std::string(PGN_PLUGIN_LABEL) + " " + VersionText();
  int sent;
  {
    // The announcement travels on the handle's MI client, whose own lock
    // keeps it apart from the handle's OST exchanges.
    sent =
        pgn_send_user_agent((*sh)->ssh_connection->client, base.c_str(), true, (*sh)->server_name);
  }
  if (sent != 0) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Message (OST_USER_AGENT) send failed with error %d.\n",
            sent);
    // A failed announcement fails the whole open although the earlier steps succeeded; the frame
    // then frees the handle. The send answers with an errno value, hence a different mapping from
    // the other steps.
    return errnoToStsErr(sent);
  }
  return 0;
}

// The session goes to the source's host and logs in with the source's stored credential; the
// target's own server and host names appear only inside the composed open name. The configuration
// word is copied from the source instead of being requested, so `source_sh` must be an opened
// handle that stays alive throughout.
int TargetSteps(void* log_handle, const char* server_name, const char* host,
                server_handle_t* source_sh, server_handle_t** sh) {
  uint64_t lh = reinterpret_cast<uint64_t>(log_handle);
  int rc = ostCreateServerHandle(sh, lh, source_sh->server_name, source_sh->host);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Failed to Create a Server Handle.\n");
    return rc;
  }
  rc = pgn_check_server_version(*sh, log_handle);
  if (rc == 0) rc = pgn_authorize_user(log_handle, *sh, &source_sh->cred);
  if (rc != 0) return rc;
  char composed[PGN_SERVER_NAME_SIZE];
  // Source "srcname" with target "srv2" on "host2" gives "srcname_srv2_host2".
  int n =
      snprintf(composed, sizeof(composed), "%s_%s_%s", source_sh->server_name, server_name, host);
  // snprintf returns the length the full text would have had, so a result of 512 or more means it
  // was cut. Parts of 200, 300 and 100 characters need 602 with the two underscores and are
  // refused rather than sent shortened.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(composed)) return PGN_EMALLOC;
  rc = pgn_send_open_server_message(log_handle, *sh, composed);
  if (rc != 0) return rc;
  (*sh)->server_config = source_sh->server_config;
  return pgn_translate_replication_address(log_handle, *sh, source_sh);
}

}  // namespace

// Finds the first two separators and takes what lies between and after them. The outputs are
// written only once the whole name has passed, so a refused name leaves them as they were.
pgn_error_t pgn_parse_server_name(const char* name, char* server_name_out, char* host_out) {
  if (name == nullptr) return PGN_ESERVER;
  // A working copy, because the server part is ended by writing a terminator over the second
  // separator.
  char work[PGN_SERVER_NAME_SIZE];
  pgn_strlcpy(work, name, sizeof(work));
  const size_t prefix_len = strlen(PGN_PLUGIN_PREFIX);
  // Only the beginning has to match; the scan below then skips to the first separator, so
  // "KorvaneX:srv1:host1" is accepted and the X is dropped.
  if (strncmp(work, PGN_PLUGIN_PREFIX, prefix_len) != 0) return PGN_ESERVER;
  char* p = work;
  while (*p != '\0' && !IsSeparator(*p)) ++p;
  if (*p == '\0') return PGN_ESERVER;
  char* server = ++p;
  while (*p != '\0' && !IsSeparator(*p)) ++p;
  if (*p == '\0') return PGN_ESERVER;
  *p++ = '\0';
  char* host = p;
  // A third separator anywhere refuses the name, even at its very end: "Korvane:srv1:host1:"
  // fails. Empty parts are allowed, so "Korvane::" gives two empty texts.
  for (; *p != '\0'; ++p) {
    if (IsSeparator(*p)) return PGN_ESERVER;
  }
  pgn_strlcpy(server_name_out, server, PGN_SERVER_NAME_SIZE);
  pgn_strlcpy(host_out, host, PGN_SERVER_NAME_SIZE);
  return PGN_OK;
}

pgn_error_t ostCreateServerHandle(server_handle_t** out, uint64_t log_handle,
                                  const char* server_name, const char* host) {
  void* lh = reinterpret_cast<void*>(log_handle);
  *out = nullptr;
  // Zeroed memory lets pgn_free_server_handle run on a half-built handle, as the pointers it tests
  // start out null.
  server_handle_t* sh = static_cast<server_handle_t*>(calloc(1, sizeof(server_handle_t)));
  if (sh == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Memory allocation failure.\n");
    return PGN_EMALLOC;
  }
  sh->log_handle = log_handle;
  // Must come before the first failure path below, because the release destroys this mutex
  // unconditionally.
  pthread_mutex_init(&sh->dm_mutex, nullptr);
  pgn_strlcpy(sh->server_name, server_name == nullptr ? "" : server_name, sizeof(sh->server_name));
  pgn_strlcpy(sh->host, host == nullptr ? "" : host, sizeof(sh->host));
  sh->ssh_connection = ostAllocConnection(ostdMsgHandlerTable);
  if (sh->ssh_connection == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Connection object could not be created.\n");
    pgn_free_server_handle(sh);
    return PGN_EMALLOC;
  }
  ostSetConnectionLogHandle(sh->ssh_connection, log_handle);
  const unsigned port = static_cast<unsigned>(g_server_port);
  PGN_LOG(PGN_LOG_DEBUG, lh, "%s:%d Establishing new XCOMM-MI connection to host %s:%u\n",
          "ostCreateServerHandle", __LINE__, sh->host, port);
  int err = 0;
  const std::string tls_dir = pgn_tls_directory();
  ost_mi_client_t* client =
      pgn_apo_open_session(sh->host, g_server_port, lh, pgn_log_forward, tls_dir.c_str(),
                           pgn_config.encryption_required != 0, &err);
  if (client != nullptr) {
    sh->ssh_connection->client = client;
    PGN_LOG(PGN_LOG_DEBUG, lh, "%s:%d Successfully created XCOMM-MI connection to host %s:%u\n",
            "ostCreateServerHandle", __LINE__, sh->host, port);
  } else {
    PGN_LOG(PGN_LOG_DEBUG, lh,
            "Could not open XCOMM-MI session to server %s:%u ost_mi_session returned error %d\n",
            sh->host, port, err);
    pgn_error_t rc = dmErrToStsErr(err);
    if (rc != 0) {
      pgn_free_server_handle(sh);
      return rc;
    }
  }
  *out = sh;
  return PGN_OK;
}

pgn_error_t pgn_check_server_version(server_handle_t* sh, void* log_handle) {
  ost_connection_t* conn = sh->ssh_connection;
  pgn_version_result_t v = pgn_request_server_version(conn->client, pgnApiVersion.load());
  if (v.error != 0) return ostServerErrortoStsErr(v.error);
  conn->version = static_cast<uint16_t>(v.ost_version);
  // Protocol 2 is refused and 3 passes. The OST version is already stored by then, but
  // server_version is written only after this check.
  if (v.mi_protocol < 3) {
    PGN_LOG(PGN_LOG_ERROR, log_handle,
            "This client is not able to communicate with the server. Server's protocol version "
            "is %d.\n",
            static_cast<int>(v.mi_protocol));
    return PGN_ESERVERVERSION;
  }
  conn->server_version = static_cast<uint16_t>(v.mi_protocol);
  return PGN_OK;
}

int pgn_open_server_frame(const char* fn, void* log_handle, const char* name,
                          server_handle_t* source_sh, bool needs_source, server_handle_t** out,
                          const pgn_open_steps_t& steps) {
  // Stands in for a null name wherever it is printed with %s.
  const char* shown = name == nullptr ? "" : name;
  if (PGN_ENTER(PGN_LOG_DEBUG, log_handle, fn, "sts_server_name=%s, source_sh=%p", shown,
                static_cast<void*>(source_sh)) != PGN_OK) {
    return PGN_EINIT;
  }
  if (out == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Invalid storage server handle pointer.\n");
    return OpenFailed(fn, log_handle, name, nullptr, PGN_EINVAL);
  }
  if (needs_source && source_sh == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Invalid storage server handle.\n");
    return OpenFailed(fn, log_handle, name, nullptr, PGN_EINVAL);
  }
  char server_name[PGN_SERVER_NAME_SIZE];
  char host[PGN_SERVER_NAME_SIZE];
  int rc = pgn_parse_server_name(name, server_name, host);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Failed to  parse the Server Name: %s.\n", shown);
    return OpenFailed(fn, log_handle, name, nullptr, rc);
  }
  server_handle_t* sh = nullptr;
  // The lambdas capture by reference, which is sound because the steps run to their end inside
  // this call. Whatever they throw stops here, with `sh` still holding any handle built so far.
  try {
    rc = steps(server_name, host, &sh);
  } catch (const std::exception& e) {
    rc = ExceptionCode(fn, log_handle, &e);
  } catch (...) {
    rc = ExceptionCode(fn, log_handle, nullptr);
  }
  if (rc != 0) return OpenFailed(fn, log_handle, name, sh, rc);
  return OpenDone(fn, log_handle, shown, sh, out);
}

int pgn_open_server(void* log_handle, const char* name, const sts_cred_t* cred, sts_uint32_t,
                    server_handle_t** out, server_handle_t* source_sh) {
  return pgn_open_server_frame(
      "pgn_open_server", log_handle, name, source_sh, false, out,
      [&](const char* server_name, const char* host, server_handle_t** sh) {
        return OpenSteps(log_handle, server_name, host, cred, source_sh, sh);
      });
}

int pgn_open_target_server(void* log_handle, const char* name, const sts_cred_t*, sts_uint32_t,
                           server_handle_t** out, server_handle_t* source_sh) {
  return pgn_open_server_frame(
      "pgn_open_target_server", log_handle, name, source_sh, true, out,
      [&](const char* server_name, const char* host, server_handle_t** sh) {
        int rc = TargetSteps(log_handle, server_name, host, source_sh, sh);
        // Set only when every step succeeded, so the flag marks handles that were really opened
        // through a source.
        if (rc == 0) (*sh)->flags |= SH_TARGETED_AIR;
        return rc;
      });
}

int pgn_close_server(server_handle_t* sh) {
  static const char kFn[] = "pgn_close_server";
  // Fetched before the null check and kept in a local, because the last log line is written after
  // the handle has been freed.
  void* log_handle = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, log_handle, kFn, "sh=%p", static_cast<void*>(sh)) != PGN_OK) {
    return PGN_EINIT;
  }
  if (sh == nullptr || sh->ssh_connection == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Invalid storage server handle.\n");
    pgn_free_server_handle(sh);
    PGN_LOG(PGN_LOG_ERROR, log_handle, "EXIT %s: (%s:%d) \n", kFn, getStsErrStr(PGN_EINVAL),
            PGN_EINVAL);
    return PGN_EINVAL;
  }
  // Nothing has been sent yet, so the handle stays open and counted and the close can be repeated
  // once the users are done.
  if (sh->refcnt != 0) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "storage server handle (%p) busy, refcnt=%d\n",
            static_cast<void*>(sh), sh->refcnt.load());
    PGN_LOG(PGN_LOG_ERROR, log_handle, "EXIT %s: (%s:%d) \n", kFn, getStsErrStr(PGN_EBUSY),
            PGN_EBUSY);
    return PGN_EBUSY;
  }
  PGN_LOG(PGN_LOG_DEBUG, log_handle, "Sending CLOSE_SERVER.\n");
  const ost_status_reply* reply = nullptr;
  // Has to precede the release, since the message travels on the session that the release shuts
  // down.
  int rc = PGN_SH_CALL(sh, log_handle, OST_CLOSE_SERVER, nullptr, &reply,
                       (pgn_reply_words{" Send Failed:", ".", ".", nullptr, nullptr}));
  // The handle is gone whatever the appliance said, so it no longer counts
  // as open: a count left raised would make every later terminate refuse.
  pgn_free_server_handle(sh);
  dec_OSTHandleCount();
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), log_handle, "EXIT %s: (%s:%d) \n", kFn,
          getStsErrStr(rc), rc);
  return rc;
}

void pgn_free_server_handle(server_handle_t* sh) {
  if (sh == nullptr) return;
  if (sh->dm_client != nullptr) {
    pgn_dm()->client_destroy(sh->dm_client);
    sh->dm_client = nullptr;
  }
  if (sh->ssh_connection != nullptr) {
    // The session goes back the way it came (the wire's shutdown) before
    // the connection is released.
    ost_mi_client_t* client = sh->ssh_connection->client;
    // Detached before the connection is freed, so ostFreeConnection does not meet a session that
    // was already shut down.
    sh->ssh_connection->client = nullptr;
    if (client != nullptr) pgn_wire()->shutdown(client);
    ostFreeConnection(sh->ssh_connection);
    sh->ssh_connection = nullptr;
  }
  // An ordinary memset just before free may be dropped by the optimiser; explicit_bzero is not, so
  // the credential does not linger in released memory.
  explicit_bzero(&sh->cred, sizeof(sh->cred));
  pthread_mutex_destroy(&sh->dm_mutex);
  free(sh);
}

uint32_t pgn_server_version(const server_handle_t* sh) {
  if (sh == nullptr || sh->ssh_connection == nullptr) return 0;
  return sh->ssh_connection->server_version;
}

int pgn_set_server_port(int port) {
  int previous = g_server_port;
  g_server_port = port;
  return previous;
}

std::string pgn_tls_directory() { return pgn_config_dir(); }
