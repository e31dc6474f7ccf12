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
// WARNING lines, at most kMaxKeptLines; later ones are counted. The
// plug-in's ENTER and EXIT lines (its own trace of a failed call) only
// after set_verbose(true): the result line already gives the code.
void set_verbose(bool verbose);
void host_log(void* context, const char* text, int severity);
constexpr size_t kMaxKeptLines = 64;

// Prints "CALL = RC (TEXT)" to out(), then the kept lines (or why there
// are none after a failure), and forgets them.
void result_line(const std::string& call, int rc);

// After a refused claim or open: the forms of a server name the plug-in
// (of `prefix`) takes, when `rc` says the name was the fault.
void explain_server_name(int rc, const char* prefix);
constexpr int kNotClaimed = 2060009;
constexpr int kInvalidServerName = 2060026;
constexpr int kAuthorizationFailure = 2060029;

// Prints the kept lines without a result line, and forgets them.
void flush_plugin_lines(int rc);

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_REPORT_H_
