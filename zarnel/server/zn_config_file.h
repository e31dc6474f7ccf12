// The configuration file reader: "zarnel_config.txt" into a zn_config.
//
// The file holds a master section, a defaults section and one or more
// virtual-server blocks between begin and end markers; values may use $
// macros ($A user, $B group, $C host, $D home with '/', $S "/", $V program
// name, $Z ".", $1 to $7 the start-up arguments or the caller's values).
// The reader works on a copy of the caller's macro table and copies $1 to
// $9 back on success.
//
// Start-up arguments: a word ending in "/I" is asked without echo on the
// controlling terminal, one ending in "/P" with echo on standard input. A
// prompt that cannot be answered (no terminal; standard input at its end)
// is an error instead of a wait.
//
// Passwords stand in the file in clear; a file that holds one (not a $
// macro) and is open to group or others gets a Warning on `log` (may be
// NULL). Security values are never logged.
//
// Errors: error stacks; the last message names the file. Code -1 for field
// checks, 1 for text after the end marker.
#ifndef ZARNEL_SERVER_ZN_CONFIG_FILE_H
#define ZARNEL_SERVER_ZN_CONFIG_FILE_H

#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"

struct linemac;
struct log_object;
struct zn_config;

// On success *out is a finished configuration the caller frees with
// zn_config_destroy; on failure *out is NULL.
u64 zn_config_read(const char* path, linemac* macros, zn_config** out, log_object* log = nullptr);

// The terminal "/I" answers are read from ("/dev/tty" unless set; tests
// point it elsewhere; the text is copied). NULL restores the default.
void zn_config_set_terminal_path(const char* path);

// The configuration of the template file, its texts unexpanded (the $
// macros stay as written; nothing is checked or derived): the master's
// template values, the usual defaults and one virtual server with Desc
// "The $V Server for $A ($D) on $C", Security "SHA-AES:$1", User "$A",
// Group "$B" and AdminEmail "$A@$C". Freed with zn_config_destroy.
zn_config* zn_config_create_template();

// ------------------------------------------------------------------ connection report
struct zn_config_report_entry {
  std::string id;
  std::string desc;  // the Desc, or the ID when the Desc is empty
  u32 connections;
};
void zn_config_report_entry_set(zn_config_report_entry* entry, const char* id, const char* desc,
                                u32 connections);
void zn_config_report_entry_clear(zn_config_report_entry* entry);
// One entry per virtual server holding connections of its own: its count
// less its direct members' counts, listed when above 0. Each count is read
// under its server's mutex. A sum of members' counts beyond 32 bits asserts
// "Overflow calculating VServer children connection count.".
std::vector<zn_config_report_entry> zn_config_connection_report(zn_config* config);

#endif
