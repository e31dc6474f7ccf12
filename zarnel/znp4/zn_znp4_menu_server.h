// The menu server: the target's half of a ZNP4 store. It reads the
// source's menus (channel 4), learns from the engine which blocklets the
// pool already holds, asks the source for the data of the others (channel
// 5), stores every blocklet of a menu, in order, into one parsed store of
// the pool and answers each menu with a menu reply. It also answers cancel
// and stitch requests.
//
// Up to `queue_limit` menus wait at once. A blocklet repeated within the
// waiting menus travels once: its key (hash and big-endian u32 length) sits
// in the pending-hash table from the menu that asked for it until that menu
// is answered, and later copies are taken by hash.
//
// The replies of the oldest menu are read ahead of storing (up to 64: the
// first waited for, then what has arrived) so that the plain blocklets'
// hashes are checked in one batch; each is still stored, or fails the
// menu, in menu order. With verify workers (more than one), the next batch
// of the same menu is read from what has arrived as soon as one is
// checked, and checked on the workers while this thread stores the one
// before it; a retry, a cancel, a failure or an answer waits for those
// checks before it drops what was read.
//
// Peer input is checked, never asserted: a menu whose hash width is not the
// pool's, a command out of sequence, a blocklet that differs from its
// menu's description or whose data does not hash to it (always decompressed
// and compared; meta-data records must lie inside the BLOB) is refused in
// the menu's reply, nothing of it is stored, and the step fails with the
// error. With the pool's BLOBTag "Hash" the source's tag is compared with
// the one the engine computes from the stored data where the tag settles
// (menu result 8 "Unexpected BLOB tag.").
//
// Waits for the peer end after the link's time-out (see
// zn_znp4_server_link.h).
//
// Thread safety: a server belongs to the thread of its transaction.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_MENU_SERVER_H
#define ZARNEL_ZNP4_ZN_ZNP4_MENU_SERVER_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/znp4/zn_znp4_server_link.h"

struct hx_observe_t;
struct log_object;
struct transact_t;
struct zn_operation_statistics;

inline constexpr u32 ZN_ZNP4_MENU_SERVER_MAG1 = 0x50CDD863;
inline constexpr u32 ZN_ZNP4_MENU_SERVER_MAG2 = 0x0EBFE171;

// Server stream states.
enum : u32 {
  ZN_ZNP4_STREAM_IDLE = 0,
  ZN_ZNP4_STREAM_OPEN = 1,
  ZN_ZNP4_STREAM_TAGGED = 2,
  ZN_ZNP4_STREAM_FINISHED = 3,
};

// The store options the target hands to the parsed store.
struct zn_znp4_store_options {
  bool skip_compaction = false;
  bool skip_compression = false;
  bool skipped_filter = false;
  u32 initial_reference_count = 1;
};

struct zn_znp4_menu_server;

// A new server over `link` (borrowed; lives longer than the server).
// observe may be NULL. receive_buffer_size bounds one blocklet's data.
// version: the ZNP4 version in use (2 to 5).
u64 zn_znp4_menu_server_create(const zn_znp4_server_link& link, hx_observe_t* observe,
                               log_object* log, u32 queue_limit, u64 receive_buffer_size,
                               u32 version, const zn_znp4_store_options& options,
                               zn_znp4_menu_server** out);
// Asserts "Corrupted Menu Server object".
void zn_znp4_menu_server_check(const zn_znp4_menu_server* server);

// One step: reads what channel 4 holds, queues menus, and processes the
// oldest menu as far as the data at hand allows. Returns when it needs
// more input (or after a menu was answered); an error after the reply that
// carries it. corrupt_source: the source declared its BLOB possibly corrupt.
u64 zn_znp4_menu_server_run(zn_znp4_menu_server* server, transact_t* t, log_object* log,
                            bool corrupt_source);

// True when the oldest queued menu can advance without input.
bool zn_znp4_menu_server_is_ready(const zn_znp4_menu_server* server);
// True while fewer than queue_limit menus wait: only then is channel 4 read
// for the next menu (a full queue waits for blocklet data, channel 5).
bool zn_znp4_menu_server_accepts_menus(const zn_znp4_menu_server* server);
// True once a BLOB was finalised, or a cancel answered.
bool zn_znp4_menu_server_finalised(const zn_znp4_menu_server* server);
bool zn_znp4_menu_server_cancelled(const zn_znp4_menu_server* server);
// The settled BLOB tag ("" while none).
const std::string& zn_znp4_menu_server_tag(const zn_znp4_menu_server* server);
// Decimal pre-dedup byte count (input lengths of the blocklets processed).
std::string zn_znp4_menu_server_observe_pre_dedup(const zn_znp4_menu_server* server);

// Counters, for the target loop and tests.
struct zn_znp4_menu_server_counts {
  u64 menus = 0;         // menus read
  u64 stitches = 0;      // stitch requests answered
  u64 blocklets = 0;     // blocklets processed
  u64 pre_dedup = 0;     // their input lengths
  u64 replies_read = 0;  // blocklet replies read
  u64 requested = 0;     // blocklets requested (including retries)
  u64 finalised = 0;     // BLOBs finalised
  u64 cancels = 0;       // cancels answered
  u64 runs = 0;          // steps run
};
zn_znp4_menu_server_counts zn_znp4_menu_server_get_counts(const zn_znp4_menu_server* server);

// Drops queued menus, cancels a parsed store that is not done, and
// destroys it. Returns the cancel's error.
u64 zn_znp4_menu_server_close(zn_znp4_menu_server* server, log_object* log);
// REQUIRES: closed.
void zn_znp4_menu_server_destroy(zn_znp4_menu_server* server, log_object* log);

#endif
