// hx::string: quoting, formatting and lists for the library's standard
// string type hx::String (hx_mem.h), used by the class-based modules
// (metrics, key/value parameters, the Seer), and the hash and equality
// those modules' maps use.
//
// Stateless; safe from any thread. Allocation failure ends in the
// allocator's "Out of memory." assertion.
#ifndef HALVEX_FOUNDATION_HX_STDSTRING_H
#define HALVEX_FOUNDATION_HX_STDSTRING_H

#include <cstdarg>
#include <cstring>
#include <string_view>

#include "halvex/foundation/hx_cityhash.h"
#include "halvex/foundation/hx_mem.h"

namespace hx::string {

// '"', the text with '\' put before every '"' and '\', '"'.
hx::String quote(const char* text);
// The inverse: a text shorter than 2 characters or not starting with '"' is
// returned unchanged; otherwise the characters after the opening quote up to
// the first unescaped '"' (or the end), each '\' dropped and the next
// character copied; a '\' that is the last character ends the result.
hx::String unquote(const char* text);
// printf into a new string of any length. A negative vsnprintf result
// asserts "Failed to get string length (got %d).".
hx::String vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
hx::String format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends separator (when list is not empty) and item.
void append_joined(hx::String& list, const char* item, const char* separator);

// CityHash64 of the name's bytes. Transparent: a caller's const char *
// hashes without building a string.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return cityhash64(s.data(), s.size()); }
  size_t operator()(const hx::String& s) const noexcept { return cityhash64(s.data(), s.size()); }
  size_t operator()(const char* s) const noexcept { return cityhash64(s, std::strlen(s)); }
};

// Equal length and equal bytes, across strings and NUL-terminated names.
struct IsEqual {
  using is_transparent = void;
  static std::string_view view(std::string_view s) { return s; }
  static std::string_view view(const hx::String& s) { return {s.data(), s.size()}; }
  static std::string_view view(const char* s) { return {s, std::strlen(s)}; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};

}  // namespace hx::string

#endif
