// The directory reader: lists the entries of one directory with their file
// types (ft_k).
//
// A reader is created closed, opened on a directory text (a path that ends
// with '/'), read entry by entry and closed again; it may be reopened. The
// entries "." and ".." are never reported. The type of each entry is taken
// from the directory's own descriptor (fstatat), so it describes the entry
// in the directory that was opened even if a directory above it is renamed
// meanwhile.
//
// Descriptor-relative opening: dirread_open_at opens a subdirectory through
// its parent's descriptor and refuses a symbolic link in its place (ELOOP /
// ENOTDIR). The tree operations use it below their root so that an entry
// swapped for a link between listing and opening never takes them outside
// the tree.
//
// Errors: operating-system failures are error stacks (hx_error.h) with code
// 0xFFFFFFFF and the texts below; misuse (wrong open state, non-empty output
// rope) is an assertion.
//
// Thread safety: a reader belongs to one thread. The entry hook is a
// process-wide test seam set while no reader runs.
#ifndef HALVEX_DISK_HX_DIRREAD_H
#define HALVEX_DISK_HX_DIRREAD_H

#include <sys/stat.h>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_types.h"

struct rope;

inline constexpr u32 DIRREAD_MAG1 = 9873;   // 0x00002691
inline constexpr u32 DIRREAD_MAG2 = 23608;  // 0x00005C38

struct dirread;

// A closed reader (object kind "dirread").
dirread* dirread_create();
// Asserts "Argument is NULL!", "Bad header magic number.", "Bad trailer magic
// number." and, when the open state differs from expected_open, "Incorrect
// open status.". True when all is well.
bool dirread_check(const dirread* r, u8 expected_open);
// Closes an open reader first ("Attempt to close, failed." when that fails),
// stores 0 in both guard words and frees it.
void dirread_destroy(dirread* r);

// Opens the directory text `path` of len bytes. REQUIRES: r closed.
// A NUL among the bytes: "Directory specification contains a NUL (0)
// byte."; no trailing '/': "Directory path specification invalid (does not
// end with a /)."; opendir failure: "Error opening directory file." from
// errno. "/" opens the root.
u64 dirread_open(dirread* r, const char* path, u64 len);
// Opens the entry `name` of the directory open on parent_fd (AT_FDCWD: name
// is a path) without following a link in its last component, and records
// `path` (directory text ending with '/') for messages. Failure "Error
// opening directory file." from errno (ELOOP or ENOTDIR for a link or a
// non-directory). REQUIRES: r closed.
u64 dirread_open_at(dirread* r, int parent_fd, const char* name, const char* path, u64 len);
// The descriptor of the open directory (for *at calls). REQUIRES: r open.
int dirread_fd(const dirread* r);
// The directory text the reader was opened on (borrowed). REQUIRES: r open.
const char* dirread_path(const dirread* r);

// The next entry: its name into the empty rope `name` (" Argument rope is
// non-empty." otherwise), *at_end false and its ft_k in *type (lstat when
// no_follow, stat otherwise; 4 when the stat fails). At the end *at_end is
// true and 0 returned. Read failure: "Error obtaining next filename within
// directory.". REQUIRES: r open.
u64 dirread_next(dirread* r, rope* name, bool* at_end, bool no_follow, u8* type);
// Closes the stream; "Error closing directory." when closedir fails (the
// reader is closed either way). REQUIRES: r open.
u64 dirread_close(dirread* r);

// stat (follow) or lstat of path, EINTR retried, errno 0 before each try.
// Asserts "Buffer is NULL." and "File name is NULL.". False with errno on
// failure.
bool dirread_stat(const char* path, bool follow, struct stat* buf);

// The ft_k of a stat mode: S_IFLNK 3, S_IFDIR 1, S_IFREG 2, S_IFSOCK 7,
// anything else 4.
u8 dirread_type_of_mode(mode_t mode);

// Test seam: called at the end of every dirread_next that yields an entry,
// with the reader's directory text and the entry's name, i.e. between
// listing an entry and anyone opening it. NULL (the default) calls nothing.
typedef void (*dirread_entry_hook_fn)(const char* directory, const char* name, void* arg);
void dirread_set_entry_hook(dirread_entry_hook_fn hook, void* arg);

#endif
