/*
 * Holds a path as a NUL-terminated string that begins in a buffer inside the object and moves to a
 * heap block once it outgrows it. Appends go through hx_file_path_reserve, which does that move,
 * and then find the text again through active(), because the move changes its address. Init must
 * come first, since it sets the magic numbers that the checks test, and finalise last, since it
 * releases the block. The remaining functions edit or inspect the text in place; apart from the
 * working directory lookup, nothing here asks the file system.
 */
#include "halvex/disk/hx_file_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Finalise writes these over the live magic numbers, so a later check of the same object reports a
// mismatch.
constexpr u32 kDeadMag1 = 0xa8a161ad;
constexpr u32 kDeadMag2 = 0x633e3216;
constexpr u64 kCwdBuffer = 32768;

// A non-NULL heap pointer is the sole sign of which buffer is in use. Don't keep the result across
// a call that may reserve.
char* active(hx_file_path* p) { return p->heap != nullptr ? p->heap : p->inline_buffer; }
const char* active(const hx_file_path* p) {
  return p->heap != nullptr ? p->heap : p->inline_buffer;
}

// A multiple of the growth step stays as it is and one more goes to the next: step gives step,
// step + 1 gives 2 * step.
u32 round_up(u64 n) {
  return static_cast<u32>((n + HX_FILE_PATH_GROWTH - 1) / HX_FILE_PATH_GROWTH *
                          HX_FILE_PATH_GROWTH);
}

void append_bytes(hx_file_path* p, const char* bytes, u32 n) {
  if (n == 0) return;
  hx_file_path_reserve(p, n);
  char* b = active(p);
  // The NUL is not copied from the source but written below, so bytes need not be terminated.
  std::memmove(b + p->length, bytes, n);
  p->length += n;
  b[p->length] = 0;
}

bool last_is_slash(const hx_file_path* p) {
  return p->length > 0 && active(p)[p->length - 1] == '/';
}

// The working directory with a trailing '/', or false.
bool read_cwd(hx_file_path* out) {
  // getcwd fails when the directory and its NUL don't fit in this buffer, and the caller then gets
  // false.
  char* buffer = static_cast<char*>(mb_allocate(kCwdBuffer));
  bool ok = getcwd(buffer, kCwdBuffer) != nullptr;
  if (ok) {
    hx_file_path_clear(out);
    hx_file_path_append_text(out, buffer);
    // The root directory already ends in '/', so it must not get a second one.
    if (out->length > 0 && !last_is_slash(out)) append_bytes(out, "/", 1);
  }
  mb_free(buffer);
  return ok;
}

}  // namespace

void hx_file_path_init(hx_file_path* path, const char* text) {
  if (path == nullptr) {
    HX_FAIL("File path is NULL.");
    return;
  }
  // The guard and the empty state must be in place before the append, which reserves space and
  // therefore checks the object. NULL text leaves the path empty.
  hx_guard_set(path, HX_FILE_PATH_MAG1, HX_FILE_PATH_MAG2);
  path->length = 0;
  path->inline_buffer[0] = 0;
  path->heap = nullptr;
  path->capacity = 0;
  hx_file_path_append_text(path, text);
}

hx_file_path* hx_file_path_create(const char* text) {
  hx_file_path* p = static_cast<hx_file_path*>(mb_allocate(sizeof(hx_file_path)));
  hx_file_path_init(p, text);
  return p;
}

// Rules kept: without a heap block the capacity is 0; with one it is a non-zero multiple of the
// growth step. The full check also measures the string, which costs time in proportion to its
// length, so the accessors use the light one.
bool hx_file_path_check(const hx_file_path* path, hx_check_strength strength) {
  if (!HX_GUARD_CHECK(path, HX_FILE_PATH_MAG1, HX_FILE_PATH_MAG2, "File path is NULL",
                      "File path magic number mismatch.", "File path magic number mismatch."))
    return false;
  if (path->heap != nullptr) {
    if (path->capacity < HX_FILE_PATH_GROWTH) {
      HX_FAIL("File path dynamic, but allocated chars too small.");
      return false;
    }
    if (path->capacity % HX_FILE_PATH_GROWTH != 0) {
      HX_FAIL("File path dynamic, but allocated chars not multiple of growth.");
      return false;
    }
  } else if (path->capacity != 0) {
    HX_FAIL("File path static, but dynamic count is not zero.");
    return false;
  }
  if (strength == HX_CHECK_FULL && std::strlen(active(path)) != path->length) {
    HX_FAIL("File path stored length disagrees with reality.");
    return false;
  }
  return true;
}

void hx_file_path_finalise(hx_file_path* path) {
  if (!hx_file_path_check(path, HX_CHECK_LIGHT)) return;
  mb_free(path->heap);
  path->mag1 = kDeadMag1;
  path->mag2 = kDeadMag2;
  path->length = 0;
  path->inline_buffer[0] = 0;
  path->heap = nullptr;
  path->capacity = 0;
}

// Frees the object itself too, so it is for paths from hx_file_path_create, not for ones on the
// stack.
void hx_file_path_destroy(hx_file_path* path) {
  hx_file_path_finalise(path);
  mb_free(path);
}

// text must not point into this path: finalise releases or empties the buffer before init reads
// it.
void hx_file_path_reset(hx_file_path* path, const char* text) {
  hx_file_path_finalise(path);
  hx_file_path_init(path, text);
}

// Keeps the heap block and its capacity, so refilling the path need not allocate again.
void hx_file_path_clear(hx_file_path* path) {
  if (!hx_file_path_check(path, HX_CHECK_LIGHT)) return;
  path->length = 0;
  active(path)[0] = 0;
}

// n counts characters beyond the current length, without the NUL. A path that has moved to the
// heap stays there until it is finalised.
void hx_file_path_reserve(hx_file_path* path, u32 n) {
  if (!hx_file_path_check(path, HX_CHECK_LIGHT)) return;
  // Added in 64 bits so that the sum can't wrap; the limit leaves room for wanted + 1 in 32 bits.
  u64 wanted = static_cast<u64>(path->length) + n;
  if (wanted > 0xFFFFFFFEu) {
    HX_FAIL("Integer overflow");
    return;
  }
  if (path->heap != nullptr) {
    if (wanted + 1 > path->capacity) {
      path->capacity = round_up(wanted + 1);
      void* block = path->heap;
      mb_reallocate(&block, path->capacity);
      path->heap = static_cast<char*>(block);
    }
  } else if (wanted > HX_FILE_PATH_INLINE - 1) {
    path->capacity = round_up(wanted + 1);
    path->heap = static_cast<char*>(mb_allocate(path->capacity));
    // The extra byte carries the NUL across.
    std::memcpy(path->heap, path->inline_buffer, path->length + 1);
    path->inline_buffer[0] = 0;
  }
}

u32 hx_file_path_get_capacity(const hx_file_path* path) {
  if (!hx_file_path_check(path, HX_CHECK_LIGHT)) return 0;
  return path->heap != nullptr ? path->capacity : HX_FILE_PATH_INLINE;
}

// The pointer is borrowed from the path: growth, reset or finalise can invalidate it, and edits
// show through it.
const char* hx_file_path_get_string(const hx_file_path* path) {
  if (!hx_file_path_check(path, HX_CHECK_LIGHT)) return "";
  return active(path);
}

u32 hx_file_path_get_length(const hx_file_path* path) {
  if (!hx_file_path_check(path, HX_CHECK_LIGHT)) return 0;
  return path->length;
}

void hx_file_path_append_text(hx_file_path* path, const char* text) {
  if (text == nullptr) return;
  u64 n = std::strlen(text);
  if (n > 0xFFFFFFFEu) {
    HX_FAIL("Integer overflow");
    return;
  }
  append_bytes(path, text, static_cast<u32>(n));
}

// Unlike the other appends, this turns an empty path into "/".
void hx_file_path_append_slash(hx_file_path* path) {
  if (!last_is_slash(path)) append_bytes(path, "/", 1);
}

void hx_file_path_append(hx_file_path* path, const char* component) {
  if (component == nullptr) return;
  // "a" and "b" give "a/b", while "a/" and "/b" give "a//b", which normalise reduces. An empty
  // component still adds the slash: "a" becomes "a/".
  if (path->length > 0 && !last_is_slash(path) && component[0] != '/') append_bytes(path, "/", 1);
  hx_file_path_append_text(path, component);
}

void hx_file_path_append_directory(hx_file_path* path, const char* component) {
  hx_file_path_append(path, component);
  if (path->length > 0 && !last_is_slash(path)) append_bytes(path, "/", 1);
}

void hx_file_path_append_printf(hx_file_path* path, const char* format, ...) {
  va_list args;
  va_start(args, format);
  hx_file_path_append_vprintf(path, format, args);
  va_end(args);
}

// The separator goes in before the text is formatted, so it stays even if the result is empty, and
// text that starts with '/' gives two.
void hx_file_path_append_vprintf(hx_file_path* path, const char* format, va_list args) {
  if (path->length > 0 && !last_is_slash(path)) append_bytes(path, "/", 1);
  // Formatting uses up a va_list, so the measuring pass works on a copy and args is left for the
  // real one.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return;
  hx_file_path_reserve(path, static_cast<u32>(n));
  std::vsnprintf(active(path) + path->length, static_cast<size_t>(n) + 1, format, args);
  path->length += static_cast<u32>(n);
}

bool hx_file_path_ends_with_slash(const hx_file_path* path) { return last_is_slash(path); }

bool hx_file_path_is_absolute(const hx_file_path* path) {
  return path->length > 0 && active(path)[0] == '/';
}

void hx_file_path_convert_separators(hx_file_path* path) {
  char* b = active(path);
  for (u32 i = 0; i < path->length; i++)
    if (b[i] == '\\') b[i] = '/';
}

bool hx_file_path_is_valid_name(const char* text) {
  if (text == nullptr) {
    HX_FAIL("NULL path supplied.");
    return false;
  }
  if (text[0] == 0 || text[0] == ' ' || text[0] == '-') return false;
  u64 n = std::strlen(text);
  if (text[n - 1] == '.') return false;
  // The signed comparison also refuses bytes from 0x80 up, which are negative here, so names with
  // non-ASCII UTF-8 characters are not valid. '/' is accepted.
  for (u64 i = 0; i < n; i++)
    if (static_cast<signed char>(text[i]) < 0x20) return false;
  return true;
}

bool hx_file_path_is_valid(const hx_file_path* path) {
  return hx_file_path_is_valid_name(hx_file_path_get_string(path));
}

// Counts slashes, not components: "/a/b" gives 2 and "/a/b/" gives 3. A relative path gives 0.
u32 hx_file_path_depth(const hx_file_path* path) {
  if (!hx_file_path_is_absolute(path)) return 0;
  u32 n = 0;
  for (u32 i = 0; i < path->length; i++)
    if (active(path)[i] == '/') n++;
  return n;
}

// Works on the text alone, without resolving links. "." and ".." are removed only when a '/'
// follows, so "/a/.." stays. The text only shrinks, so b remains valid throughout, and the stored
// length is corrected at the end.
void hx_file_path_normalise(hx_file_path* path) {
  if (!hx_file_path_check(path, HX_CHECK_LIGHT)) return;
  hx_file_path_convert_separators(path);
  char* b = active(path);
  u64 n = path->length;
  u64 i = 0;
  while (i < n) {
    if (b[i] != '/') {
      i++;
      continue;
    }
    if (i + 1 < n && b[i + 1] == '/') {
      std::memmove(b + i, b + i + 1, n - i);  // the NUL moves too
      n--;
      continue;
    }
    if (i + 2 < n && b[i + 1] == '.' && b[i + 2] == '/') {
      std::memmove(b + i + 1, b + i + 3, n - i - 2);
      n -= 2;
      continue;
    }
    if (i + 3 < n && b[i + 1] == '.' && b[i + 2] == '.' && b[i + 3] == '/') {
      // A leading '/' has no component before it to remove, so "/../a" is left alone.
      if (i == 0) {
        i++;
        continue;
      }
      // The previous '/', or the start of the path when there is none.
      u64 prev = i;
      bool found = false;
      while (prev > 0) {
        prev--;
        if (b[prev] == '/') {
          found = true;
          break;
        }
      }
      // With no earlier slash the removal takes the one after ".." as well, so a relative path
      // stays relative: "a/../b" becomes "b", not "/b".
      u64 from = found ? prev + 1 : 0;
      u64 to = i + 4;  // after "/../"
      std::memmove(b + from, b + to, n - to + 1);
      n -= to - from;
      // Resumes at the earlier slash because the joined text may form a new match there:
      // "/a/b/../../c" becomes "/a/../c", then "/c".
      i = found ? prev : 0;
      continue;
    }
    i++;
  }
  path->length = static_cast<u32>(n);
  hx_file_path_check(path, HX_CHECK_FULL);
}

bool hx_file_path_get_cwd(hx_file_path* path) {
  if (!hx_file_path_check(path, HX_CHECK_LIGHT)) return false;
  // Read into a temporary, so path keeps its text if the lookup fails.
  hx_file_path cwd;
  hx_file_path_init(&cwd, nullptr);
  bool ok = read_cwd(&cwd);
  if (ok) {
    hx_file_path_clear(path);
    hx_file_path_append_text(path, hx_file_path_get_string(&cwd));
  }
  hx_file_path_finalise(&cwd);
  return ok;
}

bool hx_file_path_make_absolute(hx_file_path* path) {
  if (hx_file_path_is_absolute(path)) return true;
  hx_file_path cwd;
  hx_file_path_init(&cwd, nullptr);
  bool ok = read_cwd(&cwd);
  if (ok) {
    // read_cwd left a trailing '/', so the relative text can follow directly: "a" in "/w" gives
    // "/w/a". The result is not normalised.
    hx_file_path_append_text(&cwd, hx_file_path_get_string(path));
    hx_file_path_clear(path);
    hx_file_path_append_text(path, hx_file_path_get_string(&cwd));
  }
  hx_file_path_finalise(&cwd);
  return ok;
}

// "/a/b" becomes "/a/" with last "b"; "/a" becomes empty with last "/a". Each call shortens a
// non-empty path, so repeated splitting ends. last must be a different object, as it is cleared
// first.
void hx_file_path_split_last(hx_file_path* path, hx_file_path* last) {
  if (last != nullptr) hx_file_path_clear(last);
  if (path->length == 0) return;
  char* b = active(path);
  // Skips the final character, so a trailing slash stays with its component: "/a/b/" gives "b/".
  u32 search_end = path->length >= 2 ? path->length - 1 : path->length;
  u32 start = 0;
  for (u32 i = search_end; i > 0; i--)
    if (b[i - 1] == '/') {
      start = i;
      break;
    }
  // A '/' only in first position leaves the whole path as the component.
  if (start == 1) start = 0;
  if (last != nullptr) append_bytes(last, b + start, path->length - start);
  path->length = start;
  b[start] = 0;
  hx_file_path_check(path, HX_CHECK_FULL);
  if (last != nullptr) hx_file_path_check(last, HX_CHECK_FULL);
}

// "d", "f" and "txt" give "d/f.txt", as does ".txt". The arguments must not point into path, which
// is cleared before they are copied.
void hx_file_path_build(hx_file_path* path, const char* directory, const char* name,
                        const char* extension) {
  auto empty = [](const char* s) { return s == nullptr || s[0] == 0; };
  if (!empty(directory)) {
    hx_file_path_clear(path);
    hx_file_path_append_text(path, directory);
    hx_file_path_append_slash(path);
  } else {
    if (empty(name) && empty(extension)) {
      HX_FAIL("All path components are NULL or empty strings. This is certainly wrong.");
      return;
    }
    hx_file_path_clear(path);
  }
  hx_file_path_append_text(path, name);
  if (!empty(extension)) {
    if (extension[0] != '.') append_bytes(path, ".", 1);
    hx_file_path_append_text(path, extension);
  }
}

void hx_file_path_get_extension(const hx_file_path* path, hx_file_path* out) {
  hx_file_path_clear(out);
  const char* b = active(path);
  // Searches from the end for the last dot and keeps it: "a.tar.gz" gives ".gz". The loop stops
  // short of the first character, which is tested afterwards.
  for (u32 i = path->length; i > 1; i--)
    if (b[i - 1] == '.') {
      hx_file_path_append_text(out, b + i - 1);
      return;
    }
  if (path->length > 0 && b[0] == '.') hx_file_path_append_text(out, b);
}

// Compares bytes without normalising, so "/a" and "/a/" differ.
bool hx_file_path_equal(const hx_file_path* a, const hx_file_path* b) {
  return a == b || std::strcmp(hx_file_path_get_string(a), hx_file_path_get_string(b)) == 0;
}
