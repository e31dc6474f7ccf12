/*
 * Holds two tables of function pointers, one for the data-mover client and one for the bridge and
 * cache wrappers, and hands out the installed one. A setter swaps the pointer and returns the old
 * table, which a test passes back to undo its change.
 */
#include "plugin/stspi/pgn_dm.h"

#include "plugin/datamover/dm.h"
#include "plugin/datamover/dm_file.h"
#include "plugin/stspi/ost_cache.h"
#include "plugin/stspi/ost_mivo.h"

namespace {

// Casts the offset so that the function has the int64_t signature of the table's slot.
int DmWrite(dmc_file_t* df, const char* data, int64_t off, int len) {
  return dm_write(df, data, static_cast<dmoff_t>(off), len);
}
int DmRead(dmc_file_t* df, char* buf, int64_t off, int len, unsigned char* digest) {
  return dm_read(df, buf, static_cast<dmoff_t>(off), len, digest);
}

// Entries are matched by position. synchronize, check and close share one signature, so swapping
// them would still compile.
const pgn_dm_t kDataMover = {dm_client_create, dm_client_destroy, dm_open,  dm_stat, DmWrite,
                             DmRead,           dm_synchronize,    dm_check, dm_close};

const pgn_bridge_t kBridge = {
    ostMivoInitialize,
    ostMivoFinalize,
    ostMivoFinishBlob,
    ostMivoConnect,
    ostMivoDisconnect,
    ostMivoRead,
    ostMivoWrite,
    ostMivoReserveLsu,
    ostWriteCacheCreate,
    ostWriteCacheDestroy,
    ostWriteCacheWrite,
    ostWriteCacheFlush,
    ostWriteCacheSetDirectUnit,
    ostReadAheadCacheCreate,
    ostReadAheadCacheDestroy,
    ostReadAheadCacheRead,
    ostMivoIncludeInImage,
};

const pgn_dm_t* g_dm = &kDataMover;
const pgn_bridge_t* g_bridge = &kBridge;

}  // namespace

const pgn_dm_t* pgn_dm() { return g_dm; }

const pgn_dm_t* pgn_dm_set(const pgn_dm_t* dm) {
  const pgn_dm_t* previous = g_dm;
  g_dm = dm == nullptr ? &kDataMover : dm;
  return previous;
}

const pgn_bridge_t* pgn_bridge() { return g_bridge; }

const pgn_bridge_t* pgn_bridge_set(const pgn_bridge_t* bridge) {
  const pgn_bridge_t* previous = g_bridge;
  g_bridge = bridge == nullptr ? &kBridge : bridge;
  return previous;
}
