/*
 * Treats one file as an array of equal blocks and keeps two byte counts for it: the length, up to
 * which data is stored, and the allocation, the limit for transfers. A transfer checks the handle,
 * turns block numbers into a byte span, then does parallel file I/O; writes raise the counts.
 * Space must be allocated through the sizing calls first, since a span past the allocation is
 * refused. The counts are atomic but the file pointer is not, so opening, closing and
 * reconstructing must not run beside transfers.
 */
#include "halvex/disk/hx_array_file.h"

#include <cstring>
#include <new>

#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_pathname.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

constexpr u64 kScanBytes = 1048576;   // the last-non-zero scan reads this much at a time
constexpr u64 kScanAlignment = 4096;  // meets every direct alignment up to a page

// A programming error: asserted, and a code when a test handler returns.
u64 misuse(const char* message) {
  HX_FAIL("%s", message);
  return es_create(ES_INVALID_ARGUMENT, "%s", message);
}

// Builds the error without asserting, unlike misuse, since a bad block number can come from stored
// data and need not be a programming error. The added text reports the allocation in whole blocks.
u64 bad_span(const char* message, const hx_array_file* af, u64 block, u64 offset, u64 count,
             u64 bytes) {
  u64 es = es_create(ES_INVALID_ARGUMENT, "%s", message);
  es_add(es,
         "Block %lu, offset in block %lu, block count %lu, byte length %lu, block size %u, "
         "allocated blocks %lu.",
         block, offset, count, bytes, af->block_size, af->allocation.load() / af->block_size);
  return es;
}

u64 require_open(const hx_array_file* af) {
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return es_create(ES_INVALID_ARGUMENT, "NULL.");
  if (af->file == nullptr) return misuse("Array file not open.");
  return 0;
}

// The byte span of a transfer and its check against the allocation. With
// by_count the span is count whole blocks from `block`, else `bytes` bytes
// at block × block size + offset. Every product and sum is checked: block
// numbers reach here from stored data.
u64 span_of(const hx_array_file* af, u64 block, u64 offset, u64 count, u64 bytes, bool by_count,
            const char* overflow_text, u64* start, u64* length) {
  u64 bs = af->block_size;
  u64 at = 0, len = bytes, end = 0;
  if (by_count && __builtin_mul_overflow(count, bs, &len))
    return bad_span(overflow_text, af, block, offset, count, bytes);
  // Only the allocation limits the span, so offset and bytes may run past the end of the block.
  // With 4096-byte blocks, block 3, offset 100 and 50 bytes give a start of 12388 and an end of
  // 12438.
  if (__builtin_mul_overflow(block, bs, &at) || __builtin_add_overflow(at, offset, &at) ||
      __builtin_add_overflow(at, len, &end) || end > af->allocation.load())
    return bad_span("IO out of bounds.", af, block, offset, count, len);
  *start = at;
  *length = len;
  return 0;
}

// Raises an atomic word to at least `value`; the previous value.
u64 raise_to(std::atomic<u64>& word, u64 value) {
  u64 old = word.load();
  // A failed exchange reloads old, so the loop ends either when this call has raised the word or
  // when another thread has already taken it high enough.
  while (old < value && !word.compare_exchange_weak(old, value)) {
  }
  return old;
}

// The read step: the caller's flag is the permission for a short read.
u64 read_span(hx_array_file* af, iostat* s, u64 offset, u64 n, bool* short_read, void* buf) {
  // The permission must be saved first, because the same flag carries the answer back. On an error
  // the flag stays false.
  bool allowed = *short_read;
  *short_read = false;
  u8* out = static_cast<u8*>(buf);
  u64 got = 0;
  u64 es = hx_io_read_parallel_file(s, nullptr, 0, af->file, out, offset, n, &got);
  if (es != 0) return es;
  if (got >= n) return 0;
  // Missing bytes matter only below the known length. Reading 1024 bytes from the start of a
  // 700-byte file gets 700; nothing stored is missing, so the other 324 become zeros and no short
  // read is reported.
  bool before_length = offset + got < af->length.load();
  if (!allowed && before_length) {
    es = es_create(ES_GENERAL, "Internal reference #7A1F0C35.");
    es_add(es, "Short read.");
    return es;
  }
  std::memset(out + got, 0, n - got);
  *short_read = allowed && before_length;
  return 0;
}

// The write step: the length follows the bytes written.
u64 write_span(hx_array_file* af, iostat* s, u64 offset, u64 n, const void* buf) {
  u64 es =
      hx_io_write_parallel_file(s, nullptr, 0, af->file, static_cast<const u8*>(buf), offset, n);
  if (es != 0) {
    // A write that failed half-way may still have moved the end (the gap
    // fill): the file's own length keeps later reads honest.
    u64 real = 0;
    u64 ignored = hx_file_parallel_get_length(af->file, &real);
    if (ignored == 0) {
      raise_to(af->length, real);
      raise_to(af->allocation, real);
    } else {
      es_free(ignored);
    }
    return es;
  }
  // The previous value tells this call how much of the growth is its own. If writers ending at 200
  // and 300 both start from a length of 100 and the second raises first, it counts 200 bytes and
  // the other counts none.
  u64 old = raise_to(af->length, offset + n);
  raise_to(af->allocation, offset + n);
  if (offset + n > old) {
    iostat_add_extend(s, 1, offset + n - old);
    // Space that was allocated but unused now holds data, so the unused total falls by as much as
    // the length grew.
    iostat_add_unused_alloc(s, -static_cast<i64>(offset + n - old));
  }
  return 0;
}

// The answers of a file layer that places and reserves nothing.
bool is_unsupported(u64 es) {
  u32 code = es_code_or_zero(es);
  return code == ES_NOT_SUPPORTED || code == ES_NOT_CONFIGURED || code == FILE_UNSUPPORTED_CODE;
}

// Asks the file system for more allocation: only "no space" matters, a file
// system that reserves nothing is no failure.
u64 extend_allocation(hx_array_file* af, iostat* s, u64 target, u64 old) {
  u64 es = hx_io_extend_parallel_file(s, nullptr, 0, af->file, target, old);
  // Other errors are freed and become success, so the caller goes on to raise its allocation count
  // even though no space was reserved.
  if (es != 0 && es_code_or_zero(es) != ES_OUT_OF_SPACE) {
    es_free(es);
    es = 0;
  }
  return es;
}

// Both directories of a rename, each once.
u64 sync_rename_directories(const char* old_path, const char* new_path) {
  u64 es = file_sync_parent_directory(new_path);
  const char* a = std::strrchr(old_path, '/');
  const char* b = std::strrchr(new_path, '/');
  u64 la = a == nullptr ? 0 : static_cast<u64>(a - old_path);
  u64 lb = b == nullptr ? 0 : static_cast<u64>(b - new_path);
  // Directories are compared as text up to the last slash, length first: /d/a to /d/b needs one
  // sync, /d/a to /dd/b needs two. A failed first sync does not stop the second.
  if (la != lb || std::strncmp(old_path, new_path, la) != 0)
    es = es_merge(es, file_sync_parent_directory(old_path));
  return es;
}

bool all_zero(const u8* p, u64 n) {
  // Comparing the bytes with themselves shifted by one shows that each equals its neighbour, and
  // the first is known to be zero. For 0 0 5 the compare sees 0 0 against 0 5 and fails.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 hx_array_file_create(const char* path, u32 block_size, bool direct, bool open_now, iostat* s,
                         hx_array_file** out) {
  if (out == nullptr) return misuse("Passed NULL array file pointer.");
  *out = nullptr;
  if (block_size == 0) return es_create(ES_INVALID_ARGUMENT, "Block size 0.");
  hx_array_file* af = static_cast<hx_array_file*>(mb_allocate(sizeof(hx_array_file)));
  // The memory is raw, so the atomics must be constructed in place; hx_array_file_destroy calls
  // the destructor by hand to match.
  new (af) hx_array_file{};
  af->block_size = block_size;
  af->path = rope_create(path);
  af->file = nullptr;
  af->direct = false;
  // The guard marks must be set before the open, which checks them.
  hx_guard_set(af, HX_ARRAY_FILE_MAG1, HX_ARRAY_FILE_MAG2);
  if (open_now) {
    u64 es = hx_array_file_open(af, s, direct);
    if (es != 0) {
      // A failed open leaves no file in the handle, so this only releases it. The open error is
      // the one to report, and *out stays NULL.
      u64 ignored = hx_array_file_destroy(af, s, nullptr);
      if (ignored != 0) es_free(ignored);
      return es;
    }
  }
  *out = af;
  return 0;
}

bool hx_array_file_check(const hx_array_file* af, hx_check_strength strength) {
  (void)strength;
  return HX_GUARD_CHECK(af, HX_ARRAY_FILE_MAG1, HX_ARRAY_FILE_MAG2, "NULL.", "MAG1", "MAG2");
}

u64 hx_array_file_destroy(hx_array_file* af, iostat* s, log_object* lg) {
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return 0;
  // The close comes first because it still needs the path and the guard. The handle is freed even
  // when the close fails, so the caller must not use it again after an error.
  u64 es = af->file != nullptr ? hx_array_file_close(af, s, lg) : 0;
  rope_destroy(af->path);
  hx_guard_clear(af, HX_ARRAY_FILE_MAG1, HX_ARRAY_FILE_MAG2);
  af->~hx_array_file();
  mb_free(af);
  return es;
}

// ------------------------------------------------------------ open, close, files

u64 hx_array_file_open(hx_array_file* af, iostat* s, bool direct) {
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return es_create(ES_INVALID_ARGUMENT, "NULL.");
  if (af->file != nullptr) return misuse("Already open.");
  if (direct && !hx_array_file_direct_io_supported(af->block_size))
    return misuse("Direct IO unsupported.");
  af->direct = direct;
  const char* path = rope_cstr(af->path);
  // There is no FILE_CREATE among the flags: the file must already exist, for example from
  // hx_array_file_create_file.
  u64 flags = FILE_RDWR | FILE_BINARY | (direct ? FILE_DIRECT : FILE_UNBUFFERED);
  file_parallel* p = nullptr;
  u64 es = hx_io_open_parallel_file(s, nullptr, 0, path, flags, &p);
  if (es != 0) return es;
  u64 allocated = 0, size = 0;
  es = file_get_allocation(path, &allocated, &size);
  if (es != 0) {
    u64 ignored = hx_io_close_parallel_file(nullptr, 0, p);
    if (ignored != 0) es_free(ignored);
    return es;
  }
  // The handle takes the file only after both the open and the size query succeed, so a failure
  // before this leaves it closed with its counts untouched.
  af->file = p;
  af->length.store(size);
  af->allocation.store(allocated);
  iostat_add_unused_alloc(s, static_cast<i64>(allocated - size));
  return 0;
}

u64 hx_array_file_close(hx_array_file* af, iostat* s, log_object* lg) {
  (void)s;
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return 0;
  if (af->file == nullptr) return misuse("Array file is not open.");
  // A failed flush or sync means acknowledged bytes may be lost: the caller
  // must hear of it, so it goes into the result with everything after it.
  u64 es = hx_array_file_sync(af);
  bool reconstructed = false;
  u64 rebuilt = hx_array_file_reconstruct(af, nullptr, &reconstructed);
  if (rebuilt == 0) {
    if (reconstructed)
      hx_disk_log(lg, LOG_WARNING, "Successfully reconstructed \"%s\".", rope_cstr(af->path));
    // Length minus allocation is the negative of the unused space, so this takes out of the
    // statistics what the open and later calls put in.
    iostat_add_unused_alloc(s, static_cast<i64>(af->length.load() - af->allocation.load()));
  }
  es = es_merge(es, rebuilt);
  // The pointer is tested again because the reconstruction closes the old file, and a failed
  // reopen may leave nothing to close.
  if (af->file != nullptr) es = es_merge(es, hx_io_close_parallel_file(nullptr, 0, af->file));
  af->file = nullptr;
  af->length.store(0);
  return es;
}

bool hx_array_file_is_open(const hx_array_file* af) {
  return hx_array_file_check(af, HX_CHECK_LIGHT) && af->file != nullptr;
}

u64 hx_array_file_exists(hx_array_file* af, iostat* s, bool* exists) {
  *exists = false;
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return es_create(ES_INVALID_ARGUMENT, "NULL.");
  return hx_io_file_exists(s, nullptr, 0, rope_cstr(af->path), exists);
}

u64 hx_array_file_create_file(iostat* s, const char* path, u32 block_size, u64 block_count,
                              const char* affinity, log_object* lg) {
  u64 bytes = 0;
  // The product is checked before the disk is touched, so an oversized count leaves no file
  // behind.
  if (__builtin_mul_overflow(block_count, static_cast<u64>(block_size), &bytes)) {
    u64 es = es_create(ES_INVALID_ARGUMENT, "Block count too large.");
    es_add(es, "Block count %lu, block size %u.", block_count, block_size);
    return es;
  }
  rope* abs = pn_absolute_path(path);
  if (abs == nullptr) return es_create_errno("Error reading the working directory.");
  // This points into abs, which is why abs is released only at the very end.
  const char* full = rope_cstr(abs);
  u64 es = 0;
  if (affinity == nullptr) {
    es = hx_io_allocate_file(s, lg, 0, full, bytes, FT_FILE, false, 0, false);
  } else {
    file_object* f = nullptr;
    es = hx_io_open_file(
        s, lg, 0, full, FILE_CREATE | FILE_TRUNC | FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED, &f);
    if (es == 0) {
      u64 word = 0;
      // The affinity is taken as 8 raw bytes, not as a string, so a caller that passes one must
      // provide at least 8 readable bytes.
      std::memcpy(&word, affinity, 8);
      es = file_set_affinity(f, word);
      if (es != 0 && is_unsupported(es)) {
        hx_disk_log(lg, LOG_NOTICE, "File affinity not applied to \"%s\": %s", full,
                    es_message(es, 0));
        es_free(es);
        es = 0;
      }
      // The file is closed whether or not the affinity was accepted, and a close error counts as a
      // failure. The reservation below then works by path.
      es = es_merge(es, file_close(f));
    }
    if (es == 0) {
      // A file layer that reserves no space answers "unsupported": the
      // allocation stays bookkeeping, as without an affinity.
      es = file_extend_allocation(full, bytes);
      if (es != 0 && is_unsupported(es)) {
        hx_disk_log(lg, LOG_NOTICE, "Allocation not reserved for \"%s\": %s", full,
                    es_message(es, 0));
        es_free(es);
        es = 0;
      }
      if (es == 0) iostat_add_alloc_new(s, 1, bytes);
    }
  }
  // The parent directory holds the new name; without this sync a crash could lose the name
  // although the file itself was made.
  if (es == 0) es = file_sync_parent_directory(full);
  rope_destroy(abs);
  return es;
}

u64 hx_array_file_delete(hx_array_file* af) {
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return es_create(ES_INVALID_ARGUMENT, "NULL.");
  if (af->file != nullptr) return misuse("Array file open.");
  const char* path = rope_cstr(af->path);
  u64 es = hx_io_delete_file(nullptr, 0, path, rope_length(af->path), FT_FILE);
  // The removal is a change to the directory too, so it lasts through a crash only once the
  // directory is synced.
  if (es == 0) es = file_sync_parent_directory(path);
  return es;
}

u64 hx_array_file_rename(hx_array_file* af, iostat* s, const char* new_path) {
  (void)s;
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return es_create(ES_INVALID_ARGUMENT, "NULL.");
  // The old path is copied because the directory sync needs it after the rename, when the handle
  // may already name the new one.
  char* old_path = mb_strdup(rope_cstr(af->path));
  u64 es = hx_io_rename_array_file(nullptr, 0, af, new_path);
  if (es == 0) es = sync_rename_directories(old_path, new_path);
  mb_free(old_path);
  return es;
}

// ------------------------------------------------------------ transfers

u64 hx_array_file_read_blocks(hx_array_file* af, iostat* s, u64 first, u64 count, bool* short_read,
                              void* buf) {
  u64 es = require_open(af);
  u64 at = 0, n = 0;
  if (es == 0) es = span_of(af, first, 0, count, 0, true, "Read too large.", &at, &n);
  if (es != 0) {
    *short_read = false;
    return es;
  }
  return read_span(af, s, at, n, short_read, buf);
}

u64 hx_array_file_read_blocks_vector(hx_array_file* af, iostat* s, u64 first,
                                     const hx_array_file_vector* list, u64 entries,
                                     bool* short_read) {
  const bool allowed = *short_read;
  *short_read = false;
  if (entries == 0) return 0;
  u64 es = require_open(af);
  if (es != 0) return es;
  u64 total = 0;
  // The counts are summed first so that a bad list is refused whole, before any entry is read. On
  // overflow there is no total to report, so HX_NONE64 takes its place in the error.
  for (u64 i = 0; i < entries; ++i)
    if (__builtin_add_overflow(total, list[i].block_count, &total))
      return bad_span("Read too large.", af, first, 0, HX_NONE64, 0);
  u64 at = 0, n = 0;
  es = span_of(af, first, 0, total, 0, true, "Read too large.", &at, &n);
  for (u64 i = 0; es == 0 && i < entries; ++i) {
    // This product cannot overflow: span_of has already checked the sum of the counts times the
    // block size.
    u64 bytes = list[i].block_count * af->block_size;
    // read_span overwrites its flag, so each entry needs a fresh copy of the permission.
    bool flag = allowed;
    es = read_span(af, s, at, bytes, &flag, list[i].buffer);
    // A short entry ends the call with success; the buffers of later entries are not written.
    if (es == 0 && flag) {
      *short_read = true;
      break;
    }
    at += bytes;
  }
  return es;
}

u64 hx_array_file_read_in_block(hx_array_file* af, iostat* s, u64 block, u32 offset,
                                bool* short_read, void* buf, u64 length) {
  u64 es = require_open(af);
  u64 at = 0, n = 0;
  if (es == 0) es = span_of(af, block, offset, 0, length, false, "IO too long.", &at, &n);
  if (es != 0) {
    *short_read = false;
    return es;
  }
  return read_span(af, s, at, n, short_read, buf);
}

u64 hx_array_file_write_blocks(hx_array_file* af, iostat* s, u64 first, u64 count,
                               const void* buf) {
  u64 es = require_open(af);
  u64 at = 0, n = 0;
  if (es == 0) es = span_of(af, first, 0, count, 0, true, "IO too long.", &at, &n);
  if (es != 0) return es;
  return write_span(af, s, at, n, buf);
}

u64 hx_array_file_write_blocks_vector(hx_array_file* af, iostat* s, u64 first,
                                      const hx_array_file_vector* list, u64 entries) {
  if (entries == 0) return 0;
  u64 es = require_open(af);
  if (es != 0) return es;
  u64 total = 0;
  for (u64 i = 0; i < entries; ++i)
    if (__builtin_add_overflow(total, list[i].block_count, &total))
      return bad_span("IO too long.", af, first, 0, HX_NONE64, 0);
  u64 at = 0, n = 0;
  es = span_of(af, first, 0, total, 0, true, "IO too long.", &at, &n);
  for (u64 i = 0; es == 0 && i < entries; ++i) {
    u64 bytes = list[i].block_count * af->block_size;
    // The first failure ends the loop. Entries before it stay written and are already counted in
    // the length.
    es = write_span(af, s, at, bytes, list[i].buffer);
    at += bytes;
  }
  return es;
}

u64 hx_array_file_write_in_block(hx_array_file* af, iostat* s, u64 block, u32 offset,
                                 const void* buf, u64 length) {
  u64 es = require_open(af);
  u64 at = 0, n = 0;
  if (es == 0) es = span_of(af, block, offset, 0, length, false, "IO too long.", &at, &n);
  if (es != 0) return es;
  return write_span(af, s, at, n, buf);
}

u64 hx_array_file_zero_blocks(hx_array_file* af, iostat* s, u64 first, u64 count, bool extend) {
  u64 es = require_open(af);
  u64 at = 0, n = 0;
  if (es == 0) es = span_of(af, first, 0, count, 0, true, "IO too long.", &at, &n);
  // Zero blocks is a success, but only after the handle and the position have been checked.
  if (es != 0 || n == 0) return es;
  u64 new_length = 0;
  es = hx_io_zero_parallel_span(s, nullptr, 0, af->file, at, n, extend, &new_length);
  if (es != 0) return es;
  // Without extend both counts stay as they are; blocks past the length are given to readers as
  // zeros anyway.
  if (extend) {
    u64 old = raise_to(af->length, new_length);
    raise_to(af->allocation, new_length);
    if (new_length > old) {
      iostat_add_extend(s, 1, new_length - old);
      iostat_add_unused_alloc(s, -static_cast<i64>(new_length - old));
    }
  }
  return 0;
}

// ------------------------------------------------------------ sizes

u64 hx_array_file_resize_by(hx_array_file* af, iostat* s, i64 delta, bool use_fs) {
  u64 es = require_open(af);
  if (es != 0 || delta == 0) return es;
  const u64 bs = af->block_size;
  const u64 allocation = af->allocation.load();
  const u64 length = af->length.load();
  // Rounds down to whole blocks: with 4096-byte blocks an allocation of 10000 counts as 2, so a
  // delta of 1 gives 3 blocks or 12288 bytes.
  const u64 blocks = allocation / bs;
  u64 new_blocks = 0;
  if (delta < 0) {
    // Negating the lowest i64 would overflow, so one is added before the sign change and one after
    // it. For -3 this is -(-2) + 1 = 3.
    u64 less = static_cast<u64>(-(delta + 1)) + 1;
    new_blocks = less >= blocks ? 0 : blocks - less;
  } else if (__builtin_add_overflow(blocks, static_cast<u64>(delta), &new_blocks)) {
    return bad_span("Block delta too large.", af, blocks, 0, static_cast<u64>(delta), 0);
  }
  u64 new_bytes = 0;
  if (__builtin_mul_overflow(new_blocks, bs, &new_bytes))
    return bad_span("Block delta too large.", af, blocks, 0, static_cast<u64>(delta), 0);
  // With use_fs off only the allocation count changes, except that a cut below the length shortens
  // the file in either case.
  if (new_bytes > allocation && use_fs) {
    es = extend_allocation(af, s, new_bytes, allocation);
    if (es != 0) return es;
  } else if (new_bytes < allocation && new_bytes < length) {
    es = hx_io_set_parallel_file_length(s, nullptr, 0, af->file, new_bytes, 0);
    if (es != 0) return es;
    af->length.store(new_bytes);
  } else if (new_bytes < allocation && use_fs) {
    es = hx_io_shrink_parallel_file(s, nullptr, 0, af->file, new_bytes, allocation);
    if (es != 0) return es;
  }
  // The unused allocation is allocation − length: a cut below the length
  // takes both down, leaving nothing unused.
  const u64 new_length = af->length.load();
  // Reports unused space after the change minus unused space before. With 8 blocks allocated and 5
  // stored, a delta of -2 gives (6 - 5) - (8 - 5) = -2 blocks; a delta of -6 cuts both counts to 2
  // and gives 0 - 3 = -3.
  iostat_add_unused_alloc(
      s, static_cast<i64>(new_bytes - new_length) - static_cast<i64>(allocation - length));
  af->allocation.store(new_bytes);
  return 0;
}

u64 hx_array_file_set_allocation(hx_array_file* af, iostat* s, u64 count) {
  u64 es = require_open(af);
  if (es != 0) return es;
  u64 target = 0;
  if (__builtin_mul_overflow(count, static_cast<u64>(af->block_size), &target))
    return bad_span("Block delta too large.", af, count, 0, count, 0);
  const u64 length = af->length.load();
  const u64 allocation = af->allocation.load();
  // The stored data is the floor: unlike hx_array_file_resize_by, this does not cut the length,
  // and a count of 0 just drops the unused part. The target then need not be a multiple of the
  // block size.
  if (target < length) target = length;
  if (target > allocation) {
    es = extend_allocation(af, s, target, allocation);
  } else if (target < allocation) {
    es = hx_io_shrink_parallel_file(s, nullptr, 0, af->file, target, allocation);
  }
  if (es != 0) return es;
  iostat_add_unused_alloc(s, static_cast<i64>(target - allocation));
  af->allocation.store(target);
  return 0;
}

u64 hx_array_file_truncate(hx_array_file* af, iostat* s, u64 count) {
  u64 es = require_open(af);
  if (es != 0) return es;
  const u64 length = af->length.load();
  // A count above the whole stored blocks changes nothing. With 512-byte blocks and a length of
  // 1300, a count of 3 does nothing, while a count of 2 cuts the file to 1024.
  if (count > length / af->block_size) return 0;
  const u64 bytes = count * af->block_size;
  es = hx_io_set_parallel_file_length(s, nullptr, 0, af->file, bytes, 0);
  if (es != 0) return es;
  // Both counts end up equal, so all the unused space is taken off. This must come before the
  // stores, which overwrite the old allocation.
  iostat_add_unused_alloc(s, static_cast<i64>(length - af->allocation.load()));
  af->length.store(bytes);
  af->allocation.store(bytes);
  return 0;
}

u64 hx_array_file_trim_partial_block(hx_array_file* af, iostat* s, bool* cut, u64* bytes_cut) {
  *cut = false;
  *bytes_cut = 0;
  u64 stored = 0;
  bool whole = false;
  // The length is read afresh from the file, since the cut below is computed from it.
  u64 es = hx_array_file_refresh_length(af, &stored, &whole);
  if (es != 0 || whole) return es;
  const u64 length = af->length.load();
  const u64 bytes = stored * af->block_size;
  es = hx_io_set_parallel_file_length(s, nullptr, 0, af->file, bytes, 0);
  if (es != 0) return es;
  af->length.store(bytes);
  // The allocation stays, so the bytes cut off become unused space: 1300 bytes in 512-byte blocks
  // keep 1024 and give back 276.
  iostat_add_unused_alloc(s, static_cast<i64>(length - bytes));
  *cut = true;
  *bytes_cut = length - bytes;
  return 0;
}

u64 hx_array_file_refresh_length(hx_array_file* af, u64* stored_blocks, bool* whole) {
  if (stored_blocks == nullptr) return misuse("Passed NULL count pointer.");
  if (whole == nullptr) return misuse("Passed NULL complete pointer.");
  *stored_blocks = 0;
  *whole = false;
  u64 es = require_open(af);
  u64 length = 0;
  if (es == 0) es = hx_file_parallel_get_length(af->file, &length);
  if (es != 0) return es;
  // The length is stored, not raised, because the file may be shorter than the count says. The
  // allocation is only raised, which keeps it at or above the length.
  af->length.store(length);
  raise_to(af->allocation, length);
  *stored_blocks = length / af->block_size;
  *whole = length % af->block_size == 0;
  return 0;
}

u64 hx_array_file_find_last_nonzero_block(hx_array_file* af, iostat* s, i64 start, u64* block) {
  *block = HX_NONE64;
  u64 es = require_open(af);
  // A negative start is a success with HX_NONE64, the same answer as for a file with only zeros.
  if (es != 0 || start < 0) return es;
  const u64 bs = af->block_size;
  // Blocks at or past the length read as zeros: the scan starts at the last
  // block holding a byte of the file, which gives the same answer sooner.
  const u64 length = af->length.load();
  if (length == 0) return 0;
  u64 top = (length - 1) / bs;
  if (static_cast<u64>(start) < top) top = static_cast<u64>(start);
  // At least one block is read at a time, even when a block is larger than the scan size. With
  // 4096-byte blocks this is 256, so a scan down from block 299 reads blocks 44 to 299 and then 0
  // to 43.
  const u64 per_read = kScanBytes / bs > 0 ? kScanBytes / bs : 1;
  u8* buffer = static_cast<u8*>(mb_aligned_allocate(per_read * bs, kScanAlignment));
  u64 next = top + 1;  // one past the highest block not yet scanned
  while (next > 0) {
    u64 count = next < per_read ? next : per_read;
    u64 first = next - count;
    // Within the length, so within the allocation: no bounds to fail.
    bool short_read = false;
    // The flag is false so that a short read fails: its zero filling could hide stored data and
    // make the answer too low.
    es = read_span(af, s, first * bs, count * bs, &short_read, buffer);
    if (es != 0) break;
    for (u64 i = count; i > 0; --i) {
      if (!all_zero(buffer + (i - 1) * bs, bs)) {
        *block = first + i - 1;
        next = 0;
        break;
      }
    }
    if (*block != HX_NONE64) break;
    next = first;
  }
  mb_aligned_free(buffer);
  if (es != 0) *block = HX_NONE64;
  return es;
}

// ------------------------------------------------------------ durability

u64 hx_array_file_flush(hx_array_file* af) {
  u64 es = require_open(af);
  if (es != 0) return es;
  return hx_io_flush_parallel_file(nullptr, 0, af->file);
}

u64 hx_array_file_sync(hx_array_file* af) {
  u64 es = require_open(af);
  if (es != 0) return es;
  es = hx_io_flush_parallel_file(nullptr, 0, af->file);
  // The sync runs even after a failed flush, so whatever did reach the file is still made durable,
  // and both errors come back merged.
  return es_merge(es, hx_io_sync_parallel_file(nullptr, 0, af->file));
}

u64 hx_array_file_reconstruct(hx_array_file* af, iostat* s, bool* reconstructed) {
  *reconstructed = false;
  u64 es = require_open(af);
  if (es != 0) return es;
  es = hx_file_parallel_reconstruct(af->file, reconstructed);
  if (es != 0 || !*reconstructed) return es;
  // The new file sits at the path; the old handle still names the unlinked
  // one, and every later write must reach the new.
  u64 ignored = hx_io_close_parallel_file(nullptr, 0, af->file);
  if (ignored != 0) es_free(ignored);
  af->file = nullptr;
  // The new file is opened without FILE_DIRECT whatever the old handle used. The field must say
  // so, because hx_array_file_set_block_size goes by it.
  af->direct = false;
  es = hx_io_open_parallel_file(s, nullptr, 0, rope_cstr(af->path),
                                FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED, &af->file);
  if (es != 0) af->length.store(0);
  return es;
}

// ------------------------------------------------------------ queries

u64 hx_array_file_get_allocated_blocks(const hx_array_file* af) {
  if (require_open(af) != 0) return 0;
  return af->allocation.load() / af->block_size;
}

u64 hx_array_file_get_allocated_bytes(const hx_array_file* af) {
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return 0;
  // This also answers for a closed handle: closing resets the length but keeps the allocation
  // count.
  return af->allocation.load();
}

u64 hx_array_file_get_stored_blocks(const hx_array_file* af) {
  if (require_open(af) != 0) return 0;
  // A partial last block is not counted: 1300 bytes in 512-byte blocks give 2.
  return af->length.load() / af->block_size;
}

u64 hx_array_file_get_length(const hx_array_file* af) {
  if (require_open(af) != 0) return 0;
  return af->length.load();
}

u32 hx_array_file_get_block_size(const hx_array_file* af) {
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return 0;
  return af->block_size;
}

void hx_array_file_set_block_size(hx_array_file* af, u32 block_size) {
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return;
  if (block_size == 0 || (af->direct && !hx_array_file_direct_io_supported(block_size))) {
    HX_FAIL("Direct IO unsupported.");
    return;
  }
  // Both counts are kept in bytes and stay valid, but block numbers change their meaning: 8192
  // bytes are 2 blocks of 4096 or 16 of 512.
  af->block_size = block_size;
}

char* hx_array_file_get_name(const hx_array_file* af) {
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return mb_strdup("");
  // The caller owns the copy and releases it with mb_free, also the empty one returned for a bad
  // handle.
  return mb_strdup(rope_cstr(af->path));
}

u64 hx_array_file_get_disk_allocated_blocks(hx_array_file* af, u64* count) {
  *count = 0;
  if (!hx_array_file_check(af, HX_CHECK_LIGHT)) return es_create(ES_INVALID_ARGUMENT, "NULL.");
  u64 allocated = 0, size = 0;
  // Asks the file system by path, so no open file is needed. The answer can differ from the
  // handle's own allocation count, which may include space that was not reserved.
  u64 es = file_get_allocation(rope_cstr(af->path), &allocated, &size);
  if (es == 0) *count = allocated / af->block_size;
  return es;
}

u64 hx_array_file_get_direct_alignment(const hx_array_file* af) {
  if (!hx_array_file_check(af, HX_CHECK_LIGHT) || af->file == nullptr) return 0;
  return file_get_direct_alignment(hx_file_parallel_get_file(af->file));
}

bool hx_array_file_direct_io_supported(u32 block_size) {
  // Zero needs its own test, because its remainder is 0 and it would otherwise pass.
  return block_size != 0 && block_size % HX_ARRAY_FILE_DIRECT_UNIT == 0;
}
