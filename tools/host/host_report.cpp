// korvane-host's words. See host_report.h.
#include "tools/host/host_report.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "stspi.h"

namespace korvane_host {

namespace {

FILE* g_out = nullptr;   // nullptr: standard output
bool g_verbose = false;  // -v: the plug-in's ENTER and EXIT lines too

// The plug-in's ERROR and WARNING lines about this session, kept until the
// result line has been printed: they say why an operation failed.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;  // guarded by g_lines_mu
size_t g_dropped = 0;              // lines past kMaxKeptLines; guarded by g_lines_mu

}  // namespace

// The host's words for the plug-in's codes (the host's error space).
const char* code_text(int code) {
  // The table is searched by value rather than indexed, so gaps are harmless: 2060033 has no row
  // and comes out as "unknown error". A new code needs only its own row, in any position.
  static const struct {
    int code;
    const char* text;
  } kTexts[] = {
      {0, "OK"},
      {2060001, "one or more invalid arguments"},
      {2060002, "memory allocation"},
      {2060003, "too many async reads/writes queued"},
      {2060004, "too much async read/write data queued"},
      {2060005, "object is busy, cannot be closed"},
      {2060006, "object already exists"},
      {2060007, "app version not <= master lib version"},
      {2060008, "plug-in version not match master version"},
      {2060009, "object not claimed by a plug-in"},
      {2060010, "not initialized"},
      {2060011, "offset invalid for object or context"},
      {2060012, "call should be repeated"},
      {2060013, "no more entries"},
      {2060014, "operation aborted"},
      {2060015, "invalid save as attributes of image"},
      {2060016, "operation not supported"},
      {2060017, "system call failed"},
      {2060018, "file not found"},
      {2060019, "error occurred on network socket"},
      {2060020, "storage server connection limit exceeded"},
      {2060021, "network protocol error"},
      {2060022, "software error"},
      {2060023, "server is shut down"},
      {2060024, "interface to storage server invalid"},
      {2060025, "unauthorized client host"},
      {2060026, "invalid server name"},
      {2060027, "start file invalid syntax"},
      {2060028, "network Domain Name Service error"},
      {2060029, "authorization failure"},
      {2060030, "attempted to overlap creation of related images"},
      {2060031, "out of space"},
      {2060032, "call should be repeated with same stat block"},
      {2060034, "SnapVault is not turned on on NearStore"},
      {2060035, "Host is not in the SnapVault access list on NearStore"},
      {2060036, "save as specified does not match previous image in backup set"},
      {2060037, "access not allowed"},
      {2060038, "no such device"},
      {2060039, "illegal backup image state, incremental with out full"},
      {2060040, "storage server version doesn't support operation"},
      {2060041, "attempted open for write on a complete image"},
      {2060042, "incremental with out full"},
      {2060043, "no events available"},
      {2060044, "warning error for delete files not completing successfully"},
      {2060045, "plugin busy"},
      {2060046, "plugin error"},
      {2060047, "storage server/plugin version mismatch"},
      {2060048, "dlopen"},
      {2060049, "dlsym"},
      {2060050, "Thread initialize conditional"},
      {2060051, "NetBackup database error"},
      {2060052, "NetBackup critical database error"},
      {2060053, "LoadLibrary"},
      {2060054, "obtain the address of an exported function"},
      {2060055, "CreateEvent"},
      {2060056, "Stream Handler error"},
      {2060057, "OpenStorage Proxy Plugin Error"},
      {2060058, "OpenStorage Proxy Server Error"},
      {2060059, "plugin crashed and is no longer available within this process"},
      {2060060, "Invalid storage"},
      {2060061, "Invalid topology"},
      {2060062, "volume level rollback not possible"},
  };
  // A linear scan is enough for a table this small. For 2060026 it stops at "invalid server name";
  // a code without a row runs through to the fallback, so callers get a printable text for any
  // value, negative ones included.
  for (const auto& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return "unknown error";
}

// The stream is looked up at each call instead of being stored at startup, so a set_out() takes
// effect on the next line printed. Print through this function: a direct printf would mix words
// into the image when a restore writes to standard output.
FILE* out() { return g_out != nullptr ? g_out : stdout; }

// Passing nullptr goes back to standard output. The stream stays the caller's: nothing here closes
// it, so it must stay open for as long as it is set.
void set_out(FILE* f) { g_out = f; }

// Only the exact lower-case word "disable" counts. An unset variable or any other value, such as
// "Disable" or "0", gives false.
bool plugin_log_off() {
  const char* v = getenv("KORVANE_PLUGIN_LOG");
  return v != nullptr && strcmp(v, "disable") == 0;
}

void set_verbose(bool verbose) { g_verbose = verbose; }

// Runs on whatever thread the plug-in logs from, so it prints nothing itself. It filters the text,
// puts it into its final form and leaves it in g_lines for flush_plugin_lines() to print below the
// result line.
void host_log(void*, const char* text, int severity) {
  if (severity != STS_ESERROR && severity != STS_ESWARNING) return;
  // The trailing space is part of the match, so only the trace words themselves are dropped; a
  // reason beginning "EXITED" would be kept. The severity test above has already run, so -v lets
  // through the trace lines logged as errors or warnings, not informational ones.
  if (!g_verbose && (strncmp(text, "EXIT ", 5) == 0 || strncmp(text, "ENTER ", 6) == 0)) return;
  // The label is derived from the severity, and the two leading spaces indent the line under its
  // result line. Text "disk full" at STS_ESERROR becomes "  plug-in error: disk full".
  std::string line =
      std::string("  plug-in ") + (severity == STS_ESERROR ? "error" : "warning") + ": " + text;
  // Some plug-in texts carry their own newline and some may not; each kept line ends in one, so
  // two reasons cannot run together. back() is valid even for an empty text because the label is
  // already there.
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> g(g_lines_mu);
  // A long transfer's repeated warnings must not grow without bound.
  if (g_lines.size() < kMaxKeptLines) {
    // The first 64 lines are the ones kept, so the earliest reasons survive a flood. After 70
    // lines the flush prints 64 and then "(6 more plug-in lines not shown)".
    g_lines.push_back(line);
  } else {
    ++g_dropped;
  }
}

// Forgetting the lines is as important as printing them: lines left behind would appear under the
// next call's result and seem to explain it. That is why callers flush with 0 even where they have
// no result line to print.
void flush_plugin_lines(int rc) {
  std::vector<std::string> lines;
  size_t dropped = 0;
  {
    // Lines and count are taken together under the lock and printed after it is released. A
    // plug-in thread that logs meanwhile does not wait for the stream, and its line goes to the
    // next flush.
    std::lock_guard<std::mutex> g(g_lines_mu);
    lines.swap(g_lines);
    dropped = g_dropped;
    g_dropped = 0;
  }
  for (const std::string& l : lines) fputs(l.c_str(), out());
  if (dropped > 0) fprintf(out(), "  (%zu more plug-in lines not shown)\n", dropped);
  // The hint needs all three conditions: a failure, no reason to show, and a log switched off by
  // the environment. An rc of 0 therefore never prints it, whatever the variable holds.
  if (rc != 0 && lines.empty() && plugin_log_off()) {
    fprintf(out(),
            "  (the plug-in's own reason lines are off: KORVANE_PLUGIN_LOG=disable also "
            "silences them)\n");
  }
}

void explain_server_name(int rc, const char* prefix) {
  // For any other code the name was not the fault, and a reminder of its forms would mislead.
  // Callers can thus pass each rc here without testing it first.
  if (rc != kNotClaimed && rc != kInvalidServerName) return;
  fprintf(out(), "  (server names: %s:SERVER:HOST or %s_SERVER_HOST, e.g. %s:srv1:127.0.0.40)\n",
          prefix, prefix, prefix);
}

// The result goes first and the reasons under it: a failed call with rc 2060018 prints
// "get_image_prop() = 2060018 (file not found)" and then the plug-in's indented lines. The rc is
// passed on so that the flush can tell a silent failure from a success.
void result_line(const std::string& call, int rc) {
  fprintf(out(), "%s = %d (%s)\n", call.c_str(), rc, code_text(rc));
  flush_plugin_lines(rc);
}

}  // namespace korvane_host
