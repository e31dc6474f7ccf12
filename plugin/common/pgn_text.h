// Text helpers of the configuration, the log and the server names.
// Reentrant; no state.
#ifndef KORVANE_PLUGIN_COMMON_PGN_TEXT_H_
#define KORVANE_PLUGIN_COMMON_PGN_TEXT_H_

#include <cstdarg>
#include <string>
#include <vector>

// strsep: NULL when *cursor is NULL; otherwise returns *cursor, ends the
// token at the first of `delimiters` and moves *cursor past it, or sets
// *cursor to NULL when no delimiter follows.
char* pgn_strsep(char** cursor, const char* delimiters);

// printf into a std::string of any length.
std::string string_vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Splits at the first '='; without one, key is the whole text, value empty.
void split_key_value(const std::string& text, std::string& key, std::string& value);

// A text of two or more characters opening with '"' gives what follows up
// to the next unescaped '"', each backslash taking the next character
// literally; anything else comes back unchanged. NULL gives "".
std::string unquote(const char* text);

// Splits at ',' and trims white space of each piece; a final ',' adds no
// piece; an empty text gives an empty list.
std::vector<std::string> split_list(const char* text);

std::string to_upper_copy(const std::string& text);
// Removes blanks and tabs at both ends, in place.
void trim_blanks(std::string& text);
// Before and after the first `c`; without it, before = text, after = "",
// result false.
bool split_at_char(const char* text, char c, std::string& before, std::string& after);

#endif  // KORVANE_PLUGIN_COMMON_PGN_TEXT_H_
