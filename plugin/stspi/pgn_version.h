// Version negotiation with the appliance and the client's announcement.
//
// Before any OST message on a new connection the plug-in asks the appliance
// for its versions (MI_GET_VERSION: the OST message version in the low 16
// bits of the reply's word, the MI protocol version in the high 16 bits);
// after a successful open it announces itself with OST_USER_AGENT: the
// plug-in's text, the program that loaded it and the operating system.
//
// Thread safety: no state survives a call except the release-file root,
// a test seam set before the plug-in is shared. Calls on one MI client are
// serialised by the client.
#ifndef KORVANE_PLUGIN_STSPI_PGN_VERSION_H_
#define KORVANE_PLUGIN_STSPI_PGN_VERSION_H_

#include <cstdint>
#include <string>

struct ost_mi_client_t;

// Fields of the version request.
enum : int32_t {
  pgn_min_version = 9,
  pgn_max_version = 12,
};

// What the version exchange learnt: on an error both versions are 0 and
// `error` holds the MI layer's result or the reply's status.
struct pgn_version_result_t {
  uint32_t mi_protocol;
  uint32_t ost_version;
  uint32_t error;
};

// MI protocol version and error of pgn_get_mi_protocol.
struct pgn_mi_protocol_t {
  uint32_t mi_protocol;
  uint32_t error;
};

// Sends MI_GET_VERSION on `client`, offering (11 << 16) | api_version as the
// operating version. Never fails by itself: errors come back in the result
// (and are logged at ERROR).
pgn_version_result_t pgn_request_server_version(ost_mi_client_t* client, uint32_t api_version);
// The exchange with interface version 12, for path optimisation.
pgn_mi_protocol_t pgn_get_mi_protocol(ost_mi_client_t* client);

// The agent text: `base`, then " (via <program>)" when `with_program` and
// `program` is not empty, then ", Redhat" and the operating-system text.
std::string pgn_user_agent_text(const char* base, bool with_program, const char* program);
// Sends OST_USER_AGENT (agent text for the running program, the local host
// name, `server_name`) on `client`; returns miSendRequest's result.
int pgn_send_user_agent(ost_mi_client_t* client, const char* base, bool with_program,
                        const char* server_name);

// Appends " (ID VERSION_ID)" from /etc/os-release or /usr/lib/os-release,
// else " (<first line>)" of /etc/redhat-release or /etc/SuSE-release, else
// nothing.
void pgn_append_os_identity(std::string& text);
// Appends " (ID VERSION_ID)" when `path` holds both keys (values unquoted);
// false and `text` unchanged otherwise.
bool pgn_read_os_release(const char* path, std::string& text);
// The first line of `path` without its line end; "" when it cannot be read.
std::string pgn_read_first_line(const char* path);

// Test seam: a directory put in front of the release-file paths ("" or
// NULL: none). Returns the previous root.
std::string pgn_set_os_release_root(const char* root);

#endif  // KORVANE_PLUGIN_STSPI_PGN_VERSION_H_
