/*
 * Expands '$' sequences in a line of text from a table of 36 ropes owned by the linemac object.
 * chin turns a name into its slot, lm_set fills the slot, and lm_sub builds the result in a
 * separate rope, which lm_sub_rope then puts back in place of its input. Inserted macro texts are
 * not scanned again, so a '$' inside one stays as it is.
 */
#include "halvex/containers/hx_linemac.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"

struct linemac {
  u32 mag1;
  rope* macros[LINEMAC_COUNT];  // texts of '0'-'9' then 'A'-'Z'
  u32 mag2;
};

linemac* lm_create() {
  linemac* lm = static_cast<linemac*>(mb_allocate(sizeof(linemac)));
  // Each slot gets an empty rope at once, so a macro that was never set expands to nothing.
  for (rope*& r : lm->macros) r = rope_create("");
  hx_guard_set(lm, LINEMAC_MAG1, LINEMAC_MAG2);
  return lm;
}

void lm_check(const linemac* lm) {
  HX_GUARD_CHECK(lm, LINEMAC_MAG1, LINEMAC_MAG2, "p_lm==NULL!", "Magic1 failed!", "Magic2 failed!");
}

linemac* lm_copy(const linemac* lm) {
  lm_check(lm);
  linemac* copy = lm_create();
  for (u64 i = 0; i < LINEMAC_COUNT; i++) rope_set_rope(copy->macros[i], lm->macros[i]);
  return copy;
}

void lm_clear(linemac* lm) {
  lm_check(lm);
  for (rope* r : lm->macros) rope_clear(r);
}

bool lm_is_name(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

u64 chin(char c) {
  if (c >= '0' && c <= '9') return static_cast<u64>(c - '0');
  if (!lm_is_name(c)) {
    if (c >= 'a' && c <= 'z') {
      HX_FAIL("linemac.chin: Expecting upper case char!");
      return 0;
    }
    HX_FAIL("linemac.chin: Argument character is not a macro name.");
    return 0;
  }
  // Letters follow the ten digits: 'B' gives 1 + 10 = 11.
  return static_cast<u64>(c - 'A') + 10;
}

void lm_set(linemac* lm, char name, const char* text) {
  lm_check(lm);
  if (!lm_is_name(name)) {
    HX_FAIL("Argument character is not a macro name.");
    return;
  }
  rope_set_cstr(lm->macros[chin(name)], text);
}

const char* lm_get(const linemac* lm, char name) {
  lm_check(lm);
  if (!lm_is_name(name)) {
    HX_FAIL("Argument character is not a macro name.");
    return "";
  }
  return rope_cstr(lm->macros[chin(name)]);
}

bool lm_sub(const linemac* lm, const char* text, rope* out) {
  lm_check(lm);
  if (!rope_is_empty(out)) {
    HX_FAIL("lm_sub: Argument rope is not empty.");
    return true;
  }
  for (const char* p = text; *p != '\0'; p++) {
    if (*p != '$') {
      rope_append_char(out, *p);
      continue;
    }
    // For "ok$" this reads the terminator, which matches no branch below, so the function returns
    // before the loop could step past the end.
    const char c = *++p;
    if (lm_is_name(c)) {
      rope_append_rope(out, lm->macros[chin(c)]);
    } else if (c == '$') {
      rope_append_char(out, '$');
    } else if (c == '.' || c == '/' || c == ']') {
      rope_append_char(out, '/');
    } else if (c == '[') {
      rope_append_cstr(out, "./");
    } else {
      // Drops what was already expanded, such as the "ok" of "ok$".
      rope_clear(out);
      return true;
    }
  }
  return false;
}

bool lm_sub_rope(const linemac* lm, rope* r) {
  // A second rope is needed because r's own text is being read during the expansion; it also
  // leaves r untouched on failure.
  rope* out = rope_create("");
  const bool bad = lm_sub(lm, rope_cstr(r), out);
  if (!bad) rope_set_rope(r, out);
  rope_destroy(out);
  return bad;
}

void lm_destroy(linemac* lm) {
  lm_check(lm);
  for (rope* r : lm->macros) rope_destroy(r);
  lm->mag1 = 0;
  lm->mag2 = 0;
  mb_free(lm);
}
