// The block-store server's own context, as the session transactions read
// it: for now only the list of differencing protocols it offers ("None,ZNP4",
// set at creation). The server loop grows it.
//
// Ownership: create and destroy in pairs. Read-only after creation, so any
// number of connection threads may read it.
#ifndef ZARNEL_SERVER_ZN_SERVER_H
#define ZARNEL_SERVER_ZN_SERVER_H

#include <string>

#include "halvex/foundation/hx_types.h"

inline constexpr u32 ZN_SERVER_MAG1 = 0x5E7A0C11;
inline constexpr u32 ZN_SERVER_MAG2 = 0x9B34D0E7;

inline constexpr const char* ZN_SERVER_DIFFERENCE_LIST = "None,ZNP4";

struct zn_server {
  u32 mag1;                     // ZN_SERVER_MAG1 while alive
  std::string difference_list;  // offered differencing protocols, comma-separated
  u32 mag2;                     // ZN_SERVER_MAG2 while alive
};

zn_server* zn_server_create();
// Asserts "Server is NULL.", "Server MAG1.", "Server MAG2.".
void zn_server_check(const zn_server* server);
void zn_server_destroy(zn_server* server);

#endif
