// vexa-sim for the block-store benchmarks: the program in a process of its
// own (the block store on a free loopback port, security method None, new
// pools of the default profile, the given extra arguments), and one remote
// library session on it, connected, opened and started. The library must
// be initialised (mivo2_initialize) before and finalised after the object.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_process_testing.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"

namespace bench_support {

// True for 0; else prints and frees the stack.
inline bool succeeded(u64 es) {
  if (es == 0) return true;
  es_print(es);
  es_free(es);
  return false;
}

class SimRemote {
 public:
  // `tool` is vexa-sim's path.
  SimRemote(const std::string& tool, const std::vector<std::string>& extra) {
    // The tests' vexa-sim makes its pools with the small profile (cheap to
    // create); a benchmark measures the pools as shipped, whose clusters
    // are 128 times larger. The caller's arguments still come after.
    std::vector<std::string> args = {"--zn-security", "None", "--zn-profile", "default"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<test_sim::SimProcess>(test_sim::blockstore_argv(tool, args));
    if (sim_->port() == 0) return;
    if (!succeeded(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &credential_)))
      return;
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", sim_->port(), "ost", credential_);
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    const bool connected = succeeded(zn_handle_connect(handle_, info));
    zn_connect_info_destroy(info);
    ok_ = connected && succeeded(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr)) &&
          succeeded(zn_session_handle_create(handle_, nullptr, &session_)) &&
          succeeded(zn_session_handle_start(session_));
  }
  ~SimRemote() {
    if (session_ != nullptr) {
      if (ok_) succeeded(zn_session_handle_finish(session_));
      succeeded(zn_session_handle_destroy(session_, nullptr));
    }
    if (handle_ != nullptr) {
      succeeded(zn_handle_end(handle_));
      zn_handle_destroy(handle_);
    }
    if (credential_ != nullptr) zn_credential_destroy(credential_);
    if (sim_) sim_->stop(SIGTERM);
  }
  SimRemote(const SimRemote&) = delete;
  SimRemote& operator=(const SimRemote&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return sim_->port(); }
  // The program's process id (-1 once stopped).
  pid_t pid() const { return sim_->pid(); }
  zn_handle* handle() const { return handle_; }
  zn_client* client() const { return zn_handle_get_client(handle_); }
  zn_session_handle* session() const { return session_; }

 private:
  std::unique_ptr<test_sim::SimProcess> sim_;
  zn_credential* credential_ = nullptr;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  bool ok_ = false;
};

}  // namespace bench_support
