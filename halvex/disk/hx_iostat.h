// I/O statistics: fourteen atomic 64-bit counters of file operations.
//
// The counting wrappers (hx_io.h) add to the object their caller hands them;
// disk structures keep one each and sum them with iostat_add. Every counter
// is atomic, so any number of threads may count into one object at once
// without a lock; iostat_add and iostat_reset work counter by counter (no
// snapshot). Creation, finalisation and destruction must not overlap use.
//
// NULL: every adder, iostat_reset, iostat_add, iostat_initialise and
// iostat_finalise do nothing for NULL. The getters require an object.
#ifndef HALVEX_DISK_HX_IOSTAT_H
#define HALVEX_DISK_HX_IOSTAT_H

#include <atomic>

#include "halvex/foundation/hx_types.h"

inline constexpr u32 IOSTAT_MAG1 = 0xEED9C232;
inline constexpr u32 IOSTAT_MAG2 = 0xEA67E99A;

// Object kind "io stat". Embeddable; the counters in their fixed order.
struct iostat {
  u32 mag1;  // IOSTAT_MAG1; 0x11263DCD once finalised
  std::atomic<i64> open_count;
  std::atomic<i64> read_count;
  std::atomic<i64> read_bytes;
  std::atomic<i64> seek_count;
  std::atomic<i64> write_count;
  std::atomic<i64> extend_count;
  std::atomic<i64> write_bytes;
  std::atomic<i64> extend_bytes;
  std::atomic<i64> alloc_bytes;  // new and existing allocations together
  std::atomic<i64> alloc_new_count;
  std::atomic<i64> alloc_existing_count;
  std::atomic<i64> unalloc_bytes;
  std::atomic<i64> unalloc_count;
  std::atomic<i64> unused_alloc_bytes;
  u32 mag2;  // IOSTAT_MAG2; 0x15981665 once finalised
};

void iostat_initialise(iostat* s);
iostat* iostat_create();
// Asserts "iostat_check: NULL.", "iostat_check: MAG1", "iostat_check: MAG2".
bool iostat_check(const iostat* s);
void iostat_finalise(iostat* s);
void iostat_destroy(iostat* s);
void iostat_reset(iostat* s);
// Adds each of from's counters to to's.
void iostat_add(iostat* to, const iostat* from);

void iostat_add_open(iostat* s, i64 count);
void iostat_add_seek(iostat* s, i64 count);
void iostat_add_read(iostat* s, i64 count, i64 bytes);
void iostat_add_write(iostat* s, i64 count, i64 bytes);
// The next four count nothing at all when bytes is 0.
void iostat_add_extend(iostat* s, i64 count, u64 bytes);
void iostat_add_alloc_new(iostat* s, i64 count, u64 bytes);
void iostat_add_alloc_existing(iostat* s, i64 count, u64 bytes);
void iostat_add_unalloc(iostat* s, i64 count, u64 bytes);
// May be negative.
void iostat_add_unused_alloc(iostat* s, i64 bytes);

i64 iostat_get_open_count(const iostat* s);
i64 iostat_get_seek_count(const iostat* s);
i64 iostat_get_read_count(const iostat* s);
i64 iostat_get_read_bytes(const iostat* s);
i64 iostat_get_write_count(const iostat* s);
i64 iostat_get_write_bytes(const iostat* s);
i64 iostat_get_extend_count(const iostat* s);
i64 iostat_get_extend_bytes(const iostat* s);
i64 iostat_get_alloc_bytes(const iostat* s);
i64 iostat_get_alloc_new_count(const iostat* s);
i64 iostat_get_alloc_existing_count(const iostat* s);
i64 iostat_get_unalloc_bytes(const iostat* s);
i64 iostat_get_unalloc_count(const iostat* s);
i64 iostat_get_unused_alloc_bytes(const iostat* s);

#endif
