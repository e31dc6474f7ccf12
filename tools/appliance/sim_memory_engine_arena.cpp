// The in-memory engine's blocklet bytes. See sim_memory_engine_arena.h.
#include "tools/appliance/sim_memory_engine_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "halvex/foundation/hx_assert.h"

namespace vexa {
namespace memory {

Arena::~Arena() {
  join_prefault();
  if (spare_ != nullptr) munmap(spare_, spare_size_);
  for (auto& c : chunks_) munmap(c.first, c.second);
}

const u8* Arena::copy(const u8* data, u64 n) {
  if (n > left_) {
    // Chunks grow with the store (2 MiB first, doubling to 64 MiB), so
    // that small stores stay small.
    const size_t size = std::max<size_t>(next_size(), n);
    u8* p = nullptr;
    join_prefault();
    if (spare_ != nullptr && spare_size_ == size) {
      p = spare_;
    } else {
      if (spare_ != nullptr) munmap(spare_, spare_size_);
      p = map(size);
    }
    spare_ = nullptr;
    total_ += size;
    chunks_.emplace_back(p, size);
    next_ = p;
    left_ = size;
    // The kernel clears every fresh page on its first write; once the
    // store has grown past its first chunks, the next chunk is mapped and
    // written once by threads of their own, each a part of it, while
    // this one fills, so a first store does not wait for that.
    if (total_ >= kPrefaultFrom) {
      spare_size_ = next_size();
      spare_ = map(spare_size_);
      const size_t part = (spare_size_ / kPrefaultThreads + kHuge - 1) / kHuge * kHuge;
      for (size_t from = 0; from < spare_size_; from += part) {
        prefault_.emplace_back([p = spare_ + from, size = std::min(part, spare_size_ - from)] {
          for (size_t at = 0; at < size; at += 4096) static_cast<volatile u8*>(p)[at] = 0;
        });
      }
    }
  }
  u8* at = next_;
  if (n > 0) std::memcpy(at, data, n);
  next_ += n;
  left_ -= n;
  return at;
}

u8* Arena::map(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  HX_ASSERT(p != MAP_FAILED, "Out of memory for blocklet bytes.");
  madvise(p, size, MADV_HUGEPAGE);
  return static_cast<u8*>(p);
}

size_t Arena::next_size() const { return std::min(kChunk, std::max<size_t>(total_, 2 << 20)); }

void Arena::join_prefault() {
  for (std::thread& t : prefault_) t.join();
  prefault_.clear();
}

}  // namespace memory
}  // namespace vexa
