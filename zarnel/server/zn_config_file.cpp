/*
 * Reads the server's configuration file into a zn_config. The text is split into trimmed, numbered
 * lines, and a Reader walks them once through a master section, a default-settings section and any
 * virtual-server sections, whose markers must match exactly. A value that is kept has its $ macros
 * expanded before it is checked and stored, so answers prompted for by the Arguments field serve
 * only the lines after it. The first error ends the read and leaves the caller a null config and
 * an error stack. The remaining functions build a template config and report connections per
 * virtual server.
 */
#include "zarnel/server/zn_config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/containers/hx_linemac.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "zarnel/config/zn_config.h"

namespace {

// Used for nearly all errors made here; the exceptions are a terminal that cannot be opened, which
// carries errno, and text after the end marker, which has code 1.
constexpr u32 kFieldCode = ZN_CONFIG_NO_ERROR_CODE;
// 512 MiB, or 536870912 bytes.
constexpr u64 kMinMemoryLimit = 512ull << 20;
// Empty: "/dev/tty". A copy: the caller's text may not outlive the call.
std::string g_terminal_path;

// The number is kept with the text because blank lines and comments are skipped later, and
// messages must still name the line as an editor shows it.
struct Line {
  std::string text;  // trimmed
  u64 number;
};

// Carriage return is in the set, so a file with CRLF line ends reads the same as one with LF.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool equal_nocase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The format must hold exactly one %lu. The cast makes the variadic argument the type that it
// expects.
u64 line_error(const char* format, u64 line) {
  return es_create(kFieldCode, format, static_cast<unsigned long>(line));
}

// A cursor over the file's lines. The sections share it, each starting at the line where the one
// before stopped, along with the macros, which gain values while the master section is read.
struct Reader {
  std::vector<Line> lines;
  size_t at = 0;
  linemac* lm = nullptr;
  bool clear_password = false;

  // The text is already trimmed, so an indented '#' starts a comment too.
  bool skippable(const Line& l) const { return l.text.empty() || l.text[0] == '#'; }
  // The next line that is neither blank nor a comment; NULL at the end.
  const Line* next() {
    while (at < lines.size() && skippable(lines[at])) at++;
    // Points into lines and does not step past the line; the caller advances at once it accepts
    // it. The pointer holds as long as lines does not grow.
    return at < lines.size() ? &lines[at] : nullptr;
  }
  // Gives an error at the end of the file a line to name.
  u64 last_line() const { return lines.empty() ? 1 : lines.back().number; }

  // Consumes the next significant line only if it equals the marker, case included. On a mismatch
  // the cursor stays put and the error names the line found there.
  u64 expect(const char* marker) {
    const Line* l = next();
    if (l == nullptr || l->text != marker)
      return es_create(kFieldCode, "Expecting \"%s\" on line %lu.", marker,
                       static_cast<unsigned long>(l ? l->number : last_line()));
    at++;
    return 0;
  }

  // One field line of a section: false at the section's end (a line that
  // begins with '-').
  bool field(std::string* name, std::string* raw, u64* number) {
    const Line* l = next();
    // The '-' line is left unconsumed, so the caller's expect() can check that it is the right end
    // marker.
    if (l == nullptr || l->text[0] == '-') return false;
    // The name ends at the first blank and the rest is the raw value. "Port   80" gives "Port" and
    // "80"; a name alone gives an empty value.
    const size_t blank = l->text.find_first_of(" \t");
    *name = l->text.substr(0, blank);
    *raw = blank == std::string::npos ? "" : trim(l->text.substr(blank));
    *number = l->number;
    at++;
    return true;
  }

  // Expands the $ macros of raw into out. lm_sub returns true for bad syntax; out is then left as
  // it was, and the rope is finalised on both paths.
  u64 substitute(const std::string& raw, u64 line, std::string* out) {
    rope r;
    rope_init_cstr(&r, nullptr);
    const bool bad = lm_sub(lm, raw.c_str(), &r);
    if (!bad) out->assign(r.buffer, r.length);
    rope_finalise(&r);
    if (bad)
      return line_error("Incorrect $ macro invocation syntax (e.g. \"$#\") on line %lu.", line);
    return 0;
  }
};

// A Security text that writes a password or key itself rather than
// through a $ macro.
bool holds_clear_password(const std::string& raw) {
  // Splits the text at commas, drops blanks inside each item and looks at the character after the
  // item's first colon. "SHA-AES:$1" is a macro and does not count, "SHA-AES:abc" does, and an
  // item with no colon or nothing after it does not.
  size_t start = 0;
  // With <= an empty last item is still visited, and start passes the size afterwards, which ends
  // the loop.
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string::npos) comma = raw.size();
    std::string item;
    for (size_t i = start; i < comma; i++)
      if (raw[i] != ' ' && raw[i] != '\t') item += raw[i];
    const size_t colon = item.find(':');
    if (colon != std::string::npos && colon + 1 < item.size() && item[colon + 1] != '$')
      return true;
    start = comma + 1;
  }
  return false;
}

// ---------------------------------------------------------------- prompts

// One line from fd without its end; false when the input ends first.
bool read_line(int fd, std::string* out) {
  out->clear();
  char c;
  for (;;) {
    // One byte at a time, so nothing after the line end is taken from the descriptor and the next
    // prompt finds its answer there.
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Input that ends without a newline still counts as a line if it holds something.
    if (n <= 0) return !out->empty();
    if (c == '\n') return true;
    if (c != '\r') out->push_back(c);
  }
}

u64 ask_terminal(const std::string& prompt, std::string* answer) {
  const char* path = g_terminal_path.empty() ? "/dev/tty" : g_terminal_path.c_str();
  // O_NOCTTY keeps the opened device from becoming the process's controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs it executes.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return es_create_errno("Cannot open the terminal \"%s\" to ask for \"%s\".", path,
                           prompt.c_str());
  termios saved{};
  // The path may have been set to something that is not a terminal; then there is no echo to turn
  // off and nothing to restore.
  const bool tty = tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the prompt, so it cannot be taken as the answer.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  u64 es = 0;
  for (;;) {
    const std::string shown = prompt + ": ";
    // A prompt that cannot be written is not an error; the read that follows decides the outcome.
    if (write(fd, shown.data(), shown.size()) < 0) {
    }
    const bool got = read_line(fd, answer);
    // With echo off the user's own Enter does not show, so the line is ended here.
    if (write(fd, "\n", 1) < 0) {
    }
    if (!got) {
      es = es_create(kFieldCode, "The terminal ended before \"%s\" was answered.", prompt.c_str());
      break;
    }
    // An empty answer asks again; only the end of input gives up.
    if (!answer->empty()) break;
  }
  // Reached from both ways out of the loop, so echo comes back after a failure too.
  if (tty) tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  return es;
}

u64 ask_stdin(const std::string& prompt, std::string* answer) {
  for (;;) {
    std::fprintf(stdout, "%s: ", prompt.c_str());
    // The prompt has no newline, so without the flush it could stay in the buffer while the read
    // waits.
    std::fflush(stdout);
    if (!read_line(STDIN_FILENO, answer))
      return es_create(kFieldCode, "Standard input ended before \"%s\" was answered.",
                       prompt.c_str());
    if (!answer->empty()) return 0;
  }
}

// Fills macros $1 to $7 from the words of the Arguments template. A word ending in /I is asked for
// on the terminal without echo, one ending in /P on standard input. "Password/I Name/P" asks for
// "Password" and sets $1, then asks for "Name" and sets $2.
u64 take_arguments(Reader* r, const std::string& value, u64 line) {
  if (equal_nocase(value.c_str(), "None")) return 0;
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) i++;
    const size_t b = i;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') i++;
    if (i > b) words.push_back(value.substr(b, i - b));
  }
  if (words.size() > 7)
    return line_error("Arguments template (on line %lu) can contain no more than seven arguments.",
                      line);
  for (size_t k = 0; k < words.size(); k++) {
    // The word's position names the macro: k = 0 gives '1' and, with at most seven words, k = 6
    // gives '7'.
    const char name = static_cast<char>('1' + k);
    const char* have = lm_get(r->lm, name);
    // A value the caller already supplied wins: there is no prompt, and the word's suffix is not
    // looked at.
    if (have != nullptr && have[0] != '\0') continue;
    const std::string& w = words[k];
    const bool terminal = w.size() >= 2 && w.compare(w.size() - 2, 2, "/I") == 0;
    const bool input = w.size() >= 2 && w.compare(w.size() - 2, 2, "/P") == 0;
    if (!terminal && !input)
      return es_create(kFieldCode, "Unexpected argument value \"%s\"on line %lu. ", value.c_str(),
                       static_cast<unsigned long>(line));
    std::string answer;
    const std::string prompt = w.substr(0, w.size() - 2);
    const u64 es = terminal ? ask_terminal(prompt, &answer) : ask_stdin(prompt, &answer);
    if (es) return es;
    lm_set(r->lm, name, answer.c_str());
    // The answer may be a password, so the local copy is overwritten once the macro holds it.
    std::fill(answer.begin(), answer.end(), '\0');
  }
  return 0;
}

// ---------------------------------------------------------------- master

bool ip_pattern(const std::string& v) {
  return v == "*" || (!v.empty() && hx_string_consists_of(v.c_str(), "0123456789abcdefABCDEF:./"));
}

u64 number(const std::string& v, u64 line, u32* out) {
  const char* err = hx_string_to_u32(v.c_str(), out);
  if (err == nullptr) return 0;
  // The converter's reason goes into the stack first and es_add then puts the line number to it.
  const u64 es = es_create(kFieldCode, "%s", err);
  es_add(es, "Invalid number on line %lu.", static_cast<unsigned long>(line));
  return es;
}

bool legal_directory(const std::string& v) {
  // The size test comes first because front() and back() need a character. "/" alone is accepted.
  return v.size() >= 1 && v.front() == '/' && v.back() == '/';
}

u64 check_user(const std::string& v, u64 line) {
  if (v == "*" || ms_get_user_id(v.c_str()) >= 0) return 0;
  return line_error("On line %lu, unknown user.", line);
}

u64 check_group(const std::string& v, u64 line) {
  if (v == "*") return 0;
  // "group(" is six characters, so a size above 7 leaves at least one between the brackets.
  // "group(ab)" has 9, and substr(6, 2) gives "ab". What must exist is a user of that name, whose
  // group is meant. "group()" falls through to the group lookup.
  if (v.size() > 7 && v.compare(0, 6, "group(") == 0 && v.back() == ')') {
    if (ms_get_user_id(v.substr(6, v.size() - 7).c_str()) >= 0) return 0;
    return line_error("On line %lu, argument to group(...) is not a known user.", line);
  }
  if (ms_get_group_id(v.c_str()) >= 0) return 0;
  return line_error("On line %lu, unknown group.", line);
}

u64 check_level(const std::string& v, u64 line) {
  if (log_level_from_name(v.c_str()) <= 11) return 0;
  return line_error(
      "On line %lu, this field must have a value of \"Debug\", \"Information\", \"Notice\", "
      "\"Warning\", \"Error\", \"Severe\", \"Fatal\", \"Assert\" or \"Silence\".",
      line);
}

u64 size_field(const std::string& v, u64 line, const char* name, u64* out) {
  // The 1 agrees with the MaxMemK message, which gives bytes as the default unit.
  const char* err = misc_parse_size_with_default(v.c_str(), 1, out);
  if (err == nullptr) return 0;
  const u64 es = es_create(kFieldCode, "%s", err);
  es_add(es, "Invalid %s on line %lu.", name, static_cast<unsigned long>(line));
  return es;
}

// Each value indexes kMasterNames and the seen array in read_master, so a new field needs its name
// at the same position there. M_COUNT doubles as the answer for an unknown name.
enum Master : u32 {
  M_ARGUMENTS,
  M_LISTEN_IP,
  M_SERVER_IP,
  M_CLIENT_IP,
  M_PORT,
  M_PORT_RETRY,
  M_MAX_CLIENTS,
  M_MAX_MEM_K,
  M_MEMORY_LIMIT,
  M_HUGE_PAGE,
  M_SERVER_DIR,
  M_LOG_FILE,
  M_LOG_FILE_SEVERITY,
  M_LOG_STREAM_SEVERITY,
  M_LOG_SYSTEM_SEVERITY,
  M_NETWORK_LOG_SEVERITY,
  M_PID_FILE,
  M_USER,
  M_GROUP,
  M_TIMEOUT,
  M_HARD_TERMINATION,
  M_NEEDS_SUPER,
  M_ADMIN_EMAIL,
  M_IDLE_TIMEOUT,
  M_ZNP4_VERIFY_THREADS,
  M_COUNT
};

// Keep this in the order of Master. A name too few would leave a null pointer at the end, which
// master_field would hand to strcasecmp.
const char* const kMasterNames[M_COUNT] = {"Arguments",
                                           "ListenIP",
                                           "ServerIP",
                                           "ClientIP",
                                           "Port",
                                           "PortRetryTimeoutSecs",
                                           "MaxClients",
                                           "MaxMemK",
                                           "MemoryLimit",
                                           "HugePageMemoryLimit",
                                           "ServerDir",
                                           "LogFile",
                                           "LogFileSeverity",
                                           "LogStreamSeverity",
                                           "LogSystemSeverity",
                                           "NetworkLogSeverity",
                                           "PIDFile",
                                           "User",
                                           "Group",
                                           "TimeoutMillisecs",
                                           "HardTerminationTimeout",
                                           "NeedsSuper",
                                           "AdminEmail",
                                           "IdleTimeoutSecs",
                                           "ZNP4VerifyThreads"};

// Looked at only after the end marker, so the fields may come in any order. A field not listed
// here may be left out and keeps the value the config was created with.
const Master kRequired[] = {M_ARGUMENTS,    M_LISTEN_IP,  M_SERVER_IP,   M_CLIENT_IP,  M_PORT,
                            M_MEMORY_LIMIT, M_SERVER_DIR, M_LOG_FILE,    M_PID_FILE,   M_USER,
                            M_GROUP,        M_TIMEOUT,    M_NEEDS_SUPER, M_ADMIN_EMAIL};

// Checks one expanded value and stores it, as text and, for numeric fields, also as a number. The
// text member is written only after the check has passed.
u64 set_master(Reader* r, zn_config_master* m, Master f, const std::string& v, u64 line) {
  u64 es = 0;
  switch (f) {
    case M_ARGUMENTS:
      // Prompts happen here, in the middle of the read, so that the lines that follow can already
      // use $1 to $7.
      if ((es = take_arguments(r, v, line))) return es;
      m->arguments = v;
      return 0;
    case M_LISTEN_IP:
      if (!ip_pattern(v)) return line_error("Invalid IP pattern on line %lu.", line);
      m->listen_ip = v;
      return 0;
    case M_SERVER_IP:
    case M_CLIENT_IP:
      // A single address is wanted, so the '/' that ListenIP accepts for a range is refused.
      if (!ip_pattern(v) || v.find('/') != std::string::npos)
        return line_error("Invalid IP address on line %lu.", line);
      (f == M_SERVER_IP ? m->server_ip : m->client_ip) = v;
      return 0;
    case M_PORT: {
      u32 n = 0;
      if ((es = number(v, line, &n))) return es;
      // 0 is within the range and is accepted.
      if (n > 65535) return line_error("On line %lu, port must be in the range [0,65535].", line);
      m->port = v;
      m->port_value = n;
      return 0;
    }
    case M_PORT_RETRY: {
      u32 n = 0;
      if ((es = number(v, line, &n))) return es;
      if (n > 10000000)
        return line_error("On line %lu, port timeout is greater than 10000000.", line);
      m->port_retry_timeout_secs = v;
      m->port_retry_timeout_secs_value = n;
      return 0;
    }
    case M_MAX_CLIENTS: {
      u32 n = 0;
      if ((es = number(v, line, &n))) return es;
      if (n > 1500)
        return es_create(kFieldCode,
                         "On line %lu, maximum number of clients must not be greater than %u.",
                         static_cast<unsigned long>(line), 1500u);
      m->max_clients = v;
      m->max_clients_value = n;
      return 0;
    }
    // Kept in the table only so that the old name gets this explanation and not the unknown-field
    // error.
    case M_MAX_MEM_K:
      return line_error(
          "On line %lu, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The "
          "default unit has also changed from kilobytes to bytes.",
          line);
    case M_MEMORY_LIMIT: {
      u64 n = 0;
      // None is stored as 0. A written 0 is below the minimum and is refused, so a limit of 0 from
      // the file can only mean None.
      if (!equal_nocase(v.c_str(), "None")) {
        if ((es = size_field(v, line, "MemoryLimit", &n))) return es;
        if (n < kMinMemoryLimit) {
          char buf[64];
          return es_create(
              kFieldCode, "Invalid MemoryLimit on line %lu, the  minimum memory limit is %s.",
              static_cast<unsigned long>(line), misc_size_to_approx_text(kMinMemoryLimit, buf));
        }
      }
      m->memory_limit = v;
      m->memory_limit_value = n;
      return 0;
    }
    case M_HUGE_PAGE: {
      u64 n = 0;
      // Unlike MemoryLimit, this field has no minimum and no special case for None; the size
      // parser alone decides.
      if ((es = size_field(v, line, "HugePageMemoryLimit", &n))) return es;
      m->huge_page_memory_limit = v;
      m->huge_page_memory_limit_value = n;
      return 0;
    }
    case M_SERVER_DIR:
      // The closing '/' is required of the value after expansion, so "$D" fits, as that macro is
      // made to end with one.
      if (!legal_directory(v))
        return es_create(kFieldCode,
                         "On line %lu, ServerDir must consist of a legal absolute directory path. "
                         "Note: Include the trailing delimiter (e.g. \"%s\").",
                         static_cast<unsigned long>(line), "/home/vserver/");
      m->server_dir = v;
      return 0;
    case M_LOG_FILE:
      m->log_file = v;
      return 0;
    case M_LOG_FILE_SEVERITY:
    case M_LOG_STREAM_SEVERITY:
    case M_LOG_SYSTEM_SEVERITY:
    case M_NETWORK_LOG_SEVERITY: {
      if ((es = check_level(v, line))) return es;
      std::string* slot = f == M_LOG_FILE_SEVERITY     ? &m->log_file_severity
                          : f == M_LOG_STREAM_SEVERITY ? &m->log_stream_severity
                          : f == M_LOG_SYSTEM_SEVERITY ? &m->log_system_severity
                                                       : &m->network_log_severity;
      *slot = v;
      return 0;
    }
    case M_PID_FILE:
      m->pid_file = v;
      return 0;
    case M_USER:
      if ((es = check_user(v, line))) return es;
      m->user = v;
      return 0;
    case M_GROUP:
      if ((es = check_group(v, line))) return es;
      m->group = v;
      return 0;
    case M_TIMEOUT: {
      u32 n = 0;
      if ((es = number(v, line, &n))) return es;
      m->timeout_millisecs = v;
      m->timeout_millisecs_value = n;
      return 0;
    }
    case M_HARD_TERMINATION: {
      u32 n = 0;
      if ((es = number(v, line, &n))) return es;
      // Both ends count: 10 and 10000000 are accepted, 9 is not.
      if (n < 10 || n > 10000000)
        return line_error(
            "On line %lu, field HardTerminationTimeout must be in the range [10,10000000].", line);
      m->hard_termination_timeout = v;
      m->hard_termination_timeout_value = n;
      return 0;
    }
    case M_NEEDS_SUPER:
      if (equal_nocase(v.c_str(), "Yes"))
        m->needs_super_value = 1;
      else if (equal_nocase(v.c_str(), "No"))
        m->needs_super_value = 0;
      else
        return line_error("On line %lu, this field must have a value of \"Yes\" or \"No\".", line);
      m->needs_super = v;
      return 0;
    case M_ADMIN_EMAIL:
      m->admin_email = v;
      return 0;
    case M_IDLE_TIMEOUT: {
      u32 n = 0;
      if ((es = number(v, line, &n))) return es;
      if (n < 1) return line_error("On line %lu, field IdleTimeoutSecs must be at least 1.", line);
      m->idle_timeout_secs = v;
      m->idle_timeout_secs_value = n;
      return 0;
    }
    case M_ZNP4_VERIFY_THREADS: {
      u32 n = 0;
      if ((es = number(v, line, &n))) return es;
      if (n > 64)
        return line_error("On line %lu, field ZNP4VerifyThreads must be in the range [0,64].",
                          line);
      m->znp4_verify_threads = v;
      m->znp4_verify_threads_value = n;
      return 0;
    }
    default:
      return 0;
  }
}

// A linear search that returns M_COUNT when nothing matches. Case is ignored, except for
// HardTerminationTimeout.
Master master_field(const std::string& name) {
  for (u32 f = 0; f < M_COUNT; f++) {
    // The one name written exactly so.
    const bool match = f == M_HARD_TERMINATION ? name == kMasterNames[f]
                                               : equal_nocase(name.c_str(), kMasterNames[f]);
    if (match) return Master(f);
  }
  return M_COUNT;
}

// These names are skipped in the default and virtual-server sections before expansion, so not even
// a bad macro in their value is reported. The master section does not use this test and reads
// LogFile as a real field.
bool ignored_vserver_field(const std::string& name) {
  return equal_nocase(name.c_str(), "LogFile") || equal_nocase(name.c_str(), "MasterLog");
}

u64 read_master(Reader* r, zn_config* c) {
  u64 es = r->expect("-----(BeginMasterServer)-----");
  if (es) return es;
  bool seen[M_COUNT] = {};
  std::string name, raw, value;
  u64 line = 0;
  while (r->field(&name, &raw, &line)) {
    const Master f = master_field(name);
    if (f == M_COUNT)
      return es_create(kFieldCode, "Unknown Master Server field name \"%s\" at start of line %lu.",
                       name.c_str(), static_cast<unsigned long>(line));
    // Tested before expansion and storing, so a second Arguments line fails without prompting
    // again.
    if (seen[f])
      return line_error("Error on line %lu, field has already appeared in this record.", line);
    if ((es = r->substitute(raw, line, &value))) return es;
    if ((es = set_master(r, &c->master, f, value, line))) return es;
    seen[f] = true;
  }
  // field() stops at any line that begins with '-', so this is where a wrong marker is caught.
  if ((es = r->expect("-----(EndMasterServer)-----"))) return es;
  for (Master f : kRequired)
    if (!seen[f])
      return es_create(kFieldCode, "The field \"%s\" is missing from this record.",
                       kMasterNames[f]);
  return 0;
}

u64 read_defaults(Reader* r, zn_config* c) {
  u64 es = r->expect("-----(BeginDefaultSettings)-----");
  if (es) return es;
  std::string name, raw, value;
  u64 line = 0;
  while (r->field(&name, &raw, &line)) {
    if (ignored_vserver_field(name)) continue;
    if ((es = r->substitute(raw, line, &value))) return es;
    // The raw text is examined, because after expansion a password from a macro looks just like
    // one written in the file.
    if (equal_nocase(name.c_str(), "Security") && holds_clear_password(raw))
      r->clear_password = true;
    // The setter has to keep its own copy of the text, since value is overwritten below and reused
    // for the next line.
    if ((es = zn_config_defaults_set(c, name.c_str(), value.c_str(), line))) return es;
    std::fill(value.begin(), value.end(), '\0');
  }
  return r->expect("-----(EndDefaultSettings)-----");
}

// Reads one virtual server; read_all has already consumed its begin marker. The new record belongs
// to this function until zn_config_add_vserver accepts it.
u64 read_vserver(Reader* r, zn_config* c, log_object* log) {
  zn_config_vserver* v = zn_config_vserver_create();
  std::string name, raw, value;
  u64 line = 0;
  u64 es = 0;
  while (!es && r->field(&name, &raw, &line)) {
    if (ignored_vserver_field(name)) continue;
    if ((es = r->substitute(raw, line, &value))) break;
    if (equal_nocase(name.c_str(), "Security") && holds_clear_password(raw))
      r->clear_password = true;
    es = zn_config_vserver_set(v, name.c_str(), value.c_str(), line);
    std::fill(value.begin(), value.end(), '\0');
  }
  if (!es) es = r->expect("-----(EndVirtualServer)-----");
  // Added only after the end marker, so a section that breaks off never enters the config.
  if (!es) es = zn_config_add_vserver(c, v, log);
  // Covers every failure above, including a refused add, so that call may keep v only when it
  // succeeds.
  if (es) zn_config_vserver_destroy(v);
  return es;
}

// Sets the macros that describe this process and its host, replacing values of the same names
// copied from the caller. They must be in place before the first line is expanded.
void add_own_macros(linemac* lm) {
  ms_user_record user{};
  const char* login = getlogin();
  // The effective user is taken, so under a set-user-ID start $A and $D describe the user whose
  // rights apply.
  struct passwd* pw = getpwuid(geteuid());
  (void)login;
  HX_ASSERT(pw != nullptr && ms_get_user_record(pw->pw_name, &user) != nullptr,
            "zn_server.load_lm: Can't access user record.");
  lm_set(lm, 'A', user.name);
  struct group* g = ms_get_group_record(user.gid);
  lm_set(lm, 'B', g != nullptr ? g->gr_name : "");
  char host[100];
  lm_set(lm, 'C', ms_get_host_name(host) != nullptr ? host : "");
  std::string home = user.home;
  // Ending in '/' lets a file name follow directly: with home "/home/u", "$D.zarnel.pid" becomes
  // "/home/u/.zarnel.pid".
  if (home.empty() || home.back() != '/') home += '/';
  lm_set(lm, 'D', home.c_str());
  lm_set(lm, 'S', "/");
  lm_set(lm, 'V', program_invocation_short_name);
  lm_set(lm, 'Z', ".");
}

// Fixes the order of the sections. Each step runs only while es is 0, so the first error is the
// one returned.
u64 read_all(Reader* r, zn_config* c, log_object* log) {
  u64 es = r->expect("=====(BeginZarnelServerConfigV1)=====");
  if (!es) es = read_master(r, c);
  if (!es) es = read_defaults(r, c);
  while (!es) {
    const Line* l = r->next();
    // Anything but a begin marker ends the loop unconsumed, and the expect() below judges it. A
    // file with no virtual server gets through this loop.
    if (l == nullptr || l->text != "-----(BeginVirtualServer)-----") break;
    r->at++;
    es = read_vserver(r, c, log);
  }
  if (!es) es = r->expect("=====(EndZarnelServerConfigV1)=====");
  if (!es) {
    // Blank lines and comments may follow the end marker; other text may not.
    const Line* l = r->next();
    if (l != nullptr)
      es = es_create(1, "Expecting EOF on line %lu.", static_cast<unsigned long>(l->number));
  }
  // Runs once the whole file has been read, when all virtual servers are in the config.
  if (!es) es = zn_config_finish(c);
  return es;
}

}  // namespace

// NULL or an empty text brings back "/dev/tty". No lock guards the variable, so set it while no
// read is running.
void zn_config_set_terminal_path(const char* path) { g_terminal_path = path ? path : ""; }

u64 zn_config_read(const char* path, linemac* macros, zn_config** out, log_object* log) {
  *out = nullptr;
  rope data;
  rope_init_cstr(&data, nullptr);
  u64 es = file_read_into_rope(path, FILE_TEXT, &data);
  if (es) {
    rope_finalise(&data);
    es_add(es, "Error loading configuration file \"%s\".", path);
    return es;
  }
  Reader r;
  {
    std::string all(data.buffer, data.length);
    rope_finalise(&data);
    size_t start = 0;
    u64 number = 1;
    while (start <= all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      r.lines.push_back({trim(all.substr(start, end - start)), number++});
      start = end + 1;
    }
    // The whole file may hold passwords, so this copy is overwritten once the lines have been cut
    // from it.
    std::fill(all.begin(), all.end(), '\0');
  }
  // The read works on a copy, so a failed one leaves the caller's macros as they were, even if
  // prompts were already answered.
  r.lm = macros != nullptr ? lm_copy(macros) : lm_create();
  add_own_macros(r.lm);
  zn_config* c = zn_config_create();
  es = read_all(&r, c, log);
  // Done before es is looked at, so the lines are overwritten after a failed read as well. Nothing
  // may use the Reader's lines from here on.
  for (Line& l : r.lines) std::fill(l.text.begin(), l.text.end(), '\0');
  if (es) {
    zn_config_destroy(c);
    lm_destroy(r.lm);
    es_add(es, "Error in configuration file \"%s\".", path);
    return es;
  }
  if (r.clear_password) {
    // 077 picks the group and other permission bits: mode 0600 passes, while 0640 leaves 040 and
    // warns. It is only a warning; the config is still returned, and without a log nothing is
    // said.
    struct stat st {};
    if (stat(path, &st) == 0 && (st.st_mode & 077) != 0 && log != nullptr)
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Configuration file \"%s\" holds passwords and should be accessible by its owner "
                 "only.",
                 path);
  }
  // Only $1 to $9 go back to the caller, not the macros set by add_own_macros. A later read with
  // the same macros then finds the answers and does not prompt again.
  if (macros != nullptr)
    for (char n = '1'; n <= '9'; n++) {
      const char* t = lm_get(r.lm, n);
      lm_set(macros, n, t != nullptr ? t : "");
    }
  lm_destroy(r.lm);
  *out = c;
  return 0;
}

// Builds a starting config whose texts still hold their $ macros; they are expanded only when such
// text is read back. Fields not set here keep what the create functions gave them.
zn_config* zn_config_create_template() {
  zn_config* c = zn_config_create();
  zn_config_master& m = c->master;
  // Asks for the password on the terminal and makes it $1, which the Security text below refers
  // to.
  m.arguments = "Password/I";
  m.server_dir = "$D";
  m.log_file = "$D.zarnel_master.log";
  m.pid_file = "$D.zarnel.pid";
  m.user = "$A";
  m.group = "$B";
  m.admin_email = "$A@$C";
  zn_config_vserver* v = zn_config_vserver_create();
  v->desc = "The $V Server for $A ($D) on $C";
  v->security = "SHA-AES:$1";
  v->user = "$A";
  v->group = "$B";
  v->admin_email = "$A@$C";
  // Linked in directly, without zn_config_add_vserver, as the list's only entry.
  c->vservers = v;
  return c;
}

// The texts are copied into the entry; neither pointer may be NULL, as a std::string is assigned
// from each.
void zn_config_report_entry_set(zn_config_report_entry* entry, const char* id, const char* desc,
                                u32 connections) {
  entry->id = id;
  entry->desc = desc;
  entry->connections = connections;
}

void zn_config_report_entry_clear(zn_config_report_entry* entry) {
  entry->id.clear();
  entry->desc.clear();
  entry->connections = 0;
}

namespace {
// Holds the mutex for this one read only, so counts taken from several servers do not form a
// single moment's picture.
u32 count_of(zn_config_vserver* v) {
  hx_mutex_lock(&v->mutex);
  const u32 n = v->connections;
  hx_mutex_unlock(&v->mutex);
  return n;
}
}  // namespace

// Lists each virtual server with the connections that are its own. A parent's count includes those
// of its members, so theirs are subtracted: 5 on the parent with members at 2 and 1 leaves 2. The
// list is walked without a lock and must not change meanwhile.
std::vector<zn_config_report_entry> zn_config_connection_report(zn_config* config) {
  zn_config_check(config);
  std::vector<zn_config_report_entry> out;
  for (zn_config_vserver* v = config->vservers; v != nullptr; v = v->next) {
    u64 members = 0;
    bool has_members = false;
    for (zn_config_vserver* w = config->vservers; w != nullptr; w = w->next) {
      // The empty test keeps a server that belongs to no parent from matching one whose id is
      // empty.
      if (w == v || w->member_of.empty() || w->member_of != v->id) continue;
      has_members = true;
      members += count_of(w);
      // Summed in 64 bits so that the overflow can be seen, and kept within 32 bits so that the
      // cast below loses nothing.
      HX_ASSERT(members <= 0xFFFFFFFFull,
                "Overflow calculating VServer children connection count.");
    }
    const u32 own = count_of(v);
    // Counts are read one at a time while clients come and go: a member
    // may already count a connection its parent does not yet.
    const u32 rest = has_members ? (own > members ? own - u32(members) : 0) : own;
    // Servers with nothing of their own are left out, among them a parent whose connections all
    // belong to its members.
    if (rest == 0) continue;
    zn_config_report_entry e;
    // The id takes the place of a missing description, so a row always has a text to show.
    zn_config_report_entry_set(&e, v->id.c_str(), v->desc.empty() ? v->id.c_str() : v->desc.c_str(),
                               rest);
    out.push_back(std::move(e));
  }
  return out;
}
