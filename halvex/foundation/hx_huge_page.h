// Huge pages: memory backed by 2 MiB pages, within a byte limit, with
// ordinary page-aligned memory as the fallback where the caller allows it.
//
// Each huge-page allocation is a private System V shared-memory segment
// created with the huge-page flag, attached anywhere and marked for removal
// at once, so the system reclaims it when it is detached (also when the
// process dies). The package remembers every segment's address and
// requested size; a fallback block is an aligned block (hx_aligned.h) of
// 4096 bytes alignment and is not remembered.
//
// Lifetime: every entry asserts "Not initialised." outside
// mb_hp_initialise ... mb_hp_finalise (the memory budget of the library
// calls both). The caller owns what it allocates until mb_hp_free.
//
// Failures: the system refusing huge pages is no error; it is written to the
// low-level log (hx_assert.h) and the request falls back or answers NULL.
// Misuse (size 0, freeing an unknown segment) is an assertion.
//
// Thread safety: any thread may call any entry; the package's state is
// guarded by its mutex "mem_huge_page", which is released around the system
// calls.
#ifndef HALVEX_FOUNDATION_HX_HUGE_PAGE_H
#define HALVEX_FOUNDATION_HX_HUGE_PAGE_H

#include "halvex/foundation/hx_types.h"

inline constexpr u64 MB_HP_PAGE_SIZE = 0x200000;  // 2 MiB
inline constexpr u64 MB_HP_FALLBACK_ALIGNMENT = 4096;
// shmget flags of a segment: huge pages, create, read and write by the owner.
inline constexpr int MB_HP_SHM_FLAGS = 0xB80;
// Initial capacity of the table of segments.
inline constexpr u64 MB_HP_TABLE_CAPACITY = 128;

// ------------------------------------------------------------ package

void mb_hp_initialise();
// Writes the leak report (mb_hp_leak_dump), then releases the package's
// state. Segments still allocated stay attached.
void mb_hp_finalise();
// True between mb_hp_initialise and mb_hp_finalise.
bool mb_hp_is_initialised();

// Most bytes of huge pages held at once (all ones: no limit, the initial
// value). When the bytes held already exceed `bytes`, returns an error stack
// (hx_error.h) "Huge page memory limit too low." with code 0xFFFFFFFF and
// changes nothing; otherwise sets the limit, re-arms the one-time limit
// warning and returns 0.
u64 mb_hp_set_limit(u64 bytes);
u64 mb_hp_get_limit();

// `size` rounded up to a multiple of 2 MiB.
u64 mb_hp_round_size(u64 size);

// ------------------------------------------------------------ allocate, free
// Every allocating entry asserts "Can't allocate 0 bytes." for size 0.

// Huge pages, or the assertion "Can't allocate huge page memory of size %lu.".
void* mb_hp_allocate(u64 size);
// Huge pages or NULL.
void* mb_hp_try_allocate(u64 size);
// Huge pages, else an aligned block through the allocator's emergency levels
// (never NULL unless the "Out of memory." handler returns).
void* mb_hp_allocate_or_fallback(u64 size);
// Huge pages, else an aligned block, else NULL.
void* mb_hp_try_allocate_or_fallback(u64 size);
// As mb_hp_try_allocate, but never grows the table of segments: when it is
// full the segment is given back and the answer is NULL.
void* mb_hp_allocate_region(u64 size);

// Frees a segment or a fallback block; NULL is ignored. Detaching an address that the system
// does not know as a segment asserts "Freeing normal allocation as huge
// allocation (errno=%d)."; a 2 MiB-aligned segment address not remembered
// asserts "Not remembered!".
void mb_hp_free(void* address);

// Moves the block to a new allocation of `size`, copying the smaller of the
// two sizes, and frees the old one. A segment moves to huge pages only; a
// fallback block moves to huge pages when they can be had, else to a new
// fallback block. mb_hp_reallocate asserts "Can't re-allocate memory." on
// failure; mb_hp_try_reallocate returns false and leaves *address alone.
void mb_hp_reallocate(void** address, u64 size);
bool mb_hp_try_reallocate(void** address, u64 size);

// ------------------------------------------------------------ queries

// The requested size of a segment, or the size of a fallback block.
u64 mb_hp_get_size(const void* address);
// True only for a 2 MiB-aligned address remembered as a segment.
bool mb_hp_is_huge(const void* address);
// Bytes of segments held (each rounded up to 2 MiB).
u64 mb_hp_get_huge_bytes();
// Bytes requested through the package and not yet freed, fallback included.
u64 mb_hp_get_requested_bytes();
// Writes "A HUGE PAGE LEAK HAS OCCURRED..." for every segment still
// remembered to the low-level log; true when there was any.
bool mb_hp_leak_dump();

// ------------------------------------------------------------ seam

// The System V calls the package makes, so that tests can inject failures
// (and stand in for huge pages on machines without them). Each returns as
// the system call does and leaves errno set on failure.
struct mb_hp_shm_ops {
  int (*get)(u64 size, int flags);     // shmget(IPC_PRIVATE, size, flags)
  void* (*attach)(int id);             // shmat(id, NULL, 0); (void *)-1 on failure
  int (*detach)(const void* address);  // shmdt(address)
  int (*remove)(int id);               // shmctl(id, IPC_RMID, NULL)
};
// Installs `ops` (not copied; must outlive its use); NULL restores the
// system calls. Not for use while other threads allocate.
void mb_hp_set_shm_ops(const mb_hp_shm_ops* ops);

#endif
