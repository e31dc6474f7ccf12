// What every mivo2_ entry shares: the entry frame, messages, the error
// conversion, the flag and parameter checks, the tag-length test and the
// handle table. Internal to zarnel/api/ (the plug-in sees only mivo2.h).
//
// An entry runs in a frame built from its row of mivo2_entries.inc (its
// name and the flags it accepts), found by the entry's own name:
//
//   mivo2_error_t mivo2_x(_mivo2_store_t* store, u64 flags, u64* out, char** message) {
//     mivo2_frame frame(mivo2_row(__func__), message);
//     if (!frame.pass(mivo2_flags{flags}, mivo2_param{out, "out"}, store))
//       return frame.result();
//     ... the work; an error stack converts with error_from_stack_internal ...
//     return frame.finish(rc);
//   }
//
// The frame refuses (without a trace line) before initialisation and after
// an internal error; otherwise it writes the ENTER line, gives the thread an
// exception state for the call when it has none (and takes away only what
// it gave), and at finish turns the result into MIVO2_ERROR_INTERNAL when an
// assertion happened meanwhile and writes the RETURN line.
//
// pass() makes the argument checks in the order given, each with its
// message and code; the first refusal finishes the frame with that code.
// The checks: mivo2_flags (the forbidden pairs, then the row's allowed
// set), mivo2_param (not NULL), and the API objects by their pointers
// (handle, session, buffer, store, retrieve; mivo2_credential_param names
// its parameter), whose checks their modules declare as
// mivo2_check_argument.
//
// Messages: set_message_internal frees a text the same call stored before
// through the same pointer (never a pointer the caller brought in): a call
// that sets its message twice leaks nothing.
#ifndef ZARNEL_API_MIVO2_FRAME_H
#define ZARNEL_API_MIVO2_FRAME_H

#include <string_view>

#include "halvex/foundation/hx_types.h"
#include "zarnel/api/mivo2.h"

struct hx_mutex;

// ------------------------------------------------------------ allowed flag sets

inline constexpr u64 MIVO2_ALLOWED_NONE = 0;
inline constexpr u64 MIVO2_ALLOWED_CONNECT = 0x10000;
inline constexpr u64 MIVO2_ALLOWED_OPEN = 0x30;
inline constexpr u64 MIVO2_ALLOWED_ATTACH_FILE = 0x600C;
inline constexpr u64 MIVO2_ALLOWED_RETRIEVE_FILE = 0x400000000000400Eull;
inline constexpr u64 MIVO2_ALLOWED_RETRIEVE_START = 0x40002;
inline constexpr u64 MIVO2_ALLOWED_STORE_FILE = 0xA0000000001043CBull;
inline constexpr u64 MIVO2_ALLOWED_STORE_START = 0xA0000000003003C3ull;
inline constexpr u64 MIVO2_ALLOWED_STORE_BUFFER_TAG = 0x20000;
inline constexpr u64 MIVO2_ALLOWED_INCREMENT_REFERENCE = 0x20000;

// ------------------------------------------------------------ the entry rows

// An entry's row: its name (the messages' and trace lines' "%s()") and the
// flags it accepts.
struct mivo2_entry {
  const char* name;
  u64 allowed;
};

inline constexpr mivo2_entry mivo2_entry_rows[] = {
#define MIVO2_ENTRY(entry, allowed) {#entry, allowed},
#include "zarnel/api/mivo2_entries.inc"
#undef MIVO2_ENTRY
};

// The row of the entry called `name`, at compile time: an entry passes
// __func__, and one without a row does not compile.
consteval const mivo2_entry& mivo2_row(std::string_view name) {
  for (const mivo2_entry& row : mivo2_entry_rows) {
    if (name == row.name) return row;
  }
  throw "the entry has no row in mivo2_entries.inc";
}

// The allowed set of an entry by its name, from its row; a name without a
// row accepts no flags (a store buffer attached to a tag takes
// MIVO2_ALLOWED_STORE_BUFFER_TAG from its caller instead).
u64 mivo2_allowed_flags(const char* entry);

// ------------------------------------------------------------ messages and codes

inline constexpr u64 MIVO2_MESSAGE_SIZE = 16384;

// Formats into a zero-filled 16384-byte buffer and, when message is not
// NULL, stores a heap copy of exactly the text's length.
void set_message_internal(char** message, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Stores NULL (freeing a text this call stored before).
void clear_message_internal(char** message);
// Starts a call's message bookkeeping on this thread (the frame does it).
void message_call_begin();
// es 0: clears the message, *code untouched. Otherwise *code becomes the
// mapped number and the message "%s() failed: %1s" with the stack's text;
// the stack is freed on every path.
void error_from_stack_internal(u64 es, const char* entry, mivo2_error_t* code, char** message);
mivo2_error_t error_code_from_number_internal(u32 number);
mivo2_error_t check_flags_internal(const char* entry, u64 flags, u64 allowed, char** message);
mivo2_error_t check_parameter_internal(const char* entry, const void* pointer, const char* name,
                                       char** message);
// 0, library error 8 "NULL tag passed." or 10018 naming the expected length.
u64 check_tag_length_internal(const _mivo2_tag_t* tag, u64 expected);

// ------------------------------------------------------------ the frame

// The API mutex "MIVO_API" (set up once, on first use).
hx_mutex* mivo2_api_mutex();
// The entry check: 0, MIVO2_ERROR_NOT_INITIALIZED or
// MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR, with its message.
mivo2_error_t check_entry_internal(const char* entry, char** message);
// One trace line (nothing without a trace file). Caller holds the API mutex.
void trace_internal(const char* entry, bool entering, mivo2_error_t code);

// The argument checks pass() makes besides the API objects'.
struct mivo2_flags {
  u64 value;  // the entry's flags, checked against its row
};
struct mivo2_param {
  const void* pointer;  // refused when NULL
  const char* name;     // as the message names it
};
mivo2_error_t mivo2_check_argument(const mivo2_entry& row, mivo2_flags flags, char** message);
mivo2_error_t mivo2_check_argument(const mivo2_entry& row, mivo2_param param, char** message);

class mivo2_frame {
 public:
  mivo2_frame(const mivo2_entry& row, char** message);
  // A frame without a row (accepting no flags), for tests.
  mivo2_frame(const char* entry, char** message);
  ~mivo2_frame();
  mivo2_frame(const mivo2_frame&) = delete;
  mivo2_frame& operator=(const mivo2_frame&) = delete;

  bool refused() const { return refused_; }
  // The entry check's refusal, or the code pass() finished the frame with.
  mivo2_error_t result() const { return result_; }
  const char* entry() const { return row_.name; }
  // True when the entry was not refused and every check passed; otherwise
  // false, the frame finished with the first refusal's code (result()).
  template <class... Checks>
  bool pass(const Checks&... checks) {
    if (refused_ || finished_) return false;
    mivo2_error_t rc = MIVO2_SUCCESS;
    // Left to right, stopping at the first refusal.
    (void)(((rc = mivo2_check_argument(row_, checks, message_)) == MIVO2_SUCCESS) && ...);
    if (rc == MIVO2_SUCCESS) return true;
    result_ = finish(rc);
    return false;
  }
  // Steps out of the frame with the work's result; returns the final one.
  mivo2_error_t finish(mivo2_error_t rc);

 private:
  void enter();

  mivo2_entry row_;       // name and allowed flags
  char** message_;        // the caller's message pointer (may be NULL)
  mivo2_error_t result_;  // the entry check's code, then pass()'s refusal
  bool refused_;
  bool attached_ = false;
  bool finished_ = false;
};

// The caller name of the last mivo2_initialize (the library handles' log
// identifier). Callers hold the API mutex: a refused initialise rewrites it.
const char* mivo2_caller_name();

// ------------------------------------------------------------ handles

// The handle table: is this pointer a live API handle. Callers hold the
// API mutex; the table exists only while the API is initialised.
bool mivo2_handle_table_add(const void* handle, const void* connect_info);
bool mivo2_handle_table_remove(const void* handle);
bool mivo2_handle_table_contains(const void* handle);
// The count of API handles (atomic; no lock needed).
void mivo2_handle_count_add();
void mivo2_handle_count_remove();
u32 mivo2_handle_count();

// ------------------------------------------------------------ test seams

// Makes one initialisation stage fail (0: none): 1 the general library,
// 2 the huge-page limit, 3 the library start, 4 the handle table.
void mivo2_testing_fail_stage(u32 stage);
// The stored caller name.
const char* mivo2_testing_caller_name();

#endif
