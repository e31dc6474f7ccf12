// What one small XCOMM request/reply/acknowledgement exchange costs on
// loopback with TCP_NODELAY left unset (the plug-in's default) against
// TCP_NODELAY on. The exchange has the XCOMM-MI client's shape: a 4108-byte
// request (OST-MI header and a full 4096-byte XDR payload) answered by a
// reply of the same size, one message per handler call, a 36-byte peek.
//
// Without TCP_NODELAY the client's 24-byte acknowledgement of a reply is
// still unacknowledged by the server's TCP (which delays its ACK) when the
// next request is written, so Nagle holds the request back until the
// delayed ACK fires.
#include <benchmark/benchmark.h>

#include <string>

#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/xcomm_testing.h"

using namespace xcomm_testing;

static void BM_XcommSmallExchange(benchmark::State& state) {
  int nodelay = static_cast<int>(state.range(0));
  dm_set_option(DM_OPT_NODELAY, &nodelay, 4);
  Server srv("127.0.0.2");
  srv.start();
  Client c;
  c.init();
  c.endp.msgs_per_call = 1;
  c.endp.peek_sz = 36;
  if (c.open(srv.address("127.0.0.2")) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string request(4108, 'q');
  std::string reply;
  for (auto _ : state) {
    if (rpc(c, request, &reply) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetLabel(nodelay < 0 ? "TCP_NODELAY unset (default)" : "TCP_NODELAY on");
  c.shutdown();
  srv.stop();
  int unset = -1;
  dm_set_option(DM_OPT_NODELAY, &unset, 4);
}
BENCHMARK(BM_XcommSmallExchange)->Arg(-1)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
