/*
 * Parses a command line into a table of signs and text values, and writes such a table back out as
 * text. cl_par cuts the text with next_argument, turns names into table indexes with cl_cti,
 * stores values with set_value and reports problems through errmess. The setters, getters, cl_unp,
 * cl_dump and cl_switches work on that same table. A comline has to come from cl_create or
 * cl_copy, because its guard words are checked, directly or through a called function, before the
 * table is used.
 */
#include "halvex/runtime/hx_comline.h"

#include <cctype>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"

// The guard words enclose the table: cl_create sets them, cl_check tests them and cl_destroy
// zeroes them before the block is freed.
struct comline {
  u32 mag1;
  u8 signs[CL_PARAMETERS];     // CL_ON, CL_OFF or CL_NEUTRAL
  rope values[CL_PARAMETERS];  // empty when not given
  u32 caller_word;             // kept for the caller
  u64 caller_value;            // kept for the caller
  u32 mag2;
};

namespace {

void wipe_and_clear(rope* r) {
  rope_wipe(r);
  rope_clear(r);
}

// The wipe goes first because it needs the text still held by the rope.
void wipe_and_destroy(rope* r) {
  rope_wipe(r);
  rope_destroy(r);
}

// One argument of a command line: where it starts (the opening quote of a
// quoted one), where its value runs, and where the scan goes on.
struct Argument {
  u64 start;       // offset of its first character
  u64 begin, end;  // the argument without its quotes
  u64 next;        // offset after it (after the closing quote)
  bool unclosed;   // a quoted argument without its closing quote
};

// The next argument at or after `from`; false at the end of the text.
bool next_argument(const char* text, u64 length, u64 from, Argument* a) {
  u64 i = from;
  while (i < length && text[i] == ' ') i++;
  if (i >= length) return false;
  a->start = i;
  a->unclosed = false;
  if (text[i] == '"') {
    // The search starts behind the opening quote. For "+A b" in quotes at offset 0, begin is 1,
    // end is 5 and next is 6. A quote that is the last character searches zero bytes and so counts
    // as unclosed with an empty value.
    const char* close = static_cast<const char*>(std::memchr(text + i + 1, '"', length - i - 1));
    a->begin = i + 1;
    if (close == nullptr) {
      a->end = length;
      a->next = length;
      a->unclosed = true;
    } else {
      a->end = static_cast<u64>(close - text);
      a->next = a->end + 1;
    }
  } else {
    // A quote that is not the first character is ordinary text here, so +Xa"b stays one argument.
    u64 j = i;
    while (j < length && text[j] != ' ') j++;
    a->begin = i;
    a->end = j;
    a->next = j;
  }
  return true;
}

// In every argument holding '@', the characters between its first ':' and
// its last '@' (the ':' first) become '*'.
void mask_credentials(char* text, u64 length) {
  Argument a;
  u64 from = 0;
  while (next_argument(text, length, from, &a)) {
    // All bits set means not found. As that is also the largest offset, a missing '@' would pass
    // the colon < at test, hence the separate checks below. In "+Nid:s3cr:et@host:70" colon is 4
    // and at is 12, so offsets 5 to 11 become seven stars.
    u64 colon = ~u64{0}, at = ~u64{0};
    for (u64 k = a.begin; k < a.end; k++) {
      if (text[k] == ':' && colon == ~u64{0}) colon = k;
      if (text[k] == '@') at = k;
    }
    if (colon != ~u64{0} && at != ~u64{0} && colon < at)
      for (u64 k = colon + 1; k < at; k++) text[k] = '*';
    // A stray character right after a closing quote starts the next scan.
    from = a.next > a.start ? a.next : a.start + 1;
  }
}

void set_value(comline* cl, u64 index, const char* bytes, u64 n) {
  if (n == 0) return;  // an empty value leaves the parameter's alone
  // The old value may hold a credential, so it is overwritten before the new bytes are set.
  rope_wipe(&cl->values[index]);
  rope_set_bytes(&cl->values[index], bytes, n);
}

}  // namespace

comline* cl_create() {
  comline* cl = static_cast<comline*>(mb_allocate(sizeof(comline)));
  for (u64 i = 0; i < CL_PARAMETERS; i++) {
    cl->signs[i] = CL_NEUTRAL;
    rope_init_cstr(&cl->values[i], "");
  }
  cl->caller_word = 0;
  cl->caller_value = 0;
  // Set last, once each field has its starting value.
  hx_guard_set(cl, CL_MAG1, CL_MAG2);
  return cl;
}

void cl_check(const comline* cl) {
  HX_GUARD_CHECK(cl, CL_MAG1, CL_MAG2, "p_cl==NULL!", "Magic1 failed!", "Magic2 failed!");
}

comline* cl_copy(const comline* cl) {
  cl_check(cl);
  comline* copy = cl_create();
  for (u64 i = 0; i < CL_PARAMETERS; i++) {
    copy->signs[i] = cl->signs[i];
    // The text is copied into the new comline's own rope, so each comline is destroyed separately.
    rope_set_rope(&copy->values[i], &cl->values[i]);
  }
  copy->caller_word = cl->caller_word;
  copy->caller_value = cl->caller_value;
  return copy;
}

void cl_reset(comline* cl) {
  cl_check(cl);
  for (u64 i = 0; i < CL_PARAMETERS; i++) {
    cl->signs[i] = CL_NEUTRAL;
    wipe_and_clear(&cl->values[i]);
  }
  // The caller's pair is zeroed too, which is why cl_par stores it only after its reset, and why
  // it reads as zero after a failed parse.
  cl->caller_word = 0;
  cl->caller_value = 0;
}

void cl_destroy(comline* cl) {
  cl_check(cl);
  cl->mag1 = 0;
  cl->caller_word = 0;
  cl->caller_value = 0;
  for (rope& r : cl->values) {
    rope_wipe(&r);
    // The ropes lie inside the comline's own block, so they are finalised in place and mb_free
    // releases the block once.
    rope_finalise(&r);
  }
  cl->mag2 = 0;
  mb_free(cl);
}

u64 cl_cti(char name) {
  u64 index;
  if (name >= '0' && name <= '9') {
    index = static_cast<u64>(name - '0');
  } else if (name >= 'A' && name <= 'Z') {
    // Letters follow the ten digits: 'C' gives 2 + 10 = 12. Lower case is refused, so cl_par
    // converts a name to upper case first.
    index = static_cast<u64>(name - 'A') + 10;
  } else {
    HX_FAIL("comline.cl_cti: Bad parameter name argument!");
    return 0;
  }
  HX_ASSERT(index < CL_PARAMETERS, "comline.cl_cti: Bad function result.");
  return index;
}

char cl_itc(u64 index) {
  if (index >= CL_PARAMETERS) {
    HX_FAIL("Argument is out of range.");
    return '0';
  }
  return index < 10 ? static_cast<char>('0' + index) : static_cast<char>('A' + index - 10);
}

char cl_sign_char(char sign) {
  switch (sign) {
    case CL_ON:
      return '+';
    case CL_OFF:
      return '-';
    case CL_NEUTRAL:
      return '=';
    default:
      HX_FAIL("Bad sign.");
      return '?';
  }
}

// The position is a one-based column, so callers pass an offset plus one. The rope must already
// end in a newline, or the caret does not line up with the text above it.
void errmess(rope* r, u64 position, const char* message) {
  if (position == 0) {
    HX_FAIL("errmess: Position argument is zero.");
    return;
  }
  for (u64 i = 1; i < position; i++) rope_append_char(r, ' ');
  rope_append_cstr(r, "^\n");
  rope_append_cstr(r, message);
  rope_append_char(r, '\n');
}

rope* cl_par(comline* cl, const char* text, u32 caller_word, u64 caller_value, bool os_mode) {
  cl_reset(cl);
  cl->caller_word = caller_word;
  cl->caller_value = caller_value;
  const u64 length = std::strlen(text);
  rope* report = rope_create(text);
  // Masking comes before the first check, so both failure returns hand out a masked copy. It keeps
  // the length, which lets offsets in text serve for the report as well.
  mask_credentials(rope_cstr(report), length);

  u64 bad = 0, last_bad = 0;
  for (u64 i = 0; i < length; i++) {
    // Through u8 a byte above 0x7F compares as large even where char is signed.
    const u8 c = static_cast<u8>(text[i]);
    if (c < 0x20 || c > 0x7E) {
      rope_cstr(report)[i] = '?';
      bad++;
      last_bad = i;
    }
  }
  rope_append_char(report, '\n');
  if (bad != 0) {
    // The marker line stops at the last bad byte. For "+A" and a tab, last_bad is 2, giving two
    // blanks and a caret.
    for (u64 i = 0; i <= last_bad; i++) {
      const u8 c = static_cast<u8>(text[i]);
      rope_append_char(report, c < 0x20 || c > 0x7E ? '^' : ' ');
    }
    rope_append_printf(report, "\nNon-printable character%s in command line.\n",
                       bad > 1 ? "s" : "");
    cl_reset(cl);
    return report;
  }

  // Parsing goes on after most problems, so one report can carry several carets. Values stored
  // meanwhile are dropped by the reset at the end.
  bool failed = false;
  u64 positional = 0;
  Argument a;
  u64 from = 0;
  while (next_argument(text, length, from, &a)) {
    const char* arg = text + a.begin;
    const u64 n = a.end - a.begin;
    // An empty quoted argument goes to the positional branch. It uses up a number but stores
    // nothing, so a following word b lands in parameter 1.
    if (n > 0 && (arg[0] == '+' || arg[0] == '-' || arg[0] == '=')) {
      // A sign standing alone yields '\0', which is not alphanumeric and is reported one column
      // past the sign.
      const char raw = n > 1 ? arg[1] : '\0';
      const char name = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
      if (raw == '-') {
        // "--..." and "+-...": not ours, skipped without a word.
      } else if (!std::isalnum(static_cast<unsigned char>(raw))) {
        errmess(report, a.begin + 2, "Argument name character expected.");
        failed = true;
      } else if (os_mode && name == '9') {
        errmess(report, a.begin + 2,
                "Arguments -9 and +9 can't be specified on the OS command line.");
        failed = true;
      } else {
        u64 index = cl_cti(name);
        // The test is on the name and not the index, so letters are never shifted. "+3x" goes to
        // parameter 4 and '8' to 9, while positional words still start at 0.
        if (os_mode && name >= '0' && name <= '8') index++;
        // '=' changes no sign: after "+A =Ax" parameter A is on with the value x.
        if (arg[0] == '+') cl->signs[index] = CL_ON;
        if (arg[0] == '-') cl->signs[index] = CL_OFF;
        // The alphanumeric check has ruled out a lone sign, so n is at least 2 and the subtraction
        // cannot wrap.
        set_value(cl, index, arg + 2, n - 2);
      }
    } else {
      if (positional == CL_MAX_POSITIONAL) {
        errmess(report, a.start + 1, "Too many unnamed arguments (max is 10).");
        failed = true;
        break;
      }
      set_value(cl, positional++, arg, n);
    }
    if (a.unclosed) {
      errmess(report, a.start + 1, "Missing closing double quote.");
      failed = true;
    }
    // Only a closing quote can be followed directly by another character, since an unquoted
    // argument runs up to a blank or the end. In "+Aa" in quotes followed by +B, next is 5 and the
    // caret stands in column 6.
    if (a.next < length && text[a.next] != ' ') {
      errmess(report, a.next + 1, "Arguments must be separated by one or more spaces.");
      failed = true;
    }
    from = a.next;
  }
  if (!failed) {
    wipe_and_destroy(report);
    return nullptr;
  }
  cl_reset(cl);
  return report;
}

void cl_s_b(comline* cl, char name, char sign) {
  cl_check(cl);
  // Refusing other codes here keeps the promise that cl_g_b and cl_sign_char assert on.
  if (sign != CL_ON && sign != CL_OFF && sign != CL_NEUTRAL) {
    HX_FAIL("cl_s_b: Sign argument has bad value.");
    return;
  }
  cl->signs[cl_cti(name)] = static_cast<u8>(sign);
}

void cl_s_s(comline* cl, char name, const char* text) {
  cl_check(cl);
  rope* r = &cl->values[cl_cti(name)];
  // The wipe precedes the copy, so text must not point into this parameter's own value, such as a
  // pointer from cl_g_s.
  rope_wipe(r);
  rope_set_cstr(r, text);
}

void cl_set(comline* cl, char name, char sign, const char* text) {
  cl_s_b(cl, name, sign);
  cl_s_s(cl, name, text);
}

void cl_set_default(comline* cl, char name, char sign, const char* text) {
  cl_check(cl);
  const u64 i = cl_cti(name);
  // Sign and value are judged separately: a parameter given as "-D" stays off but still takes the
  // default text.
  if (cl->signs[i] == CL_NEUTRAL) cl_s_b(cl, name, sign);
  if (rope_is_empty(&cl->values[i])) cl_s_s(cl, name, text);
}

char cl_g_b(const comline* cl, char name) {
  cl_check(cl);
  const char sign = static_cast<char>(cl->signs[cl_cti(name)]);
  HX_ASSERT(sign == CL_ON || sign == CL_OFF || sign == CL_NEUTRAL,
            "cl_g_b: About to return bad value.");
  return sign;
}

// The pointer leads into the comline's own rope, so do not keep it across a change of that value,
// a reset or a destroy.
const char* cl_g_s(const comline* cl, char name) {
  cl_check(cl);
  return rope_cstr(&cl->values[cl_cti(name)]);
}

bool cl_value_is_empty(const comline* cl, char name) {
  cl_check(cl);
  return rope_is_empty(&cl->values[cl_cti(name)]);
}

bool cl_is(const comline* cl, char name) {
  const char sign = cl_g_b(cl, name);
  if (sign == CL_NEUTRAL) HX_FAIL("cl_is: Parameter has unspecified value.");
  return sign == CL_ON;
}

int cl_ihb(const comline* cl, char name, int default_value) {
  switch (cl_g_b(cl, name)) {
    case CL_ON:
      return 1;
    case CL_OFF:
      return 0;
    case CL_NEUTRAL:
      return default_value;
    default:
      HX_FAIL("cl_ihb: Switch defaulted.");
      return default_value;
  }
}

u32 cl_get_caller_word(const comline* cl) {
  cl_check(cl);
  return cl->caller_word;
}

u64 cl_get_caller_value(const comline* cl) {
  cl_check(cl);
  return cl->caller_value;
}

void cl_unp(const comline* cl, rope* r) {
  cl_check(cl);
  if (!rope_is_empty(r)) {
    HX_FAIL("cl_unp: Argument rope is non-empty.");
    return;
  }
  for (u64 i = 0; i < CL_PARAMETERS; i++) {
    const rope* v = &cl->values[i];
    if (cl->signs[i] == CL_NEUTRAL && rope_is_empty(v)) continue;
    const bool blank = std::memchr(rope_cstr(v), ' ', rope_length(v)) != nullptr;
    const bool quote = std::memchr(rope_cstr(v), '"', rope_length(v)) != nullptr;
    // The syntax has no escape for a quote inside a quoted argument, so such a value could not be
    // read back. Parameters already written stay in r.
    if (blank && quote) {
      HX_FAIL("cl_unp: Parameter string contains both ' ' and '\"'.");
      return;
    }
    if (!rope_is_empty(r)) rope_append_char(r, ' ');
    // The quote goes before the sign because next_argument recognises it only as the first
    // character.
    if (blank) rope_append_char(r, '"');
    rope_append_char(r, cl_sign_char(static_cast<char>(cl->signs[i])));
    // Digits are written by table index, so the text must be parsed with os_mode false; otherwise
    // "=0in" would land in parameter 1.
    rope_append_char(r, cl_itc(i));
    rope_append_rope(r, v);
    if (blank) rope_append_char(r, '"');
  }
}

rope* cl_dump(const comline* cl) {
  cl_check(cl);
  rope* r = rope_create("--<Start of command line parameters dump>--\n");
  rope_append_cstr(r, "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n");
  for (u64 i = 0; i < CL_PARAMETERS; i++) {
    // A neutral parameter with a value is listed too, as positional words leave the sign neutral.
    if (cl->signs[i] == CL_NEUTRAL && rope_is_empty(&cl->values[i])) continue;
    rope_append_printf(r, "   %c%c: \"%s\"\n", cl_sign_char(static_cast<char>(cl->signs[i])),
                       cl_itc(i), rope_cstr(&cl->values[i]));
  }
  rope_append_cstr(r, "--<End of command line parameters dump>--\n");
  return r;
}

rope* cl_switches(const comline* cl) {
  cl_check(cl);
  rope* r = rope_create("");
  // Digits are judged by value alone, because positional words set no sign; a bare "+5" is
  // therefore not listed.
  for (u64 i = 0; i < 10; i++)
    if (!rope_is_empty(&cl->values[i])) rope_append_char(r, cl_itc(i));
  for (u64 i = 10; i < CL_PARAMETERS; i++) {
    if (cl->signs[i] == CL_ON) rope_append_char(r, cl_itc(i));
    if (cl->signs[i] == CL_OFF)
      rope_append_char(r, static_cast<char>(std::tolower(static_cast<unsigned char>(cl_itc(i)))));
  }
  return r;
}
