// The image layer's wrappers of the two caches: arguments pass through
// unchanged, results come back as plug-in codes.
#include "plugin/stspi/ost_cache.h"

#include "plugin/bridge/pgnracache.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_error.h"

namespace {

// The caches answer errno values of their own or pass on what a callback
// returned, and the callbacks answer plug-in codes: the errno table would
// turn those into 2060022 and hide, say, an out-of-space failure.
constexpr int kFirstPluginCode = 2060000;

int cache_result(int rc) {
  return rc >= kFirstPluginCode ? rc : static_cast<int>(errnoToStsErr(rc));
}

}  // namespace

int ostWriteCacheCreate(uint64_t size, write_cache_flush_cb_t flush_cb, void* context,
                        write_cache_t** out) {
  return cache_result(write_cache_create(size, flush_cb, context, out));
}

int ostWriteCacheDestroy(write_cache_t* cache) { return cache_result(write_cache_destroy(cache)); }

int ostWriteCacheAppend(write_cache_t* cache, const void* data, uint64_t len) {
  return cache_result(write_cache_append(cache, data, len));
}

int ostWriteCacheResize(write_cache_t* cache, uint64_t size) {
  return cache_result(write_cache_resize(cache, size));
}

int ostWriteCacheWrite(write_cache_t* cache, const void* data, uint64_t offset, uint64_t len) {
  return cache_result(write_cache_write(cache, data, offset, len));
}

int ostWriteCacheFlush(write_cache_t* cache) { return cache_result(write_cache_flush(cache)); }

int ostWriteCacheSetDirectUnit(write_cache_t* cache, uint64_t unit) {
  return cache_result(write_cache_set_direct_unit(cache, unit));
}

int ostReadAheadCacheCreate(uint64_t size, read_ahead_fill_cb_t fill_cb, void* context,
                            read_ahead_cache_t** out) {
  // The single-threaded library starts no thread of its own.
  const int ahead = KORVANE_MT ? pgn_config.read_ahead_windows : 0;
  return cache_result(read_ahead_cache_create_ahead(size, ahead, fill_cb, context, out));
}

int ostReadAheadCacheDestroy(read_ahead_cache_t* cache) {
  return cache_result(read_ahead_cache_destroy(cache));
}

int ostReadAheadCacheResize(read_ahead_cache_t* cache, uint64_t size) {
  return cache_result(read_ahead_cache_resize(cache, size));
}

int ostReadAheadCacheRead(read_ahead_cache_t* cache, void* dst, uint64_t offset, uint64_t len,
                          uint64_t* bytes_read) {
  return cache_result(read_ahead_cache_read_gp(cache, dst, offset, len, bytes_read));
}
