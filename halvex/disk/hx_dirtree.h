// The directory-tree walker: visits every directory and regular file of a
// tree and calls a match callback, then for matches an action callback.
//
// Links are never followed: a symbolic link (to a directory or not), a
// device, a pipe or a socket is skipped. Below the root every directory is
// opened through its parent's descriptor, refusing a link put in its place,
// so the walk cannot leave the tree.
//
// Status: the largest status any action returned (0, 1 or 2); 2 stops the
// walk at once at every level. An action answering 2 for a directory also
// keeps the walk out of it. A directory that cannot be opened is logged
// ("Can't open directory \"%s\".") and skipped without touching the status;
// a read error is logged and gives 2. A tree deeper than 999 levels is
// logged ("Directory tree deeper than 999 levels at \"%s\".") and gives 2.
// The walker never returns an error stack.
//
// Thread safety: all state lives on the calling thread's stack and in the
// objects it makes.
#ifndef HALVEX_DISK_HX_DIRTREE_H
#define HALVEX_DISK_HX_DIRTREE_H

#include "halvex/foundation/hx_types.h"

struct rope;
struct log_object;
struct dirpath;

// True when action is to be called for the entry (full path, ft_k).
typedef bool (*dirtree_match_fn)(const rope* path, u8 type, void* user);
// 0, 1 or 2 (2 stops the walk).
typedef u32 (*dirtree_action_fn)(log_object* lg, const rope* path, u8 type, void* user);

// Walks the tree at `path`: directory text, or a directory path without a
// trailing '/' (converted; a refusal returns 2). lg may be NULL.
u32 dirtree_walk(const rope* path, log_object* lg, dirtree_match_fn match, dirtree_action_fn action,
                 void* user);
// Walks the tree at the dirpath's text; the dirpath is back as it came when
// this returns.
u32 dirtree_walk_match(dirpath* d, log_object* lg, dirtree_match_fn match, dirtree_action_fn action,
                       void* user);

// The error of the tree operations at the depth limit: code 50010 "Directory
// tree deeper than 999 levels at \"%s\"." with the directory's text.
u64 dirtree_too_deep_error(const char* directory);

#endif
