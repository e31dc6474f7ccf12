// File-system queries and file types: questions about paths and file
// systems answered without opening files, and the names of the ft_k codes.
//
// Errors: error stacks as in hx_file.h (codes follow errno); the bool
// queries leave errno as the system call set it. NULL arguments, invalid
// ft_k values and a NUL inside a path given by length to file_get_type are
// assertions. Nothing here changes the file system but file_create_symlink.
//
// Thread safety: stateless; an fsinfo record belongs to its caller.
#ifndef HALVEX_DISK_HX_FILE_QUERY_H
#define HALVEX_DISK_HX_FILE_QUERY_H

#include <sys/stat.h>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_types.h"

struct rope;
struct o_stream;
struct iostat;

// ------------------------------------------------------------ file types

bool ft_is_valid(u32 k);
// "directory", "file", "symbolic link", "volatile file", "registry key",
// "registry value", "socket"; another value asserts "Bad argument." (NULL).
const char* ft_name(u32 k);
// 'D' 'F' 'S' 'V' 'K' 'A' 'T'; another value asserts "ft_ktc: Bad argument.".
char ft_ktc(u32 k);
// The inverse (upper case only); another character asserts "ft_ctk: Bad
// argument." (0).
u8 ft_ctk(u32 c);

// The ft_k of the path of len bytes (one trailing '/' of a longer path is
// dropped). "NUL in pathname!" and, when following, "Symlink not
// followed!" are assertions; a failing stat is "Cannot query file." from
// errno.
u64 file_get_type(const char* path, u64 len, bool follow, u8* type);
// lstat; "Error calling stat() on file \"%s\"." from errno.
u64 file_is_symlink(const char* path, bool* is_link);

// ------------------------------------------------------------ status of a path

// dirread_stat with the assertions "buffer is NULL." and "file name is
// NULL.".
bool file_stat(const char* path, bool follow, struct stat* buf);
// A NUL: code 50003 "Nul found in file name \"%s\"."; failure "Can't stat
// file \"%s\"." from errno.
u64 file_stat_path(const char* path, u64 len, bool follow, struct stat* buf);
u64 file_get_size_by_name(const char* path, u64 len, bool follow, u64* size);
// st_blocks (512-byte units), no follow.
u64 file_get_block_count(const char* path, u64 len, u64* blocks);
// Nanoseconds since the epoch into each non-NULL out; nothing on failure.
bool file_get_times(const char* path, bool follow, u64* ctime, u64* mtime, u64* atime);
// Follow stat: *size st_size, *allocated max(st_blocks × 512, st_size).
// Failure: both 0, "Internal reference #EBB61AC2." and errno's text.
u64 file_get_allocation(const char* path, u64* allocated, u64* size);
// Nothing is given back on this platform: *released is normally 0.
u64 file_shrink(const char* path, u64* released);
// Writes the lstat fields to out; stats and flags are not used.
u64 file_print_status(const char* path, iostat* stats, u32 flags, o_stream* out);

// ------------------------------------------------------------ existence, identity

// ENOENT is "no"; any other failure (a regular file: ENOTDIR) is an error
// "Error identifying presence of \"%s\".".
u64 file_directory_exists(const char* path, bool* exists);
bool file_can_open_directory(const char* path);
// Same device and inode (following links).
u64 file_is_same(const char* a, const char* b, bool* same);
// Removes every trailing '/'.
void file_strip_trailing_slashes(rope* path);
u64 file_create_symlink(const char* target, const char* link);
// The extension (after the last '.', not in first position) is one of the
// 50 already-compressed formats, ignoring case. Asserts "filename." for
// an empty name.
bool file_is_precompressed(const rope* name);

// ------------------------------------------------------------ file systems

struct fsinfo {
  u64 valid;       // 1 once a query filled the record
  u64 block_size;  // f_bsize
  u64 available;   // (f_bfree for uid 0, else f_bavail) × f_frsize
  u64 fsid;        // f_fsid
};

bool fsinfo_initialise(fsinfo* r);
bool fsinfo_clear(fsinfo* r);
bool fsinfo_finalise(fsinfo* r);
// statvfs; false (record unchanged) on failure.
bool fsinfo_query_path(fsinfo* r, const char* path);
// true at once when valid, else a query.
bool fsinfo_get_for_path(fsinfo* r, const char* path);
bool fsinfo_get_for_descriptor(fsinfo* r, int fd);
bool fsinfo_same_file_system(const fsinfo* a, const fsinfo* b);
bool fsinfo_same_file_system_as_path(const fsinfo* r, const char* path);

u64 file_get_block_size(const char* path, u64* size);
// Space an ordinary user may use, or all free space for the superuser.
u64 file_get_free_space(const char* dir, u64* bytes);

#endif
