// The comline: the library's small command-line language. 36 parameters,
// '0'-'9' and 'A'-'Z', each with a sign (on 'Y' written '+', off 'C' written
// '-', neutral 'g' written '=') and a text value. An argument is a sign
// character, the parameter's name character and the value ("+Mlimit",
// "-X", "=Nnode"), or a bare positional word (the values of 0, 1, ... 9 in
// turn). A double-quoted argument may hold blanks; the quotes are dropped.
//
//   comline *cl = cl_create();
//   rope *report = cl_par(cl, "+N id@host:7000 file", 0, 0, false);
//   if (report) { show(rope_cstr(report)); rope_destroy(report); }
//
// Credentials: a node value may carry a credential (id:secret@host). The
// report cl_par returns for a bad command line never shows one: in an
// argument holding '@', the characters between its first ':' and its last
// '@' (when the ':' comes first) are shown as '*', so the carets stay under
// the right columns. Values and reports are wiped before their memory is
// freed (reset, destroy, and the report of a good command line).
//
// Misuse (bad names, bad sign codes, NULL comlines) asserts. A comline
// belongs to one thread at a time.
#ifndef HALVEX_RUNTIME_HX_COMLINE_H
#define HALVEX_RUNTIME_HX_COMLINE_H

#include "halvex/foundation/hx_types.h"

struct comline;
struct rope;

inline constexpr u32 CL_MAG1 = 0x1923573b;
inline constexpr u32 CL_MAG2 = 0xf7f26ebc;
inline constexpr u64 CL_PARAMETERS = 36;
inline constexpr u64 CL_MAX_POSITIONAL = 10;

inline constexpr char CL_ON = 'Y';
inline constexpr char CL_OFF = 'C';
inline constexpr char CL_NEUTRAL = 'g';

comline* cl_create();
comline* cl_copy(const comline* cl);
void cl_reset(comline* cl);
void cl_destroy(comline* cl);
void cl_check(const comline* cl);

// Parses `text` (see above); NULL on success, else the report (the text
// with credentials masked, then for each problem a caret line and the
// message), which the caller destroys. After a failure the comline is reset.
// In os mode a named digit d ('0'-'8') addresses parameter d + 1 and '9' is
// refused.
rope* cl_par(comline* cl, const char* text, u32 caller_word, u64 caller_value, bool os_mode);

void cl_s_b(comline* cl, char name, char sign);
void cl_s_s(comline* cl, char name, const char* text);
void cl_set(comline* cl, char name, char sign, const char* text);
// Sets the sign only when neutral and the value only when empty.
void cl_set_default(comline* cl, char name, char sign, const char* text);
char cl_g_b(const comline* cl, char name);
const char* cl_g_s(const comline* cl, char name);
bool cl_value_is_empty(const comline* cl, char name);
// True for on, false for off; neutral asserts "cl_is: Parameter has
// unspecified value.".
bool cl_is(const comline* cl, char name);
// 1 on, 0 off, default_value neutral.
int cl_ihb(const comline* cl, char name, int default_value);
u32 cl_get_caller_word(const comline* cl);
u64 cl_get_caller_value(const comline* cl);
// Writes the parameters back as a command line into the empty rope r.
void cl_unp(const comline* cl, rope* r);
// A new rope listing the non-neutral parameters.
rope* cl_dump(const comline* cl);
// A new rope: names of 0-9 with a value, then for A-Z the upper-case letter
// of each on and the lower-case letter of each off.
rope* cl_switches(const comline* cl);

// '0'-'9' -> 0-9, 'A'-'Z' -> 10-35 ("comline.cl_cti: Bad parameter name
// argument!" otherwise), and back.
u64 cl_cti(char name);
char cl_itc(u64 index);
char cl_sign_char(char sign);
// Appends position - 1 blanks, "^", a newline, the message and a newline.
void errmess(rope* r, u64 position, const char* message);

#endif
