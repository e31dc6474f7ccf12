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

// An API handle: the caller's grip on one block-store server (created and
// destroyed by the handle entries below).
struct _mivo2_handle_t;
// An API credential: the security material for a connection.
struct _mivo2_credential_t;
// An API buffer: where the bytes of a store or retrieve come from or go to.
struct _mivo2_buffer_t;
// An API session: the unit of work on an open handle (the session entries
// below).
struct _mivo2_session_t;
// A retrieve context: reads one stored BLOB in a started session (the
// retrieve entries below).
struct _mivo2_retrieve_t;

// A store context: writes one BLOB at a time into the pool behind a
// session (the store entries below).
struct _mivo2_store_t;

// What one store took in and how much of it was new, before and after
// compression (mivo2_store_get_operation_statistics).
struct _mivo2_operation_statistics_t {
  uint64_t input_bytes;
  uint64_t unique_bytes_before_compression;
  uint64_t unique_bytes_after_compression;
};

// A remote store's traffic (mivo2_store_get_link_statistics): data bytes
// written into the store, a counter that stays 0, and the bytes sent and
// received on the connection since the store started.
struct _mivo2_link_stat_t {
  uint64_t bytes_written;
  uint64_t second_counter;
  uint64_t bytes_sent;
  uint64_t bytes_received;
};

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

// ------------------------------------------------------------ handle words

// Security methods of the credential and handle creators.
enum : uint32_t {
  MIVO2_SECURITY_METHOD_NONE = 0x11898F1,
  MIVO2_SECURITY_METHOD_SHA_AES = 0x8A361DC,
  MIVO2_SECURITY_METHOD_SHA_NONE = 0xD70A169,
  MIVO2_SECURITY_METHOD_SHA256_AES256 = 0xB615B7B,
  MIVO2_SECURITY_METHOD_SHA256_NONE = 0x8B9BD29,
  MIVO2_SECURITY_METHOD_TLS_SHA256_AES256 = 0x1A2B3C4,  // certificate credentials only
};

// The one certificate format (PEM files).
enum : uint32_t { MIVO2_CERTIFICATE_FORMAT_PEM = 0x34A147F };

// Socket options of mivo2_handle_set_socket_option (TCP keep-alive; the
// stall limit: the longest, in milliseconds, any read or write of the
// connection and a ZNP4 store wait for the server before they fail; 180000
// unless set, and at least 1; the compress workers: the threads a ZNP4
// store compresses the blocklets the server asks for on, 0 to 64, or -1 for
// the cores, at most 4; 0 unless set: on the calling thread, as a
// single-threaded caller needs).
enum : uint32_t {
  MIVO2_SOCKET_OPTION_KEEPALIVE_IDLE = 0x8FD01AA,
  MIVO2_SOCKET_OPTION_KEEPALIVE_INTERVAL = 0xFC76B2F,
  MIVO2_SOCKET_OPTION_KEEPALIVE_COUNT = 0x49A7BF5,
  MIVO2_SOCKET_OPTION_STALL_LIMIT_MS = 0x5D1E7A3,
  MIVO2_SOCKET_OPTION_COMPRESS_WORKERS = 0x3C7E0B9,
};

// Handle states (mivo2_handle_get_state).
enum : uint32_t {
  MIVO2_HANDLE_STATE_NOT_CONNECTED = 0,  // after creation and after disconnecting
  MIVO2_HANDLE_STATE_CONNECTED = 1,
  MIVO2_HANDLE_STATE_OPEN = 2,          // the pool behind the connection is open
  MIVO2_HANDLE_STATE_BROKEN = 3,        // an open or close failed with a network error
  MIVO2_HANDLE_STATE_CLOSE_FAILED = 4,  // a close failed with another error
};

// Buffer types (mivo2_buffer_get_type).
enum : uint32_t {
  MIVO2_BUFFER_TYPE_DETACHED = 0xE19D2D8,
  MIVO2_BUFFER_TYPE_MEMORY = 0x7C2AC78,
  MIVO2_BUFFER_TYPE_SHARED_MEMORY = 0xC1FDAAA,
  MIVO2_BUFFER_TYPE_FILE = 0xC2C0805,
  MIVO2_BUFFER_TYPE_TAG = 0xCD5A1FE,
};

// File buffer modes: read (stores read the file) or write (retrieves write
// it; the file is created when missing).
enum : uint32_t {
  MIVO2_BUFFER_MODE_READ = 0x31FD954,
  MIVO2_BUFFER_MODE_WRITE = 0xBD4FAC9,
};

// Shared-memory segment kinds: POSIX named segments (kind 1) and System V
// segments (kind 3).
enum : uint32_t {
  MIVO2_SHARED_MEMORY_POSIX = 0x93A0AD8,
  MIVO2_SHARED_MEMORY_SYSV = 0xC1642FC,
};

// Session states (mivo2_session_get_state).
enum : uint32_t {
  MIVO2_SESSION_STATE_NOT_STARTED = 0,   // after creation and after finishing
  MIVO2_SESSION_STATE_STARTED = 1,       // stores and retrieves may be created
  MIVO2_SESSION_STATE_IN_OPERATION = 2,  // a store or retrieve exists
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

// ------------------------------------------------------------ credentials

// A credential of the certificate method from PEM files (crl_file may be
// NULL); flags must be 0. The files are read now: unreadable or unusable
// files answer the library's error. The caller destroys the credential with
// mivo2_credential_destroy after every handle made with it.
mivo2_error_t mivo2_credential_create_certificate_files(
    uint32_t security_method, uint32_t certificate_format, const char* cacert_file,
    const char* cert_file, const char* key_file, const char* crl_file, uint64_t flags,
    _mivo2_credential_t** p_credential, char** message);
// A credential of one of the five password methods; flags must be 0.
mivo2_error_t mivo2_credential_create_password(uint32_t security_method, const char* password,
                                               uint64_t flags, _mivo2_credential_t** p_credential,
                                               char** message);
mivo2_error_t mivo2_credential_destroy(_mivo2_credential_t* credential, uint64_t flags,
                                       char** message);

// ------------------------------------------------------------ handles
//
// A handle moves through the states above:
//
//   state | connect    | open           | close          | disconnect   | destroy
//   0     | ->1        | NOT_CONNECTED  | HANDLE_CLOSED  | NOT_CONNECTED| allowed
//   1     | STILL_CONN.| ->2 (->3 net.) | HANDLE_CLOSED  | ->0          | STILL_CONN.
//   2     | STILL_CONN.| OPEN           | ->1, ->3, ->4  | ->0          | STILL_CONN.
//   3, 4  | STILL_CONN.| NOT_CONNECTED  | HANDLE_CLOSED  | ->0          | STILL_CONN.
//
// While the handle's session exists, close and disconnect answer
// MIVO2_ERROR_SESSION. A failed connect leaves state 0 (another attempt may
// follow); a disconnect always ends in state 0, also when ending the
// connection failed. Every entry refuses a pointer that is not a live handle
// with MIVO2_ERROR_INVALID_HANDLE without reading through it.
//
// Thread safety: the entries of one handle may be called from several
// threads; connect, open, close, disconnect and the queries that talk to the
// server are serialised by the handle's mutex (a connect holds it for the
// whole set-up, so the others wait). Of two destroys of one handle exactly
// one succeeds; the other answers MIVO2_ERROR_INVALID_HANDLE. A caller must
// not destroy a handle while another thread is still using it.

// Remote handles, unconnected, on `port` (at most 65535) of `server_name`
// for the virtual server `server_id`. The unused argument is accepted and
// ignored; flags must be 0.
//
// With a password (NULL: empty) and a password method; the handle owns the
// credential it makes.
mivo2_error_t mivo2_handle_create_remote(const char* server_name, uint32_t port, uint32_t unused,
                                         uint32_t security_method, const char* server_id,
                                         const char* password, uint64_t flags,
                                         _mivo2_handle_t** p_mivo_handle, char** message);
// With an API credential, which the handle borrows: destroy the credential
// after the handle.
mivo2_error_t mivo2_handle_create_remote_with_credential(const char* server_name, uint32_t port,
                                                         uint32_t unused, const char* server_id,
                                                         _mivo2_credential_t* credential,
                                                         uint64_t flags,
                                                         _mivo2_handle_t** p_mivo_handle,
                                                         char** message);
// From a node "[id][/method][:credential]@host[:port]" (port 1062 when none;
// IPv6 addresses in brackets). The method is required; the certificate
// method reads the credential as "CA:cert:key[:crl]" file names. An empty
// credential is an empty password. A node holding both a blank and a
// double quote is refused. The message of a refused node never holds its
// credential.
mivo2_error_t mivo2_handle_create_remote_string(const char* node, uint32_t unused, uint64_t flags,
                                                _mivo2_handle_t** p_mivo_handle, char** message);
// Local pools are not offered: always MIVO2_ERROR_UNSUPPORTED; the three
// arguments are not read.
mivo2_error_t mivo2_handle_create_local(const char* location, uint64_t flags,
                                        _mivo2_handle_t** p_mivo_handle, char** message);
// State 0 only; releases the handle and, when it owns one, its credential.
mivo2_error_t mivo2_handle_destroy(_mivo2_handle_t* handle, uint64_t flags, char** message);

// Connects (greeting, session protocol, authentication, compression and
// ZNP selection). Flags: 0 or 0x10000 (accepted, changes nothing).
mivo2_error_t mivo2_connect(_mivo2_handle_t* handle, uint64_t flags, char** message);
// Ends the connection (End, then the drop); state 0 afterwards.
mivo2_error_t mivo2_disconnect(_mivo2_handle_t* handle, uint64_t flags, char** message);
// Opens the pool; MIVO2_FLAG_FOREGROUND asks for foreground recovery,
// otherwise background.
mivo2_error_t mivo2_open(_mivo2_handle_t* handle, uint64_t flags, char** message);
mivo2_error_t mivo2_close(_mivo2_handle_t* handle, uint64_t flags, char** message);
// 0 for a live handle; a connected (not open) handle is pinged, and a
// failed ping answers MIVO2_ERROR_INVALID_HANDLE with the ping's error.
mivo2_error_t mivo2_handle_is_valid(_mivo2_handle_t* handle, uint64_t flags, char** message);
// The pool's BLOB tag length in bytes; connected or open handles only.
mivo2_error_t mivo2_get_tag_length(_mivo2_handle_t* handle, uint32_t* p_tag_length, char** message);
mivo2_error_t mivo2_handle_get_state(_mivo2_handle_t* handle, uint32_t* p_handle_state,
                                     uint64_t flags, char** message);
// Records a socket option for the next connect; state 0 only; the value
// must fit in 32 signed bits.
mivo2_error_t mivo2_handle_set_socket_option(_mivo2_handle_t* handle, uint32_t option,
                                             int64_t value, uint64_t flags, char** message);
// The server's identifier of this connection (at most 20 characters). The
// pointer stays valid while the handle lives and reads "Unknown" when not
// connected; MIVO2_ERROR_UNSUPPORTED without a message when the server gave
// none.
mivo2_error_t mivo2_handle_get_remote_identifier(_mivo2_handle_t* handle, uint64_t flags,
                                                 const char** p_identifier, char** message);
// This client's address as the server reported it; valid while connected.
mivo2_error_t mivo2_handle_get_reported_address(_mivo2_handle_t* handle, uint64_t flags,
                                                const char** p_reported_address, char** message);

// ------------------------------------------------------------ sessions
//
// A session is the unit of work on an open handle: a handle has at most one
// at a time, and while it exists the handle cannot be closed or
// disconnected. Stores and retrieves are created in a started session, one
// at a time; while one exists the session is in operation, and destroying
// it returns the session to started. On a remote server start and finish
// are network exchanges. A session may be started and finished any number
// of times.
//
//   state              | start        | finish       | destroy      | store/retrieve create
//   0 not started      | ->1          | SESSION      | destroys     | SESSION
//   1 started          | SESSION      | ->0          | SESSION      | ->2
//   2 in operation     | IN_USE       | IN_USE       | IN_USE       | SESSION
//
// A failed start leaves state 0; a finish ends in state 0 also when it
// fails (the session can then be destroyed); a destroy frees the session
// also when the library reports an error. None of the session entries
// accepts a flag. A NULL session or one whose guard words are wrong answers
// MIVO2_ERROR_INVALID_SESSION.
//
// Thread safety: the session works under its handle's mutex, serialised
// with the handle's entries; start and finish hold it across their network
// exchange. mivo2_session_get_state never waits for it. Of two store or
// retrieve creates in one session, the second answers MIVO2_ERROR_SESSION
// ("Session still in operation."). A caller must not destroy a session
// while another thread still uses it.

// A session on an open handle (else MIVO2_ERROR_NOT_CONNECTED, "The handle
// is not open."), not started. A handle that has a session already answers
// MIVO2_ERROR_SESSION and stores NULL in *p_mivo_session.
mivo2_error_t mivo2_session_create(_mivo2_handle_t* handle, uint64_t flags,
                                   _mivo2_session_t** p_mivo_session, char** message);
mivo2_error_t mivo2_session_start(_mivo2_session_t* session, uint64_t flags, char** message);
mivo2_error_t mivo2_session_finish(_mivo2_session_t* session, uint64_t flags, char** message);
// State 0 only; the handle may then be closed.
mivo2_error_t mivo2_session_destroy(_mivo2_session_t* session, uint64_t flags, char** message);
// One of MIVO2_SESSION_STATE_*.
mivo2_error_t mivo2_session_get_state(_mivo2_session_t* session, uint32_t* p_session_state,
                                      uint64_t flags, char** message);
// The pool's BLOB tag length, as mivo2_get_tag_length gives it for the
// session's handle.
mivo2_error_t mivo2_session_get_tag_length(_mivo2_session_t* session, uint32_t* p_tag_length,
                                           char** message);

// Pool creation: checks its arguments and the settings (a name beginning
// '_' names predefined settings, another a settings text file, "" none),
// then answers MIVO2_ERROR_UNSUPPORTED.
mivo2_error_t mivo2_create(const char* location, const char* settings_file, uint64_t flags,
                           char** message);

// ------------------------------------------------------------ buffers
//
// A buffer is created detached, attached to one source at a time, moved
// with seek and detached or destroyed:
//
//   operation  | detached | memory, shared memory | file                | tag
//   attach     | allowed  | IN_USE                | IN_USE              | IN_USE
//   seek       | refused  | up to the length      | file seek, recorded | recorded
//   sync       | no-op    | no-op                 | synced (open file)  | no-op
//   detach     | refused  | detaches (frees key)  | closes the file     | detaches
//   tell       | refused  | offset                | offset              | offset
//   get_length | refused  | length                | refused             | refused
//
// "Refused" is MIVO2_ERROR_INVALID_ARGUMENT; attaching an attached buffer
// is MIVO2_ERROR_IN_USE ("Buffer is still attached."). Memory, keys and
// tags the caller attaches must outlive the attachment (keys and file
// names are copied). A buffer has no mutex: one thread at a time.

// flags must be 0.
mivo2_error_t mivo2_buffer_create(uint64_t flags, _mivo2_buffer_t** p_buffer, char** message);
// Opens `file_name` for reading or writing (MIVO2_BUFFER_MODE_*). Flags:
// MIVO2_FLAG_NO_OVERWRITE (an existing file is MIVO2_ERROR_EXISTS),
// MIVO2_FLAG_DIRECT_IO (block_size a multiple of 512 from 512 to 256K),
// MIVO2_FLAG_DEFER_OPEN (the file is not opened: seeks are recorded, and a
// retrieve refuses the buffer), MIVO2_FLAG_SOCKET_ALLOWED. block_size 0
// keeps 512. A failed attach leaves the buffer detached.
mivo2_error_t mivo2_buffer_attach_file(_mivo2_buffer_t* buffer, const char* file_name,
                                       uint32_t mode, uint32_t block_size, uint64_t flags,
                                       char** message);
// The same, recording the modification time (nanoseconds) a store expects
// of the file. The time 0x8000000000000000 is refused at once, even before
// initialisation.
mivo2_error_t mivo2_buffer_attach_file_mtime(_mivo2_buffer_t* buffer, const char* file_name,
                                             int64_t file_mtime, uint32_t mode, uint32_t block_size,
                                             uint64_t flags, char** message);
// flags must be 0 for every entry below.
mivo2_error_t mivo2_buffer_attach_memory(_mivo2_buffer_t* buffer, const void* blk_addr,
                                         uint64_t length, uint64_t flags, char** message);
// `type` is MIVO2_SHARED_MEMORY_POSIX or MIVO2_SHARED_MEMORY_SYSV.
mivo2_error_t mivo2_buffer_attach_shared_memory_type(_mivo2_buffer_t* buffer, const char* key,
                                                     uint32_t type, uint64_t length, uint64_t flags,
                                                     char** message);
// With MIVO2_SHARED_MEMORY_POSIX.
mivo2_error_t mivo2_buffer_attach_shared_memory(_mivo2_buffer_t* buffer, const char* key,
                                                uint64_t length, uint64_t flags, char** message);
mivo2_error_t mivo2_buffer_attach_tag(_mivo2_buffer_t* buffer, const _mivo2_tag_t* p_tag,
                                      uint64_t flags, char** message);
mivo2_error_t mivo2_buffer_seek(_mivo2_buffer_t* buffer, uint64_t offset, uint64_t flags,
                                char** message);
mivo2_error_t mivo2_buffer_sync(_mivo2_buffer_t* buffer, uint64_t flags, char** message);
mivo2_error_t mivo2_buffer_detach(_mivo2_buffer_t* buffer, uint64_t flags, char** message);
mivo2_error_t mivo2_buffer_get_memory_buffer(_mivo2_buffer_t* buffer, uint64_t flags,
                                             void** p_buffer, char** message);
mivo2_error_t mivo2_buffer_get_type(_mivo2_buffer_t* buffer, uint64_t flags, uint32_t* p_type,
                                    char** message);
mivo2_error_t mivo2_buffer_tell(_mivo2_buffer_t* buffer, uint64_t flags, uint64_t* p_offset,
                                char** message);
mivo2_error_t mivo2_buffer_get_length(_mivo2_buffer_t* buffer, uint64_t flags, uint64_t* p_length,
                                      char** message);
// Detaches an attached buffer first (a file is closed) and frees it; the
// buffer is gone even when the close failed.
mivo2_error_t mivo2_buffer_destroy(_mivo2_buffer_t* buffer, uint64_t flags, char** message);

// ------------------------------------------------------------ retrieves
//
// A retrieve context reads one stored BLOB, named by its tag, from the pool
// behind a started session; while it exists the session is in operation.
// It is started with a tag, read with seeks and buffer reads, finished
// (which closes the BLOB on the server) and then started again or
// destroyed:
//
//   state          | start        | buffer, seek,    | file         | finish       | destroy
//                  |              | length, tell     |              |              |
//   0 not started  | ->1          | NOT_STARTED      | UNSUPPORTED  | NOT_STARTED  | destroys
//   1 started      | ALREADY_ST.  | allowed (->3)    | ALREADY_ST.  | ->0          | IN_USE
//   3 in error     | OP._IN_ERROR | OP._IN_ERROR     | OP._IN_ERROR | ->0          | destroys
//   4 finishing    | IN_USE       | IN_USE           | IN_USE       | IN_USE       | IN_USE
//
// A failed read or seek puts the context in error: only finish or destroy
// lead on. A failed start leaves it not started. Destroying returns the
// session to started. A NULL context answers MIVO2_ERROR_INVALID_HANDLE
// ("NULL retrieve context passed."), one with wrong guard words the same
// ("Corrupted retrieve context passed.").
//
// Thread safety: each context has its own mutex; its entries may be called
// from several threads and are serialised by it. A finish lets go of the
// mutex while it waits for the context to be idle, and a call arriving then
// is refused with MIVO2_ERROR_IN_USE. Of two creates in one session the
// second answers MIVO2_ERROR_SESSION ("Session still in operation."). A
// caller must not destroy a context while another thread still uses it.

// A context in a started session (else MIVO2_ERROR_SESSION), not started;
// the session is in operation until it is destroyed. flags must be 0.
mivo2_error_t mivo2_retrieve_create(_mivo2_session_t* session, uint64_t flags,
                                    _mivo2_retrieve_t** p_mivo_retrieve, char** message);
// Opens the BLOB of `p_tag` (the pool's tag length, else
// MIVO2_ERROR_INVALID_TAG and the context stays not started); an unknown
// tag answers MIVO2_ERROR_BLOB_NOT_FOUND. Flags: MIVO2_FLAG_COLOCATED (the
// retrieve then reads into shared-memory buffers only, which the server
// fills on this host; remote handles only) and 0x40000 (the server reads
// ahead).
mivo2_error_t mivo2_retrieve_start(_mivo2_retrieve_t* retrieve, const _mivo2_tag_t* p_tag,
                                   uint64_t flags, char** message);
// Reads at the context's offset into the buffer at the buffer's offset and
// advances both by the bytes read (fewer than asked at the BLOB's end).
// Memory and shared-memory buffers: `length` bytes, or with 0 the rest of
// the buffer (a full buffer reads nothing); a length past the buffer's end
// is MIVO2_ERROR_INVALID_ARGUMENT and puts the context in error. A file
// buffer (attached for writing, not deferred) takes `length` bytes, or
// with 0 the rest of the BLOB, staged through a buffer of half the pool's
// RetrieveBufferSize; a failed file retrieval leaves the file at its
// offset before the call. A tag or detached buffer reads nothing. A memory
// or file buffer on a colocated retrieve, or a shared-memory buffer on
// another, is MIVO2_ERROR_INVALID_ARGUMENT ("Buffer type is incompatible
// with colocation."). *bytes_retrieved and *bytes_remaining (what is left
// of the BLOB after the new offset) are 0 on failure. flags must be 0.
mivo2_error_t mivo2_retrieve_buffer(_mivo2_retrieve_t* retrieve, _mivo2_buffer_t* buffer,
                                    uint64_t length, uint64_t flags, uint64_t* bytes_retrieved,
                                    uint64_t* bytes_remaining, char** message);
// Moves the offset (at most the BLOB's length); *bytes_remaining is the
// BLOB's length minus it. flags must be 0.
mivo2_error_t mivo2_retrieve_seek(_mivo2_retrieve_t* retrieve, uint64_t offset, uint64_t flags,
                                  uint64_t* bytes_remaining, char** message);
// The started BLOB's length and the context's offset in it. flags must be 0.
mivo2_error_t mivo2_retrieve_get_length(_mivo2_retrieve_t* retrieve, uint64_t flags,
                                        uint64_t* blob_length, char** message);
mivo2_error_t mivo2_retrieve_tell(_mivo2_retrieve_t* retrieve, uint64_t flags,
                                  uint64_t* blob_offset, char** message);
// Closes the BLOB; the context is not started afterwards also when the
// close failed. flags must be 0.
mivo2_error_t mivo2_retrieve_finish(_mivo2_retrieve_t* retrieve, uint64_t flags, char** message);
// Frees a context that is not started or in error (a stream left open is
// closed, and that close's error is the result: the context is gone in
// every case) and returns the session to started. flags must be 0.
mivo2_error_t mivo2_retrieve_destroy(_mivo2_retrieve_t* retrieve, uint64_t flags, char** message);
// Retrieval of a whole BLOB or a range of it (range: BLOB offset and
// length, cut at the BLOB's end; NULL: all of it) straight into the file
// `file_path_name` ("-": standard output), in a context that is not
// started (its state stays). file_position: the file offset and, written
// back before the transfer, the bytes the range will write (0 for a whole
// BLOB); a range offset beyond the BLOB's length is then
// MIVO2_ERROR_INVALID_ARGUMENT. Without a position a whole retrieve cuts a
// longer file after the BLOB; a range never cuts. Flags:
// MIVO2_FLAG_NO_OVERWRITE (an existing file is MIVO2_ERROR_EXISTS, also
// when it appears during the call), MIVO2_FLAG_DIRECT_IO (block_size a
// multiple of 512 from 512 to 256K), MIVO2_FLAG_SOCKET_ALLOWED,
// MIVO2_FLAG_COLOCATED (remote: the server writes the file itself, beneath
// its FileWriteRoot) and 0x4000000000000000 (a whole BLOB on a pool whose
// tags are the data's hash is not hashed and checked; otherwise a mismatch
// fails the call, the bytes written staying in the file).
mivo2_error_t mivo2_retrieve_file(_mivo2_retrieve_t* retrieve, const _mivo2_tag_t* p_tag,
                                  const uint64_t* range, const char* file_path_name,
                                  uint64_t* file_position, uint32_t block_size, uint64_t flags,
                                  char** message);
// Asynchronous retrieve is not offered: these answer MIVO2_ERROR_UNSUPPORTED
// at once and read none of their arguments.
mivo2_error_t mivo2_retrieve_request_issue_list(_mivo2_retrieve_t* retrieve, void* requests,
                                                uint64_t count, uint64_t flags, char** message);
mivo2_error_t mivo2_retrieve_request_next(_mivo2_retrieve_t* retrieve, uint32_t wait,
                                          void** p_request, uint64_t flags, char** message);
mivo2_error_t mivo2_retrieve_request_cancel(_mivo2_retrieve_t* retrieve, void* request,
                                            uint64_t flags, char** message);

// ------------------------------------------------------------ stores
//
// A store context writes one BLOB at a time into the pool behind a started
// session and yields its tag; while it exists the session is in operation.
// States (internal) and what each entry does in each:
//
// clang-format off
//   state        | start | buffer, seek, | tag     | cancel | finish | file   | add    | destroy
//                |       | length, tell  |         |        |        | stores | refs   |
//   0 created    | ->1   | NOT_STARTED   | NOT_ST. | NOT_ST.| NOT_ST.| ->3    | yes    | destroys
//   1 started    | ALR.  | allowed       | ->2, ->4| ->5    | ->3    | ALR.   | ALR.   | IN_USE
//   2 tagged     | IN_USE| NOT_STARTED   | copies  | NOT_ST.| ->3    | ALR.   | yes (*)| IN_USE
//   3 finished   | ->1   | NOT_STARTED   | copies  | NOT_ST.| NOT_ST.| ->3    | yes    | destroys
//   4 tag+finish | IN_USE| NOT_STARTED   | copies  | NOT_ST.| ->3    | ALR.   | yes    | destroys
//   5 cancelled  | IN_USE| NOT_STARTED   | CANCEL. | NOT_ST.| ->3    | ALR.   | yes    | IN_USE
//   7 in error   | IN_USE| NOT_STARTED   | IN_ERR. | NOT_ST.| ->3    | ALR.   | yes    | destroys
// clang-format on
//
// ALR. is MIVO2_ERROR_ALREADY_STARTED, NOT_ST. MIVO2_ERROR_NOT_STARTED,
// CANCEL. MIVO2_ERROR_CANCELLED, IN_ERR. MIVO2_ERROR_OPERATION_IN_ERROR. A
// tag in state 1 ends the stream (->4) when the server cannot tag early. A
// failure of the stream moves 1 to 7. (*) On a remote server a tag taken
// early leaves the stream open on the connection: adding references there
// is MIVO2_ERROR_ALREADY_STARTED until the store is finished.
//
// Operation statistics answer in states 1 to 4 (a cancelled store has
// none: MIVO2_ERROR_BUSY, as for statistics the server reported invalid);
// link statistics always. Stores with MIVO2_FLAG_ZNP deduplicate at the
// client; until this client carries the ZNP4 store, a ZNP store on a
// server that negotiated ZNP4 is refused with MIVO2_ERROR_UNSUPPORTED, as
// are colocated whole-file stores and adding references.
//
// Thread safety: each store has its own mutex; every entry reads the state
// and works on the stream under it.

// In a started session (else MIVO2_ERROR_SESSION); flags must be 0.
mivo2_error_t mivo2_store_create(_mivo2_session_t* session, uint64_t flags,
                                 _mivo2_store_t** p_store, char** message);
// Opens a stream for a new BLOB. Flags: MIVO2_FLAG_ZNP, MIVO2_FLAG_COLOCATED
// (remote handles only: shared-memory buffers), MIVO2_FLAG_SKIP_DEDUPLICATION,
// MIVO2_FLAG_IMMUNITY (not with ZNP), MIVO2_FLAG_FILTER_METADATA and
// MIVO2_FLAG_FILTER_RANDOM, MIVO2_FLAG_SKIP_SOURCE_COMPRESSION (ZNP only),
// 0x80 (skip compression), 0x200 (skip compaction), 0x200000 (non-blocking
// stitch).
mivo2_error_t mivo2_store_start(_mivo2_store_t* store, uint64_t flags, char** message);
// The same with a filter shift (its low 16 bits travel).
mivo2_error_t mivo2_store_start_shift(_mivo2_store_t* store, uint32_t shift, uint64_t flags,
                                      char** message);
// Appends bytes from the buffer at its offset: `length` bytes, or 0 for the
// rest of a memory buffer (whose offset then stays) or the rest of a file
// (read until end of file, also from a pipe). A tag buffer copies a range of
// a stored BLOB (flag MIVO2_FLAG_ALLOW_CORRUPT: a corrupt source is copied
// and answers MIVO2_ERROR_CORRUPT_MATCH). A file that changed since its
// attachment's expected time answers MIVO2_ERROR_FILE_CHANGED after the data
// was written. A failed file read leaves the file where it was.
mivo2_error_t mivo2_store_buffer(_mivo2_store_t* store, _mivo2_buffer_t* buffer, uint64_t length,
                                 uint64_t flags, char** message);
// A whole file (or `range`: offset and length) as one BLOB.
mivo2_error_t mivo2_store_file(_mivo2_store_t* store, const char* file_path_name,
                               const uint64_t* range, uint32_t block_size, uint64_t flags,
                               char** message);
mivo2_error_t mivo2_store_file_shift(_mivo2_store_t* store, const char* file_path_name,
                                     const uint64_t* range, uint32_t block_size, uint32_t shift,
                                     uint64_t flags, char** message);
mivo2_error_t mivo2_store_file_mtime(_mivo2_store_t* store, const char* file_path_name,
                                     int64_t file_mtime, const uint64_t* range, uint32_t block_size,
                                     uint64_t flags, char** message);
// Always MIVO2_ERROR_UNSUPPORTED; the arguments are not read.
mivo2_error_t mivo2_store_read_buffer(_mivo2_store_t* store, void* unused1, uint64_t unused2,
                                      uint64_t unused3, uint64_t flags, char** message);
mivo2_error_t mivo2_store_seek(_mivo2_store_t* store, uint64_t offset, uint64_t flags,
                               char** message);
mivo2_error_t mivo2_store_get_length(_mivo2_store_t* store, uint64_t flags, uint64_t* p_blob_length,
                                     char** message);
mivo2_error_t mivo2_store_tell(_mivo2_store_t* store, uint64_t flags, uint64_t* p_blob_offset,
                               char** message);
// The BLOB's tag into p_tag (of the pool's tag length).
mivo2_error_t mivo2_store_tag(_mivo2_store_t* store, uint64_t flags, _mivo2_tag_t* p_tag,
                              char** message);
// Adds `count` references (at most 0xFFFFFFFF) to a stored BLOB. Flag:
// MIVO2_FLAG_ALLOW_CORRUPT.
mivo2_error_t mivo2_store_increment_reference_count(_mivo2_store_t* store,
                                                    const _mivo2_tag_t* p_tag, uint64_t count,
                                                    uint64_t flags, char** message);
mivo2_error_t mivo2_store_cancel(_mivo2_store_t* store, uint64_t flags, char** message);
mivo2_error_t mivo2_store_finish(_mivo2_store_t* store, uint64_t flags, char** message);
// Remote handles only.
mivo2_error_t mivo2_store_get_link_statistics(_mivo2_store_t* store, uint64_t flags,
                                              _mivo2_link_stat_t* link_statistics, char** message);
mivo2_error_t mivo2_store_get_operation_statistics(
    _mivo2_store_t* store, uint64_t flags, _mivo2_operation_statistics_t* p_operation_statistics,
    char** message);
// The session returns to started.
mivo2_error_t mivo2_store_destroy(_mivo2_store_t* store, uint64_t flags, char** message);

}  // extern "C"

#endif
