/*
 * Keeps at most one pair of buffers between file operations, so that a repeat of the same size
 * skips the allocation. A pair belongs either to g_spare or to one caller, and changes hands by
 * copying the struct and clearing the source under g_mutex. Allocating, advising and freeing all
 * happen with the mutex released.
 */
#include "zarnel/stream/zn_file_buffers.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_huge_page.h"

namespace {

std::mutex g_mutex;       // guards g_spare
zn_file_buffers g_spare;  // the pair kept between file operations

// Transparent huge pages, where the system offers them on request, fault a
// fresh buffer in 2 MiB at a time; where it does not, nothing changes.
void advise_huge(void* buffer, u64 size) {
  // Both ends round inwards to 4096 bytes, since madvise needs an aligned start and memory outside
  // the buffer must stay unadvised: a buffer at 0x1010 of 0x3000 bytes is advised from 0x2000 to
  // 0x4000.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + 4095) & ~uintptr_t{4095};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~uintptr_t{4095};
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void free_pair(zn_file_buffers* pair) {
  mb_hp_free(pair->a);
  mb_hp_free(pair->b);
  *pair = zn_file_buffers{};
}

}  // namespace

zn_file_buffers zn_file_buffers_take(u64 size) {
  HX_ASSERT(size > 0, "File buffer size is 0.");
  zn_file_buffers stale;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_spare.a != nullptr && g_spare.size == size) {
      const zn_file_buffers pair = g_spare;
      g_spare = zn_file_buffers{};
      return pair;
    }
    // A spare of another size leaves the slot here but is freed after the lock is dropped, so
    // other threads do not wait for that.
    stale = g_spare;
    g_spare = zn_file_buffers{};
  }
  if (stale.a != nullptr) free_pair(&stale);
  zn_file_buffers pair;
  pair.a = static_cast<u8*>(mb_hp_allocate_or_fallback(size));
  pair.b = static_cast<u8*>(mb_hp_allocate_or_fallback(size));
  pair.size = size;
  advise_huge(pair.a, size);
  advise_huge(pair.b, size);
  return pair;
}

void zn_file_buffers_give(zn_file_buffers* buffers) {
  if (buffers->a == nullptr) return;
  if (buffers->size <= ZN_FILE_BUFFERS_SPARE_LIMIT) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_spare.a == nullptr) {
      g_spare = *buffers;
      *buffers = zn_file_buffers{};
      return;
    }
  }
  free_pair(buffers);
}

void zn_file_buffers_release() {
  zn_file_buffers spare;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    spare = g_spare;
    g_spare = zn_file_buffers{};
  }
  if (spare.a != nullptr) free_pair(&spare);
}

u64 zn_file_buffers_spare_size() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_spare.a != nullptr ? g_spare.size : 0;
}
