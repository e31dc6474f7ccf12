/*
 * Checks filters against a compile-time table of known names and types as they register, and
 * converts the ISV filter option between text and a 64-bit mask. Initialisation prepares the
 * registry, has each enumerated filter pass through the registration checks, and then builds the
 * scanner. The mask and option functions walk the registered filters, so they give useful results
 * only after that. A set mask bit means enabled, while the option text names the filters to
 * disable.
 */
#include "zarnel/filter/zn_filter_registrar.h"

#include <strings.h>

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/filter/zn_filter_library.h"

namespace {

// Holds the pseudo rows and the real ones, expanded from the same include. The loops over the
// table stop at the closing row with the empty name, so it must stay last.
constexpr zn_filter_reference kReference[] = {
#define ZN_FILTER_PSEUDO(enumerator, name, type) {name, type},
#define ZN_FILTER(enumerator, name, type, registration) {name, type},
#include "zarnel/filter/zn_filter_table.inc"
#undef ZN_FILTER
#undef ZN_FILTER_PSEUDO
    {"", 0},
};

// Stands in for std::strcmp, which cannot be used in the constant expression below.
constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// No two rows of the table share a name or a type.
constexpr bool reference_list_is_unique() {
  for (const zn_filter_reference* a = kReference; a->name[0] != '\0'; ++a) {
    for (const zn_filter_reference* b = a + 1; b->name[0] != '\0'; ++b) {
      if (same_text(a->name, b->name) || a->type == b->type) return false;
    }
  }
  return true;
}
static_assert(reference_list_is_unique(), "zn_filter_table.inc names a filter or a type twice");

// Compares case exactly, unlike the option parser, and returns null for a name outside the table.
const zn_filter_reference* reference_by_name(const char* name) {
  for (const zn_filter_reference* r = kReference; r->name[0] != '\0'; ++r) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

const zn_filter_reference* reference_by_type(u8 type) {
  for (const zn_filter_reference* r = kReference; r->name[0] != '\0'; ++r) {
    if (r->type == type) return r;
  }
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------ reference list

const zn_filter_reference* zn_filter_reference_list() { return kReference; }

// Only the pseudo rows are expanded here, so a name that the table does not know counts as real
// too.
bool zn_filter_is_real_name(const char* name) {
  static const char* const kPseudo[] = {
#define ZN_FILTER_PSEUDO(enumerator, name, type) name,
#define ZN_FILTER(enumerator, name, type, registration)
#include "zarnel/filter/zn_filter_table.inc"
#undef ZN_FILTER
#undef ZN_FILTER_PSEUDO
  };
  for (const char* p : kPseudo) {
    if (std::strcmp(p, name) == 0) return false;
  }
  return true;
}

// ------------------------------------------------------------ registration

void zn_filter_register(const zn_filter_registration* r) {
  HX_ASSERT(r != nullptr, "Filter registration is NULL.");
  if (r == nullptr) return;
  // The bounded length search stops at the field size if there is no terminator; a result equal to
  // that size therefore means the name does not fit.
  u64 name_length = strnlen(r->name, ZN_FILTER_TEXT_SIZE);
  HX_ASSERT(name_length < ZN_FILTER_TEXT_SIZE, "Filter registration name exceeds allocated size.");
  HX_ASSERT(name_length > 0, "Filter registration name must have at least 1 character.");
  HX_ASSERT(strnlen(r->version, ZN_FILTER_TEXT_SIZE) < ZN_FILTER_TEXT_SIZE,
            "Filter registration version information exceeds allocated size.");
  // Drops the registration even where the assertions above let control go on.
  if (name_length == 0 || name_length >= ZN_FILTER_TEXT_SIZE) return;

  HX_ASSERT(r->create != nullptr, "Filter registration create function is NULL.");
  HX_ASSERT(r->destroy != nullptr, "Filter registration destroy function is NULL.");
  HX_ASSERT(r->process_header != nullptr, "Filter registration process header function is NULL.");
  HX_ASSERT(r->additional_information != nullptr,
            "Filter registration additional information function is NULL.");
  HX_ASSERT(r->advance_offsets != nullptr, "Filter registration advance offsets function is NULL.");
  HX_ASSERT(r->get_magic_offset != nullptr,
            "Filter registration get magic offset function is NULL.");

  // The uniqueness checks must come before the add at the end, or the filter would collide with
  // itself.
  HX_ASSERT(!zn_filter_registrar_has_name(r->name),
            "Filter registration name already registered. Filter registration names must be "
            "unique.");
  HX_ASSERT(!zn_filter_registrar_has_type(r->type) &&
                !zn_filter_registrar_has_magic(r->magic, r->magic_length),
            "Filter registration magic already registered. Filter registration magics must be "
            "unique.");

  // A known name must bring its own type, and an unknown name must not take a type reserved in the
  // table. If both are unknown, the filter is accepted and only logged.
  const zn_filter_reference* by_name = reference_by_name(r->name);
  const zn_filter_reference* by_type = reference_by_type(r->type);
  if (by_name != nullptr) {
    HX_ASSERT(by_name->type == r->type,
              "Filter %s has registered with incorrect type %u. The known type for this filter "
              "is %u",
              r->name, r->type, by_name->type);
  } else if (by_type != nullptr) {
    HX_FAIL(
        "Filter %s has registered with incorrect type %u. This type is reserved for the %s "
        "filter",
        r->name, r->type, by_type->name);
  } else {
    low_log_printf(LOW_LOG_DEBUG, nullptr, "Unrecognized filter %s registered", r->name);
  }
  zn_filter_registrar_add(r);
}

// ------------------------------------------------------------ scanner

u32 zn_filter_scanner_initialise() {
  return zn_filter_scanner_initialise_from(mivo_filter_enumerate);
}

// A second call while a scanner exists leaves it as it is and returns 0. The build comes last
// because it needs the filters that enumerate registers.
u32 zn_filter_scanner_initialise_from(zn_filter_enumerate_fn enumerate) {
  HX_ASSERT(!zn_filter_scanner_exists(), "Filter scanner non-NULL.");
  if (zn_filter_scanner_exists()) return 0;
  zn_filter_initialise();
  enumerate(zn_filter_register);
  zn_filter_scanner_build();
  return 0;
}

// ------------------------------------------------------------ masks

u64 zn_filter_mask_disable_all(u64 mask) {
  // Clears only the bits of registered real filters. Bits of pseudo filters and of unregistered
  // types stay as they were, so the result is not simply 0.
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    if (zn_filter_is_real_name(r->name)) mask = zn_filter_mask_disable(mask, r->type);
  }
  return mask;
}

// ------------------------------------------------------------ option list

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v'; }

// The registered real filter whose name is exactly this word, any case.
const zn_filter_registration* real_filter_named(const char* word, u64 length) {
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    if (!zn_filter_is_real_name(r->name)) continue;
    // The word is not terminated, so the lengths are compared first; otherwise a mere prefix of a
    // filter name would match.
    if (std::strlen(r->name) == length && strncasecmp(r->name, word, length) == 0) return r;
  }
  return nullptr;
}

// True if the text is this one word in any case, with optional white space around it: " none "
// matches "None", but "None," does not.
bool whole_text_is(const char* text, const char* word) {
  while (is_space(*text)) ++text;
  u64 n = std::strlen(word);
  if (strncasecmp(text, word, n) != 0) return false;
  text += n;
  while (is_space(*text)) ++text;
  return *text == '\0';
}

}  // namespace

// Reads a comma-separated list of filters to disable and returns 0 or an error. The mask starts
// with all bits set and loses one bit per name, so after an error it still shows the names read
// before it.
u64 zn_filter_parse_isv_option(u64* mask, const char* text) {
  HX_ASSERT(mask != nullptr && text != nullptr, "NULL ISV filter option argument.");
  *mask = ~u64{0};
  const char* p = text;
  while (is_space(*p)) ++p;
  // Blank text means the same as "None": every filter stays enabled.
  if (*p == '\0' || whole_text_is(text, "None")) return 0;
  if (whole_text_is(text, "All")) {
    *mask = zn_filter_mask_disable_all(*mask);
    return 0;
  }
  u64 named = 0;  // types this list has named so far
  for (;;) {
    while (is_space(*p)) ++p;
    const char* word = p;
    while (*p != '\0' && *p != ',' && !is_space(*p)) ++p;
    // An empty word, as before a leading comma, has length 0 and ends as an unknown option, since
    // registered names have at least one character.
    u64 length = static_cast<u64>(p - word);
    const zn_filter_registration* r = real_filter_named(word, length);
    if (r == nullptr) {
      // Either word on its own was handled before the loop, so here it stands beside something
      // else in the list.
      if (length == 4 && strncasecmp(word, "None", 4) == 0) {
        return es_create(ES_NO_CODE, "\"None\" can only be used as a single option.");
      }
      if (length == 3 && strncasecmp(word, "All", 3) == 0) {
        return es_create(ES_NO_CODE, "\"All\" can only be used as a single option.");
      }
      return es_create(ES_NO_CODE, "Unknown ISV Filter option \"%.*s\".", static_cast<int>(length),
                       word);
    }
    // Compared by type, so the same name in another case is also a duplicate.
    if (zn_filter_mask_test(named, r->type)) {
      return es_create(ES_NO_CODE, "Filter \"%s\" exists more than once in the options list.",
                       r->name);
    }
    named = zn_filter_mask_enable(named, r->type);
    *mask = zn_filter_mask_disable(*mask, r->type);
    while (is_space(*p)) ++p;
    if (*p == '\0') return 0;
    // Two names separated only by white space end up here.
    if (*p != ',') return es_create(ES_NO_CODE, "Missing ',' delimiter.");
    ++p;
    // A comma as the very last character is an error, whereas "x, " with a valid name x passes the
    // check below.
    if (*p == '\0') return es_create(ES_NO_CODE, "Missing ISV Filter option after ','.");
    const char* after = p;
    while (is_space(*after)) ++after;
    if (*after == '\0') return 0;  // a comma and white space end the list
  }
}

// The reverse of the parser: a new rope with the names of the disabled real filters in registry
// order, or one of the two single words.
rope* zn_filter_format_isv_option(u64 mask) {
  rope* out = rope_create("");
  u64 real = 0;
  u64 disabled = 0;
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    if (!zn_filter_is_real_name(r->name)) continue;
    ++real;
    if (zn_filter_mask_test(mask, r->type)) continue;
    // The count grows with each disabled filter, and the separator is written from the second one
    // on.
    if (disabled++ > 0) rope_append_cstr(out, ", ");
    rope_append_cstr(out, r->name);
  }
  // Tested first, so with no real filter registered, where both counts are 0, the text is "All".
  if (disabled == real) {
    rope_set_cstr(out, "All");
  } else if (disabled == 0) {
    rope_set_cstr(out, "None");
  }
  return out;
}
