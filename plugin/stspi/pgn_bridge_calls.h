// The image layer's calls into the block-store bridge and into the image
// caches. Both live one floor up (plugin/bridge/) and are linked into the
// same library; the image layer reaches them only through these wrappers,
// each of which turns its callee's result into a plug-in code.
//
// Bridge wrappers build a fresh bridge record from the image, call the
// bridge, and copy back what the bridge may change (the record exchange in
// plugin/bridge/). Cache wrappers pass their arguments through unchanged
// and map the errno-style result with errnoToStsErr, except that a
// callback's plug-in code (2060000 and above) passes through as it is.
#ifndef KORVANE_PLUGIN_STSPI_PGN_BRIDGE_CALLS_H_
#define KORVANE_PLUGIN_STSPI_PGN_BRIDGE_CALLS_H_

#include <cstdint>

#include "plugin/stspi/pgn_handles.h"

// Block-store bridge. `blob_size` is the server handle's `server_config`.
void ostMivoInitialize(pgn_image_t* ih, uint64_t blob_size);
void ostMivoFinalize(pgn_image_t* ih);
// Finishes the image's open BLOB; 0 and nothing sent when none is open.
int ostMivoFinishBlob(pgn_image_t* ih);
int ostMivoConnect(pgn_image_t* ih);
int ostMivoDisconnect(pgn_image_t* ih);
int ostMivoRead(pgn_image_t* ih, void* ignored, void* buf, uint64_t len, uint64_t offset,
                uint64_t* bytes_read);
int ostMivoWrite(pgn_image_t* ih, const void* buf, uint64_t len, uint64_t offset,
                 uint64_t* written);
int ostMivoIncludeInImage(pgn_image_t* source, uint64_t source_offset, uint64_t len,
                          pgn_image_t* target, uint64_t target_offset, uint64_t* included);
int ostMivoReserveLsu(pgn_image_t* ih, uint64_t bytes, int ahead);

// Image caches. A flush callback gets the buffered run and its image
// offset; a fill callback reads `len` bytes at `offset` into `buf` and
// reports how many it read. Both return 0 or a plug-in code.
typedef int (*write_cache_flush_cb_t)(const void* buf, uint64_t offset, uint64_t len,
                                      void* context);
typedef int (*read_ahead_fill_cb_t)(void* buf, uint64_t offset, uint64_t len, void* context,
                                    uint64_t* bytes_read);

int ostWriteCacheCreate(uint64_t size, write_cache_flush_cb_t flush_cb, void* context,
                        write_cache_t** out);
int ostWriteCacheDestroy(write_cache_t* cache);
int ostWriteCacheAppend(write_cache_t* cache, const void* data, uint64_t len);
int ostWriteCacheResize(write_cache_t* cache, uint64_t size);
int ostWriteCacheWrite(write_cache_t* cache, const void* data, uint64_t offset, uint64_t len);
int ostWriteCacheFlush(write_cache_t* cache);
int ostReadAheadCacheCreate(uint64_t size, read_ahead_fill_cb_t fill_cb, void* context,
                            read_ahead_cache_t** out);
int ostReadAheadCacheDestroy(read_ahead_cache_t* cache);
int ostReadAheadCacheResize(read_ahead_cache_t* cache, uint64_t size);
int ostReadAheadCacheRead(read_ahead_cache_t* cache, void* dst, uint64_t offset, uint64_t len,
                          uint64_t* bytes_read);

#endif  // KORVANE_PLUGIN_STSPI_PGN_BRIDGE_CALLS_H_
