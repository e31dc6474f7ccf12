// Confinement of a path a peer names: the server opens such a file (the
// local store and retrieve transactions) only beneath its virtual server's
// FileWriteRoot, and never through a link it did not lay out itself.
//
// A path is accepted when it is absolute, at most ZN_FILE_ROOT_PATH_LIMIT
// bytes, begins with the root text (which ends in '/'), and has below the
// root only components that are neither empty, "." nor "..". The open walks
// from the root's directory one component at a time with openat and
// O_NOFOLLOW, so a symbolic link anywhere below the root (a directory or the
// file itself) ends the open. Only a regular file is accepted: the open is
// non-blocking, so naming a FIFO never waits for a writer, and the type is
// checked on the opened descriptor. "-" (standard input or output to a
// library caller) is refused by name. Files the server creates are 0600.
//
// Errors: every refusal, and a root that is empty (no FileWriteRoot), is
// code 11 naming the path; a failing system call is code 11 with its text.
// The stack is the caller's.
//
// Thread safety: no state; any thread may call.
#ifndef ZARNEL_SESSION_ZN_FILE_ROOT_H
#define ZARNEL_SESSION_ZN_FILE_ROOT_H

#include "halvex/foundation/hx_types.h"

struct file_object;

// The longest path a peer may name.
inline constexpr u64 ZN_FILE_ROOT_PATH_LIMIT = 4096;

enum zn_file_root_mode : u32 {
  ZN_FILE_ROOT_READ = 0,   // an existing file, read only
  ZN_FILE_ROOT_WRITE = 1,  // write only, created 0600 when absent
};

// 0 when `path` (a NUL-terminated text of `length` bytes, which may hold an
// early NUL) is one this root accepts by its text alone; else the refusal.
// `root` NULL or "" is the refusal for a server without FileWriteRoot.
u64 zn_file_root_check(const char* root, const char* path, u64 length);

// Checks as above, then opens the file: on success *fd is a blocking
// descriptor the caller closes. Intermediate directories must exist.
u64 zn_file_root_open(const char* root, const char* path, u64 length, zn_file_root_mode mode,
                      int* fd);

// As zn_file_root_open, the file wrapped as a file object (hx_file.h) the
// caller closes. With `direct` the file is opened with O_DIRECT and does
// direct I/O as FILE_DIRECT does: calls whose buffer, length or offset miss
// the file system's alignment go through the page cache, and a file system
// that refuses O_DIRECT (EINVAL) gets an ordinary descriptor, never an error.
u64 zn_file_root_open_file(const char* root, const char* path, u64 length, zn_file_root_mode mode,
                           bool direct, file_object** out);

#endif
