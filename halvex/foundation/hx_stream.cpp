// Output streams.
#include "halvex/foundation/hx_stream.h"

#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// One attached target. The stream's array is created with this record's size as its element size.
struct os_sink {
  void* object;       // the target, never owned
  os_write_fn write;  // receives every byte
  os_flush_fn flush;  // or NULL
};

// Size of the first formatting attempt of os_vprintf.
constexpr u64 kFormatArea = 1024;

// The mutex must be held while the result is in use, since an attach or detach could change the
// array underneath it.
os_sink* sink_at(o_stream* s, u64 i) {
  return static_cast<os_sink*>(array_get_element(s->sinks, i));
}

// Index of the first sink with this object, or HX_NONE64.
u64 find_sink(o_stream* s, const void* object) {
  // os_att accepts the same object twice. Such an object gets every byte twice and needs two
  // os_det calls to be gone.
  const u64 n = array_get_length(s->sinks);
  for (u64 i = 0; i < n; i++) {
    if (sink_at(s, i)->object == object) return i;
  }
  return HX_NONE64;
}

// REQUIRES: the mutex is held. The callers make sure n is above 0, so a sink never sees an empty
// write.
void to_sinks(o_stream* s, const void* bytes, u64 n) {
  const u64 count = array_get_length(s->sinks);
  for (u64 i = 0; i < count; i++) {
    const os_sink* k = sink_at(s, i);
    k->write(k->object, bytes, n);
  }
}

// REQUIRES: the mutex is held. An unbuffered stream has a fill of 0 and returns at once, so
// os_flush needs no check of its own.
void drain_buffer(o_stream* s) {
  if (s->buffer_fill == 0) return;
  // Reset first, so a sink that asserts cannot leave the bytes to be sent
  // twice.
  const u64 n = s->buffer_fill;
  s->buffer_fill = 0;
  to_sinks(s, s->buffer, n);
}

// The core of every put. REQUIRES: the mutex is held.
void write_locked(o_stream* s, const void* bytes, u64 n) {
  // Counted once, on entry. A later drain goes straight to to_sinks and so does not count the same
  // bytes again.
  s->byte_count += n;
  if (s->buffer == nullptr) {
    if (n > 0) to_sinks(s, bytes, n);
    return;
  }
  // The fill never exceeds the size, so the subtraction cannot wrap. With 10 of 16 bytes used, a
  // put of 6 fits exactly and stays in the buffer; a put of 7 sends out the 10 first.
  if (n <= s->buffer_size - s->buffer_fill) {
    // An empty put may come with a null pointer, which memcpy must not be given even for length 0.
    if (n > 0) std::memcpy(s->buffer + s->buffer_fill, bytes, n);
    s->buffer_fill += n;
    return;
  }
  // The older bytes leave before the new ones are stored or sent, which keeps the order at the
  // sinks.
  drain_buffer(s);
  if (n <= s->buffer_size) {
    std::memcpy(s->buffer, bytes, n);
    s->buffer_fill = n;
  } else {
    // Longer than the whole buffer: delivered in one write without a copy, and the buffer stays
    // empty.
    to_sinks(s, bytes, n);
  }
}

// A line feed after a put. REQUIRES: the mutex is held.
void line_feed_locked(o_stream* s) {
  // One free byte is enough to store the feed directly, with its own count. A full or absent
  // buffer goes through write_locked, which counts it there.
  if (s->buffer != nullptr && s->buffer_fill < s->buffer_size) {
    s->buffer[s->buffer_fill++] = '\n';
    s->byte_count++;
    return;
  }
  write_locked(s, "\n", 1);
}

// The common end of the put functions. The text and its line feed go out under one lock, so
// another thread's put cannot land between a line and its end.
void put_text(o_stream* s, const void* bytes, u64 n, bool line) {
  hx_mutex_lock(&s->mutex);
  write_locked(s, bytes, n);
  if (line) line_feed_locked(s);
  hx_mutex_unlock(&s->mutex);
}

void rope_sink_write(void* object, const void* bytes, u64 length) {
  rope_append_bytes(static_cast<rope*>(object), bytes, length);
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

o_stream* os_create() {
  o_stream* s = static_cast<o_stream*>(mb_allocate(sizeof(o_stream)));
  hx_guard_set(s, OS_MAG1, OS_MAG2);
  hx_mutex_init(&s->mutex, "output stream mutex", HX_MUTEX_NO_LEVEL);
  s->byte_count = 0;
  // A null buffer is what marks the stream as unbuffered; write_locked, line_feed_locked and
  // os_buf all test for it.
  s->buffer = nullptr;
  s->buffer_size = 0;
  s->buffer_fill = 0;
  s->sinks = array_create(sizeof(os_sink));
  return s;
}

bool os_check(const o_stream* s) {
  return HX_GUARD_CHECK(s, OS_MAG1, OS_MAG2, "Output stream is NULL.", "Output stream magic1.",
                        "Output stream magic2.");
}

// No other thread may still use or wait for the stream. The mutex lies inside the record, so it is
// unlocked and finalised before the record is freed.
void os_destroy(o_stream* s) {
  hx_mutex_lock(&s->mutex);
  array_destroy(s->sinks);
  s->sinks = nullptr;
  mb_free(s->buffer);
  s->buffer = nullptr;
  s->mag1 = 0;
  s->mag2 = 0;
  hx_mutex_unlock(&s->mutex);
  hx_mutex_finalise(&s->mutex);
  mb_free(s);
}

// ------------------------------------------------------------ sinks

void os_att(o_stream* s, void* object, os_write_fn write, os_flush_fn flush) {
  if (object == s) {
    HX_FAIL("os_att: Attempted to connect an output stream to itself.");
    return;
  }
  const os_sink sink = {object, write, flush};
  hx_mutex_lock(&s->mutex);
  array_append(s->sinks, &sink);
  hx_mutex_unlock(&s->mutex);
}

void os_attach_rope(o_stream* s, rope* r) { os_att(s, r, rope_sink_write, nullptr); }

bool os_is_attached(o_stream* s, const void* object) {
  hx_mutex_lock(&s->mutex);
  const bool found = find_sink(s, object) != HX_NONE64;
  hx_mutex_unlock(&s->mutex);
  return found;
}

void os_det(o_stream* s, const void* object) {
  hx_mutex_lock(&s->mutex);
  const u64 i = find_sink(s, object);
  if (i != HX_NONE64) array_delete(s->sinks, i);
  hx_mutex_unlock(&s->mutex);
  // Reported with the mutex already released, so a handler that throws does not leave it locked.
  if (i == HX_NONE64) HX_FAIL("os_det: Argument object is not attached.");
}

void os_get_rope_data(o_stream* s, rope* r, rope* destination) {
  hx_mutex_lock(&s->mutex);
  const bool attached = find_sink(s, r) != HX_NONE64;
  const bool empty = rope_is_empty(destination);
  if (attached && empty) {
    // The lock spans both calls: a put arriving between them would add text to r that the clear
    // then throws away.
    rope_set_rope(destination, r);
    rope_clear(r);
  }
  hx_mutex_unlock(&s->mutex);
  // Reported after the unlock, so a throwing test handler leaves the stream
  // usable.
  if (!attached) {
    HX_FAIL("os_get_rope_data: Rope is not attached to output stream!");
  } else if (!empty) {
    HX_FAIL("os_get_rope_data: Dest rope isn't empty!");
  }
}

void os_buf(o_stream* s, u64 size) {
  hx_mutex_lock(&s->mutex);
  // A second call leaves the existing buffer, its size and its waiting bytes as they are.
  const bool buffered = s->buffer != nullptr;
  if (!buffered) {
    s->buffer = static_cast<u8*>(mb_allocate(size));
    s->buffer_size = size;
    s->buffer_fill = 0;
  }
  hx_mutex_unlock(&s->mutex);
  if (buffered) HX_FAIL("os_buf: Arg is already buffered.");
}

// ------------------------------------------------------------ puts

void os_put_bytes(o_stream* s, const void* bytes, u64 length) { put_text(s, bytes, length, false); }

// The length ends at the first NUL; data with zero bytes inside must go through os_put_bytes.
void os_put_string(o_stream* s, const char* text) { put_text(s, text, std::strlen(text), false); }

void os_put_line(o_stream* s, const char* text) { put_text(s, text, std::strlen(text), true); }

void os_put_u32_be(o_stream* s, u32 value) {
  // Shifting gives the same byte order on every host: 0x01020304 goes out as 01 02 03 04.
  const u8 bytes[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16),
                       static_cast<u8>(value >> 8), static_cast<u8>(value)};
  put_text(s, bytes, sizeof bytes, false);
}

static void put_formatted(o_stream* s, const char* format, const char* text, bool line) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Sized by the formatted result itself: a width or precision in the format
  // can make the text longer than format and argument together.
  rope* r = rope_create_printf(format, text);
#pragma GCC diagnostic pop
  // Formatting is done by now, so the mutex is held only for delivery. The rope has to live until
  // this returns, because its bytes are read here.
  put_text(s, rope_data(r), rope_length(r), line);
  rope_destroy(r);
}

void os_put_formatted_string(o_stream* s, const char* format, const char* text) {
  put_formatted(s, format, text, false);
}

void os_put_formatted_line(o_stream* s, const char* format, const char* text) {
  put_formatted(s, format, text, true);
}

void os_printf(o_stream* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  os_vprintf(s, format, args);
  va_end(args);
}

void os_vprintf(o_stream* s, const char* format, va_list args) {
  char area[kFormatArea] = {};
  va_list copy;
  // args itself is never consumed, only copied, so it can be formatted a second time below.
  va_copy(copy, args);
  const int n = std::vsnprintf(area, sizeof area, format, copy);
  va_end(copy);
  if (n < 0) {
    HX_FAIL("Failed to get buffer size.");
    return;
  }
  // n leaves out the terminator, so 1023 characters are the most that fit; at 1024 the last one
  // would have been cut off.
  if (static_cast<u64>(n) < sizeof area) {
    put_text(s, area, static_cast<u64>(n), false);
    return;
  }
  char* big = static_cast<char*>(mb_allocate(static_cast<u64>(n) + 1));
  va_copy(copy, args);
  const int again = std::vsnprintf(big, static_cast<u64>(n) + 1, format, copy);
  va_end(copy);
  // The length can differ if an argument's text changed between the two passes. Nothing is put
  // then, and the block is freed before the report because a handler may throw.
  if (again != n) {
    mb_free(big);
    HX_FAIL("Incorrect buffer size allocation.");
    return;
  }
  put_text(s, big, static_cast<u64>(n), false);
  mb_free(big);
}

// ------------------------------------------------------------ flush, count

void os_flush(o_stream* s) {
  // Held from the drain to the last flush, so no other put can come between them.
  hx_mutex_lock(&s->mutex);
  drain_buffer(s);
  const u64 count = array_get_length(s->sinks);
  for (u64 i = 0; i < count; i++) {
    const os_sink* k = sink_at(s, i);
    if (k->flush != nullptr) k->flush(k->object);
  }
  hx_mutex_unlock(&s->mutex);
}

u64 os_get_byte_count(o_stream* s) {
  // The lock gives a count taken between puts, never one from the middle of a line put.
  hx_mutex_lock(&s->mutex);
  const u64 n = s->byte_count;
  hx_mutex_unlock(&s->mutex);
  return n;
}
