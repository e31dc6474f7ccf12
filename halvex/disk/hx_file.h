// The file object: the library's one way of doing file I/O.
//
// A file_object holds either a plain descriptor (unbuffered) or a
// standard-I/O stream (buffered), chosen at open time from a word of open
// flags, and behaves the same way over both. Beside it: whole-path
// conveniences (read a file into memory, write a buffer to a path, test a
// path), the process-wide 16 KiB zero buffer used to extend files, the
// system-call wrappers that retry on EINTR, and the (inert) failure points.
//
// Errors: every operation returns an error stack (hx_error.h), 0 for
// success, unless said otherwise. Operating-system failures come back with
// the code that follows errno (ENOENT 50005, EEXIST 50006, ENOSPC 50007,
// ENOMEM 50010, EINVAL 50003, others 50000), the system's text as first
// message and the operation's own text, naming the file, as second.
// Interrupted calls are retried; they never surface. Bad flag words and
// misuse are assertions (programming errors, never outside input).
//
// Direct I/O: FILE_DIRECT opens with O_DIRECT and asks the file system at
// once for its alignment (file_get_direct_alignment). A file system that
// refuses direct I/O gets an ordinary descriptor instead (alignment 0), and
// a read or write whose buffer, length or offset does not meet the
// alignment bypasses direct I/O for that one call, so callers never see
// EINVAL for alignment.
//
// Crash seam: the mutating calls (write, set length, sync, an open that
// creates or truncates, truncate by path, the directory sync, mkdir) pass
// hx_crash_seam.h, which tests arm to number, fail or record them; while
// disarmed each pays one relaxed atomic load.
//
// Ownership: a file object is created by the open operations and freed by
// file_close (or file_truncate_and_close), also when the close fails. Names
// returned are borrowed. The three console objects are never freed.
//
// Thread safety: a file object carries no lock; one thread uses it at a
// time. The zero buffer is written once at file_initialise and only read
// afterwards. file_get_console rewrites a static record on every call.
#ifndef HALVEX_DISK_HX_FILE_H
#define HALVEX_DISK_HX_FILE_H

#include <sys/types.h>

#include "halvex/foundation/hx_types.h"

struct o_stream;
struct rope;

inline constexpr u32 FILE_MAG1 = 0xD809AF12;
inline constexpr u32 FILE_MAG2 = 0xE2C58A96;

// ------------------------------------------------------------ open flags

inline constexpr u64 FILE_RDWR = 0x1;               // read and write
inline constexpr u64 FILE_RDONLY = 0x2;             // read only
inline constexpr u64 FILE_WRONLY = 0x4;             // write only
inline constexpr u64 FILE_CREATE = 0x8;             // create when missing
inline constexpr u64 FILE_TRUNC = 0x10;             // truncate to 0 on open
inline constexpr u64 FILE_APPEND = 0x20;            // every write goes to the end
inline constexpr u64 FILE_TEXT = 0x40;              // carriage returns dropped on reading
inline constexpr u64 FILE_BINARY = 0x80;            // bytes as they are
inline constexpr u64 FILE_RANDOM = 0x100;           // hint: random access (default buffering)
inline constexpr u64 FILE_BUFFERED = 0x200;         // hint: a standard-I/O stream
inline constexpr u64 FILE_UNBUFFERED = 0x400;       // hint: a descriptor
inline constexpr u64 FILE_DIRECT = 0x800;           // hint: a descriptor with O_DIRECT
inline constexpr u64 FILE_NONBLOCK = 0x1000;        // descriptor with O_NONBLOCK
inline constexpr u64 FILE_SOCKET_ALLOWED = 0x2000;  // a UNIX-domain socket path is connected
inline constexpr u64 FILE_EXCL = 0x4000;            // with FILE_CREATE: fail when it exists

// ------------------------------------------------------------ file types (ft_k)

typedef u8 ft_k;
inline constexpr ft_k FT_DIRECTORY = 1;
inline constexpr ft_k FT_FILE = 2;
inline constexpr ft_k FT_SYMLINK = 3;
inline constexpr ft_k FT_VOLATILE = 4;        // devices, pipes
inline constexpr ft_k FT_REGISTRY_KEY = 5;    // never produced here
inline constexpr ft_k FT_REGISTRY_VALUE = 6;  // never produced here
inline constexpr ft_k FT_SOCKET = 7;
inline constexpr ft_k FT_UNKNOWN = 99;  // fstat failed

// The type of an open descriptor from fstat's st_mode; 99 when fstat fails.
ft_k file_get_descriptor_type(int fd);

// ------------------------------------------------------------ package

inline constexpr u64 FILE_ZERO_BUFFER_SIZE = 16384;

// Allocates and zero-fills the zero buffer (16 KiB, aligned to 512 bytes).
void file_initialise();
// Frees the zero buffer when it exists.
void file_finalise();
// Process-wide switch: files opened with no buffer hint, or FILE_RANDOM
// alone, become streams when on, descriptors when off (the default).
void file_set_default_buffering(bool buffered);
bool file_get_default_buffering();

// ------------------------------------------------------------ open, close

struct file_object;

// Opens `path` with the flag word. On success *out is the new object and 0
// is returned; on failure *out is NULL and an error ("Error opening file
// \"%s\".") is returned. Flag words that break the rules of the flag table
// are assertions, for example "Must specify either FILE_TEXT or
// FILE_BINARY.", "Must specify only 0 or 1 buffer hints.", "Unexpected
// flags: buffered and write only.", "Unexpected permission/creation mode
// flags.", "Doubly unexpected file flags.".
u64 file_open(file_object** out, const char* path, u64 flags);

// Asserts "File is NULL.", "File Mag1.", "File handle is invalid." (stream)
// or "File descriptor is invalid.", "File Mag2.". True when all is well.
bool file_check(const file_object* f);

// Closes the handle (once, not retried), frees the object also when the
// close failed ("Error closing file \"%s\"."). A console object is left
// open and in place; 0.
u64 file_close(file_object* f);

// Opens f's own path again with `flags`. On failure returns that error and f
// is unchanged; otherwise f holds the new handle (the pointer stays valid)
// and the old handle's close error, if any, is returned.
u64 file_reopen(file_object* f, u64 flags);

// mkstemp on `template` (its trailing "XXXXXX" replaced in place), wrapped
// as an unbuffered binary object. "Error opening temporary file.".
u64 file_open_temporary(char* template_path, file_object** out);

// Wraps a descriptor the caller opened (a path confined by openat, say) as
// an unbuffered binary object named `name`; the object owns the descriptor
// from then on, also when it fails ("Error opening file \"%s\"." when fstat
// fails; the descriptor is closed). A descriptor opened with O_DIRECT does
// direct I/O as FILE_DIRECT does: its alignment is asked at once, and a file
// system that cannot tell one gets an ordinary descriptor.
u64 file_adopt_descriptor(int fd, const char* name, file_object** out);

// The console objects: 0 stdout, 1 stdin, 2 stderr (anything else asserts
// "Unknown console." and gives stdout). Refilled on every call.
file_object* file_get_console(int which);

// ------------------------------------------------------------ accessors

const char* file_get_name(const file_object* f);
// Replaces the recorded path by a copy of `path` (after the file was renamed
// on disk); the open handle is untouched.
void file_set_name(file_object* f, const char* path);
// The descriptor; a stream asserts "file_get_descriptor() on buffered file.".
int file_get_descriptor(const file_object* f);
bool file_is_buffered(const file_object* f);
ft_k file_get_type(const file_object* f);
// For a descriptor doing direct I/O, the alignment (a power of two) that
// buffers, lengths and offsets must meet for a call to go direct; 0 when the
// object does no direct I/O.
u64 file_get_direct_alignment(const file_object* f);
u64 file_get_length(file_object* f, u64* length);
u64 file_get_offset(file_object* f, u64* offset);
// A new rope spelling the flags as their names joined by " | ", in table
// order; empty for 0. The caller destroys it.
rope* file_flags_text(u64 flags);

// ------------------------------------------------------------ read, write

// Reads up to n bytes into buf; *got receives the count, 0 at end of file.
// A short count is success. Descriptors that are not regular files are
// polled in one-second slices until ready. Text mode drops carriage returns.
u64 file_read(file_object* f, u8* buf, u64 n, u64* got);
// One byte as 0-255 in *ch; -2 at end of file; -1 with an error.
u64 file_read_char(file_object* f, i64* ch);
// One line (with its '\n') into the empty rope `line` ("Rope is not
// empty."); at most `max` characters ("Maximum line length (%lu) reached.").
u64 file_read_line(file_object* f, rope* line, u64 max);
// Writes n bytes. *written is set to the count, or to all ones on an error.
// A short write is an error except to a socket.
u64 file_write(file_object* f, const void* buf, u64 n, u64* written);
// Writes `text`, then "\n" when `newline`.
u64 file_write_line(file_object* f, bool newline, const char* text);
// Writes n zero bytes at the current position from the zero buffer.
// REQUIRES: file_initialise.
u64 file_write_zeros(file_object* f, u64 n, u64* written);

// ------------------------------------------------------------ position, length, sync

// whence 0, 1, 2 = SEEK_SET, SEEK_CUR, SEEK_END ("Unknown seek position.").
u64 file_seek(file_object* f, i64 offset, u32 whence);
u64 file_set_length(file_object* f, u64 length);
// file_set_length then file_close; the first error wins; f is gone either way.
u64 file_truncate_and_close(file_object* f, u64 length);
u64 file_truncate_path(const char* path, u64 length);
// fdatasync (a stream's own buffer is not flushed first).
u64 file_sync(file_object* f);
u64 file_sync_data(file_object* f);
// fflush of a stream; nothing for a descriptor.
u64 file_flush(file_object* f);
// Streams only (0 at once for a descriptor): mode 0 line buffered, 1 fully
// buffered ("Unknown file buffering type."); size 0 lets the standard
// library allocate its own buffer.
u64 file_set_buffering(file_object* f, u32 mode, u64 size);

// ------------------------------------------------------------ locking

// Non-blocking whole-file write lock of this process. *state: 0 taken, 1
// held by another process (no error), 2 other failure (error returned).
// Asserts "This file handle is already locked.".
u64 file_lock(file_object* f, u32* state);
// Asserts "This file handle is not locked.".
u64 file_unlock(file_object* f);

// ------------------------------------------------------------ mapping

// mmap MAP_SHARED, writable when bit 0 of flags is set; *addr NULL first.
u64 file_map(file_object* f, u32 flags, u64 offset, u64 length, void** addr);
// munmap; a failure asserts "Memory unmap failed: %s". Returns 0.
u64 file_unmap(void* addr, u64 length);

// ------------------------------------------------------------ whole-path operations
// Each opens, works and closes; the close runs after a failure too, and the
// first error of the sequence is returned.

u64 file_read_path(const char* path, u64 n, u64 flags, u8* buf, u64* got);
// Exactly n bytes at offset, or "Error reading %lu bytes at offset %lu within
// file \"%s\"." (code 0xFFFFFFFF).
u64 file_read_span(const char* path, u64 offset, u64 n, u8* buf);
// The file must exist.
u64 file_write_span(const char* path, u64 offset, u64 n, const u8* buf);
// Appends the whole file to the empty rope `data`; kind FILE_TEXT or
// FILE_BINARY.
u64 file_read_into_rope(const char* path, u64 kind, rope* data);
// Opens with flags + FILE_RDWR + FILE_CREATE (flags must hold FILE_TEXT or
// FILE_BINARY), writes, syncs when asked, closes; *written when not NULL.
u64 file_write_path(const char* path, u64 flags, bool sync, const u8* buf, u64 n, u64* written);
u64 file_append_path(const char* path, const u8* buf, u64 n);
// Overwrites the whole file with zeros. REQUIRES: file_initialise.
u64 file_zero_contents(const char* path, u64* written);
// Creates or empties the file; with set_length, it then reads as `length`
// zeros.
u64 file_create_sized(const char* path, u64 length, bool set_length);
// Creates or empties the file and asks for `length` bytes of space for it
// (fallocate, keeping the size): it stays empty, so it reads as nothing
// until written. A file system that cannot allocate ahead is no failure; a
// full disk is. One create of the crash seam (the request is not recorded:
// it changes no byte a reader sees).
u64 file_create_reserved(const char* path, u64 length);
bool file_can_open(const char* path);
// Whether the path exists (following links); ENOENT is no error.
u64 file_exists(const char* path, bool* exists);
u64 file_sync_directory(const char* path);
// Syncs the directory that holds `path` (its text up to the last '/', the
// working directory when there is none), so that a create, rename or
// delete of the entry survives a power cut. "Error syncing directory
// \"%s\"." on failure.
u64 file_sync_parent_directory(const char* path);

// ------------------------------------------------------------ unsupported here

// Code 50008 "Setting file affinity is not supported.".
u64 file_set_affinity(file_object* f, u64 affinity);
// The code of "Operation unsupported.": the file layer reserves no space.
inline constexpr u32 FILE_UNSUPPORTED_CODE = 0xCE61991B;

// Code FILE_UNSUPPORTED_CODE "Operation unsupported.".
u64 file_extend_allocation(const char* path, u64 size);
// Nothing; 0.
u64 file_shrink_allocation(const char* path, u64 size);

// ------------------------------------------------------------ failure points (inert)

void hx_failure_point_initialise();
void hx_failure_point_finalise();
void hx_failure_point_reset();
// 0: the point never fires.
u64 hx_failure_point_check(void* context, const char* name);

// ------------------------------------------------------------ system-call wrappers
// They return the system call's own result and leave errno as it left it.

int hx_sys_open(const char* path, int oflag, mode_t mode);  // EINTR retried
// Opens; when that fails and the path names a UNIX-domain socket (path of at
// most 107 bytes), connects a stream socket to it and sets *is_socket.
// Otherwise -1 with errno of the open.
int hx_sys_open_or_connect(const char* path, int oflag, mode_t mode, bool* is_socket);
// Writes all n bytes (EINTR retried); on an error the bytes written so far
// when there are any, else -1.
i64 hx_sys_write_all(int fd, const u8* buf, u64 n);
int hx_sys_close(int fd);  // not retried
int hx_sys_mkdir(const char* path, mode_t mode);
int hx_sys_rename(const char* old_path, const char* new_path);

// ------------------------------------------------------------ output stream's file end

// Attaches a sink to the output stream (hx_stream.h) that writes every byte
// to the file and flushes it on flush. The file's errors are dropped: a
// stream has no way to report them. Detach with os_det(s, f).
void os_attach_file(o_stream* s, file_object* f);

#endif
