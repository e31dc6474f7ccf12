// Input streams: the character source of the library's hand-written
// parsers.
//
// A stream reads one character at a time from a source (bytes, a string, a
// rope, a file, another stream, a connection), keeps line and column for
// error messages, can echo what it reads to an output stream, and collects
// up to IS_MAXMS positioned messages that the parser attaches. A source is a
// function called with an action code, so new kinds of source need no
// change here:
//   'C' (67)  return the character at position `argument` (0-255), or 256 at
//             the end of the input;
//   'Y' (89)  the parser attached the NUL-terminated message `argument`;
//   'z' (122) a notification; the library's sources return 0.
//
// Each position is fetched from the source once, however often it is
// peeked; position, line and column only grow.
//
// Ownership: the stream never owns its source or the echo stream. Message
// records belong to the stream until it is detached.
//
// Errors: misuse asserts with the texts below; the end of input is a state,
// not an error. Thread safety: none; one parser uses a stream at a time.
#ifndef HALVEX_FOUNDATION_HX_ISTREAM_H
#define HALVEX_FOUNDATION_HX_ISTREAM_H

#include "halvex/foundation/hx_types.h"

struct o_stream;
struct rope;

inline constexpr u32 IS_MAG1 = 0xE9B6B060;
inline constexpr u32 IS_MAG2 = 0x8A0014FA;
inline constexpr u64 IS_MAXMS = 20;
inline constexpr u64 IS_END = 256;  // the 'C' answer at the end of input
inline constexpr u64 IS_UNKNOWN_LENGTH = HX_NONE64;

inline constexpr u8 IS_ACTION_CHAR = 'C';
inline constexpr u8 IS_ACTION_MESSAGE = 'Y';
inline constexpr u8 IS_ACTION_NOTIFY = 'z';

typedef u64 (*is_source_fn)(void* context, u8 action, u64 argument);

struct is_message_record {
  u64 line;
  u64 column;
  u64 position;
  rope* text;
};

struct i_stream {
  u32 mag1;  // IS_MAG1 while alive, 0 once destroyed
  u8 attached;
  is_source_fn source;
  void* context;
  u8 end_char;   // what a peek reports at the end (0 after attaching)
  u64 length;    // characters the source holds, or IS_UNKNOWN_LENGTH
  u64 position;  // index of the current character, from 0
  u64 line;      // from 1
  u64 column;    // from 1
  u8 loaded;     // the current character has been fetched
  u8 current;
  u8 at_end;
  u64 message_count;  // also those beyond IS_MAXMS
  u8 messages_disabled;
  is_message_record* messages[IS_MAXMS];
  o_stream* echo;  // or NULL
  u32 mag2;        // IS_MAG2 while alive, 0 once destroyed
};

// A new, unattached stream.
i_stream* is_create();
// Asserts "Input stream is NULL.", "Input stream magic1.", "Input stream
// magic2.".
bool is_check(const i_stream* is);
// Detaches when attached, zeroes the guard words, frees.
void is_destroy(i_stream* is);

// Attaches a source (NULL asserts "is_att: Function pointer is NULL!"):
// position 0, line 1, column 1, end character 0, no messages, no echo.
// An attached stream is detached first.
void is_att(i_stream* is, void* context, is_source_fn fn, u64 length);
// Byte-buffer sources; the bytes must outlive the attachment.
void is_attach_bytes(i_stream* is, const u8* bytes, u64 n);
void is_attach_string(i_stream* is, const char* s);
void is_attach_rope(i_stream* is, const rope* r);
// Reads through another stream (length unknown); its messages land there.
void is_attach_stream(i_stream* is, i_stream* inner);
// Frees the message records and marks the stream unattached.
void is_detach(i_stream* is);

// Echo: every fetched character is written once to the connected stream.
// is_con with one already connected asserts "is_con: An output stream is
// already connected." (the new one replaces it); is_dis of another asserts
// "is_dis: Output stream is not connected.".
void is_con(i_stream* is, o_stream* s);
void is_dis(i_stream* is, o_stream* s);
bool is_is_connected(const i_stream* is, const o_stream* s);

u8 is_peek(i_stream* is);          // the end character at the end
i32 is_peek_or_end(i_stream* is);  // 256 at the end
void is_advance(i_stream* is);     // nothing at the end
u8 is_read(i_stream* is);
u8 is_advance_peek(i_stream* is);
i32 is_advance_peek_or_end(i_stream* is);
bool is_at_end(i_stream* is);
bool is_at_blank_or_newline(i_stream* is);  // ' ' or '\n'
bool is_at_separator(i_stream* is);         // ' ', '\n' or the end
u8 is_get_end_char(const i_stream* is);
// Returns the old end character; at the end the current character changes too.
u8 is_set_end_char(i_stream* is, u8 c);
u64 is_line_number(const i_stream* is);
u64 is_column(const i_stream* is);
u64 is_position(const i_stream* is);

// Attaches a message at the current position (passed to the source as 'Y',
// so a chained stream forwards it). The first IS_MAXMS are stored.
void is_message(i_stream* is, const char* text);
u64 is_message_count(const i_stream* is);
// Message n (1-based); asserts "is_gms: Messages are disabled.", "is_gms:
// Message number is not in [1,n].", "is_gms: Message number is not in
// [1,IS_MAXMS].".
const is_message_record* is_gms(const i_stream* is, u64 n);
// Disables messages; asserts "is_drm: At least one message present." when
// one is stored.
void is_drm(i_stream* is);
// Passes action 'z' and the first argument to the source.
void is_notify(i_stream* is, u64 a, u64 b, u64 c, u64 d);

#endif
