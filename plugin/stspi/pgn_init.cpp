/*
 * Keeps a process-wide count of initialisations and hangs the shared set-up and tear-down on it.
 * Control enters at stspi_init and goes on to pgn_init, where the first count opens the log, reads
 * the configuration and passes settings to the transport and the data mover. Each call then has
 * pgn_setup_api pick a table row, whose fill function writes the host's record. On the way out
 * pgn_finalize takes one count back, and only the last one, with no handle open, finalises the
 * block-store API and closes the log. The block-store API is set up separately by pgn_initmivo,
 * after the configuration has been read.
 */
#include "plugin/stspi/pgn_init.h"

#include <errno.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/common/pgn_assert.h"
#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_error.h"
#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_text.h"
#include "plugin/datamover/dm_switches.h"
#include "plugin/stspi/ost_mivo.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/xcomm/dm_option.h"

#if KORVANE_MT
int stspi_ismt = 0;
pthread_mutex_t pgnInitMutex = PTHREAD_MUTEX_INITIALIZER;
#define INIT_LOCK() PGN_ASSERT(pthread_mutex_lock(&(pgnInitMutex)) == 0)
#define INIT_UNLOCK() PGN_ASSERT(pthread_mutex_unlock(&(pgnInitMutex)) == 0)
#else
#define INIT_LOCK() static_cast<void>(0)
#define INIT_UNLOCK() static_cast<void>(0)
#endif

std::atomic<int32_t> pgnInitCount{0};
std::atomic<int32_t> OSTHandleCount{0};
std::atomic<uint32_t> pgnMivoInitialized{0};
std::atomic<uint32_t> pgnApiVersion{9};

namespace {

constexpr char kDefaultLogDirectory[] = "/var/log/ostlog/client/";
// Compared by address with kDefaultLogDirectory in pgn_init, so a directory set through
// pgn_set_log_directory counts as an override even if its text equals the default.
const char* g_log_directory = kDefaultLogDirectory;
pgn_mivo_init_fn g_mivo_init = ostMivoApiInitialize;
pgn_mivo_fini_fn g_mivo_fini = ostMivoApiFinalize;

struct VersionRow {
  uint32_t version;
  void (*fill)(stspi_api_t*);
};

// Rows must stay in ascending version order: pgn_setup_api keeps the last row that fits, so a row
// out of order could win over a higher version.
const VersionRow pgn_version_table[] = {
    {9, pgn_fill_api_v9},
    {10, pgn_fill_api_v10},
    {11, pgn_fill_api_v11},
    {12, pgn_fill_api_v12},
};

// "%s_<suffix>" from the upper-cased plug-in prefix.
void PrefixVariable(const char* suffix, char* name, size_t size) {
  // Room for 15 characters and the NUL; a longer prefix would be cut and the variable name would
  // change with it. The prefix "Korvane" with the suffix "PLUGIN_LOG" gives "KORVANE_PLUGIN_LOG".
  char prefix[16];
  pgn_strlcpy(prefix, PGN_PLUGIN_PREFIX, sizeof(prefix));
  for (char* p = prefix; *p != '\0'; ++p) {
    *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  }
  snprintf(name, size, "%s_%s", prefix, suffix);
}

void FillCommon(stspi_api_t* api, uint32_t version, uint64_t major, uint64_t minor) {
  api->spx_version = version;
  api->spx_ep = pgn_entry_table(version);
  api->spx_npfx = 1;
  api->spx_flags = 0;
  api->spx_major_build = major;
  api->spx_minor_build = minor;
  api->spx_table_version = version;
  pgn_fill_info(api);
  // One value for the whole process: a host that initialises with 12 and then with 11 leaves 11
  // here, although the first record still says 12.
  pgnApiVersion = version;
}

// The transport and the data mover take their options and their log route
// from the configuration just read.
void HandOverTransportSettings() {
  const pgn_config_t& c = pgn_config;
  if (c.comp_data_checksums) ost_set_digest_check(1);
  // Zero is passed on as a real setting; only a negative size leaves the transport's own value in
  // place.
  if (c.dmc_read_ahead_size_mb >= 0) ost_set_read_ahead_size(c.dmc_read_ahead_size_mb);
  const struct {
    int option;
    int32_t value;
  } options[] = {
      {3, c.tcp_nodelay},   {2, c.tcp_sndbuf},  {1, c.tcp_rcvbuf},
      {6, c.tcp_keepintvl}, {5, c.tcp_keepcnt}, {4, c.tcp_keepidle},
  };
  for (const auto& o : options) {
    // A negative value means the option is not configured, so the data mover keeps its own
    // setting. Zero is handed over.
    if (o.value < 0) continue;
    int value = o.value;
    dm_set_option(o.option, &value, 4);
  }
}

}  // namespace

int stspi_init(sts_uint64_t masterVersion, const char* path, stspi_api_t* api) {
  if (api == nullptr) return PGN_EINVAL;
#if KORVANE_MT
  stspi_ismt = 1;
#endif
  return pgn_init(masterVersion, path, api);
}

int pgn_init(sts_uint64_t masterVersion, const char* path, stspi_api_t* api) {
  INIT_LOCK();
  // The count rises before the set-up runs, so both failure paths below can undo it through
  // pgn_finalize. A second caller in the multi-threaded build waits on the lock until the set-up
  // is finished.
  if (++pgnInitCount == 1) {
    char name[64];
    PrefixVariable("PLUGIN_LOG", name, sizeof(name));
    const char* setting = getenv(name);
    // Only the word "disable", in upper or lower case, turns the log off. An unset variable or
    // other text leaves it on.
    if (setting == nullptr || strcasecmp(setting, "disable") != 0) {
      // The user's directory (environment or LOG_DIRECTORY) unless a test
      // set one.
      std::string dir = g_log_directory;
      if (g_log_directory == kDefaultLogDirectory) {
        const std::string chosen = pgn_log_directory_setting();
        if (!chosen.empty()) dir = chosen;
      }
      Log_t* log = LogOpen(dir.c_str(), "ost_client", pgn_log_callback);
      if (log == nullptr) {
        // Saved at once, because the unlock and the clean-up that follow may change errno before
        // it is mapped.
        int err = errno;
        // Released first because pgn_finalize takes the same mutex, which is not recursive;
        // calling it with the lock held would block for good.
        INIT_UNLOCK();
        pgn_finalize();
        return errnoToStsErr(err);
      }
      // Made current before the configuration is read, since PGN_LOG and the LogGetCurrent call
      // below work on the current log.
      LogSetCurrent(log);
    }
    ost_setup_conf(path);
    // Must follow ost_setup_conf, which provides the pgn_config values read here.
    HandOverTransportSettings();
    Log_t* log = LogGetCurrent();
    if (pgn_config.debug_level >= 0) LogSetLevel(log, pgn_config.debug_level);
    LogSetFileLimit(log, static_cast<uint32_t>(pgn_config.log_file_limit));
    LogSetSizeLimit(log, pgn_config.log_limit);
    // Comes after LogSetLevel so that the data mover starts with the configured level and not the
    // log's initial one.
    dm_log_init(LogGetLevel(log), pgn_log_forward);
    PGN_LOG(PGN_LOG_INFO, nullptr, "%s initialized.\n", PGN_VERSION_BANNER);
    ost_dump_conf(log, PGN_FEATURE_NAME);
  }
  INIT_UNLOCK();
  int rc = pgn_setup_api(masterVersion, api);
  if (rc != 0) {
    // Gives back the count taken above. If this was the first initialisation, the log is closed
    // again too, so a refused host leaves nothing to terminate.
    pgn_finalize();
    return rc;
  }
  return 0;
}

int pgn_setup_api(sts_uint64_t masterVersion, stspi_api_t* api) {
  const VersionRow* chosen = nullptr;
  for (const VersionRow& row : pgn_version_table) {
    // Each fitting row replaces the one before it. For masterVersion 13 the choice moves through
    // 9, 10 and 11 and ends at 12; for 10 it stops at 10; for 8 it stays null and the record is
    // not written.
    if (row.version <= masterVersion) chosen = &row;
  }
  if (chosen == nullptr) return PGN_EPLUGINVERSION;
  chosen->fill(api);
  PGN_LOG(PGN_LOG_INFO, nullptr, "masterVersion=%llu\n",
          static_cast<unsigned long long>(masterVersion));
  PGN_LOG(PGN_LOG_DEBUG, nullptr,
          "\nPGN Operating Version             = %llu\n"
          "PGN Major Build Version           = %llu\n"
          "PGN Minor Build Version           = %llu\n"
          "PGN Flags                         = 0x%08X\n"
          "PGN NPFX                          = %d\n"
          "PGN Version of API Table returned = %llu\n"
          "PGN Vendor Version                = %s\n"
          "PGN Vendor Prefix                 = %s\n"
          "PGN Vendor Prefix Label           = %s\n",
          static_cast<unsigned long long>(api->spx_version),
          static_cast<unsigned long long>(api->spx_major_build),
          static_cast<unsigned long long>(api->spx_minor_build), api->spx_flags,
          static_cast<int>(api->spx_npfx), static_cast<unsigned long long>(api->spx_table_version),
          api->spx_vendor_version, api->spx_prefix, api->spx_prefix_label);
  return 0;
}

// Versions 9 to 11 all report build 11.1; only version 12 reports 12.0.
void pgn_fill_api_v9(stspi_api_t* api) { FillCommon(api, 9, 11, 1); }
void pgn_fill_api_v10(stspi_api_t* api) { FillCommon(api, 10, 11, 1); }
void pgn_fill_api_v11(stspi_api_t* api) { FillCommon(api, 11, 11, 1); }
void pgn_fill_api_v12(stspi_api_t* api) { FillCommon(api, 12, 12, 0); }

void pgn_fill_info(stspi_api_t* api) {
  // strncpy writes exactly 32 bytes (padding with NULs); the last is forced
  // to NUL so the copy always terminates.
  strncpy(api->spx_vendor_version, PGN_VERSION_BANNER, STSPI_TEXT_FIELD);
  // The banner is longer than the field, so the host sees its first 31 characters, which end in
  // the space after "plugin".
  api->spx_vendor_version[STSPI_TEXT_FIELD - 1] = '\0';
  strncpy(api->spx_prefix, PGN_PLUGIN_PREFIX, STSPI_TEXT_FIELD);
  api->spx_prefix[STSPI_TEXT_FIELD - 1] = '\0';
  strncpy(api->spx_prefix_label, PGN_PLUGIN_LABEL, STSPI_TEXT_FIELD);
  api->spx_prefix_label[STSPI_TEXT_FIELD - 1] = '\0';
}

int pgn_claim(const char* serverName) {
  if (PGN_ENTER(PGN_LOG_DEBUG, nullptr, "pgn_claim", "serverName=%s", serverName) != PGN_OK) {
    return PGN_EINIT;
  }
  char buffer[512];
  // A copy is needed because pgn_strsep works through a writable cursor. Names over 511 characters
  // are cut, which does not matter to a comparison of the first few.
  pgn_strlcpy(buffer, serverName, sizeof(buffer));
  char* cursor = buffer;
  const char* first = pgn_strsep(&cursor, ":");
  // One character fewer than the prefix: the host's own rule, so that
  // "Korvan:..." is claimed as well.
  const size_t compared = strlen(PGN_PLUGIN_PREFIX) - 1;
  // With the prefix "Korvane" six characters are compared. "Korvan" and "KorvaneX" match, while
  // "Korva" fails because its terminating NUL meets the "n".
  if (strncmp(first, PGN_PLUGIN_PREFIX, compared) == 0) {
    PGN_LOG(PGN_LOG_DEBUG, nullptr, "Plugin Prefix %s claimed.\n", PGN_PLUGIN_PREFIX);
    PGN_LOG(PGN_LOG_DEBUG, nullptr, "EXIT %s: (%s:%d) serverName=%s\n", "pgn_claim", "OK", 0,
            serverName);
    return 0;
  }
  PGN_LOG(PGN_LOG_DEBUG, nullptr, "Plugin Prefix %s not claimed. Exiting.\n", first);
  return PGN_ECLAIM;
}

int pgn_terminate() {
  if (PGN_ENTER(PGN_LOG_DEBUG, nullptr, "pgn_terminate", "%s", "") != PGN_OK) return PGN_EINIT;
  return pgn_finalize();
}

int pgn_finalize() {
  INIT_LOCK();
  // Earlier terminates succeed even while handles are open; only the last one has to wait for
  // them.
  if (pgnInitCount > 1) {
    --pgnInitCount;
    INIT_UNLOCK();
    return 0;
  }
  // Handles are checked under the lock that inc_OSTHandleCount takes, so the count cannot rise
  // between this test and the closing of the log.
  if (pgnInitCount == 1 && OSTHandleCount == 0) {
    pgnInitCount = 0;
    // Whatever IO_PATH says now: an image of the appliance-deduplicating
    // road sets the API up under IO_PATH 1 too, and a host that unloads the
    // library afterwards would lose everything the API holds.
    if (pgnMivoInitialized) {
      g_mivo_fini();
      // Cleared so that a later initialisation in this process sets the
      // block-store API up again instead of using a finalised one.
      pgnMivoInitialized = 0;
    }
    // Has to be written before LogCloseCurrent, which ends the log it goes to.
    PGN_LOG(PGN_LOG_DEBUG, nullptr, "Final stspi_terminate\n");
    LogCloseCurrent();
    INIT_UNLOCK();
    return 0;
  }
  PGN_LOG(PGN_LOG_ERROR, nullptr, "stspi_terminate_v9: %d handles are open\n",
          static_cast<int>(OSTHandleCount));
  INIT_UNLOCK();
  return PGN_EBUSY;
}

// The lock is held across the API's own set-up, so callers arriving together wait and then find
// the flag set instead of starting it twice.
int pgn_initmivo() {
  INIT_LOCK();
  if (pgnMivoInitialized) {
    INIT_UNLOCK();
    return 0;
  }
  int rc = g_mivo_init("MIVO_OST");
  if (rc != 0) {
    INIT_UNLOCK();
    return rc;
  }
  // Set only after success, which leaves a failed attempt open to retry and keeps pgn_finalize
  // from tearing down an API that never came up.
  pgnMivoInitialized = 1;
  const pgn_config_t& c = pgn_config;
  PGN_LOG(PGN_LOG_INFO, nullptr, "WRITE_CACHE_SIZE=%llu\n",
          static_cast<unsigned long long>(static_cast<uint32_t>(c.write_cache_size)));
  PGN_LOG(PGN_LOG_INFO, nullptr, "READ_CACHE_SIZE=%llu\n",
          static_cast<unsigned long long>(static_cast<uint32_t>(c.read_cache_size)));
  PGN_LOG(PGN_LOG_INFO, nullptr, "SERVER_READ_BUFFERED=%llu\n",
          static_cast<unsigned long long>(static_cast<uint32_t>(c.server_read_buffered)));
  PGN_LOG(PGN_LOG_INFO, nullptr, "MIVO API Initialized.\n");
  INIT_UNLOCK();
  return 0;
}

void inc_OSTHandleCount() {
  INIT_LOCK();
  ++OSTHandleCount;
  INIT_UNLOCK();
}

void dec_OSTHandleCount() {
  INIT_LOCK();
  // The test keeps a surplus decrement from making the count negative, which would fail the
  // equality with zero in pgn_finalize and block the last terminate.
  if (OSTHandleCount > 0) --OSTHandleCount;
  INIT_UNLOCK();
}

const char* pgn_set_log_directory(const char* directory) {
  const char* previous = g_log_directory;
  // Only the pointer is kept, so the caller's string must outlive its use here, until another
  // directory is set.
  g_log_directory = directory == nullptr ? kDefaultLogDirectory : directory;
  return previous;
}

void pgn_set_mivo_api(pgn_mivo_init_fn init, pgn_mivo_fini_fn fini) {
  // Each function falls back on its own, so a caller replacing one alone pairs it with the real
  // other. Change them only while the block-store API is not set up, or the tear-down will not
  // belong to the set-up that ran.
  g_mivo_init = init == nullptr ? ostMivoApiInitialize : init;
  g_mivo_fini = fini == nullptr ? ostMivoApiFinalize : fini;
}
