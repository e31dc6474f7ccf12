/*
 * Looks up accounts and turns each into a heap object that owns its copies of the name, ids,
 * group, home, shell and password hash. Lookups go through a replaceable table of four functions,
 * three of whose defaults call the reentrant system functions with a growing buffer. us_lookup
 * builds and guards the object, the accessors check the guards and return pointers into it, and
 * us_free ends both the object and those pointers. Finding the current user's name and parsing
 * group text need no such object.
 */
#include "halvex/disk/hx_user.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"

struct user {
  u32 mag1;
  rope name;  // as the user database spells it
  u64 uid;
  u64 gid;
  rope group;  // the group's name or "#<gid>"
  rope home;   // with a '/' appended
  rope shell;
  rope password;  // the hash: shadow database, else the user record's field
  u32 mag2;
};

namespace {

constexpr u64 kMaxBuffer = 1 << 20;

// Runs a reentrant database call with a buffer that grows on ERANGE up to
// 1 MiB. `call` returns the call's error number.
template <class Call>
int with_buffer(Call call) {
  // sysconf may answer -1 when there is no fixed limit, and its value is only a starting hint, so
  // the loop must still be able to grow.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  u64 size = hint > 0 ? static_cast<u64>(hint) : 1024;
  for (;;) {
    char* buffer = static_cast<char*>(mb_allocate(size));
    int rc;
    do {
      rc = call(buffer, size);
    } while (rc == EINTR);
    mb_free(buffer);
    // From 1024 the sizes double through 2048 and 4096 up to 1048576. ERANGE at that size goes
    // back to the caller, which ends the loop.
    if (rc != ERANGE || size >= kMaxBuffer) return rc;
    size = size * 2 > kMaxBuffer ? kMaxBuffer : size * 2;
  }
}

bool system_shadow(const char* name, rope* hash) {
  bool found = false;
  with_buffer([&](char* buffer, u64 size) {
    spwd entry{}, *result = nullptr;
    const int rc = getspnam_r(name, &entry, buffer, size, &result);
    if (rc == 0 && result != nullptr) {
      // The entry's strings lie in the buffer that with_buffer frees after this call, so the hash
      // must be copied here.
      rope_set_cstr(hash, result->sp_pwdp != nullptr ? result->sp_pwdp : "");
      found = true;
    }
    return rc;
  });
  return found;
}

bool system_group(u64 gid, rope* name) {
  bool found = false;
  with_buffer([&](char* buffer, u64 size) {
    group entry{}, *result = nullptr;
    const int rc = getgrgid_r(static_cast<gid_t>(gid), &entry, buffer, size, &result);
    if (rc == 0 && result != nullptr) {
      rope_set_cstr(name, result->gr_name);
      found = true;
    }
    return rc;
  });
  return found;
}

int system_by_uid(u64 uid, passwd* entry, char* buffer, u64 size, passwd** result) {
  return getpwuid_r(static_cast<uid_t>(uid), entry, buffer, size, result);
}

hx_user_source g_source = {ms_get_user_record, system_shadow, system_group, system_by_uid};

}  // namespace

// Each null member falls back to its default on its own, and a null source restores all four. The
// table has no lock, so change it only while no other thread is looking up users.
void hx_user_set_source(const hx_user_source* source) {
  g_source.user = source != nullptr && source->user != nullptr ? source->user : ms_get_user_record;
  g_source.shadow = source != nullptr && source->shadow != nullptr ? source->shadow : system_shadow;
  g_source.group = source != nullptr && source->group != nullptr ? source->group : system_group;
  g_source.by_uid = source != nullptr && source->by_uid != nullptr ? source->by_uid : system_by_uid;
}

user* us_lookup(const char* name) {
  ms_user_record record;
  if (g_source.user(name, &record) == nullptr) return nullptr;
  // Names may differ in case only; the object then keeps the record's spelling, not the caller's.
  if (strcasecmp(record.name, name) != 0) return nullptr;
  user* u = static_cast<user*>(mb_allocate(sizeof(user)));
  rope_init_cstr(&u->name, record.name);
  u->uid = record.uid;
  u->gid = record.gid;
  rope_init_cstr(&u->group, "");
  // A gid without a group entry still gives a printable name: 1234 becomes "#1234".
  if (!g_source.group(u->gid, &u->group))
    rope_printf(&u->group, "#%lu", static_cast<unsigned long>(u->gid));
  rope_init_cstr(&u->home, record.home);
  rope_append_char(&u->home, '/');
  rope_init_cstr(&u->shell, record.shell);
  rope_init_cstr(&u->password, "");
  if (!g_source.shadow(name, &u->password)) rope_set_cstr(&u->password, record.password);
  // The hash now lives in the object's rope, so the copy on the stack is cleared before returning.
  std::memset(record.password, 0, sizeof record.password);
  hx_guard_set(u, US_MAG1, US_MAG2);
  return u;
}

bool us_exists(const char* name) {
  user* u = us_lookup(name);
  if (u == nullptr) return false;
  us_free(u);
  return true;
}

void us_check(const user* u) {
  HX_GUARD_CHECK(u, US_MAG1, US_MAG2, "us_check: NULL!", "us_check: Mag1.", "us_check: Mag2.");
}

void us_free(user* u) {
  us_check(u);
  u->mag1 = 0;
  u->mag2 = 0;
  // The hash is wiped while the rope still holds its storage, before the loop finalises it.
  rope_wipe(&u->password);
  for (rope* r : {&u->name, &u->group, &u->home, &u->shell, &u->password}) rope_finalise(r);
  mb_free(u);
}

const char* us_name(const user* u) {
  us_check(u);
  return rope_cstr(&u->name);
}
u64 us_uid(const user* u) {
  us_check(u);
  return u->uid;
}
u64 us_gid(const user* u) {
  us_check(u);
  return u->gid;
}
const char* us_group(const user* u) {
  us_check(u);
  return rope_cstr(&u->group);
}
const char* us_home(const user* u) {
  us_check(u);
  return rope_cstr(&u->home);
}
const char* us_shell(const user* u) {
  us_check(u);
  return rope_cstr(&u->shell);
}

bool us_has_password(const user* u) {
  us_check(u);
  return !rope_equal_cstr(&u->password, "*") && !rope_equal_cstr(&u->password, "x");
}

bool us_password_matches(const user* u, const char* clear) {
  us_check(u);
  crypt_data* data = static_cast<crypt_data*>(mb_allocate(sizeof(crypt_data)));
  std::memset(data, 0, sizeof *data);
  // The stored hash also serves as the setting: it carries the method and salt, so the right
  // password reproduces the same string.
  const char* hashed = crypt_r(clear, rope_cstr(&u->password), data);
  bool match = false;
  // A failure answers NULL or a token starting with '*', never a hash.
  if (hashed != nullptr && hashed[0] != '*') {
    const u64 n = std::strlen(hashed);
    if (n == rope_length(&u->password)) {
      // Differences are gathered over the full length with no early exit, so the time taken
      // doesn't show where the first mismatch lies.
      u8 difference = 0;
      for (u64 i = 0; i < n; i++)
        difference |= static_cast<u8>(hashed[i] ^ rope_cstr(&u->password)[i]);
      match = difference == 0;
    }
  }
  // The result of crypt_r points into this block, so it is cleared only after the comparison.
  std::memset(data, 0, sizeof *data);
  mb_free(data);
  return match;
}

char* us_cur(char* buffer) {
  const uid_t uid = getuid();
  bool found = false;
  with_buffer([&](char* area, u64 size) {
    passwd entry{}, *result = nullptr;
    const int rc = g_source.by_uid(uid, &entry, area, size, &result);
    if (rc == 0 && result != nullptr) {
      std::snprintf(buffer, US_CUR_SIZE, "%s", result->pw_name);
      found = true;
    }
    return rc;
  });
  // No entry (common in containers) or a record beyond 1 MiB: the id.
  if (!found) std::snprintf(buffer, US_CUR_SIZE, "#%lu", static_cast<unsigned long>(uid));
  return buffer;
}

// Returns a new rope that the caller owns, or nullptr when the form doesn't fit. "group(wheel)"
// has 12 characters, so 12 - 7 = 5 are taken from offset 6. The minimum of 7 admits "group()" as
// an empty name and keeps n - 7 from wrapping.
rope* us_parse_group(const char* text) {
  const u64 n = std::strlen(text);
  if (n < 7 || std::strncmp(text, "group(", 6) != 0 || text[n - 1] != ')') return nullptr;
  return rope_create_bytes(text + 6, n - 7);
}
