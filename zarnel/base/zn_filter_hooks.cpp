/*
 * Forwards the filter start, end, parse and format calls through four atomic function pointers.
 * They begin at built-in defaults, and a null given to a setter puts the default back, so the
 * forwarders can call what they load without testing it. The default parser trims the text,
 * accepts None or All as the whole of it, and otherwise turns its first word into an error.
 */
#include "zarnel/base/zn_filter_hooks.h"

#include <atomic>
#include <cctype>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"

namespace {

constexpr u32 kNoCode = 0xFFFFFFFF;

u64 default_start() { return 0; }
void default_end() {}

// The cast is needed because isspace is undefined for negative values, which bytes above 127 can
// give as plain char.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool equal_nocase(const char* a, u64 n, const char* b) {
  u64 i = 0;
  // Stops at the shorter of the two, so the return must check that both have ended: Non against
  // None leaves i == n with an e still in b.
  for (; i < n && b[i] != '\0'; i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == n && b[i] == '\0';
}

// With no registered filter the list can hold no valid name, so the first
// word, whatever it is, ends the parse with the error the full parser gives
// for a word it does not find.
u64 default_parse(u64* mask, const char* text) {
  *mask = ~u64{0};
  const char* p = text;
  while (is_blank(*p)) p++;
  if (*p == '\0') return 0;
  const char* end = p + __builtin_strlen(p);
  while (end > p && is_blank(end[-1])) end--;
  const u64 whole = static_cast<u64>(end - p);
  if (equal_nocase(p, whole, "None") || equal_nocase(p, whole, "All")) return 0;
  // For None,Foo the whole text did not match above, but the word before the comma is None and
  // gets the single-option error.
  const char* word_end = p;
  while (*word_end != '\0' && *word_end != ',' && !is_blank(*word_end)) word_end++;
  const u64 n = static_cast<u64>(word_end - p);
  if (n == 4 && equal_nocase(p, n, "None")) {
    return es_create(kNoCode, "\"None\" can only be used as a single option.");
  }
  if (n == 3 && equal_nocase(p, n, "All")) {
    return es_create(kNoCode, "\"All\" can only be used as a single option.");
  }
  // The word has no terminator of its own, so its length goes in as the precision, which must be
  // an int.
  return es_create(kNoCode, "Unknown ISV Filter option \"%.*s\".", static_cast<int>(n), p);
}

rope* default_format(u64) { return rope_create("None"); }

std::atomic<zn_filter_start_fn> g_start{default_start};
std::atomic<zn_filter_end_fn> g_end{default_end};
std::atomic<zn_filter_option_parse_fn> g_parse{default_parse};
std::atomic<zn_filter_option_format_fn> g_format{default_format};

}  // namespace

void zn_filter_hooks_set_start(zn_filter_start_fn start, zn_filter_end_fn end) {
  g_start.store(start != nullptr ? start : default_start);
  g_end.store(end != nullptr ? end : default_end);
}

void zn_filter_hooks_set_option_list(zn_filter_option_parse_fn parse,
                                     zn_filter_option_format_fn format) {
  g_parse.store(parse != nullptr ? parse : default_parse);
  g_format.store(format != nullptr ? format : default_format);
}

void zn_filter_hooks_reset() {
  zn_filter_hooks_set_start(nullptr, nullptr);
  zn_filter_hooks_set_option_list(nullptr, nullptr);
}

u64 zn_filter_hooks_start() { return g_start.load()(); }

void zn_filter_hooks_end() { g_end.load()(); }

u64 zn_filter_option_parse(u64* mask, const char* text) {
  HX_ASSERT(mask != nullptr, "Mask pointer is NULL.");
  HX_ASSERT(text != nullptr, "Option text is NULL.");
  if (mask == nullptr || text == nullptr) return 0;
  return g_parse.load()(mask, text);
}

rope* zn_filter_option_format(u64 mask) { return g_format.load()(mask); }
