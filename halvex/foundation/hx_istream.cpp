/*
 * Implements a character stream that pulls from a source function on demand. Reads go through one
 * fetch step, which asks the source for the current position once, echoes the character and
 * remembers it until the stream advances. Advancing updates position, line and column but leaves
 * the next fetch to the following read. Messages are forwarded to the source and the first ones
 * are also stored with their position. A stream has to be attached to a source before messages or
 * notifications are sent.
 */
#include "halvex/foundation/hx_istream.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

// Does no bounds check of its own: fetch compares the position with the attached length before
// asking, so the argument stays below it.
u64 is_fnb(void* context, u8 action, u64 argument) {
  switch (action) {
    // The context is the first byte: attaching a buffer allocates nothing.
    case IS_ACTION_CHAR:
      return static_cast<const u8*>(context)[argument];
    case IS_ACTION_MESSAGE:
    case IS_ACTION_NOTIFY:
      return 0;
    default:
      HX_FAIL("is_fnb: Bad action.");
      return 0;
  }
}

// Position 0 of the outer stream is wherever the inner stream stands when first read. The inner
// one moves only when the outer fetches, so after an outer advance it lags one character behind
// until the next read.
u64 is_fni(void* context, u8 action, u64 argument) {
  i_stream* inner = static_cast<i_stream*>(context);
  switch (action) {
    case IS_ACTION_CHAR: {
      // The outer stream asks for each position once, in order: moving on
      // means moving the inner stream on.
      if (argument > 0) is_advance(inner);
      // The inner end comes back as 256, which the outer stream takes as its own end; this is how
      // a stream of unknown length finishes.
      i32 c = is_peek_or_end(inner);
      return static_cast<u64>(c);
    }
    case IS_ACTION_MESSAGE:
      // Messages travel down the chain, so each inner stream records them at its own line and
      // column; notifications stop here.
      is_message(inner, reinterpret_cast<const char*>(argument));
      return 0;
    case IS_ACTION_NOTIFY:
      return 0;
    default:
      HX_FAIL("is_fni: Bad action.");
      return 0;
  }
}

void free_messages(i_stream* is) {
  if (is->messages_disabled) return;
  for (u64 i = 0; i < IS_MAXMS; i++) {
    if (!is->messages[i]) continue;
    rope_destroy(is->messages[i]->text);
    mb_free(is->messages[i]);
    is->messages[i] = nullptr;
  }
}

// The loaded flag ensures one request and one echo per position, which sources that move as they
// are read, such as is_fni, depend on.
void fetch(i_stream* is) {
  if (is->loaded) return;
  is->loaded = 1;
  // At the known length the source is not called at all. With an unknown length the source itself
  // has to answer 256.
  u64 c =
      is->position == is->length ? IS_END : is->source(is->context, IS_ACTION_CHAR, is->position);
  // The end is never echoed, and loaded stays set, so later reads do not ask the source again.
  if (c >= IS_END) {
    is->at_end = 1;
    is->current = is->end_char;
    return;
  }
  is->current = static_cast<u8>(c);
  if (is->echo) os_printf(is->echo, "%c", is->current);
}

}  // namespace

i_stream* is_create() {
  i_stream* is = static_cast<i_stream*>(mb_allocate(sizeof(i_stream)));
  // Leaves position equal to length, so reading before any attachment reports the end instead of
  // calling the null source.
  std::memset(is, 0, sizeof(*is));
  hx_guard_set(is, IS_MAG1, IS_MAG2);
  return is;
}

bool is_check(const i_stream* is) {
  return HX_GUARD_CHECK(is, IS_MAG1, IS_MAG2, "Input stream is NULL.", "Input stream magic1.",
                        "Input stream magic2.");
}

void is_destroy(i_stream* is) {
  is_check(is);
  // Has to come before the guard words are cleared, because is_detach checks them.
  if (is->attached) is_detach(is);
  is->mag1 = 0;
  is->mag2 = 0;
  mb_free(is);
}

void is_att(i_stream* is, void* context, is_source_fn fn, u64 length) {
  is_check(is);
  HX_ASSERT(fn != nullptr, "is_att: Function pointer is NULL!");
  // Frees the old message records before their pointers are zeroed below; otherwise they would
  // leak.
  if (is->attached) is_detach(is);
  is->attached = 1;
  is->source = fn;
  is->context = context;
  is->end_char = 0;
  is->length = length;
  is->position = 0;
  is->line = 1;
  is->column = 1;
  is->loaded = 0;
  is->current = 0;
  is->at_end = 0;
  is->message_count = 0;
  is->messages_disabled = 0;
  std::memset(is->messages, 0, sizeof(is->messages));
  is->echo = nullptr;
}

void is_attach_bytes(i_stream* is, const u8* bytes, u64 n) {
  is_att(is, const_cast<u8*>(bytes), is_fnb, n);
}

void is_attach_string(i_stream* is, const char* s) {
  // The terminating NUL is not part of the input, and an empty string is at its end at once.
  is_attach_bytes(is, reinterpret_cast<const u8*>(s), std::strlen(s));
}

void is_attach_rope(i_stream* is, const rope* r) {
  is_attach_bytes(is, rope_data(r), rope_length(r));
}

void is_attach_stream(i_stream* is, i_stream* inner) {
  is_check(inner);
  is_att(is, inner, is_fni, IS_UNKNOWN_LENGTH);
}

void is_detach(i_stream* is) {
  is_check(is);
  free_messages(is);
  is->attached = 0;
}

void is_con(i_stream* is, o_stream* s) {
  is_check(is);
  HX_ASSERT(is->echo == nullptr, "is_con: An output stream is already connected.");
  // A character already fetched is not echoed again; the new stream sees only later fetches.
  is->echo = s;
}

void is_dis(i_stream* is, o_stream* s) {
  is_check(is);
  HX_ASSERT(is->echo == s, "is_dis: Output stream is not connected.");
  is->echo = nullptr;
}

bool is_is_connected(const i_stream* is, const o_stream* s) { return is->echo == s; }

// At the end this returns the end character, which may equal a real byte of the input;
// is_peek_or_end tells them apart by answering 256.
u8 is_peek(i_stream* is) {
  fetch(is);
  return is->current;
}

i32 is_peek_or_end(i_stream* is) {
  fetch(is);
  return is->at_end ? static_cast<i32>(IS_END) : is->current;
}

void is_advance(i_stream* is) {
  // Fetches a character nobody has peeked at, so that it is still echoed, requested in order and
  // tested for a newline.
  fetch(is);
  if (is->at_end) return;
  is->position++;
  if (is->current == '\n') {
    is->column = 1;
    is->line++;
  } else {
    is->column++;
  }
  is->loaded = 0;
}

u8 is_read(i_stream* is) {
  u8 c = is_peek(is);
  is_advance(is);
  return c;
}

u8 is_advance_peek(i_stream* is) {
  is_advance(is);
  return is_peek(is);
}

i32 is_advance_peek_or_end(i_stream* is) {
  is_advance(is);
  return is_peek_or_end(is);
}

bool is_at_end(i_stream* is) {
  fetch(is);
  return is->at_end != 0;
}

bool is_at_blank_or_newline(i_stream* is) {
  i32 c = is_peek_or_end(is);
  return c == ' ' || c == '\n';
}

bool is_at_separator(i_stream* is) {
  // Compares with 256, so an end character set to a blank is not mistaken for a real one.
  i32 c = is_peek_or_end(is);
  return c == ' ' || c == '\n' || c == static_cast<i32>(IS_END);
}

u8 is_get_end_char(const i_stream* is) { return is->end_char; }

u8 is_set_end_char(i_stream* is, u8 c) {
  u8 old = is->end_char;
  is->end_char = c;
  // The end character was copied when the end was fetched, so the copy is updated too; before
  // that, fetch picks up the new value by itself.
  if (is->loaded && is->at_end) is->current = c;
  return old;
}

u64 is_line_number(const i_stream* is) { return is->line; }
u64 is_column(const i_stream* is) { return is->column; }
u64 is_position(const i_stream* is) { return is->position; }

void is_message(i_stream* is, const char* text) {
  is_check(is);
  // Brings a chained inner stream onto the current character first, so that the position it
  // records matches this one.
  fetch(is);
  is->source(is->context, IS_ACTION_MESSAGE, reinterpret_cast<u64>(text));
  is->message_count++;
  // The 21st message is still forwarded and counted, but gets no record.
  if (is->messages_disabled || is->message_count > IS_MAXMS) return;
  is_message_record* m = static_cast<is_message_record*>(mb_allocate(sizeof(is_message_record)));
  m->line = is->line;
  m->column = is->column;
  m->position = is->position;
  m->text = rope_create(text);
  is->messages[is->message_count - 1] = m;
}

u64 is_message_count(const i_stream* is) { return is->message_count; }

const is_message_record* is_gms(const i_stream* is, u64 n) {
  is_check(is);
  if (is->messages_disabled) {
    HX_FAIL("is_gms: Messages are disabled.");
    return nullptr;
  }
  if (n < 1 || n > is->message_count) {
    HX_FAIL("is_gms: Message number is not in [1,n].");
    return nullptr;
  }
  // Reached when more messages were counted than stored: with 25 messages, number 21 passes the
  // check above and fails here.
  if (n > IS_MAXMS) {
    HX_FAIL("is_gms: Message number is not in [1,IS_MAXMS].");
    return nullptr;
  }
  return is->messages[n - 1];
}

void is_drm(i_stream* is) {
  is_check(is);
  HX_ASSERT(is->message_count == 0, "is_drm: At least one message present.");
  // Runs before the flag is set, because free_messages does nothing once messages are disabled.
  free_messages(is);
  is->messages_disabled = 1;
}

// Only the first argument reaches the source; the other three and the source's answer are dropped.
void is_notify(i_stream* is, u64 a, u64, u64, u64) {
  is_check(is);
  is->source(is->context, IS_ACTION_NOTIFY, a);
}
