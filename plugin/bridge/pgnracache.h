// An image's two byte caches in front of the block-store bridge: the write
// cache gathers the host's writes into large contiguous runs, the
// read-ahead cache reads a large window of the image at once and serves
// the host's reads from it. Neither knows images or the block store: they
// move bytes at image offsets and call back into their owner
// (write_cache_flush_cb_t, read_ahead_fill_cb_t) to write or to fill.
//
// Results are errno-style ints: 0, 22 (EINVAL) for every argument error,
// 12 (ENOMEM) when an allocation fails, or a callback's own non-zero result
// passed through unchanged.
//
// REQUIRES: a fill callback reports at most the `len` it was asked for;
// the window is taken to be as long as the fill says.
//
// Ownership: a successful create takes over `context`, which must be
// malloc'd memory (or NULL); destroy frees it with the buffer and the
// record. A create that fails leaves `context` with the caller and
// `*out` NULL. Destroying never flushes.
//
// Thread safety: a cache belongs to one image, used by one thread at a
// time. A read-ahead cache that reads ahead (read_ahead_cache_create_ahead)
// calls its fill callback on its read pipe's thread (pgn_read_pipe.h), one
// call at a time, and never once destroy has returned; the callback must
// then touch nothing the owner's thread changes while it reads.
#ifndef KORVANE_PLUGIN_BRIDGE_PGNRACACHE_H_
#define KORVANE_PLUGIN_BRIDGE_PGNRACACHE_H_

#include <cstdint>

struct pgn_read_pipe;

// A flush callback gets the buffered run and its image offset; a fill
// callback reads `len` bytes at `offset` into `buf` and reports how many it
// read. Both return 0 or a non-zero result the cache passes on unchanged
// (the image layer's callbacks answer plug-in codes).
typedef int (*write_cache_flush_cb_t)(const void* buf, uint64_t offset, uint64_t len,
                                      void* context);
typedef int (*read_ahead_fill_cb_t)(void* buf, uint64_t offset, uint64_t len, void* context,
                                    uint64_t* bytes_read);

struct write_cache_t {
  write_cache_flush_cb_t flush_cb;  // writes a run at an image offset; 0 for success
  void* context;                    // owner's context, passed to every callback; owned
  uint8_t* buffer;                  // `size` bytes
  uint64_t size;                    // capacity in bytes
  uint64_t used;                    // bytes buffered, from buffer[0]
  uint64_t start_offset;            // image offset of buffer[0]
  uint64_t next_offset;             // offset continuing the run (start_offset + used)
  uint64_t direct_unit;             // whole units of it pass straight through; 0: never
};

struct read_ahead_cache_t {
  read_ahead_fill_cb_t read_cb;  // reads up to len bytes at an image offset; 0 for success
  void* context;                 // owner's context, passed to every callback; owned
  uint8_t* buffer;               // `size` bytes: the cache's own, or the window the
                                 // pipe hands out (NULL before the first)
  pgn_read_pipe* pipe;           // reads windows ahead; NULL: filled on the caller's thread
  int ahead;                     // windows the pipe reads ahead; 0 without a pipe
  uint64_t size;                 // capacity in bytes
  uint64_t start_offset;         // image offset of buffer[0]
  uint64_t end_offset;           // offset after the last valid byte
  uint8_t eof;                   // 1 when the last fill returned no bytes
};

// 22 if `size` is 0, `flush_cb` or `out` is NULL; 12 if the record or its
// buffer cannot be allocated. *out is NULL on failure.
int write_cache_create(uint64_t size, write_cache_flush_cb_t flush_cb, void* context,
                       write_cache_t** out);
// Frees buffer, context and record; buffered bytes are dropped. 22 for NULL.
int write_cache_destroy(write_cache_t* cache);
// Copies `len` bytes behind the buffered ones (used and next_offset grow).
// 22 when the cache or `data` is NULL, `len` is 0 or the bytes do not fit.
int write_cache_append(write_cache_t* cache, const void* data, uint64_t len);
// Reallocates the buffer to `size` bytes, keeping what is buffered. 22 for
// a NULL cache, a size of 0 or a size below the buffered byte count (the
// bytes would be lost); 12 when the allocation fails, the old buffer
// staying in use.
int write_cache_resize(write_cache_t* cache, uint64_t size);
// Hands the buffered run to flush_cb. Nothing buffered: 0 without a call.
// A failure is returned and the bytes stay buffered, so a later flush
// retries them; on success the run starts empty at the old run's end.
int write_cache_flush(write_cache_t* cache);
// Buffers `len` bytes at image offset `offset`, or passes them on:
// a write that does not continue the run flushes the run first; the buffer
// is flushed whenever it fills; a write larger than the cache goes
// straight to flush_cb after the run is flushed. Returns the first failure
// or 0. After a failed flush the bytes of this write that were not
// buffered are not taken: the caller has them and the failure.
int write_cache_write(write_cache_t* cache, const void* data, uint64_t offset, uint64_t len);
// From now on a write of a whole number of `unit` bytes that finds
// nothing buffered goes straight to flush_cb, uncopied (the owner is then
// handed the caller's memory, as with a write larger than the cache);
// anything else is buffered as before. 0 (the default) buffers every write
// that fits. Each call then starts at the run's start plus whole units
// or whole cache sizes, so with a size that is a whole number of units the
// runs begin where they would without it. 22 for a NULL cache.
int write_cache_set_direct_unit(write_cache_t* cache, uint64_t unit);

// As write_cache_create.
int read_ahead_cache_create(uint64_t size, read_ahead_fill_cb_t read_cb, void* context,
                            read_ahead_cache_t** out);
// The same reading `ahead` windows ahead on a thread of its own while the
// current one is served (0: as read_ahead_cache_create; above
// PGN_READ_PIPE_MAX_AHEAD: 22). Its memory is (ahead + 1) x size bytes,
// taken at the first fill. The callback is asked for exactly the windows
// the serial cache asks for while reads go forward without a gap (each at
// the previous one's end); a read anywhere else stops the read-ahead and
// starts it again there. The results of every call are those of the serial
// cache; the callback may just have been asked for windows no read came to.
int read_ahead_cache_create_ahead(uint64_t size, int ahead, read_ahead_fill_cb_t read_cb,
                                  void* context, read_ahead_cache_t** out);
// Stops the read-ahead (waiting for a fill in progress), then frees
// buffers, context and record; 22 for NULL.
int read_ahead_cache_destroy(read_ahead_cache_t* cache);
// As write_cache_resize (any size above 0); the window is kept, cut to the
// new size when it no longer fits. A cache that reads ahead drops its
// window and its read-ahead instead: the next read fills anew.
int read_ahead_cache_resize(read_ahead_cache_t* cache, uint64_t size);
// Reads `len` bytes at `offset` into `dst`, from the window or by filling
// a new window of `size` bytes at `offset`; a read larger than the cache
// bypasses it. *bytes_read says how many bytes arrived (fewer at the end
// of the image, where the answer is 0 with what there was; once a fill
// found the end, reads from there on answer 0 at once, whatever their
// length). 22 for a NULL argument and otherwise for `len` 0; a failing
// fill is returned at once with the bytes copied before it counted, and
// empties the window. A cache that reads ahead answers 12 when its windows
// or its thread cannot be had (nothing is read then).
int read_ahead_cache_read_gp(read_ahead_cache_t* cache, void* dst, uint64_t offset, uint64_t len,
                             uint64_t* bytes_read);
// Drops or trims the window after [offset, offset + len) was written (and
// the windows read ahead, which may hold the old bytes). NULL does nothing.
void read_ahead_cache_invalidate(read_ahead_cache_t* cache, uint64_t offset, uint64_t len);

#endif  // KORVANE_PLUGIN_BRIDGE_PGNRACACHE_H_
