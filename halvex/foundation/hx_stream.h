// Output streams: a thread-safe text and byte sink with any number of
// attached targets (sinks).
//
// Everything written to a stream reaches every sink, in the order the sinks
// were attached. A sink is any object with a write function and an optional
// flush function; ropes have a ready-made sink (os_attach_rope), files one
// beside the file object (os_attach_file). A stream may
// have a write buffer: bytes then reach the sinks in buffer-sized batches
// (and on os_flush).
//
// Ownership: the stream owns its buffer and its list of sinks, never the
// sink objects; a sink must stay alive while it is attached. os_destroy does
// not write out buffered bytes: flush first.
//
// Thread safety: every entry but os_create holds the stream's mutex ("output
// stream mutex") while it works, so each put, flush and attachment change is
// atomic with respect to the others. Sinks are called with the mutex held: a
// sink must not write back into the same stream (the error-checking mutex
// reports that as a deadlock).
//
// Errors: programming errors are assertions with the texts below. Entry
// points trust the stream pointer (os_check is there for callers that want
// to test one). Destroying stores 0 in both guard words.
#ifndef HALVEX_FOUNDATION_HX_STREAM_H
#define HALVEX_FOUNDATION_HX_STREAM_H

#include <cstdarg>

#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct rope;

inline constexpr u32 OS_MAG1 = 0x704DD72D;
inline constexpr u32 OS_MAG2 = 0xE70CFD2F;

// A sink's write receives every byte written to the stream; its flush (may be
// NULL) is called by os_flush after the buffer was written out.
typedef void (*os_write_fn)(void* object, const void* bytes, u64 length);
typedef void (*os_flush_fn)(void* object);

struct o_stream {
  u32 mag1;         // OS_MAG1 while usable, 0 once destroyed
  hx_mutex mutex;   // "output stream mutex"; guards everything below
  u64 byte_count;   // bytes written to the stream since its creation
  u8* buffer;       // write buffer, NULL when unbuffered
  u64 buffer_size;  // bytes the buffer holds
  u64 buffer_fill;  // bytes waiting in the buffer
  array_t* sinks;   // os_sink entries, in attachment order
  u32 mag2;         // OS_MAG2 while usable, 0 once destroyed
};

// An unbuffered stream with no sinks.
o_stream* os_create();

// Asserts "Output stream is NULL.", "Output stream magic1." or "Output
// stream magic2."; true when all is well.
bool os_check(const o_stream* s);

// Frees the sinks' list, the buffer and the record. Buffered bytes are
// dropped: callers flush first.
void os_destroy(o_stream* s);

// Appends a sink. Attaching the stream to itself asserts "os_att: Attempted
// to connect an output stream to itself.".
void os_att(o_stream* s, void* object, os_write_fn write, os_flush_fn flush);
// A sink that appends every byte to the rope (no flush).
void os_attach_rope(o_stream* s, rope* r);
// A file's sink is os_attach_file, with the file object (halvex/disk/hx_file.h).
// True when some sink has this object.
bool os_is_attached(o_stream* s, const void* object);
// Removes the first sink with this object; none asserts "os_det: Argument
// object is not attached.".
void os_det(o_stream* s, const void* object);
// Moves the text collected so far in an attached rope into `destination`,
// which must be empty, and empties the attached rope. Bytes still in the
// stream's buffer are not included (flush first). Asserts "os_get_rope_data:
// Rope is not attached to output stream!" and "os_get_rope_data: Dest rope
// isn't empty!".
void os_get_rope_data(o_stream* s, rope* r, rope* destination);

// Gives the stream a write buffer of `size` bytes (size > 0); a second
// buffer asserts "os_buf: Arg is already buffered.".
void os_buf(o_stream* s, u64 size);

void os_put_bytes(o_stream* s, const void* bytes, u64 length);
void os_put_string(o_stream* s, const char* text);  // without the terminator
void os_put_line(o_stream* s, const char* text);    // followed by a line feed
void os_put_u32_be(o_stream* s, u32 value);         // four bytes, most significant first
// A format with one string argument; the line form adds a line feed.
void os_put_formatted_string(o_stream* s, const char* format, const char* text)
    __attribute__((format(printf, 2, 0)));
void os_put_formatted_line(o_stream* s, const char* format, const char* text)
    __attribute__((format(printf, 2, 0)));
// Formatted text of any length.
void os_printf(o_stream* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void os_vprintf(o_stream* s, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Writes out the buffer, then calls every sink's flush in attachment order.
void os_flush(o_stream* s);
// Bytes written to the stream, whether or not they are still buffered.
u64 os_get_byte_count(o_stream* s);

#endif
