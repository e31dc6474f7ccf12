// The block store's public API: the one header the plug-in includes.
//
// Every entry returns a mivo2_error_t (0: success) and, where it takes one,
// stores a text for the caller through its `message` argument (a char**, may
// be NULL). A message is allocated from the process heap at exactly its
// length and belongs to the caller, who frees it with
// mivo2_free_error_message. Callers start with a NULL message pointer and
// free any non-NULL message they receive.
//
// Life cycle: mivo2_initialize once per process (again after a completed
// mivo2_finalize). Until then every entry but mivo2_initialize,
// mivo2_is_initialized, mivo2_get_version_string,
// mivo2_set_assertion_callback, mivo2_free_error_message and
// mivo2_get_error_string answers MIVO2_ERROR_NOT_INITIALIZED.
// mivo2_finalize also finalises the general library below the API: a caller
// uses no object of that library outside the API.
//
// Trace file: when the environment variable MIVO2_API_DEBUG_FILE names a
// usable path when mivo2_initialize starts a new initialisation, every entry
// appends one line on entering and one on returning to that file. The name
// is read once per initialisation: a later change takes effect at the next
// initialisation after a finalisation. The file is created with mode 0600,
// never through a symbolic link, and only a regular file is written.
//
// Assertions: a failed consistency check inside the libraries ends the
// process (after calling the callback of mivo2_set_assertion_callback). A
// callback that does not return leaves the API refusing every later entry
// with MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR.
//
// Thread safety: any thread may call any entry.
#ifndef ZARNEL_API_MIVO2_H
#define ZARNEL_API_MIVO2_H

#include <stdint.h>

typedef uint32_t mivo2_error_t;

// A tag: one length byte n (0..255) followed by n tag bytes; created by
// mivo2_tag_create, freed by mivo2_tag_destroy.
typedef uint8_t _mivo2_tag_t;

// An API handle (created and destroyed by the handle entries).
struct _mivo2_handle_t;

// Called by the assertion handler with (argument, 0).
typedef void (*mivo2_assertion_callback_t)(void* argument, int value);

// ------------------------------------------------------------ result codes

enum : uint32_t {
  MIVO2_SUCCESS = 0x0,
  MIVO2_ERROR_NETWORK = 0x7BB498,
  MIVO2_ERROR_GENERAL = 0xA8F065,
  MIVO2_ERROR_CONCURRENT_ACCESS = 0xDE7404,
  MIVO2_ERROR_NOT_CONFIGURED = 0x140A3CA,
  MIVO2_ERROR_INVALID_SESSION = 0x14BC843,
  MIVO2_ERROR_FILE_DISK_FULL = 0x14E34CD,
  MIVO2_ERROR_DISK_FULL_OLD = 0x14E7ACA,
  MIVO2_ERROR_TIMED_OUT = 0x161E59C,
  MIVO2_ERROR_IO_OLD = 0x1C164DE,
  MIVO2_ERROR_IO = 0x23323C4,
  MIVO2_ERROR_OUT_OF_RESOURCES = 0x26D62D7,
  MIVO2_ERROR_NETWORK_BUSY = 0x2D21900,
  MIVO2_ERROR_VERSION_TOO_OLD = 0x2E44D64,
  MIVO2_ERROR_TEMPORARILY_UNAVAILABLE = 0x33CA7FB,
  MIVO2_ERROR_FULL = 0x3570080,
  MIVO2_ERROR_HANDLE_CLOSED = 0x3A03F04,
  MIVO2_ERROR_VERSION_TOO_NEW = 0x3B89EE8,
  MIVO2_ERROR_UNSUPPORTED = 0x3BDFF60,
  MIVO2_ERROR_CORRUPT_OLD = 0x3FB942F,
  MIVO2_ERROR_HARDWARE = 0x4961EBC,
  MIVO2_ERROR_NOT_FOUND = 0x56D2D9F,
  MIVO2_ERROR_REPLICATE_BEYOND_END = 0x57D17F2,
  MIVO2_ERROR_INITIALIZATION = 0x57F5281,
  MIVO2_ERROR_FILE_IO_1 = 0x6806CA1,
  MIVO2_ERROR_CONNECTION_REJECTED = 0x6A4AE82,
  MIVO2_ERROR_OPERATION_IN_ERROR = 0x6CA3268,
  MIVO2_ERROR_DISK_FULL = 0x6E4BEE8,
  MIVO2_ERROR_FILE_IO = 0x7203E55,
  MIVO2_ERROR_CORRUPTION = 0x752D529,
  MIVO2_ERROR_SECURITY_METHOD = 0x762569F,
  MIVO2_ERROR_PROTOCOL = 0x7B500FA,
  MIVO2_ERROR_BAD_DIRECTORY = 0x822435E,
  MIVO2_ERROR_SHARED_BUFFER_CHANGED = 0x8262B8D,
  MIVO2_ERROR_ALREADY_STARTED = 0x88447AB,
  MIVO2_ERROR_INVALID_ARGUMENT = 0x8853DB5,
  MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR = 0x899674A,
  MIVO2_ERROR_NOT_CONNECTED = 0x93CA3D7,
  MIVO2_ERROR_FILE_CHANGED = 0x96AF4AD,
  MIVO2_ERROR_PASSWORD = 0x96C29AB,
  MIVO2_ERROR_FILE_IO_2 = 0x9724406,
  MIVO2_ERROR_FILE_IO_3 = 0x9AEDF10,
  MIVO2_ERROR_STILL_CONNECTED = 0x9B96A8A,
  MIVO2_ERROR_DYNAMIC_LIBRARY = 0x9D80EF8,
  MIVO2_ERROR_CANCELLED = 0x9E7552D,
  MIVO2_ERROR_NOT_INITIALIZED = 0xA1C21E6,
  MIVO2_ERROR_INVALID_TAG = 0xA6CA85F,
  MIVO2_ERROR_IO_2 = 0xAA9A7B7,
  MIVO2_ERROR_ALREADY_CALLED = 0xABBFB4B,
  MIVO2_ERROR_FILE_IO_4 = 0xACF4461,
  MIVO2_ERROR_HANDLES_ALLOCATED = 0xB03481D,
  MIVO2_ERROR_CORRUPT_MATCH = 0xB315FAF,
  MIVO2_ERROR_EXISTS = 0xB7AB478,
  MIVO2_ERROR_NETWORK_ARGUMENT = 0xB81B927,
  MIVO2_ERROR_HASH_COLLISION = 0xC18A87D,
  MIVO2_ERROR_OPEN = 0xC59ABCF,
  MIVO2_ERROR_VSERVER_DISABLED = 0xCCCB381,
  MIVO2_ERROR_LOCATION_NOT_FOUND = 0xCFA5328,
  MIVO2_ERROR_NOT_STARTED = 0xD361465,
  MIVO2_ERROR_UNKNOWN = 0xD9DB649,
  MIVO2_ERROR_BAD_SETTINGS = 0xDA39414,
  MIVO2_ERROR_BUSY = 0xDAB673F,
  MIVO2_ERROR_IN_USE = 0xDC3899C,
  MIVO2_ERROR_BLOB_NOT_FOUND = 0xE80B2B3,
  MIVO2_ERROR_BAD_SCHEMA = 0xE89ADA3,
  MIVO2_ERROR_FILE_IO_5 = 0xE8EBF0D,
  MIVO2_ERROR_SESSION = 0xEDDBF1F,
  MIVO2_ERROR_INTERNAL = 0xEF751E4,
  MIVO2_ERROR_PARSED_BLOCKLETS_LOST = 0xF561F5C,
  MIVO2_ERROR_INVALID_HANDLE = 0xF595427,
  MIVO2_ERROR_ALREADY_INITIALIZED = 0xF9A52B2,
  MIVO2_ERROR_OUT_OF_MEMORY = 0xFE07465,
};

// ------------------------------------------------------------ flags

enum : uint64_t {
  MIVO2_FLAG_ZNP = 0x1,
  MIVO2_FLAG_COLOCATED = 0x2,
  MIVO2_FLAG_NO_OVERWRITE = 0x4,
  MIVO2_FLAG_DIRECT_IO = 0x8,
  MIVO2_FLAG_FOREGROUND = 0x10,
  MIVO2_FLAG_BACKGROUND = 0x20,
  MIVO2_FLAG_FILTER_METADATA = 0x40,
  MIVO2_FLAG_SKIP_DEDUPLICATION = 0x100,
  MIVO2_FLAG_DEFER_OPEN = 0x2000,
  MIVO2_FLAG_SOCKET_ALLOWED = 0x4000,
  MIVO2_FLAG_ALLOW_CORRUPT = 0x20000,
  MIVO2_FLAG_SKIP_SOURCE_COMPRESSION = 0x100000,
  MIVO2_FLAG_FILTER_RANDOM = 0x2000000000000000ull,
  MIVO2_FLAG_IMMUNITY = 0x8000000000000000ull,
};

extern "C" {

// ------------------------------------------------------------ life cycle

// Initialises the API and the libraries below it. `caller` (NULL:
// "MIVO_API"; cut to 127 characters) names the program in banners and in
// the system log; it is stored even when the call is refused.
// MIVO2_ERROR_ALREADY_INITIALIZED when initialised (nothing else changes),
// MIVO2_ERROR_INITIALIZATION when a library cannot start.
mivo2_error_t mivo2_initialize(const char* caller, char** message);
// 0 when initialised and usable, else the refusal of the entry check.
mivo2_error_t mivo2_is_initialized();
// MIVO2_ERROR_HANDLES_ALLOCATED (the API stays usable) while handles exist.
mivo2_error_t mivo2_finalize(char** message);
// The banner line of the library; "API uninitialized" before
// initialisation. The buffer is shared and rewritten by the next call.
const char* mivo2_get_version_string();
// Registers the callback the assertion handler calls; flags must be 0. A
// second registration answers MIVO2_ERROR_ALREADY_CALLED and keeps the first.
mivo2_error_t mivo2_set_assertion_callback(mivo2_assertion_callback_t callback, void* argument,
                                           uint64_t flags);
// The file's modification time in nanoseconds (symbolic links followed).
mivo2_error_t mivo2_get_file_mtime(const char* filename, uint64_t* p_mtime, char** message);

// ------------------------------------------------------------ codes and messages

// The code's text; "Unknown error" for a value without one. Needs no
// initialisation.
const char* mivo2_get_error_string(mivo2_error_t code);
// Frees a message; NULL answers MIVO2_ERROR_INVALID_ARGUMENT.
mivo2_error_t mivo2_free_error_message(char* message);

// ------------------------------------------------------------ tags

mivo2_error_t mivo2_tag_create(_mivo2_tag_t** p_tag, uint32_t tag_length, char** message);
mivo2_error_t mivo2_tag_destroy(_mivo2_tag_t* p_tag, char** message);
// Parses exactly `ascii_length` hexadecimal digits (either case) into the
// tag's bytes; the length must be twice the tag's length byte.
mivo2_error_t mivo2_ascii_to_tag(const char* p_ascii, uint32_t ascii_length, _mivo2_tag_t* p_tag,
                                 char** message);
// Writes twice the tag length upper-case digits, no terminator.
mivo2_error_t mivo2_tag_to_ascii(const _mivo2_tag_t* p_tag, char* p_ascii, uint32_t ascii_size,
                                 char** message);

}  // extern "C"

#endif
