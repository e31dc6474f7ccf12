/*
 * Splits, trims, unquotes and formats text for the rest of the plug-in. The helpers hand back new
 * strings or fill the caller's, except pgn_strsep, which cuts the caller's buffer in place, and
 * trim_blanks, which shortens its argument. string_format is a wrapper that leaves the work to
 * string_vformat, and split_list cleans each piece with trimmed.
 */
#include "plugin/common/pgn_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

char* pgn_strsep(char** cursor, const char* delimiters) {
  char* token = *cursor;
  if (token == nullptr) return nullptr;
  // strcspn stops at the terminator when no delimiter is found, so `end` always points into the
  // text. Adjacent delimiters give empty tokens.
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
  // The first vsnprintf uses up `args`, so a second pass needs its own copy, released on every way
  // out.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof(small), format, args);
  if (n < 0) {
    va_end(again);
    return std::string();
  }
  // vsnprintf returns the length without the NUL: 1023 still fits in the buffer, 1024 does not.
  if (static_cast<size_t>(n) < sizeof(small)) {
    va_end(again);
    return std::string(small, static_cast<size_t>(n));
  }
  // The extra character is room for the NUL and is cut off again below.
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

void split_key_value(const std::string& text, std::string& key, std::string& value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) {
    key = text;
    value.clear();
  } else {
    // `key` is assigned before the value is cut from `text`, so the two must not be the same
    // string.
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
    // A backslash as the very last character has nothing to escape and is kept as it is.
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

// Removes all white space that isspace knows, newlines included, unlike trim_blanks. The casts are
// needed because isspace is undefined for negative char values.
static std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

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
    // For "a," `start` is 2 after the comma, equal to the size, so the loop ends with one piece.
    if (start == s.size()) break;  // a final ',' adds no piece
  }
  return out;
}

std::string to_upper_copy(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

void trim_blanks(std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  // A text of blanks alone has no first character to keep, so it is emptied before any position is
  // computed.
  if (b == std::string::npos) {
    text.clear();
    return;
  }
  size_t e = text.find_last_not_of(" \t");
  text = text.substr(b, e - b + 1);
}

bool split_at_char(const char* text, char c, std::string& before, std::string& after) {
  const char* at = strchr(text, c);
  if (at == nullptr) {
    before = text;
    after.clear();
    return false;
  }
  // `text` is read again after this assignment, so it must not point into `before`.
  before.assign(text, static_cast<size_t>(at - text));
  after = at + 1;
  return true;
}
