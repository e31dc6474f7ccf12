/*
 * Refuses a replication whose source and destination would be one and the same. Both checks begin
 * by comparing the given address and port with one end of the live connection: the local end when
 * a source server asks, the remote end when a client asks. Only on a match do they go on, the
 * first to the store directories of two virtual servers, the second to the two names. The error
 * stack passes to the caller.
 */
#include "zarnel/admin/zn_replicate_check.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/config/zn_config.h"

namespace {

// True when `address` resolves to `endpoint` (in its family) and `port` is
// `endpoint_port`; a text that does not resolve is the caller's error.
u64 same_endpoint(const char* address, u32 port, const hx_net_addr_t* endpoint, u16 endpoint_port,
                  const char* reference, bool* same) {
  *same = false;
  // Without a connection the family is 0 and the text is still resolved, so an unusable address is
  // reported even when there is nothing to compare it with.
  const i32 family = endpoint ? hx_net_addr_get_family(endpoint) : 0;
  hx_net_addr_t* resolved = nullptr;
  if (u64 es = hx_net_addr_resolve(address, family, true, &resolved)) {
    // The resolver's own error is freed because a fixed text under the caller's reference number
    // replaces it.
    es_free(es);
    const u64 failure = es_create(ZN_ERROR_INVALID_ARGUMENT, "Internal reference #%s.", reference);
    es_add(failure, "Source server IP address can not be processed.");
    return failure;
  }
  *same = endpoint != nullptr && port == endpoint_port && hx_net_addr_equal(resolved, endpoint);
  hx_net_addr_destroy(resolved);
  return 0;
}

// One store directory named twice: the same directory on disk, or (when
// either is not there yet) the same text once trailing separators go.
// Stores side by side in one parent are different stores.
bool same_store(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // Device and inode identify a directory whatever path leads to it, so a symbolic link counts as
  // its target.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // Stopping at one character keeps "/" intact; "/stores/a//" and "/stores/a" both end as
  // "/stores/a".
  auto trimmed = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  // Two empty names do not count as one store.
  return !a.empty() && trimmed(a) == trimmed(b);
}

}  // namespace

u64 zn_trans_remote_connect_check_source(transact_t* t, zn_config* config,
                                         const zn_config_vserver* vserver, const char* id,
                                         const char* address, u32 port) {
  cs_t* cs = tr_get_cs(t);
  bool same = false;
  if (u64 es = same_endpoint(address, port, cs ? cs_get_local_address(cs) : nullptr,
                             cs ? cs_get_local_port(cs) : 0, "9F033601", &same))
    return es;
  // A different endpoint ends the check before the look-up, so an unknown `id` is an error only
  // when the target is this very server.
  if (!same || config == nullptr || vserver == nullptr) return 0;
  const zn_config_vserver* target = zn_config_find_vserver(config, id);
  if (target == nullptr)
    return es_create(ZN_ERROR_NETWORK_ARGUMENT,
                     "Server does not have a virtual server with an ID of \"%s\".", id);
  if (!same_store(target->znrootdir, vserver->znrootdir)) return 0;
  const u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #36F0D08C.");
  es_add(es, "The source and destination virtual servers must not refer to the\nsame zarnel.");
  return es;
}

u64 zn_trans_replicate_check_source(transact_t* t, const char* vserver_a, const char* vserver_b,
                                    const char* address, u32 port) {
  cs_t* cs = tr_get_cs(t);
  bool same = false;
  if (u64 es = same_endpoint(address, port, cs ? cs_get_remote_address(cs) : nullptr,
                             cs ? cs_get_remote_port(cs) : 0, "661FBE31", &same))
    return es;
  // The names are compared byte for byte, so "vs1" and "VS1" count as different.
  if (!same || std::strcmp(vserver_a, vserver_b) != 0) return 0;
  const u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #36F0D08C.");
  es_add(es,
         "The source server's IP, port and virtual server must not be identical\nto the "
         "destination server's IP, port and virtual server.");
  return es;
}
