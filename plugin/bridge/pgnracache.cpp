#include "plugin/bridge/pgnracache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plugin/bridge/pgn_read_pipe.h"
#include "plugin/common/pgn_log.h"

namespace {

constexpr const char* kReadFn = "read_ahead_cache_read_gp";

long long ll(uint64_t v) { return static_cast<long long>(v); }

// The record, zeroed, with a buffer of `size` bytes; NULL leaves nothing
// allocated.
template <typename Cache>
Cache* allocate_cache(uint64_t size) {
  if (size > SIZE_MAX) return nullptr;
  auto* c = static_cast<Cache*>(calloc(1, sizeof(Cache)));
  if (c == nullptr) return nullptr;
  c->buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
  if (c->buffer == nullptr) {
    free(c);
    return nullptr;
  }
  c->size = size;
  return c;
}

template <typename Cache>
int resize_buffer(Cache* c, uint64_t size) {
  if (size > SIZE_MAX) return ENOMEM;
  auto* b = static_cast<uint8_t*>(realloc(c->buffer, static_cast<size_t>(size)));
  if (b == nullptr) return ENOMEM;
  c->buffer = b;
  c->size = size;
  return 0;
}

// Copies behind the buffered bytes; the caller has checked that they fit.
void append_bytes(write_cache_t* c, const void* data, uint64_t len) {
  if (len == 0) return;
  memcpy(c->buffer + c->used, data, static_cast<size_t>(len));
  c->used += len;
  c->next_offset += len;
}

// Appends bytes that fit and flushes when they fill the buffer exactly.
int append_and_flush_when_full(write_cache_t* c, const void* data, uint64_t len) {
  append_bytes(c, data, len);
  return c->used == c->size ? write_cache_flush(c) : 0;
}

void empty_window(read_ahead_cache_t* c) {
  c->start_offset = 0;
  c->end_offset = 0;
  c->eof = 0;
  // A piped cache's window is the pipe's: given back, never read again.
  if (c->pipe != nullptr) {
    pgn_read_pipe_release(c->pipe);
    c->buffer = nullptr;
  }
}

// Fills the window at `offset`: on this thread into the cache's buffer, or
// from the pipe, which goes on from where the last window ended and starts
// afresh anywhere else.
int fill_window(read_ahead_cache_t* c, uint64_t offset, uint64_t* got) {
  *got = 0;
  if (c->pipe == nullptr) return c->read_cb(c->buffer, offset, c->size, c->context, got);
  if (!pgn_read_pipe_running(c->pipe) || pgn_read_pipe_next_offset(c->pipe) != offset) {
    c->buffer = nullptr;
    if (pgn_read_pipe_start(c->pipe, offset) != 0) return ENOMEM;
  }
  const uint8_t* data = nullptr;
  const int rc = pgn_read_pipe_take(c->pipe, &data, got);
  // The cache only ever reads from its window.
  c->buffer = const_cast<uint8_t*>(data);
  return rc;
}

void log_cache_line(const read_ahead_cache_t* c, uint64_t bytes_read) {
  PGN_LOG(PGN_LOG_TRACE, nullptr,
          "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n", kReadFn,
          ll(c->start_offset), ll(c->end_offset), ll(bytes_read), static_cast<unsigned>(c->eof));
}

int fail_read_cb(uint64_t offset, uint64_t len, int rc) {
  PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n", kReadFn,
          ll(offset), ll(len), rc);
  PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: retval=%d\n", kReadFn, rc);
  return rc;
}

}  // namespace

// ---- write cache ----------------------------------------------------------

int write_cache_create(uint64_t size, write_cache_flush_cb_t flush_cb, void* context,
                       write_cache_t** out) {
  if (out == nullptr) return EINVAL;
  *out = nullptr;
  if (size == 0 || flush_cb == nullptr) return EINVAL;
  auto* c = allocate_cache<write_cache_t>(size);
  if (c == nullptr) return ENOMEM;
  c->flush_cb = flush_cb;
  c->context = context;
  *out = c;
  return 0;
}

int write_cache_destroy(write_cache_t* cache) {
  if (cache == nullptr) return EINVAL;
  free(cache->buffer);
  free(cache->context);
  free(cache);
  return 0;
}

int write_cache_append(write_cache_t* cache, const void* data, uint64_t len) {
  if (cache == nullptr || cache->buffer == nullptr || data == nullptr || len == 0) return EINVAL;
  if (len > cache->size - cache->used) return EINVAL;
  append_bytes(cache, data, len);
  return 0;
}

int write_cache_resize(write_cache_t* cache, uint64_t size) {
  // Shrinking below what is buffered would drop bytes the host was told
  // were written.
  if (cache == nullptr || size == 0 || size < cache->used) return EINVAL;
  return resize_buffer(cache, size);
}

int write_cache_flush(write_cache_t* cache) {
  if (cache == nullptr) return EINVAL;
  if (cache->used == 0) return 0;
  int rc = cache->flush_cb(cache->buffer, cache->start_offset, cache->used, cache->context);
  if (rc != 0) return rc;
  cache->start_offset += cache->used;
  cache->used = 0;
  cache->next_offset = cache->start_offset;
  return 0;
}

int write_cache_write(write_cache_t* cache, const void* data, uint64_t offset, uint64_t len) {
  if (cache == nullptr || (data == nullptr && len > 0)) return EINVAL;
  const auto* bytes = static_cast<const uint8_t*>(data);

  if (offset != cache->next_offset) {
    if (cache->used > 0) {
      int rc = write_cache_flush(cache);
      if (rc != 0) return rc;
    }
    cache->start_offset = offset;
    cache->next_offset = offset;
  }

  // Nothing buffered and whole units: the copy would only gather what the
  // owner can take as it is.
  if (cache->used == 0 && cache->direct_unit != 0 && len != 0 && len % cache->direct_unit == 0) {
    int rc = cache->flush_cb(bytes, offset, len, cache->context);
    if (rc != 0) return rc;
    cache->start_offset = offset + len;
    cache->next_offset = offset + len;
    return 0;
  }

  if (len <= cache->size) {
    const uint64_t room = cache->size - cache->used;
    if (len <= room) return append_and_flush_when_full(cache, bytes, len);
    append_bytes(cache, bytes, room);
    int rc = write_cache_flush(cache);
    if (rc != 0) return rc;
    // The rest stays buffered even when it fills the buffer: the next
    // write or the close flushes it.
    append_bytes(cache, bytes + room, len - room);
    return 0;
  }

  // Larger than the cache: no copy, straight to the callback behind the run.
  int rc = write_cache_flush(cache);
  if (rc != 0) return rc;
  rc = cache->flush_cb(bytes, offset, len, cache->context);
  if (rc != 0) return rc;
  cache->start_offset = offset + len;
  cache->next_offset = offset + len;
  return 0;
}

int write_cache_set_direct_unit(write_cache_t* cache, uint64_t unit) {
  if (cache == nullptr) return EINVAL;
  cache->direct_unit = unit;
  return 0;
}

// ---- read-ahead cache -----------------------------------------------------

int read_ahead_cache_create(uint64_t size, read_ahead_fill_cb_t read_cb, void* context,
                            read_ahead_cache_t** out) {
  if (out == nullptr) return EINVAL;
  *out = nullptr;
  if (size == 0 || read_cb == nullptr) return EINVAL;
  auto* c = allocate_cache<read_ahead_cache_t>(size);
  if (c == nullptr) return ENOMEM;
  c->read_cb = read_cb;
  c->context = context;
  *out = c;
  return 0;
}

int read_ahead_cache_create_ahead(uint64_t size, int ahead, read_ahead_fill_cb_t read_cb,
                                  void* context, read_ahead_cache_t** out) {
  if (ahead == 0) return read_ahead_cache_create(size, read_cb, context, out);
  if (out == nullptr) return EINVAL;
  *out = nullptr;
  if (size == 0 || read_cb == nullptr || ahead < 0 || ahead > PGN_READ_PIPE_MAX_AHEAD) {
    return EINVAL;
  }
  auto* c = static_cast<read_ahead_cache_t*>(calloc(1, sizeof(read_ahead_cache_t)));
  if (c == nullptr) return ENOMEM;
  c->pipe = pgn_read_pipe_create(size, ahead, read_cb, context);
  if (c->pipe == nullptr) {
    free(c);
    return ENOMEM;
  }
  c->ahead = ahead;
  c->size = size;
  c->read_cb = read_cb;
  c->context = context;
  *out = c;
  return 0;
}

int read_ahead_cache_destroy(read_ahead_cache_t* cache) {
  if (cache == nullptr) return EINVAL;
  if (cache->pipe != nullptr) {
    // The thread goes before the context its fills use.
    pgn_read_pipe_destroy(cache->pipe);
  } else {
    free(cache->buffer);
  }
  free(cache->context);
  free(cache);
  return 0;
}

int read_ahead_cache_resize(read_ahead_cache_t* cache, uint64_t size) {
  if (cache == nullptr || size == 0) return EINVAL;
  if (cache->pipe != nullptr) {
    // The pipe's windows have one size: a new pipe takes the new one.
    pgn_read_pipe* pipe = pgn_read_pipe_create(size, cache->ahead, cache->read_cb, cache->context);
    if (pipe == nullptr) return ENOMEM;
    pgn_read_pipe_destroy(cache->pipe);
    cache->pipe = pipe;
    cache->buffer = nullptr;
    cache->size = size;
    empty_window(cache);
    return 0;
  }
  int rc = resize_buffer(cache, size);
  if (rc != 0) return rc;
  // A window longer than the new buffer would be served from past its end.
  if (cache->end_offset > cache->start_offset && cache->end_offset - cache->start_offset > size) {
    cache->end_offset = cache->start_offset + size;
    cache->eof = 0;
  }
  return 0;
}

int read_ahead_cache_read_gp(read_ahead_cache_t* cache, void* dst, uint64_t offset, uint64_t len,
                             uint64_t* bytes_read) {
  if (cache == nullptr || dst == nullptr || bytes_read == nullptr) return EINVAL;
  *bytes_read = 0;
  auto* out = static_cast<uint8_t*>(dst);

  if (cache->eof != 0 && offset >= cache->end_offset) {
    log_cache_line(cache, *bytes_read);
    return 0;
  }

  if (len > cache->size) {
    // The callback runs here now: the read-ahead ends first (the window
    // stays).
    if (cache->pipe != nullptr) pgn_read_pipe_stop(cache->pipe);
    int rc = cache->read_cb(out, offset, len, cache->context, bytes_read);
    if (rc != 0) return fail_read_cb(offset, len, rc);
    log_cache_line(cache, *bytes_read);
    return 0;
  }

  if (offset < cache->start_offset) {
    PGN_LOG(PGN_LOG_TRACE, nullptr,
            "%s: seeking backwards, offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, "
            "eof=%u\n",
            kReadFn, ll(offset), ll(cache->start_offset), ll(cache->end_offset), ll(len),
            static_cast<unsigned>(cache->eof));
    empty_window(cache);
  }
  if (len == 0) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: retval=%d\n", kReadFn, EINVAL);
    return EINVAL;
  }

  while (true) {
    PGN_LOG(PGN_LOG_TRACE, nullptr,
            "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n", kReadFn,
            ll(offset), ll(cache->start_offset), ll(cache->end_offset), ll(len),
            static_cast<unsigned>(cache->eof));
    if (offset >= cache->start_offset && offset < cache->end_offset) {
      uint64_t n = cache->end_offset - offset;
      if (n > len) n = len;
      memcpy(out, cache->buffer + (offset - cache->start_offset), static_cast<size_t>(n));
      *bytes_read += n;
      out += n;
      offset += n;
      len -= n;
      if (len == 0) break;
      if (cache->eof != 0) {
        log_cache_line(cache, *bytes_read);
        return 0;
      }
      continue;
    }
    uint64_t n = 0;
    int rc = fill_window(cache, offset, &n);
    if (rc != 0) {
      // The callback may have overwritten part of the buffer before it
      // failed: the old window no longer describes it.
      empty_window(cache);
      return fail_read_cb(offset, cache->size, rc);
    }
    cache->start_offset = offset;
    cache->end_offset = offset + n;
    cache->eof = n == 0 ? 1 : 0;
    if (n == 0) {
      log_cache_line(cache, *bytes_read);
      return 0;
    }
  }

  log_cache_line(cache, *bytes_read);
  return 0;
}

void read_ahead_cache_invalidate(read_ahead_cache_t* cache, uint64_t offset, uint64_t len) {
  if (cache == nullptr) return;
  // Windows read ahead may hold the bytes written over: they go.
  if (cache->pipe != nullptr && len > 0) pgn_read_pipe_stop(cache->pipe);
  const uint64_t end = offset + len;
  if (end <= (cache->start_offset > offset ? cache->start_offset : offset)) return;
  if (cache->end_offset > end || cache->end_offset <= offset) {
    empty_window(cache);
    return;
  }
  cache->end_offset = offset;
  cache->eof = 0;
}
