// Key/value parameter store: tuning parameters read from an INI file at run
// time, named "section.key" (or "key" before the first section header).
//
//   hx::kvparam::load_file("/etc/extra.ini");   // replaces the whole set
//   i64 n = hx::kvparam::get_integer("blocklet_index.load_threads", 1, 64);
//
// File syntax (inih): a UTF-8 byte-order mark is skipped; lines starting
// with ';' or '#' are comments, and so is a ';' after white space; "[name]"
// starts a section; pairs are "key = value" or "key : value", trimmed;
// indented lines continue the previous key (the last one stored wins).
// The loader reads every line and keeps every good pair even when a line is
// bad; the first bad line is the error ("Error parsing <path>:<line>.", code
// 50003) and subscribers are then not told. Refused as bad lines, because
// the parser would silently cut them: a line over 199 characters, a section
// name of 49 or more characters, a key of 49 or more characters.
//
// Errors leave the class-based operations as hx::ErrorStack: 50005 no value
// (or no file), 50003 a bad value or a bad file, errno codes for a file that
// cannot be opened. The hx_kvparam_* entries never throw.
//
// Concurrency: get and load_file may run from any threads (the parameters
// are under one mutex, the subscribers under another, never both held).
// Subscribers are notified on the loading thread under the subscribers'
// mutex, so notify() may read parameters but must not (un)subscribe.
// initialise / finalise run on one thread with no other use.
//
// Misuse asserts: no store ("Key/value store must be initialised."), double
// initialise ("Must not already be initialised."), min above max, removing
// an unknown documentation record.
#ifndef HALVEX_CONTAINERS_HX_KVPARAM_H
#define HALVEX_CONTAINERS_HX_KVPARAM_H

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_types.h"

struct o_stream;
struct rope;

inline constexpr u32 HX_KVPARAM_MAG1 = 0xC8F5DA28;
inline constexpr u32 HX_KVPARAM_MAG2 = 0x926C4E83;
// Longest line the parser reads whole, and the first name length refused.
inline constexpr u64 HX_KVPARAM_MAX_LINE = 199;
inline constexpr u64 HX_KVPARAM_MAX_NAME = 48;

namespace hx::kvparam {

// Told after every successful load, and once at subscription.
class INotify {
 public:
  virtual void notify() = 0;
  virtual ~INotify() = default;
};

// A module's parameter documentation: a static object of that module.
struct Documentation {
  void (*print)(o_stream* out) = nullptr;
  Documentation* next = nullptr;
};

void initialise() noexcept;
// Drops the parameters and subscribers (neither notified nor destroyed).
void finalise() noexcept;
bool is_initialised() noexcept;
// Reads the file and replaces every parameter (see above).
void load_file(const char* path);
// The value of `name` (exact match); 50005 "No value found for \"%s\".".
hx::String get(const char* name);
// The value converted as a base-10 i64 within [min, max]; 50003 with the
// converter's text or "Value must be between %ld and %ld, not %ld.", and
// then "Error parsing an integer value for %s. String value is \"%s\".".
i64 get_integer(const char* name, i64 min, i64 max);
// Adds n (once) and notifies it, in either case.
void subscribe(INotify* n);
void unsubscribe(INotify* n) noexcept;

// Pushes the record at the head of the list (from a static initialiser).
void add_documentation(Documentation* d, void (*print)(o_stream* out));
void remove_documentation(Documentation* d) noexcept;
// The head record's text, then "\n\n" and each further record's; with none
// "This build of %s does not have any kvparams documented.\n".
void print_documentation(o_stream* out);

}  // namespace hx::kvparam

void hx_kvparam_initialise();
void hx_kvparam_finalise();
// 0, or the error stack (the caller frees it).
u64 hx_kvparam_load_file(const char* path);
// A new rope with the value, or NULL when there is none (or on any error).
rope* hx_kvparam_get_string(const char* name);
void hx_kvparam_print_documentation(o_stream* out);

#endif
