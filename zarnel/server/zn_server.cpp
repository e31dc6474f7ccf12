#include "zarnel/server/zn_server.h"

#include "halvex/foundation/hx_assert.h"

zn_server* zn_server_create() {
  zn_server* server = new zn_server;
  server->mag1 = ZN_SERVER_MAG1;
  server->difference_list = ZN_SERVER_DIFFERENCE_LIST;
  server->mag2 = ZN_SERVER_MAG2;
  return server;
}

void zn_server_check(const zn_server* server) {
  HX_ASSERT(server != nullptr, "Server is NULL.");
  if (server == nullptr) return;
  HX_ASSERT(server->mag1 == ZN_SERVER_MAG1, "Server MAG1.");
  HX_ASSERT(server->mag2 == ZN_SERVER_MAG2, "Server MAG2.");
}

void zn_server_destroy(zn_server* server) {
  zn_server_check(server);
  server->mag1 = 0;
  server->mag2 = 0;
  delete server;
}
