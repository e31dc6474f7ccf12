// korvane-host's open of a storage server with a user's credential: on its
// own (--open NAME), or around a command on its --server. See
// host_plugin.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/host/host_plugin.h"
#include "tools/host/host_report.h"

namespace korvane_host {

namespace {

using OpenServer = int (*)(const sts_session_t*, const char*, const sts_cred_t*, sts_uint32_t,
                           stsp_server**);
using CloseServer = int (*)(stsp_server*);

// The credential record of an open: user and password, each NUL-ended.
bool make_credential(const std::string& user, const std::string& password, sts_cred_t* cred) {
  memset(cred, 0, sizeof(*cred));
  if (user.size() + password.size() + 2 > sizeof(cred->cr_data)) return false;
  cred->cr_len = static_cast<sts_uint32_t>(user.size() + password.size() + 2);
  memcpy(cred->cr_data, user.data(), user.size());
  memcpy(cred->cr_data + user.size() + 1, password.data(), password.size());
  return true;
}

}  // namespace

int open_and_run(const Plugin& p, const char* name, const std::string& user, std::string password,
                 const CommandSpec* spec, Context ctx, const Command& c) {
  sts_cred_t cred;
  if (!make_credential(user, password, &cred)) {
    fprintf(stderr, "credential too long\n");
    return kCredentialTooLong;
  }
  const sts_session_t session = host_session();
  const bool v12 = p.api.spx_version == 12;
  auto open_server = reinterpret_cast<OpenServer>(
      p.api.spx_ep[v12 ? STSPI_V12_OPEN_SERVER : STSPI_V9_OPEN_SERVER]);
  auto close_server = reinterpret_cast<CloseServer>(
      p.api.spx_ep[v12 ? STSPI_V12_CLOSE_SERVER : STSPI_V9_CLOSE_SERVER]);
  stsp_server* sh = nullptr;
  int status = 0;
  int rc = open_server(&session, name, &cred, 0, &sh);
  memset(&cred, 0, sizeof(cred));
  // The refusal in words first: the code alone reads like a fault of the
  // plug-in.
  if (rc == kAuthorizationFailure) {
    fprintf(out(), "wrong user or password: the appliance refused the login of \"%s\"\n",
            user.c_str());
  }
  result_line(std::string("open_server(\"") + name + "\", user \"" + user + "\")", rc);
  explain_server_name(rc, p.api.spx_prefix);
  if (rc == 0) {
    if (spec != nullptr) {
      ctx.session = &session;
      ctx.server = sh;
      ctx.server_name = name;
      status = spec->run(ctx, c);
    }
    rc = close_server(sh);
    result_line("close_server()", rc);
  }
  if (rc != 0) status = 1;
  return status;
}

}  // namespace korvane_host
