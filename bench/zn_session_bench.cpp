// The whole set-up of a block-store connection over loopback, per security
// method: a new connection, the ZNIP greeting, Hello, SelectServer,
// Authenticate, SelectCompression, SelectDifference, Open and End, the
// server halves on a thread of their own. Its peer is a raw TCP connection
// made the same way and carrying the same number of small request/reply
// exchanges (twelve) with TCP_NODELAY, in the same run.
// Target: the set-up within 3x of the raw exchanges (no transaction waits
// on a delayed acknowledgement).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_version.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/server/zn_server.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_auth.h"
#include "zarnel/session/zn_trans_auth_server.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/session/zn_trans_select_server_server.h"
#include "zarnel/session/zn_trans_selection.h"
#include "zarnel/session/zn_trans_selection_server.h"
#include "zarnel/session/zn_trans_version.h"
#include "zarnel/session/zn_trans_version_server.h"
#include "zarnel/session/zn_znip.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// The name serves twice, as the label of the benchmark row and as the method string given to
// zn_credential_create_from_string; security is the server's configured value, which for a method
// with a secret adds the phrase after a colon.
struct Method {
  const char* name;
  const char* security;
};
// The position is the benchmark argument: state.range(0) of 1 picks SHA-AES, so an entry added or
// removed needs the DenseRange at the end changed with it.
const Method kMethods[] = {{"None", "None"},
                           {"SHA-AES", "SHA-AES:phrase"},
                           {"SHA-None", "SHA-None:phrase"},
                           {"SHA256-AES256", "SHA256-AES256:phrase"},
                           {"SHA256-None", "SHA256-None:phrase"}};

// The server end as the generic server accepts it: its listener sets
// TCP_NODELAY, which accepted sockets inherit (the test pair's listener
// does not).
void no_delay(cs_t* cs) {
  int on = 1;
  setsockopt(hx_socket_get_fd(cs_get_socket(cs)), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One configuration per method, with a single "default" virtual server.
zn_config* make_config(const char* security) {
  // Either benchmark may be the first or only one to run under a filter, so each starts the
  // library if nothing has yet.
  if (!hxlib_is_initialised()) hxlib_initialise();
  // Both ends show a banner with a version, as a started library does.
  hx_param record;
  hx_param_initialise(&record);
  record.program_name = "MIVO_API";
  record.release_type = "release";
  record.version = hx_version_make(0, 3, 2, 1);
  record.version_separator = '.';
  hx_identity_set(&record);
  zn_config* config = zn_config_create();
  const std::pair<const char*, const char*> defaults[] = {
      {"Security", security}, {"ZNRootDir", "/store/"},     {"User", "*"},       {"Group", "*"},
      {"AdminEmail", "a@b"},  {"FileWriteRoot", "/files/"}, {"Compression", "*"}};
  // A running number stands in for a config file's line numbers: the seven defaults take 1 to 7,
  // and the virtual server's ID and Desc go on with 8 and 9.
  u64 line = 1;
  for (const auto& [name, value] : defaults) {
    u64 es = zn_config_defaults_set(config, name, value, line++);
    if (es) es_free(es);
  }
  zn_config_vserver* v = zn_config_vserver_create();
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"ID", "default"},
                                    std::pair<const char*, const char*>{"Desc", "bench"}}) {
    u64 es = zn_config_vserver_set(v, name, value, line++);
    if (es) es_free(es);
  }
  u64 es = zn_config_add_vserver(config, v, nullptr);
  if (es) es_free(es);
  // Called last, once the defaults and the virtual server are both in the configuration.
  es = zn_config_finish(config);
  if (es) es_free(es);
  return config;
}

// Callback of zn_trans_open_server. The context is the settings pointer that serve passes through
// as void*, and 0 reports success.
u64 open_store(void* context, u32, zn_trans_open_store* out) {
  out->settings = static_cast<const zn_settings*>(context);
  out->root_directory = "/store/";
  return 0;
}

// Server half, run on the peer thread. Its steps must stay in the same order as those of set_up,
// since each answers the client's next request.
void serve(cs_t* cs, log_object* log, zn_config* config, const zn_server* server,
           const zn_settings* settings) {
  // The greeting runs on the bare connection before a transaction layer exists, so a failure here
  // has nothing to release.
  if (zn_trans_interactive_server(cs, nullptr) != 0) return;
  transact_t* t = tr_create(cs);
  tr_set_channel_count(t, 32);
  // Declared outside the lambda so that the release below can see it however far the exchange got.
  zn_config_vserver* vserver = nullptr;
  // A return in here leaves only the lambda, so a failed step skips the later ones but still
  // reaches the clean-up.
  hx_ex_try([&] {
    u32 method = 0, protocol = 0;
    if (zn_trans_version_server(t, log) != 0) return;
    if (zn_trans_select_server_server(t, log, config, &vserver) != 0) return;
    if (zn_trans_authenticate_server(t, log, vserver->methods) != 0) return;
    if (zn_trans_select_compression_server(t, log, "*", &method) != 0) return;
    if (zn_trans_select_difference_server(t, log, server->difference_list.c_str(), &protocol) != 0)
      return;
    // open_store casts the context back to const, so the const_cast does not let it write to the
    // shared settings.
    zn_trans_open_server(t, log, open_store, const_cast<zn_settings*>(settings));
    zn_trans_end_server(t, log);
  });
  // Still null when the exchange ended before a virtual server was selected.
  if (vserver) zn_config_vserver_disconnect(config, vserver);
  tr_destroy(t);
}

// Client half. The first error stays in es and turns the remaining steps into no-ops, so every
// path falls through to the same clean-up; the result is true only if all steps passed.
bool set_up(cs_t* cs, const zn_credential* credential, zn_settings* settings) {
  u64 es = zn_client_znip_greeting(cs);
  transact_t* t = tr_create(cs);
  // Both ropes are reused from step to step: text by the version, compression and difference
  // calls, address by the version and open calls.
  rope* text = rope_create(nullptr);
  rope* address = rope_create(nullptr);
  zn_server_features* features = nullptr;
  u32 method = 0, chosen = 0, count = 0;
  u64 set = 0;
  if (!es) es = zn_trans_version_client(t, nullptr, text, &features, address);
  if (!es) es = zn_trans_select_server_client(t, "127.0.0.1", "");
  if (!es) es = zn_trans_authenticate_client(t, credential);
  if (!es) es = zn_trans_select_compression_client(t, text, &method);
  if (!es) es = zn_trans_select_difference_client(t, text, &chosen, 4);
  if (!es) es = zn_trans_open_client(t, ZN_RECOVER_FOREGROUND, settings, &count, &set, address);
  if (!es) es = zn_trans_end_client(t);
  if (features) zn_server_features_destroy(features);
  rope_destroy(text);
  rope_destroy(address);
  tr_destroy(t);
  if (es) {
    fprintf(stderr, "set-up: %s\n", es_text(es, ES_LAYOUT_LINE));
    es_free(es);
  }
  return es == 0;
}

// Configuration, log, settings and credential are made once outside the timed loop; each iteration
// pays for a new connection, a server thread and the full exchange.
void BM_SessionSetUp(benchmark::State& state) {
  const Method& m = kMethods[state.range(0)];
  state.SetLabel(m.name);
  zn_config* config = make_config(m.security);
  log_object* log = log_create(nullptr, nullptr, nullptr);  // writes nowhere
  zn_server* server = zn_server_create();
  zn_settings* store = zn_settings_create();
  zn_settings_set_defaults(store);
  // The client has settings of its own because set_up hands them over as writable while the server
  // thread reads the store's.
  zn_settings* client = zn_settings_create();
  zn_settings_set_defaults(client);
  zn_credential* credential = nullptr;
  // The phrase must equal the one after the colon in kMethods; None has none.
  u64 es = zn_credential_create_from_string(m.name, std::string(m.name) == "None" ? "" : "phrase",
                                            &credential);
  if (es) {
    es_free(es);
    state.SkipWithError("credential");
    return;
  }
  for (auto _ : state) {
    // Declared before the thread, which captures it by reference, and so destroyed after the join.
    hx_test::CsPair pair;
    no_delay(pair.server());
    std::thread peer([&] { serve(pair.server(), log, config, server, store); });
    const bool ok = set_up(pair.client(), credential, client);
    // Joined before ok is looked at: leaving the loop with a joinable std::thread would terminate
    // the process.
    peer.join();
    if (!ok) {
      state.SkipWithError("set-up failed");
      break;
    }
  }
  // No server thread is left by now, as each iteration joined its own, so the shared objects can
  // go.
  zn_credential_destroy(credential);
  zn_settings_destroy(client);
  zn_settings_destroy(store);
  zn_server_destroy(server);
  zn_config_destroy(config);
  log_destroy(log);
}

// The peer: a new connection and twelve 16-byte request/reply exchanges.
void BM_RawExchanges(benchmark::State& state) {
  if (!hxlib_is_initialised()) hxlib_initialise();
  constexpr int kExchanges = 12;
  for (auto _ : state) {
    hx_test::CsPair pair;
    no_delay(pair.server());
    std::thread peer([&] {
      char b[16];
      for (int i = 0; i < kExchanges; i++) {
        // A short read ends this side early, as it does the client's loop below.
        if (cs_read(pair.server(), b, sizeof b) != sizeof b) return;
        cs_write(pair.server(), b, sizeof b);
        cs_flush(pair.server());
      }
    });
    // All 16 bytes are sent, the text and its zero padding; later rounds send back whatever the
    // last reply left in the buffer.
    char b[16] = "request";
    for (int i = 0; i < kExchanges; i++) {
      cs_write(pair.client(), b, sizeof b);
      // Each side flushes before it reads; were a message left in a buffer, both ends would sit
      // waiting in cs_read.
      cs_flush(pair.client());
      if (cs_read(pair.client(), b, sizeof b) != sizeof b) break;
    }
    peer.join();
  }
}

// The range includes both ends, giving one run for each of the five methods. Real time is used
// because half the work happens on the peer thread, outside the CPU time of the timing thread.
BENCHMARK(BM_SessionSetUp)->DenseRange(0, 4)->UseRealTime();
BENCHMARK(BM_RawExchanges)->UseRealTime();

}  // namespace
