// Error stacks: the error value of every function of Halvex and the block
// store.
//
// A failing function creates an error stack with a code and a first message
// and returns it as a u64 handle; 0 means success. A caller that cannot
// handle it adds a line saying what it was doing and returns the same handle
// upward; a caller that handles it frees it (es_free). So messages pile up
// from the innermost cause outward.
//
//   u64 es = read_header(f);
//   if (es) { es_add(es, "Failed to open \"%s\".", path); return es; }
//
// Ownership: whoever holds a handle owes exactly one es_free (or passes the
// duty on by returning it / handing it over). After es_free, es_merge* only
// the returned handle is alive.
//
// Memory: every stack draws from one process-wide pool of 20 MiB, cut into
// 81920 slots of 256 bytes; a stack of n messages takes n + 1 slots. Nothing
// touches the general heap after the pool exists (es_text's cache excepted),
// so an error can still be reported when the heap is exhausted. An empty
// pool is fatal ("Error stack memory exhausted."). The pool is created by
// es_initialise (a stage of library initialisation) or, for modules used
// before or without library initialisation (tests), on first use.
//
// Messages: printf-formatted, at most 255 characters (a longer text keeps
// 252 and gets "..."); every run of CR/LF becomes one space, so a message is
// always one line. At most 20 messages per stack.
//
// Thread safety: any thread may create and free stacks at once (only the
// pool is shared, under its mutex "errstack"). A stack has no lock: it
// belongs to one thread at a time; es_text changes it.
//
// Failures are assertions (programming errors): NULL or stale handle ("Error
// stack is NULL.", "Error stack magic1.", "Error stack magic2."), a 21st
// message ("Error stack full!"), a printf failure ("Printf return error.").
#ifndef HALVEX_FOUNDATION_HX_ERROR_H
#define HALVEX_FOUNDATION_HX_ERROR_H

#include <cstdarg>

#include "halvex/foundation/hx_types.h"

// ------------------------------------------------------------------ codes

enum : u32 {
  ES_SUCCESS = 0,               // never stored in a stack
  ES_GENERAL = 50000,           // operating-system error with no better code
  ES_DYNAMIC_LIBRARY = 50001,   // a dynamic-library call failed
  ES_SYNTAX = 50002,            // syntax error in a parsed text
  ES_INVALID_ARGUMENT = 50003,  // EINVAL, EFAULT, value out of range
  ES_TRANSACTION = 50004,       // transaction or network failure, time-out
  ES_NOT_FOUND = 50005,         // ENOENT
  ES_ALREADY_EXISTS = 50006,    // EEXIST
  ES_OUT_OF_SPACE = 50007,      // ENOSPC
  ES_NOT_SUPPORTED = 50008,
  ES_FAILURE_POINT = 50009,     // an injected failure point triggered
  ES_OUT_OF_RESOURCES = 50010,  // ENOMEM
  ES_SYSTEM_REFUSED = 50011,    // name resolution, setuid/setgid refused
  ES_NOT_CONFIGURED = 50012,
  ES_TERMINATED = 50013,  // "Operation has been terminated."
  ES_DATA_CORRUPTION = 50014,
  ES_CONNECTION_LOST = 50015,  // EPIPE, ECONNRESET
  ES_INSUFFICIENT_PRIVILEGE = 50016,
  ES_PEER_CERTIFICATE = 50017,  // the peer's certificate failed verification
  ES_NO_CODE = 0xFFFFFFFFu,     // parse errors; stacks rebuilt from text
};

inline constexpr u64 ES_MAX_MESSAGES = 20;
inline constexpr u64 ES_MESSAGE_SIZE = 256;  // slot size; 255 characters
inline constexpr u64 ES_SLOT_SIZE = 256;
inline constexpr u64 ES_POOL_SIZE = 0x1400000;                     // 20 MiB
inline constexpr u64 ES_SLOT_COUNT = ES_POOL_SIZE / ES_SLOT_SIZE;  // 81920
inline constexpr u64 ES_TEXT_SIZE = 5180;                          // buffer for any layout 1-4 text

inline constexpr u32 ES_MAG1 = 0xBBF97D80;
inline constexpr u32 ES_MAG2 = 0xC72B193F;

// Text layouts (es_format_text, es_text):
//  1  newest first, one per line, later lines indented (5, 7, 9... spaces),
//     ending with a newline: for users and the API;
//  2  oldest first, separated by "\n-\n": between client and server, read
//     back by es_from_text;
//  3  newest first on one line, separated by blanks: inside log lines;
//  4  as 1 without the final newline.
// Any other layout: oldest first, run together, a final newline.
enum : u32 {
  ES_LAYOUT_USER = 1,
  ES_LAYOUT_WIRE = 2,
  ES_LAYOUT_LINE = 3,
  ES_LAYOUT_USER_NO_NEWLINE = 4,
};

// ------------------------------------------------------------ creating

// A new stack with `code` and the formatted first message.
u64 es_create(u32 code, const char* format, ...) __attribute__((format(printf, 2, 3)));
u64 es_vcreate(u32 code, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// Appends a message; returns the stored text (valid while the stack lives),
// or NULL when the assertion for a full stack returned.
const char* es_add(u64 es, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* es_vadd(u64 es, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// es == 0: creates a stack with `code`; otherwise adds the message to `es`
// and leaves its code alone. Returns the stack.
u64 es_create_or_add(u64 es, u32 code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Operating-system failures: code hx_errno_to_code(err), first message
// hx_errno_text(err) and ".", second message the formatted text.
u64 es_create_os(int err, const char* format, ...) __attribute__((format(printf, 2, 3)));
u64 es_vcreate_os(int err, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// es_create_os with the calling thread's errno, read before anything else.
u64 es_create_errno(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Second entry of es_create_errno (reads errno through hx_errno_get).
u64 es_create_errno_get(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Site-coded failures: code hx_errno_to_code(err), first message
// "Internal reference <site>." (site is "#" and eight hex digits), second
// message hx_errno_text(err) and ".".
u64 es_create_os_reference(int err, const char* site);
u64 es_create_os_ref(int err, const char* site);  // second entry, identical
u64 es_create_errno_reference(const char* site);

// A new stack with the same code and copies of every message, in order.
u64 es_copy(u64 es);

// ------------------------------------------------------------ reading

u32 es_code(u64 es);
// 0 for the handle 0, else the code.
u32 es_code_or_zero(u64 es);
void es_set_code(u64 es, u32 code);
// Number of messages (1-20).
u64 es_count(u64 es);
// Message `index` (0 = oldest); valid while the stack lives.
// REQUIRES: index < es_count(es).
const char* es_message(u64 es, u64 index);
// Same code, same count, equal messages in the same order (case-sensitive).
bool es_equal(u64 a, u64 b);
// Bytes / slots of the pool in use (slots * 256).
u64 es_memory_used();
u64 es_slots_used();

// Checks the handle: not 0, guard words intact, at most 20 messages.
// Returns false when an assertion was reported and its handler returned.
bool es_check(u64 es);

// ------------------------------------------------------------ combining
// All three: a 0 handle yields the other one; otherwise exactly one of the
// two is freed and the other returned.

// Keeps a (the first error of a sequence of clean-up steps), frees b.
u64 es_merge(u64 a, u64 b);
// Frees a and returns b when a carries `code` and b does not; else es_merge.
u64 es_merge_avoid_code(u64 a, u64 b, u32 code);
// Frees a and returns b when a does not carry `code` and b does; else es_merge.
u64 es_merge_prefer_code(u64 a, u64 b, u32 code);

// ------------------------------------------------------------ freeing

// Releases the stack and every message. REQUIRES: es != 0.
void es_free(u64 es);

// ------------------------------------------------------------ text

// Writes the text of `layout` into buffer (at most size - 1 characters and a
// terminator) and stores the number of characters through `length`. A text
// that does not fit is cut (a separator is written only whole). Asserts
// "NULL stored pointer." / "NULL buffer." for NULL arguments.
void es_format_text(u64 es, char* buffer, u64 size, u64* length, u32 layout);
// ES_TEXT_SIZE for layouts 1-4, 0 for others.
u64 es_text_size(u32 layout);
// The text of layout 1-4 in a buffer cached by the stack; valid until the
// next es_text on the same stack or its es_free. Another layout asserts
// "Unknown error stack text format." and answers "".
const char* es_text(u64 es, u32 layout);
// Writes es_text(es, 1) to standard error.
void es_print(u64 es);
// Rebuilds a stack from layout-2 text: one message per segment between
// "\n-\n" separators (a trailing separator gives no empty message, an empty
// text one empty message). The code is ES_NO_CODE until the caller sets it.
// The text may come from a peer: segments beyond the 19th are kept together,
// separators and all, in the 20th message (cut as any message), never an
// assertion. Layouts 1, 3 and 4 assert "Unimplemented deserialisation.",
// others "Unknown error stack text format."; both give 0.
u64 es_from_text(u32 layout, const char* text);

// ------------------------------------------------------------ package

// Creates the pool and its mutex. Asserts "errstack package already
// initialised." after an earlier es_initialise; a pool created on first use
// is adopted.
void es_initialise();
// Reports every live stack to the low-level log ("AN ERROR STACK LEAK HAS
// OCCURRED..."); true when there was any.
bool es_leak_dump();
// Reports leaks, reclaims every slot, releases the pool. Nothing may use
// error stacks during or after it (until the next initialisation).
void es_finalise();
// The object table's dump of kind "error stack": checks, appends nothing.
void es_dump(const void* object, char* text);
// The same, under the name the object table looks up for the kind.
void es_ot_dump(const void* object, char* text);
// True once the high-water warning (90 % of the slots in use) was written
// since the pool was created.
bool es_high_water_warned();

// ------------------------------------------------------------ errno

// 0 -> 0; ENOENT 50005; EEXIST 50006; ENOSPC 50007; ENOMEM 50010;
// EFAULT, EINVAL 50003; EPIPE, ECONNRESET 50015; anything else 50000.
u32 hx_errno_to_code(int err);
// "Failure point triggered" for 50009; otherwise the system's text
// (strerror_r), "<<OS did not provide an error message>>" or "<<OS returned
// an empty error message>>". The text stays valid until the calling thread's
// next call.
const char* hx_errno_text(int err);
int hx_errno_read();
void hx_errno_write(int err);
void hx_errno_reset();
int hx_errno_get();          // = hx_errno_read
void hx_errno_set(int err);  // = hx_errno_write
void hx_errno_clear();       // = hx_errno_reset

// ------------------------------------------------------------ hx::ErrorStack

namespace hx {

// The exception through which class-based modules carry an error stack. It
// owns its handle: the destructor frees it unless a catcher took it with
// take(). Movable, not copyable.
//
//   try { ... } catch (hx::ErrorStack &e) { return e.take(); }
class ErrorStack {
 public:
  struct FromErrno {};  // selects the errno constructor

  // es_create(code, format, ...).
  ErrorStack(u32 code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // es_create_os(errno, format, ...), errno read first.
  ErrorStack(FromErrno, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Takes over an existing handle (not 0).
  explicit ErrorStack(u64 es) : es_(es) {}
  ErrorStack(ErrorStack&& other) noexcept : es_(other.es_) { other.es_ = 0; }
  ErrorStack& operator=(ErrorStack&& other) noexcept;
  ErrorStack(const ErrorStack&) = delete;
  ErrorStack& operator=(const ErrorStack&) = delete;
  ~ErrorStack();

  // es_add to the carried stack.
  void add_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The carried handle, still owned by the exception.
  u64 es() const { return es_; }
  u32 code() const { return es_code_or_zero(es_); }
  // Hands the handle to the caller; the exception no longer frees it.
  u64 take() {
    u64 h = es_;
    es_ = 0;
    return h;
  }

 private:
  u64 es_;  // the carried stack, 0 once taken
};

inline constexpr ErrorStack::FromErrno from_errno{};

}  // namespace hx

#endif
