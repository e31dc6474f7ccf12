// Private to the disk heap's sources (hx_disk_heap*.cpp, the repair's too): the object, the
// on-disk markers, and the block I/O every part of the heap goes through.
// Nothing else includes it.
#ifndef HALVEX_DISK_HX_DISK_HEAP_INTERNAL_H
#define HALVEX_DISK_HX_DISK_HEAP_INTERNAL_H

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/foundation/hx_types.h"

// A caller's buffer holding a copy of a file range, served to reads from
// memory and kept current by writes.
struct dh_buffer {
  u8* data;                  // the caller's memory
  u64 held;                  // bytes read into it at registration
  u64 requested;             // bytes asked for
  u64 address;               // file address of data[0]
  std::atomic<u64> hits{0};  // reads served from it
  std::atomic<u64> served{0};
  std::shared_mutex lock;  // shared to copy out, exclusive to update
};

struct disk_heap {
  u32 mag1;
  u32 version;
  std::string path;
  u32 state;
  dh_stats stats;
  std::string description;
  file_parallel* file;
  u32 block_size;
  u32 requested_growth;  // 0 keeps the file's value
  u32 growth;            // header field
  u32 effective_growth;  // blocks one extension adds
  u64 file_end;
  u64 first_data_list;
  u32 free_list_blocks;                   // blocks asked for a new free-list span
  u64 current_free_list;                  // header field
  std::unique_ptr<dh_free_list> current;  // head of the chain, or none
  u64 allocated, initial_lists, subsequent_lists, stored, slack, free_lists;
  u64 leaked;  // blocks a free left out of every list (this session)
  std::vector<std::unique_ptr<dh_buffer>> buffers;  // registered buffers, in order
  std::shared_mutex buffers_lock;  // shared by reads and writes, exclusive to register
  std::vector<u8> write_scratch;   // serialised spans, reused by every write
  bool header_held = false;        // a repair keeps the zeroed header until its end
  u32 mag2;
};

namespace dh_internal {

inline constexpr u32 STATE_UNAVAILABLE = 0x58762341;
inline constexpr u32 STATE_READABLE = 0x2837cace;
inline constexpr u32 STATE_WRITABLE = 0x1010324e;

inline constexpr u8 SPAN_MARK[4] = {0x6C, 0x50, 0x09, 0xA2};
inline constexpr u8 SPAN_TRAILER[4] = {0x70, 0x1C, 0xAE, 0x0F};
inline constexpr u8 KIND_INITIAL[4] = {0x09, 0xAB, 0x81, 0xFE};
inline constexpr u8 KIND_INITIAL_END[4] = {0x1F, 0x23, 0x4A, 0xB9};
inline constexpr u8 KIND_SUBSEQUENT[4] = {0xEA, 0x77, 0xC9, 0x0B};
inline constexpr u8 KIND_SUBSEQUENT_END[4] = {0x60, 0xB2, 0x81, 0xF5};
inline constexpr u8 BLOCK_MARK[4] = {0x3F, 0x91, 0x8E, 0x56};
inline constexpr u8 BLOCK_TRAILER[4] = {0x70, 0x1C, 0xAE, 0x0F};

inline void dh_put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}
inline void dh_put64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (56 - 8 * i));
}
inline u32 dh_get32(const u8* p) {
  u32 v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
inline u64 dh_get64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

extern const char* const COUNTER_NAMES[DH_COUNTERS];
void count(disk_heap* h, u32 index, u64 by = 1);
void record_allocation(dh_stats* s, u64 blocks, u64 spans);
void check(const disk_heap* h);
// A file-layer failure as a heap error (no space 181, no memory 182,
// anything else `code`).
u64 recode(u64 es, u32 code);
u32 corrupt_code(dh_mode mode);
bool valid_span_address(const disk_heap* h, u64 a);
bool run_inside(const disk_heap* h, u64 a, u64 blocks);
u64 write_at(disk_heap* h, u64 address, const u8* bytes, u64 length);
u64 read_at(disk_heap* h, u64 address, u8* bytes, u64 length);
// Flushes and syncs the open file (142 on failure): what was written
// before is durable before anything written after.
u64 sync_file(disk_heap* h);
u64 span_error(u32 code, u64 address, const char* what);
// The formatted line, " Error: " and the stack's text, at `level`; nothing
// without a log. The stack stays the caller's.
void log_error(log_object* lg, u32 level, u64 es, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
inline u64 sub_floor(u64 a, u64 b) { return a > b ? a - b : 0; }
// Header fields to their defaults for a file of `file_end` bytes.
void reset_defaults(disk_heap* h, u64 file_end);
// Blocks one extension adds, from the growth field and the block size.
void set_effective_growth(disk_heap* h);
// Extends the file by the effective growth (zeros), the new run entered in
// the current list with `add`; writes the header.
u64 grow(disk_heap* h, bool add);

}  // namespace dh_internal

#endif
