/*
 * Supplies the plug-in's fatal assertion report, text splitting and formatting, the server-name
 * prefix, a replaceable sleep and clock, and the lookup of message names. The text helpers work on
 * their arguments alone, and string_format is a thin front for string_vformat. The changeable
 * state kept here is the pair of hook pointers, which pgn_sleep and pgn_monotonic_seconds consult
 * on every call and which have no lock.
 */
#include "plugin/common/pgn_util.h"

#include <errno.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/common/pgn_log.h"

void com_assert_fail(const char* file, const char* function, int line,
                     const char* format, ...) {
  PGN_LOG(PGN_LOG_ERROR, nullptr, "******** An assertion failed! ********\n");
  PGN_LOG(PGN_LOG_ERROR, nullptr, "*** In %s at %s:%d\n", function, file, line);
  if (format != nullptr) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text is passed through "%s", so a percent sign that came in with an argument is
    // not read as a format again.
    PGN_LOG(PGN_LOG_ERROR, nullptr, "*** %s\n", text);
  }
  abort();
}

#if KORVANE_MT
void compat_mutex_init(pthread_mutex_t* mutex) { ost_mutex_init(mutex); }
#endif

// Writes a NUL over the delimiter, so the text must be writable and outlive its tokens. Adjacent
// delimiters give empty tokens: "a,,b" split at "," yields "a", "" and "b", then NULL.
char* pgn_strsep(char** cursor, const char* delimiters) {
  char* token = *cursor;
  if (token == nullptr) return nullptr;
  // Without a delimiter strcspn gives the full length, so `end` rests on the closing NUL and this
  // is the last token.
  char* end = token + strcspn(token, delimiters);
  if (*end == '\0') {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return token;
}

std::string string_vformat(const char* format, va_list args) {
  char small[1024];
  va_list again;
  // The first vsnprintf uses up `args`, so the second pass needs its own copy, which every return
  // path must end.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof(small), format, args);
  if (n < 0) {
    va_end(again);
    return std::string();
  }
  // `n` leaves out the closing NUL: 1023 characters still fit in `small`, while 1024 take the
  // second pass.
  if (static_cast<size_t>(n) < sizeof(small)) {
    va_end(again);
    return std::string(small, static_cast<size_t>(n));
  }
  // One byte more than the text, for the NUL vsnprintf writes; the resize below drops it again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string string_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = string_vformat(format, args);
  va_end(args);
  return s;
}

// `text` must not be the same object as `key`, which is assigned before the value is cut from
// `text`. "a=b=c" gives "a" and "b=c".
void split_key_value(const std::string& text, std::string& key,
                     std::string& value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) {
    key = text;
    value.clear();
  } else {
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
  }
}

std::string unquote(const char* text) {
  if (text == nullptr) return std::string();
  size_t len = strlen(text);
  if (len < 2 || text[0] != '"') return std::string(text);
  std::string out;
  for (size_t i = 1; i < len; ++i) {
    // A backslash that is the very last character has nothing to escape and is kept as it stands.
    if (text[i] == '\\' && i + 1 < len) {
      out += text[++i];
    } else if (text[i] == '"') {
      break;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The cast to unsigned char matters because isspace is undefined for negative values, which bytes
// above 127 can be. Text of white space alone becomes empty.
static std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Empty pieces in front or in the middle are kept: ",a, b," gives "", "a" and "b", and "," alone
// gives one empty piece.
std::vector<std::string> split_list(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr || *text == '\0') return out;
  std::string s(text);
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(trimmed(s.substr(start)));
      break;
    }
    out.push_back(trimmed(s.substr(start, comma - start)));
    start = comma + 1;
    if (start == s.size()) break;  // a final ',' adds no piece
  }
  return out;
}

std::string to_upper_copy(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// Unlike trimmed(), this removes just spaces and tabs, so a newline at either end stays.
void trim_blanks(std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) {
    text.clear();
    return;
  }
  size_t e = text.find_last_not_of(" \t");
  text = text.substr(b, e - b + 1);
}

bool split_at_char(const char* text, char c, std::string& before,
                   std::string& after) {
  const char* at = strchr(text, c);
  if (at == nullptr) {
    before = text;
    after.clear();
    return false;
  }
  before.assign(text, static_cast<size_t>(at - text));
  after = at + 1;
  return true;
}

// `name` must really have 512 bytes, since the whole buffer is copied back. "srv1" becomes
// "Korvane:srv1"; the prefix and colon take 8 characters, so names up to 503 fit. A second call
// would add the prefix again.
void pgn_vendor_prefix_fixup(void* logHandle, char name[512]) {
  // Built in a separate buffer because snprintf must not read from the array it writes to.
  char fixed[512];
  int n = snprintf(fixed, sizeof(fixed), "%s:%s", PGN_PLUGIN_PREFIX, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(fixed)) {
    PGN_LOG(PGN_LOG_ERROR, logHandle,
            "Trunction occurred applying vendor prefix fixup for server \"%s\".\n",
            name);
  }
  memcpy(name, fixed, sizeof(fixed));
}

namespace {
pgn_sleep_hook_t g_sleep_hook = nullptr;
pgn_clock_hook_t g_clock_hook = nullptr;
}  // namespace

void pgn_sleep(double seconds) {
  // The hook is tested first, so it also receives zero and negative durations, which the system
  // path returns from at once.
  if (g_sleep_hook != nullptr) {
    g_sleep_hook(seconds);
    return;
  }
  if (seconds <= 0) return;
  struct timespec left;
  left.tv_sec = static_cast<time_t>(seconds);
  // The fraction becomes nanoseconds: 1.25 gives tv_sec 1 and tv_nsec 250000000.
  left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

double pgn_monotonic_seconds() {
  if (g_clock_hook != nullptr) return g_clock_hook();
  return static_cast<double>(pgn_monotonic_ns()) / 1e9;
}

// Returns the hook that was in place, so a caller can put it back afterwards.
pgn_sleep_hook_t pgn_set_sleep_hook(pgn_sleep_hook_t hook) {
  pgn_sleep_hook_t previous = g_sleep_hook;
  g_sleep_hook = hook;
  return previous;
}

pgn_clock_hook_t pgn_set_clock_hook(pgn_clock_hook_t hook) {
  pgn_clock_hook_t previous = g_clock_hook;
  g_clock_hook = hook;
  return previous;
}

namespace {
struct MessageName {
  int offset;
  const char* name;
};
// Not sorted by offset: 0x3A to 0x48 follow 0x52, so an entry's position cannot serve as its
// offset.
const MessageName kMessageNames[] = {
    {0x00, "OST_MESSAGE_BASE"},
    {0x01, "OST_NO_OP"},
    {0x02, "OST_OPEN_SERVER"},
    {0x03, "OST_CLOSE_SERVER"},
    {0x04, "OST_GET_SERVER_PROP"},
    {0x05, "OST_GET_SERVER_PROP_BYNAME"},
    {0x06, "OST_AUTHENTICATE_CLIENT"},
    {0x07, "OST_OPEN_LSU_LIST"},
    {0x08, "OST_CLOSE_LSU_LIST"},
    {0x09, "OST_LIST_LSU"},
    {0x0A, "OST_GET_LSU_PROP_BYNAME"},
    {0x0B, "OST_COPY_EXTENT"},
    {0x0C, "OST_LABEL_LSU"},
    {0x0D, "OST_CREATE_IMAGE"},
    {0x0E, "OST_DELETE_IMAGE"},
    {0x0F, "OST_OPEN_IMAGE"},
    {0x10, "OST_CLOSE_IMAGE"},
    {0x11, "OST_RESERVE_LSUSPACE"},
    {0x12, "OST_WRITE_IMAGE"},
    {0x13, "OST_GET_IMAGE_PROP"},
    {0x14, "OST_GET_IMAGE_PROP_BYNAME"},
    {0x15, "OST_OPEN_IMAGE_LIST"},
    {0x16, "OST_CLOSE_IMAGE_LIST"},
    {0x17, "OST_LIST_IMAGE"},
    {0x18, "OST_GET_VERSION"},
    {0x19, "OST_CREATE_IMAGE_V2"},
    {0x1A, "OST_OPEN_IMAGE_V2"},
    {0x1B, "OST_CONFIG_GET_AUTH_ATTR"},
    {0x1C, "OST_MIVO_SET_EXTENT"},
    {0x1D, "OST_MIVO_GET_EXTENT"},
    {0x1E, "OST_MIVO_HOLD_TAG"},
    {0x1F, "OST_MIVO_DROP_TAG"},
    {0x20, "OST_CREATE_IMAGE_V3"},
    {0x21, "OST_OPEN_IMAGE_V3"},
    {0x22, "OST_GET_SERVER_CONFIG"},
    {0x23, "OST_INCLUDE_IN_IMAGE"},
    {0x24, "OST_GET_STATUS_INFO"},
    {0x25, "OST_LSU_REPL_PROP_OPEN_V11"},
    {0x26, "OST_LSU_REPL_PROP_LIST_V11"},
    {0x27, "OST_LSU_REPL_PROP_CLOSE_V11"},
    {0x28, "OST_ASYNC_COPY_IMAGE_V11"},
    {0x29, "OST_ASYNC_CANCEL_V11"},
    {0x2A, "OST_ASYNC_WAIT_V11"},
    {0x2B, "OST_GET_LSU_PROP_BYNAME_V11"},
    {0x2C, "OST_GET_EVENT"},
    {0x2D, "OST_GET_EVENT_PAYLOAD"},
    {0x2E, "OST_DELETE_EVENT"},
    {0x2F, "OST_ADD_DETACHED_EVENT"},
    {0x30, "OST_ADD_DETACHED_EVENT_CONTD"},
    {0x31, "OST_LSU_AUTOREP_REGISTER"},
    {0x32, "OST_TRANSLATE_REP_IPADDR"},
    {0x33, "OST_MIVO_SET_EXTENT_V2"},
    {0x34, "OST_ADMIN_ALERT"},
    {0x35, "OST_MIVO_SET_EXTENT_V3"},
    {0x36, "OST_OPEN_FILE"},
    {0x37, "OST_CLOSE_FILE"},
    {0x38, "OST_DM_PORT"},
    {0x39, "OST_CHECK_SPACE"},
    {0x49, "OST_USER_AGENT"},
    {0x4A, "OST_INTERFACES"},
    {0x4B, "OST_IDENTITY"},
    {0x4C, "OST_ASYNC_SET_IMAGE_WORM_PROP_BYNAME"},
    {0x4D, "OST_GET_IMAGE_WORM_PROP_BYNAME"},
    {0x4E, "OST_GET_IMAGE_WORM_PROP"},
    {0x4F, "OST_GET_LSU_WORM_PROP_BYNAME"},
    {0x50, "OST_SET_IMAGE_WORM_PROP_BYNAME"},
    {0x51, "OST_SET_IMAGE_WORM_PROP"},
    {0x52, "OST_MESSAGE_END"},
    {0x3A, "OST_UNUSED_58"},
    {0x3B, "OST_UNUSED_59"},
    {0x3C, "OST_UNUSED_60"},
    {0x3D, "OST_UNUSED_61"},
    {0x3E, "OST_UNUSED_62"},
    {0x3F, "OST_UNUSED_63"},
    {0x40, "OST_UNUSED_64"},
    {0x41, "OST_UNUSED_65"},
    {0x42, "OST_UNUSED_66"},
    {0x43, "OST_UNUSED_67"},
    {0x44, "OST_UNUSED_68"},
    {0x45, "OST_UNUSED_69"},
    {0x46, "OST_UNUSED_70"},
    {0x47, "OST_UNUSED_71"},
    {0x48, "OST_UNUSED_72"},
};
}  // namespace

// Returns a string literal, which the caller must not free. For example, 0x20000012 has offset
// 0x12 and gives "OST_WRITE_IMAGE".
const char* ostMessageName(int id) {
  constexpr int kBase = 0x20000000;
  // Checking the range first also keeps the subtraction below from overflowing on very negative
  // ids. The upper bound must grow with the table, or new entries are never reached.
  if (id < kBase || id > kBase + 0x52) return "UNKNOWN";
  for (const MessageName& m : kMessageNames) {
    if (m.offset == id - kBase) return m.name;
  }
  return "UNKNOWN";
}
