/*
 * Takes one KEY=VALUE setting out of a private file and refuses the file unless its type, owner,
 * mode and size are acceptable. The file is opened once and the checks run on that descriptor, so
 * they concern the very file that is read, even if the path is replaced meanwhile. Its text goes
 * into a stack buffer, is searched line by line and is wiped before the result is reported.
 * Failures after the argument check leave the caller's buffer zeroed.
 */
#include "plugin/common/pgn_secret.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"

namespace {

// A secret file is small; anything larger is not one we wrote.
constexpr size_t kMaxFileBytes = 64 * 1024;

// Common end of the checks made before the text is read. Callers close their descriptor first,
// since nothing here does.
pgn_error_t refuse(const char* path, const char* why, char* out, size_t size) {
  PGN_LOG(PGN_LOG_ERROR, nullptr, "Block-store secret file %s: %s (%d)\n", path, why, PGN_EAUTH);
  pgn_wipe(out, size);
  return PGN_EAUTH;
}

}  // namespace

void pgn_wipe(void* p, size_t size) {
  if (p == nullptr || size == 0) return;
  // Writes through a volatile pointer must be carried out; plain stores to a buffer about to go
  // out of scope could be optimised away.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < size; i++) v[i] = 0;
}

std::string pgn_config_dir() {
  char buffer[4096];
  const std::string path = ost_config_path(buffer, sizeof buffer);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For a file directly under the root the part before the slash is empty, so "/" is returned
  // explicitly.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

pgn_error_t pgn_read_secret_file(const char* path, const char* key, char* out, size_t size) {
  // The buffer must hold 255 bytes and the NUL. This return logs nothing and leaves `out`
  // untouched.
  if (out == nullptr || size < PGN_SECRET_MAX + 1) return PGN_EINVAL;
  std::memset(out, 0, size);
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP; O_NONBLOCK keeps the open
  // from waiting on a FIFO that has no writer.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return refuse(path, errno == ELOOP ? "is a symbolic link" : strerror(errno), out, size);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return refuse(path, "is not a regular file", out, size);
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    close(fd);
    return refuse(path, "is not owned by this user or root", out, size);
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    return refuse(path, "may be read or written by group or others", out, size);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    close(fd);
    return refuse(path, "is too large", out, size);
  }
  char text[kMaxFileBytes + 1];
  size_t have = 0;
  // A read may return less than asked, so it is repeated up to end of file; an interrupted call is
  // retried.
  while (have < kMaxFileBytes) {
    const ssize_t n = read(fd, text + have, kMaxFileBytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  text[have] = '\0';

  const size_t key_len = std::strlen(key);
  pgn_error_t rc = PGN_EAUTH;
  const char* why = "no value for";
  for (char* line = text; line < text + have;) {
    char* end = static_cast<char*>(std::memchr(line, '\n', text + have - line));
    if (end == nullptr) end = text + have;
    size_t len = static_cast<size_t>(end - line);
    if (len > 0 && line[len - 1] == '\r') len--;
    // Requiring '=' right after the key stops a longer key with the same beginning from matching.
    // The first matching line decides, even when its value is too long.
    if (len > key_len && std::strncmp(line, key, key_len) == 0 && line[key_len] == '=') {
      const size_t value_len = len - key_len - 1;
      if (value_len > PGN_SECRET_MAX) {
        why = "a value longer than 255 bytes for";
      } else {
        std::memcpy(out, line + key_len + 1, value_len);
        out[value_len] = '\0';
        rc = 0;
      }
      break;
    }
    // When the last line has no newline, `end` is the end of the text, and this step takes `line`
    // past it and ends the loop.
    line = end + 1;
  }
  pgn_wipe(text, sizeof text);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "Block-store secret file %s: %s %s (%d)\n", path, why, key,
            PGN_EAUTH);
    pgn_wipe(out, size);
  }
  return rc;
}

pgn_error_t pgn_read_secret(const char* key, char* out, size_t size) {
  const std::string path = pgn_config_dir() + "/" + PGN_SECRET_FILE;
  return pgn_read_secret_file(path.c_str(), key, out, size);
}
