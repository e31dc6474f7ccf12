// ZNP4 framing: the numbers of the protocol (channels, commands, versions,
// flags, match states, menu results, limits), the 8-byte message header,
// counted payload reading, and the pieces every message is built from: the
// tag field, the error block, the full blocklet entry and the hash entry.
//
// Wire: every integer is big-endian; texts are raw bytes without a
// terminator. A message is a header {u32 command, u32 payload length} and
// the payload on one channel.
//
// Counted sizes. The payload length a writer declares is the sum of the
// counted sizes of its pieces, and a reader subtracts the counted size of
// every piece it reads, then discards what is left. Counted sizes equal
// the bytes sent except in two places, which both peers count alike:
//   - an error block of L + 4 bytes counts L;
//   - a blocklet entry of 101, 201 and 202 counts 2 more than its bytes
//     (in 104, 203 and 204 it counts exactly its bytes).
//
// Peer input is never an assertion. Every reader here refuses, with code
// ZN_ERROR_ZNP4_PROTOCOL (10031): a piece whose counted size exceeds what
// is left of the payload ("Incorrect bytes read ZNP4 message."), a tag or
// hash wider than 32 bytes, an entry length shorter than its fields, an
// entry count above ZN_ZNP4_MENU_COUNT_MAX or above what the payload can
// hold (checked before anything is allocated from it), a hash, tag or text
// that ends early. A failure of the transaction package is returned as the
// package gave it. After such a failure the channel's position within the
// payload is unspecified: the caller ends the transfer. Refusals of a
// message that is well framed (menu flags that conflict or are missing, an
// invalid blocklet) come after the whole message was read, so the channel
// stays in step for the next message.
//
// Results: every u64 is an error stack (0 for success) owned by the caller.
//
// Thread safety: none beyond the transaction's: one thread at a time.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_FRAME_H
#define ZARNEL_ZNP4_ZN_ZNP4_FRAME_H

#include "halvex/foundation/hx_types.h"
#include "halvex/net/hx_transact.h"

struct log_object;
struct zn_blob_tag;
struct zn_parsed_blocklet;

// ------------------------------------------------------------------ channels

enum : u16 {
  ZN_ZNP4_CHANNEL_NAME = 0,      // transaction name, greeting, "Cancelled"
  ZN_ZNP4_CHANNEL_TAG = 3,       // 1, 2
  ZN_ZNP4_CHANNEL_MENU = 4,      // 101/104, 103, 301, 302, 501, 502
  ZN_ZNP4_CHANNEL_BLOCKLET = 5,  // 201/203, 202/204
  ZN_ZNP4_CHANNEL_CONTROL = 6,   // 401, 402, 601, 602, 701
};

// ------------------------------------------------------------------ commands

enum : u32 {
  ZN_ZNP4_TAG_REQUEST = 1,
  ZN_ZNP4_TAG_REPLY = 2,
  ZN_ZNP4_MENU_REQUEST_V2 = 101,  // version 2: entries count 2 more
  ZN_ZNP4_MENU_REPLY = 103,
  ZN_ZNP4_MENU_REQUEST_V3 = 104,  // version 3 on: exact counting
  ZN_ZNP4_BLOCKLET_REQUEST_V2 = 201,
  ZN_ZNP4_BLOCKLET_REPLY_V2 = 202,
  ZN_ZNP4_BLOCKLET_REQUEST_V3 = 203,
  ZN_ZNP4_BLOCKLET_REPLY_V3 = 204,
  ZN_ZNP4_CANCEL_REQUEST = 301,
  ZN_ZNP4_CANCEL_REPLY = 302,
  ZN_ZNP4_SERVER_CONFIGURATION = 401,
  ZN_ZNP4_CLIENT_VERSION = 402,
  ZN_ZNP4_STITCH_REQUEST = 501,
  ZN_ZNP4_STITCH_REPLY = 502,
  ZN_ZNP4_PULL_REQUEST = 601,
  ZN_ZNP4_PULL_REPLY = 602,
  ZN_ZNP4_ERROR = 701,
};

// ------------------------------------------------------------------ versions

enum : u32 {
  ZN_ZNP4_VERSION_MIN = 2,      // a client that sends no 402
  ZN_ZNP4_VERSION_EXACT = 3,    // 104, 203, 204 from here on; the client store's minimum
  ZN_ZNP4_VERSION_UPDATES = 4,  // tag matches answer 5 or 6 instead of 1
  ZN_ZNP4_VERSION_OPTIONS = 5,  // 402's skip compression and skipped filter count
  ZN_ZNP4_VERSION_MAX = 5,      // what this side offers and accepts
};

// The command of a menu request, blocklet request or blocklet reply at a
// version (101/201/202 below 3, else 104/203/204).
u32 zn_znp4_menu_request_command(u32 version);
u32 zn_znp4_blocklet_request_command(u32 version);
u32 zn_znp4_blocklet_reply_command(u32 version);
// True for 101, 201 and 202, whose entries count 2 more than their bytes.
bool zn_znp4_command_counts_extra(u32 command);

// ------------------------------------------------------------------ flags

// Menu flags (u16 of 101/104).
enum : u16 {
  ZN_ZNP4_MENU_OPEN = 0x01,                // first menu of the stream
  ZN_ZNP4_MENU_FINISH = 0x02,              // last menu: finalise the BLOB
  ZN_ZNP4_MENU_SKIP_COMPRESSION = 0x04,    //
  ZN_ZNP4_MENU_COMPRESSED_ENABLED = 0x08,  // the target may ask for compressed data
  ZN_ZNP4_MENU_STORE = 0x10,               // without it the menu only asks for matches
  ZN_ZNP4_MENU_SKIPPED_FILTER = 0x20,      //
  ZN_ZNP4_MENU_TAG = 0x40,                 // settle the tag without finalising
};

// Menu reply flags (u16 of 103).
enum : u16 { ZN_ZNP4_MENU_REPLY_END = 0x01 };

// Blocklet request flags (u16 of 201/203): bits 0 and 1 come back in the
// replies swapped (request bit 0 is reply bit 1, request bit 1 reply bit 0).
enum : u16 {
  ZN_ZNP4_BLOCKLET_REQUEST_BIT0 = 0x01,
  ZN_ZNP4_BLOCKLET_REQUEST_BIT1 = 0x02,
  ZN_ZNP4_BLOCKLET_COMPRESSED_ACCEPTED = 0x04,
};
// The reply flags that answer a request's flags.
u16 zn_znp4_blocklet_reply_flags(u16 request_flags);

// Options of 402 (u32).
enum : u32 {
  ZN_ZNP4_OPTION_SKIP_COMPACTION = 0x01,
  ZN_ZNP4_OPTION_SKIP_COMPRESSION = 0x02,  // counts from version 5
  ZN_ZNP4_OPTION_SKIPPED_FILTER = 0x04,    // counts from version 5
};

// Tag request flags (u16 of 1).
enum : u16 { ZN_ZNP4_TAG_SOURCE_CORRUPT = 0x01 };

// Tag results (u16 of 2).
enum : u16 {
  ZN_ZNP4_TAG_MATCHED = 1,              // version 3 or below
  ZN_ZNP4_TAG_NOT_PRESENT = 2,          // send the BLOB
  ZN_ZNP4_TAG_CORRUPT = 3,              // matched a corrupt BLOB: send it
  ZN_ZNP4_TAG_FAILED = 4,               // the error block says why
  ZN_ZNP4_TAG_MATCHED_UPDATED = 5,      // version 4 on, references added
  ZN_ZNP4_TAG_MATCHED_NOT_UPDATED = 6,  // version 4 on, references not added
};

// Stitch flags (501 and 502).
enum : u16 { ZN_ZNP4_STITCH_FLAG = 0x01 };

// Pull reply flags (u32 of 602).
enum : u32 { ZN_ZNP4_PULL_SKIPPED_FILTER = 0x01 };

// ------------------------------------------------------------------ match states and results

// Per menu entry, kept by the target and in a menu reply read by a client.
enum : u32 {
  ZN_ZNP4_MATCH_PRESENT = 0x0522AFDA,    // held; on the wire present = 1
  ZN_ZNP4_MATCH_MISSING = 0x0C2C63FE,    // data needed, stored as new
  ZN_ZNP4_MATCH_FLAGGED = 0x01406CC0,    // held with cluster-blocklet flag 2: data needed
  ZN_ZNP4_MATCH_UNCHECKED = 0x07A8114F,  // the matcher could not check: data needed
};

// One entry of a menu's match results.
struct zn_znp4_match_entry {
  u32 state;    // ZN_ZNP4_MATCH_*
  u32 cluster;  // holding cluster when matched, else 0
};

// The target's result for one menu.
enum : u32 {
  ZN_ZNP4_MENU_RESULT_NONE = 0,  // never used
  ZN_ZNP4_MENU_RESULT_SUCCESS = 1,
  ZN_ZNP4_MENU_RESULT_MATCH = 2,     // "Unable to match blocklet."
  ZN_ZNP4_MENU_RESULT_DATA = 3,      // "Unable to store data."
  ZN_ZNP4_MENU_RESULT_HASH = 4,      // "Unable to store hash."
  ZN_ZNP4_MENU_RESULT_RETRIEVE = 5,  // "Unable to retrieve blocklet."
  ZN_ZNP4_MENU_RESULT_PROTOCOL = 6,  // "Protocol error."
  ZN_ZNP4_MENU_RESULT_LENGTH = 7,    // "Unexpected BLOB length."
  ZN_ZNP4_MENU_RESULT_TAG = 8,       // "Unexpected BLOB tag."
  ZN_ZNP4_MENU_RESULT_FINALISE = 9,  // "Unable to finalise BLOB."
};
// The text of a failing result (NULL for success). 0 asserts "None"; an
// unknown value asserts "Parsing "Unknown" menu result".
const char* zn_znp4_menu_result_text(u32 result);
// Adds the result's text to es (REQUIRES es != 0); success adds nothing.
// Same assertions.
void zn_znp4_menu_result_add_error(u64 es, u32 result);

// ------------------------------------------------------------------ limits

inline constexpr u32 ZN_ZNP4_HEADER_SIZE = 8;
// The most entries of one menu, menu reply or blocklet request: the largest
// ZNP4MenuCount_ either side accepts.
inline constexpr u32 ZN_ZNP4_MENU_COUNT_MAX = 32768;
// The most greeting bytes a client reads.
inline constexpr u64 ZN_ZNP4_GREETING_MAX = 128;
// The widest hash and tag (the blocklet hash and BLOB tag maximum).
inline constexpr u64 ZN_ZNP4_WIDTH_MAX = 32;
// Defaults of the server configuration when 401 is absent or short.
inline constexpr u32 ZN_ZNP4_DEFAULT_PENDING_MENUS = 6;
inline constexpr u32 ZN_ZNP4_DEFAULT_MENU_COUNT = 1024;
inline constexpr u32 ZN_ZNP4_DEFAULT_HEADER_VERSION = 2;
// How long a cancel waits for its reply.
inline constexpr i32 ZN_ZNP4_CANCEL_WAIT_US = 90 * 1000 * 1000;

// Fixed parts of the entries: a full entry's length E is the hash width +
// 19 (+ 4 with the compressed length), a hash entry's the hash width + 14;
// each is preceded by its u16 E. A menu reply entry is 9 bytes.
inline constexpr u64 ZN_ZNP4_FULL_ENTRY_FIXED = 19;
inline constexpr u64 ZN_ZNP4_COMPRESSED_LENGTH_SIZE = 4;
inline constexpr u64 ZN_ZNP4_HASH_ENTRY_FIXED = 14;
inline constexpr u64 ZN_ZNP4_MENU_REPLY_ENTRY_SIZE = 9;

// ------------------------------------------------------------------ header and payload

u64 zn_znp4_write_header(transact_t* t, u16 ch, u32 command, u32 length);
// Waits for the 8 bytes; a channel that ends first is "Incorrect bytes
// read ZNP4 message." (10031).
u64 zn_znp4_read_header(transact_t* t, u16 ch, u32* command, u32* length);
// Discards rest bytes; a negative rest is "Incorrect bytes read ZNP4
// message." (10031), so is a channel that ends first.
u64 zn_znp4_skip_payload(transact_t* t, u16 ch, i64 rest);
// "Unexpected command received." (10031) naming the command.
u64 zn_znp4_unexpected_command(u32 command);
// "The package size %u is too small. Should at least be %u." (10031).
u64 zn_znp4_package_too_small(u32 length, u32 least);

// One payload being read: every read below first checks its counted size
// against `rest`.
struct zn_znp4_payload {
  transact_t* t;
  u16 ch;
  u32 command;  // decides the entries' counting
  i64 rest;     // counted bytes not yet read
};
void zn_znp4_payload_begin(zn_znp4_payload* p, transact_t* t, u16 ch, u32 command, u32 length);
u64 zn_znp4_payload_u8(zn_znp4_payload* p, u8* v);
u64 zn_znp4_payload_u16(zn_znp4_payload* p, u16* v);
u64 zn_znp4_payload_u32(zn_znp4_payload* p, u32* v);
u64 zn_znp4_payload_u64(zn_znp4_payload* p, u64* v);
// Exactly n bytes into buffer (NULL discards them).
u64 zn_znp4_payload_bytes(zn_znp4_payload* p, void* buffer, u64 n);
// Discards what is left (zn_znp4_skip_payload of rest).
u64 zn_znp4_payload_finish(zn_znp4_payload* p);

// An entry count read from a payload: refused above ZN_ZNP4_MENU_COUNT_MAX,
// or when count entries of at least least_counted bytes each cannot fit in
// what is left, before the caller allocates anything for them.
u64 zn_znp4_payload_check_count(const zn_znp4_payload* p, u64 count, u64 least_counted);

// ------------------------------------------------------------------ tag field

// u8 width W (0: no tag), then W bytes. Counted size W + 1.
u64 zn_znp4_tag_field_size(const zn_blob_tag* tag);
u64 zn_znp4_write_tag_field(transact_t* t, u16 ch, const zn_blob_tag* tag);
// *tag receives a new tag the caller destroys, or NULL for width 0. A
// width above 32 and a tag that ends early ("Timeout waiting BLOB tag.")
// are 10031.
u64 zn_znp4_payload_tag(zn_znp4_payload* p, zn_blob_tag** tag);
// The same into a caller's record (width 0 gives width 0).
u64 zn_znp4_payload_tag_into(zn_znp4_payload* p, zn_blob_tag* tag);

// ------------------------------------------------------------------ error block

// u32 L, u32 code, and when the error has text u32 text length and the
// text; L is 4 without text, else text length + 8; code 0 means no error.
// The counted size is L (the block takes L + 4 bytes).
u64 zn_znp4_error_block_size(u64 es);
u64 zn_znp4_write_error_block(transact_t* t, u16 ch, u64 es);
// *received gets the peer's stack (0 for code 0), owned by the caller. A
// code without text is an error too: code and "ZNP4 peer error %u without
// text.". A block whose L cannot hold its fields or exceeds what is left
// of the payload, or whose text runs past L or beyond 64 KiB, is 10031.
u64 zn_znp4_payload_error_block(zn_znp4_payload* p, u64* received);

// ------------------------------------------------------------------ blocklet entries

// E of a blocklet's full entry (hash width + 19, + 4 when compressed).
u64 zn_znp4_full_entry_length(const zn_parsed_blocklet* b);
// Counted size of an entry of length E in a command's payload: E + 4 for
// 101, 201 and 202, else E + 2.
u64 zn_znp4_entry_counted_size(u32 command, u64 entry_length);
// The full entry: E, flags (low 8 bits), hash width and hash, length,
// second length (input length for meta-data, else unfiltered length),
// position (pattern for pattern blocklets, else cluster), compressed length
// when compressed. A meta-data blocklet with an unfiltered length asserts
// "Unfiltered length is incorrect.".
u64 zn_znp4_write_full_entry(transact_t* t, u16 ch, const zn_parsed_blocklet* b);
// Reads one full entry into *b (data NULL), skipping bytes of E it does not
// use, and validates it as a parsed blocklet (that check's error is
// returned). Meta-data: unfiltered length 0, input length from the entry;
// else input length = length, unfiltered length from the entry. A hash
// that ends early is "Timeout waiting for blocklet hash." (10031).
u64 zn_znp4_payload_full_entry(zn_znp4_payload* p, zn_parsed_blocklet* b);
// The same without the parsed-blocklet check: *b holds the fields as they
// came, so a reader can take the rest of its message before refusing it.
u64 zn_znp4_payload_full_entry_fields(zn_znp4_payload* p, zn_parsed_blocklet* b);
// The hash entry: E = hash width + 14, hash width, hash, u32 length, u64
// cluster.
u64 zn_znp4_hash_entry_length(const zn_parsed_blocklet* b);
u64 zn_znp4_write_hash_entry(transact_t* t, u16 ch, const zn_parsed_blocklet* b);
// Reads one hash entry: length and input length = the entry's length,
// cluster = its low 32 bits, everything else 0; bytes of E past the fields
// are skipped.
u64 zn_znp4_payload_hash_entry(zn_znp4_payload* p, zn_parsed_blocklet* b);

#endif
