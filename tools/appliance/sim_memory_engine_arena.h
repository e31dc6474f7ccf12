// Where vexa-sim's in-memory engine keeps blocklet bytes
// (sim_memory_engine.h): large chunks, one mapping per chunk, not an
// allocation per blocklet, asked to be backed by huge pages. A first store
// writes every byte of fresh memory once; in 4 KiB pages (populated up
// front or not) that cost about ten times the copy itself (see
// bench/sim_memory_engine_bench.cpp). Under a hypervisor, memory the guest
// has not touched lately costs far more again: its first write runs near
// 0.3 GB/s on one thread, well below a first store's rate, but several
// threads writing parts of it scale almost in proportion.
//
// Bytes copied in stay where they are until the arena goes: callers keep
// plain pointers to them. Thread safety: none of its own; the store's mutex
// guards copy(). The bytes themselves may be read without it.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_ARENA_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_ARENA_H_

#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_types.h"

namespace vexa {
namespace memory {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Copies n bytes in; the copy lives as long as the arena. Asserts when
  // no memory is left for a chunk.
  const u8* copy(const u8* data, u64 n);

 private:
  static u8* map(size_t size);
  size_t next_size() const;
  void join_prefault();

  static constexpr size_t kChunk = size_t{64} << 20;
  static constexpr size_t kPrefaultFrom = size_t{16} << 20;
  static constexpr size_t kPrefaultThreads = 4;
  static constexpr size_t kHuge = size_t{2} << 20;  // a huge page: parts never split one
  std::vector<std::pair<u8*, size_t>> chunks_;
  u8* next_ = nullptr;
  u64 left_ = 0;
  size_t total_ = 0;     // bytes of all chunks
  u8* spare_ = nullptr;  // the next chunk, being written once by prefault_
  size_t spare_size_ = 0;
  std::vector<std::thread> prefault_;
};

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_ARENA_H_
