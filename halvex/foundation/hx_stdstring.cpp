/*
 * Builds hx::String values from NUL-terminated text. quote and unquote walk their input one
 * character at a time, while format only wraps its arguments for vformat, which measures and
 * writes with one vsnprintf call and makes a second only when the result outgrows a stack area.
 * The functions share no state.
 */
#include "halvex/foundation/hx_stdstring.h"

#include <cstdio>

#include "halvex/foundation/hx_assert.h"

namespace hx::string {

hx::String quote(const char* text) {
  hx::String out;
  out.reserve(std::strlen(text) + 2);
  out.push_back('"');
  for (const char* p = text; *p != '\0'; p++) {
    if (*p == '"' || *p == '\\') out.push_back('\\');
    out.push_back(*p);
  }
  out.push_back('"');
  return out;
}

hx::String unquote(const char* text) {
  const size_t n = std::strlen(text);
  if (n < 2 || text[0] != '"') return hx::String(text);
  hx::String out;
  for (const char* p = text + 1; *p != '\0' && *p != '"'; p++) {
    if (*p == '\\') {
      p++;
      if (*p == '\0') break;
    }
    out.push_back(*p);
  }
  return out;
}

hx::String vformat(const char* fmt, va_list args) {
  char area[1024];
  // The first vsnprintf leaves args unusable, so a second pass needs its own copy; each return
  // path below ends it.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(area, sizeof area, fmt, args);
  if (n < 0) {
    va_end(again);
    HX_FAIL("Failed to get string length (got %d).", n);
    return hx::String();
  }
  if (static_cast<size_t>(n) < sizeof area) {
    va_end(again);
    return hx::String(area, static_cast<size_t>(n));
  }
  // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it.
  hx::String out(static_cast<size_t>(n) + 1, '\0');
  const int m = std::vsnprintf(out.data(), out.size(), fmt, again);
  va_end(again);
  HX_ASSERT(m == n, "Length changed on second invocation of vsnprintf().");
  out.resize(static_cast<size_t>(n));
  return out;
}

hx::String format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  hx::String out = vformat(fmt, args);
  va_end(args);
  return out;
}

void append_joined(hx::String& list, const char* item, const char* separator) {
  if (!list.empty()) list += separator;
  list += item;
}

}  // namespace hx::string
