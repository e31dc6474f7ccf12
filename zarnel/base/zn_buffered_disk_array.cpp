/*
 * Forwards the store's buffered disk array calls to Halvex and turns the results into this layer's
 * errors. Reads and writes go through accounted(), which lends Halvex a fresh iostat and passes it
 * with the result to zn_disk_array_account for counting, the site line and the error number. Sync
 * has no iostat, so it adds its site line and error number itself. The remaining calls pass
 * straight through.
 */
#include "zarnel/base/zn_buffered_disk_array.h"

#include "halvex/disk/hx_buffered_disk_array.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_wrap.h"

// Callers' flags are handed to Halvex unconverted, so the two sets of values must agree. If either
// side is renumbered, the build stops here.
static_assert(int{ZN_BUFFERED_DISK_ARRAY_PAD} == int{HX_BUFFERED_DISK_ARRAY_PAD});
static_assert(int{ZN_BUFFERED_DISK_ARRAY_READ_AHEAD} == int{HX_BUFFERED_DISK_ARRAY_CACHE});

namespace {

// Runs one transfer with counters of its own. The iostat is finalised inside
// zn_disk_array_account, so it must not be finalised again here.
template <typename Call>
u64 accounted(zn_statistics* s, log_object* log, const char* site, u64* growth_bytes, Call call) {
  iostat io;
  iostat_initialise(&io);
  // The transfer runs while the arguments are evaluated, so its counters are complete before
  // zn_disk_array_account starts to read them.
  return zn_disk_array_account(s, log, &io, call(&io), site, growth_bytes);
}

}  // namespace

hx_buffered_disk_array* zn_buffered_disk_array_create(hx_disk_array* array, u32 buffer_count,
                                                      u32 buffer_size) {
  return hx_buffered_disk_array_create(array, buffer_count, buffer_size);
}

void zn_buffered_disk_array_destroy(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_destroy(buffered);
}

void zn_buffered_disk_array_set_padding(hx_buffered_disk_array* buffered, const void* sequence,
                                        u32 length) {
  hx_buffered_disk_array_set_padding(buffered, sequence, length);
}

// short_read must not be null, as it is written on every path. It is false whenever an error is
// returned, so a caller has to test the result first: false alone does not mean a full read.
u64 zn_buffered_disk_array_read_blocks(zn_statistics* s, log_object* log,
                                       hx_buffered_disk_array* buffered, u8 flags, void* buffer,
                                       bool* short_read, u64 first, u32 count) {
  bool was_short = true;  // a file that ends early reads as zeros, flagged
  const u64 es = accounted(s, log, "34B6FCA8", nullptr, [&](iostat* io) {
    return hx_buffered_disk_array_read_blocks(buffered, io, flags, first, count, &was_short,
                                              buffer);
  });
  *short_read = es == 0 && was_short;
  return es;
}

// growth_bytes may be null; otherwise it is set even when the write fails.
u64 zn_buffered_disk_array_write_blocks(zn_statistics* s, log_object* log,
                                        hx_buffered_disk_array* buffered, u8 flags,
                                        const void* data, u64 first, u32 count, u64* growth_bytes) {
  return accounted(s, log, "DE1AFA2D", growth_bytes, [&](iostat* io) {
    return hx_buffered_disk_array_write_blocks(buffered, io, flags, first, count, data);
  });
}

u64 zn_buffered_disk_array_write_pieces(zn_statistics* s, log_object* log,
                                        hx_buffered_disk_array* buffered, u8 flags, u64 first,
                                        const zn_buffered_disk_array_piece* pieces, u32 piece_count,
                                        u64* growth_bytes) {
  // The piece type is an alias of Halvex's own, so the array can be passed on without copying or
  // converting it.
  return accounted(s, log, "6791813E", growth_bytes, [&](iostat* io) {
    return hx_buffered_disk_array_write_pieces(buffered, io, flags, first, pieces, piece_count);
  });
}

u64 zn_buffered_disk_array_sync(log_object* log, hx_buffered_disk_array* buffered) {
  (void)log;  // nothing to log: the failure is the caller's to report
  u64 es = hx_buffered_disk_array_sync(buffered);
  // Added before the error number is set, the same order as in zn_disk_array_account.
  if (es != 0) es_add(es, "Internal reference #45A5A1DC.");
  return zn_wrap_set_error_number(es, 1);
}

u64 zn_buffered_disk_array_get_memory_size(hx_buffered_disk_array* buffered) {
  return hx_buffered_disk_array_get_memory_size(buffered);
}

void zn_buffered_disk_array_drop_read_ahead(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_drop_read_ahead(buffered);
}

// Answers with Halvex's capacity, as zn_disk_array_get_file_blocks does for a plain array.
u64 zn_buffered_disk_array_get_file_blocks(hx_buffered_disk_array* buffered) {
  return hx_buffered_disk_array_get_capacity(buffered);
}
