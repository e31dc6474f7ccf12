/*
 * Turns a memory budget into a buffer size: the public functions pick the share and one helper
 * rounds it.
 */
#include "zarnel/engine/zn_stream_buffer_size.h"

#include "halvex/foundation/hx_assert.h"

namespace {

constexpr u64 kHugePage = u64{2} << 20;

u64 whole_blocks_in_huge_pages(u64 share, u64 block_size) {
  HX_ASSERT(block_size > 0, "Block size is zero.");
  // Blocks come first: a share of 2097153 with 4096-byte blocks drops to 2097152 and stays one
  // page, where rounding up directly would give two.
  share -= share % block_size;
  // A share is at most half of a u64, so adding a page cannot overflow.
  return (share + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

u64 zn_store_buffer_size(u64 memory, u64 block_size, u32 stream_type) {
  return whole_blocks_in_huge_pages(memory / (stream_type == 1 ? 2 : 3), block_size);
}

u64 zn_store_stream_buffer_size(u64 write_size, u64 block_size, u32 filter_type) {
  return zn_store_buffer_size(write_size, block_size, filter_type);
}

u64 zn_retrieve_half_buffer_size(u64 size, u64 unit) {
  return whole_blocks_in_huge_pages(size / 2, unit);
}

u64 zn_retrieve_stream_buffer_size(u64 read_size, u64 block_size) {
  return zn_retrieve_half_buffer_size(read_size, block_size);
}
