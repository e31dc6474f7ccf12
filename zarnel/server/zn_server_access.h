// Server access: the stores and shared memory segments a block-store
// server holds open on behalf of its connections.
//
// Stores: every connection of a virtual server shares one open store, found
// by the virtual server's ZNRootDir text exactly as written (two spellings
// of one directory are two stores). The store is a pool object of the
// registered store engine (zarnel/engine/zn_engine.h), opened with the open
// argument ZN_SERVER_ACCESS_OPEN_ARGUMENT. Open finds or opens it without a
// reference (the Open transaction); acquire does the same in
// ZN_RECOVER_BACKGROUND and takes a reference (a session's TransactionStart),
// release drops one (TransactionFinish, or the connection's end). Close
// refuses with 10019 while references remain; close_all closes every store
// whatever its count (the server's end).
//
// Segments: shared memory segments clients name by key for their buffers,
// attached once and shared by reference count. Only a segment owned by the
// server's own user (its effective user id) is kept: attaching one owned by
// another user would let any local user hand the server memory it may then
// read and write on a client's behalf, so it is refused with code 7.
//
// Observe objects: open and close link the caller's observe object (the
// connection's transaction's, may be NULL) to the pool while they run, so
// the pool's progress reaches that client.
//
// Errors: functions returning u64 return an error stack the caller owns (0
// on success). Misuse is fatal: releasing a store or segment without a
// reference, releasing a segment not listed, destroying while a store is
// open or a segment referenced.
//
// Thread safety: every function runs under the object's mutex ("zn server
// access") for its whole run, the engine's open and close included, so
// stores are opened and closed one at a time. A pool handed out stays valid
// while its caller holds a reference; without one (open), another
// connection may close it at any time, so such a caller reads nothing of it
// after the call (the Open half reads copies, see below).
#ifndef ZARNEL_SERVER_ZN_SERVER_ACCESS_H
#define ZARNEL_SERVER_ZN_SERVER_ACCESS_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_trans_open_server.h"

struct hx_observe_t;
struct hx_shared_memory_t;
struct log_object;
struct transact_t;
struct zn_config_vserver;
struct zn_server_access;
struct zn_settings;

inline constexpr u32 ZN_SERVER_ACCESS_MAG1 = 0xDC0DCEC4;
inline constexpr u32 ZN_SERVER_ACCESS_MAG2 = 0xF6841566;

// The open argument a server opens its stores with.
inline constexpr u32 ZN_SERVER_ACCESS_OPEN_ARGUMENT = 8;

// ------------------------------------------------------------ the object

// A new, empty server access writing to `log` (the server's; not NULL;
// must outlive the object).
zn_server_access* zn_server_access_create(log_object* log);

// REQUIRES: no store open (fatal "Destroying with active Zarnels!") and no
// segment referenced (fatal "Destroying a segment that is still
// referenced."). Unmaps and closes every segment; NULL does nothing.
void zn_server_access_destroy(zn_server_access* access);

// Asserts "NULL server access object!", "Invalid magic1!", "Invalid
// magic2!".
void zn_server_access_check(const zn_server_access* access);

// ------------------------------------------------------------ stores

// Finds or opens the virtual server's store in `open_mode`
// (ZN_RECOVER_FOREGROUND or ZN_RECOVER_BACKGROUND) without taking a
// reference. On success *out is the store's pool; on failure it is left
// alone and nothing stays open.
u64 zn_server_access_open(zn_server_access* access, hx_observe_t* observe,
                          const zn_config_vserver* vserver, u32 open_mode, zn::pool_port** out);

// As open, in ZN_RECOVER_BACKGROUND, and takes one reference.
u64 zn_server_access_acquire(zn_server_access* access, hx_observe_t* observe,
                             const zn_config_vserver* vserver, zn::pool_port** out);

// Drops one reference; a store that is not open is ignored. Fatal "Attempt
// to release Zarnel with zero reference count!" on a store without one.
void zn_server_access_release(zn_server_access* access, const zn_config_vserver* vserver);

bool zn_server_access_is_open(zn_server_access* access, const zn_config_vserver* vserver);

// The store's reference count; 0 when not open.
u64 zn_server_access_references(zn_server_access* access, const zn_config_vserver* vserver);

// Closes the store with save set and destroys its pool. A store that is not
// open: success, nothing done. With references: 10019 "Unable to close
// Zarnel \"%s\" due to active client connections." and the store stays.
// A failed close still removes the store (the pool's close runs all its
// steps) and returns the error.
u64 zn_server_access_close(zn_server_access* access, hx_observe_t* observe,
                           const zn_config_vserver* vserver);

// Closes every store whatever its count; errors are logged at Severe.
void zn_server_access_close_all(zn_server_access* access);

// ------------------------------------------------------------ segments

// The segment with this key and type (1 POSIX, 3 XSI; 2 is refused by the
// attach), attached read-write on first use, with one more reference. A
// failed attach is code 10009 with Halvex's messages; a segment not owned by
// the server's user is code 7 "The shared memory segment \"%s\" is not owned
// by the server's user." and is not kept; a count at its limit is 10009
// "Too many shared memory segments mapped.".
u64 zn_server_access_get_segment(zn_server_access* access, const char* key, u32 type,
                                 hx_shared_memory_t** out);

// One reference fewer; the segment stays mapped. Fatal "Releasing segment
// with no references." and "Releasing segment not found.".
void zn_server_access_release_segment(zn_server_access* access, const char* key);

// Whether an attached segment may be used on a client's behalf: 0 when it
// belongs to the user the server runs as (its effective user id), else code
// 7 "The shared memory segment \"%s\" is not owned by the server's user."
// naming `key` (the caller owns the stack). Asked of the attached
// descriptor or id, never of the key again, so a segment replaced under the
// same key after the attach cannot slip past. Every attach on a client's
// behalf makes this check, the stream buffers' own attach too
// (zarnel/store/zn_stream_buffer.h).
u64 zn_server_access_check_segment_owner(const hx_shared_memory_t* segment, const char* key);

// Unmaps and forgets a segment without references. Referenced: 10019 "The
// shared memory segment \"%s\" is currently in use."; not listed: 50005
// "The shared memory segment \"%s\" can not be found.".
u64 zn_server_access_drop_segment(zn_server_access* access, const char* key);

// ------------------------------------------------------------ the Open and Close halves

// What the server loop passes as the context of the Open and Close server
// halves (zn_trans_open_server, zn_trans_close_server) of one connection.
// One per connection; the loop fills the first three fields. Not copyable.
struct zn_server_access_session {
  zn_server_access* access = nullptr;          // the server's
  const zn_config_vserver* vserver = nullptr;  // the connection's (after SelectServer)
  transact_t* transaction = nullptr;           // the connection's; NULL links no observe object
  // The Open reply's copies of the store's settings and root directory,
  // taken under the mutex: the reply is written after it, when another
  // connection may already have closed the store. Owned; replaced by each
  // Open, freed with the session.
  zn_settings* reply_settings = nullptr;
  std::string reply_root;

  zn_server_access_session() = default;
  zn_server_access_session(const zn_server_access_session&) = delete;
  zn_server_access_session& operator=(const zn_server_access_session&) = delete;
  ~zn_server_access_session();
};

// zn_trans_open_fn: opens the virtual server's store in the mode the client
// asked for, no reference, and fills *store with the session's copies of
// the pool's settings and root directory (valid until the next Open on the
// session or its end).
u64 zn_server_access_session_open(void* session, u32 recovery_mode, zn_trans_open_store* store);

// zn_trans_close_fn: zn_server_access_close for the connection's virtual
// server (10019 while sessions hold the store).
u64 zn_server_access_session_close(void* session);

#endif
