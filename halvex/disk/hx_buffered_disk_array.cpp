/*
 * Reads and writes block ranges of a disk array, widening transfers to a fixup alignment A and
 * optionally keeping the last read-ahead buffer as a cache. A write gathers the caller's pieces in
 * a staging buffer, has its edges filled from each file's saved chunk or a pad sequence, writes
 * it, and then updates the saved chunks and cached blocks. Aligned writes to a single-file array
 * skip the staging. One mutex guards chunks, pad and cache; reads without the cache flag do not
 * take it.
 */
#include "halvex/disk/hx_buffered_disk_array.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_disk_array_buffer.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"

namespace {

// The last partial fixup chunk a write left in one file.
struct saved_chunk {
  u64 file_offset;        // where the chunk starts in the file (an A boundary)
  u32 length;             // bytes of it the write covered
  std::vector<u8> bytes;  // A bytes; the first `length` are valid
};

}  // namespace

// Owns the mutex, the chunks, the cache and the pad, while the array must outlive it. The two
// marks are set at creation, cleared before the delete and checked on entry to the public
// functions.
struct hx_buffered_disk_array {
  u32 mag1;                         // HX_BUFFERED_DISK_ARRAY_MAG1
  u32 fixup_alignment;              // A; 0: no widening, no saved chunks
  hx_mutex* mutex;                  // serialises writes, cached reads, the cache
  hx_disk_array* array;             // the wrapped array, the caller's
  std::vector<saved_chunk> chunks;  // one per file
  hx_disk_array_buffer* cache;      // the last read-ahead buffer, or NULL
  std::vector<u8> pad;              // pad sequence; empty while none is set
  u32 read_ahead;                   // blocks per cached read; 0: no cache
  u32 file_count;                   // files of the array
  u32 mag2;                         // HX_BUFFERED_DISK_ARRAY_MAG2
};

hx_buffered_disk_array* hx_buffered_disk_array_create(hx_disk_array* array, u32 read_ahead,
                                                      u32 fixup_alignment) {
  auto* b = new hx_buffered_disk_array{};
  hx_guard_set(b, HX_BUFFERED_DISK_ARRAY_MAG1, HX_BUFFERED_DISK_ARRAY_MAG2);
  b->fixup_alignment = fixup_alignment;
  b->array = array;
  b->file_count = hx_disk_array_get_file_count(array);
  b->read_ahead = read_ahead;
  b->mutex = hx_mutex_create_printf(HX_MUTEX_NO_LEVEL, "Buffered disk array mutex (%s).",
                                    hx_disk_array_get_name(array));
  // Each chunk starts with length 0, meaning nothing saved yet. Its bytes get their full size
  // here, so later writes copy into them without resizing. With A 0 they stay empty.
  b->chunks.resize(b->file_count);
  for (saved_chunk& c : b->chunks) c.bytes.assign(fixup_alignment, 0);
  return b;
}

// Takes no lock, so no other thread may still be using the object. The wrapped array is left open
// for the caller.
void hx_buffered_disk_array_destroy(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_check(buffered);
  if (buffered->cache != nullptr) hx_disk_array_buffer_destroy(buffered->cache);
  hx_mutex_destroy(buffered->mutex);
  hx_guard_clear(buffered, HX_BUFFERED_DISK_ARRAY_MAG1, HX_BUFFERED_DISK_ARRAY_MAG2);
  delete buffered;
}

void hx_buffered_disk_array_check(const hx_buffered_disk_array* buffered) {
  HX_GUARD_CHECK(buffered, HX_BUFFERED_DISK_ARRAY_MAG1, HX_BUFFERED_DISK_ARRAY_MAG2,
                 "Buffered disk array is NULL.", "Buffered disk array MAG1.",
                 "Buffered disk array MAG2.");
}

// Copies the sequence, so the caller may free its own afterwards. It replaces any earlier one and
// must be set before the first write with the pad flag, which asserts that it is there.
void hx_buffered_disk_array_set_padding(hx_buffered_disk_array* buffered, const void* sequence,
                                        u32 length) {
  hx_buffered_disk_array_check(buffered);
  HX_ASSERT(sequence != nullptr, "Padding sequence must not be NULL.");
  HX_ASSERT(length != 0, "Sequence length must not be zero.");
  hx_mutex_lock(buffered->mutex);
  const u8* s = static_cast<const u8*>(sequence);
  buffered->pad.assign(s, s + length);
  hx_mutex_unlock(buffered->mutex);
}

namespace {

// Call with the mutex held; doing nothing when there is no cache lets error paths call it freely.
void drop_cache_locked(hx_buffered_disk_array* b) {
  if (b->cache == nullptr) return;
  hx_disk_array_buffer_destroy(b->cache);
  b->cache = nullptr;
}

// Asks for the address of each block separately and so assumes nothing about how neighbouring
// blocks lie in the buffer.
void copy_out(hx_disk_array_buffer* from, u64 first, u64 count, u32 block_size, u8* to) {
  for (u64 k = 0; k < count; k++)
    memcpy(to + k * block_size, hx_disk_array_buffer_get_block(from, first + k), block_size);
}

}  // namespace

// short_flag works both ways: on entry it says whether a short read is allowed, on return whether
// one happened. It is false after an error, and null means not allowed. Leading blocks come from
// the cache where possible, and one read fetches the rest.
u64 hx_buffered_disk_array_read_blocks(hx_buffered_disk_array* buffered, iostat* statistics,
                                       u8 flags, u64 first, u32 count, bool* short_flag,
                                       void* buffer) {
  hx_buffered_disk_array_check(buffered);
  HX_ASSERT(flags == 0 || flags == HX_BUFFERED_DISK_ARRAY_CACHE, "Invalid flags value (%d).",
            flags);
  bool allowed = short_flag != nullptr && *short_flag;
  if (short_flag != nullptr) *short_flag = false;
  if (count == 0) return 0;
  hx_disk_array* da = buffered->array;
  const u32 bs = hx_disk_array_get_block_size(da);
  const bool cached = flags == HX_BUFFERED_DISK_ARRAY_CACHE;
  u8* out = static_cast<u8*>(buffer);
  if (cached) hx_mutex_lock(buffered->mutex);
  u64 done = 0;
  if (cached && buffered->cache != nullptr) {
    // Stops at the first block missing from the cache, so only a leading run is served. With
    // blocks 8 to 13 cached, a read of 8 blocks from 10 copies four and leaves start at 14 and
    // wanted at 4.
    while (done < count && hx_disk_array_buffer_contains(buffered->cache, first + done)) {
      memcpy(out + done * bs, hx_disk_array_buffer_get_block(buffered->cache, first + done), bs);
      done++;
    }
  }
  u64 es = 0;
  bool is_short = allowed;
  if (done < count) {
    u64 start = first + done;
    u32 wanted = static_cast<u32>(count - done);
    // A request larger than the read-ahead is read without being kept, and the old cache stays.
    bool keep = cached && buffered->read_ahead != 0 && buffered->read_ahead >= wanted;
    // Dropped before the new buffer is made, so two read-ahead buffers are not held at once, and a
    // failed read leaves no cache.
    if (keep) drop_cache_locked(buffered);
    if (!keep && buffered->file_count == 1) {
      // One file and nothing to keep: the blocks are contiguous in the file
      // and in the caller's buffer, so one transfer reads them there,
      // sparing a copy of every byte. Past the allocation lie zeros.
      hx_array_file* af = hx_disk_array_get_file(da, 0);
      u64 allocated = hx_array_file_get_allocated_blocks(af);
      // With 100 blocks allocated, a read of 5 from block 98 has 2 inside; the other 3 are zeroed
      // without touching the file.
      u64 inside = start < allocated ? std::min<u64>(wanted, allocated - start) : 0;
      memset(out + (done + inside) * bs, 0, (wanted - inside) * bs);
      if (inside != 0)
        es = hx_array_file_read_blocks(af, statistics, start, inside, &is_short, out + done * bs);
      else
        is_short = false;
    } else {
      hx_disk_array_buffer* b = hx_disk_array_buffer_create_for_read(
          da, start, keep ? buffered->read_ahead : wanted, HX_BUFFERED_DISK_ARRAY_MEMORY_ALIGNMENT,
          buffered->fixup_alignment);
      es = hx_disk_array_read_buffer(da, statistics, b, &is_short);
      if (es == 0) copy_out(b, start, wanted, bs, out + done * bs);
      if (keep && es == 0) {
        // The cache takes over ownership of b; in the other case it is freed right away.
        buffered->cache = b;
      } else {
        hx_disk_array_buffer_destroy(b);
      }
    }
  } else {
    is_short = false;
  }
  if (cached) hx_mutex_unlock(buffered->mutex);
  HX_ASSERT(es == 0 || !is_short,
            "hx_buffered_disk_array_read_blocks() cannot return a short read and an error at the "
            "same time.");
  if (short_flag != nullptr) *short_flag = es == 0 && is_short;
  return es;
}

// Writes the pieces one after another from block first on, as a single range. The staging copy is
// made before the mutex is taken, since it touches only the new buffer.
u64 hx_buffered_disk_array_write_blocks_vector(hx_buffered_disk_array* buffered, iostat* statistics,
                                               u8 flags, u64 first,
                                               const hx_buffered_disk_array_piece* pieces,
                                               u32 entries) {
  hx_buffered_disk_array_check(buffered);
  HX_ASSERT(flags <= HX_BUFFERED_DISK_ARRAY_PAD, "Invalid flags value (%d).", flags);
  hx_disk_array* da = buffered->array;
  const u32 bs = hx_disk_array_get_block_size(da);
  u64 total = 0;
  for (u32 i = 0; i < entries; i++) total += pieces[i].block_count;
  if (total == 0) return 0;
  hx_disk_array_buffer* b = hx_disk_array_buffer_create(da, first, static_cast<u32>(total),
                                                        HX_BUFFERED_DISK_ARRAY_MEMORY_ALIGNMENT,
                                                        buffered->fixup_alignment);
  u64 k = 0;
  for (u32 i = 0; i < entries; i++) {
    const u8* data = static_cast<const u8*>(pieces[i].data);
    // The offset is computed in 64 bits: block 1048576 of 4096 bytes starts at 4 GiB, which would
    // wrap to 0 in 32 bits.
    for (u32 j = 0; j < pieces[i].block_count; j++, k++)
      memcpy(hx_disk_array_buffer_get_block(b, first + k), data + static_cast<u64>(j) * bs, bs);
  }
  HX_ASSERT(k == total, "Must iterate over each block.");

  // Held from here until chunks and cache are updated, so that a second write cannot fill its
  // edges from a chunk this one is about to replace.
  hx_mutex_lock(buffered->mutex);
  const bool padding = flags == HX_BUFFERED_DISK_ARRAY_PAD;
  HX_ASSERT(!padding || !buffered->pad.empty(), "If padding, pad sequence must be non-NULL.");
  const u32 A = buffered->fixup_alignment;
  for (u32 f = 0; f < buffered->file_count; f++) {
    const saved_chunk& c = buffered->chunks[f];
    hx_disk_array_buffer_fill_fixups(b, f, c.file_offset, A != 0 ? c.bytes.data() : nullptr,
                                     c.length, padding ? buffered->pad.data() : nullptr,
                                     static_cast<u32>(buffered->pad.size()));
  }
  if (padding) hx_disk_array_clip_buffer(da, b);
  u64 es = hx_disk_array_write_buffer(da, statistics, b);
  if (es != 0) {
    // After a failure it is unknown which blocks reached the disk, so cached copies can no longer
    // be relied on. The saved chunks stay as they were.
    drop_cache_locked(buffered);
  } else {
    if (A != 0) {
      const hx_bitmap_t* bits = hx_disk_array_buffer_get_file_bitmap(b);
      for (u32 f = 0; f < buffered->file_count; f++) {
        // A file without a part in this write keeps its earlier chunk.
        if (!hx_bitmap_test_bit(bits, f)) continue;
        u64 offset = 0, length = 0;
        u8* data = hx_disk_array_buffer_get_file_extent(b, f, &offset, &length);
        // Start of the chunk holding the extent's last byte. With A 4096, an extent of 0 to 5120
        // gives c 4096 and n 1024, and one ending exactly at 8192 gives n 4096; the - 1 keeps n
        // from becoming 0.
        u64 c = (offset + length - 1) / A * A;
        // The extent starts inside its last chunk, so the chunk's beginning is not in this buffer
        // and the saved one is left alone.
        if (c < offset) continue;
        u64 n = offset + length - c;
        HX_ASSERT(n <= A, "Must not copy more data than the fixup alignment size.");
        saved_chunk& s = buffered->chunks[f];
        memcpy(s.bytes.data(), data + (c - offset), n);
        s.file_offset = c;
        s.length = static_cast<u32>(n);
      }
    }
    // Cached blocks are overwritten rather than dropped, so a later cached read sees the new data
    // and the read-ahead stays useful.
    if (buffered->cache != nullptr) {
      for (u64 blk = first; blk < first + total; blk++) {
        if (!hx_disk_array_buffer_contains(buffered->cache, blk)) continue;
        memcpy(hx_disk_array_buffer_get_block(buffered->cache, blk),
               hx_disk_array_buffer_get_block(b, blk), bs);
      }
    }
  }
  hx_mutex_unlock(buffered->mutex);
  hx_disk_array_buffer_destroy(b);
  return es;
}

namespace {

// One file, no pad, and a range that starts and ends on fixup boundaries:
// no widening is needed, so the caller's bytes go to the file as they are,
// sparing the staging buffer and a copy of every byte. The same steps as a
// buffer write otherwise: growth, zeros over a gap, the stored count, the
// saved chunk and the cache. Called with the mutex held.
u64 write_in_place(hx_buffered_disk_array* b, iostat* st, u64 first, u32 count, const u8* data) {
  hx_disk_array* da = b->array;
  const u32 bs = hx_disk_array_get_block_size(da);
  // Growth is given the last block of the range; the caller has ruled out a count of 0, which
  // would make this one block too low.
  u64 es = hx_disk_array_grow(da, st, first + count - 1);
  u64 stored = hx_disk_array_get_block_count(da);
  // With 10 blocks stored and a write from block 16, blocks 10 to 15 are zeroed first.
  if (es == 0 && first > stored)
    es = hx_disk_array_zero_blocks(da, st, stored, first - stored, true);
  if (es == 0)
    es = hx_array_file_write_blocks(hx_disk_array_get_file(da, 0), st, first, count, data);
  // Runs after a failure too, since the file may have changed by then.
  hx_disk_array_refresh_block_count(da);
  if (es != 0) {
    drop_cache_locked(b);
    return es;
  }
  const u64 A = b->fixup_alignment;
  if (A != 0) {
    saved_chunk& c = b->chunks[0];
    // The range is a nonzero multiple of A, so its last chunk is complete and lies within data.
    // With A 4096 and 512-byte blocks, 16 blocks from 8 end at 12288: the chunk starts at 8192,
    // which is byte 4096 of data.
    c.file_offset = (first + count) * bs - A;
    c.length = static_cast<u32>(A);
    memcpy(c.bytes.data(), data + (c.file_offset - first * bs), A);
  }
  if (b->cache != nullptr) {
    for (u64 k = 0; k < count; k++) {
      if (!hx_disk_array_buffer_contains(b->cache, first + k)) continue;
      memcpy(hx_disk_array_buffer_get_block(b->cache, first + k), data + k * bs, bs);
    }
  }
  return 0;
}

}  // namespace

// Takes the direct path only when no edge needs filling. With A 4096 and 512-byte blocks, a write
// from block 3 starts at byte 1536 and goes through staging as a single piece. The tested fields
// do not change after creation, so no lock is needed yet.
u64 hx_buffered_disk_array_write_blocks(hx_buffered_disk_array* buffered, iostat* statistics,
                                        u8 flags, u64 first, u32 count, const void* data) {
  hx_buffered_disk_array_check(buffered);
  const u64 A = buffered->fixup_alignment;
  const u64 bs = hx_disk_array_get_block_size(buffered->array);
  if (flags == 0 && count != 0 && buffered->file_count == 1 &&
      (A == 0 || ((first * bs) % A == 0 && (count * bs) % A == 0))) {
    hx_mutex_lock(buffered->mutex);
    u64 es = write_in_place(buffered, statistics, first, count, static_cast<const u8*>(data));
    hx_mutex_unlock(buffered->mutex);
    return es;
  }
  hx_buffered_disk_array_piece piece{data, count};
  return hx_buffered_disk_array_write_blocks_vector(buffered, statistics, flags, first, &piece, 1);
}

u64 hx_buffered_disk_array_write_pieces(hx_buffered_disk_array* buffered, iostat* statistics,
                                        u8 flags, u64 first,
                                        const hx_buffered_disk_array_piece* pieces, u32 entries) {
  return hx_buffered_disk_array_write_blocks_vector(buffered, statistics, flags, first, pieces,
                                                    entries);
}

// Writes are passed to the array before they return, so there is nothing to flush here first.
u64 hx_buffered_disk_array_sync(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_check(buffered);
  return hx_disk_array_sync(buffered->array);
}

void hx_buffered_disk_array_drop_cache(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_check(buffered);
  hx_mutex_lock(buffered->mutex);
  drop_cache_locked(buffered);
  hx_mutex_unlock(buffered->mutex);
}

// Same as dropping the cache; the saved chunks survive, because the next write may need them.
void hx_buffered_disk_array_drop_read_ahead(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_drop_cache(buffered);
}

// The lock keeps the cache from being freed while its size is taken.
u64 hx_buffered_disk_array_get_memory_size(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_check(buffered);
  hx_mutex_lock(buffered->mutex);
  u64 n = static_cast<u64>(buffered->file_count) * buffered->fixup_alignment +
          buffered->chunks.capacity() * sizeof(saved_chunk) + sizeof *buffered;
  if (buffered->cache != nullptr) n += hx_disk_array_buffer_get_memory_size(buffered->cache);
  hx_mutex_unlock(buffered->mutex);
  return n;
}

u64 hx_buffered_disk_array_get_capacity(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_check(buffered);
  return hx_disk_array_get_capacity(buffered->array);
}

// Writes made straight to the returned array update neither the cache nor the saved chunks.
hx_disk_array* hx_buffered_disk_array_get_disk_array(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_check(buffered);
  return buffered->array;
}

// The answer can be out of date as soon as the mutex is released.
bool hx_buffered_disk_array_has_cache(hx_buffered_disk_array* buffered) {
  hx_buffered_disk_array_check(buffered);
  hx_mutex_lock(buffered->mutex);
  bool has = buffered->cache != nullptr;
  hx_mutex_unlock(buffered->mutex);
  return has;
}
