// Link-only stand-ins for the block-store bridge and image-cache wrappers
// while their definitions are written elsewhere: each answers "operation
// not supported" (2060016) and touches nothing, so the data-mover road
// links and runs. This file goes away when the real wrappers arrive.
#include "plugin/common/pgn_error.h"
#include "plugin/stspi/pgn_bridge_calls.h"

// With no return value it cannot report anything: the image is left as it came, and a caller first
// learns of the refusal from the PGN_ENOTSUP of ostMivoConnect or another call that returns a
// status.
void ostMivoInitialize(pgn_image_t*, uint64_t) {}
void ostMivoFinalize(pgn_image_t*) {}
int ostMivoFinishBlob(pgn_image_t*) { return PGN_ENOTSUP; }
int ostMivoConnect(pgn_image_t*) { return PGN_ENOTSUP; }
int ostMivoDisconnect(pgn_image_t*) { return PGN_ENOTSUP; }
int ostMivoRead(pgn_image_t*, void*, void*, uint64_t, uint64_t, uint64_t* bytes_read) {
  // The count is cleared along with the refusal, so a caller that adds it up without looking at
  // the status sees no bytes moved. A null pointer is accepted and skipped.
  if (bytes_read != nullptr) *bytes_read = 0;
  return PGN_ENOTSUP;
}
int ostMivoWrite(pgn_image_t*, const void*, uint64_t, uint64_t, uint64_t* written) {
  if (written != nullptr) *written = 0;
  return PGN_ENOTSUP;
}
int ostMivoIncludeInImage(pgn_image_t*, uint64_t, uint64_t, pgn_image_t*, uint64_t,
                          uint64_t* included) {
  if (included != nullptr) *included = 0;
  return PGN_ENOTSUP;
}
int ostMivoReserveLsu(pgn_image_t*, uint64_t, int) { return PGN_ENOTSUP; }

int ostWriteCacheCreate(uint64_t, write_cache_flush_cb_t, void*, write_cache_t** out) {
  // A refused create still sets the result to null, so the caller is not left with an
  // uninitialised cache pointer that it might later use or destroy.
  if (out != nullptr) *out = nullptr;
  return PGN_ENOTSUP;
}
// Refuses whatever it is given, a null cache included, so cleanup code that checks this status
// gets PGN_ENOTSUP rather than success.
int ostWriteCacheDestroy(write_cache_t*) { return PGN_ENOTSUP; }
int ostWriteCacheAppend(write_cache_t*, const void*, uint64_t) { return PGN_ENOTSUP; }
int ostWriteCacheResize(write_cache_t*, uint64_t) { return PGN_ENOTSUP; }
int ostWriteCacheWrite(write_cache_t*, const void*, uint64_t, uint64_t) { return PGN_ENOTSUP; }
int ostWriteCacheFlush(write_cache_t*) { return PGN_ENOTSUP; }
int ostReadAheadCacheCreate(uint64_t, read_ahead_fill_cb_t, void*, read_ahead_cache_t** out) {
  if (out != nullptr) *out = nullptr;
  return PGN_ENOTSUP;
}
int ostReadAheadCacheDestroy(read_ahead_cache_t*) { return PGN_ENOTSUP; }
int ostReadAheadCacheResize(read_ahead_cache_t*, uint64_t) { return PGN_ENOTSUP; }
int ostReadAheadCacheRead(read_ahead_cache_t*, void*, uint64_t, uint64_t, uint64_t* bytes_read) {
  if (bytes_read != nullptr) *bytes_read = 0;
  return PGN_ENOTSUP;
}
