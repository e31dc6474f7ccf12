// The memory interface (`mb_`) and its one implementation, the thin
// allocator, plus hx::Allocator for standard containers.
//
// Every object of Halvex and of the block store is allocated here, never from
// the system heap directly. Each block carries a 16-byte header in front of
// the address handed out (so blocks are 16-byte aligned) and its whole length
// is counted against its bank and the process-wide memory limit. Large
// blocks requested as "no heap" get an anonymous mapping of their own, so
// that freeing them gives the memory back to the system at once.
//
// Thread safety: any thread may allocate and free at once, without a lock.
// Banks are initialised, finalised and made current during library
// initialisation, while no other thread allocates.
//
// Accounting: to keep threads from contending for one counter, each thread
// counts its blocks in a private tally that it folds into the bank when it
// drifts by more than 1 MiB, when it queries a bank (every mb_get_* and
// mb_is_empty), and when it exits. So a bank's byte and block counts are
// exact for the calling thread's own work and for threads that have exited;
// a live thread may owe up to 1 MiB. While a memory limit is set, every
// request is counted against the bank at once, so the limit is exact. The
// peak is exact for one thread and close for many.
//
// Usable before library initialisation: until a bank is initialised, every
// entry uses a built-in process bank ("Process"), so modules and their tests
// may allocate without setting up the library. A block is always counted
// back against the bank that allocated it, whichever bank is current when it
// is freed.
#ifndef HALVEX_FOUNDATION_HX_MEM_H
#define HALVEX_FOUNDATION_HX_MEM_H

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <string>

#include "halvex/foundation/hx_types.h"

struct mb_bank;

// Emergency levels passed to a bank's emergency function.
inline constexpr u64 MB_EMERGENCY_RECLAIM = 0x43F30;  // release what can be released
inline constexpr u64 MB_EMERGENCY_LAST = 0x4C000;     // last call before failing

// Outcome of a bank's last request (mb_thin_get_reason).
inline constexpr u32 MB_REASON_NONE = 0x0BACFADD;  // request met
inline constexpr u32 MB_REASON_SOFT = 0x09778E24;  // the memory limit refused it
inline constexpr u32 MB_REASON_HARD = 0x0C75A9CE;  // the system refused it / size overflow

inline constexpr u32 MB_THIN_MAG1 = 0x01A92E21;
inline constexpr u32 MB_THIN_MAG2 = 0x94E18443;
inline constexpr u32 MB_THIN_MAG1_FINALISED = 0xFE56D1DE;
inline constexpr u32 MB_THIN_MAG2_FINALISED = 0x6B1E7BBC;
inline constexpr u64 MB_HEADER_SIZE = 16;
// A no-heap request whose length with header reaches this is mapped.
inline constexpr u64 MB_MAP_THRESHOLD = 0xC0000;
// The most mapped blocks of one bank at a time.
inline constexpr u64 MB_MAX_MAPPED = 24000;
// Library initialisation requires vm.max_map_count to be at least this.
inline constexpr u64 MB_MIN_MAX_MAP_COUNT = 63000;

// Called when a request cannot be met: true when it released memory (the
// request is then tried again). A level other than the two above asserts
// "Illegal emergency level.".
typedef bool (*mb_emergency_fn)(u64 level, mb_bank* bank, u64 requested, u64 requested_with_header);

// A thin bank (object kind "mem thin"). Caller-held memory: set up with
// mb_initialise_bank, ended with mb_finalise_bank. Fields are the
// allocator's; read them through the mb_get_* entries.
struct mb_bank {
  u32 mag1;                         // MB_THIN_MAG1 while usable
  const char* name;                 // not copied
  std::atomic<u64> allocated;       // bytes of live blocks, headers included
  std::atomic<u64> peak;            // highest `allocated`
  std::atomic<u64> blocks;          // live blocks (the leak report's count)
  std::atomic<u32> reason;          // MB_REASON_* of the last request
  mb_emergency_fn emergency;        // or NULL
  std::atomic<u64> mapped_count;    // live mapped blocks
  std::atomic<u64> mapped_peak;     // highest `mapped_bytes`
  std::atomic<u64> mapped_bytes;    // bytes of live mapped blocks
  std::atomic<i32> map_errno;       // errno of the last failed mapping
  u64 map_threshold;                // MB_MAP_THRESHOLD
  u64 max_mapped;                   // MB_MAX_MAPPED
  std::atomic<u64> over_max_count;  // no-heap requests that found max_mapped reached
  u32 slot;                         // index in the allocator's bank registry
  u32 mag2;                         // MB_THIN_MAG2 while usable
};

// ------------------------------------------------------------- allocation

// A block of `size` bytes from the current bank. When the bank refuses, its
// emergency function is called (reclaim, repeated while it helps, then the
// last level) and then "Out of memory." is asserted: never returns NULL
// unless the assertion handler returns.
void* mb_allocate(u64 size);
// The same without emergency calls; NULL on failure.
void* mb_try_allocate(u64 size);
void* mb_allocate_from(mb_bank* bank, u64 size);
void* mb_try_allocate_from(mb_bank* bank, u64 size);
// As above, flagged no-heap: a length with header of MB_MAP_THRESHOLD or more
// gets a private anonymous mapping (page-aligned + 16).
void* mb_allocate_no_heap(u64 size);
void* mb_try_allocate_no_heap(u64 size);
// Resizes *block (NULL: allocates) and stores the new address there. The
// first min(old, new) bytes are kept. mb_reallocate has the emergency levels
// and asserts "Out of memory."; mb_try_reallocate returns false and leaves
// *block unchanged.
void mb_reallocate(void** block, u64 size);
bool mb_try_reallocate(void** block, u64 size);
// Frees a block of any bank; NULL is ignored.
void mb_free(void* block);
// The block's length less the header (page rounding of mapped blocks included).
u64 mb_get_usable_size(const void* block);
// The size a request really gets: `size` unchanged.
u64 mb_round_size(u64 size);

// Duplicates a NUL-terminated text into a new block (mb_allocate); NULL gives NULL.
char* mb_strdup(const char* text);

// ------------------------------------------------------------------ banks

// Initialises a caller-held bank: reads vm.max_map_count (must be at least
// 63000; failures go to the low-level log under "mem_thin"), fills the bank,
// and makes the first root bank current with the memory limit set to no
// limit. False on failure.
bool mb_initialise_bank(mb_bank* bank, const char* name);
// Ends a bank (asserts "All root banks are already finalised." when none is
// initialised). Its blocks should all be freed first; a block freed later is
// still released, but no longer counted. With the last root bank, the
// built-in process bank becomes current again.
void mb_finalise_bank(mb_bank* bank);
void mb_set_current_bank(mb_bank* bank);
void mb_set_static_bank(mb_bank* bank);  // nothing: the thin allocator has no static bank
mb_bank* mb_get_default_bank();          // the current bank
mb_bank* mb_get_static_bank();           // the current bank
// Installs the bank's emergency function; a second installation asserts
// "Emergency function stack not supported!" and replaces the first.
void mb_set_emergency_function(mb_bank* bank, mb_emergency_fn function);
// Process-wide memory limit in bytes; all ones means none.
void mb_set_memory_limit(u64 bytes);
u64 mb_get_memory_limit();

// Test seam: the file read for vm.max_map_count (NULL restores
// "/proc/sys/vm/max_map_count"). The text is not copied.
void mb_set_max_map_count_path(const char* path);

// -------------------------------------------------------------- queries
// A NULL bank means the current bank.

u32 mb_thin_get_reason(const mb_bank* bank);
u64 mb_get_allocated_bytes(const mb_bank* bank);
u64 mb_get_peak_bytes(const mb_bank* bank);
u64 mb_get_mapped_count(const mb_bank* bank);
u64 mb_get_mapped_bytes(const mb_bank* bank);
u64 mb_get_mapped_peak(const mb_bank* bank);
u64 mb_get_over_max_count(const mb_bank* bank);
// out: allocated, peak, process virtual size, mapped count, mapped bytes,
// mapped peak.
void mb_get_statistics(const mb_bank* bank, u64 out[6]);
bool mb_is_empty(const mb_bank* bank);
// The number of live blocks of the bank.
u64 mb_get_block_count(const mb_bank* bank);
// Folds every live thread's private tally into its bank, so that the
// counts are exact for all threads (the leak report at finalisation).
// REQUIRES: no other thread allocates or frees meanwhile.
void mb_fold_all_tallies();
// Walk of live blocks: the thin bank keeps no list, so always NULL.
void* mb_first_block(mb_bank* bank);
void* mb_next_block(mb_bank* bank, void* block);
const char* mb_get_implementation_name();  // "thin"
// Hooks of the interface that the thin allocator answers with nothing.
void mb_check_bank(mb_bank* bank);
void mb_report_bank(mb_bank* bank);

// Test seam: the mapping threshold and cap of a bank (defaults above).
void mb_thin_set_mapping_limits(mb_bank* bank, u64 map_threshold, u64 max_mapped);

// ------------------------------------ thin-bank names used by the block store

void* mb_thin_allocate(u64 size);      // = mb_allocate
void* mb_thin_try_allocate(u64 size);  // = mb_try_allocate
void mb_thin_free(void* block);        // = mb_free
mb_bank* mb_thin_get_default_bank();
mb_bank* mb_thin_get_static_bank();
u64 mb_thin_get_allocated_bytes(const mb_bank* bank);
u64 mb_thin_get_peak_bytes(const mb_bank* bank);

// -------------------------------------- callbacks for the compression library

// libbz2's bzalloc / bzfree: NULL on failure (bzlib then reports BZ_MEM_ERROR).
void* mb_bz_allocate(void* opaque, int items, int size);
void mb_bz_free(void* opaque, void* block);

// -------------------------------------------------------- hx::Allocator

namespace hx {

// Standard-container allocator over mb_allocate / mb_free. Allocation failure
// ends in the allocator's "Out of memory." assertion; a size overflow throws
// std::bad_array_new_length.
template <class T>
class Allocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= MB_HEADER_SIZE, "over-aligned type");

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(mb_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { mb_free(p); }

  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

// The library's standard string type.
using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

}  // namespace hx

#endif
