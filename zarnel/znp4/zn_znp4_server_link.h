// What every ZNP4 server half holds of its connection: the engine session
// that reaches the pool, the pool's settings, and how long the server waits
// for its peer; and that wait.
//
// The peer is not trusted to keep talking: every wait for its next message
// ends after the virtual server's TimeoutMillisecs when that is not 0
// (code 10032), when the peer ended its half of the transaction ("Unexpected
// EOC", 10031), when the server terminates (50013) or when the connection
// fails (the transaction package's error).
//
// Thread safety: a link belongs to the thread of its transaction.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_SERVER_LINK_H
#define ZARNEL_ZNP4_ZN_ZNP4_SERVER_LINK_H

#include <initializer_list>
#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

struct log_object;
struct transact_t;
struct zn_settings;

// The parcels a target reads ahead: about a batch of received blocklets
// (64 of 16 KiB on average, in parcels of 20 KiB and more) while the
// previous batch is verified and stored; at most 64 parcel blocks, 4 MiB,
// for parcels of the client's size, beyond what the serial path holds.
// The menu server judges a source's blocklet bytes by what it still waits
// for, not by the menus in view, so a menu read ahead beside bytes the
// source had no right to send does not make them look asked for.
inline constexpr u32 ZN_ZNP4_RECEIVE_AHEAD = 64;

struct zn_znp4_server_link {
  zn::session_port* session = nullptr;  // the connection's engine session, borrowed
  zn_settings* settings = nullptr;      // the pool's settings, borrowed
  u32 timeout_ms = 0;                   // the virtual server's TimeoutMillisecs; 0 waits for ever
  // The pool's operation logging (zn::pool_port::operation_logging): each
  // BLOB replicated in gets its line (zn_znp4_log_replicated_blob).
  bool operation_logging = false;
  // Threads that check received blocklets (zn_znp4_verify_pool.h); 0
  // sizes the pool from the cores, at most 4. The server's
  // ZNP4VerifyThreads.
  u32 verify_workers = 0;
  // Parcels the transaction package's receive thread reads ahead of the
  // target while it verifies and stores (tr_receive_ahead_start); 0 reads
  // them on the connection's thread, as a connection under TLS always
  // does.
  u32 receive_ahead = ZN_ZNP4_RECEIVE_AHEAD;
};

// Waits until one of `channels` holds bytes. 0 then; else an error stack
// (see above). Returns at once when a channel already holds bytes.
u64 zn_znp4_server_wait(transact_t* t, const zn_znp4_server_link& link,
                        std::initializer_list<u16> channels);

// True when one of the channels holds bytes now.
bool zn_znp4_server_has_input(transact_t* t, std::initializer_list<u16> channels);

// The tag's hex text, as logs and error texts name a BLOB (upper-case;
// at most its first 32 bytes).
std::string zn_znp4_tag_hex(const std::string& tag);

// What a replicated BLOB became, as its operation-log line names it.
enum class zn_znp4_replicated {
  fresh,           // "Replicated new": its data was stored
  matching,        // "Replicated matching": an equal BLOB gained references
  skip_reference,  // "Replicated skip reference": an equal BLOB, no references asked
};

// With the link's operation logging on and a log, writes at Information
// "<kind> BLOB <tag> from <peer><counts>." (tag in hex; peer: the
// connection's "address:port"; counts: the stored BLOB's counts, " B..
// N..", or NULL).
void zn_znp4_log_replicated_blob(const zn_znp4_server_link& link, log_object* log, transact_t* t,
                                 zn_znp4_replicated kind, const std::string& tag,
                                 const char* counts);

#endif
