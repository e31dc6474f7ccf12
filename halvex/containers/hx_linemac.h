// Line macros: 36 single-character macros ('0'-'9', 'A'-'Z') expanded in a
// line of text where written as '$' and the name.
//
//   $<name>  the macro's text      $$  '$'
//   $. $/ $]  '/'                  $[  "./"
// Anything else after '$', the end of the text included, is a bad sequence.
//
// Misuse asserts: a character that is not a name ("Argument character is
// not a macro name."), a non-empty output rope ("lm_sub: Argument rope is
// not empty."). No locking: a macro set is read by several threads only
// while none changes it.
#ifndef HALVEX_CONTAINERS_HX_LINEMAC_H
#define HALVEX_CONTAINERS_HX_LINEMAC_H

#include "halvex/foundation/hx_types.h"

struct linemac;
struct rope;

inline constexpr u32 LINEMAC_MAG1 = 0x84690F35;
inline constexpr u32 LINEMAC_MAG2 = 0x85E86821;
inline constexpr u64 LINEMAC_COUNT = 36;

linemac* lm_create();
linemac* lm_copy(const linemac* lm);
void lm_clear(linemac* lm);
void lm_set(linemac* lm, char name, const char* text);
const char* lm_get(const linemac* lm, char name);
bool lm_is_name(char c);
// '0'-'9' give 0-9, 'A'-'Z' 10-35; asserts "linemac.chin: Argument
// character is not a macro name." otherwise.
u64 chin(char c);
// Expands text into the empty rope out: false on success; true on a bad
// '$' sequence, with out emptied.
bool lm_sub(const linemac* lm, const char* text, rope* out);
// Expands r in place; r is unchanged on failure (true).
bool lm_sub_rope(const linemac* lm, rope* r);
// Frees the texts, zeroes both guard words, frees the object.
void lm_destroy(linemac* lm);
// Asserts "p_lm==NULL!", "Magic1 failed!", "Magic2 failed!".
void lm_check(const linemac* lm);

#endif
