// What every mivo2_ entry shares: the entry frame, messages, the error
// conversion, the flag and parameter checks, the tag-length test and the
// handle table. Internal to zarnel/api/ (the plug-in sees only mivo2.h).
//
// An entry runs in a frame:
//
//   mivo2_error_t mivo2_x(..., char** message) {
//     mivo2_frame frame("mivo2_x", message);
//     if (frame.refused()) return frame.result();
//     mivo2_error_t rc = check_flags_internal("mivo2_x", flags, 0, message);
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
// Messages: set_message_internal frees a text the same call stored before
// through the same pointer (never a pointer the caller brought in): a call
// that sets its message twice leaks nothing.
#ifndef ZARNEL_API_MIVO2_FRAME_H
#define ZARNEL_API_MIVO2_FRAME_H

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

// The allowed set of an entry by its name; entries without a row accept no
// flags (a store buffer attached to a tag takes MIVO2_ALLOWED_STORE_BUFFER_TAG
// from its caller instead).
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

class mivo2_frame {
 public:
  mivo2_frame(const char* entry, char** message);
  ~mivo2_frame();
  mivo2_frame(const mivo2_frame&) = delete;
  mivo2_frame& operator=(const mivo2_frame&) = delete;

  bool refused() const { return refused_; }
  mivo2_error_t result() const { return check_; }
  // Steps out of the frame with the work's result; returns the final one.
  mivo2_error_t finish(mivo2_error_t rc);

 private:
  const char* entry_;
  mivo2_error_t check_;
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
