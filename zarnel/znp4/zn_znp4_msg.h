// ZNP4 messages: the record of every message kind, its writer and its
// reader, for versions 2 to 5; the greeting on channel 0, the client
// version (402) and server configuration (401), cancel, the error message
// (701) and the pull request and reply. Includes the framing
// (zn_znp4_frame.h), whose numbers, limits and rules on peer input hold for
// every reader here.
//
// Writers take the transaction and channel, write the header and fields
// and return an error stack; they do not flush unless said. Readers either
// read the header themselves (named below: "reads the header") or take the
// command and payload length of a header their caller read and dispatched
// on. Every reader consumes exactly the bytes its peer sent for a
// well-formed message.
//
// Records open and close with guard words (the values are the ZN_KIND_ of
// the kind and a second constant); their check functions assert "NULL ...",
// "MAG1 ...", "MAG2 ..." style texts. Fields are public: a caller may move
// an owned pointer out of a record by setting the field to NULL.
// Initialise sets a record up empty; finalise frees what it owns and
// writes the destroyed guard words. A reader fills a record the caller
// initialised (anything it held before is freed first); on failure the
// record is left empty.
//
// Thread safety: none beyond the transaction's.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_MSG_H
#define ZARNEL_ZNP4_ZN_ZNP4_MSG_H

#include "halvex/foundation/hx_types.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/znp4/zn_znp4_frame.h"

struct array_t;
struct log_object;
struct zn_statistics;

// ------------------------------------------------------------------ menu request (101/104)

inline constexpr u32 ZN_ZNP4_MENU_REQUEST_MAG1 = ZN_KIND_ZNP_4_MENU_REQUEST;  // 0x69BBFA24
inline constexpr u32 ZN_ZNP4_MENU_REQUEST_MAG2 = 0x33D5120C;

// Payload: u16 flags; u32 first index; u32 count N; u64 BLOB length so
// far; tag field; N full entries. Declared 18 + tag + entries.
struct zn_znp4_menu_request {
  u32 mag1;            // ZN_ZNP4_MENU_REQUEST_MAG1
  u16 flags;           // ZN_ZNP4_MENU_*
  u64 first_index;     // index of the menu's first blocklet in the BLOB (u32 on the wire)
  array_t* blocklets;  // zn_parsed_blocklet elements, owned (their data is not)
  zn_blob_tag* tag;    // owned, or NULL
  u64 blob_length;     // BLOB length so far
  u32 mag2;            // ZN_ZNP4_MENU_REQUEST_MAG2
};

// Empty: flags 0, a new empty blocklet array, no tag.
void zn_znp4_menu_request_initialise(zn_znp4_menu_request* r);
// Frees the array and the tag; complements the guard words.
void zn_znp4_menu_request_finalise(zn_znp4_menu_request* r);
// "NULL menu request.", "MAG1 menu request.", "MAG2 menu request.".
void zn_znp4_menu_request_check(const zn_znp4_menu_request* r);
u64 zn_znp4_menu_request_count(const zn_znp4_menu_request* r);
// Element i of the blocklets (valid until the array changes).
zn_parsed_blocklet* zn_znp4_menu_request_get(const zn_znp4_menu_request* r, u64 i);
// Appends a copy of *b.
void zn_znp4_menu_request_append(zn_znp4_menu_request* r, const zn_parsed_blocklet* b);
// Replaces the tag with a copy of bytes (width 0 or NULL bytes: none).
void zn_znp4_menu_request_set_tag(zn_znp4_menu_request* r, const u8* bytes, u64 width);
// Empties the blocklets and drops the tag (the array is kept).
void zn_znp4_menu_request_clear(zn_znp4_menu_request* r);
// The declared payload length of the record sent as `command`.
u64 zn_znp4_menu_request_size(const zn_znp4_menu_request* r, u32 command);

// Writes 101 below version 3, else 104. *data_length (may be NULL) gets the
// sum of the entries' data lengths (compressed length when compressed).
// Asserts "Conflicting menu flags." for flags 1 and 6 together and "Empty
// menu without finish or tag." for an empty menu without either. Logs
// "Menu request write [%u at %lu]".
u64 zn_znp4_menu_request_write(const zn_znp4_menu_request* r, u32 version, transact_t* t, u16 ch,
                               log_object* log, u64* data_length);
// Reads the payload of a 101 or 104 (another command: "Unexpected command
// received."). Refuses (10031) flags 1 and 6 together, a count above the
// limit or the payload, and every entry fault of the framing; an empty
// menu without flag 1 or 6 is "Inconsistent ZNP4 menu state. No flag set
// on empty menu." (10022). Logs "Menu request read [%u at %u]".
u64 zn_znp4_menu_request_read(zn_znp4_menu_request* r, u32 command, u32 length, transact_t* t,
                              u16 ch, log_object* log);

// ------------------------------------------------------------------ menu reply (103)

inline constexpr u32 ZN_ZNP4_MENU_REPLY_MAG1 = ZN_KIND_ZNP_4_MENU_REPLY;  // 0x0BC0F16D
inline constexpr u32 ZN_ZNP4_MENU_REPLY_MAG2 = 0x6647632B;
inline constexpr u32 ZN_ZNP4_MENU_REPLY_DEAD1 = 0xF43F0E92;
inline constexpr u32 ZN_ZNP4_MENU_REPLY_DEAD2 = 0x99B89CD4;

// Payload: u16 flags (bit 0 end); error block; u32 first index; u32 count
// N; N x {u8 present, u64 cluster}; tag field; u64 input bytes; u64 unique
// bytes before compression; u64 unique bytes after compression. Declared
// L + 9N + 34 + tag.
struct zn_znp4_menu_reply {
  u32 mag1;                            // ZN_ZNP4_MENU_REPLY_MAG1
  u8 end;                              // the menu finished the BLOB
  u64 first_index;                     // of the menu answered
  u64 count;                           // entries answered (written from entries[0..count))
  array_t* entries;                    // zn_znp4_match_entry elements, owned
  zn_blob_tag* tag;                    // owned, or NULL
  u64 error;                           // owned error stack, or 0
  zn_operation_statistics statistics;  // the target's; valid when received
  u32 mag2;                            // ZN_ZNP4_MENU_REPLY_MAG2
};

void zn_znp4_menu_reply_initialise(zn_znp4_menu_reply* r);
// Frees entries, tag and error; writes the DEAD guard words.
void zn_znp4_menu_reply_finalise(zn_znp4_menu_reply* r);
// "NULL menu reply.", "MAG1 menu reply.", "MAG2 menu reply.".
void zn_znp4_menu_reply_check(const zn_znp4_menu_reply* r);
// The declared payload length.
u64 zn_znp4_menu_reply_size(const zn_znp4_menu_reply* r);
// Writes 103: present = 1 for ZN_ZNP4_MATCH_PRESENT; the cluster for
// present and flagged entries, else 0; the three statistics always (0 when
// not valid). Asserts "Missing BLOB tag." for end without error and tag,
// and a count above the entries. Logs "Menu reply write [%lu at %lu]".
u64 zn_znp4_menu_reply_write(const zn_znp4_menu_reply* r, transact_t* t, u16 ch, log_object* log);
// Reads the header (103 only) and the payload: present 1 becomes
// ZN_ZNP4_MATCH_PRESENT, anything else ZN_ZNP4_MATCH_MISSING, the cluster
// its low 32 bits; the statistics only when more than 23 bytes follow the
// tag field (then valid). A reply with end, no error and no tag is handed
// over as it came. Logs "Menu reply read [%lu at %lu]", or "Error reading
// menu reply" on failure.
u64 zn_znp4_menu_reply_read(zn_znp4_menu_reply* r, transact_t* t, u16 ch, log_object* log);

// ------------------------------------------------------------------ blocklet request (201/203)

inline constexpr u32 ZN_ZNP4_BLOCKLET_REQUEST_MAG1 = ZN_KIND_ZNP_4_BLOCKLET_REQUEST;  // 0xEA2C3574
inline constexpr u32 ZN_ZNP4_BLOCKLET_REQUEST_MAG2 = 0xBA4B5541;

// Payload: u16 flags; tag field (the menu's); u32 count N (at least 1); N
// hash entries. Declared 6 + tag + entries.
struct zn_znp4_blocklet_request {
  u32 mag1;            // ZN_ZNP4_BLOCKLET_REQUEST_MAG1
  u8 bit1;             // request flag bit 1
  u8 bit0;             // request flag bit 0
  u8 compressed;       // request flag bit 2: compressed data accepted
  zn_blob_tag* tag;    // the menu's tag, or NULL
  array_t* blocklets;  // zn_parsed_blocklet elements
  u32 mag2;            // ZN_ZNP4_BLOCKLET_REQUEST_MAG2
};

// Guard words, the three flag bits of `flags`, tag and blocklets as given
// (the record takes them; release frees them).
void zn_znp4_blocklet_request_initialise(zn_znp4_blocklet_request* r, u16 flags, zn_blob_tag* tag,
                                         array_t* blocklets);
// Frees the tag and the blocklets and sets them to NULL.
void zn_znp4_blocklet_request_release(zn_znp4_blocklet_request* r);
// Zeroes flags, tag and blocklets without freeing (the guards stay).
void zn_znp4_blocklet_request_clear(zn_znp4_blocklet_request* r);
void zn_znp4_blocklet_request_check(const zn_znp4_blocklet_request* r);
// The u16 flags of the record.
u16 zn_znp4_blocklet_request_flags(const zn_znp4_blocklet_request* r);

// Writes a hash entry for every blocklet of r from first_index on whose
// match state (entries, zn_znp4_match_entry elements parallel to the
// blocklets) is not ZN_ZNP4_MATCH_PRESENT, as 201 below version 3, else
// 203, and flushes the channel. *count gets their number; with none,
// nothing is written. Logs "Blocklet request write [%u]".
u64 zn_znp4_blocklet_request_write(const zn_znp4_blocklet_request* r, u32 version, transact_t* t,
                                   u16 ch, u64 first_index, const array_t* entries, log_object* log,
                                   u64* count);
// Reads the header (201 or 203) and the payload into r (initialised by the
// caller; a previous tag and blocklets are released). A count of 0 is
// 10031. Logs "Blocklet request read [%u]".
u64 zn_znp4_blocklet_request_read(zn_znp4_blocklet_request* r, transact_t* t, u16 ch,
                                  log_object* log);
// The same after the caller read the header.
u64 zn_znp4_blocklet_request_read_payload(zn_znp4_blocklet_request* r, u32 command, u32 length,
                                          transact_t* t, u16 ch, log_object* log);

// ------------------------------------------------------------------ blocklet reply (202/204)

inline constexpr u32 ZN_ZNP4_BLOCKLET_REPLY_MAG1 = ZN_KIND_ZNP_4_BLOCKLET_REPLY;  // 0x9139A600
inline constexpr u32 ZN_ZNP4_BLOCKLET_REPLY_MAG2 = 0x4D695882;

// Payload: u16 reply flags; error block; one full entry; without error the
// data (compressed length bytes when compressed, else length). Declared
// 2 + L + entry + data.
struct zn_znp4_blocklet_reply {
  u32 mag1;                      // ZN_ZNP4_BLOCKLET_REPLY_MAG1
  u16 flags;                     // zn_znp4_blocklet_reply_flags of the request's
  u64 error;                     // owned error stack, or 0
  zn_parsed_blocklet* blocklet;  // borrowed; the reader sets its data pointer
  u32 mag2;                      // ZN_ZNP4_BLOCKLET_REPLY_MAG2
};

void zn_znp4_blocklet_reply_initialise(zn_znp4_blocklet_reply* r, u16 flags, u64 error,
                                       zn_parsed_blocklet* blocklet);
// Frees the error (the blocklet is not the record's).
void zn_znp4_blocklet_reply_finalise(zn_znp4_blocklet_reply* r);
void zn_znp4_blocklet_reply_check(const zn_znp4_blocklet_reply* r);
// Bytes of data the reply carries (0 with an error).
u64 zn_znp4_blocklet_reply_data_length(const zn_znp4_blocklet_reply* r);
// Writes 202 below version 3, else 204; without error the data follows
// (the blocklet's data must then be set). With statistics, counts
// ZN_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE and
// ZN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT. Logs "Blocklet reply write".
u64 zn_znp4_blocklet_reply_write(const zn_znp4_blocklet_reply* r, u32 version, transact_t* t,
                                 u16 ch, zn_statistics* statistics, log_object* log);
// Reads a header that must be 202 or 204 ("Unexpected command received.").
u64 zn_znp4_blocklet_reply_read_header(transact_t* t, u16 ch, u32* command, u32* length);
// Reads the payload: flags, error block (into r->error), the entry into
// *r->blocklet and, without error, the data into buffer, to which the
// blocklet's data then points. Data longer than buffer_size is
// "Replication settings mismatch" (10031), data that ends early "Timeout
// waiting for blocklet data." (10031). With statistics counts
// ZN_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE and
// ZN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED. Logs "Blocklet reply
// read".
u64 zn_znp4_blocklet_reply_read(zn_znp4_blocklet_reply* r, u8* buffer, u64 buffer_size,
                                transact_t* t, u16 ch, zn_statistics* statistics, log_object* log,
                                u32 command, u32 length);

// ------------------------------------------------------------------ tag request (1) and reply (2)

inline constexpr u32 ZN_ZNP4_TAG_REQUEST_MAG1 = ZN_KIND_ZNP_4_TAG_REQUEST;  // 0x257F70DC
inline constexpr u32 ZN_ZNP4_TAG_REQUEST_MAG2 = 0xA4DB34AD;

// Payload: u16 flags; tag field; u64 BLOB length; u32 references to add.
// Declared tag + 14.
struct zn_znp4_tag_request {
  u32 mag1;             // ZN_ZNP4_TAG_REQUEST_MAG1
  u16 flags;            // ZN_ZNP4_TAG_SOURCE_CORRUPT
  zn_blob_tag* tag;     // owned, or NULL (a request without a tag)
  u64 blob_length;      //
  u32 reference_count;  // references to add on the target
  u32 mag2;             // ZN_ZNP4_TAG_REQUEST_MAG2
};
void zn_znp4_tag_request_initialise(zn_znp4_tag_request* r);
void zn_znp4_tag_request_finalise(zn_znp4_tag_request* r);
void zn_znp4_tag_request_check(const zn_znp4_tag_request* r);
u64 zn_znp4_tag_request_write(const zn_znp4_tag_request* r, transact_t* t, u16 ch);
// Reads the header (1 only) and the payload.
u64 zn_znp4_tag_request_read(zn_znp4_tag_request* r, transact_t* t, u16 ch);

inline constexpr u32 ZN_ZNP4_TAG_REPLY_MAG1 = ZN_KIND_ZNP_4_TAG_REPLY;  // 0x2EA6B14B
inline constexpr u32 ZN_ZNP4_TAG_REPLY_MAG2 = 0x4E194F4F;
inline constexpr u32 ZN_ZNP4_TAG_REPLY_DEAD1 = 0xD1594EB4;
inline constexpr u32 ZN_ZNP4_TAG_REPLY_DEAD2 = 0xB1E6B0B0;

// Payload: tag field; u16 result (ZN_ZNP4_TAG_*); error block. Declared
// tag + L + 2.
struct zn_znp4_tag_reply {
  u32 mag1;          // ZN_ZNP4_TAG_REPLY_MAG1
  zn_blob_tag* tag;  // owned, or NULL
  u32 result;        // ZN_ZNP4_TAG_*
  u64 error;         // owned error stack, or 0
  u32 mag2;          // ZN_ZNP4_TAG_REPLY_MAG2
};
void zn_znp4_tag_reply_initialise(zn_znp4_tag_reply* r);
// Frees tag and error; writes the DEAD guard words.
void zn_znp4_tag_reply_finalise(zn_znp4_tag_reply* r);
// "NULL object.", "Magic 1.", "Magic 2.".
void zn_znp4_tag_reply_check(const zn_znp4_tag_reply* r);
u64 zn_znp4_tag_reply_write(const zn_znp4_tag_reply* r, transact_t* t, u16 ch);
// Reads the header (2 only) and the payload.
u64 zn_znp4_tag_reply_read(zn_znp4_tag_reply* r, transact_t* t, u16 ch);

// ------------------------------------------------------------------ stitch request (501) and reply
// (502)

inline constexpr u32 ZN_ZNP4_STITCH_REQUEST_MAG1 = ZN_KIND_ZNP_4_STITCH_REQUEST;  // 0x464BACF5
inline constexpr u32 ZN_ZNP4_STITCH_REQUEST_MAG2 = 0xBA5AE316;

// Payload: u16 flags (bit 0); tag field (the existing BLOB); u64 offset;
// u64 length. Declared tag + 18.
struct zn_znp4_stitch_request {
  u32 mag1;         // ZN_ZNP4_STITCH_REQUEST_MAG1
  u32 flag;         // bit 0 of the flags
  zn_blob_tag tag;  // inline; width 0 when the request had none
  u64 offset;       // in the existing BLOB
  u64 length;       //
  u32 mag2;         // ZN_ZNP4_STITCH_REQUEST_MAG2
};
// width 0 / NULL bytes: no tag.
void zn_znp4_stitch_request_initialise(zn_znp4_stitch_request* r, u32 flag, const u8* tag,
                                       u64 width, u64 offset, u64 length);
void zn_znp4_stitch_request_check(const zn_znp4_stitch_request* r);
u64 zn_znp4_stitch_request_write(const zn_znp4_stitch_request* r, transact_t* t, u16 ch);
// Reads the payload of a 501 (the caller read the header): fewer than 19
// bytes is "The package size %u is too small. Should at least be %u.",
// fields past the payload "The package size %u is too small." (10031).
u64 zn_znp4_stitch_request_read(zn_znp4_stitch_request* r, u32 length, transact_t* t, u16 ch);

inline constexpr u32 ZN_ZNP4_STITCH_REPLY_MAG1 = ZN_KIND_ZNP_4_STITCH_REPLY;  // 0x0AF730A0
inline constexpr u32 ZN_ZNP4_STITCH_REPLY_MAG2 = 0x6E91650C;
inline constexpr u32 ZN_ZNP4_STITCH_REPLY_DEAD1 = 0xF508CF5F;
inline constexpr u32 ZN_ZNP4_STITCH_REPLY_DEAD2 = 0x916E9AF3;

// Payload: u64 length stitched; u16 flags (bit 0); error block. Declared
// L + 10.
struct zn_znp4_stitch_reply {
  u32 mag1;    // ZN_ZNP4_STITCH_REPLY_MAG1
  u64 length;  // stitched
  u32 flag;    // bit 0 of the flags
  u64 error;   // owned error stack, or 0
  u32 mag2;    // ZN_ZNP4_STITCH_REPLY_MAG2
};
void zn_znp4_stitch_reply_initialise(zn_znp4_stitch_reply* r);
// Frees the error; writes the DEAD guard words.
void zn_znp4_stitch_reply_finalise(zn_znp4_stitch_reply* r);
void zn_znp4_stitch_reply_check(const zn_znp4_stitch_reply* r);
u64 zn_znp4_stitch_reply_write(const zn_znp4_stitch_reply* r, transact_t* t, u16 ch);
// Reads the header (502 only, at least 14 bytes; the same two texts as the
// request) and the payload.
u64 zn_znp4_stitch_reply_read(zn_znp4_stitch_reply* r, transact_t* t, u16 ch);

// ------------------------------------------------------------------ cancel (301, 302)

// Writes 301 with the reason (0: a plain cancel; the stack stays the
// caller's) on channel 4, flushes, waits up to wait_us for channel 4 to
// hold data ("Timeout waiting for cancel reply.", 10031; a channel 4 that
// ends first is "Unexpected EOC", 10031), then reads a header: success
// only for {302, 0}, else "Unexpected command received.". Data arriving on
// other channels meanwhile stays queued.
u64 zn_znp4_cancel_wait(transact_t* t, u64 reason, i32 wait_us, log_object* log);
// The same for a source with menus outstanding: up to `replies` menu
// replies (103) the server wrote before it read the cancel are read and
// dropped on the way to the 302.
u64 zn_znp4_cancel_wait_after_replies(transact_t* t, u64 reason, i32 wait_us, u64 replies,
                                      log_object* log);
// zn_znp4_cancel_wait with ZN_ZNP4_CANCEL_WAIT_US.
u64 zn_znp4_cancel(transact_t* t, u64 reason, log_object* log);
// Reads the error block of a 301 whose header the caller read: *reason
// gets the source's stack (0 for a plain cancel).
u64 zn_znp4_cancel_request_read(transact_t* t, u16 ch, u32 length, u64* reason);
// Writes {302, 0} (no flush).
u64 zn_znp4_write_cancel_reply(transact_t* t, u16 ch);

// ------------------------------------------------------------------ greeting (channel 0)

inline constexpr const char* ZN_ZNP4_SERVER_NAME = "ZNP4Server";  // transaction 43
inline constexpr const char* ZN_ZNP4_SOURCE_NAME = "ZNP4Source";  // transaction 50
inline constexpr const char* ZN_ZNP4_GREETING_PREFIX = "ZNP4Server_V";
inline constexpr const char* ZN_ZNP4_CANCELLED = "Cancelled";

// Writes the transaction name with end-of-channel on channel 0.
u64 zn_znp4_write_name(transact_t* t, const char* name);
// Writes "ZNP4Server_V" and the version in decimal with end-of-channel on
// channel 0.
u64 zn_znp4_write_greeting(transact_t* t, u32 version);
// Writes "Cancelled" with end-of-channel on channel 0; a failure is logged
// (log may be NULL), not returned.
void zn_znp4_write_cancelled(transact_t* t, log_object* log);
// Waits for end-of-channel on channel 0 and reads the greeting: more than
// 128 bytes is 10031 "ZNP4 greeting longer than %lu bytes."; "ZNP4Server_V"
// (case ignored) and a decimal u16 gives *version (a malformed number is
// code ES_NO_CODE); "Cancelled" (case ignored) is "ZNP4 cancelled by target
// server" (10017); anything else "Incompatible ZNP4 version \"%s\"."
// (10031). Channel 0 is not reset.
u64 zn_znp4_read_greeting(transact_t* t, u16* version);

// ------------------------------------------------------------------ client version (402), server
// configuration (401)

// 402: u32 options (ZN_ZNP4_OPTION_*), u16 highest version. Declared 6.
u64 zn_znp4_write_version(transact_t* t, u16 ch, u32 options, u16 version);
// Reads the header (402 only) and the payload: at least 4 bytes ("The
// package size %u is too small. Should at least be %u.", with 4); version
// 2 when the u16 is absent; any rest is discarded.
u64 zn_znp4_read_version(transact_t* t, u16 ch, u32* options, u16* version);
// The version both sides speak: min(peer, ZN_ZNP4_VERSION_MAX).
u32 zn_znp4_version_in_use(u32 peer_version);

// 401: u32 pending menu count, u32 menu count, u32 compressed-block header
// version. Declared 12.
u64 zn_znp4_write_server_configuration(transact_t* t, u16 ch, u32 pending, u32 menu_count,
                                       u32 header_version);
// Reads the header (401 only) and the payload: fewer than 8 bytes is "The
// package size %u is too small. Should at least be %u." (with 8); the
// header version is read only from a payload of 12 bytes or more, else
// *header_version keeps the caller's default; any rest is discarded.
u64 zn_znp4_read_server_configuration(transact_t* t, u16 ch, u32* pending, u32* menu_count,
                                      u32* header_version);
// What a client may take from 401: a menu count outside 1 to 32768 and a
// header version of 0 or 1 are 10031; a header version of 4 or more
// becomes 2. The pending menu count is not looked at.
u64 zn_znp4_check_server_configuration(u32 menu_count, u32* header_version);

// ------------------------------------------------------------------ error (701), pull (601, 602)

// 701 with an error block (es 0: no error).
u64 zn_znp4_write_error(transact_t* t, u16 ch, u64 es);

// Options of 601 (u32).
enum : u32 { ZN_ZNP4_PULL_SKIP_COMPRESSION = 0x01 };

// 601: u32 options; u16 highest version; u32 pending menu count; u32 menu
// count; u64 compression set accepted; tag field. Declared tag + 22.
struct zn_znp4_pull_request {
  u32 options;          // ZN_ZNP4_PULL_SKIP_COMPRESSION
  u16 version;          // highest version of the puller
  u32 pending;          // pending menu count
  u32 menu_count;       //
  u64 compression_set;  // bit k - 1 for compression id k
  zn_blob_tag* tag;     // the BLOB to pull; owned by the record's holder, or NULL
};
u64 zn_znp4_write_pull_request(transact_t* t, u16 ch, const zn_znp4_pull_request* r);
// Reads the header (601 only; at least 23 bytes, "Not enough bytes in pull
// request.", 10031) and the payload; r->tag receives a new tag or NULL.
u64 zn_znp4_read_pull_request(transact_t* t, u16 ch, zn_znp4_pull_request* r);
// 602: u32 flags (ZN_ZNP4_PULL_SKIPPED_FILTER), u16 version in use.
u64 zn_znp4_write_pull_reply(transact_t* t, u16 ch, u32 flags, u16 version);
// Reads a header: 602 needs 6 bytes ("Not enough bytes in pull reply.");
// 701 needs 4 ("Not enough bytes in ZNP4 error command.") and its carried
// error is returned (a 701 without error gives 0 and version 0); another
// command is skipped and leaves *version 0.
u64 zn_znp4_read_pull_reply(transact_t* t, u16 ch, u32* flags, u16* version);

#endif
