// Which optional protocol features the block-store server at the other end
// of a connection offers (object kind "server features"). A server names
// its features in the version exchange; for a server that names none the
// set comes from its version through a fixed table, then a fallback table.
//
// A version neither table knows gives an empty set (with the Warning line
// when a log is given): a peer's banner never ends the process, and callers
// that need a feature (the ZNP4 gate) refuse such a server.
//
// Ownership: every create and duplicate returns a set the caller destroys;
// the rope results are the caller's to destroy. Sets are not shared
// between threads while being created; reading a finished set is safe from
// any thread.
#ifndef ZARNEL_CLIENT_ZN_SERVER_FEATURES_H
#define ZARNEL_CLIENT_ZN_SERVER_FEATURES_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hx_bitmap_t;
struct log_object;
struct rope;

inline constexpr u32 ZN_SERVER_FEATURES_MAG1 = ZN_KIND_SERVER_FEATURES;
inline constexpr u32 ZN_SERVER_FEATURES_MAG2 = 0xD99A358B;
inline constexpr u32 ZN_SERVER_FEATURES_COUNT = 24;

enum : u32 {
  ZN_SERVER_FEATURES_REPLICATE_SESSION = 0,
  ZN_SERVER_FEATURES_REPORT_SET = 1,
  ZN_SERVER_FEATURES_ZNP3_V2 = 2,
  ZN_SERVER_FEATURES_REPLICATE_BLOB_V2 = 3,
  ZN_SERVER_FEATURES_SML = 4,
  ZN_SERVER_FEATURES_ZNP4 = 5,
  ZN_SERVER_FEATURES_VERIFY2 = 6,
  ZN_SERVER_FEATURES_PATTERN_BLOCKLETS = 7,
  ZN_SERVER_FEATURES_STORE_READ_WRITE = 8,
  ZN_SERVER_FEATURES_TAG_AND_FINISH = 9,
  ZN_SERVER_FEATURES_STORE_FROM_TAG = 10,
  ZN_SERVER_FEATURES_COMPACT_STATISTICS = 11,
  ZN_SERVER_FEATURES_MUNGE = 12,
  ZN_SERVER_FEATURES_QUERY_BLOB_LENGTH = 13,
  ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS = 14,
  ZN_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS = 15,
  ZN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS = 16,
  ZN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE = 17,
  ZN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH = 18,
  ZN_SERVER_FEATURES_TERMINATE = 19,
  ZN_SERVER_FEATURES_SNAPSHOT = 20,
  ZN_SERVER_FEATURES_REPLICATE_PULL = 21,
  ZN_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL = 22,
  ZN_SERVER_FEATURES_DUMP_BLOBS_REPORT = 23,
};

struct zn_server_features {
  u32 mag1;
  hx_bitmap_t* bitmap;  // 24 bits
  rope* list;           // the names the server sent, or NULL
  u32 mag2;
};

// A version-table row: a pattern (255 in a byte is a wildcard; a top byte
// of 0xFF a wildcard release type) and its mask of bits 0-23.
struct zn_server_features_version_row {
  u64 pattern;
  u32 mask;
  u32 zero;
};
// The 98 version rows and the 9 fallback rows, searched in order.
const zn_server_features_version_row* zn_server_features_version_table(u64* count);
const zn_server_features_version_row* zn_server_features_fallback_table(u64* count);

// From `list` when given (names compared without case, blanks inside
// elements ignored, unknown names ignored), else from `version`.
zn_server_features* zn_server_features_create(log_object* log, u32 version, const char* list);
// Asserts "Server feature is NULL.", "Server feature MAG1.", "Server
// feature MAG2.".
void zn_server_features_check(const zn_server_features* set);
bool zn_server_features_has(const zn_server_features* set, u32 bit);
// The received list itself, else the set bits' names joined by ','.
rope* zn_server_features_to_text(const zn_server_features* set);
bool zn_server_features_from_list(const zn_server_features* set);
zn_server_features* zn_server_features_duplicate(const zn_server_features* set, log_object* log);
// Features this process withholds from what the library offers (bits of
// ZN_SERVER_FEATURES_*, set before a server starts; 0 by default): a
// simulator that plays an older server. The offer below leaves them out.
void zn_server_features_withhold(u32 mask);
u32 zn_server_features_withheld();
// The bit of a feature named by its wire name, by that name without its
// "ZN_SERVER_FEATURES_" prefix (case ignored), or by its bit number;
// false when nothing is named.
bool zn_server_features_bit_of(const char* name, u32* bit);
// The names of the features this library offers, joined by ','.
rope* zn_server_features_client_list();
// The bytes of a bitmap with the offered features' bits set.
rope* zn_server_features_client_bitmap();
void zn_server_features_destroy(zn_server_features* set);
// The wire name of a feature bit (NULL above 23).
const char* zn_server_features_name(u32 bit);

#endif
