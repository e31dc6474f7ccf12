// The plug-in's front door: the exported stspi_init, the choice of the host
// interface version, the process-wide initialisation count with its
// first-time set-up (log, configuration, transport options), the server
// claim, terminate, the once-per-process block-store set-up and the count
// of handles held by the host.
//
// Thread safety: in the multi-threaded build pgnInitMutex serialises the
// counting and set-up of pgn_init, pgn_finalize, pgn_initmivo and the
// handle counts; the claim, terminate and the entry wrappers read the
// initialisation count without it, as a plain check. The single-threaded
// build takes no lock: the host calls it from one thread at a time.
#ifndef KORVANE_PLUGIN_STSPI_PGN_INIT_H_
#define KORVANE_PLUGIN_STSPI_PGN_INIT_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "stspi.h"

#define PGN_EXPORT __attribute__((visibility("default")))

extern "C" {
// NULL api -> 2060001 and nothing else; otherwise (multi-threaded build)
// sets stspi_ismt and answers pgn_init.
PGN_EXPORT int stspi_init(sts_uint64_t masterVersion, const char* path, stspi_api_t* api);
#if KORVANE_MT
// 1 after the first stspi_init with an api record.
PGN_EXPORT extern int stspi_ismt;
#endif
}

#if KORVANE_MT
extern pthread_mutex_t pgnInitMutex;
#endif
// Successful stspi_init calls not yet matched by a terminate.
extern std::atomic<int32_t> pgnInitCount;
// Handles handed to the host and not yet closed.
extern std::atomic<int32_t> OSTHandleCount;
// The block-store API is initialised in this process.
extern std::atomic<uint32_t> pgnMivoInitialized;
// Host interface version chosen by the last version selection (9 at load).
extern std::atomic<uint32_t> pgnApiVersion;

// Counts the initialisation; the first runs the set-up; then fills `api`.
// 0, 2060008 (masterVersion below 9), or the mapped errno of a log that
// could not be opened.
int pgn_init(sts_uint64_t masterVersion, const char* path, stspi_api_t* api);

// Picks the highest of 9..12 not above masterVersion and fills `api`;
// 2060008 and `api` untouched when none qualifies.
int pgn_setup_api(sts_uint64_t masterVersion, stspi_api_t* api);
void pgn_fill_api_v9(stspi_api_t* api);
void pgn_fill_api_v10(stspi_api_t* api);
void pgn_fill_api_v11(stspi_api_t* api);
void pgn_fill_api_v12(stspi_api_t* api);
// Copies the three identity texts, each bounded to 32 bytes and terminated.
void pgn_fill_info(stspi_api_t* api);

// 0 when the text before the first ':' begins with the first
// strlen(prefix) - 1 characters of the prefix; 2060009 otherwise; 2060010
// when not initialised.
int pgn_claim(const char* serverName);

// 2060010 when not initialised, otherwise pgn_finalize.
int pgn_terminate();
// Takes one count back. The last one is refused with 2060005 while handles
// are open (the count stays, so the host may close them and retry);
// otherwise finalises the block-store API when it was set up and closes
// the log.
int pgn_finalize();

// Initialises the block-store API once per process; 0 or the mapped code
// of its failure (the next caller then tries again).
int pgn_initmivo();

void inc_OSTHandleCount();
// Lowers the count, never below 0.
void dec_OSTHandleCount();

// Test seams.
// The log directory the first initialisation opens; NULL restores the
// default "/var/log/ostlog/client/". Returns the previous value.
const char* pgn_set_log_directory(const char* directory);
// The block-store API's set-up and tear-down as pgn_initmivo and the final
// terminate call them; NULL restores the real ones.
typedef int (*pgn_mivo_init_fn)(const char* caller);
typedef int (*pgn_mivo_fini_fn)();
void pgn_set_mivo_api(pgn_mivo_init_fn init, pgn_mivo_fini_fn fini);

#endif  // KORVANE_PLUGIN_STSPI_PGN_INIT_H_
