/*
 * Walks a directory tree depth first, offering directories and regular files to a match callback
 * and the accepted ones to an action callback. walk_level handles one directory and calls itself
 * for each subdirectory, while a single dirpath shared by all levels tracks the position. Statuses
 * combine by maximum on the way up, and a 2 ends the whole walk.
 */
#include "halvex/disk/hx_dirtree.h"

#include <fcntl.h>

#include "halvex/disk/hx_dirpath.h"
#include "halvex/disk/hx_dirread.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// Shared by the walk's log line and dirtree_too_deep_error so that both report the same text.
constexpr const char* kTooDeep = "Directory tree deeper than 999 levels at \"%s\".";

struct Walk {
  dirpath* d;
  log_object* lg;
  dirtree_match_fn match;
  dirtree_action_fn action;
  void* user;
};

// One directory: opened by its text at the root (parent_fd AT_FDCWD, name
// NULL), otherwise as `name` under parent_fd without following a link.
u32 walk_level(Walk& w, int parent_fd, const char* name) {
  rope* text = rope_create(nullptr);
  dirpath_get_text(w.d, text);
  dirread* r = dirread_create();
  u64 es = name == nullptr
               ? dirread_open(r, rope_cstr(text), rope_length(text))
               : dirread_open_at(r, parent_fd, name, rope_cstr(text), rope_length(text));
  // A directory that cannot be opened is logged but counts as 0, so the walk goes on with its
  // siblings. The starting directory is treated alike.
  if (es != 0) {
    hx_disk_log(w.lg, LOG_ERROR, "Can't open directory \"%s\".", rope_cstr(text));
    es_free(es);
    dirread_destroy(r);
    rope_destroy(text);
    return 0;
  }
  u32 status = 0;
  rope* entry = rope_create(nullptr);
  rope* path = rope_create(nullptr);
  while (status < 2) {
    // dirread_next asserts on a rope that still holds the previous name.
    rope_clear(entry);
    bool at_end = false;
    u8 type = 0;
    es = dirread_next(r, entry, &at_end, true, &type);
    if (es != 0) {
      hx_disk_log(w.lg, LOG_ERROR, "Error reading directory \"%s\": %s.", rope_cstr(text),
                  es_text(es, ES_LAYOUT_LINE));
      es_free(es);
      status = 2;
      break;
    }
    if (at_end) break;
    if (type > FT_SOCKET || type == 0 || type == FT_REGISTRY_KEY || type == FT_REGISTRY_VALUE) {
      HX_FAIL("dirtree_walk_match: unknown file type.");
      continue;
    }
    // Links arrive as FT_SYMLINK because the read does not follow them, so they are neither
    // offered nor entered.
    if (type != FT_DIRECTORY && type != FT_FILE) continue;
    rope_set_rope(path, text);
    rope_append_rope(path, entry);
    bool enter = type == FT_DIRECTORY;
    // A directory that does not match is still entered, since entries below it may match. The
    // action on a directory runs before its contents are read.
    if (w.match(path, type, w.user)) {
      u32 s = w.action(w.lg, path, type, w.user);
      if (type == FT_DIRECTORY && s == 2) enter = false;
      if (s > status) status = s;
    }
    if (!enter || status == 2) continue;
    // Tested before the push, which would assert at this depth.
    if (dirpath_get_depth(w.d) >= DIRPATH_MAX_DEPTH) {
      rope_append_char(path, '/');
      hx_disk_log(w.lg, LOG_ERROR, kTooDeep, rope_cstr(path));
      status = 2;
      break;
    }
    // The child builds its text from the dirpath, so the push comes first; the pop follows
    // whatever the child returns and restores the depth. The reader must stay open meanwhile, as
    // the child opens through its descriptor, so each active level holds one open directory.
    dirpath_push(w.d, rope_cstr(entry), rope_length(entry));
    u32 child = walk_level(w, dirread_fd(r), rope_cstr(entry));
    dirpath_pop(w.d);
    if (child > status) status = child;
  }
  es = dirread_close(r);
  if (es != 0) {
    hx_disk_log(w.lg, LOG_ERROR, "Error closing directory \"%s\".", rope_cstr(text));
    es_free(es);
  }
  dirread_destroy(r);
  rope_destroy(entry);
  rope_destroy(path);
  rope_destroy(text);
  return status;
}

}  // namespace

// Accepts a path with or without the trailing '/': /data/a is walked as /data/a/. A path refused
// in both forms gives 2 without any callback.
u32 dirtree_walk(const rope* path, log_object* lg, dirtree_match_fn match, dirtree_action_fn action,
                 void* user) {
  rope* text = rope_create(nullptr);
  if (dirpath_validate_absolute(rope_cstr(path), rope_length(path)) == nullptr) {
    rope_set_rope(text, path);
  } else if (dirpath_text_of_directory(rope_cstr(path), rope_length(path), text) != nullptr) {
    rope_destroy(text);
    return 2;
  }
  dirpath* d = dirpath_create();
  dirpath_set_root(d, rope_cstr(text), rope_length(text));
  u32 status = dirtree_walk_match(d, lg, match, action, user);
  dirpath_destroy(d);
  rope_destroy(text);
  return status;
}

// Starts at the current position of d, including components already pushed, and these count
// towards the limit: with 10 pushed, 989 levels remain.
u32 dirtree_walk_match(dirpath* d, log_object* lg, dirtree_match_fn match, dirtree_action_fn action,
                       void* user) {
  Walk w{d, lg, match, action, user};
  return walk_level(w, AT_FDCWD, nullptr);
}

u64 dirtree_too_deep_error(const char* directory) {
  return es_create(ES_OUT_OF_RESOURCES, kTooDeep, directory);
}
