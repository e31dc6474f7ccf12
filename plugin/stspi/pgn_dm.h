// The data-mover calls the image layer makes, behind one table, and the
// block-store bridge and cache wrappers it calls, behind another.
//
// Production uses the data-mover client (plugin/datamover/) and the
// wrappers of ost_mivo.h and ost_cache.h over the bridge (plugin/bridge/);
// tests install tables of their own to play the data-mover service and the
// bridge in memory. Every image operation reaches either only through
// pgn_dm() and pgn_bridge().
//
// Thread safety: the table pointers are read without a lock; tests set them
// before any thread uses the plug-in.
#ifndef KORVANE_PLUGIN_STSPI_PGN_DM_H_
#define KORVANE_PLUGIN_STSPI_PGN_DM_H_

#include <stddef.h>
#include <sys/stat.h>

#include <cstdint>

#include "plugin/bridge/pgnracache.h"
#include "plugin/stspi/pgn_handles.h"

// As the functions of plugin/datamover/dm.h and dm_file.h of the same names.
struct pgn_dm_t {
  dm_client_t* (*client_create)(const char* host, int port, void* log_handle, int small_cache,
                                const char* tls_dir, int encryption_required, int* err);
  void (*client_destroy)(dm_client_t* dc);
  dmc_file_t* (*open)(dm_client_t* dc, const char* name, int flags, int* err);
  void (*stat)(dmc_file_t* df, struct stat* out);
  int (*write)(dmc_file_t* df, const char* data, int64_t off, int len);
  int (*read)(dmc_file_t* df, char* buf, int64_t off, int len, unsigned char* digest);
  int (*synchronize)(dmc_file_t* df);
  int (*check)(dmc_file_t* df);
  int (*close)(dmc_file_t* df);
};

// The table in use; never NULL.
const pgn_dm_t* pgn_dm();
// Test seam: installs `dm` (NULL restores the data-mover client's) and
// returns the previous table. `dm` must outlive its use.
const pgn_dm_t* pgn_dm_set(const pgn_dm_t* dm);

// The block-store bridge and the image caches, as ost_mivo.h and
// ost_cache.h declare their wrappers.
struct pgn_bridge_t {
  void (*initialize)(pgn_image_t* ih, uint64_t blob_size);
  void (*finalize)(pgn_image_t* ih);
  int (*finish_blob)(pgn_image_t* ih);
  int (*connect)(pgn_image_t* ih);
  int (*disconnect)(pgn_image_t* ih);
  int (*read)(pgn_image_t* ih, void* ignored, void* buf, uint64_t len, uint64_t offset,
              uint64_t* bytes_read);
  int (*write)(pgn_image_t* ih, const void* buf, uint64_t len, uint64_t offset, uint64_t* written);
  int (*reserve_lsu)(pgn_image_t* ih, uint64_t bytes, int ahead);
  int (*write_cache_create)(uint64_t size, write_cache_flush_cb_t flush_cb, void* context,
                            write_cache_t** out);
  int (*write_cache_destroy)(write_cache_t* cache);
  int (*write_cache_write)(write_cache_t* cache, const void* data, uint64_t offset, uint64_t len);
  int (*write_cache_flush)(write_cache_t* cache);
  int (*write_cache_set_direct_unit)(write_cache_t* cache, uint64_t unit);
  int (*read_cache_create)(uint64_t size, read_ahead_fill_cb_t fill_cb, void* context,
                           read_ahead_cache_t** out);
  int (*read_cache_destroy)(read_ahead_cache_t* cache);
  int (*read_cache_read)(read_ahead_cache_t* cache, void* dst, uint64_t offset, uint64_t len,
                         uint64_t* bytes_read);
  int (*include_in_image)(pgn_image_t* source, uint64_t source_offset, uint64_t len,
                          pgn_image_t* target, uint64_t target_offset, uint64_t* included);
};

// The table in use; never NULL.
const pgn_bridge_t* pgn_bridge();
// Test seam: installs `bridge` (NULL restores the wrappers) and returns the
// previous table. `bridge` must outlive its use.
const pgn_bridge_t* pgn_bridge_set(const pgn_bridge_t* bridge);

#endif  // KORVANE_PLUGIN_STSPI_PGN_DM_H_
