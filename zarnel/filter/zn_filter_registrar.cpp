#include "zarnel/filter/zn_filter_registrar.h"

#include <strings.h>

#include <cstring>

#include "halvex/containers/hx_scanner.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/filter/zn_filter_library.h"

namespace {

const zn_filter_reference kReference[] = {
    {"none", 1},       {"null", 2},        {"unknown", 3},    {"random", 4},   {"playback", 5},
    {"tar", 10},       {"commvault", 11},  {"networker", 12}, {"tsm", 13},     {"hpdp", 14},
    {"rman2K", 15},    {"rman4K", 16},     {"rman8K", 17},    {"rman16K", 18}, {"rman32K", 19},
    {"cpio_newc", 20}, {"netappdump", 21}, {"mtf", 22},       {"luminex", 26}, {"", 0},
};

array_t* g_registrar = nullptr;  // zn_filter_registration, registration order

struct filter_scanner {
  hx_scanner* magics;   // every non-empty magic, registrar order
  array_t* singles;     // hx_scanner*, by registrar index
  array_t* needle_map;  // u64 registrar index, by needle of `magics`
};
filter_scanner* g_scanner = nullptr;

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

void check_reference_list() {
  for (const zn_filter_reference* a = kReference; a->name[0] != '\0'; ++a) {
    for (const zn_filter_reference* b = a + 1; b->name[0] != '\0'; ++b) {
      HX_ASSERT(std::strcmp(a->name, b->name) != 0,
                "Filter name %s appears more than once in the reference list\n", a->name);
      HX_ASSERT(a->type != b->type,
                "Filter type for filter %s appears more than once in the reference list\n",
                b->name);
    }
  }
}

}  // namespace

// ------------------------------------------------------------ reference list

const zn_filter_reference* zn_filter_reference_list() { return kReference; }

bool zn_filter_is_real_name(const char* name) {
  static const char* const kPseudo[] = {"playback", "random", "unknown", "null", "none"};
  for (const char* p : kPseudo) {
    if (std::strcmp(p, name) == 0) return false;
  }
  return true;
}

// ------------------------------------------------------------ registrar

void zn_filter_initialise() {
  HX_ASSERT(g_registrar == nullptr, "zn_filter_initialise: Registrar non-NULL!");
  if (g_registrar != nullptr) return;
  g_registrar = array_create(sizeof(zn_filter_registration));
}

void zn_filter_finalise() {
  if (g_registrar == nullptr) return;
  array_destroy(g_registrar);
  g_registrar = nullptr;
}

bool zn_filter_registrar_exists() { return g_registrar != nullptr; }

u64 zn_filter_registrar_count() {
  return g_registrar == nullptr ? 0 : array_get_length(g_registrar);
}

void zn_filter_registrar_add(const zn_filter_registration* registration) {
  HX_ASSERT(g_registrar != nullptr, "Filter registrar is NULL.");
  array_append(g_registrar, registration);
}

const zn_filter_registration* zn_filter_registrar_get(u64 index) {
  HX_ASSERT(g_registrar != nullptr, "Filter registrar is NULL.");
  return static_cast<const zn_filter_registration*>(array_get_element(g_registrar, index));
}

const zn_filter_registration* zn_filter_registrar_find_name(const char* name) {
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    if (strcasecmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

const zn_filter_registration* zn_filter_registrar_find_type(u8 type) {
  u64 index = 0;
  return zn_filter_registrar_index_of_type(type, &index) ? zn_filter_registrar_get(index) : nullptr;
}

bool zn_filter_registrar_index_of_type(u8 type, u64* index) {
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    if (zn_filter_registrar_get(i)->type == type) {
      *index = i;
      return true;
    }
  }
  return false;
}

bool zn_filter_registrar_has_name(const char* name) {
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    if (std::strcmp(zn_filter_registrar_get(i)->name, name) == 0) return true;
  }
  return false;
}

bool zn_filter_registrar_has_type(u8 type) { return zn_filter_registrar_find_type(type); }

bool zn_filter_registrar_has_magic(const u8* magic, u64 length) {
  if (length == 0) return false;
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    if (r->magic_length == 0) continue;
    u64 n = length < r->magic_length ? length : r->magic_length;
    if (std::memcmp(r->magic, magic, n) == 0) return true;
  }
  return false;
}

u32 zn_filter_registrar_max_header_length() {
  u32 most = 0;
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    u32 h = zn_filter_registrar_get(i)->header_length;
    if (h > most) most = h;
  }
  return most;
}

void zn_filter_register(const zn_filter_registration* r) {
  HX_ASSERT(r != nullptr, "Filter registration is NULL.");
  if (r == nullptr) return;
  u64 name_length = strnlen(r->name, ZN_FILTER_TEXT_SIZE);
  HX_ASSERT(name_length < ZN_FILTER_TEXT_SIZE, "Filter registration name exceeds allocated size.");
  HX_ASSERT(name_length > 0, "Filter registration name must have at least 1 character.");
  HX_ASSERT(strnlen(r->version, ZN_FILTER_TEXT_SIZE) < ZN_FILTER_TEXT_SIZE,
            "Filter registration version information exceeds allocated size.");
  if (name_length == 0 || name_length >= ZN_FILTER_TEXT_SIZE) return;

  HX_ASSERT(r->create != nullptr, "Filter registration create function is NULL.");
  HX_ASSERT(r->destroy != nullptr, "Filter registration destroy function is NULL.");
  HX_ASSERT(r->process_header != nullptr, "Filter registration process header function is NULL.");
  HX_ASSERT(r->additional_information != nullptr,
            "Filter registration additional information function is NULL.");
  HX_ASSERT(r->advance_offsets != nullptr, "Filter registration advance offsets function is NULL.");
  HX_ASSERT(r->get_magic_offset != nullptr,
            "Filter registration get magic offset function is NULL.");

  HX_ASSERT(!zn_filter_registrar_has_name(r->name),
            "Filter registration name already registered. Filter registration names must be "
            "unique.");
  HX_ASSERT(!zn_filter_registrar_has_type(r->type) &&
                !zn_filter_registrar_has_magic(r->magic, r->magic_length),
            "Filter registration magic already registered. Filter registration magics must be "
            "unique.");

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

u32 zn_filter_scanner_initialise_from(zn_filter_enumerate_fn enumerate) {
  HX_ASSERT(g_scanner == nullptr, "Filter scanner non-NULL.");
  if (g_scanner != nullptr) return 0;
  check_reference_list();
  zn_filter_initialise();
  enumerate(zn_filter_register);
  u64 count = zn_filter_registrar_count();
  if (count == 0) return 0;

  auto* fs = static_cast<filter_scanner*>(mb_allocate(sizeof(filter_scanner)));
  fs->singles = array_create(sizeof(hx_scanner*));
  fs->needle_map = array_create(sizeof(u64));
  array_t* needles = array_create(sizeof(hx_block));
  for (u64 i = 0; i < count; ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    hx_block needle = {nullptr, 0};
    if (r->magic_length > 0) {
      needle = {const_cast<u8*>(r->magic), r->magic_length};
      array_append(needles, &needle);
      array_append(fs->needle_map, &i);
    }
    hx_scanner* single = hx_scanner_create(&needle, 1);
    array_append(fs->singles, &single);
  }
  fs->magics = nullptr;
  if (array_get_length(needles) > 0) {
    fs->magics = hx_scanner_create(static_cast<const hx_block*>(array_get_data(needles)),
                                   array_get_length(needles));
  }
  array_destroy(needles);
  g_scanner = fs;
  return 0;
}

void zn_filter_scanner_finalise() {
  if (g_scanner != nullptr) {
    for (u64 i = 0; i < array_get_length(g_scanner->singles); ++i) {
      hx_scanner_destroy(*static_cast<hx_scanner**>(array_get_element(g_scanner->singles, i)));
    }
    array_destroy(g_scanner->singles);
    if (g_scanner->magics != nullptr) hx_scanner_destroy(g_scanner->magics);
    array_destroy(g_scanner->needle_map);
    mb_free(g_scanner);
    g_scanner = nullptr;
  }
  zn_filter_finalise();
}

bool zn_filter_scanner_exists() { return g_scanner != nullptr; }

const hx_scanner* zn_filter_scanner_magics() {
  return g_scanner == nullptr ? nullptr : g_scanner->magics;
}

u64 zn_filter_scanner_needle_index(u64 needle) {
  return *static_cast<const u64*>(array_get_element(g_scanner->needle_map, needle));
}

const hx_scanner* zn_filter_scanner_single(u64 index) {
  return *static_cast<hx_scanner* const*>(array_get_element(g_scanner->singles, index));
}

// ------------------------------------------------------------ masks

u64 zn_filter_mask_enable(u64 mask, u32 type) { return mask | (u64{1} << (type % 64)); }
u64 zn_filter_mask_disable(u64 mask, u32 type) { return mask & ~(u64{1} << (type % 64)); }
u64 zn_filter_mask_enable_all(u64) { return ~u64{0}; }

u64 zn_filter_mask_disable_all(u64 mask) {
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    if (zn_filter_is_real_name(r->name)) mask = zn_filter_mask_disable(mask, r->type);
  }
  return mask;
}

bool zn_filter_mask_test(u64 mask, u32 type) { return (mask >> (type % 64)) & 1; }

// ------------------------------------------------------------ option list

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v'; }

// The registered real filter whose name is exactly this word, any case.
const zn_filter_registration* real_filter_named(const char* word, u64 length) {
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    if (!zn_filter_is_real_name(r->name)) continue;
    if (std::strlen(r->name) == length && strncasecmp(r->name, word, length) == 0) return r;
  }
  return nullptr;
}

bool whole_text_is(const char* text, const char* word) {
  while (is_space(*text)) ++text;
  u64 n = std::strlen(word);
  if (strncasecmp(text, word, n) != 0) return false;
  text += n;
  while (is_space(*text)) ++text;
  return *text == '\0';
}

}  // namespace

u64 zn_filter_parse_isv_option(u64* mask, const char* text) {
  HX_ASSERT(mask != nullptr && text != nullptr, "NULL ISV filter option argument.");
  *mask = ~u64{0};
  const char* p = text;
  while (is_space(*p)) ++p;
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
    u64 length = static_cast<u64>(p - word);
    const zn_filter_registration* r = real_filter_named(word, length);
    if (r == nullptr) {
      if (length == 4 && strncasecmp(word, "None", 4) == 0) {
        return es_create(ES_NO_CODE, "\"None\" can only be used as a single option.");
      }
      if (length == 3 && strncasecmp(word, "All", 3) == 0) {
        return es_create(ES_NO_CODE, "\"All\" can only be used as a single option.");
      }
      return es_create(ES_NO_CODE, "Unknown ISV Filter option \"%.*s\".", static_cast<int>(length),
                       word);
    }
    if (zn_filter_mask_test(named, r->type)) {
      return es_create(ES_NO_CODE, "Filter \"%s\" exists more than once in the options list.",
                       r->name);
    }
    named = zn_filter_mask_enable(named, r->type);
    *mask = zn_filter_mask_disable(*mask, r->type);
    while (is_space(*p)) ++p;
    if (*p == '\0') return 0;
    if (*p != ',') return es_create(ES_NO_CODE, "Missing ',' delimiter.");
    ++p;
    if (*p == '\0') return es_create(ES_NO_CODE, "Missing ISV Filter option after ','.");
    const char* after = p;
    while (is_space(*after)) ++after;
    if (*after == '\0') return 0;  // a comma and white space end the list
  }
}

rope* zn_filter_format_isv_option(u64 mask) {
  rope* out = rope_create("");
  u64 real = 0;
  u64 disabled = 0;
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    if (!zn_filter_is_real_name(r->name)) continue;
    ++real;
    if (zn_filter_mask_test(mask, r->type)) continue;
    if (disabled++ > 0) rope_append_cstr(out, ", ");
    rope_append_cstr(out, r->name);
  }
  if (disabled == real) {
    rope_set_cstr(out, "All");
  } else if (disabled == 0) {
    rope_set_cstr(out, "None");
  }
  return out;
}
