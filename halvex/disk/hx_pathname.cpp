/*
 * Splits path names into directory, ident, extension and version, and builds the other path
 * operations on that split. The four parts keep their separators, so joining them in order gives
 * back the original text. Callers pass in ropes for the results, and most functions insist that
 * such a rope is empty before they write to it. Finding the current directory, picking an unused
 * temporary name and mapping platform ids to names complete the set.
 */
#include "halvex/disk/hx_pathname.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// Indexed by platform id. Slot 0 has no name because pl_from_str gives id 0 to "*", so loops and
// lookups must start at 1.
const char* const kPlatforms[17] = {
    nullptr,   "OpenVMS VAX", "OpenVMS Alpha", "Solaris",         "Tru64 Unix", "HP-UX",
    "Ultrix",  "IRIX",        "Win32",         "BSD/OS",          "Linux",      "AIX",
    "FreeBSD", "NetBSD",      "OpenBSD",       "Non-Stop Kernel", "Darwin"};

// Returns false after reporting the failure, so callers can leave without touching the rope should
// HX_FAIL return.
bool empty_or_fail(const rope* r, const char* message) {
  if (rope_length(r) == 0) return true;
  HX_FAIL("%s", message);
  return false;
}

// One field of a kind-'8' split.
void one_field(const char* bytes, u64 length, rope* out, rope* pn_fields::*field) {
  // Checked before the fields are allocated, so the early return has nothing to free.
  if (!empty_or_fail(out, "Argument rope is not empty.")) return;
  pn_fields* f = pn_fields_create();
  pn_split(f, bytes, length, PN_SPLIT_DIRECTORY);
  rope_append_rope(out, f->*field);
  pn_fields_destroy(f);
}

}  // namespace

// The four ropes start empty, which pn_split requires; a second split into the same fields is
// refused unless they are cleared first.
pn_fields* pn_fields_create() {
  pn_fields* f = static_cast<pn_fields*>(mb_allocate(sizeof(pn_fields)));
  f->directory = rope_create(nullptr);
  f->ident = rope_create(nullptr);
  f->extension = rope_create(nullptr);
  f->version = rope_create(nullptr);
  return f;
}

void pn_fields_destroy(pn_fields* f) {
  if (f == nullptr) return;
  rope_destroy(f->directory);
  rope_destroy(f->ident);
  rope_destroy(f->extension);
  rope_destroy(f->version);
  mb_free(f);
}

// Cuts from the right: directory up to the last slash, then version, then extension, and what
// remains is the ident. "/a/b.c;12" gives "/a/", "b", ".c" and ";12". With PN_SPLIT_NONE start
// stays 0 and the whole text is treated as a file name.
void pn_split(pn_fields* f, const char* bytes, u64 length, u32 kind) {
  if (!empty_or_fail(f->directory, "pnf_path  is non-empty.") ||
      !empty_or_fail(f->ident, "pnf_ident is non-empty.") ||
      !empty_or_fail(f->extension, "pnf_exten is non-empty.") ||
      !empty_or_fail(f->version, "pnf_vers  is non-empty."))
    return;
  u64 start = 0;
  if (kind == PN_SPLIT_DIRECTORY) {
    for (u64 i = length; i > 0; i--)
      if (bytes[i - 1] == '/') {
        start = i;
        break;
      }
    rope_set_bytes(f->directory, bytes, start);
  } else if (kind != PN_SPLIT_NONE) {
    HX_FAIL("pnip argument is not legal.");
    return;
  }
  u64 end = length;
  // Only the last semicolon is considered. If anything but digits follows, there is no version and
  // the text stays with the name: "b.c;x" has the extension ".c;x". A semicolon at the very end
  // passes the digit test and becomes the version ";".
  for (u64 i = length; i > start; i--) {
    if (bytes[i - 1] == ';') {
      bool digits = true;
      for (u64 j = i; j < length; j++)
        if (bytes[j] < '0' || bytes[j] > '9') digits = false;
      if (digits) {
        rope_set_bytes(f->version, bytes + i - 1, length - i + 1);
        end = i - 1;
      }
      break;
    }
  }
  // Starting from end means a name without a dot gets an empty extension. The last dot counts, so
  // "a.tar.gz" splits into "a.tar" and ".gz", while ".profile" has an empty ident.
  u64 dot = end;
  for (u64 i = end; i > start; i--)
    if (bytes[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  rope_set_bytes(f->extension, bytes + dot, end - dot);
  rope_set_bytes(f->ident, bytes + start, dot - start);
}

void pn_join(const pn_fields* f, rope* out) {
  if (!empty_or_fail(out, "Argument rope is not empty.")) return;
  rope_append_rope(out, f->directory);
  rope_append_rope(out, f->ident);
  rope_append_rope(out, f->extension);
  rope_append_rope(out, f->version);
}

void pn_get_directory(const char* b, u64 n, rope* out) {
  one_field(b, n, out, &pn_fields::directory);
}
void pn_get_ident(const char* b, u64 n, rope* out) { one_field(b, n, out, &pn_fields::ident); }
void pn_get_extension(const char* b, u64 n, rope* out) {
  one_field(b, n, out, &pn_fields::extension);
}
void pn_get_version(const char* b, u64 n, rope* out) { one_field(b, n, out, &pn_fields::version); }

void pn_get_file_name(const char* bytes, u64 length, rope* out) {
  if (!empty_or_fail(out, "Argument rope is not empty.")) return;
  pn_fields* f = pn_fields_create();
  pn_split(f, bytes, length, PN_SPLIT_DIRECTORY);
  rope_append_rope(out, f->ident);
  rope_append_rope(out, f->extension);
  rope_append_rope(out, f->version);
  pn_fields_destroy(f);
}

void pn_get_pith(const char* bytes, u64 length, u32 kind, rope* out) {
  if (!empty_or_fail(out, "Argument rope is not empty.")) return;
  // Tested before the allocation so that a bad kind leaves nothing to free; out stays empty.
  if (kind != PN_PITH_NAME && kind != PN_PITH_IDENT) {
    HX_FAIL("Bad pith kind.");
    return;
  }
  pn_fields* f = pn_fields_create();
  pn_split(f, bytes, length, PN_SPLIT_NONE);
  rope_append_rope(out, f->ident);
  if (kind == PN_PITH_NAME) {
    rope_append_rope(out, f->extension);
    rope_append_rope(out, f->version);
  }
  pn_fields_destroy(f);
}

u64 pn_pith_length(const char* bytes, u64 length, u32 kind) {
  rope* r = rope_create(nullptr);
  pn_get_pith(bytes, length, kind, r);
  u64 n = rope_length(r);
  rope_destroy(r);
  return n;
}

// Each non-empty part of the new text replaces the matching part of r, and empty parts keep what r
// had. Merging "x" into "/a/b.c" gives "/a/x.c", and merging "/z/" gives "/z/b.c".
void pn_merge(rope* r, const char* bytes, u64 length) {
  pn_fields* a = pn_fields_create();
  pn_fields* b = pn_fields_create();
  pn_split(a, rope_cstr(r), rope_length(r), PN_SPLIT_DIRECTORY);
  pn_split(b, bytes, length, PN_SPLIT_DIRECTORY);
  if (rope_length(b->directory)) rope_set_rope(a->directory, b->directory);
  if (rope_length(b->ident)) rope_set_rope(a->ident, b->ident);
  if (rope_length(b->extension)) rope_set_rope(a->extension, b->extension);
  if (rope_length(b->version)) rope_set_rope(a->version, b->version);
  // Needed because pn_join accepts only an empty rope; the old parts already live in a.
  rope_clear(r);
  pn_join(a, r);
  pn_fields_destroy(a);
  pn_fields_destroy(b);
}

void pn_merge_cstr(rope* r, const char* text) { pn_merge(r, text, std::strlen(text)); }

bool pn_get_cwd(rope* out) {
  if (!empty_or_fail(out, "Argument rope is non-empty.")) return false;
  u64 size = 2048;
  char* buffer = static_cast<char*>(mb_allocate(size));
  // ERANGE means the buffer is too small, so it grows by 2048 bytes and the call is repeated. On
  // other errors the buffer is freed and false is returned with out still empty.
  while (getcwd(buffer, size) == nullptr) {
    if (errno != ERANGE) {
      mb_free(buffer);
      return false;
    }
    size += 2048;
    void* block = buffer;
    mb_reallocate(&block, size);
    buffer = static_cast<char*>(block);
  }
  rope_set_cstr(out, buffer);
  mb_free(buffer);
  if (rope_length(out) == 0) {
    HX_FAIL("Result path is of zero length.");
    return false;
  }
  // The closing slash makes pn_split take the whole text as a directory and lets callers append a
  // name directly. The root "/" already ends in one and is left alone.
  if (rope_cstr(out)[rope_length(out) - 1] != '/') rope_append_char(out, '/');
  return true;
}

bool pn_make_absolute(rope* r) {
  rope* cwd = rope_create(nullptr);
  bool ok = pn_get_cwd(cwd);
  if (ok) {
    pn_merge(cwd, rope_cstr(r), rope_length(r));
    rope_set_rope(r, cwd);
  }
  rope_destroy(cwd);
  return ok;
}

// An absolute text is copied unchanged; a relative one is appended to the current directory, so
// "sub/x" under "/a/" becomes "/a/sub/x". Parts such as ".." are not resolved. The caller destroys
// the rope, and null means the current directory could not be read.
rope* pn_absolute_path(const char* text) {
  if (text[0] == '/') return rope_create(text);
  rope* r = rope_create(nullptr);
  if (!pn_get_cwd(r)) {
    rope_destroy(r);
    return nullptr;
  }
  rope_append_cstr(r, text);
  return r;
}

// An empty text counts as relative, since its first byte is the terminator.
bool pn_is_relative(const char* text) { return text[0] != '/'; }
bool pn_has_path_separator(const char* text) { return std::strchr(text, '/') != nullptr; }

// False for null, for an empty text and for a path ending in a slash, such as "/a/".
bool pn_has_file_name(const char* text) {
  if (text == nullptr) return false;
  rope* r = rope_create(nullptr);
  pn_get_file_name(text, std::strlen(text), r);
  bool has = rope_length(r) != 0;
  rope_destroy(r);
  return has;
}

bool pn_same_directory(const char* a, const char* b) {
  rope* da = rope_create(nullptr);
  rope* db = rope_create(nullptr);
  pn_get_directory(a, std::strlen(a), da);
  pn_get_directory(b, std::strlen(b), db);
  bool same = rope_length(da) != 0 && rope_length(db) >= rope_length(da) &&
              std::memcmp(rope_cstr(da), rope_cstr(db), rope_length(da)) == 0;
  rope_destroy(da);
  rope_destroy(db);
  return same;
}

// The buffer must hold 13 bytes: "tmpf0001.tmp" is 12 characters plus the NUL. Names carry no
// directory, so they are tested in the current one. Null comes back when all 9999 are taken.
char* pn_temp_file_name(char* buffer) {
  if (buffer == nullptr) return nullptr;
  // A name is free only when nothing at all is there: an unreadable file or
  // a dangling link would make the caller's create fail or write elsewhere.
  for (unsigned long n = 1; n <= 9999; n++) {
    std::snprintf(buffer, 13, "tmpf%04lu.tmp", n);
    struct stat st;
    if (lstat(buffer, &st) != 0 && errno == ENOENT) return buffer;
  }
  return nullptr;
}

u64 pn_read_text_file(const char* path, rope* out) {
  return file_read_into_rope(path, FILE_TEXT, out);
}

const char* pl_str(u32 id) {
  if (id < 1 || id > 16) {
    HX_FAIL("pl_str: Argument.");
    return "";
  }
  return kPlatforms[id];
}

// The match is exact, including case. The results 0 for "*" and 17 for an unknown name both lie
// outside the range pl_str accepts, so check the id before turning it back into text.
u32 pl_from_str(const char* text) {
  if (std::strcmp(text, "*") == 0) return 0;
  for (u32 id = 1; id <= 16; id++)
    if (std::strcmp(text, kPlatforms[id]) == 0) return id;
  return 17;
}
