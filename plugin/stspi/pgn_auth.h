// Logging in to the appliance and the exchanges that follow it in a server
// open: challenge-response authorisation, OST_OPEN_SERVER, the server
// configuration word and the replication address.
//
// The login: the appliance hands out a 64-byte challenge
// (OST_CONFIG_GET_AUTH_ATTR); the plug-in answers with the user name and
// the MD5 digest of a 128-byte block: the password's first 32 bytes
// (zero-padded), the challenge, 32 zero bytes.
//
// Credentials: the password is never logged. Every temporary copy of it
// (and the digest) is wiped before the call returns; the handle's copy of
// the credential record is wiped when the handle is freed (server module).
// A user name longer than 63 characters is refused, never cut.
//
// Every worker returns 0 or a plug-in code: 2060010 when not initialised;
// a failed send gives the mapped message-layer result, a missing reply
// 2060019, a non-zero status its mapped code. Exchanges go through
// pgn_sh_send (pgn_reply.h).
#ifndef KORVANE_PLUGIN_STSPI_PGN_AUTH_H_
#define KORVANE_PLUGIN_STSPI_PGN_AUTH_H_

#include <cstdint>

#include "plugin/common/pgn_error.h"
#include "plugin/stspi/pgn_handles.h"
#include "stspi.h"

struct Log_t;
struct ost_mi_client_t;

enum {
  PGN_AUTH_USER_SIZE = 64,       // user name field, NUL included
  PGN_AUTH_PASSWORD_BYTES = 32,  // password bytes that enter the digest
  PGN_AUTH_CHALLENGE_SIZE = 64,
  PGN_AUTH_DIGEST_SIZE = 16,
};

// Authorises the user of `cred` (NULL counts as an empty record) on the
// handle's connection; on success copies the whole record into sh->cred.
// A failure leaves sh->cred untouched. 2060001 for a user name over 63
// characters (nothing is sent).
pgn_error_t pgn_authorize_user(void* log_handle, server_handle_t* sh, const sts_cred_t* cred);
// OST_OPEN_SERVER with `name`, or the handle's server_name when NULL;
// 2060038 (logged at WARNING) for a server the appliance does not have.
pgn_error_t pgn_send_open_server_message(void* log_handle, server_handle_t* sh, const char* name);
// OST_GET_SERVER_CONFIG: stores the configuration word in sh->server_config.
pgn_error_t pgn_get_server_config(void* log_handle, server_handle_t* sh);
// The replication address is the handle's host. `source_sh` is not used.
pgn_error_t pgn_translate_replication_address(void* log_handle, server_handle_t* sh,
                                              server_handle_t* source_sh);

// MD5 of password (first 32 bytes, zero-padded) | challenge | 32 zeros into
// `out`. `password` NULL counts as empty. Keeps no state.
void pgn_auth_digest(unsigned char out[PGN_AUTH_DIGEST_SIZE], const char* password,
                     const unsigned char challenge[PGN_AUTH_CHALLENGE_SIZE]);

// The same login on a bare MI client (MI_CONFIG_GET_AUTH_ATTR,
// MI_AUTHENTICATE_CLIENT), logging into `log` without a host handle.
// Returns the MI layer's result or the appliance's status unchanged (0 for
// success); 22 (EINVAL) for a user name over 63 characters.
int pgn_mi_authenticate(ost_mi_client_t* client, const char* user, const char* password,
                        Log_t* log);

#endif  // KORVANE_PLUGIN_STSPI_PGN_AUTH_H_
