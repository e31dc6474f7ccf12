// Ropes: the library's growable byte string.
#include "halvex/foundation/hx_rope.h"

#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_char.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

// Makes the buffer exactly n + 1 bytes and the length n; the bytes up to
// min(old, n) are kept, later ones are not set.
void resize(rope* r, u64 n) {
  // The NULL test matters for a fresh rope: its length is already 0, so a resize to 0 would
  // otherwise allocate nothing and leave no place for the terminator.
  if (n != r->length || r->buffer == nullptr) {
    void* p = r->buffer;
    mb_reallocate(&p, n + 1);
    r->buffer = static_cast<char*>(p);
  }
  r->length = n;
  r->buffer[n] = '\0';
}

// Leaves the rope without a buffer, which breaks the rule that [length] is 0; a resize must follow
// before the rope is used.
void init_empty(rope* r) {
  hx_guard_set(r, ROPE_MAG1, ROPE_MAG2);
  r->buffer = nullptr;
  r->length = 0;
}

// Shared by rope_finalise and rope_destroy. It does not free the object itself, as an embedded
// rope belongs to its surrounding structure.
void end_rope(rope* r) {
  mb_free(r->buffer);
  r->buffer = nullptr;
  r->length = 0;
  hx_guard_clear(r, ROPE_MAG1, ROPE_MAG2);
}

rope* new_rope() { return static_cast<rope*>(mb_allocate(sizeof(rope))); }

// Opens a gap of n zero bytes at offset.
void open_gap(rope* r, u64 offset, u64 n) {
  if (offset > r->length) {
    HX_FAIL("Out of bounds.");
    return;
  }
  if (n == 0) return;
  const u64 old = r->length;
  resize(r, old + n);
  // Only the tail moves, and its old and new places may overlap, hence memmove. With "abcd",
  // offset 1 and n = 2, the three bytes "bcd" go from 1 to 3 and bytes 1 and 2 become zero; resize
  // has already put the terminator at 6.
  std::memmove(r->buffer + offset + n, r->buffer + offset, old - offset);
  std::memset(r->buffer + offset, 0, n);
}

}  // namespace

// ------------------------------------------------------------ create, check, end

void rope_init_length(rope* r, u64 n) {
  init_empty(r);
  resize(r, n);
}

void rope_init_bytes(rope* r, const void* bytes, u64 n) {
  rope_init_length(r, n);
  if (n != 0) std::memcpy(r->buffer, bytes, n);
}

void rope_init_cstr(rope* r, const char* s) {
  // The NULL test comes before strlen, and a length of 0 then keeps rope_init_bytes from reading
  // the source.
  rope_init_bytes(r, s, s == nullptr ? 0 : std::strlen(s));
}

void rope_init_copy(rope* r, const rope* src) { rope_init_bytes(r, src->buffer, src->length); }

rope* rope_create(const char* s) {
  rope* r = new_rope();
  rope_init_cstr(r, s);
  return r;
}

rope* rope_create_bytes(const void* bytes, u64 n) {
  rope* r = new_rope();
  rope_init_bytes(r, bytes, n);
  return r;
}

rope* rope_create_length(u64 n) {
  rope* r = new_rope();
  rope_init_length(r, n);
  return r;
}

rope* rope_create_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  rope* r = rope_create_vprintf(format, args);
  va_end(args);
  return r;
}

rope* rope_create_vprintf(const char* format, va_list args) {
  // Starting from a NULL handle makes rope_vprintf_at create the rope. If the formatting fails and
  // the assertion returns, the result stays NULL.
  rope* r = nullptr;
  rope_vprintf_at(&r, 0, format, args);
  return r;
}

rope* rope_duplicate(const rope* r) { return rope_create_bytes(r->buffer, r->length); }

bool rope_check(const rope* r) {
  return HX_GUARD_CHECK(r, ROPE_MAG1, ROPE_MAG2, "Rope is NULL.", "Rope magic1.", "Rope magic2.");
}

void rope_finalise(rope* r) { end_rope(r); }

void rope_destroy(rope* r) {
  if (r == nullptr) return;
  end_rope(r);
  mb_free(r);
}

// `to` must be an initialised rope, since its old buffer is freed, and it keeps its own guard
// words. `from` must come from one of the rope_create forms, because the object itself is freed as
// well.
void rope_move(rope* from, rope* to) {
  mb_free(to->buffer);
  to->buffer = from->buffer;
  to->length = from->length;
  // Detaches the buffer now owned by `to`, so that rope_destroy does not free it.
  from->buffer = nullptr;
  rope_destroy(from);
}

void rope_ot_dump(const void* object, char* text) {
  const rope* r = static_cast<const rope*>(object);
  char shown[66];
  u64 n = 0;
  // At most 65 bytes are looked at, which leaves room in shown[66] for the terminator. Unprintable
  // bytes are skipped, not replaced, so the text may be shorter than the content.
  const u64 limit = r->length < 65 ? r->length : 65;
  for (u64 i = 0; i < limit; i++) {
    if (hx_char_is_printable(r->buffer[i])) shown[n++] = r->buffer[i];
  }
  shown[n] = '\0';
  as_append_text(text, "   \"");
  as_append_text(text, shown);
  as_append_text(text, "\".\n");
}

// ------------------------------------------------------------ whole content

void rope_set_bytes(rope* r, const void* bytes, u64 n) {
  resize(r, n);
  if (n != 0) std::memcpy(r->buffer, bytes, n);
}

void rope_set_char(rope* r, char c) { rope_set_bytes(r, &c, 1); }

void rope_set_cstr(rope* r, const char* s) { rope_set_bytes(r, s, std::strlen(s)); }

void rope_set_rope(rope* r, const rope* src) {
  // Setting a rope to itself changes nothing; without this test memcpy would get the same memory
  // as source and destination.
  if (r != src) rope_set_bytes(r, src->buffer, src->length);
}

void rope_printf(rope* r, const char* format, ...) {
  va_list args;
  va_start(args, format);
  rope_vprintf_at(&r, 0, format, args);
  va_end(args);
  // A formatted NUL, from a %c argument for example, counts in the length that rope_vprintf_at
  // sets; this cuts the content there. rope_append_printf has no such step and keeps the bytes
  // after it.
  rope_sync_length(r);
}

// Shrinks the buffer to the single terminator byte; it does not become NULL, so rope_cstr still
// gives an empty string.
void rope_clear(rope* r) { resize(r, 0); }

void rope_wipe(rope* r) {
  // volatile so that wiping a secret before the free is not optimised away.
  volatile char* p = r->buffer;
  // Covers the current content only and must run before the length is cut, since resize can hand
  // the old memory back without clearing it.
  for (u64 i = 0; i < r->length; i++) p[i] = 0;
}

// ------------------------------------------------------------ append, prepend, insert

void rope_append_bytes(rope* r, const void* bytes, u64 n) {
  const u64 old = r->length;
  // The resize may move the buffer, so `bytes` must not point into this rope; the old length is
  // saved first because it is where the new bytes go.
  resize(r, old + n);
  if (n != 0) std::memcpy(r->buffer + old, bytes, n);
}

void rope_append_char(rope* r, char c) { rope_append_bytes(r, &c, 1); }
void rope_append_cstr(rope* r, const char* s) { rope_append_bytes(r, s, std::strlen(s)); }
void rope_append_rope(rope* r, const rope* src) { rope_append_bytes(r, src->buffer, src->length); }

void rope_append_printf(rope* r, const char* format, ...) {
  va_list args;
  va_start(args, format);
  rope_vprintf_at(&r, r->length, format, args);
  va_end(args);
}

void rope_prepend_bytes(rope* r, const void* bytes, u64 n) {
  if (n == 0) return;
  const u64 old = r->length;
  resize(r, old + n);
  // The old content shifts up by n within one buffer, and the two places overlap when n is smaller
  // than the old length.
  std::memmove(r->buffer + n, r->buffer, old);
  std::memcpy(r->buffer, bytes, n);
}

void rope_prepend_char(rope* r, char c) { rope_prepend_bytes(r, &c, 1); }
void rope_prepend_cstr(rope* r, const char* s) { rope_prepend_bytes(r, s, std::strlen(s)); }
void rope_prepend_rope(rope* r, const rope* src) {
  rope_prepend_bytes(r, src->buffer, src->length);
}

char* rope_insert_cstr(rope* r, u64 offset, const char* s) {
  // Tested here as well as in open_gap so that this caller gets its own assertion text.
  if (offset > r->length) {
    HX_FAIL("Offset is bigger than rope's length.");
    return r->buffer;
  }
  const u64 n = std::strlen(s);
  open_gap(r, offset, n);
  if (n != 0) std::memcpy(r->buffer + offset, s, n);
  return r->buffer;
}

void rope_insert_zeros(rope* r, u64 offset, u64 n) { open_gap(r, offset, n); }

void rope_write_at(rope* r, u64 offset, const void* bytes, u64 n) {
  const u64 old = r->length;
  // With length 3, writing 2 bytes at offset 5 gives length 7 and zeros at 3 and 4. A write that
  // ends inside the content leaves the length alone. With n = 0, an offset past the end still
  // extends the rope to that offset.
  if (offset + n > old) {
    resize(r, offset + n);
    // Never leave stale heap bytes inside the content.
    if (offset > old) std::memset(r->buffer + old, 0, offset - old);
  }
  if (n != 0) std::memcpy(r->buffer + offset, bytes, n);
}

void rope_vprintf_at(rope** handle, u64 offset, const char* format, va_list args) {
  // The text is formatted apart from the rope and copied in afterwards, so
  // an argument that points into the rope itself is read before the buffer
  // moves. Short texts need a single formatting pass.
  char local[256];
  va_list copy;
  // vsnprintf uses up the argument list it is given, so each pass works on its own copy and `args`
  // stays usable for the second one.
  va_copy(copy, args);
  const int n = std::vsnprintf(local, sizeof local, format, copy);
  va_end(copy);
  if (n < 0) {
    HX_FAIL("Failed to get string length (got %d).", n);
    return;
  }
  const u64 len = static_cast<u64>(n);
  char* heap = nullptr;
  const char* text = local;
  // vsnprintf returns the length without the terminator: 255 characters still fit in `local`,
  // while 256 were cut short and need the second pass.
  if (len >= sizeof local) {
    heap = static_cast<char*>(mb_allocate(len + 1));
    va_copy(copy, args);
    const int again = std::vsnprintf(heap, len + 1, format, copy);
    va_end(copy);
    if (again != n) HX_FAIL("Incorrect length.");
    text = heap;
  }
  rope* r = *handle;
  if (r == nullptr) {
    r = rope_create_length(offset + len);
    // rope_create_length leaves the content unset, so the bytes before offset are cleared here;
    // the text fills the rest.
    std::memset(r->buffer, 0, offset);
    *handle = r;
  } else {
    const u64 old = r->length;
    resize(r, offset + len);
    if (offset > old) std::memset(r->buffer + old, 0, offset - old);
  }
  // Copies no terminator, as the resize or creation above already stored one at offset + len.
  std::memcpy(r->buffer + offset, text, len);
  mb_free(heap);
}

// ------------------------------------------------------------ remove, cut

void rope_delete(rope* r, u64 offset, u64 n) {
  if (n == 0) return;
  // Written as a subtraction after the offset test, so that a huge n cannot wrap offset + n round
  // to a small number.
  if (offset > r->length || n > r->length - offset) {
    HX_FAIL("Out of bounds.");
    return;
  }
  // The tail has to move down before the resize, which would otherwise cut it off. Deleting 2
  // bytes at offset 1 of "abcdef" moves "def" from 3 to 1, and the length then becomes 4.
  std::memmove(r->buffer + offset, r->buffer + offset + n, r->length - offset - n);
  resize(r, r->length - n);
}

void rope_remove_prefix(rope* r, u64 n) {
  if (n > r->length) {
    HX_FAIL("Not enough bytes.");
    return;
  }
  rope_delete(r, 0, n);
}

void rope_truncate(rope* r, u64 n) {
  if (n < r->length) resize(r, n);
}

void rope_set_length(rope* r, u64 n) { resize(r, n); }

void rope_extend(rope* r, u64 n) { resize(r, r->length + n); }

bool rope_try_extend(rope* r, u64 n) {
  if (n == 0) return true;
  const u64 want = r->length + n;
  // The first test catches a sum that wrapped: length 5 and n = 2^64 - 1 give 4. The second
  // catches a length of 2^64 - 1, where adding the terminator would ask for 0 bytes.
  if (want < r->length || want + 1 == 0) return false;
  void* p = r->buffer;
  if (!mb_try_reallocate(&p, want + 1)) return false;
  // The rope is touched only after the reallocation succeeded, which is what leaves it unchanged
  // on failure.
  r->buffer = static_cast<char*>(p);
  r->length = want;
  r->buffer[want] = '\0';
  return true;
}

// Needs a NUL somewhere within the buffer; the one at [length] serves unless the caller overwrote
// it. Bytes after the first NUL are dropped.
void rope_sync_length(rope* r) { resize(r, std::strlen(r->buffer)); }

void rope_trim_leading(rope* r) {
  u64 n = 0;
  while (n < r->length && hx_char_is_blank(r->buffer[n])) n++;
  rope_delete(r, 0, n);
}

void rope_trim_trailing(rope* r) {
  u64 n = r->length;
  while (n > 0 && hx_char_is_blank(r->buffer[n - 1])) n--;
  rope_truncate(r, n);
}

void rope_trim_trailing_char(rope* r, char c) {
  u64 n = r->length;
  while (n > 0 && r->buffer[n - 1] == c) n--;
  rope_truncate(r, n);
}

void rope_remove_char(rope* r, char c) {
  // The scan below ends at the first NUL, so NUL bytes cannot be removed this way.
  if (c == '\0') return;
  char* out = r->buffer;
  bool removed = false;
  // Compacts in place: `out` never runs ahead of `p`, so no byte is overwritten before it is read.
  // "a-b-c" without '-' becomes "abc".
  for (char* p = r->buffer; *p; p++) {
    if (*p == c) {
      removed = true;
    } else {
      *out++ = *p;
    }
  }
  // Leaves the length alone when nothing matched, so content after an embedded NUL survives in
  // that case only.
  if (!removed) return;
  *out = '\0';
  rope_sync_length(r);
}

bool rope_replace_first(rope* r, const char* old_text, const char* new_text) {
  const u64 n_old = std::strlen(old_text);
  if (n_old > r->length) return false;
  // An empty old_text is taken as a hit at offset 0 without a search, which inserts new_text in
  // front.
  const void* hit = n_old == 0 ? r->buffer : memmem(r->buffer, r->length, old_text, n_old);
  if (hit == nullptr) return false;
  const u64 at = static_cast<const char*>(hit) - r->buffer;
  const u64 n_new = std::strlen(new_text);
  const u64 tail = r->length - at - n_old;
  rope temp;
  // The parts are the text before the hit, the replacement and the rest. Replacing "1" by "22" in
  // "a=1;b" gives at = 2 and tail = 2, so 2 + 2 + 2 = 6 bytes for "a=22;b".
  rope_init_length(&temp, at + n_new + tail);
  std::memcpy(temp.buffer, r->buffer, at);
  std::memcpy(temp.buffer + at, new_text, n_new);
  std::memcpy(temp.buffer + at + n_new, r->buffer + at + n_old, tail);
  // Hand the new buffer over instead of copying it back.
  mb_free(r->buffer);
  // `temp` must not be finalised after this, since its buffer now belongs to r. The guard words of
  // r stay as they were.
  r->buffer = temp.buffer;
  r->length = temp.length;
  return true;
}

static const char* xml_replacement(char c) {
  switch (c) {
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

void rope_xml_escape(rope* r) {
  u64 grown = 0;
  for (u64 i = 0; i < r->length; i++) {
    const char* rep = xml_replacement(r->buffer[i]);
    // Counts only the extra bytes, as the escaped character itself is already in the length: "a<b"
    // grows by 3, to the 6 bytes of "a&lt;b".
    if (rep) grown += std::strlen(rep) - 1;
  }
  // Each replacement is longer than one character, so 0 means there is nothing to escape and the
  // buffer can stay.
  if (grown == 0) return;
  // One pass into a new buffer; replacements are never scanned again.
  rope out;
  rope_init_length(&out, r->length + grown);
  char* w = out.buffer;
  // Must choose the same replacements as the counting loop above, because the new buffer has
  // exactly the size that loop worked out. NUL bytes are copied like others, since the loop goes
  // by length.
  for (u64 i = 0; i < r->length; i++) {
    const char* rep = xml_replacement(r->buffer[i]);
    if (rep) {
      const u64 n = std::strlen(rep);
      std::memcpy(w, rep, n);
      w += n;
    } else {
      *w++ = r->buffer[i];
    }
  }
  mb_free(r->buffer);
  r->buffer = out.buffer;
  r->length = out.length;
}

rope* rope_substring(const rope* r, u64 offset, u64 n) {
  // This test comes first so that the subtraction in the next one cannot wrap below zero.
  if (offset >= r->length) {
    HX_FAIL("Index is too large.");
    return nullptr;
  }
  if (n > r->length - offset) {
    HX_FAIL("Length too long.");
    return nullptr;
  }
  return rope_create_bytes(r->buffer + offset, n);
}

// ------------------------------------------------------------ read, compare

bool rope_has_nul(const rope* r) { return hx_char_has_nul(r->buffer, r->length); }

bool rope_equal(const rope* a, const rope* b, bool ignore_case) {
  if (a->length != b->length) return false;
  if (!ignore_case) return a->length == 0 || std::memcmp(a->buffer, b->buffer, a->length) == 0;
  for (u64 i = 0; i < a->length; i++) {
    // Upper-casing is applied to both sides only for the comparison; neither rope is changed.
    if (hx_char_to_upper(a->buffer[i]) != hx_char_to_upper(b->buffer[i])) return false;
  }
  return true;
}

bool rope_equal_bytes(const rope* r, const void* bytes, u64 n) {
  return r->length == n && (n == 0 || std::memcmp(r->buffer, bytes, n) == 0);
}

bool rope_equal_cstr(const rope* r, const char* s) {
  return rope_equal_bytes(r, s, std::strlen(s));
}

int rope_compare(const rope* a, const rope* b) {
  return hx_char_compare_bytes(a->buffer, a->length, b->buffer, b->length);
}

u64 rope_find(const rope* r, const char* s) {
  // strstr stops at the first NUL of the content, so a later match is missed; rope_contains
  // searches the whole length.
  const char* hit = std::strstr(r->buffer, s);
  return hit == nullptr ? HX_NONE64 : static_cast<u64>(hit - r->buffer);
}

u64 rope_find_last(const rope* r, const char* s) {
  const u64 n = std::strlen(s);
  // The backward search stops at the first NUL it meets, i.e. the last NUL
  // of the content.
  const void* nul = memrchr(r->buffer, 0, r->length);
  // In "ab", NUL, "ab" the NUL is at 2, so the search covers offsets from 3 on; without a NUL it
  // covers the whole content.
  const u64 start = nul == nullptr ? 0 : static_cast<const char*>(nul) - r->buffer + 1;
  // Also keeps the start value of the loop below from wrapping when s is longer than the searched
  // part.
  if (n > r->length - start) return HX_NONE64;
  // The decrement in the condition makes the first offset tried length - n and the last one
  // `start`, without an unsigned counter going below 0 even for start = 0. An empty s matches at
  // once at the length.
  for (u64 at = r->length - n + 1; at-- > start;) {
    if (std::memcmp(r->buffer + at, s, n) == 0) return at;
  }
  return HX_NONE64;
}

bool rope_contains(const rope* r, const char* s) {
  const u64 n = std::strlen(s);
  if (n == 0) return true;
  if (n > r->length) return false;
  return memmem(r->buffer, r->length, s, n) != nullptr;
}

u64 rope_find_char(const rope* r, char c) { return rope_find_char_from(r, 0, c); }

u64 rope_find_char_from(const rope* r, u64 from, char c) {
  // Keeps r->length - from from wrapping to a huge count when from lies past the end.
  if (from >= r->length) return HX_NONE64;
  const void* hit = std::memchr(r->buffer + from, static_cast<u8>(c), r->length - from);
  return hit == nullptr ? HX_NONE64 : static_cast<u64>(static_cast<const char*>(hit) - r->buffer);
}

u64 rope_find_last_char(const rope* r, char c) {
  const void* hit = memrchr(r->buffer, static_cast<u8>(c), r->length);
  return hit == nullptr ? HX_NONE64 : static_cast<u64>(static_cast<const char*>(hit) - r->buffer);
}
