/*
 * Keeps a directory path as two ropes: the root text, and a packed run of length-prefixed names
 * that grows and shrinks at its end like a stack. Calls that take a dirpath go through
 * dirpath_check, which walks the packed run, and push, pop, clear and set_root check once more
 * after the change. No offsets are stored, so reaching a component means stepping over those
 * before it. The text builders join root and components into the caller's empty rope, while the
 * validators only return a message and leave it to the caller to refuse or assert.
 */
#include "halvex/disk/hx_dirpath.h"

#include <cstring>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"

struct dirpath {
  u32 mag1;          // DIRPATH_MAG1
  rope* root;        // absolute directory text, starts and ends with '/'
  u64 depth;         // number of components, at most DIRPATH_MAX_DEPTH
  // With "a" and "bc" pushed this holds 8 + 1 + 8 + 2 = 19 bytes. It must contain exactly depth
  // records, so the two fields change together.
  rope* components;  // each component: u64 length (native order), then its bytes
  u32 mag2;          // DIRPATH_MAG2
};

namespace {

// Offset of component `index` (1-based) in the packed rope.
u64 component_offset(const dirpath* d, u64 index) {
  // Steps over index - 1 records: with "a" and "bc", index 2 gives 9 and index 3 gives the end,
  // 19. No bound is tested here, so the dirpath must have been checked and index may be at most
  // depth + 1.
  u64 offset = 0;
  for (u64 i = 1; i < index; i++) {
    u64 n;
    // Copied out because a length can sit at an unaligned offset, such as 9 after the record of
    // "a".
    std::memcpy(&n, rope_data(d->components) + offset, sizeof n);
    offset += sizeof n + n;
  }
  return offset;
}

// The position in messages selects the rule: empty, slash, NUL, ".", "..". Both callers' tables
// must keep this order. A longer run of dots such as "..." is accepted.
const char* validate_name(const char* name, u64 len, const char* const messages[5]) {
  if (len == 0) return messages[0];
  if (std::memchr(name, '/', len) != nullptr) return messages[1];
  if (std::memchr(name, 0, len) != nullptr) return messages[2];
  if (len == 1 && name[0] == '.') return messages[3];
  if (len == 2 && name[0] == '.' && name[1] == '.') return messages[4];
  return nullptr;
}

// Calls fn(bytes, length) for each component in order, in one pass.
template <class Fn>
void for_each_component(const dirpath* d, Fn fn) {
  u64 offset = 0;
  for (u64 i = 0; i < d->depth; i++) {
    u64 n;
    std::memcpy(&n, rope_data(d->components) + offset, sizeof n);
    // A name may be followed directly by the next record's length, so fn has to go by n and not
    // look for a NUL.
    fn(rope_cstr(d->components) + offset + sizeof n, n);
    offset += sizeof n + n;
  }
}

bool out_empty(const rope* out, const char* message) {
  if (rope_length(out) == 0) return true;
  HX_FAIL("%s", message);
  return false;
}

}  // namespace

dirpath* dirpath_create() {
  dirpath* d = static_cast<dirpath*>(mb_allocate(sizeof(dirpath)));
  d->root = rope_create(nullptr);
  d->depth = 0;
  d->components = rope_create(nullptr);
  hx_guard_set(d, DIRPATH_MAG1, DIRPATH_MAG2);
  return d;
}

// Proves that exactly depth records fill the components rope, which lets the other functions read
// lengths without bounds tests. Each call costs a pass over the components.
bool dirpath_check(const dirpath* d) {
  if (!HX_GUARD_CHECK(d, DIRPATH_MAG1, DIRPATH_MAG2, "Pointer is NULL!", "Bad magic1.",
                      "Bad magic2."))
    return false;
  if (d->depth > DIRPATH_MAX_DEPTH) {
    HX_FAIL("Relative path is too deep.");
    return false;
  }
  u64 end = rope_length(d->components);
  u64 offset = 0;
  for (u64 i = 0; i < d->depth; i++) {
    if (offset >= end) {
      HX_FAIL("Relpath ptr too high.");
      return false;
    }
    // Fewer than 8 bytes remain here, too few for a length: offset 9 in a rope of 12 gives 17 >
    // 12.
    if (offset + sizeof(u64) > end) {
      HX_FAIL("Relpath ptr (post).");
      return false;
    }
    u64 n;
    std::memcpy(&n, rope_data(d->components) + offset, sizeof n);
    // Compared by subtraction so that a huge n cannot wrap the sum; the test above keeps the right
    // side from going below zero. At offset 9 of 19 bytes, n may be at most 2.
    if (n > end - offset - sizeof n) {
      HX_FAIL("Relpath ptr (post).");
      return false;
    }
    offset += sizeof n + n;
  }
  // Bytes left over mean more data than depth accounts for; at depth 0 the rope must be empty.
  if (offset != end) {
    HX_FAIL("Relpath ptr (post).");
    return false;
  }
  return true;
}

void dirpath_destroy(dirpath* d) {
  if (!dirpath_check(d)) return;
  rope_destroy(d->root);
  rope_destroy(d->components);
  d->mag1 = 0;
  d->mag2 = 0;
  mb_free(d);
}

// Replaces the root only. Components already pushed stay and then read as relative to the new
// root.
void dirpath_set_root(dirpath* d, const char* text, u64 len) {
  if (!dirpath_check(d)) return;
  // The length is tested first because len - 1 would wrap at 0. A lone "/" passes, as its one byte
  // is both first and last.
  if (len == 0 || text[0] != '/' || text[len - 1] != '/') {
    HX_FAIL("Illegal absolute path.");
    return;
  }
  rope_set_bytes(d->root, text, len);
  dirpath_check(d);
}

void dirpath_get_root(const dirpath* d, dirpath_span* out) {
  if (!dirpath_check(d)) return;
  out->bytes = rope_cstr(d->root);
  out->length = rope_length(d->root);
}

void dirpath_push(dirpath* d, const char* name, u64 len) {
  if (!dirpath_check(d)) return;
  if (d->depth >= DIRPATH_MAX_DEPTH) {
    // Refused before the change, so the object stays valid.
    HX_FAIL("Relative path is too deep.");
    return;
  }
  // Length, bytes and depth belong to one change: between these steps dirpath_check would fail.
  // The name rules are not applied here but in dirpath_get_text.
  rope_append_bytes(d->components, &len, sizeof len);
  rope_append_bytes(d->components, name, len);
  d->depth++;
  dirpath_check(d);
}

void dirpath_pop(dirpath* d) {
  if (!dirpath_check(d)) return;
  if (d->depth == 0) {
    HX_FAIL("Zero length path.");
    return;
  }
  // The start of the last record becomes the new length: with "a" and "bc", depth 2 gives 9 and
  // leaves "a". This has to precede the decrement, since depth is still the index of the record to
  // drop.
  rope_truncate(d->components, component_offset(d, d->depth));
  d->depth--;
  dirpath_check(d);
}

void dirpath_clear_relative(dirpath* d) {
  if (!dirpath_check(d)) return;
  rope_clear(d->components);
  d->depth = 0;
  dirpath_check(d);
}

u64 dirpath_get_depth(const dirpath* d) {
  if (!dirpath_check(d)) return 0;
  return d->depth;
}

u64 dirpath_get_root_depth(const dirpath* d) {
  if (!dirpath_check(d)) return 0;
  u64 slashes = 0;
  for (u64 i = 0; i < rope_length(d->root); i++)
    if (rope_cstr(d->root)[i] == '/') slashes++;
  // "/data/x/" has three slashes and gives 2, "/" gives 0. The zero case keeps an empty root from
  // wrapping around.
  return slashes == 0 ? 0 : slashes - 1;
}

void dirpath_get_component(const dirpath* d, u64 index, dirpath_span* out) {
  if (!dirpath_check(d)) return;
  if (index == 0 || index > d->depth) {
    HX_FAIL("Index is out of range.");
    return;
  }
  u64 offset = component_offset(d, index);
  std::memcpy(&out->length, rope_data(d->components) + offset, sizeof(u64));
  out->bytes = rope_cstr(d->components) + offset + sizeof(u64);
}

void dirpath_get_relative_text(const dirpath* d, rope* out) {
  if (!dirpath_check(d) || !out_empty(out, "Argument rope is non-empty.")) return;
  std::string text;
  // The packed size is always enough, since each record spends 8 bytes on its length where the
  // text needs one for the slash.
  text.reserve(rope_length(d->components));
  for_each_component(d, [&text](const char* bytes, u64 n) {
    text.append(bytes, n);
    text += '/';
  });
  rope_append_bytes(out, text.data(), text.size());
}

void dirpath_get_text(const dirpath* d, rope* out) {
  if (!dirpath_check(d) || !out_empty(out, "Argument rope is non-empty.")) return;
  // A new dirpath has an empty root and is refused here until dirpath_set_root has been called.
  if (dirpath_validate_absolute(rope_cstr(d->root), rope_length(d->root)) != nullptr) {
    HX_FAIL("Bad absolute path.");
    return;
  }
  // Built aside and appended once: a rope grows by exact reallocation, and
  // a walk asks for the text of every directory it enters, so appending
  // piece by piece cost a reallocation per component per level.
  std::string text(rope_cstr(d->root), rope_length(d->root));
  text.reserve(rope_length(d->root) + rope_length(d->components));
  // for_each_component cannot stop early, so this flag makes the remaining calls do nothing once a
  // name is refused.
  bool bad = false;
  for_each_component(d, [&](const char* bytes, u64 n) {
    if (bad || dirpath_validate_directory_name(bytes, n) != nullptr) {
      bad = true;
      return;
    }
    text.append(bytes, n);
    text += '/';
  });
  if (bad) {
    // As before: the root and the good components ahead of the bad one.
    rope_append_bytes(out, text.data(), text.size());
    HX_FAIL("Bad relative path.");
    return;
  }
  rope_append_bytes(out, text.data(), text.size());
  if (rope_length(out) == 0) HX_FAIL("Absolute path is empty.");
}

void dirpath_get_directory_text(const dirpath* d, rope* out) {
  dirpath_get_text(d, out);
  u64 n = rope_length(out);
  // The zero test covers a dirpath_get_text that produced nothing and keeps n - 1 from wrapping.
  if (n == 0 || rope_cstr(out)[n - 1] != '/') {
    HX_FAIL("Expecting a trailing slash.");
    return;
  }
  rope_truncate(out, n - 1);
  // "/data/a/" has become "/data/a", but "/" has become empty; "/." still names the root
  // directory.
  if (rope_length(out) == 0) rope_set_cstr(out, "/.");
}

void dirpath_get_display_text(const dirpath* d, bool with_root, rope* out) {
  if (!dirpath_check(d) || !out_empty(out, "Argument rope is non-empty.")) return;
  // An empty root falls back to "#/" even when with_root is set, so a dirpath without a root can
  // be displayed. Component names are not validated on this path.
  if (with_root && rope_length(d->root) != 0)
    rope_append_rope(out, d->root);
  else
    rope_append_cstr(out, "#/");
  // A separate rope is needed because dirpath_get_relative_text demands an empty one and out
  // already holds the prefix.
  rope* relative = rope_create(nullptr);
  dirpath_get_relative_text(d, relative);
  rope_append_rope(out, relative);
  rope_destroy(relative);
}

void dirpath_get_file_path(const dirpath* d, const char* name, u64 len, rope* out) {
  if (dirpath_validate_file_name(name, len) != nullptr) {
    HX_FAIL("Bad block arg.");
    return;
  }
  dirpath_get_text(d, out);
  rope_append_bytes(out, name, len);
}

bool dirpath_is_prefix(const char* a, u64 alen, const char* b, u64 blen) {
  if (dirpath_validate_absolute(a, alen) != nullptr) {
    HX_FAIL("Arg1.");
    return false;
  }
  if (dirpath_validate_absolute(b, blen) != nullptr) {
    HX_FAIL("Arg2.");
    return false;
  }
  // The trailing '/' required of a makes the byte comparison end at a component border: /data/ is
  // a prefix of /data/a/ but not of /database/. Equal paths count as prefixes, and the length test
  // keeps memcmp inside b.
  return blen >= alen && std::memcmp(a, b, alen) == 0;
}

// Looks at the first and last byte only; the components in between are not examined.
const char* dirpath_validate_absolute(const char* text, u64 len) {
  if (len == 0) return "Path must be non-empty.";
  if (text[0] != '/') return "Path must start with '/'.";
  if (text[len - 1] != '/') return "Path must end with '/'.";
  return nullptr;
}

const char* dirpath_validate_directory_name(const char* name, u64 len) {
  static const char* const messages[5] = {
      "Directory name is empty.", "Directory name contains a slash (/).",
      "Directory name contains a nul.", "Directory name is \".\".", "Directory name is \"..\"."};
  return validate_name(name, len, messages);
}

const char* dirpath_validate_file_name(const char* name, u64 len) {
  static const char* const messages[5] = {"Filename is empty.", "Filename contains a slash (/).",
                                          "Filename contains a nul.", "Filename is \".\".",
                                          "Filename is \"..\"."};
  return validate_name(name, len, messages);
}

const char* dirpath_text_of_directory(const char* path, u64 len, rope* out) {
  if (!out_empty(out, "Rope.")) return "Rope.";
  // Directory part: up to and including the last '/'; the component is the
  // whole last name after it.
  u64 cut = 0;
  // For /a/b the scan stops at i = 3, giving the directory part "/a/" and the name "b". Without
  // any '/' cut stays 0 and the path is refused as empty; with a trailing '/' the name is empty
  // and refused instead.
  for (u64 i = len; i > 0; i--)
    if (path[i - 1] == '/') {
      cut = i;
      break;
    }
  const char* refusal = dirpath_validate_absolute(path, cut);
  if (refusal == nullptr) refusal = dirpath_validate_directory_name(path + cut, len - cut);
  if (refusal != nullptr) return refusal;
  rope_append_bytes(out, path, len);
  rope_append_char(out, '/');
  return nullptr;
}
