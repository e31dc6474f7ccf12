// The image layer's wrappers of an image's two caches (plugin/bridge/
// pgnracache.h): arguments pass through unchanged, results come back as
// plug-in codes. The caches' own errno values go through the errno table;
// a callback's plug-in code (2060000 and above) passes through as it is,
// so that an out-of-space failure of a flush stays one.
//
// Thread safety and ownership: as the caches themselves.
#ifndef KORVANE_PLUGIN_STSPI_OST_CACHE_H_
#define KORVANE_PLUGIN_STSPI_OST_CACHE_H_

#include <cstdint>

#include "plugin/bridge/pgnracache.h"

int ostWriteCacheCreate(uint64_t size, write_cache_flush_cb_t flush_cb, void* context,
                        write_cache_t** out);
int ostWriteCacheDestroy(write_cache_t* cache);
int ostWriteCacheAppend(write_cache_t* cache, const void* data, uint64_t len);
int ostWriteCacheResize(write_cache_t* cache, uint64_t size);
int ostWriteCacheWrite(write_cache_t* cache, const void* data, uint64_t offset, uint64_t len);
int ostWriteCacheFlush(write_cache_t* cache);
int ostWriteCacheSetDirectUnit(write_cache_t* cache, uint64_t unit);
// Reads READ_AHEAD_WINDOWS windows ahead on a thread of the cache's own in
// the multi-threaded library (its fill callback then runs there); fills on
// the caller's thread in the single-threaded one or with the key at 0.
int ostReadAheadCacheCreate(uint64_t size, read_ahead_fill_cb_t fill_cb, void* context,
                            read_ahead_cache_t** out);
int ostReadAheadCacheDestroy(read_ahead_cache_t* cache);
int ostReadAheadCacheResize(read_ahead_cache_t* cache, uint64_t size);
int ostReadAheadCacheRead(read_ahead_cache_t* cache, void* dst, uint64_t offset, uint64_t len,
                          uint64_t* bytes_read);

#endif  // KORVANE_PLUGIN_STSPI_OST_CACHE_H_
