// The plug-in's configuration file: KEY=VALUE lines read once per process
// during the first initialisation.
//
// The file is "/usr/Korvane/KorvanePlugin.conf", or the absolute path in
// KORVANE_PLUGIN_CONFIG. The default file is optional: without it every key
// keeps its default. No configuration problem fails the initialisation;
// each is logged and kept for the host (pgn_config_tell_host).
//
// Thread safety: the values are written only while the first initialisation
// holds the initialisation mutex and are read freely afterwards.
#ifndef KORVANE_PLUGIN_COMMON_PGN_CONFIG_H_
#define KORVANE_PLUGIN_COMMON_PGN_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "stspi.h"

struct Log_t;

// One value per key, 32-bit as the file gives them.
struct pgn_config_t {
  int32_t debug_level;                   // DEBUG_LEVEL, -1 unset
  int32_t io_path;                       // IO_PATH: 1 data mover, 4 block store
  int32_t opdup_timeout;                 // OPDUP_TIMEOUT, seconds
  int32_t opdup_mbytes;                  // OPDUP_MBYTES
  int32_t log_limit;                     // LOG_LIMIT, bytes
  int32_t log_file_limit;                // LOG_FILE_LIMIT, highest file number
  int32_t write_cache_size;              // WRITE_CACHE_SIZE, bytes
  int32_t read_cache_size;               // READ_CACHE_SIZE, bytes
  int32_t read_ahead_windows;            // READ_AHEAD_WINDOWS, 0 to 8 (1): windows read ahead
  int32_t server_read_buffered;          // SERVER_READ_BUFFERED, 0 or 1
  int32_t comp_data_checksums;           // COMP_DATA_CHECKSUMS, 0 or 1
  int32_t data_connection_busy_timeout;  // DATA_CONNECTION_BUSY_TIMEOUT
  int32_t server_encryption;             // SERVER_ENCRYPTION, 0 or 1
  int32_t encryption_required;           // ENCRYPTION_REQUIRED, 0 or 1
  int32_t tcp_rcvbuf;                    // TCP_* : negative = OS default
  int32_t tcp_sndbuf;
  int32_t tcp_nodelay;
  int32_t tcp_keepidle;
  int32_t tcp_keepcnt;
  int32_t tcp_keepintvl;
  int32_t dmc_read_ahead_size_mb;  // DMC_READ_AHEAD_SIZE_MB, -1 default
  int32_t admin_alert_time;        // ADMIN_ALERT_TIME
  int32_t admin_alert_limit;       // ADMIN_ALERT_LIMIT
  int32_t legacy_backup_opt;       // LEGACY_BACKUP_OPT, seconds
  int32_t stall_timeout;     // STALL_TIMEOUT, seconds (1 to 86400): longest block-store silence
  int32_t compress_workers;  // COMPRESS_WORKERS, 0 to 64; -1 unset: the cores, at most 4
  // REPLY_TIMEOUT, seconds (1 to 86400, 300 by default): the longest wait
  // for the appliance's reply on the message service and the data mover.
  int32_t reply_timeout;
};

// The process-wide values.
extern pgn_config_t pgn_config;

// The built-in defaults.
pgn_config_t pgn_config_defaults();

// Finds the file (ost_config_path), reads it into pgn_config and logs
// "read of <path> failed: <reason>" at WARNING when it cannot be read.
// `path` is not consulted. Exported from both libraries.
__attribute__((visibility("default"))) void ost_setup_conf(const char* path);

// The file to read: KORVANE_PLUGIN_CONFIG when set, absolute and shorter
// than size - 1; otherwise (with a WARNING when set but unusable) the
// default. The result is `buffer` or a static text.
const char* ost_config_path(char* buffer, uint32_t size);

// The plug-in log's directory the user chose, read before the log opens:
// KORVANE_PLUGIN_LOG_DIR when set, else the last LOG_DIRECTORY line of the
// configuration file; "" when neither names an absolute path (the log then
// goes where it always went). Lets a user who may not write the default
// directory keep the log, and the reason lines the host hears from it.
std::string pgn_log_directory_setting();

// Reads `path` line by line (whole lines, however long), skipping comments.
// Returns 0, or 1 when the file cannot be opened or a read error occurred
// (errno tells why; values read before the error stay set).
int ost_read_conf(Log_t* log, const char* path);

// Applies one line (comments already skipped) to pgn_config.
void ost_parse_line(Log_t* log, char* line);

// The configuration's problems a host should hear of even with the
// plug-in's log off: KORVANE_PLUGIN_CONFIG that is not an absolute path or
// names a file that cannot be read, an unknown key, a value out of range.
// Each names the file, the line and the key. Kept from the last
// ost_setup_conf (at most 32; later ones are counted).
const std::vector<std::string>& pgn_config_problems();

// Hands the problems to the host's log function of `session` at WARNING,
// once per initialisation (the first session with a log function hears
// them); NULL or a session without one does nothing.
void pgn_config_tell_host(const sts_session_t* session);

// Writes the values at INFO, one line each.
void ost_dump_conf(Log_t* log, const char* featureName);

// "DM" for 1, `feature` for 4, "Unknown" otherwise.
const char* pgn_io_path_name(uint32_t io_path, const char* feature);

#endif  // KORVANE_PLUGIN_COMMON_PGN_CONFIG_H_
