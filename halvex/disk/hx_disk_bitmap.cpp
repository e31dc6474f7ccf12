/*
 * Keeps a bitmap on disk as runs of equal length, each in a block that ends with the MD5 digest of
 * its bits, and beside it a file with the number of set bits per run, under a digest of its own.
 * The number of stored runs is taken from the runs file, and the counts must fit it. Calls that
 * reach past the last run first append runs of the default value. Counts change in memory and go
 * to their file on flush, sync and close; an open that finds them damaged, or is told to,
 * recomputes them from the runs.
 */
#include "halvex/disk/hx_disk_bitmap.h"

#include <climits>
#include <cstring>
#include <vector>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_rope.h"

// Owns both paths, both open files and the block buffer. The caller must serialise calls, since
// reads, writes and extends all go through that one buffer.
struct hx_disk_bitmap {
  u32 mag1;                  // HX_DISK_BITMAP_MAG1
  u32 run_bytes;             // bytes of bits per run
  u32 block_size;            // run_bytes + the digest
  bool default_set;          // the value of every bit of an appended run
  rope* runs_path;           // "<name>.dat"
  rope* counts_path;         // "<name>_counts.dat"
  hx_array_file* runs;       // the runs file, NULL once closed
  file_object* counts_file;  // read-write while open, NULL otherwise
  // Lets write_counts_file see when a shorter image would leave an old tail behind.
  u64 counts_file_length;    // bytes the counts file holds
  // Never longer than the runs stored, which the stronger check asserts; a run with no entry
  // answers 0.
  std::vector<u64> counts;   // set bits per run, index = run
  // Holds the last block read, written or filled, and any later read, write or extend overwrites
  // it.
  u8* block;                 // one block, aligned to 512 (the caller serialises)
  u32 mag2;                  // HX_DISK_BITMAP_MAG2
};

namespace {

constexpr char RUNS_SUFFIX[] = ".dat";
constexpr char COUNTS_SUFFIX[] = "_counts.dat";
constexpr u64 BLOCK_ALIGNMENT = 512;

// ------------------------------------------------------------ names

// The two paths of a bitmap. The longest must fit a system path whole: a
// cut one would name another file.
u64 make_paths(const char* name, rope** runs_path, rope** counts_path) {
  HX_ASSERT(name != nullptr, "Disk bitmap name is NULL.");
  const u64 length = std::strlen(name);
  // The counts suffix is the longer of the two, so this limit covers both paths. It has 11
  // characters and its sizeof is 12, so with a PATH_MAX of 4096 a name may have 4084: 4084 + 11 =
  // 4095, leaving one byte for the terminator.
  if (length + sizeof COUNTS_SUFFIX - 1 > PATH_MAX - 1) {
    return es_create(ES_INVALID_ARGUMENT,
                     "Disk bitmap name too long (%lu characters, at most %lu).",
                     static_cast<unsigned long>(length),
                     static_cast<unsigned long>(PATH_MAX - sizeof COUNTS_SUFFIX));
  }
  *runs_path = rope_create_printf("%s%s", name, RUNS_SUFFIX);
  *counts_path = rope_create_printf("%s%s", name, COUNTS_SUFFIX);
  return 0;
}

// Frees the paths on every early return. create_object takes them over and sets the pointers to
// null, after which the destructor does nothing; copying is disabled because two owners would
// destroy the same rope twice.
struct Paths {
  rope* runs = nullptr;
  rope* counts = nullptr;
  Paths() = default;
  Paths(const Paths&) = delete;
  Paths& operator=(const Paths&) = delete;
  ~Paths() {
    if (runs != nullptr) rope_destroy(runs);
    if (counts != nullptr) rope_destroy(counts);
  }
  u64 make(const char* name) { return make_paths(name, &runs, &counts); }
};

// Compares the text before the last slash, nothing more: "d/a" and "./d/b" count as different,
// which costs the rename one extra directory sync.
bool same_directory(const rope* a, const rope* b) {
  const char* slash_a = std::strrchr(rope_cstr(a), '/');
  const char* slash_b = std::strrchr(rope_cstr(b), '/');
  const u64 length_a = slash_a == nullptr ? 0 : static_cast<u64>(slash_a - rope_cstr(a));
  const u64 length_b = slash_b == nullptr ? 0 : static_cast<u64>(slash_b - rope_cstr(b));
  return length_a == length_b && std::memcmp(rope_cstr(a), rope_cstr(b), length_a) == 0;
}

// ------------------------------------------------------------ blocks

void seal_block(u8* block, u32 run_bytes) { sf_md5_buffer(block, run_bytes, block + run_bytes); }

// Overwrites b->block. The default run gets a digest like any other, so read_block needs no
// special case for it.
void fill_default_block(hx_disk_bitmap* b) {
  std::memset(b->block, b->default_set ? 0xFF : 0x00, b->run_bytes);
  seal_block(b->block, b->run_bytes);
}

// The widening comes before the multiplication, so the product is not computed in 32 bits. A run
// of 64 bytes gives 512 or 0.
u64 default_count(const hx_disk_bitmap* b) { return b->default_set ? u64{b->run_bytes} * 8 : 0; }

// Entries skipped over by the resize start at 0.
void record_count(hx_disk_bitmap* b, u64 run, u64 count) {
  if (b->counts.size() <= run) b->counts.resize(run + 1, 0);
  b->counts[run] = count;
}

// The runs file decides how many runs there are; counts.size() only follows it.
u64 run_count(const hx_disk_bitmap* b) { return hx_array_file_get_stored_blocks(b->runs); }

// Runs [0, count) must have byte offsets, and a signed block delta, that do
// not overflow: a wrapped one would shrink the file instead of growing it.
u64 check_run_count(const hx_disk_bitmap* b, u64 count) {
  // A count of 0 passes here, so the count - 1 in the message cannot wrap.
  u64 bytes = 0;
  if (!__builtin_mul_overflow(count, u64{b->block_size}, &bytes) && count <= INT64_MAX) return 0;
  return es_create(ES_INVALID_ARGUMENT, "Disk bitmap \"%s\" has no run %lu.",
                   rope_cstr(b->runs_path), static_cast<unsigned long>(count - 1));
}

u64 check_run(const hx_disk_bitmap* b, u64 run) {
  // For the largest u64, run + 1 would wrap to 0 and pass as an empty bitmap. From INT64_MAX up,
  // run itself is passed and refused: a block holds at least the digest's 16 bytes, so the byte
  // length overflows.
  return check_run_count(b, run < INT64_MAX ? run + 1 : run);
}

// Makes the allocation reach run `last`.
u64 reserve(hx_disk_bitmap* b, iostat* s, u64 last) {
  // Grows by exactly what is missing: with 4 blocks allocated and last = 6, by 3. The cast to a
  // signed delta relies on the caller having checked the run number first.
  const u64 allocated = hx_array_file_get_allocated_blocks(b->runs);
  if (allocated > last) return 0;
  return hx_array_file_resize_by(b->runs, s, static_cast<i64>(last + 1 - allocated), true);
}

// Writes b->block as run `run`.
u64 write_block(hx_disk_bitmap* b, iostat* s, u64 run, u64* bytes_written) {
  u64 es = reserve(b, s, run);
  if (es != 0) return es;
  // Comparing the run count before and after tells an append from an overwrite. An append adds the
  // block and the 8 bytes of its count to the total, 536 for a block of 528; rewriting an existing
  // run adds nothing.
  const u64 before = run_count(b);
  es = hx_array_file_write_blocks(b->runs, s, run, 1, b->block);
  if (es != 0) return es;
  *bytes_written += (run_count(b) - before) * (u64{b->block_size} + 8);
  return 0;
}

// Appends default runs until there are `target`.
u64 extend_to(hx_disk_bitmap* b, u64 target, iostat* s, u64* bytes_written) {
  if (run_count(b) >= target) return 0;
  u64 es = check_run_count(b, target);
  // Reserves for all the new runs at once, so that write_block finds the room and does not resize
  // for each run.
  if (es == 0) es = reserve(b, s, target - 1);
  if (es != 0) return es;
  // Filled once for the whole loop, since write_block only reads the buffer.
  fill_default_block(b);
  while (run_count(b) < target) {
    const u64 run = run_count(b);
    es = write_block(b, s, run, bytes_written);
    if (es != 0) return es;
    // Recorded run by run after each write, so that an error midway leaves counts for the runs
    // that did get stored.
    record_count(b, run, default_count(b));
  }
  return 0;
}

// Reads block `run` into b->block and checks its digest.
u64 read_block(hx_disk_bitmap* b, iostat* s, u64 run) {
  bool short_read = true;  // reported below as corruption, not as a failed read
  const u64 es = hx_array_file_read_blocks(b->runs, s, run, 1, &short_read, b->block);
  if (es != 0) return es;
  // A short block and a wrong digest both become ES_DATA_CORRUPTION, while errors of the read
  // itself are returned unchanged. rebuild_counts depends on the difference: it resets a corrupt
  // run but gives up on a failed read.
  const char* fault = nullptr;
  if (short_read) {
    fault = "short read";
  } else {
    u8 digest[HX_DISK_BITMAP_DIGEST_BYTES];
    sf_md5_buffer(b->block, b->run_bytes, digest);
    if (std::memcmp(digest, b->block + b->run_bytes, sizeof digest) != 0)
      fault = "checksum mismatch";
  }
  if (fault == nullptr) return 0;
  return es_create(ES_DATA_CORRUPTION, "Disk bitmap \"%s\" run %lu is corrupt with \"%s\".",
                   rope_cstr(b->runs_path), static_cast<unsigned long>(run), fault);
}

void check_run_bitmap(const hx_disk_bitmap* b, const hx_bitmap_t* bits) {
  HX_ASSERT(bits != nullptr, "Bitmap is NULL.");
  // Import and export move run_bytes bytes between the bitmap and the block, so the sizes must be
  // equal.
  HX_ASSERT(hx_bitmap_get_byte_length(bits) == b->run_bytes, "Bitmap wrong size.");
}

// ------------------------------------------------------------ the counts file

// The counts file's bytes for these counts.
std::vector<u8> counts_image(const std::vector<u64>& counts) {
  // Each count takes 8 bytes, little-endian, and the digest of them all follows: 3 runs make 24 +
  // 16 = 40 bytes. With no counts the image is the digest of zero bytes, which is a valid file for
  // a bitmap without runs.
  std::vector<u8> image(counts.size() * 8 + HX_DISK_BITMAP_DIGEST_BYTES);
  for (size_t i = 0; i < counts.size(); ++i) hx_le_put64(&image[i * 8], counts[i]);
  sf_md5_buffer(image.data(), counts.size() * 8, &image[counts.size() * 8]);
  return image;
}

// Deletes any file at path (its failure ignored) and creates it holding the
// digest of no counts, synced.
u64 new_counts_file(const rope* path, iostat* s, log_object* log) {
  u64 es = hx_io_delete_file(log, 0, rope_cstr(path), rope_length(path), FT_FILE);
  if (es != 0) es_free(es);
  file_object* f = nullptr;
  es = hx_io_open_file(s, log, 0, rope_cstr(path),
                       FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY | FILE_UNBUFFERED, &f);
  if (es != 0) return es;
  const std::vector<u8> image = counts_image({});
  es = hx_io_write_file(s, log, 0, f, image.data(), image.size());
  if (es == 0) es = hx_io_sync_file(log, 0, f);
  // The file is closed after a failed write or sync too, and es_merge keeps both errors.
  es = es_merge(es, hx_io_close_file(log, 0, f));
  // The parent directory is synced so that the new name lasts as well as the contents.
  if (es == 0) es = file_sync_parent_directory(rope_cstr(path));
  return es;
}

u64 write_counts_file(hx_disk_bitmap* b, iostat* s, log_object* log) {
  HX_ASSERT(b->counts_file != nullptr, "Counts file not open.");
  const std::vector<u8> image = counts_image(b->counts);
  // The image is rewritten whole from the start, because its one digest covers every count.
  u64 es = hx_io_seek_file(s, log, 0, b->counts_file, 0, 0);
  if (es == 0) es = hx_io_write_file(s, log, 0, b->counts_file, image.data(), image.size());
  // Fewer counts than before (a truncate): the old tail goes, or the next
  // open would take the file for damaged.
  if (es == 0 && b->counts_file_length > image.size())
    es = file_set_length(b->counts_file, image.size());
  // Set only after success: if the cut failed, the old length stays and the next call tries the
  // cut again.
  if (es == 0) b->counts_file_length = image.size();
  return es;
}

// Repeats partial reads until n bytes are in. The end of the file is not an error here; the caller
// must compare got with n.
u64 read_fully(iostat* s, log_object* log, file_object* f, u8* buffer, u64 n, u64* got) {
  *got = 0;
  while (*got < n) {
    u64 part = 0;
    const u64 es = hx_io_read_file(s, log, 0, f, buffer + *got, n - *got, &part);
    if (es != 0) return es;
    if (part == 0) break;
    *got += part;
  }
  return 0;
}

// Loads the counts when the file is sound and holds one count per run.
// Otherwise returns the error to keep while the counts are rebuilt.
u64 load_counts(hx_disk_bitmap* b, iostat* s, log_object* log) {
  u64 length = 0;
  u64 es = hx_io_get_file_length(log, 0, b->counts_file, &length);
  if (es == 0) es = hx_io_seek_file(s, log, 0, b->counts_file, 0, 0);
  if (es != 0) {
    hx_disk_log(log, LOG_WARNING, "Bitmap counts file \"%s\" access error: %s.",
                rope_cstr(b->counts_path), es_text(es, ES_LAYOUT_LINE));
    return es;
  }
  b->counts_file_length = length;
  // The runs file bounds what is read: a counts file of any other length is
  // damaged or stale, and is never read whole.
  const u64 expected = run_count(b) * 8 + HX_DISK_BITMAP_DIGEST_BYTES;
  // With 5 runs only a file of 5 * 8 + 16 = 56 bytes qualifies.
  bool valid = length == expected;
  std::vector<u8> image;
  if (valid) {
    image.resize(length);
    u64 got = 0;
    es = read_fully(s, log, b->counts_file, image.data(), length, &got);
    if (es != 0) {
      hx_disk_log(log, LOG_WARNING, "Bitmap counts file \"%s\" access error: %s.",
                  rope_cstr(b->counts_path), es_text(es, ES_LAYOUT_LINE));
      return es;
    }
    u8 digest[HX_DISK_BITMAP_DIGEST_BYTES];
    // The subtraction cannot wrap, since the length was found equal to expected, which includes
    // the digest.
    sf_md5_buffer(image.data(), length - sizeof digest, digest);
    valid =
        got == length && std::memcmp(digest, &image[length - sizeof digest], sizeof digest) == 0;
    // A count past its run's bits passes the digest only if forged; owners
    // subtract counts from the bits per run.
    const u64 bits = u64{b->run_bytes} * 8;
    for (u64 i = 0; i < run_count(b) && valid; ++i) valid = hx_le_get64(&image[i * 8]) <= bits;
  }
  if (!valid) {
    hx_disk_log(log, LOG_WARNING, "Bitmap counts file \"%s\" corrupt.", rope_cstr(b->counts_path));
    return es_create(ES_DATA_CORRUPTION, "Bitmap counts file \"%s\" corrupt.",
                     rope_cstr(b->counts_path));
  }
  // The counts are taken over only after every check has passed, so a refused file leaves none of
  // its values behind.
  b->counts.resize(run_count(b));
  for (u64 i = 0; i < run_count(b); ++i) b->counts[i] = hx_le_get64(&image[i * 8]);
  return 0;
}

// ------------------------------------------------------------ object

hx_disk_bitmap* create_object(u32 run_bytes, bool default_set, Paths* paths) {
  // The parentheses zero the plain members, so runs and counts_file start as null. close_files
  // relies on that when an open stops halfway.
  auto* b = new hx_disk_bitmap();
  hx_guard_set(b, HX_DISK_BITMAP_MAG1, HX_DISK_BITMAP_MAG2);
  b->run_bytes = run_bytes;
  b->block_size = run_bytes + HX_DISK_BITMAP_DIGEST_BYTES;
  b->default_set = default_set;
  b->runs_path = paths->runs;
  b->counts_path = paths->counts;
  // Ownership has moved to the object; without this, the Paths destructor would destroy the same
  // ropes.
  paths->runs = paths->counts = nullptr;
  b->block = static_cast<u8*>(mb_aligned_allocate(b->block_size, BLOCK_ALIGNMENT));
  return b;
}

// Frees memory only, so close_files must have run before.
void destroy_object(hx_disk_bitmap* b) {
  mb_aligned_free(b->block);
  rope_destroy(b->runs_path);
  rope_destroy(b->counts_path);
  hx_guard_clear(b, HX_DISK_BITMAP_MAG1, HX_DISK_BITMAP_MAG2);
  delete b;
}

u64 sync_files(hx_disk_bitmap* b, iostat* s, log_object* log) {
  // The runs are flushed before the counts are written, and the first error stops the sequence: if
  // the flush fails, the counts file keeps its former contents and does not describe runs that
  // were not flushed.
  u64 es = hx_array_file_flush(b->runs);
  if (es == 0) es = write_counts_file(b, s, log);
  if (es == 0) es = hx_array_file_sync(b->runs);
  if (es == 0) es = hx_io_sync_file(log, 0, b->counts_file);
  return es;
}

// Recomputes every count from the runs. A run that fails its digest is
// written back with default bits: the counts must describe what a read
// will return.
u64 rebuild_counts(hx_disk_bitmap* b, iostat* s, log_object* log, u64* bytes_written) {
  b->counts.clear();
  hx_progress* progress = nullptr;
  if (log != nullptr) {
    progress = hx_progress_create(log, "Rebuilding bitmap count", run_count(b), nullptr);
    hx_progress_start(progress);
  }
  // One bitmap serves all the runs, because each import replaces its bits.
  hx_bitmap_t* scratch = hx_bitmap_create(u64{b->run_bytes} * 8);
  u64 es = 0;
  // The run count holds still during the loop, since a reset run is written over its own block and
  // appends nothing.
  for (u64 run = 0; run < run_count(b) && es == 0; ++run) {
    es = read_block(b, s, run);
    if (es == 0) {
      hx_bitmap_import_bytes(scratch, b->block, b->run_bytes);
      record_count(b, run, hx_bitmap_count(scratch));
    } else if (es_code(es) == ES_DATA_CORRUPTION) {
      hx_disk_log(log, LOG_WARNING,
                  "Corruption encountered while recalculating bitmap count. Reset bitmap run to "
                  "default. %s",
                  es_text(es, ES_LAYOUT_LINE));
      fill_default_block(b);
      // A successful reset clears the error and the loop goes on. If the write fails too, its text
      // is added to the corruption error, which then ends the loop.
      const u64 write_es = write_block(b, s, run, bytes_written);
      if (write_es == 0) {
        record_count(b, run, default_count(b));
        es_free(es);
        es = 0;
      } else {
        es_add(es, "%s", es_text(write_es, ES_LAYOUT_LINE));
        es_free(write_es);
      }
    }
    if (progress != nullptr) hx_progress_set_done(progress, run + 1);
  }
  hx_bitmap_destroy(scratch);
  if (es == 0) es = sync_files(b, s, log);
  // Counts for only some of the runs would make the others look empty, so none are kept.
  if (es != 0) b->counts.clear();
  if (progress != nullptr) {
    hx_progress_finish(progress, es);
    hx_progress_destroy(progress);
  }
  return es;
}

// Opens without FILE_CREATE, so a missing file is an error here; open_files answers it with a new
// file and a rebuild.
u64 open_counts_file(hx_disk_bitmap* b, iostat* s, log_object* log) {
  return hx_io_open_file(s, log, 0, rope_cstr(b->counts_path),
                         FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED, &b->counts_file);
}

u64 open_files(hx_disk_bitmap* b, bool direct, bool rebuild, iostat* s, log_object* log,
               bool* truncated, bool* counts_rebuilt, u64* bytes_written) {
  // The runs file. A torn last block is cut: it was never acknowledged.
  const bool go_direct = direct && hx_array_file_direct_io_supported(b->block_size);
  // Direct access is used only if the block size, digest included, supports it; otherwise the
  // request is dropped without an error.
  u64 es =
      hx_array_file_create(rope_cstr(b->runs_path), b->block_size, go_direct, true, s, &b->runs);
  if (es != 0) return es;
  const u64 alignment = hx_array_file_get_direct_alignment(b->runs);
  // create_object aligned the buffer before the file's needs were known. It holds nothing yet, so
  // it can be replaced without copying.
  if (alignment > BLOCK_ALIGNMENT) {
    mb_aligned_free(b->block);
    b->block = static_cast<u8*>(mb_aligned_allocate(b->block_size, alignment));
  }
  bool cut = false;
  u64 bytes_cut = 0;
  es = hx_array_file_trim_partial_block(b->runs, s, &cut, &bytes_cut);
  if (es != 0) return es;
  if (cut) {
    *truncated = true;
    rebuild = true;  // the stop was unclean: the counts may be stale
  }

  // The counts file: missing or unreadable is made anew and rebuilt.
  es = open_counts_file(b, s, log);
  // The first error is the one reported if no new file can be made either; the retry's own error
  // is dropped.
  if (es != 0) {
    u64 retry = new_counts_file(b->counts_path, s, log);
    if (retry == 0) retry = open_counts_file(b, s, log);
    if (retry != 0) {
      es_free(retry);
      es_add(es, "Error opening bitmap counts file \"%s\", unable to create new file.",
             rope_cstr(b->counts_path));
      return es;
    }
    es_free(es);
    es = 0;
    hx_disk_log(log, LOG_WARNING, "Error opening bitmap counts file \"%s\", new file created.",
                rope_cstr(b->counts_path));
    *bytes_written += HX_DISK_BITMAP_DIGEST_BYTES;
    // The new file holds only the digest of no counts.
    b->counts_file_length = HX_DISK_BITMAP_DIGEST_BYTES;
    rebuild = true;
  }
  // The reason the counts were refused is kept until the rebuild ends: it is merged into the error
  // if the rebuild fails and freed if it succeeds. A bitmap just created loads normally, since 0
  // runs call for 16 bytes and its file has them.
  u64 kept = rebuild ? 0 : load_counts(b, s, log);
  if (!rebuild && kept == 0) return 0;
  es = rebuild_counts(b, s, log, bytes_written);
  if (es != 0) return es_merge(kept, es);
  if (kept != 0) es_free(kept);
  if (counts_rebuilt != nullptr) *counts_rebuilt = true;
  return 0;
}

// keep_counts: the counts are the bitmap's and go to disk; otherwise (a
// failed open) the counts file is left as it was found.
u64 close_files(hx_disk_bitmap* b, bool keep_counts, iostat* s, log_object* log) {
  // Each later step runs even if an earlier one failed, so both files are closed and the errors
  // merged. The null checks let a half-opened object pass through.
  u64 es = 0;
  if (keep_counts && b->runs != nullptr && b->counts_file != nullptr) es = sync_files(b, s, log);
  if (b->runs != nullptr) es = es_merge(es, hx_array_file_destroy(b->runs, s, log));
  b->runs = nullptr;
  if (b->counts_file != nullptr) {
    es = es_merge(es, keep_counts
                          ? hx_io_truncate_and_close_file(
                                b->counts_file, b->counts.size() * 8 + HX_DISK_BITMAP_DIGEST_BYTES)
                          : hx_io_close_file(log, 0, b->counts_file));
  }
  b->counts_file = nullptr;
  return es;
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 hx_disk_bitmap_bits_per_run(u32 block_size) {
  // A block smaller than the digest has no room for bits and answers 0, where the subtraction
  // would wrap. A block of 4096 gives (4096 - 16) * 8 = 32640.
  return block_size < HX_DISK_BITMAP_DIGEST_BYTES
             ? 0
             : u64{block_size - HX_DISK_BITMAP_DIGEST_BYTES} * 8;
}

u64 hx_disk_bitmap_open_ex(const char* name, i64 run_bits, bool default_set, bool direct,
                           bool rebuild_counts, iostat* statistics, log_object* log,
                           hx_disk_bitmap** out, bool* created, bool* truncated,
                           bool* counts_rebuilt, u64* bytes_written) {
  HX_ASSERT(run_bits % 8 == 0, "run_length not byte aligned.");
  HX_ASSERT(run_bits >= 0 && run_bits <= HX_DISK_BITMAP_MAX_RUN_BITS, "run_length too large.");
  *out = nullptr;
  *created = false;
  *truncated = false;
  *bytes_written = 0;
  if (counts_rebuilt != nullptr) *counts_rebuilt = false;
  Paths paths;
  u64 es = paths.make(name);
  if (es != 0) return es;

  // The runs file alone decides whether the bitmap exists. If only the counts file is missing,
  // open_files makes it anew.
  bool exists = false;
  es = hx_io_file_exists(statistics, log, 0, rope_cstr(paths.runs), &exists);
  if (es != 0) return es;
  if (!exists) {
    // A separate total, because hx_disk_bitmap_create resets the one it is given.
    u64 written = 0;
    es = hx_disk_bitmap_create(name, statistics, log, &written);
    if (es != 0) {
      hx_disk_log(log, LOG_DEBUG, "Unable to create new disk bitmap file: %s",
                  es_text(es, ES_LAYOUT_LINE));
      // The caller gets ES_NOT_FOUND whatever stopped the creation; the real cause is only in the
      // debug log.
      es_free(es);
      return es_create(ES_NOT_FOUND, "File %s does not exist.", rope_cstr(paths.runs));
    }
    *created = true;
    *bytes_written += written;
  }

  // From here the object owns both paths, and destroy_object frees them.
  hx_disk_bitmap* b = create_object(static_cast<u32>(run_bits / 8), default_set, &paths);
  es = open_files(b, direct, rebuild_counts, statistics, log, truncated, counts_rebuilt,
                  bytes_written);
  if (es != 0) {
    // What failed is reported; closing what was opened adds nothing to it.
    const u64 close_es = close_files(b, false, statistics, log);
    if (close_es != 0) es_free(close_es);
    destroy_object(b);
    return es;
  }
  *out = b;
  return 0;
}

u64 hx_disk_bitmap_open(const char* name, i64 run_bits, bool default_set, bool direct,
                        iostat* statistics, log_object* log, hx_disk_bitmap** out, bool* created,
                        bool* truncated, u64* bytes_written) {
  // Asks for no rebuild, but one may still happen inside; this form passes null for
  // counts_rebuilt, so its caller is not told.
  return hx_disk_bitmap_open_ex(name, run_bits, default_set, direct, false, statistics, log, out,
                                created, truncated, nullptr, bytes_written);
}

void hx_disk_bitmap_check(const hx_disk_bitmap* bitmap, hx_check_strength strength) {
  if (!HX_GUARD_CHECK(bitmap, HX_DISK_BITMAP_MAG1, HX_DISK_BITMAP_MAG2, "Disk bitmap is NULL.",
                      "Disk bitmap MAG1.", "Disk bitmap MAG2."))
    return;
  // The guards are enough for the light check made by the other calls; the check below also needs
  // the runs file open.
  if (strength == HX_CHECK_LIGHT) return;
  HX_ASSERT(bitmap->counts.size() <= run_count(bitmap), "Disk bitmap counts past its runs.");
}

u64 hx_disk_bitmap_close(hx_disk_bitmap* bitmap, iostat* statistics, log_object* log) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  // The object is destroyed whatever the result, so the pointer must not be used again after an
  // error.
  const u64 es = close_files(bitmap, true, statistics, log);
  destroy_object(bitmap);
  return es;
}

// ------------------------------------------------------------ files by name

u64 hx_disk_bitmap_create(const char* name, iostat* statistics, log_object* log,
                          u64* bytes_written) {
  *bytes_written = 0;
  Paths paths;
  u64 es = paths.make(name);
  if (es != 0) return es;
  // The runs file comes first: if the process ends before the counts file is made, the next open
  // finds the runs and rebuilds the counts.
  es = hx_array_file_create_file(statistics, rope_cstr(paths.runs), 1, 0, nullptr, log);
  if (es == 0) es = new_counts_file(paths.counts, statistics, log);
  if (es == 0) *bytes_written = HX_DISK_BITMAP_DIGEST_BYTES;
  return es;
}

u64 hx_disk_bitmap_delete(const char* name) {
  Paths paths;
  u64 es = paths.make(name);
  if (es != 0) return es;
  // A process ended between the two creates (or the two deletes) leaves
  // one file of the pair: that half is cleared without complaint, or no
  // bitmap of the name could ever be made again. A name with neither file
  // is still an error, as callers expect.
  u64 runs = hx_io_delete_file(nullptr, 0, rope_cstr(paths.runs), rope_length(paths.runs), FT_FILE);
  u64 counts =
      hx_io_delete_file(nullptr, 0, rope_cstr(paths.counts), rope_length(paths.counts), FT_FILE);
  // Only ES_NOT_FOUND counts as missing; any other failure to delete one file is reported even if
  // the other was deleted.
  auto missing = [](u64 e) { return e != 0 && es_code(e) == ES_NOT_FOUND; };
  if (missing(runs) && counts == 0) {
    es_free(runs);
    runs = 0;
  } else if (missing(counts) && runs == 0) {
    es_free(counts);
    counts = 0;
  }
  es = es_merge(runs, counts);
  // Both files have the same name prefix and so the same directory; one sync covers them.
  return es_merge(es, file_sync_parent_directory(rope_cstr(paths.runs)));
}

u64 hx_disk_bitmap_exists(const char* name, iostat* statistics, log_object* log, bool* exists) {
  *exists = false;
  Paths paths;
  const u64 es = paths.make(name);
  if (es != 0) return es;
  // A counts file left without its runs file does not count as a bitmap.
  return hx_io_file_exists(statistics, log, 0, rope_cstr(paths.runs), exists);
}

u64 hx_disk_bitmap_rename(const char* old_name, const char* new_name, iostat* statistics,
                          log_object* log, bool strict, bool* renamed) {
  *renamed = false;
  Paths from, to;
  u64 es = from.make(old_name);
  if (es == 0) es = to.make(new_name);
  if (es != 0) return es;
  const rope* paths[4] = {from.runs, from.counts, to.runs, to.counts};
  bool present[4] = {};
  for (int i = 0; i < 4 && es == 0; ++i)
    es = hx_io_file_exists(statistics, log, 0, rope_cstr(paths[i]), &present[i]);
  if (es != 0) return es;
  const bool old_runs = present[0], old_counts = present[1];
  const bool new_runs = present[2], new_counts = present[3];

  // Only the same half in both places is a conflict. New runs with old counts is what an
  // interrupted rename leaves, and it goes through.
  if ((old_runs && new_runs) || (old_counts && new_counts)) {
    return es_create(ES_ALREADY_EXISTS, "Disk bitmaps [%s] and [%s] both exist.", old_name,
                     new_name);
  }
  // Strict refuses three states: old runs with no counts anywhere, no runs under either name, and
  // moved runs with no counts anywhere. If both files already have the new name, nothing is
  // refused and the call succeeds with renamed false.
  if (strict && ((old_runs && !old_counts && !new_counts) || (!old_runs && !new_runs) ||
                 (!old_runs && new_runs && !old_counts && !new_counts))) {
    return es_create(ES_NOT_FOUND, "No disk bitmap named [%s] or [%s] exists.", old_name, new_name);
  }
  // The runs file goes first: a call after an interruption finds it moved
  // and the counts file left, and moves that.
  if (old_runs) {
    es = hx_io_rename(log, 0, rope_cstr(from.runs), rope_cstr(to.runs), FT_FILE);
    if (es != 0) {
      es_add(es, "Error renaming disk bitmap data [%s] to [%s].", rope_cstr(from.runs),
             rope_cstr(to.runs));
      return es;
    }
    *renamed = true;
  }
  if (old_counts) {
    es = hx_io_rename(log, 0, rope_cstr(from.counts), rope_cstr(to.counts), FT_FILE);
    if (es != 0) {
      es_add(es, "Error renaming disk bitmap counts [%s] to [%s].", rope_cstr(from.counts),
             rope_cstr(to.counts));
      return es;
    }
    *renamed = true;
  }
  if (!*renamed) return 0;
  es = file_sync_parent_directory(rope_cstr(to.runs));
  // A move between directories changes both, so the source is synced as well, after the target.
  if (!same_directory(from.runs, to.runs))
    es = es_merge(es, file_sync_parent_directory(rope_cstr(from.runs)));
  return es;
}

// ------------------------------------------------------------ runs

u64 hx_disk_bitmap_read_run(hx_disk_bitmap* bitmap, hx_bitmap_t* bits, u64 run, iostat* statistics,
                            log_object*, u64* bytes_written) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  check_run_bitmap(bitmap, bits);
  *bytes_written = 0;
  u64 es = check_run(bitmap, run);
  // A read can write: reading run 7 of a bitmap with 5 runs appends runs 5, 6 and 7 with default
  // bits and reports their bytes.
  if (es == 0) es = extend_to(bitmap, run + 1, statistics, bytes_written);
  if (es == 0) es = read_block(bitmap, statistics, run);
  if (es != 0) return es;
  // The caller's bits change only once the block has passed its digest check.
  hx_bitmap_import_bytes(bits, bitmap->block, bitmap->run_bytes);
  record_count(bitmap, run, hx_bitmap_count(bits));
  return 0;
}

u64 hx_disk_bitmap_write_run(hx_disk_bitmap* bitmap, const hx_bitmap_t* bits, u64 run,
                             iostat* statistics, u64* bytes_written) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  check_run_bitmap(bitmap, bits);
  *bytes_written = 0;
  u64 es = check_run(bitmap, run);
  // Fills the gap up to the run but not the run itself: writing run 7 after 5 runs appends
  // defaults 5 and 6, and write_block then appends 7.
  if (es == 0) es = extend_to(bitmap, run, statistics, bytes_written);
  if (es != 0) return es;
  // Must come after extend_to, which uses the same buffer for the default block.
  hx_bitmap_export_bytes(bits, bitmap->block, bitmap->run_bytes);
  seal_block(bitmap->block, bitmap->run_bytes);
  es = write_block(bitmap, statistics, run, bytes_written);
  if (es != 0) return es;
  record_count(bitmap, run, hx_bitmap_count(bits));
  return 0;
}

u64 hx_disk_bitmap_extend(hx_disk_bitmap* bitmap, u64 runs, iostat* statistics, log_object*,
                          u64* bytes_written) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  *bytes_written = 0;
  // Does nothing if there are already that many runs, so it never shrinks the bitmap.
  return extend_to(bitmap, runs, statistics, bytes_written);
}

u64 hx_disk_bitmap_truncate(hx_disk_bitmap* bitmap, u64 runs, iostat* statistics) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  const u64 allocated = hx_array_file_get_allocated_blocks(bitmap->runs);
  // Compares the allocation, not the stored runs, so room reserved past the last run is given back
  // too. With 8 allocated and runs = 5 the change is -3; a target at or past the allocation
  // changes nothing.
  if (allocated <= runs) return 0;
  // Giving back the allocation cuts the runs past it.
  const u64 es =
      hx_array_file_resize_by(bitmap->runs, statistics, -static_cast<i64>(allocated - runs), true);
  if (es != 0) return es;
  // A count outliving its run would answer for a run that is gone.
  if (bitmap->counts.size() > run_count(bitmap)) bitmap->counts.resize(run_count(bitmap));
  return 0;
}

u64 hx_disk_bitmap_flush(hx_disk_bitmap* bitmap, iostat* statistics, log_object* log) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  // Makes no sync call, unlike hx_disk_bitmap_sync, so it does not ask for the data to be forced
  // to storage.
  const u64 es = hx_array_file_flush(bitmap->runs);
  if (es != 0) return es;
  return write_counts_file(bitmap, statistics, log);
}

u64 hx_disk_bitmap_sync(hx_disk_bitmap* bitmap, iostat* statistics, log_object* log) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  return sync_files(bitmap, statistics, log);
}

// ------------------------------------------------------------ getters

u64 hx_disk_bitmap_get_run_count(const hx_disk_bitmap* bitmap) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  return run_count(bitmap);
}

u64 hx_disk_bitmap_get_run_set_count(const hx_disk_bitmap* bitmap, u64 run) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  // Unlike a read, this appends nothing: a run past the end answers 0 even if the default bits are
  // set.
  return run < bitmap->counts.size() ? bitmap->counts[run] : 0;
}

u64 hx_disk_bitmap_get_bits_per_run(const hx_disk_bitmap* bitmap) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  return u64{bitmap->run_bytes} * 8;
}

u64 hx_disk_bitmap_get_byte_size(const hx_disk_bitmap* bitmap) {
  hx_disk_bitmap_check(bitmap, HX_CHECK_LIGHT);
  // Uses the counts in memory, so it gives the size the counts file will have after the next
  // flush, which may differ from its present size.
  return hx_array_file_get_length(bitmap->runs) + bitmap->counts.size() * 8 +
         HX_DISK_BITMAP_DIGEST_BYTES;
}

// ------------------------------------------------------------ the block store's names

u64 hx_disk_bitmap_create_files(const char* name, iostat* statistics, log_object* log,
                                u64* bytes_written) {
  return hx_disk_bitmap_create(name, statistics, log, bytes_written);
}

// The statistics argument is accepted and ignored.
u64 hx_disk_bitmap_delete_files(const char* name, iostat*) { return hx_disk_bitmap_delete(name); }

u64 hx_disk_bitmap_read(hx_disk_bitmap* bitmap, hx_bitmap_t* bits, u64 run, iostat* statistics,
                        log_object* log, u64* bytes_written) {
  return hx_disk_bitmap_read_run(bitmap, bits, run, statistics, log, bytes_written);
}

u64 hx_disk_bitmap_write(hx_disk_bitmap* bitmap, const hx_bitmap_t* bits, u64 run,
                         iostat* statistics, u64* bytes_written) {
  return hx_disk_bitmap_write_run(bitmap, bits, run, statistics, bytes_written);
}

u64 hx_disk_bitmap_get_run_bits(const hx_disk_bitmap* bitmap) {
  return hx_disk_bitmap_get_bits_per_run(bitmap);
}

u64 hx_disk_bitmap_get_disk_size(const hx_disk_bitmap* bitmap) {
  return hx_disk_bitmap_get_byte_size(bitmap);
}
