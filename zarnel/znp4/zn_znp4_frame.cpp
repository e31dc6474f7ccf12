/*
 * Reads and writes the pieces of ZNP4 messages on a transaction channel: header, blob tag, error
 * block and blocklet entries, all with big-endian numbers. A reader takes the header, starts a
 * zn_znp4_payload with its command and length, and pulls fields in wire order; each field is
 * charged against the payload's remaining count before its bytes are read, so a wrong inner length
 * cannot run into the next message. Finishing the payload discards what is left. The command stays
 * in the payload because some commands count two more bytes per entry than they send. Failures
 * come back as error stacks, with 0 for success.
 */
#include "zarnel/znp4/zn_znp4_frame.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

namespace {

constexpr const char* kIncorrectBytes = "Incorrect bytes read ZNP4 message.";
// Error texts read from a peer are bounded as every other peer text.
constexpr u64 kErrorTextLimit = 65536;

u64 protocol_error(const char* text) { return es_create(ZN_ERROR_ZNP4_PROTOCOL, "%s", text); }

void put_be16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
// Most significant byte first: 0x01020304 is stored as 01 02 03 04, since the shift goes 24, 16,
// 8, 0.
void put_be32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}
void put_be64(u8* p, u64 v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<u8>(v >> (56 - 8 * i));
}

// Reads exactly n bytes (NULL discards them); a channel that ends first is
// the protocol error `text`.
u64 read_exact(transact_t* t, u16 ch, void* buffer, u64 n, const char* text) {
  bool complete = false;
  u64 count = 0;
  const u64 es = tr_read_exact(t, ch, buffer, n, &complete, &count);
  if (es) return es;
  return complete ? 0 : protocol_error(text);
}

// Takes `counted` bytes of the payload's count, refusing to run past it.
u64 take(zn_znp4_payload* p, u64 counted) {
  // The sign is tested before the cast, since a negative count would turn into a huge unsigned one
  // and pass the comparison. On refusal the count is unchanged and nothing has been read.
  if (p->rest < 0 || static_cast<u64>(p->rest) < counted) return protocol_error(kIncorrectBytes);
  p->rest -= static_cast<i64>(counted);
  return 0;
}

// REQUIRES: n <= 8, the size of the local buffer. *v is written only on success. The bytes 01 02
// give 1 << 8 | 2 = 258.
u64 read_be(zn_znp4_payload* p, u64 n, u64* v) {
  u64 es = take(p, n);
  if (es) return es;
  u8 b[8];
  es = read_exact(p->t, p->ch, b, n, kIncorrectBytes);
  if (es) return es;
  u64 x = 0;
  for (u64 i = 0; i < n; i++) x = x << 8 | b[i];
  *v = x;
  return 0;
}

u64 write_all(transact_t* t, u16 ch, const u8* data, u64 n) { return tr_write(t, ch, data, n); }

}  // namespace

// ------------------------------------------------------------------ versions and flags

u32 zn_znp4_menu_request_command(u32 version) {
  // The menu request, blocklet request and blocklet reply all switch from V2 to V3 at the same
  // version, so one negotiated version settles all three commands.
  return version < ZN_ZNP4_VERSION_EXACT ? ZN_ZNP4_MENU_REQUEST_V2 : ZN_ZNP4_MENU_REQUEST_V3;
}

u32 zn_znp4_blocklet_request_command(u32 version) {
  return version < ZN_ZNP4_VERSION_EXACT ? ZN_ZNP4_BLOCKLET_REQUEST_V2
                                         : ZN_ZNP4_BLOCKLET_REQUEST_V3;
}

u32 zn_znp4_blocklet_reply_command(u32 version) {
  return version < ZN_ZNP4_VERSION_EXACT ? ZN_ZNP4_BLOCKLET_REPLY_V2 : ZN_ZNP4_BLOCKLET_REPLY_V3;
}

// True for the V2 commands, whose length counts 4 bytes for each entry's length field although
// only 2 are sent. Writers (through zn_znp4_entry_counted_size) and readers (through
// read_entry_length) both ask here, so the two sides stay in step.
bool zn_znp4_command_counts_extra(u32 command) {
  return command == ZN_ZNP4_MENU_REQUEST_V2 || command == ZN_ZNP4_BLOCKLET_REQUEST_V2 ||
         command == ZN_ZNP4_BLOCKLET_REPLY_V2;
}

// The two bits change places rather than being copied: BIT0 of the request answers as 0x02 and
// BIT1 as 0x01. Other request bits are dropped.
u16 zn_znp4_blocklet_reply_flags(u16 request_flags) {
  u16 flags = 0;
  if (request_flags & ZN_ZNP4_BLOCKLET_REQUEST_BIT0) flags |= 0x02;
  if (request_flags & ZN_ZNP4_BLOCKLET_REQUEST_BIT1) flags |= 0x01;
  return flags;
}

// ------------------------------------------------------------------ menu results

const char* zn_znp4_menu_result_text(u32 result) {
  switch (result) {
    case ZN_ZNP4_MENU_RESULT_SUCCESS:
      // Success has no text; zn_znp4_menu_result_add_error relies on the NULL to leave the stack
      // as it is.
      return nullptr;
    case ZN_ZNP4_MENU_RESULT_MATCH:
      return "Unable to match blocklet.";
    case ZN_ZNP4_MENU_RESULT_DATA:
      return "Unable to store data.";
    case ZN_ZNP4_MENU_RESULT_HASH:
      return "Unable to store hash.";
    case ZN_ZNP4_MENU_RESULT_RETRIEVE:
      return "Unable to retrieve blocklet.";
    case ZN_ZNP4_MENU_RESULT_PROTOCOL:
      return "Protocol error.";
    case ZN_ZNP4_MENU_RESULT_LENGTH:
      return "Unexpected BLOB length.";
    case ZN_ZNP4_MENU_RESULT_TAG:
      return "Unexpected BLOB tag.";
    case ZN_ZNP4_MENU_RESULT_FINALISE:
      return "Unable to finalise BLOB.";
    case ZN_ZNP4_MENU_RESULT_NONE:
      HX_ASSERT(false, "None");
      return "None";
    default:
      HX_ASSERT(false, "Parsing \"Unknown\" menu result");
      return "Unknown";
  }
}

void zn_znp4_menu_result_add_error(u64 es, u32 result) {
  HX_ASSERT(es != 0, "NULL error stack passed.");
  const char* text = zn_znp4_menu_result_text(result);
  if (text != nullptr && es != 0) es_add(es, "%s", text);
}

// ------------------------------------------------------------------ header and payload

u64 zn_znp4_write_header(transact_t* t, u16 ch, u32 command, u32 length) {
  u8 b[ZN_ZNP4_HEADER_SIZE];
  put_be32(b, command);
  put_be32(b + 4, length);
  return write_all(t, ch, b, sizeof b);
}

u64 zn_znp4_read_header(transact_t* t, u16 ch, u32* command, u32* length) {
  u8 b[ZN_ZNP4_HEADER_SIZE];
  const u64 es = read_exact(t, ch, b, sizeof b, kIncorrectBytes);
  if (es) return es;
  *command = u32{b[0]} << 24 | u32{b[1]} << 16 | u32{b[2]} << 8 | b[3];
  *length = u32{b[4]} << 24 | u32{b[5]} << 16 | u32{b[6]} << 8 | b[7];
  return 0;
}

// `rest` is signed so that a caller's overrun count arrives as negative and is refused, instead of
// being cast to an enormous number of bytes to discard.
u64 zn_znp4_skip_payload(transact_t* t, u16 ch, i64 rest) {
  if (rest < 0) return protocol_error(kIncorrectBytes);
  return read_exact(t, ch, nullptr, static_cast<u64>(rest), kIncorrectBytes);
}

u64 zn_znp4_unexpected_command(u32 command) {
  const u64 es = es_create(ZN_ERROR_ZNP4_PROTOCOL, "Unexpected command received.");
  es_add(es, "Command %u.", command);
  return es;
}

u64 zn_znp4_package_too_small(u32 length, u32 least) {
  return es_create(ZN_ERROR_ZNP4_PROTOCOL,
                   "The package size %u is too small. Should at least be %u.", length, least);
}

// Must come before any other payload call. The count starts at the header's length, so the
// header's own 8 bytes are not charged; a u32 always fits the signed 64-bit count.
void zn_znp4_payload_begin(zn_znp4_payload* p, transact_t* t, u16 ch, u32 command, u32 length) {
  p->t = t;
  p->ch = ch;
  p->command = command;
  p->rest = static_cast<i64>(length);
}

u64 zn_znp4_payload_u8(zn_znp4_payload* p, u8* v) {
  u64 x = 0;
  const u64 es = read_be(p, 1, &x);
  if (es == 0) *v = static_cast<u8>(x);
  return es;
}

u64 zn_znp4_payload_u16(zn_znp4_payload* p, u16* v) {
  u64 x = 0;
  const u64 es = read_be(p, 2, &x);
  if (es == 0) *v = static_cast<u16>(x);
  return es;
}

u64 zn_znp4_payload_u32(zn_znp4_payload* p, u32* v) {
  u64 x = 0;
  const u64 es = read_be(p, 4, &x);
  if (es == 0) *v = static_cast<u32>(x);
  return es;
}

u64 zn_znp4_payload_u64(zn_znp4_payload* p, u64* v) { return read_be(p, 8, v); }

// A NULL buffer discards the n bytes but still charges them, which is how the entry readers step
// over trailing fields they do not know.
u64 zn_znp4_payload_bytes(zn_znp4_payload* p, void* buffer, u64 n) {
  const u64 es = take(p, n);
  if (es) return es;
  return read_exact(p->t, p->ch, buffer, n, kIncorrectBytes);
}

// Leaves the channel just behind this message, ready for the next header. The count is cleared
// only on success.
u64 zn_znp4_payload_finish(zn_znp4_payload* p) {
  const u64 es = zn_znp4_skip_payload(p->t, p->ch, p->rest);
  if (es == 0) p->rest = 0;
  return es;
}

// Meant to be asked before a count read from the peer is used for a loop or an allocation. It
// reads and charges nothing; least_counted is the smallest charge one entry can have, and 0 skips
// the test against the remaining bytes.
u64 zn_znp4_payload_check_count(const zn_znp4_payload* p, u64 count, u64 least_counted) {
  if (count > ZN_ZNP4_MENU_COUNT_MAX) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "ZNP4 entry count %lu above the maximum of %u.", count,
                     ZN_ZNP4_MENU_COUNT_MAX);
  }
  const u64 rest = p->rest < 0 ? 0 : static_cast<u64>(p->rest);
  // Dividing instead of multiplying keeps a huge count from overflowing. With 100 bytes left and
  // at least 34 per entry, 100 / 34 = 2, so a count of 3 is refused.
  if (least_counted != 0 && count > rest / least_counted) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL,
                     "ZNP4 entry count %lu does not fit the %lu bytes left of the message.", count,
                     rest);
  }
  return 0;
}

// ------------------------------------------------------------------ tag field

u64 zn_znp4_tag_field_size(const zn_blob_tag* tag) {
  return tag == nullptr ? 1 : zn_blob_tag_get_width(tag) + 1;
}

// A NULL tag and a tag of width 0 look the same on the wire: a single 0 byte. zn_znp4_payload_tag
// reads both back as NULL.
u64 zn_znp4_write_tag_field(transact_t* t, u16 ch, const zn_blob_tag* tag) {
  u8 b[1 + ZN_BLOB_TAG_MAX_WIDTH];
  const u64 width = tag == nullptr ? 0 : zn_blob_tag_get_width(tag);
  b[0] = static_cast<u8>(width);
  if (width) std::memcpy(b + 1, zn_blob_tag_get_bytes(tag), width);
  return write_all(t, ch, b, width + 1);
}

// The tag is initialised only on success, so after an error the caller has nothing to finalise.
u64 zn_znp4_payload_tag_into(zn_znp4_payload* p, zn_blob_tag* tag) {
  u8 width = 0;
  u64 es = zn_znp4_payload_u8(p, &width);
  if (es) return es;
  // The width is a peer's byte and sizes the read into the fixed array below, so it is bounded
  // first.
  if (width > ZN_ZNP4_WIDTH_MAX) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "BLOB tag width %u larger than the maximum of %lu.",
                     width, ZN_ZNP4_WIDTH_MAX);
  }
  u8 bytes[ZN_BLOB_TAG_MAX_WIDTH];
  es = take(p, width);
  if (es) return es;
  es = read_exact(p->t, p->ch, bytes, width, "Timeout waiting BLOB tag.");
  if (es) return es;
  zn_blob_tag_initialise(tag, bytes, width);
  return 0;
}

u64 zn_znp4_payload_tag(zn_znp4_payload* p, zn_blob_tag** tag) {
  *tag = nullptr;
  zn_blob_tag read;
  const u64 es = zn_znp4_payload_tag_into(p, &read);
  if (es) return es;
  // The caller gets its own duplicate, because the local tag is finalised before returning. Width
  // 0 leaves *tag NULL, which is not an error.
  if (zn_blob_tag_get_width(&read) > 0) *tag = zn_blob_tag_duplicate(&read);
  zn_blob_tag_finalise(&read);
  return 0;
}

// ------------------------------------------------------------------ error block

u64 zn_znp4_error_block_size(u64 es) {
  if (es == 0) return 4;
  const u64 n = std::strlen(es_text(es, ES_LAYOUT_WIRE));
  return n == 0 ? 4 : 8 + n;
}

u64 zn_znp4_write_error_block(transact_t* t, u16 ch, u64 es) {
  const char* text = es ? es_text(es, ES_LAYOUT_WIRE) : "";
  const u64 n = std::strlen(text);
  u8 head[12];
  put_be32(head, static_cast<u32>(n == 0 ? 4 : 8 + n));
  put_be32(head + 4, es ? es_code(es) : 0);
  // Without text the block ends after the code, so the text length field is not sent either. An
  // error with an empty text still sends its code.
  if (es == 0 || n == 0) return write_all(t, ch, head, 8);
  put_be32(head + 8, static_cast<u32>(n));
  u64 result = write_all(t, ch, head, 12);
  if (result == 0) result = tr_write(t, ch, text, n);
  return result;
}

// Two results: the return value tells whether the block could be read, *received is the error the
// peer reported, 0 if none. A caller must look at both, since a well-read block that carries an
// error returns 0.
u64 zn_znp4_payload_error_block(zn_znp4_payload* p, u64* received) {
  *received = 0;
  u32 length = 0;
  u64 es = zn_znp4_payload_u32(p, &length);
  if (es) return es;
  // The block counts L although it takes L + 4 bytes: the 4 bytes of L
  // itself are what the count leaves out, so only L is charged here.
  p->rest += 4;
  if (length < 4) return protocol_error("Malformed ZNP4 error block.");
  // Charges code, text length and text in one go, so the reads below use read_exact directly;
  // charging them again would count them twice.
  es = take(p, length);
  if (es) return es;
  u8 code_bytes[4];
  es = read_exact(p->t, p->ch, code_bytes, 4, kIncorrectBytes);
  if (es) return es;
  const u32 code =
      u32{code_bytes[0]} << 24 | u32{code_bytes[1]} << 16 | u32{code_bytes[2]} << 8 | code_bytes[3];
  u64 left = length - 4;
  if (left == 0) {
    if (code != 0) {
      // A code is an error whatever its text: reading it as success would
      // report a failed operation as done.
      *received = es_create(code, "ZNP4 peer error %u without text.", code);
    }
    return 0;
  }
  if (left < 4) return protocol_error("Malformed ZNP4 error block.");
  u8 text_bytes[4];
  es = read_exact(p->t, p->ch, text_bytes, 4, kIncorrectBytes);
  if (es) return es;
  left -= 4;
  const u32 text_length =
      u32{text_bytes[0]} << 24 | u32{text_bytes[1]} << 16 | u32{text_bytes[2]} << 8 | text_bytes[3];
  // The text must fill the block exactly. For L = 18, 14 bytes remain after the code and 10 after
  // the text length, so only 10 is accepted. The limit is tested before the allocation that the
  // peer's number sizes.
  if (text_length != left || text_length > kErrorTextLimit) {
    return protocol_error("Malformed ZNP4 error block.");
  }
  char* text = static_cast<char*>(mb_allocate(u64{text_length} + 1));
  es = read_exact(p->t, p->ch, text, text_length, kIncorrectBytes);
  if (es == 0) {
    text[text_length] = '\0';
    // With code 0 the text is read, to keep the channel in step, and then dropped: no error is
    // reported.
    if (code != 0) {
      u64 stack = text_length > 0 ? es_from_text(ES_LAYOUT_WIRE, text) : 0;
      if (stack == 0) stack = es_create(code, "ZNP4 peer error %u without text.", code);
      // The block's code field decides, whatever code the parsed text brought along.
      es_set_code(stack, code);
      *received = stack;
    }
  }
  mb_free(text);
  return es;
}

// ------------------------------------------------------------------ blocklet entries

u64 zn_znp4_full_entry_length(const zn_parsed_blocklet* b) {
  u64 e = zn_parsed_blocklet_get_hash_width(b) + ZN_ZNP4_FULL_ENTRY_FIXED;
  if (b->flags & ZN_BLOCKLET_COMPRESSED) e += ZN_ZNP4_COMPRESSED_LENGTH_SIZE;
  return e;
}

// What one entry adds to the message length. An entry length of 40 counts as 44 under a V2 command
// and 42 otherwise, though 42 bytes are sent either way.
u64 zn_znp4_entry_counted_size(u32 command, u64 entry_length) {
  return entry_length + (zn_znp4_command_counts_extra(command) ? 4 : 2);
}

u64 zn_znp4_write_full_entry(transact_t* t, u16 ch, const zn_parsed_blocklet* b) {
  const bool meta = (b->flags & ZN_BLOCKLET_META_DATA) != 0;
  // The entry has one 4-byte field for two lengths: metadata sends its input length there, other
  // blocklets their unfiltered length. A metadata blocklet with an unfiltered length would lose
  // it.
  HX_ASSERT(!meta || b->unfiltered_length == 0, "Unfiltered length is incorrect.");
  const u64 width = zn_parsed_blocklet_get_hash_width(b);
  const u64 e = zn_znp4_full_entry_length(b);
  u8 buffer[2 + ZN_ZNP4_FULL_ENTRY_FIXED + ZN_BLOCKLET_HASH_MAX_WIDTH +
            ZN_ZNP4_COMPRESSED_LENGTH_SIZE];
  u8* at = buffer;
  put_be16(at, static_cast<u16>(e));
  at += 2;
  *at++ = static_cast<u8>(b->flags);
  put_be16(at, static_cast<u16>(width));
  at += 2;
  std::memcpy(at, zn_blocklet_hash_get_hash(&b->hash), width);
  at += width;
  put_be32(at, static_cast<u32>(b->length));
  at += 4;
  put_be32(at, static_cast<u32>(meta ? b->input_length : b->unfiltered_length));
  at += 4;
  // Pattern and cluster share this 8-byte field too; the pattern flag tells the reader which one
  // it holds.
  put_be64(at, (b->flags & ZN_BLOCKLET_PATTERN) ? u64{b->pattern} : u64{b->cluster});
  at += 8;
  if (b->flags & ZN_BLOCKLET_COMPRESSED) {
    put_be32(at, static_cast<u32>(b->compressed_length));
    at += 4;
  }
  return write_all(t, ch, buffer, static_cast<u64>(at - buffer));
}

namespace {

u64 entry_too_short(u16 e) {
  return es_create(ZN_ERROR_ZNP4_PROTOCOL, "ZNP4 entry length %u shorter than its fields.", e);
}

u64 hash_too_wide(u16 width) {
  return es_create(ZN_ERROR_ZNP4_PROTOCOL, "Blocklet hash width %u larger than the maximum of %lu.",
                   width, ZN_ZNP4_WIDTH_MAX);
}

// An entry's length field (and the two bytes some commands count besides
// it): within what the payload still holds and at least `fixed`.
u64 read_entry_length(zn_znp4_payload* p, u64 fixed, u16* e) {
  u64 es = zn_znp4_payload_u16(p, e);
  if (es) return es;
  if (zn_znp4_command_counts_extra(p->command)) {
    // Charged but not read: these two bytes exist only in the sender's count.
    es = take(p, 2);
    if (es) return es;
  }
  // Only compared, not charged, since each field charges itself as it is read. Charging the whole
  // entry here would count its bytes twice.
  if (p->rest < 0 || static_cast<u64>(p->rest) < *e) return protocol_error(kIncorrectBytes);
  if (*e < fixed) return entry_too_short(*e);
  return 0;
}

// An entry's blocklet hash of `width` bytes (already checked) into `hash`.
u64 read_entry_hash(zn_znp4_payload* p, u16 width, u8* hash) {
  const u64 es = take(p, width);
  if (es) return es;
  return read_exact(p->t, p->ch, hash, width, "Timeout waiting for blocklet hash.");
}

}  // namespace

u64 zn_znp4_payload_full_entry_fields(zn_znp4_payload* p, zn_parsed_blocklet* b) {
  u16 e = 0;
  u64 es = read_entry_length(p, ZN_ZNP4_FULL_ENTRY_FIXED, &e);
  if (es) return es;
  u8 flags = 0;
  u16 width = 0;
  es = zn_znp4_payload_u8(p, &flags);
  if (es == 0) es = zn_znp4_payload_u16(p, &width);
  if (es) return es;
  if (width > ZN_ZNP4_WIDTH_MAX) return hash_too_wide(width);
  // What the known fields take: 1 + 2 + 4 + 4 + 8 = 19 bytes, plus the hash, plus 4 when
  // compressed. With a 20-byte hash that is 39, or 43 compressed. A shorter entry is refused
  // before its hash is read.
  const u64 used = ZN_ZNP4_FULL_ENTRY_FIXED + width +
                   ((flags & ZN_BLOCKLET_COMPRESSED) ? ZN_ZNP4_COMPRESSED_LENGTH_SIZE : 0);
  if (e < used) return entry_too_short(e);
  u8 hash[ZN_BLOCKLET_HASH_MAX_WIDTH];
  es = read_entry_hash(p, width, hash);
  if (es) return es;
  u32 length = 0;
  u32 second = 0;
  u64 position = 0;
  u32 compressed = 0;
  es = zn_znp4_payload_u32(p, &length);
  // Reads follow the wire order of zn_znp4_write_full_entry, and the first failure skips the rest.
  if (es == 0) es = zn_znp4_payload_u32(p, &second);
  if (es == 0) es = zn_znp4_payload_u64(p, &position);
  if (es == 0 && (flags & ZN_BLOCKLET_COMPRESSED)) es = zn_znp4_payload_u32(p, &compressed);
  // A longer entry is accepted and its surplus discarded, so the next read starts at the next
  // entry.
  if (es == 0 && e > used) es = zn_znp4_payload_bytes(p, nullptr, e - used);
  if (es) return es;
  const bool meta = (flags & ZN_BLOCKLET_META_DATA) != 0;
  const bool pattern = (flags & ZN_BLOCKLET_PATTERN) != 0;
  // The fields are kept as they came; whether they make a valid blocklet is
  // the caller's question (zn_znp4_payload_full_entry asks it at once).
  const u64 invalid = zn_parsed_blocklet_initialise(
      b, nullptr, length, compressed, meta ? u64{second} : u64{length}, meta ? 0 : u64{second},
      flags, pattern ? 0 : static_cast<u32>(position), pattern ? static_cast<u32>(position) : 0,
      hash, width);
  if (invalid) es_free(invalid);
  return 0;
}

// On a validation error the entry has been consumed and *b filled, so the payload still stands at
// the next entry.
u64 zn_znp4_payload_full_entry(zn_znp4_payload* p, zn_parsed_blocklet* b) {
  u64 es = zn_znp4_payload_full_entry_fields(p, b);
  if (es) return es;
  es = zn_parsed_blocklet_validate(b);
  if (es) es_add(es, "Parsed blocklet structure is invalid.");
  return es;
}

u64 zn_znp4_hash_entry_length(const zn_parsed_blocklet* b) {
  return zn_parsed_blocklet_get_hash_width(b) + ZN_ZNP4_HASH_ENTRY_FIXED;
}

u64 zn_znp4_write_hash_entry(transact_t* t, u16 ch, const zn_parsed_blocklet* b) {
  const u64 width = zn_parsed_blocklet_get_hash_width(b);
  u8 buffer[2 + ZN_ZNP4_HASH_ENTRY_FIXED + ZN_BLOCKLET_HASH_MAX_WIDTH];
  u8* at = buffer;
  put_be16(at, static_cast<u16>(zn_znp4_hash_entry_length(b)));
  at += 2;
  put_be16(at, static_cast<u16>(width));
  at += 2;
  std::memcpy(at, zn_blocklet_hash_get_hash(&b->hash), width);
  at += width;
  put_be32(at, static_cast<u32>(b->length));
  at += 4;
  put_be64(at, b->cluster);
  at += 8;
  return write_all(t, ch, buffer, static_cast<u64>(at - buffer));
}

// *b is written only once the whole entry has been read; after an error it is as the caller left
// it.
u64 zn_znp4_payload_hash_entry(zn_znp4_payload* p, zn_parsed_blocklet* b) {
  u16 e = 0;
  u64 es = read_entry_length(p, ZN_ZNP4_HASH_ENTRY_FIXED, &e);
  if (es) return es;
  u16 width = 0;
  es = zn_znp4_payload_u16(p, &width);
  if (es) return es;
  if (width > ZN_ZNP4_WIDTH_MAX) return hash_too_wide(width);
  const u64 used = ZN_ZNP4_HASH_ENTRY_FIXED + width;
  if (e < used) return entry_too_short(e);
  u8 hash[ZN_BLOCKLET_HASH_MAX_WIDTH];
  es = read_entry_hash(p, width, hash);
  if (es) return es;
  u32 length = 0;
  u64 cluster = 0;
  es = zn_znp4_payload_u32(p, &length);
  if (es == 0) es = zn_znp4_payload_u64(p, &cluster);
  if (es == 0 && e > used) es = zn_znp4_payload_bytes(p, nullptr, e - used);
  if (es) return es;
  // Clears the fields this short entry does not carry, such as the flags. It must come before the
  // hash is set, or it would wipe it.
  std::memset(b, 0, sizeof *b);
  zn_blocklet_hash_initialise(&b->hash, hash, width);
  b->length = length;
  // The entry carries a single length, so it serves as the input length as well.
  b->input_length = length;
  b->cluster = static_cast<u32>(cluster);
  return 0;
}
