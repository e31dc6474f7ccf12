// Operating-system users as objects (name, ids, group, home, shell and
// password hash), a password check, and the current user's name.
//
// Lookups use the reentrant database calls (the user record of the process
// helpers, getspnam_r, getgrgid_r), so they may run from any thread of a
// multi-threaded host. Unknown users are NULL, never errors. A test may
// replace the databases with hx_user_set_source.
//
// The password hash is wiped when the user object is freed.
#ifndef HALVEX_DISK_HX_USER_H
#define HALVEX_DISK_HX_USER_H

#include "halvex/foundation/hx_types.h"

struct passwd;
struct rope;
struct ms_user_record;
struct user;

inline constexpr u32 US_MAG1 = 0x882f6a19;
inline constexpr u32 US_MAG2 = 0xc910ab66;
// Longest name us_cur gives; its buffer holds US_CUR_SIZE bytes.
inline constexpr u64 US_CUR_MAX = 256;
inline constexpr u64 US_CUR_SIZE = US_CUR_MAX + 1;

// The databases behind us_lookup (test seam). Each entry answers for one
// name or id; NULL entries keep the system's.
struct hx_user_source {
  // The user record, or NULL when unknown.
  ms_user_record* (*user)(const char* name, ms_user_record* record);
  // The shadow hash into `hash`; false when the shadow database cannot be
  // read or has no entry.
  bool (*shadow)(const char* name, rope* hash);
  // The group's name into `name`; false when there is no entry.
  bool (*group)(u64 gid, rope* name);
  // The user record of an id, as getpwuid_r answers: an error number (ERANGE
  // when the buffer is too small), `*result` NULL when there is no entry.
  int (*by_uid)(u64 uid, passwd* entry, char* buffer, u64 size, passwd** result);
};
// NULL restores the system's databases.
void hx_user_set_source(const hx_user_source* source);

// The user, or NULL when unknown or when the database spells the name other
// than in letter case. The caller frees it with us_free.
user* us_lookup(const char* name);
bool us_exists(const char* name);
void us_free(user* u);
void us_check(const user* u);
const char* us_name(const user* u);
u64 us_uid(const user* u);
u64 us_gid(const user* u);
// The primary group's name, or "#<gid>" without a group entry.
const char* us_group(const user* u);
// The home directory with a '/' appended.
const char* us_home(const user* u);
const char* us_shell(const user* u);
// The stored hash is neither "*" nor "x".
bool us_has_password(const user* u);
// crypt_r(clear, hash) equals the hash (compared in constant time); a NULL
// or failure answer of crypt_r is a mismatch.
bool us_password_matches(const user* u, const char* clear);
// The real user's name (at most 256 characters) into buffer (US_CUR_SIZE
// bytes); "#<uid>" when the user database has no entry for it. Returns
// buffer.
char* us_cur(char* buffer);
// For "group(<name>)" a new rope with the name; NULL otherwise.
rope* us_parse_group(const char* text);

#endif
