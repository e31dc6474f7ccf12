/*
 * Puts the store's disk array calls on top of Halvex's, adding statistics and this layer's error
 * numbers. Calls that do counted I/O go through accounted(), which makes an iostat, runs the
 * Halvex call held in a lambda and ends in zn_disk_array_account; the buffered disk arrays end
 * there too. Block transfers also name a site, which is added to the error stack on failure.
 * Rename and sync only have their error number set, and the getters forward directly.
 */
#include "zarnel/base/zn_disk_array.h"

#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"

namespace {

// One accounted call: its own counters on the stack, so concurrent calls
// never share them.
template <typename Call>
u64 accounted(zn_statistics* s, log_object* log, const char* site, u64* growth_bytes, Call call) {
  iostat io;
  iostat_initialise(&io);
  // The lambda runs as an argument, so Halvex has finished with io before the accounting reads and
  // finalises it.
  return zn_disk_array_account(s, log, &io, call(&io), site, growth_bytes);
}

}  // namespace

// Takes an initialised iostat and finalises it, so the caller must not use it afterwards. es is
// the result of the finished call and comes back with its error number set. The statistics,
// growth_bytes and site may each be null, which skips that step.
u64 zn_disk_array_account(zn_statistics* s, log_object* log, iostat* io, u64 es, const char* site,
                          u64* growth_bytes) {
  // Counted whatever the outcome: a failed transfer still moved bytes.
  if (s != nullptr) zn_statistics_add_file_counters(s, log, io);
  // Assigned, not added to, and set on failure as well, so growth made before an error is still
  // reported. A caller that wants a total must add up the values itself.
  if (growth_bytes != nullptr) *growth_bytes = static_cast<u64>(iostat_get_extend_bytes(io));
  // Must come after both uses above, since they read the counters out of io.
  iostat_finalise(io);
  // The site goes after Halvex's lines, so it is the stack's last line.
  if (es != 0 && site != nullptr) es_add(es, "Internal reference #%s.", site);
  return zn_wrap_set_error_number(es, 1);
}

// out and created are written on success only, so a caller's pointer keeps its old value when the
// open fails. created may be null, out may not.
u64 zn_disk_array_open(zn_statistics* s, log_object* log, hx_disk_array** out, const char* affinity,
                       const char* name, const char* extension, u32 max_file_count,
                       u64 blocks_per_run, u32 block_size, u32 growth, u8 flags, bool* created) {
  hx_disk_array* opened = nullptr;
  bool made = false;
  const u64 es = accounted(s, log, nullptr, nullptr, [&](iostat* io) {
    // Only the ZN_DISK_ARRAY_DIRECT bit of flags is looked at; other bits have no effect here.
    return hx_disk_array_open(&opened, affinity, name, extension, max_file_count, 0, blocks_per_run,
                              block_size, growth, (flags & ZN_DISK_ARRAY_DIRECT) != 0, io, &made,
                              log);
  });
  if (es != 0) {
    // Halvex closes a half-open array itself; this covers one it handed out
    // beside an error all the same, so nothing half-open ever escapes.
    if (opened != nullptr) {
      // The close goes through its own accounting, so its I/O is counted too. Its error is freed
      // because the caller gets the error from the open, which is the cause.
      const u64 close_es = zn_disk_array_close(s, log, opened);
      if (close_es != 0) es_free(close_es);
    }
    return es;
  }
  *out = opened;
  if (created != nullptr) *created = made;
  return 0;
}

// A null array counts as closed already: it returns 0 before any statistics are touched, so
// cleanup code may call this for an array that was never opened.
u64 zn_disk_array_close(zn_statistics* s, log_object* log, hx_disk_array* array) {
  if (array == nullptr) return 0;
  return accounted(s, log, nullptr, nullptr,
                   [&](iostat* io) { return hx_disk_array_close(array, io, log); });
}

u64 zn_disk_array_create(zn_statistics* s, log_object* log, const char* affinity, const char* name,
                         const char* extension, u32 file_count, u64 blocks_per_run, u32 block_size,
                         u64 growth, u64* growth_bytes) {
  // Halvex's call takes this output, but the value is dropped: callers learn of success or failure
  // only.
  bool made = false;
  return accounted(s, log, nullptr, growth_bytes, [&](iostat* io) {
    return hx_disk_array_create(affinity, name, extension, io, file_count, blocks_per_run,
                                block_size, growth, &made, log);
  });
}

// The answer arrives through exists, while the return value tells only whether the check itself
// failed. Test the return value before using the answer.
u64 zn_disk_array_exists(zn_statistics* s, log_object* log, const char* name, const char* extension,
                         u32 file_count, bool* exists) {
  return accounted(s, log, nullptr, nullptr, [&](iostat* io) {
    return hx_disk_array_exists(name, extension, file_count, io, exists);
  });
}

u64 zn_disk_array_delete(zn_statistics* s, log_object* log, const char* name, const char* extension,
                         u32 file_count) {
  return accounted(s, log, nullptr, nullptr, [&](iostat* io) {
    return hx_disk_array_delete(name, extension, file_count, io, log);
  });
}

// Halvex's rename takes no iostat, so there is nothing to count and no statistics parameter; only
// the error number is set.
u64 zn_disk_array_rename(const char* old_name, const char* new_name, const char* extension,
                         u32 file_count) {
  return zn_wrap_set_error_number(hx_disk_array_rename(old_name, new_name, extension, file_count),
                                  1);
}

// short_read must not be null. It is cleared on error, so it means something only when the result
// is 0; then true says the file ended early and the rest of the buffer reads as zeros.
u64 zn_disk_array_read_blocks(zn_statistics* s, log_object* log, hx_disk_array* array, void* buffer,
                              bool* short_read, u64 first, u64 count) {
  bool was_short = true;  // a file that ends early reads as zeros, flagged
  // Filled in by Halvex and not passed on; callers work with short_read instead.
  u64 bytes = 0;
  const u64 es = accounted(s, log, "B3A41DE0", nullptr, [&](iostat* io) {
    return hx_disk_array_read_blocks(array, io, first, count, &was_short, buffer, &bytes);
  });
  *short_read = es == 0 && was_short;
  return es;
}

// Reads a span inside a block, given by offset and length, where zn_disk_array_read_blocks counts
// whole blocks. short_read follows the same rule: false on error.
u64 zn_disk_array_read_in_block(zn_statistics* s, log_object* log, hx_disk_array* array,
                                void* buffer, u64 length, u64 block, u32 offset, bool* short_read) {
  bool was_short = true;
  const u64 es = accounted(s, log, "495C349B", nullptr, [&](iostat* io) {
    return hx_disk_array_read_in_block(array, io, block, offset, &was_short, buffer, length);
  });
  *short_read = es == 0 && was_short;
  return es;
}

u64 zn_disk_array_write_blocks(zn_statistics* s, log_object* log, hx_disk_array* array,
                               const void* data, u64 first, u64 count, u64* growth_bytes) {
  return accounted(s, log, "164B8B93", growth_bytes, [&](iostat* io) {
    return hx_disk_array_write_blocks(array, io, first, count, data);
  });
}

// Has no growth output, unlike zn_disk_array_write_blocks; the call's counters still reach the
// statistics.
u64 zn_disk_array_write_in_block(zn_statistics* s, log_object* log, hx_disk_array* array,
                                 const void* data, u64 length, u64 block, u32 offset) {
  return accounted(s, log, "675DC012", nullptr, [&](iostat* io) {
    return hx_disk_array_write_in_block(array, io, block, offset, data, length);
  });
}

// As with zn_disk_array_write_in_block, growth is not reported back to the caller.
u64 zn_disk_array_clear_blocks(zn_statistics* s, log_object* log, hx_disk_array* array, u64 first,
                               u64 count) {
  return accounted(s, log, "F516478D", nullptr, [&](iostat* io) {
    return hx_disk_array_clear_blocks(array, io, first, count, true);
  });
}

u64 zn_disk_array_truncate(zn_statistics* s, log_object* log, hx_disk_array* array, u64 block_count,
                           u64* removed) {
  // Starts at 0 so that removed gets a defined value even if the truncation fails before Halvex
  // sets it.
  u64 lost = 0;
  const u64 es = accounted(s, log, nullptr, nullptr, [&](iostat* io) {
    return hx_disk_array_truncate(array, io, block_count, &lost);
  });
  // Written on failure as well, unlike short_read in the reads, which is forced to false then.
  if (removed != nullptr) *removed = lost;
  return es;
}

// Neither counted nor given a site line; zn_buffered_disk_array_sync does add one on failure.
u64 zn_disk_array_sync(hx_disk_array* array) {
  return zn_wrap_set_error_number(hx_disk_array_sync(array), 1);
}

// The size in bytes; zn_disk_array_get_block_count gives the count in blocks.
u64 zn_disk_array_get_size(hx_disk_array* array) { return hx_disk_array_get_byte_size(array); }

u64 zn_disk_array_get_block_count(hx_disk_array* array) {
  return hx_disk_array_get_block_count(array);
}

const char* zn_disk_array_get_name(const hx_disk_array* array) {
  return hx_disk_array_get_name(array);
}

// Returns the capacity, a separate Halvex figure from the one behind
// zn_disk_array_get_block_count, so the two must not be swapped for one another.
u64 zn_disk_array_get_file_blocks(hx_disk_array* array) {
  return hx_disk_array_get_capacity(array);
}

char* zn_disk_array_get_block_location(const hx_disk_array* array, u64 block, u64* byte_offset) {
  return hx_disk_array_get_block_location(array, block, byte_offset);
}
