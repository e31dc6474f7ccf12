// The block-store passwords: settings kept in "KorvanePlugin.secret" beside
// the configuration file in use (ost_config_path), never in code.
//
// The file holds KEY=VALUE lines; the keys read here are
// "MIVO_SHA_PASSWORD" (SHA-None and SHA-AES) and "MIVO_SHA256_PASSWORD"
// (SHA256-AES256), each value at most 255 bytes. Because it holds
// passwords it must be a regular file (not reached through a symbolic
// link) owned by the effective user or root, with no group or other
// permission bits. Values are never logged; every buffer that held the
// file's text is wiped before it is released.
//
// Thread safety: reentrant (each call reads the file anew).
#ifndef KORVANE_PLUGIN_COMMON_PGN_SECRET_H_
#define KORVANE_PLUGIN_COMMON_PGN_SECRET_H_

#include <cstddef>
#include <string>

#include "plugin/common/pgn_error.h"

inline constexpr const char* PGN_SECRET_FILE = "KorvanePlugin.secret";
inline constexpr size_t PGN_SECRET_MAX = 255;

// The directory of the configuration file in use ("." when the path has
// no slash); the TLS files and the secret file sit there.
std::string pgn_config_dir();

// Reads `key`'s value from `path` into `out` (zero-filled, NUL-terminated;
// `size` at least PGN_SECRET_MAX + 1). 0, or PGN_EAUTH (2060029) after an
// ERROR line naming the file and why: missing or unreadable, not a regular
// file, wrong owner, open to group or others, no such key, or a value over
// PGN_SECRET_MAX bytes. `out` is wiped on failure.
pgn_error_t pgn_read_secret_file(const char* path, const char* key, char* out, size_t size);
// The same for the file beside the configuration file in use.
pgn_error_t pgn_read_secret(const char* key, char* out, size_t size);

// Overwrites `size` bytes at `p` with zeros in a way the compiler keeps.
void pgn_wipe(void* p, size_t size);

#endif  // KORVANE_PLUGIN_COMMON_PGN_SECRET_H_
