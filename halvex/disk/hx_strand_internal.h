// The strand system's private part: the objects and the helpers its two
// sources share (included by hx_strand.cpp and hx_strand_ops.cpp only).
#ifndef HALVEX_DISK_HX_STRAND_INTERNAL_H
#define HALVEX_DISK_HX_STRAND_INTERNAL_H

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_mutex_shared.h"

struct bplustree;
struct bplustree_iterator;
struct disk_heap;

inline constexpr u32 STRAND_SYSTEM_MAG1 = 0xd52ee7e8;
inline constexpr u32 STRAND_SYSTEM_MAG2 = 0xc5f2c0cf;
inline constexpr u32 STRAND_ITERATOR_MAG1 = 0xcb010253;
inline constexpr u32 STRAND_ITERATOR_MAG2 = 0xc9facc14;
inline constexpr u32 STRAND_MAG1 = 0x9aa852ca;
inline constexpr u32 STRAND_MAG2 = 0xf5f681cd;

struct hx_strand_system {
  u32 mag1 = STRAND_SYSTEM_MAG1;
  bplustree* index = nullptr;           // the live index (a repair's rebuilt one); NULL when none
  bplustree* previous = nullptr;        // during a repair, the index live when it began (or NULL)
  bool repairing = false;               // a repair began and has not ended
  mutex_shared* mutex = nullptr;        // "<description> mutex"
  disk_heap* heap = nullptr;            // the data heap (always made by open)
  hx_strand_heap_params heap_params{};  // as given to open
  u32 key_width = 0;                    // as given to open (0: the index's)
  u32 leaf_cache = 0, internal_cache = 0;
  std::atomic<i32> open_strands{0};  // strands made and not yet closed
  std::atomic<u32> generation{0};    // advanced by reopen, detach and upgrade
  std::string directory, name, description;
  std::string mutex_name;         // the mutex keeps a pointer to it
  std::string index_display;      // "<description> index"
  iostat* index_stats = nullptr;  // passed to the index; the caller's
  u32 mag2 = STRAND_SYSTEM_MAG2;
};

struct hx_strand_iterator {
  u32 mag1 = STRAND_ITERATOR_MAG1;
  hx_strand_system* system = nullptr;
  bplustree_iterator* live = nullptr;      // on the live index
  bplustree_iterator* previous = nullptr;  // during a repair, on the previous index
  bplustree_iterator* current = nullptr;   // the one walked now
  bplustree* current_tree = nullptr;       // its tree
  u64 deferred = 0;                        // the live part's error, told at the walk's end
  u32 generation = 0;                      // the system's when made
  u32 mag2 = STRAND_ITERATOR_MAG2;
};

// One known segment: where it starts in the strand and its data list's
// address; the last entry's address is 0 once the chain's end is known.
struct strand_extent {
  u64 offset;
  u64 address;
};

struct hx_strand {
  u32 mag1 = STRAND_MAG1;
  hx_strand_system* system = nullptr;
  bplustree* index = nullptr;      // the tree holding its element
  u32 generation = 0;              // the system's when opened
  std::vector<strand_extent> map;  // learned lazily, in order
  std::unordered_set<u64> known;   // the map's addresses: a chain back into them loops
  std::vector<u8> key;
  u32 serial = 0;  // 0 once no element names the strand
  std::vector<u8> user_data;
  u32 mag2 = STRAND_MAG2;
};

namespace hx_strand_internal {

// A heap error as a strand-system error; a bad address (161) becomes
// `address_code`.
u64 recode_heap(u64 es, u32 address_code);

// Holds the system's mutex for a scope.
class Lock {
 public:
  Lock(hx_strand_system* sys, u32 type) : ms_(sys->mutex), type_(type) {
    mutex_shared_lock(ms_, type_);
  }
  ~Lock() { mutex_shared_unlock(ms_, type_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  mutex_shared* ms_;
  u32 type_;
};

// 203 / 351 with the site, or 0 when the part is there.
u64 need_index(hx_strand_system* sys, const char* site);
u64 need_heap_readable(hx_strand_system* sys, const char* site);
u64 need_heap_writable(hx_strand_system* sys, const char* site);

}  // namespace hx_strand_internal

#endif
