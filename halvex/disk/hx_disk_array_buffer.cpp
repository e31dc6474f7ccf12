/*
 * Gathers the blocks of a consecutive array range into one memory extent per array file, so a
 * single transfer per file moves them all. Creation lays out the extents, and callers then fill or
 * read block bytes through pointers into them. For a padded write, fill_fixups comes first, then
 * the two clip calls, which act on tails already marked ready, and the write last. Both directions
 * go through plan, which turns extents into a transfer list, and run, which issues that list. The
 * ready flags in each extent decide how much padding a transfer carries.
 */
#include "halvex/disk/hx_disk_array_buffer.h"

#include <cstring>
#include <memory>
#include <vector>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_array_file_queue.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"

namespace {

// One file's part of the range. io_length - head - tail stays equal to the bytes of the blocks
// themselves: clipping takes the same amount from tail and io_length. A file without blocks in the
// range keeps length 0 and null data.
struct file_extent {
  u8* data;         // extent buffer, memory-aligned
  u64 file_offset;  // offset in the file of data[0] (after widening)
  u64 length;       // bytes of data (after widening)
  // Starts equal to length and shrinks when a tail is clipped, while length keeps describing the
  // allocation. It still counts padding that is not ready; get_file_extent subtracts that.
  u64 io_length;    // bytes from data[0] that take part in the I/O
  u32 head;         // bytes the widening added before the first block
  u32 tail;         // bytes the widening added after the last block
  bool head_ready;  // the head holds valid bytes and takes part
  bool tail_ready;  // the tail holds valid bytes and takes part
};

}  // namespace

struct hx_disk_array_buffer {
  u32 mag1;                        // HX_DISK_ARRAY_BUFFER_MAG1
  u32 block_size;                  // the array's block size
  hx_disk_array* array;            // the array the range belongs to
  u64 first_block;                 // first array block of the range
  std::vector<file_extent> files;  // one per file of the array
  u32 block_count;                 // blocks in the range
  u32 file_count;                  // files of the array
  // Set exactly for the files with a non-empty extent, so the transfer code can skip the others
  // without looking at their null data.
  hx_bitmap_t* io_bits;            // bit i: file i has blocks in the range
  u32 mag2;                        // HX_DISK_ARRAY_BUFFER_MAG2
};

hx_disk_array_buffer* hx_disk_array_buffer_create(hx_disk_array* array, u64 first, u32 count,
                                                  u32 memory_alignment, u32 fixup_alignment) {
  auto* b = new hx_disk_array_buffer{};
  hx_guard_set(b, HX_DISK_ARRAY_BUFFER_MAG1, HX_DISK_ARRAY_BUFFER_MAG2);
  b->array = array;
  b->block_size = hx_disk_array_get_block_size(array);
  b->file_count = hx_disk_array_get_file_count(array);
  b->first_block = first;
  b->block_count = count;
  b->io_bits = hx_bitmap_create(b->file_count);
  HX_ASSERT(hx_bitmap_get_size(b->io_bits) == b->file_count,
            "I/O bit count must equal file count.");
  b->files.assign(b->file_count, file_extent{});
  // A separate flag is needed because 0 is a valid file offset and can't mean "not seen yet".
  std::vector<bool> seen(b->file_count, false);
  for (u64 k = first; k < first + count; k++) {
    u64 offset = 0;
    u32 f = hx_disk_array_locate_block(array, k, &offset);
    if (!seen[f]) {
      seen[f] = true;
      b->files[f].file_offset = offset;
    }
    // Adding up lengths is enough because a file's blocks in the range are adjacent in that file.
    // With runs of 2 over 3 files, blocks 1 to 6 put blocks 1 and 6 in file 0, as its blocks 1 and
    // 2: offset one block, length two.
    b->files[f].length += b->block_size;
  }
  const u64 A = fixup_alignment;
  const u64 alignment = memory_alignment != 0 ? memory_alignment : 8;
  for (u32 f = 0; f < b->file_count; f++) {
    file_extent& e = b->files[f];
    if (e.length == 0) continue;
    // Rounds the start down and the end up to A. With A 4096, offset 5120 and length 1024 the
    // extent becomes 4096 to 8192, with head 1024 and tail 2048. Both paddings must be computed
    // before file_offset and length are overwritten.
    if (A != 0) {
      u64 start = e.file_offset / A * A;
      u64 end = (e.file_offset + e.length + A - 1) / A * A;
      e.head = static_cast<u32>(e.file_offset - start);
      e.tail = static_cast<u32>(end - (e.file_offset + e.length));
      e.file_offset = start;
      e.length = end - start;
      HX_ASSERT(e.length % A == 0, "Buffer length should be a multiple of fixup alignment size.");
    }
    hx_bitmap_set_bit(b->io_bits, f);
    e.data = static_cast<u8*>(mb_aligned_allocate(e.length, alignment));
    e.io_length = e.length;
  }
  return b;
}

hx_disk_array_buffer* hx_disk_array_buffer_create_for_read(hx_disk_array* array, u64 first,
                                                           u32 count, u32 memory_alignment,
                                                           u32 fixup_alignment) {
  hx_disk_array_buffer* b =
      hx_disk_array_buffer_create(array, first, count, memory_alignment, fixup_alignment);
  // Tails stay not ready, so a read still ends at the last block. Files without blocks are marked
  // too, which has no effect as their head is 0.
  for (file_extent& e : b->files) e.head_ready = true;
  return b;
}

void hx_disk_array_buffer_destroy(hx_disk_array_buffer* buffer) {
  hx_disk_array_buffer_check(buffer);
  hx_bitmap_destroy(buffer->io_bits);
  // Files outside the range never got an extent, hence the null test.
  for (file_extent& e : buffer->files)
    if (e.data != nullptr) mb_aligned_free(e.data);
  hx_guard_clear(buffer, HX_DISK_ARRAY_BUFFER_MAG1, HX_DISK_ARRAY_BUFFER_MAG2);
  delete buffer;
}

void hx_disk_array_buffer_check(const hx_disk_array_buffer* buffer) {
  HX_GUARD_CHECK(buffer, HX_DISK_ARRAY_BUFFER_MAG1, HX_DISK_ARRAY_BUFFER_MAG2,
                 "Disk array buffer is NULL.", "Disk array buffer MAG1.",
                 "Disk array buffer MAG2.");
}

bool hx_disk_array_buffer_contains(const hx_disk_array_buffer* buffer, u64 block) {
  hx_disk_array_buffer_check(buffer);
  // The first comparison keeps the subtraction from wrapping below zero, and subtracting avoids
  // computing first_block + block_count, which could overflow.
  return block >= buffer->first_block && block - buffer->first_block < buffer->block_count;
}

u8* hx_disk_array_buffer_get_block(hx_disk_array_buffer* buffer, u64 block) {
  HX_ASSERT(hx_disk_array_buffer_contains(buffer, block),
            "Block number must be within the buffer.");
  u64 offset = 0;
  u32 f = hx_disk_array_locate_block(buffer->array, block, &offset);
  const file_extent& e = buffer->files[f];
  // file_offset is the widened start, so the difference already includes the head. With an extent
  // widened from 5120 down to 4096, the block at 5120 is found 1024 bytes into data.
  return e.data + (offset - e.file_offset);
}

void hx_disk_array_buffer_get_range(const hx_disk_array_buffer* buffer, u64* first, u32* count) {
  hx_disk_array_buffer_check(buffer);
  *first = buffer->first_block;
  *count = buffer->block_count;
}

const hx_bitmap_t* hx_disk_array_buffer_get_file_bitmap(const hx_disk_array_buffer* buffer) {
  hx_disk_array_buffer_check(buffer);
  return buffer->io_bits;
}

u8* hx_disk_array_buffer_get_file_extent(hx_disk_array_buffer* buffer, u32 file, u64* file_offset,
                                         u64* length) {
  hx_disk_array_buffer_check(buffer);
  HX_ASSERT(file < buffer->file_count, "File number is out of bounds.");
  const file_extent& e = buffer->files[file];
  u8* data = e.data;
  u64 offset = e.file_offset, n = e.io_length;
  // Padding that is not ready is trimmed from the result, not from the record, so a later
  // fill_fixups can still bring it in. For an extent of 4096 to 8192 with head 1024 and tail 2048,
  // neither ready, this gives offset 5120 and length 1024.
  if (!e.head_ready) {
    data += e.head;
    offset += e.head;
    n -= e.head;
  }
  if (!e.tail_ready) n -= e.tail;
  *file_offset = offset;
  *length = n;
  return data;
}

void hx_disk_array_buffer_get_padding(const hx_disk_array_buffer* buffer, u32 file, u32* head,
                                      u32* tail) {
  hx_disk_array_buffer_check(buffer);
  HX_ASSERT(file < buffer->file_count, "File number is out of bounds.");
  *head = buffer->files[file].head;
  *tail = buffer->files[file].tail;
}

void hx_disk_array_buffer_fill_fixups(hx_disk_array_buffer* buffer, u32 file, u64 chunk_offset,
                                      const u8* chunk, u32 chunk_length, const u8* pad,
                                      u32 pad_length) {
  hx_disk_array_buffer_check(buffer);
  HX_ASSERT(file < buffer->file_count, "File number is out of bounds.");
  HX_ASSERT(pad == nullptr || pad_length != 0,
            "Sequence length must be non-zero if using padding.");
  file_extent& e = buffer->files[file];
  // There is no memory to fill for a file without blocks.
  if (e.length == 0) return;
  // The chunk must begin exactly at the widened start, since its first bytes are copied to
  // data[0]. If it doesn't match or is too short, the head keeps its earlier state.
  if (chunk != nullptr && e.file_offset == chunk_offset && e.head <= chunk_length) {
    memcpy(e.data, chunk, e.head);
    e.head_ready = true;
  }
  if (pad != nullptr) {
    // io_length - tail is where the last block ends, also after a clip. The sequence restarts
    // there at pad[0]: a tail of 8 bytes with a 3-byte pad takes pad bytes 0 1 2 0 1 2 0 1.
    u8* tail = e.data + e.io_length - e.tail;
    for (u32 i = 0; i < e.tail; i++) tail[i] = pad[i % pad_length];
    e.tail_ready = true;
  }
}

void hx_disk_array_buffer_clip_tail(hx_disk_array_buffer* buffer, u32 file, u64 limit) {
  hx_disk_array_buffer_check(buffer);
  HX_ASSERT(file < buffer->file_count, "File number is out of bounds.");
  file_extent& e = buffer->files[file];
  // A tail that is not ready is left alone, so this has to follow fill_fixups to have an effect.
  if (!e.tail_ready || e.file_offset + e.io_length <= limit) return;
  u64 d = e.file_offset + e.io_length - limit;
  // Cuts padding and never blocks, even when limit lies before the last block's end. With the
  // extent ending at 8192 and a tail of 2048, limit 7168 leaves a tail of 1024, while limit 6144
  // gives d = 2048 and drops the tail. A dropped tail keeps its size so that get_file_extent can
  // subtract it.
  if (d >= e.tail) {
    e.tail_ready = false;
  } else {
    e.tail -= static_cast<u32>(d);
    e.io_length -= d;
  }
}

u64 hx_disk_array_buffer_get_memory_size(const hx_disk_array_buffer* buffer) {
  hx_disk_array_buffer_check(buffer);
  u64 n = sizeof *buffer + buffer->files.capacity() * sizeof(file_extent) +
          hx_bitmap_get_memory_size(buffer->io_bits);
  // Uses length, not io_length, because clipping does not give memory back.
  for (const file_extent& e : buffer->files) n += e.length;
  return n;
}

namespace {

// One file's transfer of a buffer.
struct file_io {
  hx_array_file* file;
  u8* data;
  // Byte offset in the file; run splits it into a block number and an offset in that block.
  u64 offset;
  u64 length;
};

// The extents that take part, in file order. For reads the bytes past a
// file's allocation are zeroed here and not read.
std::vector<file_io> plan(hx_disk_array* array, hx_disk_array_buffer* buffer, bool reading) {
  std::vector<file_io> ios;
  for (u32 f = 0; f < buffer->file_count; f++) {
    if (!hx_bitmap_test_bit(buffer->io_bits, f)) continue;
    file_io io{hx_disk_array_get_file(array, f), nullptr, 0, 0};
    io.data = hx_disk_array_buffer_get_file_extent(buffer, f, &io.offset, &io.length);
    HX_ASSERT(io.length != 0, "Length is 0.");
    if (reading) {
      u64 allocated = hx_array_file_get_allocated_bytes(io.file);
      // Splits the extent at the allocated end: with 6144 bytes allocated, a read of 2048 at 5120
      // keeps 1024 and zeroes the other 1024. When nothing is kept, the file drops out of the
      // list, and those zeros do not count as a short read.
      u64 keep = allocated > io.offset ? std::min(io.length, allocated - io.offset) : 0;
      memset(io.data + keep, 0, io.length - keep);
      io.length = keep;
      if (keep == 0) continue;
    }
    ios.push_back(io);
  }
  return ios;
}

// Runs every transfer but the last on the queue and the last here. Job
// statistics count straight into the caller's record (its counters are
// atomic).
u64 run(hx_disk_array* array, iostat* st, const std::vector<file_io>& ios, bool reading,
        bool* short_flag) {
  const u32 bs = hx_disk_array_get_block_size(array);
  // Taken before anything writes *short_flag, which carries the caller's permission in and the
  // answer out.
  const bool allowed = short_flag != nullptr && *short_flag;
  if (ios.empty()) {
    if (short_flag != nullptr) *short_flag = false;
    return 0;
  }
  // One flag per transfer, so that jobs running at the same time do not share one. A plain bool
  // array is used because each job needs the address of its own element, which std::vector<bool>
  // can't give.
  std::unique_ptr<bool[]> flags(new bool[ios.size()]);
  for (u64 i = 0; i < ios.size(); i++) flags[i] = allowed;
  // More than one transfer means at least two files, so the queue exists whenever the loop below
  // submits to it.
  hx_array_file_queue* queue = ios.size() > 1 ? hx_disk_array_get_queue(array) : nullptr;
  u64 group = queue != nullptr ? hx_array_file_queue_new_group(queue) : 0;
  for (u64 i = 0; i + 1 < ios.size(); i++) {
    const file_io& io = ios[i];
    if (reading) {
      // Widening can move the start off a block boundary, so the remainder is passed as well. With
      // 520-byte blocks and a start of 4096, this is block 7, offset 456.
      hx_array_file_queue_read(queue, group, io.file, st, io.offset / bs,
                               static_cast<u32>(io.offset % bs), &flags[i], io.data, io.length);
    } else {
      hx_array_file_queue_write(queue, group, io.file, st, io.offset / bs,
                                static_cast<u32>(io.offset % bs), io.data, io.length);
    }
  }
  const file_io& last = ios.back();
  u64 own = reading ? hx_array_file_read_in_block(last.file, st, last.offset / bs,
                                                  static_cast<u32>(last.offset % bs),
                                                  &flags[ios.size() - 1], last.data, last.length)
                    : hx_array_file_write_in_block(last.file, st, last.offset / bs,
                                                   static_cast<u32>(last.offset % bs), last.data,
                                                   last.length);
  // The wait comes even when the caller's own transfer failed, because queued jobs may still be
  // using the extents and the flags, which are freed on return.
  u64 es = queue != nullptr ? hx_array_file_queue_wait(queue, group) : 0;
  es = es_merge(es, own);
  if (short_flag != nullptr) {
    bool any = false;
    // An error overrides shortness: the caller sees true only when the whole call succeeded.
    for (u64 i = 0; i < ios.size(); i++) any = any || flags[i];
    *short_flag = es == 0 && any;
  }
  return es;
}

}  // namespace

u64 hx_disk_array_read_buffer(hx_disk_array* array, iostat* statistics,
                              hx_disk_array_buffer* buffer, bool* short_flag) {
  hx_disk_array_buffer_check(buffer);
  return run(array, statistics, plan(array, buffer, true), true, short_flag);
}

u64 hx_disk_array_read_listed_blocks(hx_disk_array* array, iostat* statistics,
                                     hx_disk_array_buffer* buffer, bool* short_flag) {
  return hx_disk_array_read_buffer(array, statistics, buffer, short_flag);
}

u64 hx_disk_array_write_buffer(hx_disk_array* array, iostat* statistics,
                               hx_disk_array_buffer* buffer) {
  hx_disk_array_buffer_check(buffer);
  const u32 bs = buffer->block_size;
  std::vector<file_io> ios = plan(array, buffer, false);
  u64 most = 0;
  // The highest end over all files, in blocks of a file, rounded up so that a tail ending inside a
  // block counts that block whole.
  for (const file_io& io : ios) most = std::max(most, (io.offset + io.length + bs - 1) / bs);
  u64 es = 0;
  // Turns the per-file count into an array block number: 3 files and most 4 ask for block 11. An
  // empty range has most 0 and must skip this, as 0 - 1 would wrap.
  if (most != 0) es = hx_disk_array_grow(array, statistics, buffer->file_count * most - 1);
  if (es == 0) es = run(array, statistics, ios, false, nullptr);
  // Runs after a failure too, since some files may have been written before another one failed.
  hx_disk_array_refresh_block_count(array);
  return es;
}

// Guards the start of each tail, where clip_tail limits its end. It must come after fill_fixups,
// which sets tail_ready, and before the write.
void hx_disk_array_clip_buffer(hx_disk_array* array, hx_disk_array_buffer* buffer) {
  hx_disk_array_buffer_check(buffer);
  HX_ASSERT(buffer->file_count == hx_disk_array_get_file_count(array),
            "File number must be less than file count.");
  for (u32 f = 0; f < buffer->file_count; f++) {
    if (!hx_bitmap_test_bit(buffer->io_bits, f)) continue;
    file_extent& e = buffer->files[f];
    if (!e.tail_ready) continue;
    u64 stored_end =
        hx_array_file_get_stored_blocks(hx_disk_array_get_file(array, f)) * buffer->block_size;
    // Where the last block of the range ends in the file. With 512-byte blocks and a tail starting
    // at 6144, a file storing 12 blocks keeps the tail, and one storing 13 ends at 6656 and loses
    // it.
    u64 tail_start = e.file_offset + e.io_length - e.tail;
    // Below the stored end the tail would cover blocks the file already
    // holds: writing the pad there destroys them.
    if (tail_start < stored_end) e.tail_ready = false;
  }
}
