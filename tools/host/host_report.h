// korvane-host's words: the text of each plug-in code, the stream its
// result lines go to, and the plug-in's own reason lines, which the host's
// log callback keeps until the result line they explain is out.
//
// Thread safety: the log callback may be called on any thread the plug-in
// runs; the kept lines are guarded. The stream is set once, before the
// plug-in is loaded.
#ifndef KORVANE_TOOLS_HOST_HOST_REPORT_H_
#define KORVANE_TOOLS_HOST_HOST_REPORT_H_

#include <cstdio>
#include <string>

namespace korvane_host {

// The host's words for a plug-in code (the host's error space);
// "unknown error" for a code it does not know.
const char* code_text(int code);

// Where result lines go: standard output, or standard error when standard
// output carries a restored image.
FILE* out();
void set_out(FILE* f);

// True when KORVANE_PLUGIN_LOG=disable switched the plug-in's log off.
bool plugin_log_off();

// The host's log callback (sd_log_fn): keeps the plug-in's ERROR and
// WARNING lines, at most kMaxKeptLines; later ones are counted.
void host_log(void* context, const char* text, int severity);
constexpr size_t kMaxKeptLines = 64;

// Prints "CALL = RC (TEXT)" to out(), then the kept lines (or why there
// are none after a failure), and forgets them.
void result_line(const std::string& call, int rc);

// Prints the kept lines without a result line, and forgets them.
void flush_plugin_lines(int rc);

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_REPORT_H_
