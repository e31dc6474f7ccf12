/*
 * Asks the appliance for its versions and announces the plug-in to it, sending both messages
 * through the function table that pgn_wire() returns. A version request turns a failed send or a
 * bad reply status into a field of the returned result. The announcement joins the caller's text,
 * the program name and an operating-system text read from release files. Those files are looked up
 * below one process-wide root, the state the functions here share.
 */
#include "plugin/stspi/pgn_version.h"

#include <errno.h>

#include <cstring>
#include <fstream>

#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_text.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/pgn_wire.h"

namespace {

std::string g_release_root;

// Joins without adding a slash, so the path must start with one: root "/tmp/r" and
// "/etc/os-release" give "/tmp/r/etc/os-release".
std::string Rooted(const char* path) { return g_release_root + path; }

}  // namespace

pgn_version_result_t pgn_request_server_version(ost_mi_client_t* client, uint32_t api_version) {
  char empty[] = "";
  ost_get_version_req req;
  req.version_text = empty;
  req.min_version = pgn_min_version;
  req.max_version = pgn_max_version;
  // With api_version 12 this is 0xb000c. The value must fit in 16 bits, or it would alter the 11
  // in the high half.
  req.operating_version = static_cast<int32_t>((11u << 16) | api_version);
  PGN_LOG(PGN_LOG_DEBUG, nullptr,
          "Requesting pgn_min_version = %d, pgn_max_version = %d, "
          "pgn_operating_version = 0x%x.\n",
          req.min_version, req.max_version, static_cast<unsigned>(req.operating_version));
  ost_get_version_rep rep;
  // miFreeReply also runs after a failed send, so it must find zeros there and not stack garbage.
  memset(&rep, 0, sizeof(rep));
  pgn_version_result_t out = {0, 0, 0};
  int rc = pgn_wire()->mi_send(client, OST_GET_VERSION, &req, &rep);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "Error %d attempting to execute MI_GET_VERSION request.\n", rc);
    out.error = static_cast<uint32_t>(rc);
  } else if (rep.status != 0) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "MI_GET_VERSION request returned error %d.\n", rep.status);
    out.error = static_cast<uint32_t>(rep.status);
  } else {
    // A word of 0x00050009 splits into OST version 9 and MI protocol 5. Working unsigned keeps a
    // set top bit from being extended by the shift.
    uint32_t word = static_cast<uint32_t>(rep.versions);
    out.ost_version = word & 0xffffu;
    out.mi_protocol = word >> 16;
    PGN_LOG(PGN_LOG_DEBUG, nullptr,
            "Received pgn_operating_version = 0x%x, ost_version = %d, mi_protocol = %d.\n",
            static_cast<unsigned>(req.operating_version), static_cast<int>(out.ost_version),
            static_cast<int>(out.mi_protocol));
  }
  miFreeReply(OST_GET_VERSION, &rep);
  return out;
}

pgn_mi_protocol_t pgn_get_mi_protocol(ost_mi_client_t* client) {
  pgn_version_result_t v = pgn_request_server_version(client, 12);
  return pgn_mi_protocol_t{v.mi_protocol, v.error};
}

std::string pgn_user_agent_text(const char* base, bool with_program, const char* program) {
  std::string text = base == nullptr ? "" : base;
  if (with_program && program != nullptr && program[0] != '\0') {
    text += " (via ";
    text += program;
    text += ")";
  }
  text += ", Redhat";
  pgn_append_os_identity(text);
  return text;
}

int pgn_send_user_agent(ost_mi_client_t* client, const char* base, bool with_program,
                        const char* server_name) {
  // The request carries bare pointers, so these three strings must outlive the send.
  std::string agent = pgn_user_agent_text(base, with_program, program_invocation_short_name);
  std::string host = pgn_local_host_name();
  std::string server = server_name == nullptr ? "" : server_name;
  mi_user_agent_req req;
  req.user_agent = agent.data();
  req.host_name = host.data();
  req.server_name = server.data();
  return pgn_wire()->mi_send(client, OST_USER_AGENT, &req, nullptr);
}

void pgn_append_os_identity(std::string& text) {
  // A failed read leaves text unchanged, which lets the next source append to the same string.
  if (pgn_read_os_release(Rooted("/etc/os-release").c_str(), text)) return;
  if (pgn_read_os_release(Rooted("/usr/lib/os-release").c_str(), text)) return;
  std::string line = pgn_read_first_line(Rooted("/etc/redhat-release").c_str());
  if (line.empty()) line = pgn_read_first_line(Rooted("/etc/SuSE-release").c_str());
  if (!line.empty()) text += " (" + line + ")";
}

bool pgn_read_os_release(const char* path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::string id, version_id, line, key, value;
  int matched = 0;
  while (std::getline(in, line)) {
    split_key_value(line, key, value);
    if (key == "ID") {
      id = value;
    } else if (key == "VERSION_ID") {
      version_id = value;
    } else {
      continue;
    }
    // The two keys may come in either order; reading stops at the second match.
    if (++matched == 2) {
      text += " (" + unquote(id.c_str()) + " " + unquote(version_id.c_str()) + ")";
      return true;
    }
  }
  return false;
}

std::string pgn_read_first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  // An unreadable file, an empty file and a blank first line all give "", so the caller moves on
  // to its next source.
  if (!in || !std::getline(in, line)) return std::string();
  return line;
}

std::string pgn_set_os_release_root(const char* root) {
  std::string previous = g_release_root;
  g_release_root = root == nullptr ? "" : root;
  return previous;
}
