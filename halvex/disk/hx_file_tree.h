// File-tree operations: creating files and directories (and every missing
// directory of a path), deleting a file or a whole tree, copying a file or
// a tree, renaming with a safe copy fallback across file systems, bulk
// creation of pre-sized files with roll-back, and size sums of trees.
//
// Hostile trees: below their root, the tree delete, the tree copy and the
// size sums open every entry through its parent directory's descriptor
// without following links (openat O_NOFOLLOW, fstatat, unlinkat), so an
// entry swapped for a link between listing and opening is refused, never
// followed: nothing outside the tree is read, counted or deleted. Links in
// a tree are removed as links (delete), refused with 50008 (copy) or logged
// and counted as nothing (size sums). A tree deeper than 999 levels is
// code 50010 "Directory tree deeper than 999 levels at \"%s\"." from all
// four, never a partial success.
//
// Paths given as bytes and a length may hold any bytes; a NUL among them is
// refused before anything is touched. Errors are error stacks (codes follow
// errno: 50005 ENOENT, 50006 EEXIST...); deletions and copies stop at the
// first error and leave what was done, except that a failed tree copy
// removes its destination and a failed bulk creation its files.
//
// Crash seam: create, copy, delete and rename are each one operation of
// hx_crash_seam.h (a tree delete or a copy included).
//
// Thread safety: no shared state; as safe from several threads as the file
// system makes them (two threads creating one directory path both
// succeed). The test faults are process-wide, set while nothing copies.
#ifndef HALVEX_DISK_HX_FILE_TREE_H
#define HALVEX_DISK_HX_FILE_TREE_H

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_types.h"

struct rope;
struct log_object;
struct dirpath;

// One file of a bulk creation.
struct file_alloc_element {
  rope* path;  // the file's path
  u64 size;    // the length it is to have
  u8 type;     // FT_FILE (FT_DIRECTORY is accepted and also made a regular file)
};

// ------------------------------------------------------------ creating

// FT_DIRECTORY: mkdir 0777 less the umask ("Error creating directory
// \"%s\"."). FT_FILE: created 0666 less the umask when missing, an existing
// file untouched. Links, volatile files and sockets: code 0xFFFFFFFF "...
// not (yet) supported."; registry types assert "ft_k (case).".
u64 file_create_object(const char* path, u64 len, u8 type);
// Creates every missing directory of a directory path (ending with '/');
// a directory someone else creates meanwhile counts as created.
u64 file_create_directory_path(const rope* path);
// file_create_sized(path, size, expand): a regular file of length size
// (expand) or empty. Asserts "Invalid file type found." and "zero_data TRUE
// but expand_file FALSE.".
u64 file_create_allocated(const char* path, u64 size, u8 type, bool expand, u32 reserved,
                          bool zero_data);
// Creates the elements in order, each of length size (expand) or empty with
// its size of space asked for (file_create_reserved); on a failure deletes
// the ones made, last first, and stores the sizes made so far in *total
// (when not NULL).
u64 file_create_allocated_many(file_alloc_element* list, u64 count, bool expand, u64* total);

// ------------------------------------------------------------ deleting

// Trailing '/' dropped. FT_DIRECTORY deletes the whole tree; a link given as
// the root is refused (link and target untouched). Other types: remove(3),
// "Error deleting file \"%s\".".
u64 file_delete_object(const char* path, u64 len, u8 type);
// Deletes elements first+count-1 down to first; errors are dropped.
void file_delete_allocated_range(file_alloc_element* list, i64 first, u64 count);
void file_delete_allocated_many(file_alloc_element* list, i64 first, u64 count);

// ------------------------------------------------------------ copying

// Copies the file src to dst (created or truncated) in 512 KiB pieces; a
// new dst gets src's permission bits less the umask. A short write is an
// error even when the system gives no errno; a failing close is an error.
u64 file_copy(const char* src, u64 srclen, const char* dst, u64 dstlen);
// Copies the directory tree src into the new directory dst. Refused: equal
// paths ignoring ASCII case, or dst inside src ("Can't copy %s to itself"),
// a missing src (50005), an existing dst (50006). A link in the tree is
// 50008 "\"%s\" is a %s."; a failed copy removes dst.
u64 file_copy_tree(const char* src, u64 srclen, const char* dst, u64 dstlen);

// ------------------------------------------------------------ renaming

// rename(2) by type. Across file systems a regular file is copied to a
// temporary name beside new (O_EXCL, old's permission bits), synced,
// renamed over new, the directory synced, and only then old unlinked; any
// failure removes the temporary and leaves old and new as they were. A
// directory across file systems is an error. Equal paths: 0, nothing done.
u64 file_rename(const char* old_path, u64 oldlen, const char* new_path, u64 newlen, u8 type);
// Renames an open FT_FILE object's path (50008 "Cannot rename non-file."
// otherwise) and records new_path as its name.
u64 file_rename_open(file_object* f, const char* new_path);

// ------------------------------------------------------------ sizes of trees

// Sum of st_size of the regular files below the dirpath's text; links and
// other types are logged ("File type not dealt with.") and add nothing.
u64 file_tree_size(dirpath* d, log_object* lg, u64* total);
// The root's own st_blocks × 512 plus file_tree_usage.
u64 file_tree_usage_total(dirpath* d, log_object* lg, u64* total);
// Adds to *total: files their st_size, each subdirectory its own st_blocks ×
// 512 once plus its contents; links logged ("Ignoring symbolic link.").
u64 file_tree_usage(dirpath* d, log_object* lg, u64* total);
// out = root + the dirpath's relative text + name (when not NULL).
void file_tree_path(const rope* root, const dirpath* d, const rope* name, rope* out);

// ------------------------------------------------------------ test faults

// Bits for file_tree_set_test_faults: rename(2) answers EXDEV; the copy's
// writes fail (ENOSPC); the copy's fsync fails (EIO).
inline constexpr u32 FILE_TREE_FAULT_EXDEV = 1;
inline constexpr u32 FILE_TREE_FAULT_WRITE = 2;
inline constexpr u32 FILE_TREE_FAULT_FSYNC = 4;
void file_tree_set_test_faults(u32 faults);

#endif
