// ZNP: the block protocol that sends hashes first and only the blocklets
// the server lacks. Its version numbers and names, the protocol error, the
// blocklet parser a connection's settings ask for, the transfer values the
// ZNP4 flows publish on observe objects and the BLOB properties record. The
// ZNP4 messages themselves are in znp4/zn_znp4_msg.h.
//
// The BLOB-properties lookup and the hash batch hand-off reach the session
// handle and the parsed store; they come with those.
#ifndef ZARNEL_CLIENT_ZN_ZNP_H
#define ZARNEL_CLIENT_ZN_ZNP_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct blocklet_parser;
struct hx_observe_t;
struct zn_settings;

enum : u32 {
  ZN_ZNP_VERSION_NONE = 0,
  ZN_ZNP_VERSION_4 = 4,
  ZN_ZNP_VERSION_UNKNOWN = 0x7fffffff,
};

// Indexes of the transfer values.
enum : u32 {
  ZN_ZNP_OBSERVE_TAG = 0,
  ZN_ZNP_OBSERVE_PRE_DEDUP_SIZE = 1,
  ZN_ZNP_OBSERVE_PRE_DEDUP_TX = 2,
  ZN_ZNP_OBSERVE_ACTUAL_TX = 3,
  ZN_ZNP_OBSERVE_ACTUAL_RX = 4,
  ZN_ZNP_OBSERVE_VERSION = 5,
  ZN_ZNP_OBSERVE_COUNT = 6,
};

// The differencing protocols a server of this build offers in
// SelectDifference, in the order and form of the offer.
inline constexpr const char* ZN_ZNP_DIFFERENCE_LIST = "None,ZNP4";

bool zn_znp_version_is_valid(u32 version);
// "None", "ZNP4", "Unknown"; any other value asserts "Unrecognised ZNP
// version" (only results of zn_znp_version_parse may reach it).
const char* zn_znp_version_name(u32 version);
// "None" -> 0 and "ZNP4" -> 4 (case ignored), true; anything else
// (NULL included) -> ZN_ZNP_VERSION_UNKNOWN, false.
bool zn_znp_version_parse(const char* text, u32* version);
// Code 10021: "Internal reference #%s." (reference, or "6C1F8A98") and
// "Error detected in the ZNP protocol.".
u64 zn_znp_protocol_error(const char* reference);
// The parser of BlockletParser with its lengths from the settings; the
// caller destroys it.
blocklet_parser* zn_znp_create_blocklet_parser(const zn_settings* settings);

// The description of a transfer value ("BLOB Tag" ... "ZNP version").
const char* zn_znp_observe_description(u32 index);
// Asserts "Invalid observation." for an index above 5.
void zn_znp_observe_set(hx_observe_t* observe, const char* value, u32 index);
// The tag's hex text, or "Unavailable" for a NULL tag.
void zn_znp_observe_set_tag(hx_observe_t* observe, const u8* tag, u64 width);
void zn_znp_observe_set_start_time(hx_observe_t* observe);
// Removes the seven values; the first error is returned, later ones freed.
u64 zn_znp_observe_remove_all(hx_observe_t* observe);

// The BLOB properties the ZNP4 source reports.
struct zn_znp_blob_properties {
  char tag[65];  // hex text of up to 32 tag bytes
  u32 reference_count;
  u64 length;
  u32 header_flags;
  u8 lookup;
};

#endif
