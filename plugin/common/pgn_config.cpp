/*
 * Reads KEY=value lines into the global pgn_config, which starts with the defaults, and collects
 * the problems it meets for the host. ost_setup_conf empties the problem list, picks the path and
 * calls ost_read_conf, which passes the lines to ost_parse_line; that looks the key up in kKeys,
 * cuts the value and lets Apply check and store it. pgn_log_directory_setting scans the same file
 * by itself, because its answer is needed before the log opens. pgn_config_tell_host comes last
 * and delivers the list once per setup. The settings and the list have no lock, so reading the
 * file must not overlap with their use.
 */
#include "plugin/common/pgn_config.h"

#include <errno.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/common/pgn_apo_config.h"
#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log.h"
#include "stspi.h"

namespace {

constexpr char kDefaultPath[] = "/usr/Korvane/KorvanePlugin.conf";
constexpr int32_t kMiB = 1048576;

// A macro, so that __FILE__ and __LINE__ name the place of the call.
#define CONF_LOG(log, level, ...) \
  LogMessage((level), __FILE__, __LINE__, (log), nullptr, __VA_ARGS__)

// What the host is told of the configuration (pgn_config_tell_host):
// written while the first initialisation reads the file, read after it.
constexpr size_t kMaxProblems = 32;
// Holds at most kMaxProblems texts. Further ones are only counted in g_problems_dropped, so a file
// full of bad lines cannot grow the list without limit.
std::vector<std::string> g_problems;
size_t g_problems_dropped = 0;
// Atomic because sessions on several threads may try to deliver the list; the exchange in
// pgn_config_tell_host lets one of them through.
std::atomic<bool> g_problems_told{false};
// The file being read and its line, for the problems' words.
std::string g_conf_path;
// Counts from 1, comment lines included, so that it agrees with what an editor shows.
unsigned g_conf_line = 0;

// Records a problem of the configuration, in words a user can act on:
// which file, which line, which key.
void Problem(const char* key, const std::string& what) {
  if (g_problems.size() >= kMaxProblems) {
    ++g_problems_dropped;
    return;
  }
  std::string text = "configuration ";
  // The path is set only while ost_read_conf runs. A problem found outside it, such as a bad
  // environment variable, therefore carries no file and line.
  if (!g_conf_path.empty()) {
    text += g_conf_path + " line " + std::to_string(g_conf_line) + ": ";
  }
  if (key != nullptr && key[0] != '\0') text += std::string(key) + ": ";
  g_problems.push_back(text + what);
}

// INT32_MAX as upper bound means no limit worth naming: (1, INT32_MAX) gives "at least 1", (0, 8)
// gives "0 to 8".
std::string Range(int64_t lo, int64_t hi) {
  return hi == INT32_MAX ? "at least " + std::to_string(lo)
                         : std::to_string(lo) + " to " + std::to_string(hi);
}

// Text without digits reads as 0, so "STALL_TIMEOUT=abc" fails the check for 1 to 86400 as value
// 0.
int32_t Number(const char* value) {
  // Taken as a 32-bit value whatever strtol read, as the file format says.
  return static_cast<int32_t>(strtol(value, nullptr, 10));
}

// Both bounds are inclusive: READ_AHEAD_WINDOWS=8 is stored, while 9 is recorded as a problem and
// leaves the field alone.
void SetIfIn(const char* key, int32_t* field, int32_t v, int64_t lo, int64_t hi) {
  if (v >= lo && v <= hi) {
    *field = v;
    return;
  }
  // The value that stays is read from the field, so it may come from an earlier line of the file
  // and not from the defaults.
  Problem(key, "value " + std::to_string(v) + " is not " + Range(lo, hi) + "; " +
                   std::to_string(*field) + " stays");
}

// Takes MiB and stores bytes: 16 gives 16777216, and 100 is held to 30 MiB, 31457280. A negative
// size leaves the field unchanged. The limit is tested before the multiplication, so the product
// always fits in 32 bits.
void SetCacheSize(int32_t* field, int32_t mib) {
  if (mib < 0) return;
  *field = mib <= 30 ? mib * kMiB : 30 * kMiB;
}

// Calls strtol itself instead of using Number, because it must tell a text without digits from a
// real 0. Only 1 and 4 are stored; other values are logged, recorded for the host and leave
// io_path as it was.
void SetIoPath(Log_t* log, const char* value) {
  // strtol sets errno only on failure, so an old error left in it would make a good number look
  // bad.
  errno = 0;
  char* end = nullptr;
  long v = strtol(value, &end, 10);
  if (errno != 0 || end == value) {
    CONF_LOG(log, PGN_LOG_ERROR, "Unable to parse \"%s\" as a numeric value for %s, ignoring.\n",
             value, "IO_PATH");
    Problem("IO_PATH", std::string("value \"") + value + "\" is not a number (1 or 4); " +
                           std::to_string(pgn_config.io_path) + " stays");
    return;
  }
  // The low 32 bits are judged, as in Number: "-1" becomes 4294967295 and is logged in that form.
  uint32_t low = static_cast<uint32_t>(v);
  if (low != 1 && low != 4) {
    CONF_LOG(log, PGN_LOG_ERROR, "\"%ld\" is not a supported value for %s, ignoring.\n",
             static_cast<long>(low), "IO_PATH");
    Problem("IO_PATH", std::string("value \"") + value + "\" is not 1 (data mover) or 4 " +
                           "(client-side deduplication); " + std::to_string(pgn_config.io_path) +
                           " stays");
    return;
  }
  pgn_config.io_path = static_cast<int32_t>(low);
}

// The lower bound is 1, so the file cannot set the negative default that ost_dump_conf shows as
// "current OS setting". Unlike SetIfIn, a refusal also goes to the log.
void SetKeepalive(Log_t* log, const char* key, int32_t* field, int32_t v, int32_t hi) {
  if (v < 1 || v > hi) {
    CONF_LOG(log, PGN_LOG_ERROR, "%s: %s has invalid value, ignoring.\n", "ost_parse_line", key);
    Problem(key, "value " + std::to_string(v) + " is not " + Range(1, hi) + "; ignored");
    return;
  }
  *field = v;
}

// The kind decides how a value is cut and whether it reaches Apply. kValue ends at the first space
// or newline, and kRestOfLine keeps its spaces. kIgnored and kObsolete never reach Apply; the
// latter logs a warning.
enum KeyKind { kValue, kRestOfLine, kIgnored, kObsolete };

// The name does double duty: ost_parse_line matches the user's key against it and then passes it
// to Apply. A new kValue or kRestOfLine entry needs a branch in Apply with the same spelling, or
// its value is dropped without a message.
struct Key {
  const char* name;
  KeyKind kind;
};

// Every name the parser knows. A key matches when it begins with the name;
// no name begins with another, so the order does not matter.
const Key kKeys[] = {
    {"DEBUG_LEVEL", kValue},
    {"IO_PATH", kValue},
    {"OPDUP_TIMEOUT", kValue},
    {"OPDUP_MBYTES", kValue},
    {"LOG_LIMIT", kValue},
    {"LOG_FILE_LIMIT", kValue},
    {"WRITE_CACHE_SIZE", kValue},
    {"READ_CACHE_SIZE", kValue},
    {"READ_AHEAD_WINDOWS", kValue},
    {"SERVER_READ_BUFFERED", kValue},
    {"COMP_DATA_CHECKSUMS", kValue},
    {"DATA_CONNECTION_BUSY_TIMEOUT", kValue},
    {"SERVER_ENCRYPTION", kValue},
    {"ENCRYPTION_REQUIRED", kValue},
    {"TCP_RCVBUF", kValue},
    {"TCP_SNDBUF", kValue},
    {"TCP_NODELAY", kValue},
    {"TCP_KEEPIDLE", kValue},
    {"TCP_KEEPCNT", kValue},
    {"TCP_KEEPINTVL", kValue},
    {"DMC_READ_AHEAD_SIZE_MB", kValue},
    {"ADMIN_ALERT_TIME", kValue},
    {"ADMIN_ALERT_LIMIT", kValue},
    {"LEGACY_BACKUP_OPT", kValue},
    {"STALL_TIMEOUT", kValue},
    {"COMPRESS_WORKERS", kValue},
    {"REPLY_TIMEOUT", kValue},
    {"PATH_OPTIMIZATION_BLACKLIST", kRestOfLine},
    {"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS", kValue},
    {"LOG_LEVEL", kIgnored},
    {"LOG_PATH", kIgnored},
    {"LOG_NAME", kIgnored},
    {"LOG_TIMEOUT", kIgnored},
    {"WSA_MAJOR_VERSION", kIgnored},
    {"WSA_MINOR_VERSION", kIgnored},
    {"MNT_TIMEOUT", kIgnored},
    {"LOG_DIRECTORY", kIgnored},
    {"REMOTE", kIgnored},
    {"USERNAME", kIgnored},
    {"PASSWORD", kIgnored},
    {"TLS_CREDENTIALS", kIgnored},
    {"LOG_SOURCE_DB_OVERRIDE", kIgnored},
    {"DB_INSTANCE_OVERRIDE", kIgnored},
    {"SERVER_ID_GLOBAL_OVERRIDE", kIgnored},
    {"SERVER_ID_RESTORE_OVERRIDE", kIgnored},
    {"RECONNECT_ALLOWED", kObsolete},
    {"USE_POLL", kObsolete},
};

// Receives the name from kKeys and not the user's text, so whole names can be compared. The first
// four keys interpret their own text; the remaining ones share the 32-bit number.
void Apply(Log_t* log, const char* name, const char* value) {
  pgn_config_t& c = pgn_config;
  const std::string key(name);
  if (key == "DEBUG_LEVEL") {
    c.debug_level = LogLevelFromString(value);
  } else if (key == "IO_PATH") {
    SetIoPath(log, value);
  } else if (key == "PATH_OPTIMIZATION_BLACKLIST") {
    pgn_apo_set_blacklist(value);
  } else if (key == "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS") {
    pgn_apo_set_probe_timeout(value);
  } else {
    int32_t v = Number(value);
    if (key == "OPDUP_TIMEOUT")
      SetIfIn("OPDUP_TIMEOUT", &c.opdup_timeout, v, 0, INT32_MAX);
    else if (key == "OPDUP_MBYTES")
      c.opdup_mbytes = v;
    else if (key == "LOG_LIMIT")
      SetIfIn("LOG_LIMIT", &c.log_limit, v, 32768, INT32_MAX);
    else if (key == "LOG_FILE_LIMIT")
      SetIfIn("LOG_FILE_LIMIT", &c.log_file_limit, v, 1, INT32_MAX);
    else if (key == "WRITE_CACHE_SIZE")
      SetCacheSize(&c.write_cache_size, v);
    else if (key == "READ_CACHE_SIZE")
      SetCacheSize(&c.read_cache_size, v);
    else if (key == "READ_AHEAD_WINDOWS")
      SetIfIn("READ_AHEAD_WINDOWS", &c.read_ahead_windows, v, 0, 8);
    else if (key == "SERVER_READ_BUFFERED")
      c.server_read_buffered = v != 0 ? 1 : 0;
    else if (key == "COMP_DATA_CHECKSUMS") {
      // Works one way: 1 or more turns it on, and a later 0 does not turn it off.
      if (v >= 1) c.comp_data_checksums = 1;
    } else if (key == "DATA_CONNECTION_BUSY_TIMEOUT")
      SetIfIn("DATA_CONNECTION_BUSY_TIMEOUT", &c.data_connection_busy_timeout, v, 0, INT32_MAX);
    else if (key == "SERVER_ENCRYPTION")
      SetIfIn("SERVER_ENCRYPTION", &c.server_encryption, v, 0, 1);
    else if (key == "ENCRYPTION_REQUIRED")
      SetIfIn("ENCRYPTION_REQUIRED", &c.encryption_required, v, 0, 1);
    else if (key == "TCP_RCVBUF")
      c.tcp_rcvbuf = v;
    else if (key == "TCP_SNDBUF")
      c.tcp_sndbuf = v;
    else if (key == "TCP_NODELAY")
      c.tcp_nodelay = v;
    else if (key == "TCP_KEEPIDLE")
      SetKeepalive(log, "TCP_KEEPIDLE", &c.tcp_keepidle, v, 276446);
    else if (key == "TCP_KEEPCNT")
      SetKeepalive(log, "TCP_KEEPCNT", &c.tcp_keepcnt, v, 1215752191);
    else if (key == "TCP_KEEPINTVL")
      SetKeepalive(log, "TCP_KEEPINTVL", &c.tcp_keepintvl, v, 276446);
    else if (key == "DMC_READ_AHEAD_SIZE_MB")
      SetIfIn("DMC_READ_AHEAD_SIZE_MB", &c.dmc_read_ahead_size_mb, v, 0, 32);
    else if (key == "ADMIN_ALERT_TIME")
      c.admin_alert_time = v;
    else if (key == "ADMIN_ALERT_LIMIT")
      c.admin_alert_limit = v;
    else if (key == "LEGACY_BACKUP_OPT")
      c.legacy_backup_opt = v;
    else if (key == "STALL_TIMEOUT")
      SetIfIn("STALL_TIMEOUT", &c.stall_timeout, v, 1, 86400);
    else if (key == "COMPRESS_WORKERS")
      SetIfIn("COMPRESS_WORKERS", &c.compress_workers, v, 0, 64);
    else if (key == "REPLY_TIMEOUT")
      SetIfIn("REPLY_TIMEOUT", &c.reply_timeout, v, 1, 86400);
  }
}

}  // namespace

// The fields are zeroed first, so one without a line here starts at 0. In the TCP fields and
// compress_workers, -1 means "not configured", which ost_dump_conf puts into words for most of
// them.
pgn_config_t pgn_config_defaults() {
  pgn_config_t c{};
  c.debug_level = -1;
  c.io_path = 4;
  c.opdup_timeout = 43200;
  c.opdup_mbytes = 1024;
  c.log_limit = 104857600;
  c.log_file_limit = 10;
  // The cache fields hold bytes, although the file gives these sizes in MiB.
  c.write_cache_size = 16 * kMiB;
  c.read_cache_size = 16 * kMiB;
  c.read_ahead_windows = 1;
  c.server_read_buffered = 1;
  c.comp_data_checksums = 0;
  c.data_connection_busy_timeout = 300;
  c.server_encryption = 1;
  c.encryption_required = 0;
  c.tcp_rcvbuf = -1;
  c.tcp_sndbuf = -1;
  c.tcp_nodelay = -1;
  c.tcp_keepidle = -1;
  c.tcp_keepcnt = -1;
  c.tcp_keepintvl = -1;
  c.dmc_read_ahead_size_mb = -1;
  c.admin_alert_time = 300;
  c.admin_alert_limit = 1;
  c.legacy_backup_opt = 10;
  c.stall_timeout = 180;
  c.compress_workers = -1;
  c.reply_timeout = 300;
  return c;
}

// ost_setup_conf does not put the defaults back: reading a file again applies its lines on top of
// the values already here.
pgn_config_t pgn_config = pgn_config_defaults();

// Returns either `buffer` or the constant default path. ost_setup_conf compares the returned
// pointer with its own buffer to learn whether the user named the file, so that identity must be
// kept. Whether the file exists is not checked here.
const char* ost_config_path(char* buffer, uint32_t size) {
  char prefix[16];
  pgn_strlcpy(prefix, PGN_PLUGIN_PREFIX, sizeof(prefix));
  // toupper is undefined for negative arguments, hence the cast to unsigned char.
  for (char* p = prefix; *p != '\0'; ++p)
    *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  char name[64];
  snprintf(name, sizeof(name), "%s_PLUGIN_CONFIG", prefix);
  const char* value = getenv(name);
  if (value == nullptr) return kDefaultPath;
  // size is unsigned, so `size > 1` must be tested before `size - 1` is used: for 0 the
  // subtraction would wrap to a huge limit. With a 4096-byte buffer, paths of up to 4094
  // characters pass.
  if (value[0] == '/' && size > 1 && strlen(value) < size - 1) {
    pgn_strlcpy(buffer, value, size);
    return buffer;
  }
  PGN_LOG(PGN_LOG_WARNING, nullptr,
          "ignoring environment variable %s, value = '%s', using default\n", name, value);
  Problem(nullptr, std::string(name) + "='" + value + "' is not an absolute path; " + kDefaultPath +
                       " is read instead");
  return kDefaultPath;
}

// Works in place: it writes terminators into `line`, and key and value point into it, so the
// buffer must be writable. "IO_PATH = 4 x" gives the key "IO_PATH " and the value "4".
void ost_parse_line(Log_t* log, char* line) {
  char* key = line;
  while (*key == ' ') ++key;
  char* eq = strchr(key, '=');
  // Blank lines end here, as does other text without '=', and no problem is recorded.
  if (eq == nullptr) return;
  *eq = '\0';
  char* value = eq + 1;
  while (*value == ' ') ++value;

  const Key* match = nullptr;
  for (const Key& k : kKeys) {
    // Comparing only the length of the known name lets the key keep the spaces before '=':
    // "IO_PATH " still finds IO_PATH.
    if (strncmp(key, k.name, strlen(k.name)) == 0) {
      match = &k;
      break;
    }
  }
  if (match == nullptr) {
    CONF_LOG(log, PGN_LOG_ERROR, "%s: Invalid option: %s\n", "ost_parse_line", key);
    std::string name(key);
    // For an empty or blank name, find_last_not_of returns npos and npos + 1 is 0, so the whole
    // string is erased and Problem leaves the key out.
    name.erase(name.find_last_not_of(" \t") + 1);
    Problem(name.c_str(), "unknown key; the line is ignored");
    return;
  }
  switch (match->kind) {
    case kIgnored:
      // Read before the log opens (pgn_log_directory_setting); told here.
      if (strcmp(match->name, "LOG_DIRECTORY") == 0) {
        // The value has not been cut yet on this path, so the line ending has to be removed here.
        std::string dir(value, strcspn(value, "\r\n"));
        dir.erase(dir.find_last_not_of(" \t") + 1);
        if (dir.empty() || dir[0] != '/') {
          Problem("LOG_DIRECTORY", "\"" + dir + "\" is not an absolute path; ignored");
        }
      }
      return;
    case kObsolete:
      CONF_LOG(log, PGN_LOG_WARNING, "Ignoring obsolete parameter \"%s\".\n", match->name);
      return;
    case kRestOfLine:
      // Spaces must survive because the blacklist may be written "eth0, eth1"; cutting at a space
      // would lose the second entry.
      value[strcspn(value, "\n")] = '\0';
      break;
    case kValue:
      // Anything after the first space is dropped, so "3 seconds" becomes "3".
      value[strcspn(value, " \n")] = '\0';
      break;
  }
  Apply(log, match->name, value);
}

// An absolute path in the environment variable wins, then the last absolute LOG_DIRECTORY in the
// file; otherwise the result is "". If this runs before ost_setup_conf, a problem recorded by
// ost_config_path is cleared there and recorded afresh, so the host does not hear it twice.
std::string pgn_log_directory_setting() {
  char prefix[16];
  pgn_strlcpy(prefix, PGN_PLUGIN_PREFIX, sizeof(prefix));
  for (char* p = prefix; *p != '\0'; ++p)
    *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  const std::string env_name = std::string(prefix) + "_PLUGIN_LOG_DIR";
  const char* env = getenv(env_name.c_str());
  // A relative or empty value is passed over, and the file is asked instead.
  if (env != nullptr && env[0] == '/') return env;
  char buffer[4096];
  FILE* f = fopen(ost_config_path(buffer, sizeof(buffer)), "r");
  if (f == nullptr) return "";
  std::string dir;
  char* line = nullptr;
  size_t capacity = 0;
  static const char kKey[] = "LOG_DIRECTORY";
  while (getline(&line, &capacity, f) != -1) {
    const char* p = line;
    while (*p == ' ') ++p;
    // Comment lines drop out here too, since they begin with ';' or '#' and not with the key.
    if (strncmp(p, kKey, sizeof(kKey) - 1) != 0) continue;
    p += sizeof(kKey) - 1;
    while (*p == ' ') ++p;
    // Only spaces may stand between the name and '=', so "LOG_DIRECTORY_OLD=/a" is skipped.
    if (*p != '=') continue;
    ++p;
    while (*p == ' ') ++p;
    std::string value(p, strcspn(p, "\r\n"));
    value.erase(value.find_last_not_of(" \t") + 1);
    // A later absolute path replaces an earlier one, but a bad one does not: "/a" followed by "b"
    // leaves "/a".
    if (!value.empty() && value[0] == '/') dir = value;
  }
  free(line);
  fclose(f);
  return dir;
}

// Returns 0 when the whole file was read and 1 when opening or reading failed; errno then tells
// the caller why.
int ost_read_conf(Log_t* log, const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 1;
  // Whole lines, however long: a long line cut into pieces would have its
  // tail parsed as a line of its own.
  char* line = nullptr;
  // getline allocates the buffer, enlarges it when needed and reuses it for the next line; one
  // free after the loop releases it.
  size_t capacity = 0;
  g_conf_path = path;
  g_conf_line = 0;
  while (getline(&line, &capacity, f) != -1) {
    ++g_conf_line;
    // Only the first character marks a comment. An indented " # A=1" reaches the parser and is
    // reported as an unknown key.
    if (line[0] == ';' || line[0] == '#') continue;
    ost_parse_line(log, line);
  }
  // Without this, problems recorded later would name this file and its last line.
  g_conf_path.clear();
  int result = ferror(f) ? 1 : 0;
  // free and fclose may change errno, which ost_setup_conf prints. ferror has to be asked before
  // fclose, while the stream still exists.
  int saved = errno;
  free(line);
  fclose(f);
  errno = saved;
  return result;
}

// The argument is unused; ost_config_path chooses the file. The list must be emptied before that
// call, because the call may itself record a problem.
void ost_setup_conf(const char* /*path*/) {
  g_problems.clear();
  g_problems_dropped = 0;
  g_problems_told = false;
  char buffer[4096];
  const char* path = ost_config_path(buffer, sizeof(buffer));
  if (ost_read_conf(LogGetCurrent(), path) != 0) {
    // Kept at once, because the logging call may overwrite errno before the second message uses
    // it.
    int err = errno;
    PGN_LOG(PGN_LOG_WARNING, nullptr, "read of %s failed: %s\n", path, strerror(err));
    // The default file is optional; one the user named is not.
    if (path == buffer) {
      Problem(nullptr, std::string("cannot read ") + path + ": " + strerror(err) +
                           "; every key keeps its default (LEGACY_BACKUP_OPT " +
                           std::to_string(pgn_config.legacy_backup_opt) +
                           ": that many seconds' pause at each backup's close)");
    }
  }
}

// May be called for every session: one without a log function returns early and does not use up
// the single delivery.
void pgn_config_tell_host(const sts_session_t* session) {
  if (session == nullptr || session->sd_log_fn == nullptr) return;
  // Emptiness is tested before the exchange, so the flag is set only when there is something to
  // tell.
  if (g_problems.empty() || g_problems_told.exchange(true)) return;
  for (const std::string& p : g_problems) {
    session->sd_log_fn(session->sd_log_context, (p + "\n").c_str(), STS_ESWARNING);
  }
  // With 35 problems the host gets 32 lines and then "3 more problems".
  if (g_problems_dropped > 0) {
    const std::string more = "configuration: " + std::to_string(g_problems_dropped) +
                             " more problems (the plug-in log holds those it could name)\n";
    session->sd_log_fn(session->sd_log_context, more.c_str(), STS_ESWARNING);
  }
}

// Refers to the live list, which the next ost_setup_conf empties.
const std::vector<std::string>& pgn_config_problems() { return g_problems; }

// Returns a literal or the caller's own `feature` pointer, so there is nothing to free.
const char* pgn_io_path_name(uint32_t io_path, const char* feature) {
  if (io_path == 1) return "DM";
  if (io_path == 4) return feature;
  return "Unknown";
}

// Prints the values in force, defaults included, so it belongs after the file has been read.
void ost_dump_conf(Log_t* log, const char* featureName) {
  const pgn_config_t& c = pgn_config;
  // The %u lines need an unsigned argument; a TCP_RCVBUF left at -1 therefore prints as
  // 4294967295.
  auto u = [](int32_t v) { return static_cast<unsigned>(v); };
  CONF_LOG(log, PGN_LOG_INFO, "IO_PATH=%s\n", pgn_io_path_name(u(c.io_path), featureName));
  CONF_LOG(log, PGN_LOG_INFO, "OPDUP_TIMEOUT=%u secs\n", u(c.opdup_timeout));
  CONF_LOG(log, PGN_LOG_INFO, "OPDUP_MBYTES=%u\n", u(c.opdup_mbytes));
  CONF_LOG(log, PGN_LOG_INFO, "ADMIN_ALERT_TIME=%u\n", u(c.admin_alert_time));
  CONF_LOG(log, PGN_LOG_INFO, "ADMIN_ALERT_LIMIT=%u\n", u(c.admin_alert_limit));
  CONF_LOG(log, PGN_LOG_INFO, "LOG_LIMIT=%u\n", u(c.log_limit));
  CONF_LOG(log, PGN_LOG_INFO, "LOG_FILE_LIMIT=%u\n", u(c.log_file_limit));
  // Printed in bytes: WRITE_CACHE_SIZE=16 in the file appears as 16777216.
  CONF_LOG(log, PGN_LOG_INFO, "WRITE_CACHE_SIZE=%u\n", u(c.write_cache_size));
  CONF_LOG(log, PGN_LOG_INFO, "READ_CACHE_SIZE=%u\n", u(c.read_cache_size));
  CONF_LOG(log, PGN_LOG_INFO, "READ_AHEAD_WINDOWS=%u\n", u(c.read_ahead_windows));
  CONF_LOG(log, PGN_LOG_INFO, "SERVER_READ_BUFFERED=%u\n", u(c.server_read_buffered));
  CONF_LOG(log, PGN_LOG_INFO, "DATA_CONNECTION_BUSY_TIMEOUT=%u\n",
           u(c.data_connection_busy_timeout));
  CONF_LOG(log, PGN_LOG_INFO, "SERVER_ENCRYPTION=%u\n", u(c.server_encryption));
  CONF_LOG(log, PGN_LOG_INFO, "ENCRYPTION_REQUIRED=%u\n", u(c.encryption_required));
  // These two values live in pgn_apo_config and not in pgn_config. The temporary string lasts
  // until the logging call has returned, so its c_str() stays valid.
  CONF_LOG(log, PGN_LOG_INFO, "PATH_OPTIMIZATION_BLACKLIST=%s\n", pgn_apo_blacklist_text().c_str());
  CONF_LOG(log, PGN_LOG_INFO, "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=%u\n", pgn_apo_probe_timeout());
  CONF_LOG(log, PGN_LOG_INFO, "TCP_RCVBUF=%u\n", u(c.tcp_rcvbuf));
  CONF_LOG(log, PGN_LOG_INFO, "TCP_SNDBUF=%u\n", u(c.tcp_sndbuf));
  CONF_LOG(
      log, PGN_LOG_INFO, "TCP_NODELAY=%s\n",
      c.tcp_nodelay < 0 ? "current OS setting" : (c.tcp_nodelay != 0 ? "ENABLED" : "DISABLED"));
  const struct {
    const char* key;
    int32_t value;
  } keepalive[] = {{"TCP_KEEPIDLE", c.tcp_keepidle},
                   {"TCP_KEEPCNT", c.tcp_keepcnt},
                   {"TCP_KEEPINTVL", c.tcp_keepintvl}};
  // Negative means the file set no valid value, so words replace the number.
  for (const auto& k : keepalive) {
    if (k.value < 0) {
      CONF_LOG(log, PGN_LOG_INFO, "%s=current OS setting\n", k.key);
    } else {
      CONF_LOG(log, PGN_LOG_INFO, "%s=%u\n", k.key, u(k.value));
    }
  }
  // Signed format, so that the default prints as -1.
  CONF_LOG(log, PGN_LOG_INFO, "DMC_READ_AHEAD_SIZE_MB=%d\n", c.dmc_read_ahead_size_mb);
  CONF_LOG(log, PGN_LOG_INFO, "LEGACY_BACKUP_OPT=%u\n", u(c.legacy_backup_opt));
  CONF_LOG(log, PGN_LOG_INFO, "STALL_TIMEOUT=%u secs\n", u(c.stall_timeout));
  // The negative default stands for no fixed count, so the rule is printed instead of a number.
  if (c.compress_workers < 0) {
    CONF_LOG(log, PGN_LOG_INFO, "COMPRESS_WORKERS=the cores, at most 4\n");
  } else {
    CONF_LOG(log, PGN_LOG_INFO, "COMPRESS_WORKERS=%u\n", u(c.compress_workers));
  }
  CONF_LOG(log, PGN_LOG_INFO, "REPLY_TIMEOUT=%u secs\n", u(c.reply_timeout));
}
