// Wraps PCRE2 compilation and matching in a guarded heap object. The code unit width is defined
// ahead of pcre2.h because it decides which functions the plain names stand for. Package
// initialisation makes one general context that sends PCRE2's allocations to the library
// allocator, and compiling and matching both draw on it. hx_regexp_match is a yes-or-no layer over
// hx_regexp_matches, which does the matching and copies out the offsets.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "halvex/containers/hx_regexp.h"

#include <pcre2.h>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"

// The two guard words enclose the other fields; they are set once those are filled and cleared on
// destruction.
struct hx_regexp {
  u32 mag1;
  pcre2_code* code;  // owned
  u64 slots;         // capture pairs: groups + 1
  u32 mag2;
};

namespace {

pcre2_general_context* g_general = nullptr;

// PCRE2 handles NULL as a failed allocation: never the emergency levels,
// never an assertion.
void* pcre_allocate(PCRE2_SIZE size, void*) { return mb_try_allocate(size); }
void pcre_free(void* block, void*) { mb_free(block); }

}  // namespace

void hx_regexp_package_initialise() {
  HX_ASSERT(g_general == nullptr, "Regexp package already initialised.");
  g_general = pcre2_general_context_create(pcre_allocate, pcre_free, nullptr);
}

void hx_regexp_package_finalise() {
  if (g_general == nullptr) return;
  pcre2_general_context_free(g_general);
  // Lets a later initialisation pass its assertion.
  g_general = nullptr;
}

bool hx_regexp_package_is_initialised() { return g_general != nullptr; }

u64 hx_regexp_create(hx_regexp** out, const char* pattern, u32 flags) {
  *out = nullptr;
  pcre2_compile_context* context = pcre2_compile_context_create(g_general);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                    (flags & HX_REGEXP_CASELESS) ? PCRE2_CASELESS : 0, &error, &offset, context);
  // Needed only while compiling, so it is freed before the result is tested and neither path has
  // to do it.
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(error, text, sizeof text) < 0) text[0] = '\0';
    return es_create(ES_NO_CODE, "Unable to create regexp, %s at character %i",
                     reinterpret_cast<const char*>(text), static_cast<int>(offset));
  }
  u32 groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  hx_regexp* re = static_cast<hx_regexp*>(mb_allocate(sizeof(hx_regexp)));
  re->code = code;
  // Pair 0 is the whole match, so a pattern with two groups needs three slots.
  re->slots = u64{groups} + 1;
  hx_guard_set(re, HX_REGEXP_MAG1, HX_REGEXP_MAG2);
  *out = re;
  return 0;
}

void hx_regexp_check(const hx_regexp* re, hx_check_strength) {
  HX_GUARD_CHECK(re, HX_REGEXP_MAG1, HX_REGEXP_MAG2, "hx_regexp_check: Regexp is NULL.",
                 "hx_regexp_check: Regexp MAG1.", "hx_regexp_check: Regexp MAG2.");
}

u64 hx_regexp_capture_slots(const hx_regexp* re) {
  hx_regexp_check(re, HX_CHECK_LIGHT);
  return re->slots;
}

void hx_regexp_matches(hx_regexp* re, const char* subject, u64 length, u64 max, array_t* matches) {
  hx_regexp_check(re, HX_CHECK_LIGHT);
  if (array_get_element_size(matches) != sizeof(hx_regexp_match_t)) {
    HX_FAIL("hx_regexp_matches: p_matches not an array of hx_regexp_match_t.");
    return;
  }
  // Cleared before matching, so that the early return and a failed match both leave an empty array
  // instead of earlier results.
  array_clear(matches);
  const u64 pairs = max != 0 ? max : re->slots;
  pcre2_match_data* data = pcre2_match_data_create(static_cast<u32>(pairs), g_general);
  if (data == nullptr) return;
  const int n =
      pcre2_match(re->code, reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0, data, nullptr);
  // PCRE2 returns the highest group set plus one, so trailing unset groups are not appended. It
  // returns 0 when the pairs are too few and a negative value for no match or an error; all of
  // these leave the array empty.
  if (n >= 1) {
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    for (int i = 0; i < n; i++) {
      const hx_regexp_match_t m{vector[2 * i], vector[2 * i + 1]};
      // Copied while the match data lives, since the vector points into it.
      array_append(matches, &m);
    }
  }
  pcre2_match_data_free(data);
}

bool hx_regexp_match(hx_regexp* re, const char* subject, u64 length, bool whole) {
  array_t* matches = array_create(sizeof(hx_regexp_match_t));
  hx_regexp_matches(re, subject, length, 0, matches);
  bool found = array_get_length(matches) >= 1;
  if (found && whole) {
    const auto* m = static_cast<const hx_regexp_match_t*>(array_get_element(matches, 0));
    // Judges the one match found: "ab+" in "xabb" spans 1 to 4, so it is found but not whole.
    found = m->start == 0 && m->end == length;
  }
  array_destroy(matches);
  return found;
}

void hx_regexp_destroy(hx_regexp* re) {
  hx_regexp_check(re, HX_CHECK_LIGHT);
  pcre2_code_free(re->code);
  hx_guard_clear(re, HX_REGEXP_MAG1, HX_REGEXP_MAG2);
  mb_free(re);
}
