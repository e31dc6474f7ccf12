// Result codes and their texts, messages, the error conversion and the
// flag, parameter and tag-length checks.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/base/zn_error.h"

namespace {

// One public result code with its fixed text. Several codes may share a text, but a code must
// occur once for the search to be unambiguous.
struct code_row {
  mivo2_error_t code;
  const char* text;
};

// Sorted by code for the binary search.
constexpr code_row kCodes[] = {
    {0x0, "Success"},
    {0x7BB498, "Network error"},
    {0xA8F065, "General error"},
    {0xDE7404, "Multiple concurrent access detected"},
    {0x140A3CA, "Feature not configured"},
    {0x14BC843, "Invalid session"},
    {0x14E34CD, "Out of disk space accessing file"},
    {0x14E7ACA, "MIVO out of disk space"},
    {0x161E59C, "Operation timed out."},
    {0x1C164DE, "MIVO Input/Output error"},
    {0x23323C4, "MIVO Input/Output error"},
    {0x26D62D7, "Out of resources"},
    {0x2D21900, "Network busy"},
    {0x2E44D64, "MIVO version too old"},
    {0x33CA7FB, "Operation is temporarily unavailable."},
    {0x3570080, "MIVO is full"},
    {0x3A03F04, "Handle is closed."},
    {0x3B89EE8, "MIVO version too new"},
    {0x3BDFF60, "Feature unsupported"},
    {0x3FB942F, "MIVO corrupt (deprecated)"},
    {0x4961EBC, "Hardware error"},
    {0x56D2D9F, "MIVO not found"},
    {0x57D17F2, "Attempt to replicate beyond end of file."},
    {0x57F5281, "Initialization failure"},
    {0x6806CA1, "File Input/Output error"},
    {0x6A4AE82, "Network connection rejected"},
    {0x6CA3268, "Operation in error"},
    {0x6E4BEE8, "MIVO out of disk space"},
    {0x7203E55, "File Input/Output error"},
    {0x752D529, "Data corruption detected"},
    {0x762569F, "Invalid security method"},
    {0x7B500FA, "Network protocol error"},
    {0x822435E, "Bad directory specification"},
    {0x8262B8D, "Data in shared memory buffer changed while being stored."},
    {0x88447AB, "Operation already started"},
    {0x8853DB5, "Invalid argument"},
    {0x899674A, "Previous internal error"},
    {0x93CA3D7, "Handle is not connected"},
    {0x96AF4AD, "File changed while being read."},
    {0x96C29AB, "Invalid network password or certificate mismatch"},
    {0x9724406, "File Input/Output error"},
    {0x9AEDF10, "File Input/Output error"},
    {0x9B96A8A, "Handle is still connected"},
    {0x9D80EF8, "Error loading dynamically linked library"},
    {0x9E7552D, "Operation cancelled"},
    {0xA1C21E6, "API not initialized"},
    {0xA6CA85F, "Invalid tag format"},
    {0xAA9A7B7, "MIVO Input/Output error"},
    {0xABBFB4B, "Already called"},
    {0xACF4461, "File Input/Output error"},
    {0xB03481D, "Handles still allocated"},
    {0xB315FAF, "Matched or newly stored BLOB data is corrupt."},
    {0xB7AB478, "Location exists"},
    {0xB81B927, "Invalid network argument"},
    {0xC18A87D, "Hash collision detected"},
    {0xC59ABCF, "MIVO open error"},
    {0xCCCB381, "Virtual server disabled"},
    {0xCFA5328, "Location not found"},
    {0xD361465, "Operation not started"},
    {0xD9DB649, "Unknown error"},
    {0xDA39414, "Bad settings"},
    {0xDAB673F, "Busy"},
    {0xDC3899C, "Operation currently in use"},
    {0xE80B2B3, "BLOB not found"},
    {0xE89ADA3, "Bad schema file"},
    {0xE8EBF0D, "File Input/Output error"},
    {0xEDDBF1F, "Session error"},
    {0xEF751E4, "Internal error"},
    {0xF561F5C, "Parsed blocklets lost"},
    {0xF595427, "Invalid handle"},
    {0xF9A52B2, "API already initialized"},
    {0xFE07465, "Out of memory"},
};

// Maps an internal error number to a public code. The mapping is many to one: 6, 10001 and 50014
// all become 0x752D529, so the number cannot be recovered from the code.
struct number_row {
  u32 number;
  mivo2_error_t code;
};

// Rows are grouped by result, not sorted by number, so the lookup has to be a linear scan. Numbers
// 0 and 13 both count as success.
constexpr number_row kNumbers[] = {
    {0, 0x0},           {13, 0x0},          {1, 0xEF751E4},     {10000, 0xEF751E4},
    {50009, 0xEF751E4}, {2, 0xB7AB478},     {50006, 0xB7AB478}, {3, 0xCFA5328},
    {50005, 0xCFA5328}, {4, 0x822435E},     {5, 0xE80B2B3},     {6, 0x752D529},
    {10001, 0x752D529}, {50014, 0x752D529}, {7, 0x3BDFF60},     {50008, 0x3BDFF60},
    {8, 0x8853DB5},     {50002, 0x8853DB5}, {50003, 0x8853DB5}, {9, 0xDA39414},
    {10, 0xDA39414},    {10011, 0xDA39414}, {10033, 0xDA39414}, {11, 0x7203E55},
    {12, 0xC18A87D},    {14, 0x96AF4AD},    {15, 0x57D17F2},    {16, 0x8262B8D},
    {17, 0x33CA7FB},    {10002, 0xDE7404},  {10003, 0x56D2D9F}, {10004, 0x3B89EE8},
    {10005, 0x2E44D64}, {10006, 0x26D62D7}, {10009, 0x26D62D7}, {10013, 0x26D62D7},
    {50010, 0x26D62D7}, {10007, 0x23323C4}, {10008, 0xFE07465}, {10010, 0xEDDBF1F},
    {10012, 0xA6CA85F}, {10018, 0xA6CA85F}, {10014, 0x6E4BEE8}, {50007, 0x6E4BEE8},
    {10015, 0x14E34CD}, {10016, 0x3570080}, {10017, 0x9E7552D}, {50013, 0x9E7552D},
    {10019, 0xDAB673F}, {10020, 0x4961EBC}, {10021, 0x7BB498},  {10029, 0x7BB498},
    {50004, 0x7BB498},  {10022, 0x7B500FA}, {10031, 0x7B500FA}, {10023, 0x2D21900},
    {10024, 0x6A4AE82}, {10025, 0xCCCB381}, {10026, 0xB81B927}, {10027, 0x96C29AB},
    {50017, 0x96C29AB}, {10028, 0x762569F}, {10032, 0x161E59C}, {50000, 0xA8F065},
    {50011, 0xA8F065},  {50015, 0xA8F065},  {50016, 0xA8F065},  {50001, 0x9D80EF8},
    {50012, 0x140A3CA},
};

// The text this thread's current call stored last; a second store through
// the same place frees it. Reset at the start of every call.
thread_local char* t_stored = nullptr;

// Replaces the caller's message and remembers the new text as this thread's. The old text is freed
// only if this call stored it; a pointer the caller brought in is overwritten and left to the
// caller. Since *message is read before it is written, it must hold an initialised value.
void store_message(char** message, char* text) {
  if (*message != nullptr && *message == t_stored) std::free(*message);
  *message = text;
  t_stored = text;
}

}  // namespace

// Binary search over the half-open range [lo, hi). For 0x12345, which lies between the rows 0x0
// and 0x7BB498, the range closes at lo = hi = 1 and the default text is returned. The result is a
// constant string that must not be passed to mivo2_free_error_message.
extern "C" const char* mivo2_get_error_string(mivo2_error_t code) {
  u64 lo = 0;
  u64 hi = sizeof kCodes / sizeof kCodes[0];
  while (lo < hi) {
    const u64 mid = (lo + hi) / 2;
    if (kCodes[mid].code == code) return kCodes[mid].text;
    if (kCodes[mid].code < code) {
      lo = mid + 1;
    } else {
      // Row mid is already ruled out and hi is exclusive, so hi becomes mid and not mid - 1.
      hi = mid;
    }
  }
  return "Unknown error";
}

extern "C" mivo2_error_t mivo2_free_error_message(char* message) {
  if (message == nullptr) return MIVO2_ERROR_INVALID_ARGUMENT;
  // Forgetting the text before freeing it keeps a later store in the same call from freeing it
  // again when the caller's variable still holds the old pointer.
  if (message == t_stored) t_stored = nullptr;
  std::free(message);
  return MIVO2_SUCCESS;
}

// Forgets the last text without freeing it: once the call that made it has ended, the text belongs
// to the caller.
void message_call_begin() { t_stored = nullptr; }

// Formats into a stack buffer first and replaces the old message last, so the arguments may point
// into the text being replaced. Longer output is cut to MIVO2_MESSAGE_SIZE - 1 characters. A NULL
// message pointer means that the caller wants no text.
void set_message_internal(char** message, const char* format, ...) {
  if (message == nullptr) return;
  char buffer[MIVO2_MESSAGE_SIZE] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  const u64 n = std::strlen(buffer);
  // The heap copy has just the length needed and comes from malloc, because
  // mivo2_free_error_message and store_message release it with free.
  char* text = static_cast<char*>(std::malloc(n + 1));
  if (text == nullptr) return;  // the code still reports the failure
  std::memcpy(text, buffer, n + 1);
  store_message(message, text);
}

void clear_message_internal(char** message) {
  if (message == nullptr) return;
  store_message(message, nullptr);
}

// A number without a row, such as 18, gives MIVO2_ERROR_UNKNOWN and not success, so a new internal
// error is still reported as a failure until it gets a row.
mivo2_error_t error_code_from_number_internal(u32 number) {
  for (const number_row& row : kNumbers) {
    if (row.number == number) return row.code;
  }
  return MIVO2_ERROR_UNKNOWN;
}

// Consumes the error stack: a nonzero es is freed whether or not a message is wanted. With es
// equal to 0 the message is cleared and *code is left as it was, so callers must initialise it.
void error_from_stack_internal(u64 es, const char* entry, mivo2_error_t* code, char** message) {
  if (es == 0) {
    clear_message_internal(message);
    return;
  }
  *code = error_code_from_number_internal(es_code(es));
  // The text is copied into the message before es_free releases the stack it is taken from.
  if (message != nullptr) set_message_internal(message, "%s() failed: %1s", entry, es_text(es, 1));
  es_free(es);
}

// Every row names an entry of mivo2.h.
#define MIVO2_ENTRY(entry, allowed) static_assert(sizeof(&::entry) > 0, #entry);
#include "zarnel/api/mivo2_entries.inc"
#undef MIVO2_ENTRY

// An entry without a row is allowed no flags, so a misspelt name leads to refusal and not to
// unchecked flags.
u64 mivo2_allowed_flags(const char* entry) {
  for (const mivo2_entry& row : mivo2_entry_rows) {
    if (std::strcmp(row.name, entry) == 0) return row.allowed;
  }
  return MIVO2_ALLOWED_NONE;
}

// The row supplies both the name for the message and the permitted mask, so the two cannot come
// from different entries.
mivo2_error_t mivo2_check_argument(const mivo2_entry& row, mivo2_flags flags, char** message) {
  return check_flags_internal(row.name, flags.value, row.allowed, message);
}

mivo2_error_t mivo2_check_argument(const mivo2_entry& row, mivo2_param param, char** message) {
  return check_parameter_internal(row.name, param.pointer, param.name, message);
}

// Runs the combination rules before the mask, and the first hit decides the message. An entry that
// accepts no flags at all, given 0x3, is therefore told about the forbidden pair and not about an
// invalid flag.
mivo2_error_t check_flags_internal(const char* entry, u64 flags, u64 allowed, char** message) {
  struct pair_rule {
    u64 bits;
    bool both;  // both bits set is refused; else the first bit alone
    const char* text;
  };
  static constexpr pair_rule kRules[] = {
      {MIVO2_FLAG_COLOCATED | MIVO2_FLAG_ZNP, true,
       "MIVO2_FLAG_COLOCATED and MIVO2_FLAG_ZNP can not be specified together."},
      {MIVO2_FLAG_FOREGROUND | MIVO2_FLAG_BACKGROUND, true,
       "MIVO2_FLAG_FOREGROUND and MIVO2_FLAG_BACKGROUND can not be specified together."},
      {MIVO2_FLAG_ZNP | MIVO2_FLAG_SKIP_DEDUPLICATION, true,
       "MIVO2_FLAG_ZNP and MIVO2_FLAG_SKIP_DEDUPLICATION can not be specified together."},
      {MIVO2_FLAG_FILTER_RANDOM, false,
       "MIVO2_FLAG_FILTER_RANDOM must be specified with MIVO2_FLAG_FILTER_METADATA."},
  };
  for (const pair_rule& rule : kRules) {
    // A pair rule needs all its bits: 0x30 is refused as foreground with background, while 0x10
    // alone passes. The last rule instead fires when its flag is set without
    // MIVO2_FLAG_FILTER_METADATA.
    const bool hit = rule.both
                         ? (flags & rule.bits) == rule.bits
                         : (flags & rule.bits) != 0 && (flags & MIVO2_FLAG_FILTER_METADATA) == 0;
    if (hit) {
      set_message_internal(message, "%1s() failed: %1s", entry, rule.text);
      return MIVO2_ERROR_INVALID_ARGUMENT;
    }
  }
  // Keeps just the bits outside the mask, so the message names the offending flags and not the
  // whole value. The width of 8 is a minimum: 0x10 prints as 0x00000010, and 0x1000000000 prints
  // in full.
  const u64 extra = flags & ~allowed;
  if (extra != 0) {
    set_message_internal(message, "%1s() failed: Invalid flag encountered '0x%08llX'.", entry,
                         static_cast<unsigned long long>(extra));
    return MIVO2_ERROR_INVALID_ARGUMENT;
  }
  return MIVO2_SUCCESS;
}

// Tests for NULL alone and does not read through the pointer; whether a handle is valid needs a
// check such as check_credential_internal.
mivo2_error_t check_parameter_internal(const char* entry, const void* pointer, const char* name,
                                       char** message) {
  if (pointer != nullptr) return MIVO2_SUCCESS;
  set_message_internal(message, "%s() failed: Parameter \"%s\" is NULL.", entry, name);
  return MIVO2_ERROR_INVALID_ARGUMENT;
}

// The first element of a tag holds its length, which must equal the expected one exactly. A
// nonzero result is an error stack that the caller must free or hand to error_from_stack_internal.
u64 check_tag_length_internal(const _mivo2_tag_t* tag, u64 expected) {
  if (tag == nullptr) return es_create(ZN_ERROR_INVALID_ARGUMENT, "NULL tag passed.");
  if (tag[0] != expected) {
    return es_create(ZN_ERROR_TAG_LENGTH,
                     "The specified tag was an incorrect length. Expected %lu characters.",
                     static_cast<unsigned long>(expected));
  }
  return 0;
}
