// The ZNP4 target: the block-store server's handler of the ZNP4Server
// transaction (id 43, "ZNP4 Target") and the target loop it runs, which
// stores one incoming BLOB through the menu server and answers tag
// requests through the tag server.
//
// The handler greets the client with the version both speak ("ZNP4Server_V"
// and the number on channel 0; version 2 when the client sent no 402 on
// channel 6), sends the server configuration (401: ZNP4PendingMenuCount_,
// ZNP4MenuCount_, compressed-block header version 2), runs the loop, and
// ends the transaction with the EOT exchange. One transaction stores at
// most one BLOB: the loop ends after the first finalised BLOB, the first
// answered cancel, or the first BLOB settled by tag.
//
// A failure has already gone to the source in a reply; the handler logs it.
// When the transaction itself still works the connection goes on serving
// (ZN_TRANS_DONE_STAY); a failed transaction package, or a source that sent
// nothing for the virtual server's TimeoutMillisecs, closes it.
//
// Thread safety: runs on its connection's thread.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_TARGET_H
#define ZARNEL_ZNP4_ZN_ZNP4_TARGET_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/znp4/zn_znp4_menu_server.h"
#include "zarnel/znp4/zn_znp4_server_link.h"

struct hx_observe_t;
struct log_object;
struct transact_t;

// The compressed-block header version the server announces.
inline constexpr u32 ZN_ZNP4_SERVER_HEADER_VERSION = 2;

// The handler of ZNP4Server. Result ZN_TRANS_DONE after a stored or
// settled BLOB (or an answered cancel), ZN_TRANS_DONE_STAY after a failure
// that left the transaction package working, ZN_TRANS_CLOSE otherwise.
int zn_znp4_server_store(const zn_znp4_server_link& link, transact_t* t, log_object* log);

// The target loop. queue: the pending menu count (the menu server queues
// one more); version: the ZNP4 version in use. *tag (may be NULL) gets the
// settled tag (or the tag a failed tag request asked for), "" when none.
// counts (may be NULL) gets the menu server's counters at the end.
//
// observe (may be NULL) gets "Start Time" and "ZNP version" ("ZNP4"), and
// "Actual Rx (bytes)", "Actual Tx (bytes)" (the connection's bytes since
// the loop began) and "Pre-dedup Tx (bytes)" (input lengths of the
// blocklets processed) registered as live values while the loop runs, set
// to their final values once it ends. Their functions read counters this
// thread writes: refresh them (hx_observe_update) on this thread. A
// refused registration or deregistration is merged into the result.
u64 zn_znp4_replicate_target(const zn_znp4_server_link& link, transact_t* t, u32 pending,
                             const zn_znp4_store_options& options, u32 version, std::string* tag,
                             hx_observe_t* observe, log_object* log,
                             zn_znp4_menu_server_counts* counts = nullptr);

#endif
