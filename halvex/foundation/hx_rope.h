// Ropes: the library's growable byte string.
//
// A rope is one contiguous, length-counted buffer that is always
// NUL-terminated (byte [length] is 0), so it serves both as raw bytes (which
// may themselves hold NUL bytes) and as a C string. Despite the name there is
// no tree of fragments.
//
// Ownership and lifetime:
//   - A rope is either allocated (rope_create... / rope_destroy) or embedded
//     in another structure (rope_init... / rope_finalise).
//   - The buffer comes from the library allocator (hx_mem.h) and has no spare
//     capacity: every change of length reallocates it to exactly length + 1
//     bytes, which may move it. Pointers from rope_data, rope_cstr and
//     rope_end, and from rope_insert_cstr, are valid only until the next
//     change of length.
//   - The source of an append, prepend, insert or set is never the rope's
//     own content. Formatting (the printf forms) is safe even when an
//     argument points into the rope itself.
//
// Errors: out-of-range offsets and lengths are assertions with the texts
// given below. Running out of memory ends in the allocator's "Out of
// memory." assertion; only rope_try_extend reports it, by returning false.
//
// Guard words: rope operations do not test them (ropes are used from
// hundreds of places on hot paths); they serve the object table and
// rope_check, which callers may use where a stale pointer is suspected.
//
// Thread safety: a rope has no lock; use each rope from one thread at a time
// or under its owner's lock.
//
// Offsets and results of the searches are u64; "not found" is HX_NONE64
// (2^64 - 1).
#ifndef HALVEX_FOUNDATION_HX_ROPE_H
#define HALVEX_FOUNDATION_HX_ROPE_H

#include <cstdarg>

#include "halvex/foundation/hx_types.h"

inline constexpr u32 ROPE_MAG1 = 0xA2B59D1F;
inline constexpr u32 ROPE_MAG2 = 0xBB8B1783;

struct rope {
  u32 mag1;      // ROPE_MAG1; its complement once ended
  char* buffer;  // length + 1 bytes from the library allocator; [length] is 0
  u64 length;    // content bytes, NUL bytes included
  u32 mag2;      // ROPE_MAG2; its complement once ended
};

// ------------------------------------------------------------ create, check, end

// Copy of a NUL-terminated string; NULL gives the empty rope.
rope* rope_create(const char* s);
// Copy of n bytes.
rope* rope_create_bytes(const void* bytes, u64 n);
// Length n with the content not set (for callers that fill it), NUL at [n].
rope* rope_create_length(u64 n);
rope* rope_create_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
rope* rope_create_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
rope* rope_duplicate(const rope* r);

// The same forms for an embedded rope; r's previous contents are ignored.
void rope_init_length(rope* r, u64 n);
void rope_init_bytes(rope* r, const void* bytes, u64 n);
void rope_init_cstr(rope* r, const char* s);  // NULL gives the empty rope
void rope_init_copy(rope* r, const rope* src);

// Asserts "Rope is NULL.", "Rope magic1." or "Rope magic2." for a NULL,
// ended or foreign rope; true when all is well.
bool rope_check(const rope* r);

// Frees the buffer, stores the complements of the guard words and frees
// the object (NULL is ignored). rope_finalise does the same for an embedded
// rope, without freeing the object.
void rope_destroy(rope* r);
void rope_finalise(rope* r);

// Frees to's buffer, gives from's buffer and length to `to`, then ends and
// frees `from`.
void rope_move(rope* from, rope* to);

// Object-table dump of kind "rope": appends three blanks, a double quote,
// the printable ASCII bytes among the first 65 content bytes, a double
// quote, a full stop and a newline to an accumulation buffer (hx_assert.h).
void rope_ot_dump(const void* object, char* text);

// ------------------------------------------------------------ whole content

// Content becomes the n bytes (reallocated only when the length changes).
void rope_set_bytes(rope* r, const void* bytes, u64 n);
void rope_set_char(rope* r, char c);
void rope_set_cstr(rope* r, const char* s);  // s not NULL
void rope_set_rope(rope* r, const rope* src);
// Content becomes the formatted text, cut at its first NUL.
void rope_printf(rope* r, const char* format, ...) __attribute__((format(printf, 2, 3)));
void rope_clear(rope* r);  // length 0
void rope_wipe(rope* r);   // overwrites the content with zero bytes; the length stays

// ------------------------------------------------------------ append, prepend, insert

void rope_append_bytes(rope* r, const void* bytes, u64 n);
void rope_append_char(rope* r, char c);
void rope_append_cstr(rope* r, const char* s);
void rope_append_rope(rope* r, const rope* src);
void rope_append_printf(rope* r, const char* format, ...) __attribute__((format(printf, 2, 3)));

void rope_prepend_bytes(rope* r, const void* bytes, u64 n);
void rope_prepend_char(rope* r, char c);
void rope_prepend_cstr(rope* r, const char* s);
void rope_prepend_rope(rope* r, const rope* src);

// Inserts s before offset and returns the new buffer. An offset above the
// length asserts "Offset is bigger than rope's length.".
char* rope_insert_cstr(rope* r, u64 offset, const char* s);
// Inserts n zero bytes before offset (nothing for n = 0). An offset above
// the length asserts "Out of bounds.".
void rope_insert_zeros(rope* r, u64 offset, u64 n);
// Overwrites n bytes from offset, extending the rope to offset + n when that
// passes its end; bytes between the old end and offset become 0.
void rope_write_at(rope* r, u64 offset, const void* bytes, u64 n);
// Formats into the rope from offset, which becomes exactly offset + the
// text's length long (so it may shrink as well as grow); creates the rope
// when *handle is NULL. Bytes between an old end and a larger offset
// become 0. A failure of the formatting itself asserts "Failed to get
// string length (got %d).".
void rope_vprintf_at(rope** handle, u64 offset, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// ------------------------------------------------------------ remove, cut

// Removes n bytes at offset (nothing for n = 0); offset + n above the length
// asserts "Out of bounds.".
void rope_delete(rope* r, u64 offset, u64 n);
// Removes the first n bytes; n above the length asserts "Not enough bytes.".
void rope_remove_prefix(rope* r, u64 n);
// Cuts to n bytes when longer; a shorter rope stays.
void rope_truncate(rope* r, u64 n);
// Length becomes n; new bytes are not set.
void rope_set_length(rope* r, u64 n);
// Length grows by n; the new bytes are not set, for callers that fill them.
void rope_extend(rope* r, u64 n);
// As rope_extend, but returns false and leaves the rope unchanged when
// memory is short.
bool rope_try_extend(rope* r, u64 n);
// After the caller wrote a C string into the buffer: length = strlen.
void rope_sync_length(rope* r);
// Remove leading / trailing blanks (space and tab only).
void rope_trim_leading(rope* r);
void rope_trim_trailing(rope* r);
// Removes every trailing c.
void rope_trim_trailing_char(rope* r, char c);
// Removes every c from the text before the first NUL; when something was
// removed the length is re-synchronised as by rope_sync_length.
void rope_remove_char(rope* r, char c);
// Replaces the first occurrence of old_text (searched over the whole
// length) by new_text; false when it does not occur or is longer than the
// rope. An empty old_text matches at offset 0.
bool rope_replace_first(rope* r, const char* old_text, const char* new_text);
// Replaces " & ' < > by &quot; &amp; &apos; &lt; &gt;.
void rope_xml_escape(rope* r);
// New rope of the n bytes at offset. offset at or beyond the length asserts
// "Index is too large." (also for n = 0); offset + n beyond it asserts
// "Length too long.".
rope* rope_substring(const rope* r, u64 offset, u64 n);

// ------------------------------------------------------------ read, compare

inline u8* rope_data(const rope* r) { return reinterpret_cast<u8*>(r->buffer); }
inline char* rope_cstr(const rope* r) { return r->buffer; }
inline u8* rope_end(const rope* r) { return reinterpret_cast<u8*>(r->buffer) + r->length; }
inline u64 rope_length(const rope* r) { return r->length; }
inline bool rope_is_empty(const rope* r) { return r->length == 0; }
// REQUIRES: i < length.
inline u8 rope_char_at(const rope* r, u64 i) { return static_cast<u8>(r->buffer[i]); }
bool rope_has_nul(const rope* r);

// Same length and bytes; with ignore_case the bytes are compared after
// upper-casing a-z.
bool rope_equal(const rope* a, const rope* b, bool ignore_case);
bool rope_equal_bytes(const rope* r, const void* bytes, u64 n);
bool rope_equal_cstr(const rope* r, const char* s);
// -1, 0 or 1 by unsigned bytes; a proper prefix sorts first.
int rope_compare(const rope* a, const rope* b);

// First occurrence of s in the text before the first NUL; an empty s gives 0.
u64 rope_find(const rope* r, const char* s);
// Last occurrence of s, searching backwards from the end as far as the last
// NUL of the content; an empty s gives the length.
u64 rope_find_last(const rope* r, const char* s);
// Byte search over the whole length; an empty s gives true.
bool rope_contains(const rope* r, const char* s);
u64 rope_find_char(const rope* r, char c);
// First offset >= from; HX_NONE64 also when from >= length.
u64 rope_find_char_from(const rope* r, u64 from, char c);
u64 rope_find_last_char(const rope* r, char c);

#endif
